// Tree stream reader: pulls a stream through a work buffer, verifies every
// block's check word as soon as the block is complete, and builds a new
// tree. Node records nest once per tree level; they are read with an
// explicit stack on the heap, so a deep stream costs memory, not call depth.
#include <string.h>

#include "serial/internal.h"
#include "serial/serial.h"

using namespace serial_internal;

void TreeReaderInit(TreeReader* r, void* buffer, uint32_t size, StreamIoFn refill,
                    StreamContext* refill_ctx) {
  r->buffer = static_cast<uint8_t*>(buffer);
  r->buffer_size = size;
  r->end = size;
  // With a refill routine the buffer counts as used up; without one it
  // already holds the whole stream.
  r->pos = refill != nullptr ? size : 0;
  r->total = 0;
  r->crc = kCrc32Preset;
  r->crc_from = r->pos;
  r->block_fill = 0;
  r->block_size = SERIAL_BLOCK_SIZE;
  r->checking = 1;
  r->drained = 0;
  r->refill = refill;
  r->refill_ctx = refill_ctx;
  r->why = nullptr;
  r->received = refill != nullptr ? 0 : size;
  r->limit = 0;
  r->arena = nullptr;
  for (uint32_t t = 0; t <= PID_TYPE_MASK; ++t) r->wire_width[t] = static_cast<uint8_t>(WireFixedWidth(t));
}

// The wire width of `type` from the reader's table (types past the id's type
// field have none).
static inline uint32_t WidthOf(const TreeReader* r, uint32_t type) {
  return type <= PID_TYPE_MASK ? r->wire_width[type] : 0;
}

// Records a refusal of the tree stream at the reader's position; returns 0.
static int Refused(TreeReader* r, const char* reason) {
  return Refuse(r->why, kLayerTreeStream, r->total, reason);
}
static int OutOfMemory(TreeReader* r, const char* reason) {
  return Refuse(r->why, kLayerNoMemory, kRefusalNoOffset, reason);
}

// Brings the check register up to the read position. Bytes are taken in
// small pieces (ids, lengths, short texts); folding them into the register
// in whole spans, once per block end or refill, instead of per piece cut
// the reader's CRC cost by about a factor of ten on a registry image.
static void FoldCrc(TreeReader* r) {
  if (r->block_size != 0 && r->pos > r->crc_from) {
    r->crc = SerialCrcUpdate(r->pos - r->crc_from, r->buffer + r->crc_from, r->crc);
  }
  r->crc_from = r->pos;
}

// Starts a new check block's register at the read position.
static void RestartCrc(TreeReader* r) {
  r->crc = kCrc32Preset;
  r->crc_from = r->pos;
}

// The buffer is empty: ask for more. False when the data had already ended
// or the refill fails (or claims more bytes than the buffer holds).
static bool Refill(TreeReader* r) {
  FoldCrc(r);  // the buffer's bytes are about to be replaced
  if (r->drained && r->end == 0) return Refused(r, "the stream ends early");
  r->drained = 1;
  r->end = 0;
  r->pos = 0;
  r->crc_from = 0;
  if (r->refill == nullptr) return true;
  uint32_t got = 0;
  // A failing refill has said why in its own layer; this is the fallback.
  if (!r->refill(r->buffer, r->buffer_size, &got, r->refill_ctx)) {
    return Refused(r, "the layer below the tree stream failed");
  }
  if (got > r->buffer_size) return Refused(r, "the refill delivered more than the buffer holds");
  if (r->limit != 0 && got > r->limit - r->received) {
    return Refuse(r->why, kLayerLimit, r->total, "the decoded stream is longer than the decoded-size limit");
  }
  r->received += got;
  r->end = got;
  return true;
}

// Counts n bytes just taken; their CRC is folded in later (FoldCrc).
static inline void Account(TreeReader* r, uint32_t n) {
  if (r->block_size != 0) r->block_fill += n;
  r->total += n;
}

