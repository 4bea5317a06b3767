// The interface methods on values, the type conversions between interface
// and tree type codes, value lookup and value record creation.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

namespace {

// How the first bytes of a client's data become the value word.
enum ArgKind : uint8_t { kZeroExt8, kSignExt8, kZeroExt16, kSignExt16, kWord32, kAddress };

struct TypeRow {
  uint8_t tree_type;
  uint8_t required;    // data bytes the type needs
  ArgKind arg;
  uint8_t conversion;  // conversion size
};

// Interface types 0..54; a tree type of 0 marks a refused code.
constexpr TypeRow kNone = {0, 0, kWord32, 0};
constexpr TypeRow kDword = {PT_DWORD9, 4, kWord32, 4};
constexpr TypeRow kTypeTable[] = {
    /*  0 */ kNone,
    /*  1 */ kNone,
    /*  2 */ {PT_BYTE6, 1, kZeroExt8, 4},
    /*  3 */ {PT_WORD8, 2, kZeroExt16, 4},
    /*  4 */ kDword,
    /*  5 */ {PT_QWORD16, 8, kAddress, 4},
    /*  6 */ {PT_BOOL, 4, kWord32, 4},
    /*  7 */ {PT_BYTE2, 1, kSignExt8, 4},
    /*  8 */ {PT_WORD3, 2, kZeroExt16, 4},
    /*  9 */ {PT_STRING, 0, kAddress, 0},
    /* 10 */ {PT_WSTRING, 0, kAddress, 0},
    /* 11 */ kDword,
    /* 12 */ kDword,
    /* 13 */ {PT_DWORD14, 4, kWord32, 4},
    /* 14 */ {PT_DWORD15, 4, kWord32, 4},
    /* 15 */ {PT_BYTE6, 1, kSignExt8, 4},
    /* 16 */ kNone,
    /* 17 */ {PT_WORD4, 2, kSignExt16, 4},
    /* 18 */ {PT_DWORD5, 4, kWord32, 4},
    /* 19 */ {PT_QWORD17, 8, kAddress, 4},
    /* 20 */ kDword,
    /* 21 */ kDword,
    /* 22 */ kDword,
    /* 23 */ kDword,
    /* 24 */ kDword,
    /* 25 */ kDword,
    /* 26 */ kDword,
    /* 27 */ kDword,
    /* 28 */ kDword,
    /* 29 */ {PT_DWORD18, 4, kWord32, 4},
    /* 30 */ {PT_QWORD11, 8, kAddress, 4},
    /* 31 */ kDword,
    /* 32 */ {PT_QWORD17, 8, kAddress, 4},
    /* 33 */ kNone,
    /* 34 */ kNone,
    /* 35 */ kNone,
    /* 36 */ kNone,
    /* 37 */ kNone,
    /* 38 */ kNone,
    /* 39 */ kNone,
    /* 40 */ kNone,
    /* 41 */ kNone,
    /* 42 */ kNone,
    /* 43 */ kNone,
    /* 44 */ kNone,
    /* 45 */ kNone,
    /* 46 */ kNone,
    /* 47 */ kNone,
    /* 48 */ {PT_BYTES, 0, kAddress, 0},
    /* 49 */ kDword,
    /* 50 */ kDword,
    /* 51 */ {PT_BYTES, 12, kAddress, 12},
    /* 52 */ {PT_BYTES, 12, kAddress, 12},
    /* 53 */ kDword,
    /* 54 */ kDword,
};
constexpr uint32_t kTypeCount = sizeof(kTypeTable) / sizeof(kTypeTable[0]);

// Stored tree type -> reported interface type; 0 for none.
constexpr uint8_t kFromTree[] = {
    /*  0 */ 0,  /*  1 */ 1,  /*  2 */ 7,  /*  3 */ 8,  /*  4 */ 17, /*  5 */ 18,
    /*  6 */ 2,  /*  7 */ 2,  /*  8 */ 3,  /*  9 */ 4,  /* 10 */ 6,  /* 11 */ 30,
    /* 12 */ 0,  /* 13 */ 0,  /* 14 */ 13, /* 15 */ 14, /* 16 */ 5,  /* 17 */ 19,
};

// Tree types whose value word is an address (texts, byte blocks, the 8- and
// 16-byte types); the others take the value itself.
bool TakesAddress(uint32_t tree_type) {
  switch (tree_type) {
    case PT_QWORD11:
    case PT_QWORD12:
    case PT_OWORD13:
    case PT_QWORD16:
    case PT_QWORD17:
    case PT_STRING:
    case PT_WSTRING:
    case PT_BYTES:
      return true;
    default:
      return false;
  }
}

TreeNode* ResolveKey(RegistryObject* obj, KeyHandle key, RegistryData** data) {
  RegistryData* d = RegistryDataOf(obj);
  *data = d;
  if (d == nullptr) return nullptr;
  return key != nullptr ? key : d->current_key;
}

// The value record at `index`, or null when the records run out first.
// The walk starts at the record the key's cursor keeps when that lies at or
// before `index` (the engine drops the cursor whenever the key's cells
// change), and leaves the cursor on the record found: reading a key's values
// by ascending index costs one step per record instead of a walk per index.
// Inline, as is IndexedRecord, in the index readers that take it for every
// value (about 7% of a client's visit in bench_visit).
inline TreeProp* RecordAt(TreeNode* key, uint32_t index, uint32_t* seen) {
  TreeProp* rec = nullptr;
  uint32_t i = 0;
  if (key->cursor != nullptr && key->cursor_pos <= index) {
    rec = key->cursor;
    i = key->cursor_pos;
  } else {
    rec = FirstValueRecord(key);
  }
  while (i < index && rec != nullptr) {
    rec = NextValueRecord(rec);
    ++i;
  }
  if (rec != nullptr) {
    key->cursor = rec;
    key->cursor_pos = i;
  }
  if (seen) *seen = i;
  return rec;
}

// Steps 1-3 shared by the index readers: the record at `index` of the key
// `key` resolves to, or a code (ERR_NOT_INITIALISED when it resolves to none).
inline uint32_t IndexedRecord(RegistryObject* obj, KeyHandle handle, uint32_t index, TreeProp** rec) {
  *rec = nullptr;
  RegistryData* d = nullptr;
  TreeNode* key = ResolveKey(obj, handle, &d);
  if (key == nullptr) return ERR_NOT_INITIALISED;
  if (index >= 10) {
    uint32_t count = 0;
    if (!ReadCount(key, KEY_VALUE_COUNT, &count)) return ERR_FAILED;
    if (index >= count) return ERR_OUT_OF_RANGE;
  }
  TreeProp* r = RecordAt(key, index, nullptr);
  if (r == nullptr) return ERR_OUT_OF_RANGE;
  *rec = r;
  return RESULT_OK;
}

// An empty byte block: a byte block value without data, which the tree
// reads and writes as 0 bytes. It is a value like any other, of size 0;
// every other read or write of 0 bytes is a refusal.
bool EmptyBlock(TreeProp* prop) {
  return TreePropType(prop) == PT_BYTES && (TreePropId(prop) & PID_ARRAY) == 0 &&
         TreeReadValue(prop, nullptr, 0) == 0;
}

// Reads `prop` into `buffer` as the index readers report it: *size holds
// the property's size, ERR_FAILED when the tree cannot read it.
uint32_t ReadIndexed(TreeProp* prop, void* buffer, uint32_t capacity, uint32_t* size) {
  const uint32_t n = TreeReadValue(prop, buffer, capacity);
  if (n == 0 && !EmptyBlock(prop)) return ERR_FAILED;
  if (size) *size = n;
  return RESULT_OK;
}

// Decides how a write of `conv` lands on an existing data property of
// another stored type; the stored type stays. Refused are the writes whose
// value word or length the stored type would misread:
// - a number taken as an address or the reverse;
// - a length in the wrong unit: a stored wide text counts 16-bit units while
//   every other type's size is in bytes, and a wide text's size, halved into
//   units, would reach an 8-bit text or byte block as half its bytes;
// - an unsized text or byte block onto another type, which the tree would
//   measure (a byte block has no terminator) or read a whole fixed width
//   from. A text onto a byte block is the exception: size 0 empties a byte
//   block whatever the source, as it does for a byte block's own writes.
// A sized conversion needs a stored value at least that large. SetValue
// then writes that many bytes (`replace_size` set: *size becomes the
// conversion size); SetValueByIndex keeps the size the client gave.
uint32_t CheckConversion(TreeProp* stored, const TreeTypeConversion& conv, uint32_t* size,
                         bool replace_size) {
  const uint32_t stored_type = static_cast<uint32_t>(TreePropType(stored));
  if (stored_type == conv.tree_type) return RESULT_OK;
  if (TakesAddress(stored_type) != TakesAddress(conv.tree_type)) return ERR_BAD_PARAMETER;
  if (stored_type == PT_WSTRING || conv.tree_type == PT_WSTRING) return ERR_BAD_PARAMETER;
  if (conv.conversion_size == 0) {
    const bool text_onto_block = conv.tree_type == PT_STRING && stored_type == PT_BYTES;
    if (*size == 0 && !text_onto_block) return ERR_BAD_PARAMETER;
    return RESULT_OK;
  }
  if (TreeReadValue(stored, nullptr, 0) < conv.conversion_size) return ERR_BAD_PARAMETER;
  if (replace_size) *size = conv.conversion_size;
  return RESULT_OK;
}

// The final write shared by SetValue and SetValueByIndex.
uint32_t WriteData(RegistryData* d, TreeProp* prop, const TreeTypeConversion& conv,
                   uint32_t size) {
  if (conv.tree_type == PT_WSTRING) size /= 2;
  if (TreeWriteValue(prop, conv.argument, size) == 0 && !(size == 0 && EmptyBlock(prop))) return ERR_FAILED;
  d->modified = 1;
  return RESULT_OK;
}

// WriteData into the data cell `dp` of a record just made in slot pair
// (v, v + 1) of a key that held `records` records before it. When the tree
// refuses the data, the record and the count it raised are taken back, so a
// failed set leaves the key, and the modified flag, as they were.
uint32_t WriteNewRecord(RegistryData* d, TreeNode* key, TreeProp* dp, uint32_t v, uint32_t records,
                        const TreeTypeConversion& conv, uint32_t size) {
  const uint32_t rc = WriteData(d, dp, conv, size);
  if (!ResultFailed(rc)) return rc;
  TreeProp* np = TreeFindProp(key, nullptr, VALUE_NAME_BASE + v);
  TreeProp* hp = TreeFindProp(key, nullptr, VALUE_HASH_BASE + v);
  TreeDeleteProp(key, nullptr, dp);
  if (np != nullptr) TreeDeleteProp(key, nullptr, np);
  if (hp != nullptr) TreeDeleteProp(key, nullptr, hp);
  WriteCount(key, KEY_VALUE_COUNT, records);
  return rc;
}

// Deletes the three properties of a value record and lowers the count.
uint32_t DeleteRecord(RegistryData* d, TreeNode* key, TreeProp* rec, TreeProp* name,
                      TreeProp* value) {
  const int a = TreeDeleteProp(key, nullptr, value);
  const int b = TreeDeleteProp(key, nullptr, name);
  const int c = TreeDeleteProp(key, nullptr, rec);
  if (a || b || c) d->modified = 1;
  if (!a || !b || !c) return ERR_FAILED;
  uint32_t count = 0;
  if (ReadCount(key, KEY_VALUE_COUNT, &count) && count > 0) {
    WriteCount(key, KEY_VALUE_COUNT, count - 1);
  }
  return RESULT_OK;
}

}  // namespace

