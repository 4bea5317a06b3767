// Id indexes of nodes with many children or properties: open addressing with
// linear probing over pointers to the children (or cells); the id is read
// through the pointer. Ids are unique among a node's children and among its
// cells, so a table answers exactly what a walk of the list would. An index
// is a cache: when memory for it runs out it is dropped and the lists are
// walked again.
#include <string.h>

#include "tree/internal.h"
#include "tree/tree.h"

struct TreeIdIndex {
  uint32_t mask;  // slots - 1 (slots a power of two)
  uint32_t used;
  void* slots[1];  // `mask + 1` of them; null is free
};

namespace tree_internal {

namespace {

typedef uint32_t (*KeyFn)(const void* entry);

uint32_t ChildKey(const void* entry) {
  return static_cast<const TreeNode*>(entry)->own.id & PID_COMPARE_MASK;
}
uint32_t CellKey(const void* entry) {
  return static_cast<const PropCell*>(entry)->prop.id & PID_COMPARE_MASK;
}

uint32_t Home(uint32_t id, uint32_t mask) {
  uint32_t h = id ^ (id >> 15);
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h & mask;
}

TreeIdIndex* NewTable(uint32_t slots) {
  const size_t size = offsetof(TreeIdIndex, slots) + static_cast<size_t>(slots) * sizeof(void*);
  TreeIdIndex* t = static_cast<TreeIdIndex*>(Alloc(size));
  if (t == nullptr) return nullptr;
  memset(t, 0, size);
  t->mask = slots - 1;
  return t;
}

void* Find(const TreeIdIndex* t, uint32_t id, KeyFn key) {
  for (uint32_t i = Home(id, t->mask);; i = (i + 1) & t->mask) {
    void* e = t->slots[i];
    if (e == nullptr) return nullptr;
    if (key(e) == id) return e;
  }
}

// Places an entry whose id is not in the table yet; room must be there.
void Place(TreeIdIndex* t, void* entry, KeyFn key) {
  uint32_t i = Home(key(entry), t->mask);
  while (t->slots[i] != nullptr) i = (i + 1) & t->mask;
  t->slots[i] = entry;
  ++t->used;
}

// Slots for `n` entries at most half full.
uint32_t SlotsFor(uint32_t n) {
  uint32_t slots = 64;
  while (slots / 2 < n && slots < 0x80000000u) slots *= 2;
  return slots;
}

// Adds `entry` to *table, growing it at three quarters; drops the table when
// it cannot grow.
void Add(TreeIdIndex** table, void* entry, KeyFn key) {
  TreeIdIndex* t = *table;
  if (static_cast<uint64_t>(t->used + 1) * 4 > static_cast<uint64_t>(t->mask + 1) * 3) {
    TreeIdIndex* grown = (t->mask + 1) < 0x80000000u ? NewTable((t->mask + 1) * 2) : nullptr;
    if (grown == nullptr) {
      Release(t);
      *table = nullptr;
      return;
    }
    for (uint32_t i = 0; i <= t->mask; ++i) {
      if (t->slots[i] != nullptr) Place(grown, t->slots[i], key);
    }
    Release(t);
    *table = t = grown;
  }
  Place(t, entry, key);
}

// Removes `entry`, shifting later members of its probe run back so that no
// search stops early at the hole.
void Remove(TreeIdIndex* t, const void* entry, KeyFn key) {
  uint32_t i = Home(key(entry), t->mask);
  while (t->slots[i] != entry) {
    if (t->slots[i] == nullptr) return;
    i = (i + 1) & t->mask;
  }
  t->slots[i] = nullptr;
  --t->used;
  for (uint32_t j = (i + 1) & t->mask; t->slots[j] != nullptr; j = (j + 1) & t->mask) {
    const uint32_t home = Home(key(t->slots[j]), t->mask);
    // The entry at j may move to the hole at i when its home does not lie
    // cyclically in (i, j].
    const bool stays = i <= j ? (home > i && home <= j) : (home > i || home <= j);
    if (stays) continue;
    t->slots[i] = t->slots[j];
    t->slots[j] = nullptr;
    i = j;
  }
}

bool IsBuildPoint(uint32_t count) {
  return count >= kIndexThreshold && (count == kIndexThreshold || (count & (count - 1)) == 0);
}

}  // namespace

TreeNode* IndexFindChild(const TreeNode* node, uint32_t id, bool* indexed) {
  const TreeIdIndex* t = node->side != nullptr ? node->side->child_index : nullptr;
  *indexed = t != nullptr;
  if (t == nullptr) return nullptr;
  return static_cast<TreeNode*>(Find(t, id, ChildKey));
}

PropCell* IndexFindCell(const TreeNode* node, uint32_t id, bool* indexed) {
  const TreeIdIndex* t = node->side != nullptr ? node->side->prop_index : nullptr;
  *indexed = t != nullptr;
  if (t == nullptr) return nullptr;
  return static_cast<PropCell*>(Find(t, id, CellKey));
}

void IndexAddChild(TreeNode* node, TreeNode* child) {
  if (node->side != nullptr && node->side->child_index != nullptr) {
    Add(&node->side->child_index, child, ChildKey);
    return;
  }
  TreeNodeSide* side = node->side;  // a node with children has one
  if (!IsBuildPoint(side->child_count)) return;
  TreeIdIndex* t = NewTable(SlotsFor(side->child_count));
  if (t == nullptr) return;
  for (TreeNode* c = node->first_child; c != nullptr; c = c->next_sibling) {
    if (Find(t, ChildKey(c), ChildKey) == nullptr) Place(t, c, ChildKey);
  }
  side->child_index = t;
}

void IndexRemoveChild(TreeNode* node, const TreeNode* child) {
  if (node->side != nullptr && node->side->child_index != nullptr) {
    Remove(node->side->child_index, child, ChildKey);
  }
}

void IndexAddCellAbove(TreeNode* node, PropCell* cell) {
  if (node->side != nullptr && node->side->prop_index != nullptr) {
    Add(&node->side->prop_index, cell, CellKey);
    return;
  }
  if (!IsBuildPoint(node->prop_count)) return;
  TreeNodeSide* side = TreeNodeSideOf(node);
  if (side == nullptr) return;
  TreeIdIndex* t = NewTable(SlotsFor(node->prop_count));
  if (t == nullptr) return;
  for (PropCell* c = node->first_prop; c != nullptr; c = c->next) {
    if (Find(t, CellKey(c), CellKey) == nullptr) Place(t, c, CellKey);
  }
  side->prop_index = t;
}

void IndexRemoveCell(TreeNode* node, const PropCell* cell) {
  if (node->side != nullptr && node->side->prop_index != nullptr) {
    Remove(node->side->prop_index, cell, CellKey);
  }
}

void IndexFreeCells(TreeNode* node) {
  if (node->side == nullptr) return;
  Release(node->side->prop_index);
  node->side->prop_index = nullptr;
}

void IndexFreeChildren(TreeNode* node) {
  if (node->side == nullptr) return;
  Release(node->side->child_index);
  node->side->child_index = nullptr;
}

}  // namespace tree_internal