// Takes len bytes without looking at block ends; returns the number taken,
// anything else than len being a failure. A read that empties the buffer
// refills it at once, so a byte is left to peek at while the stream has any.
static uint32_t TakeRawSlow(TreeReader* r, uint8_t* dst, uint32_t len) {
  uint32_t got = 0;
  for (;;) {
    uint32_t n = r->end - r->pos;
    if (n > len) n = len;
    if (n != 0) {
      memcpy(dst, r->buffer + r->pos, n);
      Account(r, n);
      r->pos += n;
      dst += n;
      len -= n;
      got += n;
    }
    // A refill that fails, or a read past the end of the data, fails the
    // take even when the bytes asked for have already been copied.
    if (r->pos == r->end && !Refill(r)) return 0;
    if (len == 0) return got;
    if (r->end == 0) {  // the data have ended
      Refused(r, "the stream ends early");
      return got;
    }
  }
}

static inline uint32_t TakeRaw(TreeReader* r, uint8_t* dst, uint32_t len) {
  if (static_cast<uint64_t>(r->pos) + len < r->end) {
    memcpy(dst, r->buffer + r->pos, len);
    Account(r, len);
    r->pos += len;
    return len;
  }
  return TakeRawSlow(r, dst, len);
}

// TreeReaderGet for a take that reaches a block's end: the block's tail,
// its check word, and on across further blocks.
static uint32_t GetAcrossBlocks(TreeReader* r, uint8_t* d, uint32_t len) {
  uint32_t got = 0;
  while (r->block_size != 0 && r->checking &&
         static_cast<uint64_t>(r->block_fill) + len >= r->block_size) {
    if (r->block_fill > r->block_size) return got;  // refused at the header already
    uint32_t k = r->block_size - r->block_fill;
    r->checking = 0;
    uint32_t n = k != 0 ? TakeRaw(r, d, k) : 0;
    FoldCrc(r);
    uint32_t noted = r->crc;
    r->checking = 1;
    r->block_fill = 0;
    if (n != k) return got + n;
    d += k;
    len -= k;
    got += k;
    uint8_t word[4];
    if (TakeRaw(r, word, 4) != 4) return got;
    if (GetLe32(word) != noted) {
      Refused(r, "check word mismatch");
      return got;
    }
    RestartCrc(r);
    r->block_fill = 0;
    if (len == 0) return got;
  }
  return got + TakeRaw(r, d, len);
}

// The common take: inside one block and inside the buffer, leaving a byte
// behind it. Everything else goes the long way.
static inline uint32_t Get(TreeReader* r, void* dst, uint32_t len) {
  if ((r->block_size == 0 || static_cast<uint64_t>(r->block_fill) + len < r->block_size) &&
      static_cast<uint64_t>(r->pos) + len < r->end) {
    memcpy(dst, r->buffer + r->pos, len);
    Account(r, len);
    r->pos += len;
    return len;
  }
  return GetAcrossBlocks(r, static_cast<uint8_t*>(dst), len);
}

uint32_t TreeReaderGet(TreeReader* r, void* dst, uint32_t len) {
  if (len == 0) return 0;
  return Get(r, dst, len);
}

int TreeReaderPeek(TreeReader* r) {
  if (r->pos >= r->end) {
    // Only before the first read can the buffer be empty with data to come.
    if (!Refill(r) || r->pos >= r->end) return SERIAL_NO_BYTE;
  }
  return r->buffer[r->pos];
}

uint32_t TreeReaderFinish(TreeReader* r) {
  FoldCrc(r);
  if (r->block_size != 0 && r->block_fill != 0 && r->crc != kCrc32Preset) {
    uint32_t noted = r->crc;
    r->block_fill = 0;
    uint8_t word[4];
    if (TakeRaw(r, word, 4) != 4) return 0;
    if (GetLe32(word) != noted) return Refused(r, "check word mismatch in the last block");
  }
  return r->total;
}

static inline bool Take(TreeReader* r, void* dst, uint32_t n) { return n == 0 || Get(r, dst, n) == n; }

static inline bool TakeU16(TreeReader* r, uint32_t* v) {
  uint8_t b[2];
  if (!Take(r, b, 2)) return false;
  *v = GetLe16(b);
  return true;
}

