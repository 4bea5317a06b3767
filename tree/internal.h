// Engine-private helpers shared by the tree sources: the allocator wrappers,
// id decoding and the value stores that tell a refusal from a failed
// allocation (the public operations report both as 0; node and property
// creation must fail only on the latter).
#ifndef VELREG_TREE_INTERNAL_H
#define VELREG_TREE_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "tree/tree.h"

namespace tree_internal {

// Null when the size does not fit the allocator's u32 or no pair is installed.
void* Alloc(size_t size);
// Accepts null.
void Release(void* block);

inline uint32_t TypeOf(uint32_t id) { return (id >> PID_TYPE_SHIFT) & PID_TYPE_MASK; }
inline bool IsArray(uint32_t id) { return (id & PID_ARRAY) != 0; }
inline bool SameId(uint32_t a, uint32_t b) { return ((a ^ b) & PID_COMPARE_MASK) == 0; }

// --- type table ---
// Per type code: the bytes of a fixed-width scalar (TreeFixedWidth) and the
// bytes of a single (non-array) record (TreeRecordSize). Record creation
// reads both for every cell, so they come from one table, not a switch.
constexpr uint32_t FixedWidthOfType(uint32_t type) {
  switch (type) {
    case PT_BYTE2: case PT_BYTE6: case PT_BYTE7:
      return 1;
    case PT_WORD3: case PT_WORD4: case PT_WORD8:
      return 2;
    case PT_DWORD5: case PT_DWORD9: case PT_BOOL: case PT_DWORD14: case PT_DWORD15: case PT_DWORD18:
      return 4;
    case PT_QWORD11: case PT_QWORD12: case PT_QWORD16: case PT_QWORD17:
      return 8;
    case PT_OWORD13:
      return 16;
    default:
      return 0;
  }
}

constexpr uint32_t SingleRecordSize(uint32_t type) {
  const uint32_t id_word = static_cast<uint32_t>(offsetof(TreeProp, v));
  switch (type) {
    case PT_QWORD16: case PT_QWORD17:
      return id_word + static_cast<uint32_t>(sizeof(TreeWide8));
    case PT_STRING:
      return id_word + static_cast<uint32_t>(sizeof(char*));
    case PT_WSTRING:
      return id_word + static_cast<uint32_t>(sizeof(uint16_t*));
    case PT_BYTES:
      return id_word + static_cast<uint32_t>(sizeof(TreeBytes));
    default:
      // 1- and 2-byte values share a 2-byte area.
      return id_word + (FixedWidthOfType(type) == 1 ? 2 : FixedWidthOfType(type));
  }
}

struct TypeTable {
  uint8_t fixed_width[PID_TYPE_MASK + 1];
  uint8_t record_size[PID_TYPE_MASK + 1];
  constexpr TypeTable() : fixed_width{}, record_size{} {
    for (uint32_t t = 0; t <= PID_TYPE_MASK; ++t) {
      fixed_width[t] = static_cast<uint8_t>(FixedWidthOfType(t));
      record_size[t] = static_cast<uint8_t>(SingleRecordSize(t));
    }
  }
};
inline constexpr TypeTable kTypeTable{};
inline constexpr uint32_t kArrayRecordSize = static_cast<uint32_t>(offsetof(TreeProp, v) + sizeof(TreeArray));

inline uint32_t FixedWidth(uint32_t type) { return type <= PID_TYPE_MASK ? kTypeTable.fixed_width[type] : 0; }
inline size_t RecordSize(uint32_t id) {
  return (id & PID_ARRAY) != 0 ? kArrayRecordSize : kTypeTable.record_size[(id >> PID_TYPE_SHIFT) & PID_TYPE_MASK];
}

// TreeInitValue that sets *oom when an allocation failed; the record then
// holds its id and an empty value.
int InitValue(TreeProp* rec, PropId id, uintptr_t value, uint32_t len, bool* oom);

// --- texts kept in place (value.cc) ---
// A single 8- or 16-bit text of a record the engine makes (a cell or a
// node's own record) may live in the record's own block, right behind the
// record, saving a block per text. Such a record's block always reaches past
// the record (by the text, or by one spare byte), so no other block can start
// there; and a copy the engine places elsewhere is never put there either.
// A text is therefore in place exactly when its pointer is InPlaceArea(rec),
// and then it is never released on its own.
inline uint8_t* InPlaceArea(const TreeProp* rec) {
  return reinterpret_cast<uint8_t*>(const_cast<TreeProp*>(rec)) + RecordSize(rec->id);
}
// Bytes of the text copy a new record with this id and value keeps in
// place: the text with its terminator, or 0 when there is none to keep (not
// a single text, no text given, or one WriteValue refuses).
size_t InPlaceTextBytes(PropId id, uintptr_t value, uint32_t len);
// Bytes to allocate behind the new record: the text's copy when it is kept in
// place, one spare byte for a text record without one, 0 for every other
// record.
size_t InPlaceRoom(PropId id, size_t text_bytes);
// Initialises a record allocated with `text_bytes` (InPlaceTextBytes, not 0)
// behind it with that text: writes the id word, the text pointer, the copy
// and its terminator, i.e. every byte of the record and its room, so neither
// needs zero-filling first. The result is WriteValue's.
int InitTextInPlace(TreeProp* rec, PropId id, uintptr_t value, size_t text_bytes);
// InitTextInPlace with the copy at `area` instead.
int InitTextAt(TreeProp* rec, PropId id, uintptr_t value, size_t text_bytes, uint8_t* area);
// A fresh block of n bytes from tree_alloc for a copy of `rec`'s text or
// bytes, never at InPlaceArea(rec) or HeldArea(rec). Null when out of memory.
void* AllocApart(const TreeProp* rec, size_t n);
// A text record's size, whichever of the two text types it holds.
inline constexpr size_t kTextRecordSize = offsetof(TreeProp, v) + sizeof(char*);
static_assert(sizeof(char*) == sizeof(uint16_t*), "both text records take a pointer");

// --- load arenas (arena.cc) ---
// Bit 0 of TreeNode::arena: a cell from tree_alloc, or one whose value may
// hold blocks of its own beyond the arena's bookkeeping (an array), sits
// among the node's arena cells, so the node's cells must be walked when it
// goes and each asked whether it is the arena's.
inline constexpr uintptr_t kArenaMixed = 1;
// Bit 1: the node's side block is the arena's.
inline constexpr uintptr_t kArenaSide = 2;
inline TreeArena* ArenaOf(const TreeNode* node) {
  return reinterpret_cast<TreeArena*>(node->arena & ~(kArenaMixed | kArenaSide));
}
// The arena new blocks for the node's cells come from: its own while that is
// open, else null (tree_alloc).
TreeArena* OpenArenaOf(const TreeNode* node);
// Records are cut from chunks of this many bytes, each naming its arena;
// a record block (head, record and what is kept in place) takes at most
// kArenaRecordRoom bytes of one.
inline constexpr size_t kArenaChunkBytes = 4096;
inline constexpr size_t kArenaRecordRoom = kArenaChunkBytes - 8;
}  // namespace tree_internal

