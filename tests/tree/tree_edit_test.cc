#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "tree/internal.h"
#include "tree_fixture.h"

namespace {

constexpr PropId kKey = 0x28000000;  // key ids: text own value
// Children (or cells) at which a node first gets an id index.
constexpr uint32_t kIndexThresholdForTest = tree_internal::kIndexThreshold;

// Gathers the children in list order through the engine's own walk. A null path stands for the
// parent itself.
std::vector<TreeNode*> Children(TreeNode* parent) {
  std::vector<TreeNode*> out;
  for (TreeNode* c = TreeGetFirstChild(parent, nullptr, 0); c != nullptr; c = TreeGetNextSibling(c, nullptr)) {
    out.push_back(c);
  }
  return out;
}

// Reads the cells directly instead of using lookups, so the result shows the real list order and
// includes the self cell.
std::vector<uint32_t> PropIds(TreeNode* node) {
  std::vector<uint32_t> out;
  for (PropCell* c = node->first_prop; c != nullptr; c = c->next) out.push_back(c->prop.id);
  return out;
}

class TreeEdit : public TreeTest {};

TEST_F(TreeEdit, NewRootCarriesOnlyTheSelfProperty) {
  TreeNode* root = Root(kKey | 1, W("root key"));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->parent, nullptr);
  EXPECT_EQ(root->next_sibling, nullptr);
  EXPECT_EQ(PropIds(root), std::vector<uint32_t>{PID_SELF});
  // The own value is a record inside the node, not a cell of the list, so asking for its successor
  // gives null.
  EXPECT_EQ(TreeNextProp(&root->own), nullptr);
  EXPECT_STREQ(Val(root->own.v.text), "root key");
}

TEST_F(TreeEdit, ChildrenKeepOrderAndDuplicateIdsAreRefused) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, W("a"), 0);
  TreeNode* b = TreeCreateNode(root, nullptr, kKey | 2, W("b"), 0);
  TreeNode* c = TreeCreateNode(root, nullptr, kKey | 3, W("c"), 0);
  EXPECT_EQ(Children(root), (std::vector<TreeNode*>{a, b, c}));
  // The top bit does not count when ids are compared: 0xA8000001 collides with the existing
  // 0x28000001. For the same reason 0x80000000 is refused below just like 0.
  EXPECT_EQ(TreeCreateNode(root, nullptr, 0x80000000 | kKey | 1, W("again"), 0), nullptr);
  EXPECT_EQ(TreeCreateNode(root, nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(TreeCreateNode(root, nullptr, 0x80000000, 0, 0), nullptr);
  EXPECT_EQ(Children(root), (std::vector<TreeNode*>{a, b, c}));
  EXPECT_EQ(a->parent, root);
}

TEST_F(TreeEdit, CreateThroughPathAndPathLeadingNowhereMakesARoot) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  // A path is a list of ids ended by 0, followed downwards from the given node.
  const PropId to_a[] = {kKey | 1, 0};
  TreeNode* under = TreeCreateNode(root, to_a, kKey | 2, 0, 0);
  EXPECT_EQ(under->parent, a);
  // No child has id 9, yet creation does not fail: the node is made without a parent. A caller
  // that expects it below root has to check the parent, and deleting root will not reach it.
  const PropId nowhere[] = {kKey | 9, 0};
  TreeNode* loose = TreeCreateNode(root, nowhere, kKey | 2, 0, 0);
  ASSERT_NE(loose, nullptr);
  Root();  // keep the fixture's list in step
  EXPECT_EQ(loose->parent, nullptr);
  EXPECT_EQ(TreeDeleteNode(loose, nullptr), 1);
}

TEST_F(TreeEdit, RefusedOwnValueStillMakesTheNode) {
  TreeNode* root = Root(0x09000001, 5, 3);  // 4-byte type, length 3
  ASSERT_NE(root, nullptr);
  // The refused 5 is not stored in part; the value reads as 0. The non-null node alone does not
  // tell a caller that its value was taken.
  EXPECT_EQ(root->own.v.raw[0], 0);
}

