// Helpers shared by the registry sources; not part of the interface.
#ifndef VELREG_REGISTRY_INTERNAL_H
#define VELREG_REGISTRY_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "registry/registry.h"

namespace velreg_registry {

// Length of a zero-terminated text, or 0 for null.
inline size_t TextLength(const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

// The key's name as the tree stores it: the own record's text, or null when
// the own record holds no text (a node that is not a key record).
inline const char* StoredKeyName(const TreeNode* key) {
  if (key == nullptr || TreePropType(&key->own) != static_cast<int>(PT_STRING)) return nullptr;
  return key->own.v.text;
}

// TreeReadValue of the key's name; 0 when the key has no text name.
inline uint32_t ReadKeyName(TreeNode* key, char* buffer, uint32_t capacity) {
  if (StoredKeyName(key) == nullptr) return 0;
  return TreeReadValue(&key->own, buffer, capacity);
}

// The running slot mark of a walk over a key's value records, after record
// `rec`: a record in slot v takes the pair (v, v + 1), so the mark stays
// past the highest pair seen (NextValueSlot's rule).
inline uint32_t RaiseSlotMark(uint32_t mark, const TreeProp* rec) {
  const uint32_t slot = TreePropId(rec) & REG_SLOT_MASK;
  return slot >= mark ? slot + 2 : mark;
}

// Reads record `p` into a 4-byte word as TreeReadValue(p, value, 4) does,
// true when that reads 4 bytes. The counts and hashes this layer writes
// (plain PT_DWORD9 records) are read here without the call; any other
// record goes to the tree.
inline bool ReadWord(const TreeProp* p, uint32_t* value) {
  if ((p->id & PID_ARRAY) == 0 && TreePropType(p) == static_cast<int>(PT_DWORD9)) {
    memcpy(value, p->v.raw, sizeof *value);
    return true;
  }
  return TreeReadValue(p, value, sizeof *value) == sizeof *value;
}

// Reads a 4-byte count property; false when it is missing or not 4 bytes.
inline bool ReadCount(TreeNode* key, PropId id, uint32_t* value) {
  const TreeProp* p = TreeFindProp(key, nullptr, id);
  uint32_t v = 0;
  if (p == nullptr || !ReadWord(p, &v)) return false;
  *value = v;
  return true;
}

// Writes a 4-byte count property; false when it is missing or refused.
inline bool WriteCount(TreeNode* key, PropId id, uint32_t value) {
  TreeProp* p = TreeFindProp(key, nullptr, id);
  return p != nullptr && TreeWriteValue(p, value, sizeof value) == sizeof value;
}

// Whether the name cell `p` (a text record) reads as a text of exactly `n`
// bytes, as TreeReadValue(p, nullptr, 0) == n + 1 tells. A plain text is
// measured here, reading no further than n + 1 bytes, so a lookup does not
// measure every longer name it passes; an array record goes to the tree.
inline bool TextOfLength(const TreeProp* p, size_t n) {
  if ((p->id & PID_ARRAY) != 0) {
    const uint32_t size = TreeReadValue(p, nullptr, 0);
    return size != 0 && size - 1 == n;
  }
  const char* t = p->v.text;
  if (t == nullptr || n >= UINT32_MAX) return false;
  // The first zero within n + 1 bytes must be the n-th: one library scan,
  // where a byte loop's exit at a different place for every candidate costs
  // a mispredicted branch each.
  return memchr(t, 0, n + 1) == t + n;
}

// Whether the stored text `stored` begins with the `n` bytes of `name`, no
// zero among them but the n-th: the compare stops at the first difference
// or zero byte, so a shorter stored text is read no further than its
// terminator. Names that differ mostly differ in their first bytes, so most
// candidates are settled here without measuring them; without a host
// comparison that is the whole answer (texts of other bytes never match),
// with one the texts whose bytes differ still go to it.
inline bool SameBytes(const char* stored, const char* name, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (stored[i] != name[i]) return false;
    if (stored[i] == 0) return i + 1 == n;
  }
  return true;
}

// Whether child key `c` is named `name` (`n` bytes), its stored name hash
// checked first when names are hashed. The stored name is compared whole,
// whatever its length, so that a long name is found again and two long
// names are never confused.
inline bool ChildKeyNamed(uint32_t hash_names, TreeNode* c, const char* name, uint32_t n, uint32_t hash) {
  if (hash_names) {
    uint32_t stored = 0;
    if (!ReadCount(c, KEY_NAME_HASH, &stored) || stored != hash) return false;
  }
  const char* stored_name = StoredKeyName(c);
  if (stored_name == nullptr) return false;
  if ((c->own.id & PID_ARRAY) == 0 && n != 0 && name[n - 1] != 0) {
    if (SameBytes(stored_name, name, n)) return stored_name[n] == 0;
    if (ImportedCompareText() == nullptr) return false;
  }
  if (!TextOfLength(&c->own, n)) return false;
  return CompareNames(name, stored_name, n) == 0;
}

// Whether the value record starting at `rec`, with name part `np`, is named
// `name` (`name_len` bytes), its stored name hash checked first when names
// are hashed. The stored name is compared whole, terminator included,
// whatever its length; the lengths must agree first so neither text is read
// past its end.
inline bool ValueRecordNamed(uint32_t hash_names, TreeProp* rec, TreeProp* np, const char* name, size_t name_len,
                             uint32_t hash) {
  uint32_t stored_hash = 0;
  if (!ReadWord(rec, &stored_hash)) return false;
  if (hash_names && stored_hash != hash) return false;
  if (TreePropType(np) != static_cast<int>(PT_STRING) || np->v.text == nullptr) return false;
  // `name` ends at name_len, so equal bytes through its terminator are a
  // match of the whole text.
  if ((np->id & PID_ARRAY) == 0) {
    if (SameBytes(np->v.text, name, name_len + 1)) return true;
    if (ImportedCompareText() == nullptr) return false;
  }
  if (!TextOfLength(np, name_len)) return false;
  return CompareNames(np->v.text, name, static_cast<uint32_t>(name_len + 1)) == 0;
}

// --- used registry slots of a key (value_methods.cc) ---
// A bitmap of the 65536 slot numbers: a bit per slot.
inline constexpr uint32_t kSlotMapWords = (REG_SLOT_MASK + 1) / 32;
// Sets the bit of the low 16 bits of `id` when it is a registry record id.
inline void MarkRegistrySlot(uint32_t* map, uint32_t id) {
  if ((id & 0x00FF0000u) != REG_MARKER) return;
  const uint32_t s = id & REG_SLOT_MASK;
  map[s / 32] |= 1u << (s % 32);
}
// Marks the slot of every registry record of `key` behind its own value.
void MarkRegistrySlots(TreeNode* key, uint32_t* map);
// The lowest v from `from` on with v and v + 1 unmarked and v + 1 below
// VALUE_SLOT_LIMIT: 1 with *slot set, or 0 when there is none.
int FirstFreeSlotPair(const uint32_t* map, uint32_t from, uint32_t* slot);

}  // namespace velreg_registry

