// Value storage: reading, writing, array elements and release.
#include <string.h>

#include "tree/internal.h"
#include "tree/tree.h"

namespace tree_internal {

void* Alloc(size_t size) {
  // A zero size yields null as well, which callers handle exactly like a failed allocation.
  if (tree_alloc == nullptr || size == 0 || size > UINT32_MAX) return nullptr;
  return tree_alloc(static_cast<uint32_t>(size));
}

void Release(void* block) {
  if (block != nullptr && tree_free != nullptr) tree_free(block);
}

}  // namespace tree_internal

using namespace tree_internal;

uint32_t TreeFixedWidth(uint32_t type) { return FixedWidth(type); }


namespace {

// Upper bound for an array's element count, capacity and storage bytes, since the header fields
// and the allocator's size are all 32-bit.
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// Where a fixed-width value's bytes live in the record.
uint8_t* FixedArea(TreeProp* rec) {
  uint32_t type = TypeOf(rec->id);
  return (type == PT_QWORD16 || type == PT_QWORD17) ? rec->v.wide8.bytes : rec->v.raw;
}
const uint8_t* FixedArea(const TreeProp* rec) { return FixedArea(const_cast<TreeProp*>(rec)); }

// 16-bit text may come from callers unaligned; units are read bytewise.
uint16_t UnitAt(const void* text, size_t i) {
  uint16_t unit;
  memcpy(&unit, static_cast<const uint8_t*>(text) + 2 * i, sizeof unit);
  return unit;
}

// Counts units in front of the first zero unit. It has no bound of its own, so the text must be
// terminated.
size_t WideLength(const void* text) {
  size_t n = 0;
  while (UnitAt(text, n) != 0) ++n;
  return n;
}

uint8_t* SlotAt(const TreeArray& a, uint32_t i) {
  return a.elements + static_cast<size_t>(i) * a.elem_size;
}

void* LoadPtr(const uint8_t* slot) {
  void* p;
  memcpy(&p, slot, sizeof p);
  return p;
}

void StorePtr(uint8_t* slot, const void* p) { memcpy(slot, &p, sizeof p); }

// A text record that is no array: the kinds that may keep their text in place.
bool TextInPlaceKind(uint32_t id) {
  return !IsArray(id) && (TypeOf(id) == PT_STRING || TypeOf(id) == PT_WSTRING);
}

// The area's address is computed from rec->id, so the id must already be stored and must not
// change while the record holds a text; otherwise an in-place text would be taken for a separate
// block and released.
bool InPlace(const TreeProp* rec, const void* text) {
  return text != nullptr && text == InPlaceArea(rec);
}

// Releases a text of `rec` unless it is the one kept in place or the one
// the record's arena holds.
void ReleaseText(const TreeProp* rec, void* text) {
  if (!InPlace(rec, text) && text != HeldArea(rec)) Release(text);
}

// A value block given to a record whose arena holds its value: the record
// is handed to its arena first (its old blocks stay there, unused). False,
// with `block` released, when that cannot be done.
bool MoveOffArena(TreeProp* rec, bool held, void* block) {
  if (!held || ArenaNoteLoose(rec)) return true;
  Release(block);
  return false;
}

}  // namespace

// A record of caller-given room may be followed by a fresh block; the two
// places that mark a value as kept with its record are skipped.
void* tree_internal::AllocApart(const TreeProp* rec, size_t n) {
  void* block = Alloc(n);
  if (block == nullptr || (block != InPlaceArea(rec) && block != HeldArea(rec))) return block;
  void* other = AllocApart(rec, n);
  Release(block);
  return other;
}

