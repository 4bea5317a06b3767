// Name indexes of large keys: a table per key of its value records by value
// name, and one of its subkeys by key name, kept in the blocks the tree
// engine holds beside a node's records (TreeNodeSide::cells_aux,
// children_aux).
//
// An index answers what the walk over the records answers: its candidates
// are checked exactly as the walk checks a record, and among several the
// first in record order wins. It is built from the records themselves on
// first use, extended when this layer appends a record or a key, and built
// again whenever the node's count of cells (or children) shows a change it
// did not make; the engine drops it when a cell or child goes. Names are
// hashed byte for byte, so a host comparison that calls texts of different
// bytes equal finds through the index only the byte-equal ones.
#include <string.h>

#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

namespace {

struct NameEntry {
  uint32_t hash;     // of the name's bytes; the slot is free when ptr is null
  uint32_t ordinal;  // record (or child) order
  void* ptr;         // the record's first cell, or the child node
};

struct NameIndex {
  uint32_t slots;         // any number; twice the entries when made or grown
  uint32_t used;
  uint32_t synced;        // the node's prop_count (child count) it matches
  uint32_t next_ordinal;
  uint32_t records;       // value records as the walk counts them
  uint32_t mark;          // running slot mark of NextValueSlot
  NameEntry entries[1];  // `slots` of them
};

// Nodes with fewer cells (or children) are walked.
constexpr uint32_t kNameIndexThreshold = 64;

uint32_t HashBytes(const char* text, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<uint8_t>(text[i]);
    h *= 16777619u;
  }
  return h ^ (h >> 15);
}

// The slot a hash's probe starts at: the hash spread by a multiply, its
// high bits scaled onto the slots.
uint32_t Home(uint32_t hash, uint32_t slots) {
  return static_cast<uint32_t>((static_cast<uint64_t>(hash * 0x9E3779B1u) * slots) >> 32);
}

uint32_t Next(uint32_t i, uint32_t slots) { return i + 1 == slots ? 0 : i + 1; }

// A zeroed table with room for `entries` at most half full (at least 8
// slots); null when its size does not fit or memory is missing.
NameIndex* NewIndex(uint32_t entries) {
  const uint64_t slots = entries < 4 ? 8 : 2 * static_cast<uint64_t>(entries);
  const uint64_t size = offsetof(NameIndex, entries) + slots * sizeof(NameEntry);
  if (tree_alloc == nullptr || size > UINT32_MAX) return nullptr;
  NameIndex* t = static_cast<NameIndex*>(tree_alloc(static_cast<uint32_t>(size)));
  if (t == nullptr) return nullptr;
  memset(t, 0, static_cast<size_t>(size));
  t->slots = static_cast<uint32_t>(slots);
  return t;
}

void Place(NameIndex* t, uint32_t hash, uint32_t ordinal, void* ptr) {
  uint32_t i = Home(hash, t->slots);
  while (t->entries[i].ptr != nullptr) i = Next(i, t->slots);
  t->entries[i] = NameEntry{hash, ordinal, ptr};
  ++t->used;
}

// Adds an entry, growing past three quarters full to half full again; false
// when it cannot grow (the caller then drops the index).
bool Add(NameIndex** table, uint32_t hash, void* ptr) {
  NameIndex* t = *table;
  if (static_cast<uint64_t>(t->used + 1) * 4 > static_cast<uint64_t>(t->slots) * 3) {
    NameIndex* grown = NewIndex(t->used + 1);
    if (grown == nullptr) return false;
    const uint32_t slots = grown->slots;
    memcpy(grown, t, offsetof(NameIndex, entries));
    grown->slots = slots;
    grown->used = 0;
    for (uint32_t i = 0; i < t->slots; ++i) {
      const NameEntry& e = t->entries[i];
      if (e.ptr != nullptr) Place(grown, e.hash, e.ordinal, e.ptr);
    }
    tree_free(t);
    *table = t = grown;
  }
  Place(t, hash, t->next_ordinal++, ptr);
  return true;
}

void Drop(void** aux) {
  if (*aux != nullptr && tree_free != nullptr) tree_free(*aux);
  *aux = nullptr;
}

// The block kept beside the node's cells (children), or null.
NameIndex* CellsAux(const TreeNode* node) {
  return node->side != nullptr ? static_cast<NameIndex*>(node->side->cells_aux) : nullptr;
}
NameIndex* ChildrenAux(const TreeNode* node) {
  return node->side != nullptr ? static_cast<NameIndex*>(node->side->children_aux) : nullptr;
}

// The value name a record can be found by, or null when the walk would skip
// the record (its hash cell does not read as 4 bytes, or its name cell holds
// no text).
const char* IndexableValueName(TreeProp* rec, TreeProp* np) {
  uint32_t stored = 0;
  if (!ReadWord(rec, &stored)) return nullptr;
  if (TreePropType(np) != static_cast<int>(PT_STRING)) return nullptr;
  return np->v.text;
}