uint32_t ToTreeType(uint32_t type, const void* data, uint32_t size, TreeTypeConversion* out) {
  if (type >= kTypeCount || kTypeTable[type].tree_type == 0) return ERR_BAD_PARAMETER;
  const TypeRow& row = kTypeTable[type];
  // No data at all is refused where bytes are read from it, and for texts,
  // which the tree would otherwise erase.
  if (data == nullptr && (row.required > 0 || row.tree_type == PT_STRING ||
                          row.tree_type == PT_WSTRING)) {
    return ERR_BAD_PARAMETER;
  }
  if (size < row.required) return ERR_BAD_PARAMETER;
  // A size without data would be taken as bytes at a null address (the
  // tree would store zeros, or empty a stored text and then fail).
  if (data == nullptr && size != 0) return ERR_BAD_PARAMETER;
  // One byte is no 16-bit unit; halved to 0 it would ask the tree to
  // measure a wide text the client gave one byte of.
  if (row.tree_type == PT_WSTRING && size == 1) return ERR_BAD_PARAMETER;

  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  uint32_t word = 0;
  switch (row.arg) {
    case kZeroExt8:
      word = bytes[0];
      break;
    case kSignExt8:
      word = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[0])));
      break;
    case kZeroExt16: {
      uint16_t v = 0;
      memcpy(&v, bytes, sizeof v);
      word = v;
      break;
    }
    case kSignExt16: {
      int16_t v = 0;
      memcpy(&v, bytes, sizeof v);
      word = static_cast<uint32_t>(static_cast<int32_t>(v));
      break;
    }
    case kWord32:
      memcpy(&word, bytes, sizeof word);
      break;
    case kAddress:
      break;
  }
  out->tree_type = row.tree_type;
  out->argument = row.arg == kAddress ? reinterpret_cast<uintptr_t>(data) : word;
  out->conversion_size = row.conversion;
  return RESULT_OK;
}