namespace {

// Bytes a text value takes, terminator included (PT_WSTRING: in bytes), as
// WriteText and WriteWideText measure it; 0 for a text they refuse.
size_t TextBytes(uint32_t type, uintptr_t value, uint32_t len) {
  // The value must not be null here. With len 0 the text "abc" measures 4 bytes as PT_STRING and 8
  // as PT_WSTRING.
  if (type == PT_STRING) {
    const size_t n = len != 0 ? len : strlen(reinterpret_cast<const char*>(value)) + 1;
    return n > UINT32_MAX ? 0 : n;
  }
  const size_t n = len != 0 ? len : WideLength(reinterpret_cast<const void*>(value)) + 1;
  // The limit is halved because n counts units and the doubled byte size has to fit 32 bits.
  return n > UINT32_MAX / 2 ? 0 : 2 * n;
}

uint32_t ReadFixed(const TreeProp* rec, uint32_t width, void* buf, uint32_t size) {
  // Measuring comes before the size test, so a call with a null buffer gets the width whatever
  // size it passes.
  if (buf == nullptr) return width;
  if (size < width) return 0;
  memcpy(buf, FixedArea(rec), width);
  return width;
}

uint32_t ReadText(const char* text, void* buf, uint32_t size) {
  char* out = static_cast<char*>(buf);
  if (text == nullptr) {
    // A record without text still leaves an empty string in the buffer, but returns 0. A stored
    // empty text returns 1, for its terminator, which lets a caller tell the two apart.
    if (out != nullptr && size >= 1) out[0] = 0;
    return 0;
  }
  size_t need = strlen(text) + 1;
  if (need > UINT32_MAX) return 0;
  if (out == nullptr) return static_cast<uint32_t>(need);
  if (size >= need) {
    memcpy(out, text, need);
    return static_cast<uint32_t>(need);
  }
  // This must precede the cut below, where size - 1 would wrap for a size of 0. As an example of
  // the cut, "hello" read into 4 bytes gives "hel" plus the terminator and returns 4.
  if (size == 0) return 0;
  memcpy(out, text, size - 1);
  out[size - 1] = 0;
  return size;
}

uint32_t ReadWideText(const uint16_t* text, void* buf, uint32_t size) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  if (text == nullptr) {
    if (out != nullptr && size >= 2) out[0] = out[1] = 0;
    return 0;
  }
  size_t need = 2 * (WideLength(text) + 1);
  if (need > UINT32_MAX) return 0;
  if (out == nullptr) return static_cast<uint32_t>(need);
  if (size >= need) {
    memcpy(out, text, need);
    return static_cast<uint32_t>(need);
  }
  if (size < 2) return 0;
  // One unit is set aside for the terminator. A 7-byte buffer gives 7 / 2 - 1 = 2 units: bytes 0-3
  // hold text, bytes 4-5 the terminator, and byte 6 is not written. At least 2 bytes are needed,
  // or the subtraction would wrap.
  size_t units = size / 2 - 1;
  memcpy(out, text, 2 * units);
  out[2 * units] = out[2 * units + 1] = 0;
  return size;
}

uint32_t ReadBytes(const TreeBytes& b, void* buf, uint32_t size) {
  if (b.data == nullptr) return 0;
  if (buf == nullptr) return b.size;
  uint32_t n = size >= b.size ? b.size : size;
  if (n != 0) memcpy(buf, b.data, n);
  return n;
}

