// Creating, deleting and moving nodes and properties.
#include <string.h>

#include "tree/internal.h"
#include "tree/tree.h"

using namespace tree_internal;

namespace {

TreeNode* Resolve(TreeNode* node, NodePath path) {
  return path != nullptr ? TreeFindNode(node, path) : node;
}

// Links `node` (a root) behind the last child of `parent`, which has its
// side block.
void AppendChild(TreeNode* parent, TreeNode* node) {
  TreeNodeSide* side = parent->side;
  node->parent = parent;
  node->next_sibling = nullptr;
  if (side->last_child == nullptr) {
    parent->first_child = node;
  } else {
    side->last_child->next_sibling = node;
  }
  side->last_child = node;
  ++side->child_count;
  IndexAddChild(parent, node);
}

// The cell in front of the list's last cell (null when the list has fewer
// than two): where new cells go after a deletion at the end.
PropCell* BeforeLastCell(const TreeNode* node) {
  PropCell* before = nullptr;
  for (PropCell* c = node->first_prop; c != nullptr && c->next != nullptr; c = c->next) before = c;
  return before;
}

// True when `node` is `at` or one of its ancestors.
bool IsAtOrAbove(const TreeNode* node, const TreeNode* at) {
  for (; at != nullptr; at = at->parent) {
    if (at == node) return true;
  }
  return false;
}

// Releases the block the layer above keeps beside the node's cells.
void DropCellsAux(TreeNode* node) {
  if (node->side == nullptr) return;
  Release(node->side->cells_aux);
  node->side->cells_aux = nullptr;
}

// Releases one of the node's cells (its value already released). A cell of
// the node's arena stays there until the arena goes; only a node that also
// holds cells from tree_alloc has to ask which one this is.
inline void ReleaseCell(const TreeNode* node, PropCell* cell) {
  if (node->arena == 0 || ((node->arena & kArenaMixed) != 0 && !ArenaHolds(ArenaOf(node), cell))) {
    Release(cell);
  }
}

// Whether the node's cells go with its arena without being looked at: all
// of them lie in it (no cell from tree_alloc, no array) and no cell of the
// arena holds a block of its own.
inline bool CellsGoWithArena(const TreeNode* node) {
  return node->arena != 0 && (node->arena & kArenaMixed) == 0 && !ArenaHasLoose(ArenaOf(node));
}

// Releases the value of a cell of an arena node. A value the arena holds is
// passed over; any other is released and its pointers cleared, since the
// arena may list the cell (which stays in its memory) and release it again.
inline void ReleaseArenaCellValue(TreeProp* rec) {
  if (ArenaHeld(rec)) return;
  const uint32_t type = TypeOf(rec->id);
  if (IsArray(rec->id) || type == PT_STRING || type == PT_WSTRING || type == PT_BYTES) TreeFreeValue(rec);
}

// Releases the node's properties, its child index, its side block and its
// block; its links are not looked at.
void FreeNodeBlock(TreeNode* node) {
  TreeFreeNodeProps(node);
  if (node->side != nullptr) {
    IndexFreeChildren(node);
    Release(node->side->children_aux);
    if ((node->arena & kArenaSide) == 0) Release(node->side);
  }
  if (node->arena != 0) {
    ArenaDropNode(ArenaOf(node));
  } else {
    Release(node);
  }
}

// The nodes of `top`'s arena in its subtree, `top` included; parent and
// sibling links only, no stack.
uint32_t ArenaNodesBelow(const TreeNode* top) {
  const TreeArena* arena = ArenaOf(top);
  uint32_t count = 0;
  const TreeNode* n = top;
  while (n != nullptr) {
    if (ArenaOf(n) == arena) ++count;
    if (n->first_child != nullptr) {
      n = n->first_child;
      continue;
    }
    while (n != top && n->next_sibling == nullptr) n = n->parent;
    n = n != top ? n->next_sibling : nullptr;
  }
  return count;
}

}  // namespace

TreeNodeSide* TreeNodeSideOf(TreeNode* node) {
  if (node == nullptr) return nullptr;
  if (node->side == nullptr) {
    // A node made by a load gets its side block from the load's arena,
    // beside its cells; it then goes with the arena.
    TreeArena* arena = node->arena != 0 ? OpenArenaOf(node) : nullptr;
    TreeNodeSide* side = static_cast<TreeNodeSide*>(AllocIn(arena, sizeof(TreeNodeSide)));
    if (side == nullptr) return nullptr;
    memset(side, 0, sizeof *side);
    node->side = side;
    if (arena != nullptr) node->arena |= kArenaSide;
  }
  return node->side;
}