// The key's value index, built when missing or out of step; null when the
// key is small or memory for it is missing.
NameIndex* ValueIndex(TreeNode* key) {
  if (key == nullptr || key->prop_count < kNameIndexThreshold) return nullptr;
  NameIndex* t = CellsAux(key);
  if (t != nullptr && t->synced == key->prop_count) return t;
  TreeNodeSide* side = TreeNodeSideOf(key);
  if (side == nullptr) return nullptr;
  Drop(&side->cells_aux);
  t = NewIndex(key->prop_count / 3 + 1);
  if (t == nullptr) return nullptr;
  bool complete = true;
  for (TreeProp* rec = FirstValueRecord(key); rec != nullptr; rec = NextValueRecord(rec)) {
    ++t->records;
    t->mark = RaiseSlotMark(t->mark, rec);
    if (!complete) continue;
    TreeProp* np = nullptr;
    if (ValueRecordParts(rec, &np) == nullptr || np == nullptr) {
      complete = false;  // the walk stops here
      continue;
    }
    const char* name = IndexableValueName(rec, np);
    if (name == nullptr) {
      ++t->next_ordinal;
      continue;
    }
    if (!Add(&t, HashBytes(name, strlen(name)), rec)) {
      tree_free(t);
      return nullptr;
    }
  }
  t->synced = key->prop_count;
  side->cells_aux = t;
  return t;
}

// The key's subkey index, as ValueIndex.
NameIndex* ChildIndex(TreeNode* parent) {
  const uint32_t children = TreeChildCount(parent);
  if (children < kNameIndexThreshold) return nullptr;
  NameIndex* t = ChildrenAux(parent);
  if (t != nullptr && t->synced == children) return t;
  TreeNodeSide* side = TreeNodeSideOf(parent);
  if (side == nullptr) return nullptr;
  Drop(&side->children_aux);
  t = NewIndex(children);
  if (t == nullptr) return nullptr;
  for (TreeNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    const char* name = StoredKeyName(c);
    if (name == nullptr) {
      ++t->next_ordinal;
      continue;
    }
    if (!Add(&t, HashBytes(name, strlen(name)), c)) {
      tree_free(t);
      return nullptr;
    }
  }
  t->synced = children;
  side->children_aux = t;
  return t;
}

}  // namespace

bool IndexedFindValue(const RegistryData* data, TreeNode* key, const char* name, size_t name_len,
                      uint32_t hash, TreeProp** found) {
  *found = nullptr;
  NameIndex* t = ValueIndex(key);
  if (t == nullptr) return false;
  const uint32_t h = HashBytes(name, name_len);
  uint32_t best = UINT32_MAX;
  for (uint32_t i = Home(h, t->slots); t->entries[i].ptr != nullptr; i = Next(i, t->slots)) {
    const NameEntry& e = t->entries[i];
    if (e.hash != h || e.ordinal >= best) continue;
    TreeProp* rec = static_cast<TreeProp*>(e.ptr);
    TreeProp* np = nullptr;
    if (ValueRecordParts(rec, &np) == nullptr || np == nullptr) continue;
    if (!ValueRecordNamed(data->hash_names, rec, np, name, name_len, hash)) continue;
    best = e.ordinal;
    *found = rec;
  }
  return true;
}

bool IndexedValueSlot(TreeNode* key, uint32_t* records, uint32_t* mark) {
  NameIndex* t = ValueIndex(key);
  if (t == nullptr) return false;
  *records = t->records;
  *mark = t->mark;
  return true;
}

void IndexNoteValueRecord(TreeNode* key, TreeProp* rec, uint32_t cells_before) {
  NameIndex* t = CellsAux(key);
  // Only an index in step before the record's three cells, over whole
  // records, takes the new one; any other is built again on its next use.
  if (t == nullptr || t->synced != cells_before || (cells_before - 4) % 3 != 0 ||
      key->prop_count != cells_before + 3) {
    return;
  }
  TreeProp* np = nullptr;
  ValueRecordParts(rec, &np);
  const char* name = np != nullptr ? IndexableValueName(rec, np) : nullptr;
  bool ok = true;
  if (name != nullptr) {
    ok = Add(&t, HashBytes(name, strlen(name)), rec);
  } else {
    ++t->next_ordinal;
  }
  if (!ok) {
    Drop(&key->side->cells_aux);
    return;
  }
  ++t->records;
  t->mark = RaiseSlotMark(t->mark, rec);
  t->synced = key->prop_count;
  key->side->cells_aux = t;
}

bool IndexedFindChild(uint32_t hash_names, TreeNode* parent, const char* name, uint32_t n,
                      uint32_t hash, TreeNode** found) {
  *found = nullptr;
  NameIndex* t = ChildIndex(parent);
  if (t == nullptr) return false;
  const uint32_t h = HashBytes(name, n);
  uint32_t best = UINT32_MAX;
  for (uint32_t i = Home(h, t->slots); t->entries[i].ptr != nullptr; i = Next(i, t->slots)) {
    const NameEntry& e = t->entries[i];
    if (e.hash != h || e.ordinal >= best) continue;
    TreeNode* c = static_cast<TreeNode*>(e.ptr);
    if (!ChildKeyNamed(hash_names, c, name, n, hash)) continue;
    best = e.ordinal;
    *found = c;
  }
  return true;
}

void IndexNoteChild(TreeNode* parent, TreeNode* child) {
  NameIndex* t = ChildrenAux(parent);
  if (t == nullptr || t->synced + 1 != parent->side->child_count || parent->side->last_child != child) return;
  const char* name = StoredKeyName(child);
  bool ok = true;
  if (name != nullptr) {
    ok = Add(&t, HashBytes(name, strlen(name)), child);
  } else {
    ++t->next_ordinal;
  }
  if (!ok) {
    Drop(&parent->side->children_aux);
    return;
  }
  t->synced = parent->side->child_count;
  parent->side->children_aux = t;
}