uint32_t ReadArray(const TreeProp* rec, void* buf, uint32_t size) {
  const TreeArray& a = rec->v.array;
  uint32_t type = TypeOf(rec->id);
  uint8_t* out = static_cast<uint8_t*>(buf);

  if (FixedWidth(type) != 0) {
    if (a.elem_size == 0) return 0;
    uint64_t total = static_cast<uint64_t>(a.count) * a.elem_size;
    if (total > UINT32_MAX) return 0;
    if (out == nullptr) return static_cast<uint32_t>(total);
    uint32_t room = size - size % a.elem_size;
    if (room == 0) return 0;
    uint32_t n = total < room ? static_cast<uint32_t>(total) : room;
    if (n != 0) memcpy(out, a.elements, n);
    return n;
  }

  if (type == PT_STRING) {
    uint64_t sum = 0;
    if (out == nullptr) {
      for (uint32_t i = 0; i < a.count; ++i) {
        const char* t = static_cast<const char*>(LoadPtr(SlotAt(a, i)));
        if (t != nullptr) sum += strlen(t) + 1;
      }
      return sum > UINT32_MAX ? 0 : static_cast<uint32_t>(sum);
    }
    for (uint32_t i = 0; i < a.count; ++i) {
      if (sum + 1 >= size) break;
      const char* t = static_cast<const char*>(LoadPtr(SlotAt(a, i)));
      uint64_t m = t != nullptr ? strlen(t) : 0;
      if (sum + m + 1 > size) m = size - sum - 1;
      if (m != 0) memcpy(out + sum, t, static_cast<size_t>(m));
      out[sum + m] = 0;
      sum += m + 1;
    }
    return static_cast<uint32_t>(sum);
  }

  if (type == PT_WSTRING) {
    uint64_t sum = 0;
    if (out == nullptr) {
      for (uint32_t i = 0; i < a.count; ++i) {
        const uint16_t* t = static_cast<const uint16_t*>(LoadPtr(SlotAt(a, i)));
        if (t != nullptr) sum += 2 * (static_cast<uint64_t>(WideLength(t)) + 1);
      }
      return sum > UINT32_MAX ? 0 : static_cast<uint32_t>(sum);
    }
    // The last two bytes of the buffer are never written: an element that
    // would fill the buffer exactly, terminator included, loses one unit.
    for (uint32_t i = 0; i < a.count; ++i) {
      if (sum + 2 >= size) break;
      const uint16_t* t = static_cast<const uint16_t*>(LoadPtr(SlotAt(a, i)));
      int64_t m = t != nullptr ? static_cast<int64_t>(WideLength(t)) : 0;
      if (static_cast<int64_t>(sum) + 2 * m + 4 > static_cast<int64_t>(size)) {
        m = static_cast<int64_t>((size - sum) / 2) - 2;
        if (m < 0) m = 0;
      }
      if (m != 0) memcpy(out + sum, t, static_cast<size_t>(2 * m));
      out[sum + 2 * m] = out[sum + 2 * m + 1] = 0;
      sum += 2 * static_cast<uint64_t>(m + 1);
    }
    return static_cast<uint32_t>(sum);
  }

  if (type == PT_BYTES) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < a.count; ++i) {
      TreeBytes b;
      memcpy(&b, SlotAt(a, i), sizeof b);
      uint64_t n = b.size;
      if (out != nullptr) {
        if (sum + n > size) n = size - sum;
        if (n != 0) memcpy(out + sum, b.data, static_cast<size_t>(n));
      }
      sum += n;
    }
    return sum > UINT32_MAX ? 0 : static_cast<uint32_t>(sum);
  }
  return 0;
}

// The store behind TreeWriteValue; *oom is set when a block could not be had
// (the record is then unchanged).
uint32_t WriteValue(TreeProp* rec, uintptr_t value, uint32_t len, bool* oom);
uint32_t InsertElements(TreeProp* rec, uint32_t pos, const void* data, uint32_t len, bool* oom);

uint32_t WriteText(TreeProp* rec, const char* src, uint32_t len, bool* oom) {
  if (src == nullptr) {
    if (!MoveOffArena(rec, ArenaHeld(rec), nullptr)) {
      *oom = true;
      return 0;
    }
    ReleaseText(rec, rec->v.text);
    rec->v.text = nullptr;
    return 0;
  }
  size_t n = len != 0 ? len : strlen(src) + 1;
  if (n > UINT32_MAX) return 0;
  const bool held = ArenaHeld(rec);
  char* cur = rec->v.text;
  char* block = cur;
  if (cur == nullptr || strlen(cur) + 1 != n) {
    block = static_cast<char*>(AllocApart(rec, n));
    if (block == nullptr || !MoveOffArena(rec, held, block)) {
      *oom = true;
      return 0;
    }
  }
  // memmove: the text may be the record's own.
  memmove(block, src, n - 1);
  block[n - 1] = 0;
  if (block != cur && !held) ReleaseText(rec, cur);
  rec->v.text = block;
  return static_cast<uint32_t>(n);
}