static inline bool TakeU32(TreeReader* r, uint32_t* v) {
  uint8_t b[4];
  if (!Take(r, b, 4)) return false;
  *v = GetLe32(b);
  return true;
}

static void* Alloc(uint32_t n) { return tree_alloc != nullptr ? tree_alloc(n) : nullptr; }

// Alloc, recording an out-of-memory refusal when it fails.
static void* AllocOrRefuse(TreeReader* r, uint32_t n) {
  void* p = Alloc(n);
  if (p == nullptr) OutOfMemory(r, "no memory for a value of the tree");
  return p;
}

int SerialReadScalar(TreeReader* r, uint32_t type, void* value) {
  if (value == nullptr) return 0;
  uint8_t* area = static_cast<uint8_t*>(value);
  uint32_t width = WidthOf(r, type);
  if (width != 0) return Take(r, area, width) ? 1 : 0;
  switch (type) {
    case PT_BOOL: {
      uint8_t b;
      if (!Take(r, &b, 1)) return 0;
      uint32_t word = b;  // taken as it comes, not folded to 0 or 1
      memcpy(area, &word, 4);
      return 1;
    }
    case PT_STRING: {
      uint32_t n;
      if (!TakeU16(r, &n)) return 0;
      if (n == SERIAL_NULL_TEXT) return 1;
      char* text = static_cast<char*>(AllocOrRefuse(r, n + 1));
      if (text == nullptr) return 0;
      StorePtr(area, text);
      if (!Take(r, text, n)) {
        text[0] = 0;
        return 0;
      }
      text[n] = 0;
      return 1;
    }
    case PT_WSTRING: {
      uint32_t n;
      if (!TakeU16(r, &n)) return 0;
      if (n == SERIAL_NULL_TEXT) return 1;
      uint8_t* text = static_cast<uint8_t*>(AllocOrRefuse(r, n + 2));
      if (text == nullptr) return 0;
      StorePtr(area, reinterpret_cast<uint16_t*>(text));
      if (!Take(r, text, n)) {
        text[0] = text[1] = 0;
        return 0;
      }
      // An odd last byte is dropped by the terminator unit.
      uint32_t at = (n / 2) * 2;
      text[at] = text[at + 1] = 0;
      return 1;
    }
    case PT_BYTES: {
      TreeBytes b = {0, nullptr};
      memcpy(area, &b, sizeof b);
      uint32_t n;
      if (!TakeU16(r, &n)) return 0;
      if (n != 0) {
        b.data = static_cast<uint8_t*>(AllocOrRefuse(r, n));
        if (b.data == nullptr) return 0;
        b.size = n;
        memcpy(area, &b, sizeof b);
        if (!Take(r, b.data, n)) return 0;
      }
      return 1;
    }
    default:
      return Refused(r, "a value of a type without a wire form");
  }
}

int SerialReadArray(TreeReader* r, TreeProp* rec) {
  if (rec == nullptr || !IdIsArray(rec->id)) return 0;
  uint32_t type = IdType(rec->id);
  if (type == PT_EMPTY) return Refused(r, "an array of type 0");
  uint32_t count, grow_by;
  if (!TakeU16(r, &count) || !TakeU16(r, &grow_by)) return 0;
  TreeArray& a = rec->v.array;
  if (count == 0) {
    a.grow_by = static_cast<uint16_t>(grow_by);
    return 1;
  }
  // Only empty arrays of types without elements are taken.
  if (!HasElementForm(type) && type != PT_BOOL) {
    return Refused(r, "array elements of a type without a wire form");
  }
  // The storage holds exactly the elements the stream brings: sized by the
  // stored growth step, a one-element record could claim 0xFFFF slots. The
  // step is kept for later growth, so a save writes it back unchanged.
  a.grow_by = 1;
  const bool grown = TreeGrowArray(rec, count) != 0;
  a.grow_by = static_cast<uint16_t>(grow_by);
  if (!grown) return OutOfMemory(r, "no memory for array elements");
  a.count = count;
  if (HasElementForm(type)) {
    for (uint32_t i = 0; i < count; ++i) {
      if (!SerialReadScalar(r, type, a.elements + static_cast<size_t>(i) * a.elem_size)) return 0;
    }
    return 1;
  }
  uint32_t n = (count + 7) / 8;
  uint8_t local[SERIAL_BOOL_STACK_BYTES];
  uint8_t* packed = local;
  if (n > SERIAL_BOOL_STACK_BYTES) {
    packed = static_cast<uint8_t*>(AllocOrRefuse(r, n));
    if (packed == nullptr) return 0;
  }
  bool ok = Take(r, packed, n);
  if (ok) {
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t word = (packed[i / 8] >> (i % 8)) & 1u;
      memcpy(a.elements + static_cast<size_t>(i) * a.elem_size, &word, 4);
    }
  }
  if (packed != local) tree_free(packed);
  return ok ? 1 : 0;
}