TEST_F(TreeEdit, PropertiesKeepCreationOrderInFrontOfSelf) {
  TreeNode* n = Root();
  TreeProp* p = TreeAddProp(n, nullptr, 0x09000010, 1, 4);
  TreeProp* q = TreeAddProp(n, nullptr, 0x09000011, 2, 4);
  ASSERT_TRUE(p && q);
  // New properties go in just before the self cell, which therefore stays last.
  EXPECT_EQ(PropIds(n), (std::vector<uint32_t>{0x09000010, 0x09000011, PID_SELF}));
  // This is 0x09000010 with the top bit set, so it counts as a duplicate. The calls after it try
  // the reserved ids, the zero id and a null node.
  EXPECT_EQ(TreeAddProp(n, nullptr, 0x89000010, 3, 4), nullptr);
  EXPECT_EQ(TreeAddProp(n, nullptr, PID_OWN_VALUE, 3, 4), nullptr);
  EXPECT_EQ(TreeAddProp(n, nullptr, 0, 3, 4), nullptr);
  EXPECT_EQ(TreeAddProp(n, nullptr, PID_SELF, 3, 4), nullptr);
  EXPECT_EQ(TreeAddProp(nullptr, nullptr, 0x09000012, 3, 4), nullptr);
  // A refused value still adds the property, with value 0.
  TreeProp* r = TreeAddProp(n, nullptr, 0x09000012, 7, 3);
  ASSERT_NE(r, nullptr);
  // Starts at 1 so that reading 0 proves the engine wrote the variable.
  uint32_t v = 1;
  EXPECT_EQ(TreeReadValue(r, &v, 4), 4u);
  EXPECT_EQ(v, 0u);
}

TEST_F(TreeEdit, DeletePropRefusesSelfOwnAndForeignRecords) {
  TreeNode* n = Root();
  TreeNode* other = TreeCreateNode(n, nullptr, kKey | 1, 0, 0);
  TreeProp* p = TreeAddProp(n, nullptr, 0x09000010, 1, 4);
  TreeProp* q = TreeAddProp(n, nullptr, 0x28000011, W("text"), 0);
  // Has the same id as p but sits in another node. Deletion must go by the record itself, since a
  // match by id would remove p from n.
  TreeProp* foreign = TreeAddProp(other, nullptr, 0x09000010, 1, 4);
  EXPECT_EQ(TreeDeleteProp(n, nullptr, TreeFindProp(n, nullptr, PID_SELF)), 0);
  EXPECT_EQ(TreeDeleteProp(n, nullptr, &n->own), 0);
  EXPECT_EQ(TreeDeleteProp(n, nullptr, foreign), 0);
  EXPECT_EQ(TreeDeleteProp(n, nullptr, nullptr), 0);
  EXPECT_EQ(TreeDeleteProp(n, nullptr, q), 1);
  EXPECT_EQ(PropIds(n), (std::vector<uint32_t>{0x09000010, PID_SELF}));
  EXPECT_EQ(TreeDeleteProp(n, nullptr, p), 1);
  EXPECT_EQ(PropIds(n), std::vector<uint32_t>{PID_SELF});
}