uint32_t WriteWideText(TreeProp* rec, const uint16_t* src, uint32_t len, bool* oom) {
  if (src == nullptr) {
    if (!MoveOffArena(rec, ArenaHeld(rec), nullptr)) {
      *oom = true;
      return 0;
    }
    ReleaseText(rec, rec->v.wtext);
    rec->v.wtext = nullptr;
    return 0;
  }
  size_t n = len != 0 ? len : WideLength(src) + 1;  // units
  if (n > UINT32_MAX / 2) return 0;
  const bool held = ArenaHeld(rec);
  uint16_t* cur = rec->v.wtext;
  uint16_t* block = cur;
  if (cur == nullptr || WideLength(cur) + 1 != n) {
    block = static_cast<uint16_t*>(AllocApart(rec, 2 * n));
    if (block == nullptr || !MoveOffArena(rec, held, block)) {
      *oom = true;
      return 0;
    }
  }
  memmove(block, src, 2 * (n - 1));
  block[n - 1] = 0;
  if (block != cur && !held) ReleaseText(rec, cur);
  rec->v.wtext = block;
  return static_cast<uint32_t>(n);
}

uint32_t WriteBytes(TreeProp* rec, const void* src, uint32_t len, bool* oom) {
  TreeBytes b = rec->v.bytes;
  const bool held = ArenaHeld(rec);
  if (src == nullptr || len == 0) {
    if (!MoveOffArena(rec, held, nullptr)) {
      *oom = true;
      return 0;
    }
    if (!held) Release(b.data);
    rec->v.bytes.data = nullptr;
    rec->v.bytes.size = 0;
    return len;
  }
  uint8_t* block = b.data;
  if (block == nullptr || len != b.size) {
    block = static_cast<uint8_t*>(AllocApart(rec, len));
    if (block == nullptr || !MoveOffArena(rec, held, block)) {
      *oom = true;
      return 0;
    }
  }
  memmove(block, src, len);
  if (block != b.data && !held) Release(b.data);
  rec->v.bytes.data = block;
  rec->v.bytes.size = len;
  return len;
}

uint32_t WriteValue(TreeProp* rec, uintptr_t value, uint32_t len, bool* oom) {
  if (rec == nullptr) return 0;
  if (IsArray(rec->id)) {
    if (value != 0 && len != 0) return InsertElements(rec, TREE_APPEND, reinterpret_cast<const void*>(value), len, oom);
    return static_cast<uint32_t>(TreeClearElements(rec));
  }
  uint32_t type = TypeOf(rec->id);
  uint32_t width = FixedWidth(type);
  if (width != 0 && width <= 4) {
    if (len != 0 && len != width) return 0;
    uint8_t* area = FixedArea(rec);
    if (width == 1) {
      uint8_t v = static_cast<uint8_t>(value);
      memcpy(area, &v, 1);
    } else if (width == 2) {
      uint16_t v = static_cast<uint16_t>(value);
      memcpy(area, &v, 2);
    } else {
      uint32_t v = static_cast<uint32_t>(value);
      memcpy(area, &v, 4);
    }
    return width;
  }
  if (width != 0) {
    uint8_t* area = FixedArea(rec);
    if (value == 0) {
      memset(area, 0, width);
      return width;
    }
    if (len != 0 && len != width) return 0;
    memmove(area, reinterpret_cast<const void*>(value), width);
    return width;
  }
  switch (type) {
    case PT_STRING:
      return WriteText(rec, reinterpret_cast<const char*>(value), len, oom);
    case PT_WSTRING:
      return WriteWideText(rec, reinterpret_cast<const uint16_t*>(value), len, oom);
    case PT_BYTES:
      return WriteBytes(rec, reinterpret_cast<const void*>(value), len, oom);
    default:
      return 0;
  }
}

// Opens `k` slots at `pos` (count grows by k). Room must already be there.
void OpenSlots(TreeArray* a, uint32_t pos, uint32_t k) {
  size_t es = a->elem_size;
  // Moves the tail up by k slots. With 3 elements, pos 1 and k 2, elements 1 and 2 move to slots 3
  // and 4 and count becomes 5. The opened slots keep their old bytes, so the caller must fill them
  // at once; otherwise two slots could hold the same text pointer. pos must not exceed count.
  memmove(a->elements + (static_cast<size_t>(pos) + k) * es, a->elements + static_cast<size_t>(pos) * es,
          static_cast<size_t>(a->count - pos) * es);
  a->count += k;
}