int SerialReadProp(TreeReader* r, TreeProp* rec) {
  if (rec == nullptr) return 0;
  if (IdIsArray(rec->id)) return SerialReadArray(r, rec);
  uint32_t type = IdType(rec->id);
  if (type == PT_VOID) return 1;
  if (WidthOf(r, type) == 0 && type != PT_BOOL && type != PT_STRING && type != PT_WSTRING &&
      type != PT_BYTES) {
    return Refused(r, "a value of a type without a wire form");
  }
  return SerialReadScalar(r, type, ValueArea(rec));
}

// A value whose bytes lie whole in the buffer, inside the current check
// block, handed to the tree engine as the record is made: a text or byte
// block is then kept in the record's own block (or, in a load's arena,
// right behind it), one allocation fewer per value, and a scalar is stored
// without a second pass over the record. `taken` is 0 when the value must
// be read the long way.
struct PeekedValue {
  uintptr_t value;  // the bytes in the buffer, or 0 (a null text, no bytes)
  uint32_t len;     // the engine's length: units with the terminator, or bytes
  uint32_t taken;   // stream bytes of the value (length and bytes)
};

// The bytes at the read position when `n` of them lie in the buffer with one
// to spare (so a byte is left to peek at) and inside the current block;
// otherwise null.
static inline const uint8_t* Span(const TreeReader* r, uint32_t n) {
  if ((r->block_size != 0 && static_cast<uint64_t>(r->block_fill) + n >= r->block_size) ||
      static_cast<uint64_t>(r->pos) + n >= r->end) {
    return nullptr;
  }
  return r->buffer + r->pos;
}

// Takes n bytes that Span has shown to be there.
static inline void Advance(TreeReader* r, uint32_t n) {
  Account(r, n);
  r->pos += n;
}

// Looks at the value of a scalar, text or byte block record of `id`
// without taking it. Leaves *t as it is (taken 0) for other records and for
// a value not held whole in one span. The value is what SerialReadScalar
// makes of the same bytes: a null text, or the bytes with a terminator (a
// wide text's odd last byte dropped); no bytes, or the bytes.
static inline void PeekValue(const TreeReader* r, uint32_t id, PeekedValue* t) {
  const uint32_t type = IdType(id);
  if (IdIsArray(id)) return;
  const uint32_t width = WidthOf(r, type);
  if (width != 0 || type == PT_BOOL) {
    // A scalar goes to the engine as TreeWriteValue takes it: the value
    // itself up to 4 bytes (copied as it lies, so the record holds the
    // stream's bytes), else a pointer to its bytes.
    const uint32_t wire = width != 0 ? width : 1;
    const uint8_t* p = Span(r, wire);
    if (p == nullptr) return;
    if (width > 4) {
      *t = PeekedValue{reinterpret_cast<uintptr_t>(p), width, width};
    } else if (width == 4) {
      uint32_t v;
      memcpy(&v, p, 4);
      *t = PeekedValue{v, 4, 4};
    } else if (width == 2) {
      uint16_t v;
      memcpy(&v, p, 2);
      *t = PeekedValue{v, 2, 2};
    } else {
      // One byte: PT_BOOL's word takes it as it comes, not folded to 0 or 1.
      *t = PeekedValue{p[0], width != 0 ? 1u : 4u, 1};
    }
    return;
  }
  if (type != PT_STRING && type != PT_WSTRING && type != PT_BYTES) return;
  const uint8_t* p = Span(r, 2);
  if (p == nullptr) return;
  const uint32_t n = GetLe16(p);
  if (type == PT_BYTES) {
    if (n == 0) {
      *t = PeekedValue{0, 0, 2};
    } else if (Span(r, 2 + n) != nullptr) {
      *t = PeekedValue{reinterpret_cast<uintptr_t>(p + 2), n, 2 + n};
    }
    return;
  }
  if (n == SERIAL_NULL_TEXT) {
    *t = PeekedValue{0, 0, 2};
    return;
  }
  if (Span(r, 2 + n) == nullptr) return;
  const uint32_t len = type == PT_STRING ? n + 1 : n / 2 + 1;
  *t = PeekedValue{reinterpret_cast<uintptr_t>(p + 2), len, 2 + n};
}