namespace {

// kFromTree widened to every type a cell's id can carry, the texts and byte
// blocks included: every value read by index maps its type, and with types
// mixed at random a chain of tests on the type would guess wrong often
// (about 3% of a client's visit in bench_visit).
struct TreeTypeMap {
  uint8_t reported[PID_TYPE_MASK + 1];
};

constexpr TreeTypeMap MakeTreeTypeMap() {
  TreeTypeMap m = {};
  for (uint32_t i = 0; i < sizeof kFromTree; ++i) m.reported[i] = kFromTree[i];
  m.reported[PT_STRING] = 9;
  m.reported[PT_WSTRING] = 10;
  m.reported[PT_BYTES] = 48;
  return m;
}

constexpr TreeTypeMap kTreeTypeMap = MakeTreeTypeMap();

}  // namespace

uint32_t FromTreeType(uint32_t tree_type, uint32_t* type) {
  const uint32_t t = tree_type <= PID_TYPE_MASK ? kTreeTypeMap.reported[tree_type] : 0;
  if (t == 0) return ERR_FAILED;
  if (type) *type = t;
  return RESULT_OK;
}

namespace {

// What a walk over a key's value records counted on its way, as
// NextValueSlot counts it: the records passed and the slot mark. It also
// notes the run of cells it passed (every cell from the first record's to
// `last`, in list order) and the highest slot number any of them carries,
// so that a search for an id above that number need not look at them again.
struct RecordTally {
  uint32_t records;
  uint32_t mark;
  uint32_t top_slot;  // highest low 16 bits of any passed cell's id
  TreeProp* first;    // the first passed cell, null when none was passed
  TreeProp* last;     // the last passed cell
};

void TallyCell(RecordTally* tally, TreeProp* cell) {
  const uint32_t slot = TreePropId(cell) & REG_SLOT_MASK;
  if (slot > tally->top_slot) tally->top_slot = slot;
  if (tally->first == nullptr) tally->first = cell;
  tally->last = cell;
}

// FindValue's search. With `tally` and no name index to ask, the walk also
// counts every record it passes, so that a search that finds nothing has
// counted them all (the walk stops early only at a record without its name
// or data cell, which is the key's last) and *walked is set. *name_len
// (may be null) receives the name's length.
TreeProp* SearchValue(const RegistryData* data, TreeNode* key, const char* name, uint32_t* type,
                      TreeProp** record, TreeProp** name_prop, RecordTally* tally, bool* walked,
                      size_t* name_len_out) {
  if (walked) *walked = false;
  if (name == nullptr || data == nullptr) return nullptr;
  const uint32_t hash = data->hash_names ? NameHash(name) : 0;
  const size_t name_len = TextLength(name);
  if (name_len_out) *name_len_out = name_len;
  TreeProp* indexed = nullptr;
  const bool use_index = IndexedFindValue(data, key, name, name_len, hash, &indexed);
  const bool counting = !use_index && tally != nullptr;
  if (counting) {
    *tally = RecordTally{0, 0, 0, nullptr, nullptr};
    if (walked) *walked = true;
  }
  TreeProp* rec = use_index ? indexed : FirstValueRecord(key);
  while (rec != nullptr) {
    if (counting) {
      ++tally->records;
      tally->mark = RaiseSlotMark(tally->mark, rec);
    }
    TreeProp* np = nullptr;
    TreeProp* dp = ValueRecordParts(rec, &np);
    if (counting) {
      TallyCell(tally, rec);
      if (np != nullptr) TallyCell(tally, np);
      if (dp != nullptr) TallyCell(tally, dp);
    }
    if (dp == nullptr || np == nullptr) return nullptr;
    if (ValueRecordNamed(data->hash_names, rec, np, name, name_len, hash)) {
      if (type != nullptr && FromTreeType(static_cast<uint32_t>(TreePropType(dp)), type) != RESULT_OK) {
        return nullptr;
      }
      if (record) *record = rec;
      if (name_prop) *name_prop = np;
      return dp;
    }
    // The next record starts behind this one's data cell.
    rec = use_index ? nullptr : TreeNextProp(dp);
  }
  return nullptr;
}

}  // namespace