// Stores one heap block (text or byte copy) as a new element at `pos`; the
// copy is made before the array grows so that a failure changes nothing.
uint32_t InsertBlock(TreeProp* rec, uint32_t pos, const void* src, size_t copy_len, size_t block_len,
                     uint32_t result, bool as_bytes, bool* oom) {
  uint8_t* block = static_cast<uint8_t*>(Alloc(block_len));
  if (block == nullptr) {
    *oom = true;
    return 0;
  }
  memcpy(block, src, copy_len);
  // The extra bytes, when there are any, are the terminator the source text lacked.
  if (block_len > copy_len) memset(block + copy_len, 0, block_len - copy_len);
  // Growth may replace the element storage, so slot addresses are computed after it. If it fails,
  // the new copy is released, because no slot refers to it yet.
  if (!TreeGrowArray(rec, 1)) {
    Release(block);
    *oom = true;
    return 0;
  }
  TreeArray* a = &rec->v.array;
  OpenSlots(a, pos, 1);
  uint8_t* slot = SlotAt(*a, pos);
  if (as_bytes) {
    // For byte blocks the result is also the block's size, so it serves as the count stored in the
    // slot.
    TreeBytes b = {result, block};
    memcpy(slot, &b, sizeof b);
  } else {
    StorePtr(slot, block);
  }
  return result;
}

uint32_t InsertElements(TreeProp* rec, uint32_t pos, const void* data, uint32_t len, bool* oom) {
  if (rec == nullptr || data == nullptr || !IsArray(rec->id)) return 0;
  uint32_t type = TypeOf(rec->id);
  if (type == PT_VOID) return 0;
  TreeArray* a = &rec->v.array;
  if (pos > a->count) pos = a->count;
  const uint8_t* src = static_cast<const uint8_t*>(data);

  switch (type) {
    case PT_STRING: {
      size_t copy_len;
      size_t block_len;
      if (len != 0) {
        copy_len = len;
        block_len = len + (src[len - 1] != 0 ? 1u : 0u);
      } else {
        copy_len = block_len = strlen(reinterpret_cast<const char*>(src)) + 1;
      }
      if (block_len > UINT32_MAX) return 0;
      return InsertBlock(rec, pos, src, copy_len, block_len, static_cast<uint32_t>(block_len), false, oom);
    }
    case PT_WSTRING: {
      // A non-zero length counts 16-bit units, as it does for single wide
      // texts; the stored size and the result are in bytes.
      size_t copy_len;
      size_t block_len;
      if (len != 0) {
        if (len > UINT32_MAX / 2 - 1) return 0;
        copy_len = 2 * static_cast<size_t>(len);
        block_len = copy_len + (UnitAt(src, len - 1) != 0 ? 2u : 0u);
      } else {
        copy_len = block_len = 2 * (WideLength(src) + 1);
      }
      if (block_len > UINT32_MAX) return 0;
      return InsertBlock(rec, pos, src, copy_len, block_len, static_cast<uint32_t>(block_len), false, oom);
    }
    case PT_BYTES:
      if (len == 0) return 0;
      return InsertBlock(rec, pos, src, len, len, len, true, oom);
    default:
      break;
  }

  if (FixedWidth(type) == 0 || len == 0 || a->elem_size == 0) return 0;
  uint32_t k = len / a->elem_size;
  if (k == 0) return 0;
  if (!TreeGrowArray(rec, k)) {
    *oom = true;
    return 0;
  }
  OpenSlots(a, pos, k);
  uint32_t bytes = k * a->elem_size;
  memcpy(SlotAt(*a, pos), src, bytes);
  return bytes;
}

}  // namespace

