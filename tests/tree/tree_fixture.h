// Fixture for tree engine tests: binds the engine to the counting allocator
// through the serialisation hooks, as the module entry does, and checks at
// the end that every block was returned.
#ifndef VELREG_TESTS_TREE_TREE_FIXTURE_H
#define VELREG_TESTS_TREE_TREE_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "common/counting_alloc.h"
#include "serial/alloc_hooks.h"
#include "tree/tree.h"

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CountingAlloc::Reset();
    ASSERT_EQ(SerialInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free), 1);
  }
  void TearDown() override {
    for (TreeNode* root : roots_) TreeDeleteNode(root, nullptr);
    EXPECT_EQ(CountingAlloc::live_blocks, 0) << "blocks not returned";
    EXPECT_EQ(CountingAlloc::live_bytes, 0);
    EXPECT_EQ(SerialRemoveHooks(1), 1);
  }

  // A root deleted by TearDown.
  TreeNode* Root(PropId id = 0x28000001, uintptr_t value = 0, uint32_t len = 0) {
    TreeNode* root = TreeCreateNode(nullptr, nullptr, id, value, len);
    if (root != nullptr) roots_.push_back(root);
    return root;
  }
  void Forget(TreeNode* root) { std::erase(roots_, root); }

  static uintptr_t W(const void* p) { return reinterpret_cast<uintptr_t>(p); }
  // Pointer fields of the packed records may sit at 4-byte alignment; the
  // test macros bind references, so such fields are passed through a copy.
  template <class T>
  static T Val(T v) { return v; }

 private:
  std::vector<TreeNode*> roots_;
};

#endif  // VELREG_TESTS_TREE_TREE_FIXTURE_H
