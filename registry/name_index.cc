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
// did not make; the engine drops it when a cell or child goes.
//
// An index files its entries one of two ways, and a lookup asks it only
// where that finds every record the walk could match: under the stored
// name hash when names are hashed (the walk then compares only records
// whose stored hash agrees, whatever the host's comparison says of the
// text), and under a hash of the name's bytes when no host comparison is
// resolved (the module then compares bytes). With a host comparison and
// names not hashed, the host may call texts of any bytes equal, so the
// lookup walks. The slot bookkeeping (record count, slot mark, the free slot
// pairs past the strided slots) is the same either way.
#include <string.h>

#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

namespace {

struct NameEntry {
  uint32_t hash;     // what the entry is filed under; the slot is free when ptr is null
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
  uint32_t keying;        // NameKeying of the entries
  uint32_t has_slot_map;  // nonzero: a SlotMap follows the entries
  uint32_t free_from;     // with a slot map: no free slot pair lies below it
  NameEntry entries[1];  // `slots` of them
};

// What the entries are filed under.
enum NameKeying : uint32_t {
  kByNameBytes = 0,   // HashBytes of the name
  kByStoredHash = 1,  // the stored name hash (the value's hash cell, the key's KEY_NAME_HASH)
  kNoKeying = 2,      // a lookup that must walk; never an index's own keying
};

// The keying a lookup may use; kNoKeying when it must walk.
uint32_t LookupKeying(uint32_t hash_names) {
  if (hash_names) return kByStoredHash;
  return ImportedCompareText() == nullptr ? kByNameBytes : kNoKeying;
}

// The used-slot bitmap kept behind an index's entries (see IndexedFreeSlotPair).
constexpr uint32_t kSlotMapBytes = kSlotMapWords * sizeof(uint32_t);
uint32_t* SlotMap(NameIndex* t) { return reinterpret_cast<uint32_t*>(&t->entries[t->slots]); }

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

// Slots for `entries` at most half full (at least 8).
uint64_t SlotsFor(uint32_t entries) { return entries < 4 ? 8 : 2 * static_cast<uint64_t>(entries); }

// A zeroed table of `slots` slots, with a zeroed slot map behind them when
// `with_map`; null when its size does not fit or memory is missing.
NameIndex* NewIndex(uint64_t slots, uint32_t keying, bool with_map) {
  const uint64_t size =
      offsetof(NameIndex, entries) + slots * sizeof(NameEntry) + (with_map ? kSlotMapBytes : 0);
  if (tree_alloc == nullptr || size > UINT32_MAX) return nullptr;
  NameIndex* t = static_cast<NameIndex*>(tree_alloc(static_cast<uint32_t>(size)));
  if (t == nullptr) return nullptr;
  memset(t, 0, static_cast<size_t>(size));
  t->slots = static_cast<uint32_t>(slots);
  t->keying = keying;
  t->has_slot_map = with_map ? 1 : 0;
  return t;
}

void Place(NameIndex* t, uint32_t hash, uint32_t ordinal, void* ptr) {
  uint32_t i = Home(hash, t->slots);
  while (t->entries[i].ptr != nullptr) i = Next(i, t->slots);
  t->entries[i] = NameEntry{hash, ordinal, ptr};
  ++t->used;
}

// Replaces *table by a copy with `slots` slots and, when `with_map`, a slot
// map (the old one copied, or a zeroed one); false, with *table kept, when
// memory is missing.
bool Remake(NameIndex** table, uint64_t slots, bool with_map) {
  NameIndex* t = *table;
  NameIndex* made = NewIndex(slots, t->keying, with_map);
  if (made == nullptr) return false;
  memcpy(made, t, offsetof(NameIndex, entries));
  made->slots = static_cast<uint32_t>(slots);
  made->has_slot_map = with_map ? 1 : 0;
  made->used = 0;
  for (uint32_t i = 0; i < t->slots; ++i) {
    const NameEntry& e = t->entries[i];
    if (e.ptr != nullptr) Place(made, e.hash, e.ordinal, e.ptr);
  }
  if (with_map && t->has_slot_map) memcpy(SlotMap(made), SlotMap(t), kSlotMapBytes);
  tree_free(t);
  *table = made;
  return true;
}

// Adds an entry, growing past three quarters full to half full again; false
// when it cannot grow (the caller then drops the index).
bool Add(NameIndex** table, uint32_t hash, void* ptr) {
  NameIndex* t = *table;
  if (static_cast<uint64_t>(t->used + 1) * 4 > static_cast<uint64_t>(t->slots) * 3) {
    if (!Remake(table, SlotsFor(t->used + 1), t->has_slot_map != 0)) return false;
    t = *table;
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

// What value record `rec` (name cell `np`) is filed under; false when the
// walk never matches it (its hash cell does not read as 4 bytes, or its name
// cell holds no text).
bool ValueEntryKey(uint32_t keying, TreeProp* rec, TreeProp* np, uint32_t* key) {
  uint32_t stored = 0;
  if (!ReadWord(rec, &stored)) return false;
  if (TreePropType(np) != static_cast<int>(PT_STRING) || np->v.text == nullptr) return false;
  *key = keying == kByStoredHash ? stored : HashBytes(np->v.text, strlen(np->v.text));
  return true;
}

// What child `c` is filed under; false when the walk never matches it (no
// text name, or, filed by stored hash, no name hash that reads).
bool ChildEntryKey(uint32_t keying, TreeNode* c, uint32_t* key) {
  const char* name = StoredKeyName(c);
  if (name == nullptr) return false;
  if (keying == kByStoredHash) return ReadCount(c, KEY_NAME_HASH, key);
  *key = HashBytes(name, strlen(name));
  return true;
}

// The key's value index, built when missing, out of step or filed other
// than `keying` asks (kNoKeying takes any, and builds by name bytes); null
// when the key is small or memory for it is missing.
NameIndex* ValueIndex(TreeNode* key, uint32_t keying) {
  if (key == nullptr || key->prop_count < kNameIndexThreshold) return nullptr;
  NameIndex* t = CellsAux(key);
  if (t != nullptr && t->synced == key->prop_count && (keying == kNoKeying || t->keying == keying)) return t;
  TreeNodeSide* side = TreeNodeSideOf(key);
  if (side == nullptr) return nullptr;
  Drop(&side->cells_aux);
  t = NewIndex(SlotsFor(key->prop_count / 3 + 1), keying == kNoKeying ? kByNameBytes : keying, false);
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
    uint32_t filed = 0;
    if (!ValueEntryKey(t->keying, rec, np, &filed)) {
      ++t->next_ordinal;
      continue;
    }
    if (!Add(&t, filed, rec)) {
      tree_free(t);
      return nullptr;
    }
  }
  t->synced = key->prop_count;
  side->cells_aux = t;
  return t;
}

// The key's subkey index, as ValueIndex (`keying` is never kNoKeying).
NameIndex* ChildIndex(TreeNode* parent, uint32_t keying) {
  const uint32_t children = TreeChildCount(parent);
  if (children < kNameIndexThreshold) return nullptr;
  NameIndex* t = ChildrenAux(parent);
  if (t != nullptr && t->synced == children && t->keying == keying) return t;
  TreeNodeSide* side = TreeNodeSideOf(parent);
  if (side == nullptr) return nullptr;
  Drop(&side->children_aux);
  t = NewIndex(SlotsFor(children), keying, false);
  if (t == nullptr) return nullptr;
  for (TreeNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    uint32_t filed = 0;
    if (!ChildEntryKey(keying, c, &filed)) {
      ++t->next_ordinal;
      continue;
    }
    if (!Add(&t, filed, c)) {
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
  const uint32_t keying = LookupKeying(data->hash_names);
  if (keying == kNoKeying) return false;
  NameIndex* t = ValueIndex(key, keying);
  if (t == nullptr) return false;
  const uint32_t h = keying == kByStoredHash ? hash : HashBytes(name, name_len);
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
  NameIndex* t = ValueIndex(key, kNoKeying);
  if (t == nullptr) return false;
  *records = t->records;
  *mark = t->mark;
  return true;
}

bool IndexedFreeSlotPair(TreeNode* key, uint32_t* slot, int* found) {
  NameIndex* t = ValueIndex(key, kNoKeying);
  if (t == nullptr) return false;
  if (!t->has_slot_map) {
    // Made once per index: from then on every record this layer appends
    // marks its slots, and since slots are only taken while the index stays
    // in step, the lowest free pair only moves up.
    if (!Remake(&t, t->slots, true)) return false;
    key->side->cells_aux = t;
    MarkRegistrySlots(key, SlotMap(t));
    t->free_from = 0;
  }
  *found = FirstFreeSlotPair(SlotMap(t), t->free_from, slot);
  if (*found) t->free_from = *slot;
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
  TreeProp* dp = ValueRecordParts(rec, &np);
  uint32_t filed = 0;
  bool ok = true;
  if (np != nullptr && ValueEntryKey(t->keying, rec, np, &filed)) {
    ok = Add(&t, filed, rec);
  } else {
    ++t->next_ordinal;
  }
  if (!ok) {
    Drop(&key->side->cells_aux);
    return;
  }
  if (t->has_slot_map) {
    const TreeProp* cells[3] = {rec, np, dp};
    for (const TreeProp* cell : cells) {
      if (cell != nullptr) MarkRegistrySlot(SlotMap(t), TreePropId(cell));
    }
  }
  ++t->records;
  t->mark = RaiseSlotMark(t->mark, rec);
  t->synced = key->prop_count;
  key->side->cells_aux = t;
}

bool IndexedFindChild(uint32_t hash_names, TreeNode* parent, const char* name, uint32_t n,
                      uint32_t hash, TreeNode** found) {
  *found = nullptr;
  const uint32_t keying = LookupKeying(hash_names);
  if (keying == kNoKeying) return false;
  NameIndex* t = ChildIndex(parent, keying);
  if (t == nullptr) return false;
  const uint32_t h = keying == kByStoredHash ? hash : HashBytes(name, n);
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
  uint32_t filed = 0;
  bool ok = true;
  if (ChildEntryKey(t->keying, child, &filed)) {
    ok = Add(&t, filed, child);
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