TreeProp* FindValue(const RegistryData* data, TreeNode* key, const char* name, uint32_t* type,
                    TreeProp** record, TreeProp** name_prop) {
  return SearchValue(data, key, name, type, record, name_prop, nullptr, nullptr, nullptr);
}

uint32_t NextValueSlot(TreeNode* key, uint32_t* mark) {
  uint32_t n = 0;
  uint32_t m = 0;
  if (IndexedValueSlot(key, &n, &m)) {
    if (mark) *mark = m;
    return n;
  }
  for (TreeProp* rec = FirstValueRecord(key); rec != nullptr; rec = NextValueRecord(rec)) {
    ++n;
    m = RaiseSlotMark(m, rec);
  }
  if (mark) *mark = m;
  return n;
}

namespace {

// PickValueSlot with the key's record count `n` and slot mark known.
int PickValueSlotAfter(TreeNode* key, uint32_t n, uint32_t mark, uint32_t* slot, uint32_t* values) {
  if (values) *values = n;
  // New records go past the highest slot in use, as long as the pair (v,
  // v + 1) stays below the key's own records.
  const uint32_t next = 2 * (mark / 2) + 2;
  if (next + 1 < VALUE_SLOT_LIMIT) {
    *slot = next;
    return 1;
  }
  // Past them: the lowest pair that no record of the key uses. The search
  // looks at the low 16 bits of every registry record id, whatever its type.
  int found = 0;
  if (IndexedFreeSlotPair(key, slot, &found)) return found;
  uint32_t used[kSlotMapWords] = {};
  MarkRegistrySlots(key, used);
  return FirstFreeSlotPair(used, 0, slot);
}

}  // namespace