// Zero-fills the n bytes of a node's or cell's fields and record (a few
// dozen) with plain stores: a memset of a size the compiler cannot
// see became a string store whose start-up cost, paid for every cell,
// took several percent of a tree's build.
static inline void ZeroFields(uint8_t* p, size_t n) {
  const uint64_t zero = 0;
  if (n >= 16) {
    for (size_t i = 0; i + 16 <= n; i += 16) {
      memcpy(p + i, &zero, 8);
      memcpy(p + i + 8, &zero, 8);
    }
    memcpy(p + n - 16, &zero, 8);
    memcpy(p + n - 8, &zero, 8);
  } else if (n >= 8) {
    memcpy(p, &zero, 8);
    memcpy(p + n - 8, &zero, 8);
  } else if (n >= 4) {
    memcpy(p, &zero, 4);
    memcpy(p + n - 4, &zero, 4);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = 0;
  }
}

// A fresh block of `head` zero bytes (a node's or cell's fields), then a
// record with this id and value behind them, its text kept in place when it
// can be. The record keeps an empty value when the value is refused; *oom is
// set when a copy of it could not get memory. Null when the block itself
// cannot be had.
static inline void* NewRecordBlock(TreeArena* arena, size_t head, PropId id, uintptr_t value, uint32_t len,
                                   bool* oom) {
  size_t text_bytes = InPlaceTextBytes(id, value, len);
  // An arena's record blocks fit in one of its chunks; a longer text gets a
  // block of its own.
  if (arena != nullptr && head + kTextRecordSize + text_bytes > kArenaRecordRoom) text_bytes = 0;
  if (text_bytes != 0) {
    // The record and its text are written whole: only the fields in front
    // are zero-filled.
    uint8_t* block = static_cast<uint8_t*>(AllocIn(arena, head + kTextRecordSize + text_bytes));
    if (block == nullptr) return nullptr;
    ZeroFields(block, head);
    InitTextInPlace(reinterpret_cast<TreeProp*>(block + head), id, value, text_bytes);
    return block;
  }
  const size_t size = head + RecordSize(id) + InPlaceRoom(id, 0);
  uint8_t* block = static_cast<uint8_t*>(AllocIn(arena, size));
  if (block == nullptr) return nullptr;
  ZeroFields(block, size);
  InitValue(reinterpret_cast<TreeProp*>(block + head), id, value, len, oom);
  return block;
}

// The three types whose value points to a block.
inline bool PointsToBlock(PropId id) {
  const uint32_t type = TypeOf(id);
  return !IsArray(id) && (type == PT_STRING || type == PT_WSTRING || type == PT_BYTES);
}

// A cell cut from an open arena whose text or byte block (given by value
// and len, or `room` bytes the caller fills) lies in the same block at
// HeldArea, when the chunk has room for both; *data receives that place.
// Null when the cell does not fit a chunk or no value is given (the caller
// then makes it as any other cell), or out of memory (*oom set).
static inline PropCell* NewHeldCell(TreeArena* arena, PropId id, uintptr_t value, uint32_t len, uint32_t room,
                                    uint8_t** data, bool* oom) {
  constexpr size_t head = offsetof(PropCell, prop);
  const uint32_t type = TypeOf(id);
  size_t value_bytes = room;
  if (room == 0) value_bytes = type == PT_BYTES ? (value != 0 ? len : 0) : InPlaceTextBytes(id, value, len);
  const size_t record = RecordSize(id);
  const size_t size = head + record + HeldGap(type) + value_bytes;
  if (value_bytes == 0 || size > kArenaRecordRoom) return nullptr;
  uint8_t* block = static_cast<uint8_t*>(AllocIn(arena, size));
  if (block == nullptr) {
    *oom = true;
    return nullptr;
  }
  ZeroFields(block, head + record);
  PropCell* cell = reinterpret_cast<PropCell*>(block);
  TreeProp* rec = &cell->prop;
  rec->id = id & PID_COMPARE_MASK;
  uint8_t* at = HeldArea(rec);
  *data = at;
  if (type == PT_BYTES) {
    if (room == 0 && value != 0) memcpy(at, reinterpret_cast<const void*>(value), value_bytes);
    const TreeBytes b = {static_cast<uint32_t>(value_bytes), at};
    rec->v.bytes = b;
  } else if (room == 0) {
    InitTextAt(rec, id, value, value_bytes, at);
  } else {
    rec->v.text = reinterpret_cast<char*>(at);
  }
  return cell;
}