uint32_t TreeReadValue(const TreeProp* rec, void* buf, uint32_t size) {
  if (rec == nullptr) return 0;
  if (IsArray(rec->id)) return ReadArray(rec, buf, size);
  uint32_t type = TypeOf(rec->id);
  uint32_t width = FixedWidth(type);
  if (width != 0) return ReadFixed(rec, width, buf, size);
  switch (type) {
    case PT_STRING:
      return ReadText(rec->v.text, buf, size);
    case PT_WSTRING:
      return ReadWideText(rec->v.wtext, buf, size);
    case PT_BYTES:
      return ReadBytes(rec->v.bytes, buf, size);
    default:
      return 0;
  }
}

uint32_t TreeReadPropValue(TreeNode* node, NodePath path, PropId id, void* buf, uint32_t size) {
  TreeProp* rec = TreeFindProp(node, path, id);
  return rec != nullptr ? TreeReadValue(rec, buf, size) : 0;
}

uint32_t TreeWriteValue(TreeProp* rec, uintptr_t value, uint32_t len) {
  bool oom = false;
  return WriteValue(rec, value, len, &oom);
}

int tree_internal::InitValue(TreeProp* rec, PropId id, uintptr_t value, uint32_t len, bool* oom) {
  if (rec == nullptr) return 0;
  // The id is stored first because the helpers below choose their layout and type from rec->id. It
  // stays stored even when the value is refused.
  rec->id = id & PID_COMPARE_MASK;
  if (IsArray(id)) {
    if (!TreeInitArray(rec)) return 0;
    if (value != 0 && len != 0) {
      // The header is already a valid empty array at this point, so a failed insertion leaves an
      // array record that can still be used and released.
      return static_cast<int>(InsertElements(rec, TREE_APPEND, reinterpret_cast<const void*>(value), len, oom));
    }
    return 1;
  }
  uint32_t type = TypeOf(id);
  if (type >= 43) return 0;
  // The pointers must be null before the store, since the write routines measure and release
  // whatever text or block the record already holds.
  if (type == PT_STRING) rec->v.text = nullptr;
  if (type == PT_WSTRING) rec->v.wtext = nullptr;
  if (type == PT_BYTES) {
    rec->v.bytes.data = nullptr;
    rec->v.bytes.size = 0;
  }
  return static_cast<int>(WriteValue(rec, value, len, oom));
}

size_t tree_internal::InPlaceTextBytes(PropId id, uintptr_t value, uint32_t len) {
  if (value == 0 || !TextInPlaceKind(id)) return 0;
  return TextBytes(TypeOf(id), value, len);
}

size_t tree_internal::InPlaceRoom(PropId id, size_t text_bytes) {
  if (text_bytes != 0) return text_bytes;
  return TextInPlaceKind(id) ? 1 : 0;
}

int tree_internal::InitTextInPlace(TreeProp* rec, PropId id, uintptr_t value, size_t text_bytes) {
  rec->id = id & PID_COMPARE_MASK;
  return InitTextAt(rec, id, value, text_bytes, InPlaceArea(rec));
}

int tree_internal::InitTextAt(TreeProp* rec, PropId id, uintptr_t value, size_t text_bytes, uint8_t* area) {
  const uint32_t type = TypeOf(id);
  rec->id = id & PID_COMPARE_MASK;
  const size_t unit = type == PT_STRING ? 1 : 2;
  memcpy(area, reinterpret_cast<const void*>(value), text_bytes - unit);
  memset(area + text_bytes - unit, 0, unit);
  if (type == PT_STRING) {
    rec->v.text = reinterpret_cast<char*>(area);
  } else {
    rec->v.wtext = reinterpret_cast<uint16_t*>(area);
  }
  return static_cast<int>(text_bytes / unit);
}

int TreeInitValue(TreeProp* rec, PropId id, uintptr_t value, uint32_t len) {
  bool oom = false;
  return InitValue(rec, id, value, len, &oom);
}

int TreeInitArray(TreeProp* rec) {
  if (rec == nullptr) return 0;
  TreeArray* a = &rec->v.array;
  a->count = 0;
  a->capacity = 0;
  a->elements = nullptr;
  a->grow_by = 1;
  uint32_t type = TypeOf(rec->id);
  size_t es = FixedWidth(type);
  if (type == PT_STRING) es = sizeof(char*);
  if (type == PT_WSTRING) es = sizeof(uint16_t*);
  if (type == PT_BYTES) es = sizeof(TreeBytes);
  if (es == 0) {
    a->elem_size = 1;
    return 0;
  }
  a->elem_size = static_cast<uint16_t>(es);
  return 1;
}