void velreg_registry::MarkRegistrySlots(TreeNode* key, uint32_t* map) {
  TreeProp* p = TreeFindProp(key, nullptr, PID_OWN_VALUE);
  for (p = p != nullptr ? TreeNextProp(p) : nullptr; p != nullptr; p = TreeNextProp(p)) {
    MarkRegistrySlot(map, TreePropId(p));
  }
}

int velreg_registry::FirstFreeSlotPair(const uint32_t* map, uint32_t from, uint32_t* slot) {
  auto taken = [map](uint32_t s) { return (map[s / 32] & (1u << (s % 32))) != 0; };
  for (uint32_t v = from; v + 1 < VALUE_SLOT_LIMIT; ++v) {
    if (!taken(v) && !taken(v + 1)) {
      *slot = v;
      return 1;
    }
  }
  return 0;
}

int PickValueSlot(TreeNode* key, uint32_t* slot, uint32_t* values) {
  uint32_t mark = 0;
  const uint32_t n = NextValueSlot(key, &mark);
  return PickValueSlotAfter(key, n, mark, slot, values);
}

namespace {

const PropCell* CellOf(const TreeProp* rec) {
  return reinterpret_cast<const PropCell*>(reinterpret_cast<const unsigned char*>(rec) - offsetof(PropCell, prop));
}

// Whether `key` has a cell with any of the three ids of the record in slot
// pair (v, v + 1), as TreeFindProp would find it: through the engine's id
// index when the key has one, else in one pass over the cells (PID_SELF
// included) for all three ids. `walk` (may be null) is the tally of a record
// walk over the key just made: when v lies above every slot number of the
// cells it passed, none of them can hold one of the ids, and only the cells
// in front of and behind that run are looked at.
bool HoldsAnyId(TreeNode* key, PropId a, PropId b, PropId c, uint32_t v, const RecordTally* walk) {
  if (key->side != nullptr && key->side->prop_index != nullptr) {
    return TreeFindProp(key, nullptr, a) != nullptr || TreeFindProp(key, nullptr, b) != nullptr ||
           TreeFindProp(key, nullptr, c) != nullptr;
  }
  a &= PID_COMPARE_MASK;
  b &= PID_COMPARE_MASK;
  c &= PID_COMPARE_MASK;
  auto holds = [&](const PropCell* cell) {
    const uint32_t id = cell->prop.id & PID_COMPARE_MASK;
    return id == a || id == b || id == c;
  };
  const PropCell* cell = key->first_prop;
  if (walk != nullptr && walk->first != nullptr && v > walk->top_slot) {
    const PropCell* first = CellOf(walk->first);
    for (; cell != nullptr && cell != first; cell = cell->next) {
      if (holds(cell)) return true;
    }
    if (cell == nullptr) return false;  // every cell looked at
    cell = CellOf(walk->last)->next;
  }
  for (; cell != nullptr; cell = cell->next) {
    if (holds(cell)) return true;
  }
  return false;
}

// Whether TreeWriteValue(rec, value, len) stores a value into a fresh,
// empty record of `tree_type` (no array) rather than refusing it: a fixed
// width takes length 0 or its width (an 8- or 16-byte type also a null
// address), a text a non-null address, a byte block a non-null address and
// a length. Such a value is given to the engine as the record is made (a
// text then lives in the record's own block); any other is written after
// the record is made, where the engine refuses it and the method reports
// the refusal.
bool FreshStoreAccepted(uint32_t tree_type, uintptr_t value, uint32_t len) {
  const uint32_t width = TreeFixedWidth(tree_type);
  if (width != 0) return len == 0 || len == width || (width > 4 && value == 0);
  if (tree_type == PT_STRING || tree_type == PT_WSTRING) return value != 0;
  if (tree_type == PT_BYTES) return value != 0 && len != 0;
  return false;
}

// CreateValueRecord once its slot is picked: pair (v, v + 1), the key
// holding `n` records before it, the data cell made holding (value, len)
// as TreeAddNewProp takes them (0, 0: empty). The methods pick the slot
// first to tell a full key from a failed creation, and pass it on rather
// than walk the key's records for it again; `name_len` is the name's
// length, and `walk` (may be null) the tally of the search that found no
// record of the name.
TreeProp* CreateValueRecordAt(TreeNode* key, const char* name, size_t name_len, uint32_t tree_type, uint32_t v,
                              uint32_t n, uintptr_t value, uint32_t len, const RecordTally* walk) {
  if (name == nullptr) return nullptr;
  TreeProp* count = TreeFindProp(key, nullptr, KEY_VALUE_COUNT);
  if (count == nullptr) return nullptr;
  if (name_len >= UINT32_MAX) return nullptr;
  const uint32_t hash = NameHashUpdate(static_cast<uint32_t>(name_len), name, 0);

  const uint32_t cells_before = key->prop_count;
  const PropId hash_id = VALUE_HASH_BASE + v;
  const PropId name_id = VALUE_NAME_BASE + v;
  const PropId data_id = ValueDataId(tree_type, v + 1);
  // A record is made only where none of its three ids is taken (a loaded
  // image may hold stray cells); the cells then go in without the engine
  // searching for each id again.
  if (HoldsAnyId(key, hash_id, name_id, data_id, v, walk)) return nullptr;

  TreeProp* hp = TreeAddNewProp(key, hash_id, hash, 4);
  if (hp == nullptr) return nullptr;
  TreeProp* np = TreeAddNewProp(key, name_id, reinterpret_cast<uintptr_t>(name), static_cast<uint32_t>(name_len + 1));
  // A name the tree could not copy leaves the record without its name.
  if (np == nullptr || !TextOfLength(np, name_len)) {
    if (np != nullptr) TreeDeleteProp(key, nullptr, np);
    TreeDeleteProp(key, nullptr, hp);
    return nullptr;
  }
  TreeProp* dp = TreeAddNewProp(key, data_id, value, len);
  if (dp == nullptr) {
    TreeDeleteProp(key, nullptr, np);
    TreeDeleteProp(key, nullptr, hp);
    return nullptr;
  }
  TreeWriteValue(count, n + 1, 4);
  IndexNoteValueRecord(key, hp, cells_before);
  return dp;
}

}  // namespace