TreeNode* TreeCreateNode(TreeNode* parent, NodePath path, PropId id, uintptr_t value, uint32_t len) {
  return TreeCreateNodeIn(nullptr, parent, path, id, value, len);
}

TreeNode* TreeCreateNodeIn(TreeArena* arena, TreeNode* parent, NodePath path, PropId id, uintptr_t value,
                           uint32_t len) {
  if (path != nullptr) parent = TreeFindNode(parent, path);
  if (parent != nullptr) {
    const PropId one[2] = {id, 0};
    if (TreeFindNode(parent, one) != nullptr) return nullptr;
  }
  if (arena != nullptr && ArenaSealed(arena)) arena = nullptr;
  bool oom = false;
  TreeNode* node = static_cast<TreeNode*>(NewRecordBlock(arena, offsetof(TreeNode, own), id, value, len, &oom));
  if (node == nullptr) return nullptr;
  if (arena != nullptr) {
    // Counted before anything can fail: the node's release drops it again.
    node->arena = reinterpret_cast<uintptr_t>(arena);
    ArenaAddNode(arena);
  }
  // The parent's side block comes last, so that a failure leaves nothing.
  if (oom || TreeAddProp(node, nullptr, PID_SELF, 0, 4) == nullptr ||
      (parent != nullptr && TreeNodeSideOf(parent) == nullptr)) {
    FreeNodeBlock(node);
    return nullptr;
  }
  if (parent != nullptr) AppendChild(parent, node);
  return node;
}

// Links a new cell into the node's list in front of the last cell
// (PID_SELF), or as the only cell. A cell from tree_alloc among arena
// cells, or one whose value owns blocks from tree_alloc (not held by the
// arena), makes the node's cells worth a walk when it goes.
static TreeProp* LinkCell(TreeNode* node, PropCell* cell, TreeArena* arena) {
  const uint32_t id = cell->prop.id;
  if (node->arena != 0 &&
      (arena == nullptr || IsArray(id) || (PointsToBlock(id) && !ArenaHeld(&cell->prop)))) {
    node->arena |= kArenaMixed;
  }
  // In front of the last cell (PID_SELF), or as the only cell.
  if (node->first_prop == nullptr) {
    node->first_prop = cell;
  } else {
    PropCell** link = node->insert_after != nullptr ? &node->insert_after->next : &node->first_prop;
    cell->next = *link;
    *link = cell;
    node->insert_after = cell;
  }
  ++node->prop_count;
  node->cursor = nullptr;
  IndexAddCell(node, cell);
  return &cell->prop;
}

// A cell of a fixed-width scalar, its value stored as TreeWriteValue stores
// it (a refused value leaves zeros). Most cells of a loaded tree are these,
// so the record is written here directly. Null when out of memory.
static inline PropCell* NewScalarCell(TreeArena* arena, PropId id, uint32_t width, uintptr_t value,
                                      uint32_t len) {
  constexpr size_t head = offsetof(PropCell, prop);
  const size_t size = head + RecordSize(id);
  uint8_t* block = static_cast<uint8_t*>(AllocIn(arena, size));
  if (block == nullptr) return nullptr;
  ZeroFields(block, size);
  PropCell* cell = reinterpret_cast<PropCell*>(block);
  cell->prop.id = id & PID_COMPARE_MASK;
  const uint32_t type = TypeOf(id);
  uint8_t* area = (type == PT_QWORD16 || type == PT_QWORD17) ? cell->prop.v.wide8.bytes : cell->prop.v.raw;
  if (len != 0 && len != width) return cell;
  if (width == 4) {
    const uint32_t v = static_cast<uint32_t>(value);
    memcpy(area, &v, 4);
  } else if (width == 2) {
    const uint16_t v = static_cast<uint16_t>(value);
    memcpy(area, &v, 2);
  } else if (width == 1) {
    area[0] = static_cast<uint8_t>(value);
  } else if (value != 0) {
    memcpy(area, reinterpret_cast<const void*>(value), width);
  }
  return cell;
}