// A text or byte block property not held whole in one span: its length is
// taken first, so that the record is made with room for the bytes, which
// are then taken into it (in a load's arena, beside the record). The
// value is what SerialReadScalar makes of the same bytes. Null, said in
// r->why, when the stream or memory fails.
static TreeProp* ReadBlockProp(TreeReader* r, TreeNode* node, uint32_t id) {
  const uint32_t type = IdType(id);
  uint32_t n;
  if (!TakeU16(r, &n)) return nullptr;
  const bool none = type == PT_BYTES ? n == 0 : n == SERIAL_NULL_TEXT;
  // Room for the bytes and a text's terminator (a wide text's odd last
  // byte is dropped by it).
  const uint32_t room = type == PT_BYTES ? n : type == PT_STRING ? n + 1 : n + 2;
  uint8_t* data = nullptr;
  TreeProp* rec = none ? TreeAddNewProp(node, id, 0, 0) : TreeAddNewPropRoom(node, id, room, &data);
  if (rec == nullptr) {
    OutOfMemory(r, "no memory for a property record");
    return nullptr;
  }
  if (none) return rec;
  if (type != PT_BYTES) {
    data[0] = 0;
    data[room - 1] = 0;
    if (type == PT_WSTRING) data[1] = data[room - 2] = 0;
  }
  if (!Take(r, data, n)) {
    if (type != PT_BYTES) data[0] = data[1 < room - 1 ? 1 : 0] = 0;
    return nullptr;
  }
  if (type == PT_WSTRING) {
    const uint32_t at = (n / 2) * 2;
    data[at] = data[at + 1] = 0;
  }
  return rec;
}

// Text and byte block records, whose values point to blocks of their own.
static inline bool TakesBlock(uint32_t id) {
  const uint32_t type = IdType(id);
  return !IdIsArray(id) && (type == PT_STRING || type == PT_WSTRING || type == PT_BYTES);
}

// The per-node filter of property ids in ReadNodeHead: 512 bits.
static constexpr uint32_t kSeenWords = 8;
static inline uint32_t SeenBit(uint32_t id) { return (id * 0x9E3779B1u) >> (32 - 9); }

