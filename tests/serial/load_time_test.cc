// Loading time bounded by the content: a node's children and properties are
// appended and checked for duplicate ids in constant time each, so a stream
// of one node with hundreds of thousands of them loads in well under a
// second. Work growing with the square of their number would take minutes
// here; the suite's ctest timeout (30 s) fails such a build.
#include "serial_test_util.h"

namespace {

using LoadTime = SerialTest;

constexpr uint32_t kProps = 300000;
constexpr uint32_t kChildren = 150000;

// A start node with `props` dword properties and `children` childless
// children, framed as a tree stream.
Bytes WideNodeStream(uint32_t props, uint32_t children) {
  Bytes r;
  r.push_back(children != 0 ? SERIAL_FLAG_CHILDREN : 0);
  Le32(r, 0x28000001);
  for (uint32_t i = 0; i < props; ++i) {
    Le32(r, 0x09100000 + i);
    Le32(r, i);
  }
  Le32(r, PID_SELF);
  for (uint32_t i = 0; i < children; ++i) {
    // The first child carries the sibling list of all the others.
    r.push_back(i == 0 ? SERIAL_FLAG_SIBLINGS : 0);
    Le32(r, 0x09100000 + i);
    Le32(r, PID_SELF);
  }
  if (children != 0) r.push_back(SERIAL_SIBLING_LIST_END);
  return Frame(r);
}

TEST_F(LoadTime, NodeWithHundredsOfThousandsOfEntriesLoadsInLinearTime) {
  Bytes s = WideNodeStream(kProps, kChildren);
  TreeNode* root = SerialReadTree(nullptr, s.data(), static_cast<uint32_t>(s.size()), nullptr);
  ASSERT_NE(root, nullptr);
  uint32_t props = 0;
  for (TreeProp* p = TreeNextProp(&root->own); p != nullptr; p = TreeNextProp(p)) ++props;
  EXPECT_EQ(props, kProps);
  uint32_t children = 0;
  for (TreeNode* c = root->first_child; c != nullptr; c = c->next_sibling) ++children;
  EXPECT_EQ(children, kChildren);
  // Lookups by id are constant time too: every one is found.
  for (uint32_t i = 0; i < kProps; i += 7) ASSERT_NE(TreeFindProp(root, nullptr, 0x09100000 + i), nullptr);
  TreeDeleteNode(root, nullptr);

  // A duplicate id at the very end is still caught.
  Bytes dup;
  dup.push_back(0);
  Le32(dup, 0x28000001);
  for (uint32_t i = 0; i < kProps; ++i) {
    Le32(dup, 0x09100000 + i);
    Le32(dup, i);
  }
  Le32(dup, 0x09100000 + kProps / 2);
  Le32(dup, 0);
  Le32(dup, PID_SELF);
  Bytes framed = Frame(dup);
  EXPECT_EQ(SerialReadTree(nullptr, framed.data(), static_cast<uint32_t>(framed.size()), nullptr), nullptr);
}

}  // namespace