TEST_F(TreeEdit, DeletingASubtreeReleasesEverythingAndClosesTheGap) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  TreeNode* b = TreeCreateNode(root, nullptr, kKey | 2, W("b"), 0);
  TreeNode* c = TreeCreateNode(root, nullptr, kKey | 3, 0, 0);
  // Taken when b exists but its subtree does not, so it includes b's own blocks. Deleting b must
  // therefore end below this count, not at it.
  long before = CountingAlloc::live_blocks;
  // Three levels below b, each with a text, a block and a text array.
  TreeNode* level = b;
  // Each round adds two children and goes down into the first, which makes six nodes on three
  // levels. Both siblings and depth are then covered by a single delete.
  for (int depth = 0; depth < 3; ++depth) {
    for (uint32_t i = 1; i <= 2; ++i) {
      TreeNode* child = TreeCreateNode(level, nullptr, kKey | i, W("child"), 0);
      TreeAddProp(child, nullptr, 0x2A000001, W("blob"), 4);
      TreeAddProp(child, nullptr, 0x68000002, W("elem"), 0);
    }
    level = level->first_child;
  }
  ASSERT_GT(CountingAlloc::live_blocks, before);
  long with_b = before;
  EXPECT_EQ(TreeDeleteNode(b, nullptr), 1);
  EXPECT_EQ(Children(root), (std::vector<TreeNode*>{a, c}));
  EXPECT_EQ(a->next_sibling, c);
  // b's own block (its name kept in it) and its self cell: everything above
  // "before" and b.
  EXPECT_EQ(CountingAlloc::live_blocks, with_b - 2);
  // Here the deleted node is the head of the list, so the parent's first_child has to move on to
  // c.
  EXPECT_EQ(TreeDeleteNode(a, nullptr), 1);
  EXPECT_EQ(root->first_child, c);
  const PropId nowhere[] = {kKey | 9, 0};
  // Unlike creation, deletion with a path that leads nowhere does nothing and returns 0; it does
  // not fall back to the start node.
  EXPECT_EQ(TreeDeleteNode(root, nowhere), 0);
  EXPECT_EQ(TreeDeleteNode(nullptr, nullptr), 0);
}

TEST_F(TreeEdit, DeletingAMillionLevelChainDoesNotRecurse) {
  TreeNode* root = Root();
  TreeNode* cur = root;
  // The same id can repeat on each level because ids need to differ only among siblings. The loop
  // stops at a failed creation, which the assertion below then reports.
  for (int i = 0; i < 1000000 && cur != nullptr; ++i) cur = TreeCreateNode(cur, nullptr, 0x09000002, 0, 0);
  ASSERT_NE(cur, nullptr);
  Forget(root);
  // A delete that called itself once per level would need a million stack frames here.
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
  EXPECT_EQ(CountingAlloc::live_blocks, 0);
}

TEST_F(TreeEdit, AttachRefusesATakenIdAndMovesBetweenParents) {
  TreeNode* root = Root();
  TreeNode* x = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  TreeNode* y = TreeCreateNode(root, nullptr, kKey | 2, 0, 0);
  TreeNode* x1 = TreeCreateNode(x, nullptr, kKey | 10, 0, 0);
  TreeNode* x2 = TreeCreateNode(x, nullptr, kKey | 11, 0, 0);
  TreeNode* y1 = TreeCreateNode(y, nullptr, kKey | 12, 0, 0);
  // Carries the same id as x1, so whether it can go under x depends on x1 still being there.
  TreeNode* loose = Root(kKey | 10);
  EXPECT_EQ(TreeAttachNode(x, nullptr, loose, 0), nullptr);  // x has id 10
  EXPECT_EQ(loose->parent, nullptr);
  EXPECT_EQ(TreeAttachNode(x, nullptr, x1, 0), nullptr);  // re-attach to own parent
  EXPECT_EQ(Children(x), (std::vector<TreeNode*>{x1, x2}));
  // One call unlinks x1 from x and appends it after y1; no separate detach is needed first.
  EXPECT_EQ(TreeAttachNode(y, nullptr, x1, 0), x1);
  EXPECT_EQ(Children(x), std::vector<TreeNode*>{x2});
  EXPECT_EQ(Children(y), (std::vector<TreeNode*>{y1, x1}));
  EXPECT_EQ(x1->parent, y);
  EXPECT_EQ(TreeAttachNode(x, nullptr, loose, 0), loose);  // id 10 free again
  Forget(loose);
  EXPECT_EQ(Children(x), (std::vector<TreeNode*>{x2, loose}));
  // A null target means no parent: the node leaves its list and becomes a root.
  EXPECT_EQ(TreeAttachNode(nullptr, nullptr, x2, 0), x2);  // detach as a root
  EXPECT_EQ(x2->parent, nullptr);
  Root();
  EXPECT_EQ(TreeDeleteNode(x2, nullptr), 1);
  EXPECT_EQ(TreeAttachNode(x, nullptr, nullptr, 0), nullptr);
}