// Flags, own record and properties of one node record, made as the next
// child of `parent`. *made receives the node as soon as it exists.
static bool ReadNodeHead(TreeReader* r, TreeNode* parent, TreeNode** made, uint32_t* flags_out) {
  uint8_t flags;
  if (!Take(r, &flags, 1)) return false;
  if ((flags & SERIAL_FLAGS_RESERVED) != 0) {
    Refuse(r->why, kLayerTreeStream, r->total - 1, "reserved node flag bits set");
    return false;
  }
  // A start node with a sibling list would make further roots that nobody
  // receives.
  if (parent == nullptr && (flags & SERIAL_FLAG_SIBLINGS) != 0) {
    return Refused(r, "the start node has a sibling list");
  }
  uint32_t id;
  if (!TakeU32(r, &id)) return false;
  id &= PID_COMPARE_MASK;
  PeekedValue own = {0, 0, 0};
  if ((flags & SERIAL_FLAG_OWN_VALUE) != 0) PeekValue(r, id, &own);
  TreeNode* node = TreeCreateNodeIn(r->arena, parent, nullptr, id, own.value, own.len);
  if (node == nullptr) {
    // The engine refuses a sibling id twice; anything else is memory.
    const PropId one[2] = {id, 0};
    if (parent != nullptr && TreeFindNode(parent, one) != nullptr) {
      return Refused(r, "two sibling nodes share an id");
    }
    return OutOfMemory(r, "no memory for a tree node");
  }
  *made = node;
  if (own.taken != 0) {
    Advance(r, own.taken);
  } else if ((flags & SERIAL_FLAG_OWN_VALUE) != 0 && !SerialReadProp(r, &node->own)) {
    return false;
  }
  // Ids seen in this node, one bit per hash of the id: a clear bit proves
  // the id new, so only a set bit (a repeat, or another id with the same
  // hash) asks the node. Searching the node for every id walked its list
  // (a registry key holds three records per value, below the node's index
  // threshold), a fifth of a registry load.
  uint64_t seen[kSeenWords] = {};
  // Each property takes at least its 4 id bytes, so the stream bounds this.
  for (;;) {
    if (!TakeU32(r, &id)) return false;
    id &= PID_COMPARE_MASK;
    if (id == PID_SELF) break;
    const uint32_t bit = SeenBit(id);
    uint64_t& word = seen[bit / 64];
    const uint64_t mask = uint64_t{1} << (bit % 64);
    TreeProp* rec = nullptr;
    PeekedValue text = {0, 0, 0};
    if ((word & mask) == 0 || TreeFindProp(node, nullptr, id) == nullptr) {
      PeekValue(r, id, &text);
      if (text.taken == 0 && TakesBlock(id)) {
        // Ids of these types are never reserved: a null record is a
        // failure already said.
        word |= mask;
        if (ReadBlockProp(r, node, id) == nullptr) return false;
        continue;
      }
      rec = TreeAddNewProp(node, id, text.value, text.len);
    }
    word |= mask;
    if (rec == nullptr) {
      if (id == 0 || id == PID_OWN_VALUE || TreeFindProp(node, nullptr, id) != nullptr) {
        return Refused(r, "a property id that is reserved or repeated in its node");
      }
      return OutOfMemory(r, "no memory for a property record");
    }
    if (text.taken != 0) {
      Advance(r, text.taken);
    } else if (!SerialReadProp(r, rec)) {
      return false;
    }
  }
  *flags_out = flags;
  return true;
}

namespace {

// One pending node record: its children (stage 0) and then its sibling list
// (stage 1) are still to come.
struct ReadFrame {
  TreeNode* node;
  uint32_t flags;
  uint32_t stage;
};

struct ReadStack {
  ReadFrame* frames;
  uint32_t count;
  uint32_t capacity;
};

bool Push(ReadStack* s, TreeNode* node, uint32_t flags, Refusal* why) {
  if (s->count == s->capacity) {
    uint32_t cap = s->capacity != 0 ? s->capacity * 2 : 64;
    REFUSE_IF(cap <= s->capacity || static_cast<uint64_t>(cap) * sizeof(ReadFrame) > UINT32_MAX, why,
              kLayerLimit, kRefusalNoOffset, "nesting deeper than the read stack can count");
    ReadFrame* grown = static_cast<ReadFrame*>(Alloc(static_cast<uint32_t>(cap * sizeof(ReadFrame))));
    REFUSE_IF(grown == nullptr, why, kLayerNoMemory, kRefusalNoOffset, "no memory for the read stack");
    if (s->count != 0) memcpy(grown, s->frames, s->count * sizeof(ReadFrame));
    if (s->frames != nullptr) tree_free(s->frames);
    s->frames = grown;
    s->capacity = cap;
  }
  s->frames[s->count++] = ReadFrame{node, flags, 0};
  return true;
}

}  // namespace