TreeProp* CreateValueRecord(TreeNode* key, const char* name, uint32_t tree_type) {
  if (name == nullptr || TreeFindProp(key, nullptr, KEY_VALUE_COUNT) == nullptr) return nullptr;
  uint32_t n = 0;
  uint32_t v = 0;
  if (!PickValueSlot(key, &v, &n)) return nullptr;
  return CreateValueRecordAt(key, name, TextLength(name), tree_type, v, n, 0, 0, nullptr);
}

uint32_t GetValue(RegistryObject* obj, uint32_t* size, KeyHandle key, const char* name,
                  uint32_t* type, void* buffer, uint32_t capacity) {
  if (size) *size = 0;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  TreeProp* dp = FindValue(d, k, name, type, nullptr, nullptr);
  if (dp == nullptr) return ERR_NOT_FOUND;
  const bool query = capacity == 0;
  const uint32_t n = TreeReadValue(dp, query ? nullptr : buffer, capacity);
  if (n == 0 && !EmptyBlock(dp)) return ERR_FAILED;
  if (size) *size = n;
  if (query) return RESULT_OK;
  return capacity < n ? ERR_BUFFER_TOO_SMALL : RESULT_OK;
}

uint32_t GetValueByIndex(RegistryObject* obj, uint32_t* size, KeyHandle key, uint32_t index,
                         uint32_t* type, void* buffer, uint32_t capacity) {
  if (size) *size = 0;
  TreeProp* rec = nullptr;
  const uint32_t rc = IndexedRecord(obj, key, index, &rec);
  if (ResultFailed(rc)) return rc;
  TreeProp* dp = ValueRecordParts(rec, nullptr);
  if (dp == nullptr) return ERR_OUT_OF_RANGE;
  if (type != nullptr) {
    const uint32_t trc = FromTreeType(static_cast<uint32_t>(TreePropType(dp)), type);
    if (ResultFailed(trc)) return trc;
  }
  return ReadIndexed(dp, buffer, capacity, size);
}