TEST_F(TreeEdit, AttachAsSiblingLinksAtTheEndOfTheTargetsList) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  TreeNode* b = TreeCreateNode(root, nullptr, kKey | 2, 0, 0);
  // Shares its id with b, not with the target a, so the refusal below shows that the whole sibling
  // list is checked.
  TreeNode* dup = Root(kKey | 2);
  TreeNode* fresh = Root(kKey | 3);
  EXPECT_EQ(TreeAttachNode(a, nullptr, dup, TREE_SIBLINGS), nullptr);
  // With TREE_SIBLINGS the target names a member of the list, and its parent becomes the new
  // parent. The node goes behind b at the end, not directly behind a.
  EXPECT_EQ(TreeAttachNode(a, nullptr, fresh, TREE_SIBLINGS), fresh);
  Forget(fresh);
  EXPECT_EQ(fresh->parent, root);
  EXPECT_EQ(Children(root), (std::vector<TreeNode*>{a, b, fresh}));
  // A parentless target would chain a second root that nothing can undo.
  EXPECT_EQ(TreeAttachNode(dup, nullptr, a, TREE_SIBLINGS), nullptr);
  EXPECT_EQ(dup->next_sibling, nullptr);
  EXPECT_EQ(a->parent, root);
  EXPECT_EQ(TreeAttachNode(nullptr, nullptr, fresh, TREE_SIBLINGS), fresh);
  EXPECT_EQ(fresh->parent, nullptr);
  EXPECT_EQ(Children(root), (std::vector<TreeNode*>{a, b}));
  Root();
  TreeDeleteNode(fresh, nullptr);
}

TEST_F(TreeEdit, AttachRefusesToPutANodeBelowItself) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  TreeNode* child = TreeCreateNode(a, nullptr, kKey | 2, 0, 0);
  TreeNode* grand = TreeCreateNode(child, nullptr, kKey | 3, 0, 0);
  // Linking a below itself or a descendant would form a ring that root no longer reaches, so the
  // check has to cover the whole line of ancestors.
  for (TreeNode* target : {a, child, grand}) {
    EXPECT_EQ(TreeAttachNode(target, nullptr, a, 0), nullptr);
  }
  // As a sibling of grand the new parent would be child, and as a sibling of child it would be a
  // itself. Both put a below itself, so the rule applies to the resulting parent, not to the
  // target.
  EXPECT_EQ(TreeAttachNode(grand, nullptr, a, TREE_SIBLINGS), nullptr);
  EXPECT_EQ(TreeAttachNode(child, nullptr, a, TREE_SIBLINGS), nullptr);
  EXPECT_EQ(a->parent, root);
  EXPECT_EQ(Children(root), std::vector<TreeNode*>{a});
  EXPECT_EQ(grand->parent, child);
}

TEST_F(TreeEdit, DetachingARootOnlyClearsItsNextSibling) {
  TreeNode* root = Root();
  TreeNode* a = TreeCreateNode(root, nullptr, kKey | 1, 0, 0);
  root->next_sibling = a;  // a stray link, as a chained root would have
  EXPECT_EQ(TreeDetachNode(root, nullptr), root);
  EXPECT_EQ(root->next_sibling, nullptr);
  EXPECT_EQ(root->first_child, a);
  EXPECT_EQ(TreeDetachNode(nullptr, nullptr), nullptr);
  const PropId to_a[] = {kKey | 1, 0};
  // With a path, the node it leads to is detached, not the start node. As a was the sole child,
  // root's list ends up empty.
  EXPECT_EQ(TreeDetachNode(root, to_a), a);
  EXPECT_EQ(root->first_child, nullptr);
  Root();
  TreeDeleteNode(a, nullptr);
}