// TreeAddProp after its duplicate search.
static TreeProp* AddCell(TreeNode* node, PropId id, uintptr_t value, uint32_t len) {
  bool oom = false;
  TreeArena* arena = node->arena != 0 ? OpenArenaOf(node) : nullptr;
  if (!IsArray(id)) {
    const uint32_t width = FixedWidth(TypeOf(id));
    if (width != 0) {
      PropCell* cell = NewScalarCell(arena, id, width, value, len);
      return cell != nullptr ? LinkCell(node, cell, arena) : nullptr;
    }
  }
  PropCell* cell = nullptr;
  if (arena != nullptr && PointsToBlock(id)) {
    uint8_t* data = nullptr;
    cell = NewHeldCell(arena, id, value, len, 0, &data, &oom);
    if (oom) return nullptr;
  }
  if (cell == nullptr) {
    cell = static_cast<PropCell*>(NewRecordBlock(arena, offsetof(PropCell, prop), id, value, len, &oom));
    if (cell == nullptr) return nullptr;
    if (oom) {
      TreeFreeValue(&cell->prop);
      if (arena == nullptr) Release(cell);
      return nullptr;
    }
  }
  return LinkCell(node, cell, arena);
}

TreeProp* TreeAddNewPropRoom(TreeNode* node, PropId id, uint32_t size, uint8_t** data) {
  if (node == nullptr || data == nullptr || size == 0 || !PointsToBlock(id)) return nullptr;
  const uint32_t want = id & PID_COMPARE_MASK;
  if (want == 0 || want == PID_OWN_VALUE) return nullptr;
  bool oom = false;
  TreeArena* arena = node->arena != 0 ? OpenArenaOf(node) : nullptr;
  PropCell* cell = arena != nullptr ? NewHeldCell(arena, id, 0, 0, size, data, &oom) : nullptr;
  if (oom) return nullptr;
  if (cell == nullptr) {
    cell = static_cast<PropCell*>(NewRecordBlock(arena, offsetof(PropCell, prop), id, 0, 0, &oom));
    if (cell == nullptr) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(AllocApart(&cell->prop, size));
    if (block == nullptr) {
      if (arena == nullptr) Release(cell);
      return nullptr;
    }
    if (TypeOf(id) == PT_BYTES) {
      const TreeBytes b = {size, block};
      cell->prop.v.bytes = b;
    } else {
      cell->prop.v.text = reinterpret_cast<char*>(block);
    }
    *data = block;
  }
  return LinkCell(node, cell, arena);
}

TreeProp* TreeAddProp(TreeNode* node, NodePath path, PropId id, uintptr_t value, uint32_t len) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if (TreeFindProp(node, nullptr, id) != nullptr) return nullptr;
  return AddCell(node, id, value, len);
}

TreeProp* TreeAddNewProp(TreeNode* node, PropId id, uintptr_t value, uint32_t len) {
  if (node == nullptr) return nullptr;
  const uint32_t want = id & PID_COMPARE_MASK;
  if (want == 0 || want == PID_OWN_VALUE) return nullptr;
  return AddCell(node, id, value, len);
}

int TreeDeleteProp(TreeNode* node, NodePath path, TreeProp* rec) {
  if (rec == nullptr || SameId(rec->id, PID_SELF)) return 0;
  node = Resolve(node, path);
  if (node == nullptr || rec == &node->own) return 0;
  PropCell* prev = nullptr;
  for (PropCell** link = &node->first_prop; *link != nullptr; link = &(*link)->next) {
    PropCell* cell = *link;
    if (&cell->prop != rec) {
      prev = cell;
      continue;
    }
    *link = cell->next;
    --node->prop_count;
    node->cursor = nullptr;
    IndexRemoveCell(node, cell);
    DropCellsAux(node);
    if (cell->next == nullptr) {
      node->insert_after = BeforeLastCell(node);
    } else if (node->insert_after == cell) {
      node->insert_after = prev;
    }
    TreeFreeValue(&cell->prop);
    ReleaseCell(node, cell);
    return 1;
  }
  return 0;
}