uint32_t GetValueName(RegistryObject* obj, uint32_t* size, KeyHandle key, uint32_t index,
                      char* buffer, uint32_t capacity) {
  if (size) *size = 0;
  TreeProp* rec = nullptr;
  const uint32_t rc = IndexedRecord(obj, key, index, &rec);
  if (ResultFailed(rc)) return rc;
  TreeProp* np = nullptr;
  if (ValueRecordParts(rec, &np) == nullptr || np == nullptr) return ERR_OUT_OF_RANGE;
  return ReadIndexed(np, buffer, capacity, size);
}

uint32_t GetValueCount(RegistryObject* obj, uint32_t* count, KeyHandle key) {
  if (count) *count = 0;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  uint32_t n = 0;
  if (!ReadCount(k, KEY_VALUE_COUNT, &n)) return ERR_FAILED;
  if (count) *count = n;
  return RESULT_OK;
}

uint32_t SetValue(RegistryObject* obj, KeyHandle key, const char* name, uint32_t type,
                  const void* data, uint32_t size, uint32_t create) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (name == nullptr) return RESULT_OK;
  if (d->read_only) return ERR_READ_ONLY;
  // A search that walked the records has counted them for the new slot.
  RecordTally tally = {0, 0, 0, nullptr, nullptr};
  bool walked = false;
  size_t name_len = 0;
  TreeProp* dp = SearchValue(d, k, name, nullptr, nullptr, nullptr, &tally, &walked, &name_len);
  if (dp == nullptr && !create) return ERR_NOT_FOUND;
  TreeTypeConversion conv = {};
  uint32_t rc = ToTreeType(type, data, size, &conv);
  if (ResultFailed(rc)) return rc;
  if (dp != nullptr) {
    // An array record (only a loaded image holds one) would take the value
    // word as element data.
    if (TreePropId(dp) & PID_ARRAY) return ERR_BAD_PARAMETER;
    rc = CheckConversion(dp, conv, &size, true);
    if (ResultFailed(rc)) return rc;
  } else {
    uint32_t slot = 0;
    uint32_t records = 0;
    const int picked = walked ? PickValueSlotAfter(k, tally.records, tally.mark, &slot, &records)
                              : PickValueSlot(k, &slot, &records);
    // A full key fails the creation like any other cause; a caller tells
    // it by the key's value count.
    if (!picked) return ERR_NO_MEMORY;
    // The value goes into the data cell as it is made when the engine takes
    // it there: one store instead of an empty record and a write, and a
    // text kept in the cell's own block.
    const uint32_t len = conv.tree_type == PT_WSTRING ? size / 2 : size;
    const bool with_value = FreshStoreAccepted(conv.tree_type, conv.argument, len);
    dp = CreateValueRecordAt(k, name, name_len, conv.tree_type, slot, records, with_value ? conv.argument : 0,
                             with_value ? len : 0, walked ? &tally : nullptr);
    if (dp == nullptr) return ERR_NO_MEMORY;
    if (!with_value) return WriteNewRecord(d, k, dp, slot, records, conv, size);
    d->modified = 1;
    return RESULT_OK;
  }
  return WriteData(d, dp, conv, size);
}