// A tree holding every value type, scalar and array, in node own values and
// in properties.
void BuildEveryType(TreeNode* root) {
  const uint8_t wide[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint16_t wtext[] = {'w', 0x263A, 0};
  // Starts at 1 because type 0 would otherwise give id 0, which creation refuses. The ids run
  // 0x00000001, 0x01000002 and so on.
  uint32_t n = 1;
  for (uint32_t type = 0; type < 64; ++type) {
    uintptr_t value = 0x5A;
    uint32_t len = 0;
    // These types receive a pointer to the 16 bytes; types that match none of these conditions
    // receive 0x5A as the value itself.
    if (type >= 11 && type <= 17 && type != 14 && type != 15) value = reinterpret_cast<uintptr_t>(wide);
    if (type == PT_STRING) value = reinterpret_cast<uintptr_t>("text");
    if (type == PT_WSTRING) value = reinterpret_cast<uintptr_t>(wtext);
    if (type == PT_BYTES) value = reinterpret_cast<uintptr_t>(wide), len = 16;
    PropId id = (type << 24) | n++;
    TreeNode* node = TreeCreateNode(root, nullptr, id, value, len);
    // A failed assertion returns from this helper only, and the calling test carries on.
    ASSERT_NE(node, nullptr) << type;
    TreeAddProp(node, nullptr, (type << 24) | 0x100, value, len);
    PropId aid = PID_ARRAY | (type << 24) | 0x101;
    TreeProp* arr = TreeAddProp(node, nullptr, aid, 0, 0);
    ASSERT_NE(arr, nullptr);
    const void* elem = type == PT_STRING ? static_cast<const void*>("e") : wtext;
    if (type < 40) elem = wide;
    // The length stays within the source: 16 is all of wide, and 5 fits in the six bytes of wtext.
    // Appending three times also makes the array take in elements after its first fill.
    for (int k = 0; k < 3; ++k) TreeInsertElements(arr, TREE_APPEND, elem, type == PT_BYTES ? 5 : (type < 40 ? 16 : 0));
    uint32_t elem_len = type == PT_BYTES ? 5 : type == PT_STRING ? 2 : type == PT_WSTRING ? 3 : 16;
    TreeCreateNode(node, nullptr, aid, reinterpret_cast<uintptr_t>(elem), elem_len);
  }
}

TEST_F(TreeEdit, EveryBlockIsReturnedAfterDeletingATreeOfEveryType) {
  TreeNode* root = TreeCreateNode(nullptr, nullptr, kKey | 1, W("root key"), 0);
  BuildEveryType(root);
  // At least six blocks per type on average, so the zero counts below cannot pass merely because
  // little was built.
  EXPECT_GT(CountingAlloc::live_blocks, 64 * 6);
  EXPECT_EQ(TreeDeleteNode(root, nullptr), 1);
  EXPECT_EQ(CountingAlloc::live_blocks, 0);
  EXPECT_EQ(CountingAlloc::live_bytes, 0);
}

// Fails the 1st, 2nd, ... allocation of `op` until it gets through; every
// failed run must report failure and leave `state()` as it was.
void EveryAllocationFailureIsClean(const std::function<bool()>& op, const std::function<std::string()>& state) {
  const std::string before = state();
  // An operation that makes three allocations fails for n = 1, 2 and 3. At n = 4 the armed failure
  // is not reached, the operation must succeed and the loop ends. Its effect then stays in the
  // tree, so the next operation on the same parent needs a fresh id.
  for (long n = 1; n < 100; ++n) {
    long blocks = CountingAlloc::live_blocks;
    long failures = CountingAlloc::failures;
    CountingAlloc::FailAt(n);
    bool ok = op();
    // Disarmed before the checks, so a failure that was not used up cannot hit a later allocation.
    CountingAlloc::FailAt(0);
    // An unchanged failure count means that the operation finished without reaching allocation n.
    if (CountingAlloc::failures == failures) {
      EXPECT_TRUE(ok) << "no failure injected at " << n;
      return;
    }
    EXPECT_FALSE(ok) << "failure of allocation " << n << " reported as success";
    // Catches a block that was allocated before the failing one and not given back.
    EXPECT_EQ(CountingAlloc::live_blocks, blocks) << "allocation " << n;
    EXPECT_EQ(state(), before) << "allocation " << n;
  }
  ADD_FAILURE() << "operation never succeeded";
}

std::string Dump(const TreeProp* p) {
  // The first read has no buffer and just returns the size needed; the second fills the string.
  // Comparing strings by their full size also covers zero bytes inside the value.
  std::string out(TreeReadValue(p, nullptr, 0), '\0');
  TreeReadValue(p, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

TEST_F(TreeEdit, FailedAllocationsFailTheOperationAndChangeNothing) {
  TreeNode* root = Root();
  auto children = [&] { return std::to_string(Children(root).size()) + "/" + std::to_string(PropIds(root).size()); };
  const uint32_t three[] = {1, 2, 3};

  EveryAllocationFailureIsClean(
      [&] { return TreeCreateNode(root, nullptr, kKey | 1, W("name"), 0) != nullptr; }, children);
  EveryAllocationFailureIsClean(
      [&] { return TreeCreateNode(root, nullptr, 0x45000002, W(three), 12) != nullptr; }, children);
  // Moving a node below one without children needs that one's side block.
  TreeNode* leaf = TreeGetFirstChild(root, nullptr, 0);
  TreeNode* mover = TreeGetNextSibling(leaf, nullptr);
  EveryAllocationFailureIsClean([&] { return TreeAttachNode(leaf, nullptr, mover, 0) != nullptr; },
                                [&] { return children() + "," + std::to_string(TreeChildCount(leaf)); });
  EXPECT_EQ(mover->parent, leaf);
  ASSERT_NE(TreeAttachNode(root, nullptr, mover, 0), nullptr);  // back, as the last child
  EveryAllocationFailureIsClean(
      [&] { return TreeAddProp(root, nullptr, 0x2A000003, W("blob"), 4) != nullptr; }, children);
  EveryAllocationFailureIsClean(
      [&] { return TreeAddProp(root, nullptr, 0x68000004, W("elem"), 0) != nullptr; }, children);

  TreeProp* text = TreeAddProp(root, nullptr, 0x28000005, W("old"), 0);
  EveryAllocationFailureIsClean([&] { return TreeWriteValue(text, W("longer"), 0) != 0; },
                                [&] { return Dump(text); });
  TreeProp* wtext = TreeAddProp(root, nullptr, 0x29000006, 0, 0);
  const uint16_t w[] = {'x', 'y', 0};
  EveryAllocationFailureIsClean([&] { return TreeWriteValue(wtext, W(w), 0) != 0; },
                                [&] { return Dump(wtext); });
  TreeProp* bytes = TreeAddProp(root, nullptr, 0x2A000007, W("ab"), 2);
  EveryAllocationFailureIsClean([&] { return TreeWriteValue(bytes, W("abc"), 3) != 0; },
                                [&] { return Dump(bytes); });
  TreeProp* texts = TreeAddProp(root, nullptr, 0x68000008, W("first"), 6);
  EveryAllocationFailureIsClean([&] { return TreeInsertElements(texts, 0, "second", 0) != 0; },
                                [&] { return Dump(texts) + std::to_string(texts->v.array.count); });
  TreeProp* blocks = TreeAddProp(root, nullptr, 0x6A000009, W("first"), 5);
  EveryAllocationFailureIsClean([&] { return TreeInsertElements(blocks, 0, "xy", 2) != 0; },
                                [&] { return Dump(blocks) + std::to_string(blocks->v.array.count); });
  TreeProp* words = TreeAddProp(root, nullptr, 0x4500000A, W(three), 12);
  EveryAllocationFailureIsClean([&] { return TreeInsertElements(words, 1, three, 12) != 0; },
                                [&] { return Dump(words) + std::to_string(words->v.array.capacity); });
  EveryAllocationFailureIsClean([&] { return TreeGrowArray(words, 10) != 0; },
                                [&] { return Dump(words) + std::to_string(words->v.array.capacity); });
}

}  // namespace

namespace {

// Large nodes are searched through an index; every edit must keep it exact.
// A model of the lists (ids in order) is checked against the engine's lists
// and lookups after a mix of additions, deletions and moves, with index
// allocations failing now and then (the engine must then fall back to the
// walk, never lose or invent an entry).
TEST_F(TreeEdit, LargeNodesFindExactlyWhatTheirListsHoldThroughEdits) {
  for (int failing = 0; failing < 2; ++failing) {
    TreeNode* root = Root();
    TreeNode* other = Root(0x28000002);
    std::vector<uint32_t> props, kids;
    // The two passes use separate id ranges. A pass hands out 2100 ids, so the first ends at
    // 0x09000933, well before 0x09010100.
    uint32_t next_id = 0x09000100 + (failing ? 0x10000 : 0);
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 700; ++i) {
        // Every 50th allocation fails in the second pass: node and property
        // creation may fail then, an index may be dropped.
        // The first or second allocation of the call: the cell itself, or
        // an index being built or grown.
        if (failing && i % 50 == 7) CountingAlloc::FailAt(1 + (i / 50) % 2);
        const uint32_t id = next_id++;
        // The model records an id only when the engine reports success, so an entry left behind by
        // a failed creation shows up as a difference.
        if (TreeAddProp(root, nullptr, id, id, 4) != nullptr) props.push_back(id);
        if (failing && i % 50 == 7) CountingAlloc::FailAt(1);
        if (TreeCreateNode(root, nullptr, id, 0, 0) != nullptr) kids.push_back(id);
        // Cleared on each turn, since a failure that was armed but not reached would otherwise hit
        // the edits below.
        CountingAlloc::FailAt(0);
      }
      // Delete every third property and move every fifth child away.
      for (size_t i = round; i < props.size(); i += 3) {
        // The start moves with the round, so round 0 takes positions 0, 3, 6 and round 1 takes 1,
        // 4, 7. Without failures round 0 deletes 234 of 700 properties.
        ASSERT_EQ(TreeDeleteProp(root, nullptr, TreeFindProp(root, nullptr, props[i])), 1);
        // Zero marks the entry, as no property has that id. Erasing after the loop keeps the
        // positions steady while it runs.
        props[i] = 0;
      }
      std::erase(props, 0u);
      for (size_t i = round; i < kids.size(); i += 5) {
        const PropId one[2] = {kids[i], 0};
        ASSERT_NE(TreeAttachNode(other, nullptr, TreeFindNode(root, one), 0), nullptr);
        kids[i] = 0;
      }
      std::erase(kids, 0u);
      // A moved child is found under its new parent, not its old one.
      for (TreeNode* c : Children(other)) {
        // Checked from both sides: a stale entry would still find the child under root, a missing
        // one would not find it under other.
        const PropId one[2] = {c->own.id, 0};
        EXPECT_EQ(TreeFindNode(root, one), nullptr);
        EXPECT_EQ(TreeFindNode(other, one), c);
      }
    }
    std::vector<uint32_t> want_props = props;
    want_props.push_back(PID_SELF);
    EXPECT_EQ(PropIds(root), want_props);
    std::vector<uint32_t> got_kids;
    for (TreeNode* c : Children(root)) got_kids.push_back(c->own.id);
    EXPECT_EQ(got_kids, kids);
    for (uint32_t id : props) {
      TreeProp* p = TreeFindProp(root, nullptr, id);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->id, id);
      EXPECT_EQ(TreeAddProp(root, nullptr, id, 0, 4), nullptr);  // still a duplicate
    }
    for (uint32_t id : kids) {
      const PropId one[2] = {id, 0};
      ASSERT_NE(TreeFindNode(root, one), nullptr);
      EXPECT_EQ(TreeCreateNode(root, nullptr, id, 0, 0), nullptr);
    }
    // Deleted ids are gone and may be used again, at the end of the list.
    const uint32_t gone = 0x09000100;  // the first id, deleted in round 0
    // The second pass starts at a higher id and never created this one, so there would be nothing
    // to reuse.
    if (!failing) {
      EXPECT_EQ(TreeFindProp(root, nullptr, gone), nullptr);
      ASSERT_NE(TreeAddProp(root, nullptr, gone, 0, 4), nullptr);
      // The last entry is the self cell, so a newly added property is the one before it.
      EXPECT_EQ(PropIds(root).end()[-2], gone);
    }
    Forget(root);
    Forget(other);
    TreeDeleteNode(root, nullptr);
    TreeDeleteNode(other, nullptr);
  }
}

}  // namespace