int TreeDeleteNode(TreeNode* node, NodePath path) {
  TreeNode* top = Resolve(node, path);
  if (top == nullptr) return 0;
  // When the arena lists values of its own and the whole of it goes now,
  // they are released first, so that no cell needs a look.
  if (top->arena != 0 && ArenaHasLoose(ArenaOf(top))) ArenaDroppingNodes(ArenaOf(top), ArenaNodesBelow(top));
  // Depth first without recursion: descend to a leaf, free it (it is its
  // parent's first child, so unlinking is one store), climb back up.
  TreeNode* cur = top;
  for (;;) {
    while (cur->first_child != nullptr) cur = cur->first_child;
    if (cur == top) break;
    TreeNode* parent = cur->parent;
    TreeNode* next = cur->next_sibling;
    // The next node to free is this one's sibling: its block (links, then
    // the own record on the next line) is fetched while this one is freed,
    // since a loaded tree's nodes lie a subtree apart and each is a miss.
    if (next != nullptr) {
      // In a load's arena the sibling after it usually follows its cells
      // within a kilobyte or so: fetching that stretch too keeps the walk
      // from waiting on each node in turn.
      const char* at = reinterpret_cast<const char*>(next);
      const int lines = next->arena != 0 ? 16 : 2;
      for (int i = 0; i < lines; ++i) __builtin_prefetch(at + 64 * i);
    }
    parent->first_child = next;
    FreeNodeBlock(cur);
    cur = parent;
  }
  TreeDetachNode(top, nullptr);
  FreeNodeBlock(top);
  return 1;
}

void TreeFreeNodeProps(TreeNode* node) {
  if (node == nullptr) return;
  if (CellsGoWithArena(node)) {
    node->first_prop = nullptr;
  } else if (node->arena != 0) {
    while (node->first_prop != nullptr) {
      PropCell* cell = node->first_prop;
      node->first_prop = cell->next;
      ReleaseArenaCellValue(&cell->prop);
      ReleaseCell(node, cell);
    }
  } else {
    while (node->first_prop != nullptr) {
      PropCell* cell = node->first_prop;
      node->first_prop = cell->next;
      ReleaseDyingValue(&cell->prop);
      ReleaseCell(node, cell);
    }
  }
  node->insert_after = nullptr;
  node->prop_count = 0;
  node->cursor = nullptr;
  IndexFreeCells(node);
  DropCellsAux(node);
  TreeFreeValue(&node->own);
}

TreeNode* TreeDetachNode(TreeNode* node, NodePath path) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  TreeNode* parent = node->parent;
  if (parent != nullptr) {
    TreeNode* prev = nullptr;
    bool linked = parent->first_child == node;
    if (linked) {
      parent->first_child = node->next_sibling;
    } else {
      for (prev = parent->first_child; prev != nullptr; prev = prev->next_sibling) {
        if (prev->next_sibling == node) {
          prev->next_sibling = node->next_sibling;
          linked = true;
          break;
        }
      }
    }
    if (linked) {
      // A parent with children has its side block.
      TreeNodeSide* side = parent->side;
      if (side->last_child == node) side->last_child = prev;
      --side->child_count;
      IndexRemoveChild(parent, node);
      Release(side->children_aux);
      side->children_aux = nullptr;
    }
    node->parent = nullptr;
  }
  node->next_sibling = nullptr;
  return node;
}

TreeNode* TreeAttachNode(TreeNode* target, NodePath path, TreeNode* node, uint32_t flags) {
  if (node == nullptr) return nullptr;
  if (path != nullptr) {
    target = TreeFindNode(target, path);
    if (target == nullptr) return nullptr;
  }

  if ((flags & TREE_SIBLINGS) == 0) {
    if (target != nullptr) {
      const PropId one[2] = {node->own.id, 0};
      if (TreeFindNode(target, one) != nullptr) return nullptr;
      // Below itself the node would form a cycle and leave the tree.
      if (IsAtOrAbove(node, target)) return nullptr;
      if (TreeNodeSideOf(target) == nullptr) return nullptr;
    }
    TreeDetachNode(node, nullptr);
    if (target != nullptr) AppendChild(target, node);
    return node;
  }

  if (target != nullptr) {
    // A parentless target would chain the node as a further root that no
    // detach or delete can unlink again.
    TreeNode* parent = target->parent;
    if (parent == nullptr || IsAtOrAbove(node, target)) return nullptr;
    // (target's parent has children, so its side block.)
    for (TreeNode* sib = parent->first_child; sib != nullptr; sib = sib->next_sibling) {
      if (SameId(sib->own.id, node->own.id)) return nullptr;
    }
  }
  TreeDetachNode(node, nullptr);
  if (target == nullptr) return node;
  AppendChild(target->parent, node);
  return node;
}
