/*
 * Checks how nodes and records of a tree are reached: by id paths, by child, sibling and parent
 * steps, and by walking a node's records. Each TreeNav test gets a fresh five-node tree and
 * compares returned pointers with the nodes SetUp saved, so the shape and own values built there
 * are part of the expectations. The last two suites need no tree and pin record sizes and the name
 * hash.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tree_fixture.h"

namespace {

constexpr PropId kA = 0x0A000005;
constexpr PropId kB = 0x09000002;
constexpr PropId kC = 0x09000003;
constexpr PropId kGrand = 0x09000010;

// root (own type 7, value 2) -> a, b, c; a -> grand.
class TreeNav : public TreeTest {
 protected:
  // The base SetUp must come first, since it resets the counters and installs the allocator the
  // nodes come from. Only the root is listed for deletion, so the block count at the end also
  // checks that deleting it takes its descendants along.
  void SetUp() override {
    TreeTest::SetUp();
    // Value 2 is the zero-based index that PID_INDEXED_CHILD reads from a type 7 own record: a is
    // 0, b is 1, c is 2.
    root = Root(0x07000009, 2, 0);
    a = TreeCreateNode(root, nullptr, kA, 1, 0);
    b = TreeCreateNode(root, nullptr, kB, 0, 0);
    c = TreeCreateNode(root, nullptr, kC, 0, 0);
    grand = TreeCreateNode(a, nullptr, kGrand, 0, 0);
    ASSERT_TRUE(root && a && b && c && grand);
  }
  TreeNode *root, *a, *b, *c, *grand;
};

TEST_F(TreeNav, PathLookupCases) {
  struct Case {
    const char* what;
    std::vector<PropId> path;
    TreeNode* expect;  // null: no node
  };
  // A path ends at a word that is zero once bit 31 is masked off. 0x8A000005 loses that bit and
  // becomes 0x0A000005, which is kA. Node a has own type 10, so its value 1 is not used as an
  // index and the first child is taken.
  const Case cases[] = {
      {"first word 0 is the start", {0}, root},
      {"bit 31 alone ends the path", {0x80000000}, root},
      {"bit 31 ignored in a word", {0x8A000005, 0}, a},
      {"two words find a grandchild", {kA, kGrand, 0}, grand},
      {"end word with bit 31 only", {kA, kGrand, 0x80000000}, grand},
      {"failing second word", {kA, 0x09000011, 0}, nullptr},
      {"unknown id", {0x09000099, 0}, nullptr},
      {"indexed child by own byte-7 value", {PID_INDEXED_CHILD, 0}, c},
      {"indexed child of other own type is the first", {kA, PID_INDEXED_CHILD, 0}, grand},
      {"indexed child of a leaf", {kB, PID_INDEXED_CHILD, 0}, nullptr},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(TreeFindNode(root, tc.path.data()), tc.expect) << tc.what;
  }
  // A null path means the start node itself, while a null start gives null with or without a path.
  EXPECT_EQ(TreeFindNode(root, nullptr), root);
  EXPECT_EQ(TreeFindNode(nullptr, nullptr), nullptr);
  const PropId one[] = {kA, 0};
  EXPECT_EQ(TreeFindNode(nullptr, one), nullptr);
}

TEST_F(TreeNav, IndexedChildBeyondTheListIsNull) {
  ASSERT_EQ(TreeWriteValue(&root->own, 3, 1), 1u);  // fourth child of three
  const PropId path[] = {PID_INDEXED_CHILD, 0};
  EXPECT_EQ(TreeFindNode(root, path), nullptr);
}

TEST_F(TreeNav, OperationsResolveTheirPathFirst) {
  const PropId to_a[] = {kA, 0};
  const PropId nowhere[] = {0x09000099, 0};
  EXPECT_EQ(TreeGetFirstChild(root, to_a, 0), grand);
  EXPECT_EQ(TreeGetParent(root, to_a), root);
  EXPECT_EQ(TreeGetNextSibling(root, to_a), b);
  EXPECT_EQ(TreeGetParent(root, nowhere), nullptr);
  // Id 0 would name the own record, but a failed path gives null before the id matters.
  EXPECT_EQ(TreeFindProp(root, nowhere, 0), nullptr);
  EXPECT_EQ(TreeFindProp(root, to_a, 0), &a->own);
}

// With the flag the call starts from the parent, so a finds itself and the root, having no parent,
// gets null.
TEST_F(TreeNav, FirstChildWithSiblingsFlagIsTheParentsFirstChild) {
  EXPECT_EQ(TreeGetFirstChild(root, nullptr, TREE_SIBLINGS), nullptr);
  EXPECT_EQ(TreeGetFirstChild(c, nullptr, TREE_SIBLINGS), a);
  EXPECT_EQ(TreeGetFirstChild(a, nullptr, TREE_SIBLINGS), a);
  EXPECT_EQ(TreeGetFirstChild(root, nullptr, 0), a);
  EXPECT_EQ(TreeGetNextSibling(c, nullptr), nullptr);
}

TEST_F(TreeNav, FindPropGivesOwnRecordForOwnIdsAndSelfLikeAnyOther) {
  for (PropId id : {0u, 0x80000000u, PID_OWN_VALUE, 0x81000000u}) {
    EXPECT_EQ(TreeFindProp(root, nullptr, id), &root->own) << std::hex << id;
  }
  TreeProp* self = TreeFindProp(root, nullptr, 0x89000001);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(TreePropId(self), PID_SELF);
  EXPECT_EQ(TreeFindProp(root, nullptr, 0x09000123), nullptr);
}

TEST_F(TreeNav, NextPropFromOwnRecordYieldsPropertiesInOrderAndStopsBeforeSelf) {
  // A fresh node holds a self record, yet the walk ends with null instead of returning it.
  EXPECT_EQ(TreeNextProp(&b->own), nullptr);
  TreeProp* p = TreeAddProp(b, nullptr, 0x09000100, 1, 4);
  TreeProp* q = TreeAddProp(b, nullptr, 0x28000101, W("q"), 0);
  TreeProp* first = TreeNextProp(TreeFindProp(b, nullptr, PID_OWN_VALUE));
  EXPECT_EQ(first, p);
  EXPECT_EQ(TreeNextProp(first), q);
  EXPECT_EQ(TreeNextProp(q), nullptr);
  EXPECT_EQ(TreeNextProp(nullptr), nullptr);
}

TEST_F(TreeNav, TypeAndIdOfRecords) {
  // For a null record both calls give the whole word 0x01000000, not the type number 1.
  EXPECT_EQ(TreePropType(nullptr), 0x01000000);
  EXPECT_EQ(TreePropId(nullptr), 0x01000000u);
  TreeProp* p = TreeAddProp(b, nullptr, 0xC5000077, 0, 0);  // bit 31 set on input
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(TreePropId(p), 0x45000077u);
  EXPECT_EQ(p->id, 0x45000077u);
  // 0x45 is the array bit 0x40 plus type 5, and the type leaves the array bit out.
  EXPECT_EQ(TreePropType(p), 5);
  EXPECT_EQ(TreePropType(&root->own), 7);
}

TEST(TreeRecordSize, MatchesTheTypeTableWithPointerFieldsWidened) {
  // Sizes are listed for 4-byte pointers. With 8-byte pointers extra is 4, so a text record of 8
  // becomes 12. The array bit gives 20 whatever the type, and bit 31 is ignored: 0x8B matches
  // 0x0B.
  const int extra = static_cast<int>(sizeof(void*)) - 4;
  struct Case {
    PropId id;
    int size32;
    int pointers;
  };
  const Case cases[] = {
      {0x00000000, 4, 0},  {0x01000000, 4, 0},  {0x02000000, 6, 0},  {0x03000000, 6, 0},
      {0x04000000, 6, 0},  {0x05000000, 8, 0},  {0x06000000, 6, 0},  {0x07000000, 6, 0},
      {0x08000000, 6, 0},  {0x09000000, 8, 0},  {0x0A000000, 8, 0},  {0x0B000000, 12, 0},
      {0x0C000000, 12, 0}, {0x0D000000, 20, 0}, {0x0E000000, 8, 0},  {0x0F000000, 8, 0},
      {0x10000000, 16, 0}, {0x11000000, 16, 0}, {0x12000000, 8, 0},  {0x13000000, 4, 0},
      {0x27000000, 4, 0},  {0x28000000, 8, 1},  {0x29000000, 8, 1},  {0x2A000000, 12, 1},
      {0x2B000000, 4, 0},  {0x3F000000, 4, 0},  {0x40000000, 20, 1}, {0x49000000, 20, 1},
      {0x6A000000, 20, 1}, {0x7F000000, 20, 1}, {0x8B000000, 12, 0}, {0xC2000000, 20, 1},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(TreeRecordSize(tc.id), tc.size32 + tc.pointers * extra) << std::hex << tc.id;
  }
}

TEST(NameHash, StandardCheckValues) {
  const char digits[] = "123456789";
  EXPECT_EQ(NameHash(""), 0u);
  EXPECT_EQ(NameHash(digits), 0xCBF43926u);
  EXPECT_EQ(NameHash("\xff"), 0xFF000000u);  // bytes taken unsigned
  EXPECT_NE(NameHash("Key"), NameHash("key"));  // no case folding
  // With length 0 the running value comes back unchanged and the null pointer is not read.
  EXPECT_EQ(NameHashUpdate(0, nullptr, 0x12345678u), 0x12345678u);
  EXPECT_EQ(NameHashUpdate(9, digits, 0), 0xCBF43926u);
  // Hashing four bytes and then five from that result equals hashing all nine at once, so a name
  // can be fed in pieces.
  EXPECT_EQ(NameHashUpdate(5, digits + 4, NameHashUpdate(4, digits, 0)), 0xCBF43926u);
}

}  // namespace