namespace {

// A node that crosses the index threshold makes its index (and, crossing by
// a cell, its side block first). When either cannot be had the node goes
// without (lookups walk its list, with the same answers) and tries again at
// its next build point; a node with neither children nor many cells keeps
// no side block at all.
TEST_F(TreeEdit, ANodeWithoutRoomForItsSideBlockOrIndexIsSearchedAlongItsList) {
  struct Case {
    const char* what;
    long fail;  // allocation of the crossing call that fails; 0 = none
    bool side;  // side block there after the crossing
  };
  // Crossing by a child: the child's block, its PID_SELF cell, then the
  // parent's index (its side block came with its first child). By a
  // property: the cell, the side block, the index.
  for (bool children : {true, false}) {
    const Case child_cases[] = {
        {"nothing fails", 0, true},
        {"index table", 3, true},
    };
    const Case cell_cases[] = {
        {"nothing fails", 0, true},
        {"side block", 2, false},
        {"index table", 3, true},
    };
    std::vector<Case> cases(children ? std::begin(child_cases) : std::begin(cell_cases),
                            children ? std::end(child_cases) : std::end(cell_cases));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(children ? "children, " : "cells, ") + c.what);
      TreeNode* root = Root();
      // Children count from 0, cells from 1 (PID_SELF).
      const uint32_t before = children ? kIndexThresholdForTest - 1 : kIndexThresholdForTest - 2;
      uint32_t id = 0x09000100;
      auto add = [&] {
        return children ? TreeCreateNode(root, nullptr, id++, 0, 0) != nullptr
                        : TreeAddProp(root, nullptr, id++, 7, 4) != nullptr;
      };
      for (uint32_t i = 0; i < before; ++i) ASSERT_TRUE(add());
      if (!children) {
        EXPECT_EQ(root->side, nullptr) << "a small node keeps no side block";
      }
      CountingAlloc::FailAt(c.fail);
      ASSERT_TRUE(add());
      CountingAlloc::FailAt(0);
      ASSERT_EQ(root->side != nullptr, c.side);
      const bool indexed = root->side != nullptr &&
                           (children ? root->side->child_index : root->side->prop_index) != nullptr;
      EXPECT_EQ(indexed, c.fail == 0);
      auto all_found = [&] {
        for (uint32_t k = 0x09000100; k < id; ++k) {
          const PropId one[2] = {k, 0};
          if (children ? TreeFindNode(root, one) == nullptr : TreeFindProp(root, nullptr, k) == nullptr) {
            return false;
          }
        }
        const PropId absent[2] = {id, 0};
        return children ? TreeFindNode(root, absent) == nullptr : TreeFindProp(root, nullptr, id) == nullptr;
      };
      EXPECT_TRUE(all_found());
      // A duplicate is still refused, through the walk.
      EXPECT_FALSE(children ? TreeCreateNode(root, nullptr, 0x09000100, 0, 0) != nullptr
                            : TreeAddProp(root, nullptr, 0x09000100, 0, 4) != nullptr);
      // The next build point (twice the threshold) builds what is missing.
      while ((children ? TreeChildCount(root) : root->prop_count) < 2 * kIndexThresholdForTest) ASSERT_TRUE(add());
      ASSERT_NE(root->side, nullptr);
      EXPECT_NE(children ? root->side->child_index : root->side->prop_index, nullptr);
      EXPECT_TRUE(all_found());
      Forget(root);
      TreeDeleteNode(root, nullptr);
    }
  }
}

}  // namespace
