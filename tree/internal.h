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
  return reinterpret_cast<uint8_t*>(const_cast<TreeProp*>(rec)) + TreeRecordSize(rec->id);
}
// Bytes to allocate behind a new record with this id and value: the text's
// copy when it can be kept in place, one spare byte for a text record
// without one, 0 for every other record.
size_t InPlaceRoom(PropId id, uintptr_t value, uint32_t len);
// InitValue into a record allocated with InPlaceRoom(id, value, len) bytes
// behind it (zero-filled, like the record).
int InitValueInPlace(TreeProp* rec, PropId id, uintptr_t value, uint32_t len, bool* oom);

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
void IndexAddCell(TreeNode* node, PropCell* cell);
void IndexRemoveCell(TreeNode* node, const PropCell* cell);
void IndexFreeCells(TreeNode* node);
void IndexFreeChildren(TreeNode* node);

}  // namespace tree_internal

#endif  // VELREG_TREE_INTERNAL_H