uint32_t SetValueByIndex(RegistryObject* obj, KeyHandle key, uint32_t index, uint32_t type,
                         const void* data, uint32_t size, uint32_t create) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  TreeTypeConversion conv = {};
  uint32_t rc = ToTreeType(type, data, size, &conv);
  if (ResultFailed(rc)) return rc;

  uint32_t records = 0;
  TreeProp* rec = RecordAt(k, index, &records);
  TreeProp* dp = rec != nullptr ? ValueRecordParts(rec, nullptr) : nullptr;
  if (dp != nullptr) {
    if (TreePropId(dp) & PID_ARRAY) return ERR_BAD_PARAMETER;
    rc = CheckConversion(dp, conv, &size, false);
    if (ResultFailed(rc)) return rc;
  } else {
    if (rec != nullptr || !create || index != records) return ERR_OUT_OF_RANGE;
    uint32_t slot = 0;
    uint32_t held = 0;
    if (!PickValueSlot(k, &slot, &held)) return ERR_FAILED;  // the key is full: a failed creation
    ImpStampSourceFn stamp_source = ImportedStampSource();
    ImpStampWordsFn stamp_words = ImportedStampWords();
    ImpFormatTextFn format = ImportedFormatText();
    if (stamp_source == nullptr || stamp_words == nullptr || format == nullptr) return ERR_FAILED;
    uint64_t stamp = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    stamp_source(&stamp);
    stamp_words(stamp, 0, 0, 0, 0, 0, &high, &low);
    char name[GENERATED_NAME_CAPACITY] = {};
    format(name, GENERATED_NAME_CAPACITY, GENERATED_NAME_FORMAT, static_cast<int>(index), high,
           low);
    name[GENERATED_NAME_CAPACITY - 1] = 0;
    // As in SetValue: a value the engine takes goes into the data cell as it
    // is made, so memory running out for its copy fails the creation and
    // leaves no record without its data behind.
    const uint32_t len = conv.tree_type == PT_WSTRING ? size / 2 : size;
    const bool with_value = FreshStoreAccepted(conv.tree_type, conv.argument, len);
    dp = CreateValueRecordAt(k, name, TextLength(name), conv.tree_type, slot, held, with_value ? conv.argument : 0,
                             with_value ? len : 0, nullptr);
    if (dp == nullptr) return ERR_FAILED;
    if (!with_value) return WriteNewRecord(d, k, dp, slot, held, conv, size);
    d->modified = 1;
    return RESULT_OK;
  }
  return WriteData(d, dp, conv, size);
}

uint32_t DeleteValue(RegistryObject* obj, KeyHandle key, const char* name) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  uint32_t count = 0;
  if (!ReadCount(k, KEY_VALUE_COUNT, &count)) return ERR_FAILED;
  TreeProp* rec = nullptr;
  TreeProp* np = nullptr;
  TreeProp* dp = FindValue(d, k, name, nullptr, &rec, &np);
  if (dp == nullptr) return ERR_OUT_OF_RANGE;
  return DeleteRecord(d, k, rec, np, dp);
}

uint32_t DeleteValueByIndex(RegistryObject* obj, KeyHandle key, uint32_t index) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  uint32_t count = 0;
  if (!ReadCount(k, KEY_VALUE_COUNT, &count)) return ERR_FAILED;
  if (index >= count) return ERR_OUT_OF_RANGE;
  TreeProp* rec = RecordAt(k, index, nullptr);
  TreeProp* np = nullptr;
  TreeProp* dp = ValueRecordParts(rec, &np);
  if (rec == nullptr || np == nullptr || dp == nullptr) return ERR_OUT_OF_RANGE;
  return DeleteRecord(d, k, rec, np, dp);
}