uint32_t TreeInsertElements(TreeProp* rec, uint32_t pos, const void* data, uint32_t len) {
  bool oom = false;
  return InsertElements(rec, pos, data, len, &oom);
}

int TreeClearElements(TreeProp* rec) {
  if (rec == nullptr || !IsArray(rec->id)) return 0;
  uint32_t type = TypeOf(rec->id);
  if (type == PT_VOID) return 0;
  TreeArray* a = &rec->v.array;
  if (type == PT_STRING || type == PT_WSTRING) {
    for (uint32_t i = 0; i < a->count; ++i) {
      uint8_t* slot = SlotAt(*a, i);
      Release(LoadPtr(slot));
      // Clearing the slot as its text goes means the storage kept for reuse holds no dead
      // pointers.
      StorePtr(slot, nullptr);
    }
  } else if (type == PT_BYTES) {
    for (uint32_t i = 0; i < a->count; ++i) {
      uint8_t* slot = SlotAt(*a, i);
      TreeBytes b;
      memcpy(&b, slot, sizeof b);
      Release(b.data);
      b = {0, nullptr};
      memcpy(slot, &b, sizeof b);
    }
  }
  a->count = 0;
  return 1;
}

int TreeGrowArray(TreeProp* rec, uint32_t extra) {
  if (rec == nullptr || !IsArray(rec->id)) return 0;
  TreeArray* a = &rec->v.array;
  // The sum is taken in 64 bits so that a count beyond 32 bits is caught instead of wrapping to a
  // small one.
  uint64_t need = static_cast<uint64_t>(a->count) + extra;
  if (need > kNoLimit) return 0;
  if (a->capacity >= need) return 1;
  uint64_t step = a->grow_by != 0 ? a->grow_by : 1;
  // Rounds the shortfall up to whole growth steps. With count and capacity 5, grow_by 4 and extra
  // 6, need is 11, steps is (6 + 3) / 4 = 2 and the new capacity is 13. The early return above
  // ensures need exceeds capacity, so the subtraction cannot wrap.
  uint64_t steps = (need - a->capacity + step - 1) / step;
  uint64_t capacity = a->capacity + steps * step;
  uint64_t bytes = capacity * a->elem_size;
  // bytes is 0 when elem_size is 0, a header for which no slots can be laid out.
  if (capacity > kNoLimit || bytes > kNoLimit || bytes == 0) return 0;
  uint8_t* block = static_cast<uint8_t*>(Alloc(static_cast<size_t>(bytes)));
  if (block == nullptr) return 0;
  size_t used = static_cast<size_t>(a->count) * a->elem_size;
  // Slots are moved as raw bytes, so texts and blocks stay where they are and only the pointers to
  // them change place. That is why the old storage is released on its own, without releasing its
  // elements.
  if (used != 0) memcpy(block, a->elements, used);
  memset(block + used, 0, static_cast<size_t>(bytes) - used);
  Release(a->elements);
  a->elements = block;
  a->capacity = static_cast<uint32_t>(capacity);
  return 1;
}

void TreeFreeValue(TreeProp* rec) {
  if (rec == nullptr) return;
  if (IsArray(rec->id)) {
    TreeClearElements(rec);
    TreeArray* a = &rec->v.array;
    Release(a->elements);
    a->elements = nullptr;
    a->capacity = 0;
    a->count = 0;
    return;
  }
  switch (TypeOf(rec->id)) {
    case PT_STRING:
      ReleaseText(rec, rec->v.text);
      rec->v.text = nullptr;
      break;
    case PT_WSTRING:
      ReleaseText(rec, rec->v.wtext);
      rec->v.wtext = nullptr;
      break;
    case PT_BYTES:
      if (!ArenaHeld(rec)) Release(rec->v.bytes.data);
      rec->v.bytes.data = nullptr;
      rec->v.bytes.size = 0;
      break;
    default:
      break;
  }
}

