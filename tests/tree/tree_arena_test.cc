// Load arenas: nodes and cells cut from large blocks, released whole with the
// last of their nodes, wherever those nodes went in the meantime.
#include <cstring>
#include <string>

#include "tree_fixture.h"

namespace {

class TreeArenaTest : public TreeTest {
 protected:
  // A root with `keys` children, each with three properties (a scalar, a
  // text kept in place, a byte block), all made in `arena`.
  static TreeNode* Build(TreeArena* arena, int keys) {
    TreeNode* root = TreeCreateNodeIn(arena, nullptr, nullptr, 0x28000001, W("root"), 0);
    if (root == nullptr) return nullptr;
    for (int i = 0; i < keys; ++i) {
      const std::string name = "key" + std::to_string(i);
      TreeNode* key = TreeCreateNodeIn(arena, root, nullptr, 0x28000002 + i, W(name.c_str()), 0);
      const uint8_t bytes[5] = {1, 2, 3, 4, 5};
      if (key == nullptr || TreeAddProp(key, nullptr, 0x09000002, 7, 4) == nullptr ||
          TreeAddProp(key, nullptr, 0x28000003, W("a text kept in place"), 0) == nullptr ||
          TreeAddProp(key, nullptr, 0x2A000004, W(bytes), sizeof bytes) == nullptr) {
        TreeDeleteNode(root, nullptr);
        return nullptr;
      }
    }
    return root;
  }
  // Build in an arena sealed after it, as a load does.
  static TreeNode* Loaded(int keys) {
    TreeArena* arena = TreeArenaOpen();
    TreeNode* root = arena != nullptr ? Build(arena, keys) : nullptr;
    TreeArenaSeal(arena);
    return root;
  }
  static std::string Text(TreeNode* node, PropId id) {
    char buf[64] = {};
    TreeReadPropValue(node, nullptr, id, buf, sizeof buf);
    return buf;
  }
};

TEST_F(TreeArenaTest, ATreeTakesFewBlocksAndReadsAsOneFromTreeAlloc) {
  TreeArena* arena = TreeArenaOpen();
  ASSERT_NE(arena, nullptr);
  const long before = CountingAlloc::calls;
  TreeNode* root = Build(arena, 1000);
  ASSERT_NE(root, nullptr);
  TreeArenaSeal(arena);
  // 1,001 nodes and 4,003 cells, the byte blocks and the root's side block:
  // all from a few large blocks.
  EXPECT_LT(CountingAlloc::calls - before, 20);
  TreeNode* key = TreeFindNode(root, std::vector<PropId>{0x28000002 + 999, 0}.data());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(Text(key, 0), "key999");
  EXPECT_EQ(Text(key, 0x28000003), "a text kept in place");
  EXPECT_EQ(TreeReadPropValue(key, nullptr, 0x2A000004, nullptr, 0), 5u);
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
  // TearDown: every block, the arena's included, went back.
}

TEST_F(TreeArenaTest, EditsAfterTheSealComeFromTreeAllocAndEverythingGoesBackOnce) {
  TreeNode* root = Loaded(50);
  ASSERT_NE(root, nullptr);
  TreeNode* key = root->first_child;
  // Deleting arena cells and nodes one by one, adding cells and children
  // from tree_alloc beside them, replacing an in-place text and freeing a
  // node's properties wholesale: each block is released exactly once (a
  // second release shows in the live count and under ASan), the arena's
  // with the tree.
  ASSERT_EQ(TreeDeleteProp(key, nullptr, TreeFindProp(key, nullptr, 0x09000002)), 1);
  ASSERT_NE(TreeAddProp(key, nullptr, 0x09000005, 9, 4), nullptr);
  ASSERT_NE(TreeAddProp(key, nullptr, 0x28000006, W("added later"), 0), nullptr);
  ASSERT_EQ(TreeDeleteProp(key, nullptr, TreeFindProp(key, nullptr, 0x28000003)), 1);
  ASSERT_NE(TreeWriteValue(TreeFindProp(key, nullptr, 0x28000006), W("a longer text than before"), 0), 0u);
  EXPECT_EQ(Text(key, 0x28000006), "a longer text than before");
  ASSERT_NE(TreeCreateNode(key, nullptr, 0x28000100, W("child"), 0), nullptr);
  ASSERT_EQ(TreeDeleteNode(key->next_sibling, nullptr), 1);
  TreeFreeNodeProps(key->next_sibling);
  ASSERT_NE(TreeAddProp(key->next_sibling, nullptr, 0x09000007, 1, 4), nullptr);
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
}

TEST_F(TreeArenaTest, LoadedValuesRewrittenAfterTheSealAreReleasedAndStayBounded) {
  TreeNode* root = Loaded(50);
  ASSERT_NE(root, nullptr);
  TreeNode* key = root->first_child;
  TreeProp* text = TreeFindProp(key, nullptr, 0x28000003);
  TreeProp* bytes = TreeFindProp(key, nullptr, 0x2A000004);
  const long blocks = CountingAlloc::live_blocks;
  const long calls = CountingAlloc::calls;
  // The same length overwrites the arena's copy: nothing is allocated.
  ASSERT_NE(TreeWriteValue(text, W("A TEXT KEPT IN PLACE"), 0), 0u);
  const uint8_t same[5] = {9, 8, 7, 6, 5};
  ASSERT_EQ(TreeWriteValue(bytes, W(same), sizeof same), 5u);
  EXPECT_EQ(CountingAlloc::calls, calls);
  EXPECT_EQ(Text(key, 0x28000003), "A TEXT KEPT IN PLACE");
  // A text and a byte block rewritten many times at changing lengths hold
  // one block each (and the arena its list of such cells): nothing grows.
  for (int i = 0; i < 1000; ++i) {
    const std::string t(static_cast<size_t>(1 + i % 7), static_cast<char>('a' + i % 26));
    ASSERT_NE(TreeWriteValue(text, W(t.c_str()), 0), 0u);
    ASSERT_EQ(TreeWriteValue(bytes, W(t.data()), static_cast<uint32_t>(t.size())), t.size());
  }
  EXPECT_EQ(CountingAlloc::live_blocks, blocks + 3);
  EXPECT_EQ(Text(key, 0x28000003), "llllll");
  // A held text set to none, then given one again; a held byte block
  // emptied; a key whose values moved off the arena deleted while the arena
  // lives: each block goes back once, now or with the tree (TearDown counts).
  TreeNode* second = key->next_sibling;
  TreeProp* none = TreeFindProp(second, nullptr, 0x28000003);
  ASSERT_EQ(TreeWriteValue(none, 0, 0), 0u);
  EXPECT_EQ(Val(none->v.text), nullptr);
  ASSERT_NE(TreeWriteValue(none, W("given again"), 0), 0u);
  EXPECT_EQ(TreeWriteValue(TreeFindProp(second, nullptr, 0x2A000004), 0, 0), 0u);
  const long before_delete = CountingAlloc::live_blocks;
  ASSERT_EQ(TreeDeleteNode(key, nullptr), 1);
  EXPECT_EQ(CountingAlloc::live_blocks, before_delete - 2);
  EXPECT_EQ(Text(second, 0x28000003), "given again");
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
}

TEST_F(TreeArenaTest, ARewriteThatCannotGetMemoryLeavesTheLoadedValue) {
  TreeNode* root = Loaded(3);
  ASSERT_NE(root, nullptr);
  TreeNode* key = root->first_child;
  TreeProp* text = TreeFindProp(key, nullptr, 0x28000003);
  TreeProp* bytes = TreeFindProp(key, nullptr, 0x2A000004);
  const uint8_t longer[6] = {1, 2, 3, 4, 5, 6};
  // The new block, then the arena's list: either refusal leaves the value
  // (a text set to none needs only the list).
  for (long n = 1; n <= 2; ++n) {
    CountingAlloc::FailAt(n);
    EXPECT_EQ(TreeWriteValue(text, W("another text"), 0), 0u) << n;
    CountingAlloc::FailAt(n);
    EXPECT_EQ(TreeWriteValue(bytes, W(longer), sizeof longer), 0u) << n;
  }
  CountingAlloc::FailAt(1);
  EXPECT_EQ(TreeWriteValue(text, 0, 0), 0u);
  CountingAlloc::FailAt(0);
  EXPECT_EQ(Text(key, 0x28000003), "a text kept in place");
  EXPECT_EQ(TreeReadValue(bytes, nullptr, 0), 5u);
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
}

TEST_F(TreeArenaTest, ANodeMovedOutKeepsItsArenaUntilItGoesToo) {
  TreeNode* root = Loaded(10);
  ASSERT_NE(root, nullptr);
  TreeNode* other = Root();
  TreeNode* moved = root->first_child;
  ASSERT_EQ(TreeAttachNode(other, nullptr, moved, 0), moved);
  const long live = CountingAlloc::live_blocks;
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
  // Everything the build made, byte blocks and side blocks included, lies
  // in the arena, which the moved node still holds.
  EXPECT_EQ(CountingAlloc::live_blocks, live);
  // Still readable: its arena stayed.
  EXPECT_EQ(Text(moved, 0), "key0");
  EXPECT_EQ(Text(moved, 0x28000003), "a text kept in place");
  // TearDown deletes `other`, and the arena goes with `moved`.
}

TEST_F(TreeArenaTest, SealingReleasesAnArenaNoNodeHolds) {
  TreeArenaSeal(TreeArenaOpen());
  TreeArena* arena = TreeArenaOpen();
  ASSERT_NE(arena, nullptr);
  TreeNode* root = Build(arena, 3);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);  // before the seal, as a failed load does
  TreeArenaSeal(arena);
  TreeArenaSeal(nullptr);
  // A sealed arena makes nothing: new nodes come from tree_alloc.
}

TEST_F(TreeArenaTest, EachFailedAllocationFailsTheBuildWithoutLeaks) {
  for (long n = 1;; ++n) {
    CountingAlloc::FailAt(n);
    TreeArena* arena = TreeArenaOpen();
    TreeNode* root = arena != nullptr ? Build(arena, 300) : nullptr;
    TreeArenaSeal(arena);
    const bool failed = CountingAlloc::failures > 0;
    CountingAlloc::FailAt(0);
    // A refused lookup index is no failure (the node is searched along its
    // list); every other refusal fails the build.
    if (root != nullptr) {
      EXPECT_EQ(TreeChildCount(root), 300u) << "allocation " << n;
      TreeDeleteNode(root, nullptr);
    }
    ASSERT_EQ(CountingAlloc::live_blocks, 0) << "allocation " << n;
    if (!failed) break;
    CountingAlloc::failures = 0;
  }
}

}  // namespace