uint32_t SerialReadNode(TreeReader* r, TreeNode* parent, TreeNode** out) {
  if (out != nullptr) *out = nullptr;
  uint32_t start_total = r->total;
  TreeNode* top = nullptr;
  uint32_t flags = 0;
  bool ok = ReadNodeHead(r, parent, &top, &flags);
  if (out != nullptr) *out = top;
  if (!ok) return 0;
  ReadStack s = {nullptr, 0, 0};
  ok = Push(&s, top, flags, r->why);
  while (ok && s.count != 0) {
    ReadFrame f = s.frames[s.count - 1];
    TreeNode* child_parent;
    if (f.stage == 0) {
      s.frames[s.count - 1].stage = 1;
      if ((f.flags & SERIAL_FLAG_CHILDREN) == 0) continue;
      child_parent = f.node;
    } else if ((f.flags & SERIAL_FLAG_SIBLINGS) != 0) {
      int next = TreeReaderPeek(r);
      if (next == SERIAL_NO_BYTE) {
        ok = Refused(r, "a sibling list without its end byte");
        break;
      }
      if (next == SERIAL_SIBLING_LIST_END) {
        uint8_t end;
        ok = Take(r, &end, 1);
        --s.count;
        continue;
      }
      // Each sibling becomes the next child of this node's parent.
      child_parent = f.node->parent;
    } else {
      --s.count;
      continue;
    }
    TreeNode* made = nullptr;
    ok = ReadNodeHead(r, child_parent, &made, &flags) && Push(&s, made, flags, r->why);
  }
  if (s.frames != nullptr) tree_free(s.frames);
  if (!ok) return 0;
  uint32_t taken = r->total - start_total;
  return taken != 0 ? taken : 1;
}

// Header fields' offsets in the stream, for refusals.
static constexpr uint32_t kVersionOffset = 2;
static constexpr uint32_t kBlockSizeOffset = 2 + 4;

// Reads and checks the stream header. 1 or 0 (said in r->why).
static int ReadStreamHeader(TreeReader* r, uint32_t* version, uint32_t* block_size) {
  uint32_t magic = 0;
  if (!TakeU16(r, &magic)) return 0;
  REFUSE_IF(magic != SERIAL_MAGIC, r->why, kLayerTreeStream, 0, "no tree stream magic");
  if (!TakeU32(r, version)) return 0;
  REFUSE_IF(*version != SERIAL_VERSION, r->why, kLayerTreeStream, kVersionOffset,
            "unknown tree stream version");
  if (!TakeU32(r, block_size)) return 0;
  // The 10 header bytes already count toward the first block; a smaller
  // block size has no room for them.
  REFUSE_IF(*block_size != 0 && *block_size < SERIAL_HEADER_SIZE, r->why, kLayerTreeStream,
            kBlockSizeOffset, "check block size smaller than the stream header");
  return 1;
}

TreeNode* SerialReadTree(SerialOptions* options, void* buffer, uint32_t size, uint32_t* total,
                         Refusal* why) {
  if (buffer == nullptr || size == 0) return nullptr;
  SerialOptions none = {0, nullptr, nullptr, 0, nullptr, nullptr, 0};
  if (options == nullptr) options = &none;
  TreeReader r;
  TreeReaderInit(&r, buffer, size, options->io, options->io_ctx);
  r.why = why;
  r.limit = options->max_bytes;
  TreeNode* root = nullptr;
  bool ok = false;
  if (r.limit != 0 && r.received > r.limit) {
    Refuse(why, kLayerLimit, 0, "the decoded stream is longer than the decoded-size limit");
    if (total != nullptr) *total = 0;
    return nullptr;
  }
  uint32_t block_size = 0;
  if (ReadStreamHeader(&r, &options->version, &block_size)) {
    r.block_size = block_size;
    RestartCrc(&r);
    // The tree's nodes and cells come from one arena, laid out in the order
    // they are read, and go back with the tree a few large blocks at a time.
    r.arena = TreeArenaOpen();
    if (r.arena == nullptr) {
      OutOfMemory(&r, "no memory for a tree node");
    } else {
      ok = SerialReadNode(&r, nullptr, &root) != 0 && TreeReaderFinish(&r) != 0;
    }
  }
  if (!ok && root != nullptr) {
    TreeDeleteNode(root, nullptr);
    root = nullptr;
  }
  TreeArenaSeal(r.arena);
  if (total != nullptr) *total = r.total;
  return ok ? root : nullptr;
}