// --- name indexes of large keys (name_index.cc) ---
// Each returns false when the key has no index to ask (small, or no memory
// for one); the caller then walks the records. Otherwise the result is what
// the walk gives.
// FindValue's record search: *found is the matching record's first cell.
bool IndexedFindValue(const RegistryData* data, TreeNode* key, const char* name, size_t name_len,
                      uint32_t hash, TreeProp** found);
// NextValueSlot's count and mark.
bool IndexedValueSlot(TreeNode* key, uint32_t* records, uint32_t* mark);
// PickValueSlot's search past the strided slots: *found as FirstFreeSlotPair
// over the key's used slots answers, in amortised constant time.
bool IndexedFreeSlotPair(TreeNode* key, uint32_t* slot, int* found);
// FindChildKey's search.
bool IndexedFindChild(uint32_t hash_names, TreeNode* parent, const char* name, uint32_t n,
                      uint32_t hash, TreeNode** found);
// A value record (first cell `rec`) this layer just appended to `key`, which
// held `cells_before` cells before it; a subkey just appended to `parent`.
void IndexNoteValueRecord(TreeNode* key, TreeProp* rec, uint32_t cells_before);
void IndexNoteChild(TreeNode* parent, TreeNode* child);

#endif  // VELREG_REGISTRY_INTERNAL_H