// Engine-private; a record block's cut is made inline (AllocIn).
struct ArenaBlock;
struct TreeArena {
  uint8_t* next;        // free room of the current chunk
  uint8_t* end;         // end of the current chunk
  uint8_t* block_end;   // end of the newest large block that chunks are cut from
  ArenaBlock* blocks;   // newest first
  uint32_t grow;        // bytes of the next large block
  size_t taken;         // bytes of all its large blocks
  uint32_t nodes;       // live nodes made in the arena
  int sealed;
  // Cells of the arena whose values moved to blocks of their own after the
  // load (see ArenaNoteLoose), released when the arena goes.
  TreeProp** loose;
  uint32_t loose_count;
  uint32_t loose_capacity;
};

namespace tree_internal {

// AllocIn past its common case.
void* AllocInSlowPath(TreeArena* arena, size_t size);
// A record block of `size` bytes (at most kArenaRecordRoom) from an open
// arena (null arena: from tree_alloc). Null when out of memory.
inline void* AllocIn(TreeArena* a, size_t size) {
  const size_t cut = (size + 7) & ~static_cast<size_t>(7);
  if (a != nullptr && size != 0 && cut <= static_cast<size_t>(a->end - a->next)) {
    uint8_t* p = a->next;
    a->next += cut;
    return p;
  }
  return AllocInSlowPath(a, size);
}
// A value's own block of any size from an open arena: small ones are cut
// behind the records made before them, larger ones get a block of their own.
void* AllocValueIn(TreeArena* arena, size_t size);
// Whether `block` lies in one of the arena's large blocks.
bool ArenaHolds(const TreeArena* arena, const void* block);
bool ArenaSealed(const TreeArena* arena);
// A node was made in the arena / one of its nodes was deleted; a sealed
// arena goes with its last node.
void ArenaAddNode(TreeArena* arena);
void ArenaDropNode(TreeArena* arena);

// A text or byte block a load arena holds for one of its cells lies at
// HeldArea, one unit past where a text kept in place would lie (two bytes
// for a wide text, so that its units stay aligned).
// The engine places no block from tree_alloc there (AllocApart), so a value
// pointer equal to HeldArea(rec) marks a cell of an arena whose value goes
// with the arena: nothing of it is released on its own. A write that moves
// such a value elsewhere (a new block, or none) first hands the cell to the
// arena (ArenaNoteLoose), which then releases that value when it goes; so a
// loaded tree's cells are never walked to find what they hold, and a value
// rewritten over and over takes one block from tree_alloc at a time, never
// more of the arena.
inline constexpr size_t HeldGap(uint32_t type) { return type == PT_WSTRING ? 2 : 1; }
inline uint8_t* HeldArea(const TreeProp* rec) { return InPlaceArea(rec) + HeldGap(TypeOf(rec->id)); }
// Whether `rec` (a text or byte block record, no array) holds its value at
// HeldArea.
inline bool ArenaHeld(const TreeProp* rec) {
  const uint32_t type = TypeOf(rec->id);
  if (IsArray(rec->id)) return false;
  if (type == PT_BYTES) return rec->v.bytes.data == HeldArea(rec);
  return (type == PT_STRING || type == PT_WSTRING) && reinterpret_cast<uint8_t*>(rec->v.text) == HeldArea(rec);
}
// The arena a cell cut from one names in its chunk.
TreeArena* ArenaOfRecord(const TreeProp* rec);
// Lists an arena cell (found through the cell's chunk) whose value is about
// to leave HeldArea. False when the list cannot grow: nothing changes then.
bool ArenaNoteLoose(TreeProp* rec);
// Whether any cell of the arena holds a block of its own (listed by
// ArenaNoteLoose): only then must a node's arena cells be looked at when it
// goes.
bool ArenaHasLoose(const TreeArena* arena);
// `count` of the arena's live nodes are about to be deleted together: when
// that is all of them, the listed values are released now, so that the
// nodes' cells need not be walked.
void ArenaDroppingNodes(TreeArena* arena, uint32_t count);

// TreeFreeValue for a record whose room goes with it (a cell being
// released): nothing in the record is cleared, and scalars, texts kept in
// place and values an arena holds, most of a tree, are passed over
// without a call.
inline void ReleaseDyingValue(TreeProp* rec) {
  const uint32_t id = rec->id;
  const uint32_t type = TypeOf(id);
  if (!IsArray(id)) {
    if (type == PT_STRING || type == PT_WSTRING) {
      char* text = rec->v.text;  // both text types keep their pointer here
      if (text != nullptr && text != reinterpret_cast<char*>(rec) + kTextRecordSize &&
          text != reinterpret_cast<char*>(rec) + kTextRecordSize + HeldGap(type)) {
        Release(text);
      }
      return;
    }
    if (type != PT_BYTES) return;
  }
  TreeFreeValue(rec);
}

// --- id indexes (index.cc) ---
// A node gets an index of its children or cells once it holds this many;
// below it a list walk is as quick.
inline constexpr uint32_t kIndexThreshold = 64;

// The child (or cell) with `id` through the node's index; *indexed says
// whether there was one to ask (when not, the caller walks the list).
TreeNode* IndexFindChild(const TreeNode* node, uint32_t id, bool* indexed);
PropCell* IndexFindCell(const TreeNode* node, uint32_t id, bool* indexed);
// Keep the indexes in step with the lists. An insertion that cannot get
// memory drops the index (lookups then walk); a node that crosses the
// threshold, or a power of two above it, without one tries to build it.
void IndexAddChild(TreeNode* node, TreeNode* child);
void IndexRemoveChild(TreeNode* node, const TreeNode* child);
void IndexAddCellAbove(TreeNode* node, PropCell* cell);  // IndexAddCell's work past the first test
// Below the threshold, with no index yet, there is nothing to do: that test
// is made here, for every new cell, without a call.
inline void IndexAddCell(TreeNode* node, PropCell* cell) {
  if (node->prop_count < kIndexThreshold && (node->side == nullptr || node->side->prop_index == nullptr)) return;
  IndexAddCellAbove(node, cell);
}
void IndexRemoveCell(TreeNode* node, const PropCell* cell);
void IndexFreeCells(TreeNode* node);
void IndexFreeChildren(TreeNode* node);

}  // namespace tree_internal

#endif  // VELREG_TREE_INTERNAL_H
