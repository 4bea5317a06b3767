// Tree stream writer: turns a node and its subtree into the stream format of
// serial/serial.h, inserting a check word after every block, and hands the
// stream on in buffer-sized pieces.
#include <string.h>

#include "serial/internal.h"
#include "serial/serial.h"
#include "base/crc32.h"

using namespace serial_internal;

uint32_t SerialCrcUpdate(uint32_t len, const void* data, uint32_t reg) {
  return Crc32Update(reg, data, len);
}

int SerialIdPasses(const PropId* include, const PropId* exclude, PropId id) {
  uint32_t want = id & PID_COMPARE_MASK;
  if (include != nullptr) {
    bool found = false;
    for (const PropId* p = include; *p != 0; ++p) {
      if ((*p & PID_COMPARE_MASK) == want) {
        found = true;
        break;
      }
    }
    if (!found) return 0;
  }
  if (exclude != nullptr) {
    for (const PropId* p = exclude; *p != 0; ++p) {
      if ((*p & PID_COMPARE_MASK) == want) return 0;
    }
  }
  return 1;
}

void TreeWriterInit(TreeWriter* w, void* buffer, uint32_t size, StreamIoFn flush,
                    StreamContext* flush_ctx) {
  w->buffer = static_cast<uint8_t*>(buffer);
  w->buffer_size = size;
  w->total = 0;
  w->fill = 0;
  w->crc = kCrc32Preset;
  w->crc_from = 0;
  w->block_fill = 0;
  w->block_size = SERIAL_BLOCK_SIZE;
  w->flush = flush;
  w->flush_ctx = flush_ctx;
  for (uint32_t t = 0; t <= PID_TYPE_MASK; ++t) w->wire_width[t] = static_cast<uint8_t>(WireFixedWidth(t));
}

// The wire width of `type` from the writer's table (types past the id's type
// field have none).
static inline uint32_t WidthOf(const TreeWriter* w, uint32_t type) {
  return type <= PID_TYPE_MASK ? w->wire_width[type] : 0;
}

// The check register runs over the block's bytes where they lie in the
// buffer, in long stretches (up to a check word or a full buffer) rather
// than per small write: brings it up to buffer offset `end`.
static void CatchUpCrc(TreeWriter* w, uint32_t end) {
  if (w->block_size != 0 && end > w->crc_from) {
    w->crc = SerialCrcUpdate(end - w->crc_from, w->buffer + w->crc_from, w->crc);
  }
  w->crc_from = end;
}

// Appends n bytes to the buffer, handing the buffer on whenever it is full
// and more bytes arrive. A full buffer waits for the next byte (or the
// finish), so every flushed piece but the last is exactly buffer_size bytes.
// `checked`: the bytes belong to the current block (a check word does not).
static bool Buffer(TreeWriter* w, const uint8_t* p, uint32_t n, bool checked) {
  if (static_cast<uint64_t>(w->total) + n > UINT32_MAX) return false;
  if (!checked) CatchUpCrc(w, w->fill);
  while (static_cast<uint64_t>(w->fill) + n > w->buffer_size) {
    uint32_t fits = w->buffer_size - w->fill;
    if (fits != 0) memcpy(w->buffer + w->fill, p, fits);
    if (checked) CatchUpCrc(w, w->buffer_size);
    if (w->flush == nullptr) return false;
    uint32_t taken = 0;
    if (!w->flush(w->buffer, w->buffer_size, &taken, w->flush_ctx)) return false;
    if (taken < w->buffer_size) return false;
    p += fits;
    n -= fits;
    w->total += fits;
    w->fill = 0;
    w->crc_from = 0;
  }
  if (n != 0) memcpy(w->buffer + w->fill, p, n);
  w->fill += n;
  w->total += n;
  if (!checked) w->crc_from = w->fill;
  return true;
}

static bool PutCheckWord(TreeWriter* w) {
  uint8_t word[4];
  CatchUpCrc(w, w->fill);
  PutLe32(word, w->crc);
  if (!Buffer(w, word, 4, false)) return false;
  w->crc = kCrc32Preset;
  w->block_fill = 0;
  return true;
}

uint32_t TreeWriterPut(TreeWriter* w, const void* data, uint32_t len) {
  if (len == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t taken = 0;
  // A put that crosses a block end is split there; the block's check word
  // goes out before the rest. One that ends exactly at a block end leaves the
  // word for the next put or the finish.
  while (w->block_size != 0 && static_cast<uint64_t>(w->block_fill) + len > w->block_size) {
    uint32_t k = w->block_size - w->block_fill;
    if (k != 0) {
      w->block_fill += k;
      if (!Buffer(w, p, k, true)) return taken;
      p += k;
      len -= k;
      taken += k;
    }
    if (!PutCheckWord(w)) return taken;
  }
  if (w->block_size != 0) w->block_fill += len;
  if (!Buffer(w, p, len, true)) return taken;
  return taken + len;
}

uint32_t TreeWriterFinish(TreeWriter* w) {
  // Resetting block_fill first keeps the last word single and whole, right
  // behind the last data byte, even when the last block is full.
  w->block_fill = 0;
  uint8_t word[4];
  CatchUpCrc(w, w->fill);
  PutLe32(word, w->crc);
  if (TreeWriterPut(w, word, 4) != 4) return 0;
  if (w->flush != nullptr) {
    uint32_t taken = 0;
    if (!w->flush(w->buffer, w->fill, &taken, w->flush_ctx)) return 0;
    if (taken != w->fill) return 0;
    w->fill = 0;
  }
  return w->total;
}

// Room for n more bytes at the buffer's fill point when they stay inside the
// current block and the buffer: the common case, written in place with no
// block split, check word or flush to handle. Null when TreeWriterPut must
// take them. Leaves the writer as TreeWriterPut would after Advance(n).
static inline uint8_t* Room(TreeWriter* w, uint32_t n) {
  if (w->block_size != 0 && n > w->block_size - w->block_fill) return nullptr;
  if (n > w->buffer_size - w->fill || n > UINT32_MAX - w->total) return nullptr;
  return w->buffer + w->fill;
}

static inline void Advance(TreeWriter* w, uint32_t n) {
  w->fill += n;
  w->total += n;
  if (w->block_size != 0) w->block_fill += n;
}

static inline bool PutBytes(TreeWriter* w, const void* p, uint32_t n) {
  if (n == 0) return true;
  if (uint8_t* at = Room(w, n)) {
    memcpy(at, p, n);
    Advance(w, n);
    return true;
  }
  return TreeWriterPut(w, p, n) == n;
}

static inline bool PutU8(TreeWriter* w, uint32_t v) {
  uint8_t b = static_cast<uint8_t>(v);
  return PutBytes(w, &b, 1);
}

static inline bool PutU16(TreeWriter* w, uint32_t v) {
  uint8_t b[2];
  PutLe16(b, static_cast<uint16_t>(v));
  return PutBytes(w, b, 2);
}

static inline bool PutU32(TreeWriter* w, uint32_t v) {
  uint8_t b[4];
  PutLe32(b, v);
  return PutBytes(w, b, 4);
}

// Wide text units at `at`, least significant byte first: on a little-endian
// host the units' own bytes.
static inline void StoreUnits(uint8_t* at, const uint16_t* text, uint32_t units) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  memcpy(at, text, 2 * static_cast<size_t>(units));
#else
  for (uint32_t i = 0; i < units; ++i) PutLe16(at + 2 * i, text[i]);
#endif
}

// Wide text units in little-endian order, staged in stretches so a long
// text costs a put per stretch rather than per unit.
static bool PutUnits(TreeWriter* w, const uint16_t* text, uint32_t units) {
  if (uint8_t* at = Room(w, 2 * units)) {
    StoreUnits(at, text, units);
    Advance(w, 2 * units);
    return true;
  }
  uint8_t stage[256];
  while (units != 0) {
    const uint32_t k = units < sizeof stage / 2 ? units : sizeof stage / 2;
    StoreUnits(stage, text, k);
    if (!PutBytes(w, stage, 2 * k)) return false;
    text += k;
    units -= k;
  }
  return true;
}

// Bytes of a text up to its terminator, or SERIAL_MAX_TEXT_BYTES + 1 when
// it is longer than the wire form allows (nothing past that is read).
static inline uint32_t TextBytes(const char* text) {
  const void* end = memchr(text, 0, SERIAL_MAX_TEXT_BYTES + 1);
  return end != nullptr ? static_cast<uint32_t>(static_cast<const char*>(end) - text)
                        : SERIAL_MAX_TEXT_BYTES + 1;
}

static inline uint32_t TextUnits(const uint16_t* text) {
  const uint32_t max_units = SERIAL_MAX_TEXT_BYTES / 2;
  uint32_t units = 0;
  while (units <= max_units && text[units] != 0) ++units;
  return units;
}

int SerialWriteScalar(TreeWriter* w, uint32_t type, const void* value) {
  if (value == nullptr) return 0;
  uint32_t width = WidthOf(w, type);
  if (width != 0) return PutBytes(w, value, width) ? 1 : 0;
  switch (type) {
    case PT_VOID:
      return 1;
    case PT_BOOL: {
      uint32_t word;
      memcpy(&word, value, 4);
      return PutU8(w, word != 0 ? 1 : 0) ? 1 : 0;
    }
    case PT_STRING: {
      const char* text = LoadPtr<const char>(value);
      if (text == nullptr) return PutU16(w, SERIAL_NULL_TEXT) ? 1 : 0;
      const uint32_t n = TextBytes(text);
      if (n > SERIAL_MAX_TEXT_BYTES) return 0;
      return PutU16(w, n) && PutBytes(w, text, n) ? 1 : 0;
    }
    case PT_WSTRING: {
      const uint16_t* text = LoadPtr<const uint16_t>(value);
      if (text == nullptr) return PutU16(w, SERIAL_NULL_TEXT) ? 1 : 0;
      const uint32_t units = TextUnits(text);
      if (units > SERIAL_MAX_TEXT_BYTES / 2) return 0;
      return PutU16(w, 2 * units) && PutUnits(w, text, units) ? 1 : 0;
    }
    case PT_BYTES: {
      TreeBytes b;
      memcpy(&b, value, sizeof b);
      if (b.size > SERIAL_MAX_BYTES) return 0;
      if (b.size != 0 && b.data == nullptr) return 0;
      return PutU16(w, b.size) && PutBytes(w, b.data, b.size) ? 1 : 0;
    }
    default:
      return 0;  // no wire form
  }
}

// A scalar record (id, then the value) written in place when it fits the
// current block and the buffer whole; false leaves the writer untouched, for
// the general path to write (or refuse) the record piece by piece.
static inline bool PutScalarRecordInPlace(TreeWriter* w, uint32_t id, uint32_t type,
                                          const uint8_t* value) {
  const uint32_t width = WidthOf(w, type);
  if (width != 0) {
    uint8_t* at = Room(w, 4 + width);
    if (at == nullptr) return false;
    PutLe32(at, id);
    memcpy(at + 4, value, width);
    Advance(w, 4 + width);
    return true;
  }
  const uint8_t* data;
  uint32_t n;
  switch (type) {
    case PT_BOOL: {
      uint8_t* at = Room(w, 5);
      if (at == nullptr) return false;
      uint32_t word;
      memcpy(&word, value, 4);
      PutLe32(at, id);
      at[4] = word != 0 ? 1 : 0;
      Advance(w, 5);
      return true;
    }
    case PT_STRING: {
      const char* text = LoadPtr<const char>(value);
      if (text == nullptr) return false;
      n = TextBytes(text);
      if (n > SERIAL_MAX_TEXT_BYTES) return false;
      data = reinterpret_cast<const uint8_t*>(text);
      break;
    }
    case PT_BYTES: {
      TreeBytes b;
      memcpy(&b, value, sizeof b);
      if (b.size > SERIAL_MAX_BYTES || b.data == nullptr) return false;
      n = b.size;
      data = static_cast<const uint8_t*>(b.data);
      break;
    }
    case PT_WSTRING: {
      const uint16_t* text = LoadPtr<const uint16_t>(value);
      if (text == nullptr) return false;
      const uint32_t units = TextUnits(text);
      if (units > SERIAL_MAX_TEXT_BYTES / 2) return false;
      uint8_t* at = Room(w, 6 + 2 * units);
      if (at == nullptr) return false;
      PutLe32(at, id);
      PutLe16(at + 4, static_cast<uint16_t>(2 * units));
      StoreUnits(at + 6, text, units);
      Advance(w, 6 + 2 * units);
      return true;
    }
    default:
      return false;
  }
  uint8_t* at = Room(w, 6 + n);
  if (at == nullptr) return false;
  PutLe32(at, id);
  PutLe16(at + 4, static_cast<uint16_t>(n));
  memcpy(at + 6, data, n);
  Advance(w, 6 + n);
  return true;
}

int SerialWriteArray(TreeWriter* w, const TreeProp* rec) {
  if (rec == nullptr || !IdIsArray(rec->id)) return 0;
  uint32_t type = IdType(rec->id);
  const TreeArray& a = rec->v.array;
  if (type == PT_VOID || a.count > SERIAL_MAX_ELEMENTS) return 0;
  // The reader refuses arrays of type 0 and non-empty arrays of types
  // without an element form; writing them would give an image that never
  // loads again.
  if (type == PT_EMPTY) return 0;
  if (!HasElementForm(type) && type != PT_BOOL && a.count != 0) return 0;
  if (a.count != 0 && a.elements == nullptr) return 0;
  if (!PutU32(w, rec->id & PID_COMPARE_MASK) || !PutU16(w, a.count) || !PutU16(w, a.grow_by)) {
    return 0;
  }
  // Fixed-width elements packed in their slots are their own wire bytes.
  const uint32_t width = WidthOf(w, type);
  if (width != 0 && a.elem_size == width) {
    return PutBytes(w, a.elements, a.count * width) ? 1 : 0;
  }
  if (HasElementForm(type)) {
    for (uint32_t i = 0; i < a.count; ++i) {
      if (!SerialWriteScalar(w, type, a.elements + static_cast<size_t>(i) * a.elem_size)) return 0;
    }
    return 1;
  }
  if (type == PT_BOOL) {
    uint32_t n = (a.count + 7) / 8;
    uint8_t local[SERIAL_BOOL_STACK_BYTES];
    uint8_t* packed = local;
    if (n > SERIAL_BOOL_STACK_BYTES) {
      if (tree_alloc == nullptr) return 0;
      packed = static_cast<uint8_t*>(tree_alloc(n));
      if (packed == nullptr) return 0;
    }
    memset(packed, 0, n);
    for (uint32_t i = 0; i < a.count; ++i) {
      uint32_t word;
      memcpy(&word, a.elements + static_cast<size_t>(i) * a.elem_size, 4);
      if (word != 0) packed[i / 8] = static_cast<uint8_t>(packed[i / 8] | (1u << (i % 8)));
    }
    bool ok = PutBytes(w, packed, n);
    if (packed != local) tree_free(packed);
    return ok ? 1 : 0;
  }
  return 1;  // an empty array of a type without elements: the id and header only
}

int SerialWriteProp(TreeWriter* w, const TreeProp* rec) {
  if (rec == nullptr) return 0;
  if (IdIsArray(rec->id)) return SerialWriteArray(w, rec);
  const uint32_t type = IdType(rec->id);
  if (PutScalarRecordInPlace(w, rec->id & PID_COMPARE_MASK, type, ValueArea(rec))) return 1;
  if (!PutU32(w, rec->id & PID_COMPARE_MASK)) return 0;
  return SerialWriteScalar(w, type, ValueArea(rec));
}

// Flags byte, own record, properties and end marker of one node.
static bool WriteNodeHead(TreeWriter* w, const TreeNode* n, bool sibling_list, const PropId* include,
                          const PropId* exclude) {
  const TreeProp* own = &n->own;
  // An own id equal to the end marker would read back as a node whose
  // properties end at once, a different tree: refuse it.
  if ((own->id & PID_COMPARE_MASK) == PID_SELF) return false;
  uint32_t flags = 0;
  if (SerialIdPasses(include, exclude, PID_OWN_VALUE)) flags |= SERIAL_FLAG_OWN_VALUE;
  if (n->first_child != nullptr) flags |= SERIAL_FLAG_CHILDREN;
  if (sibling_list) flags |= SERIAL_FLAG_SIBLINGS;
  if (!PutU8(w, flags)) return false;
  if (flags & SERIAL_FLAG_OWN_VALUE) {
    if (!SerialWriteProp(w, own)) return false;
  } else if (!PutU32(w, own->id & PID_COMPARE_MASK)) {
    return false;
  }
  const bool all_pass = include == nullptr && exclude == nullptr;
  bool ended = false;
  for (const PropCell* c = n->first_prop; c != nullptr; c = c->next) {
    uint32_t id = c->prop.id & PID_COMPARE_MASK;
    if (id == PID_SELF) {
      ended = true;
      break;
    }
    if ((all_pass || SerialIdPasses(include, exclude, id)) && !SerialWriteProp(w, &c->prop)) return false;
  }
  if (!ended) return false;
  return PutU32(w, PID_SELF);
}

// The record of a node holds its children after its end marker: the first
// child's record (written with the siblings switch on, so it brings its later
// siblings, each with the switch off, and then the list end byte). Walked in
// pre-order through the parent links with a depth count instead of a call
// per level, so the stack stays flat however deep the tree.
int SerialWriteNode(TreeWriter* w, const TreeNode* node, int siblings, const PropId* include,
                    const PropId* exclude) {
  if (node == nullptr) return 0;
  const TreeNode* start = node;
  const bool top_list = siblings != 0 && start->next_sibling != nullptr;
  const TreeNode* cur = start;
  bool first_in_list = true;
  size_t depth = 0;  // 0: the start node and, with the switch on, its later siblings
  for (;;) {
    bool sibling_list = first_in_list && cur->next_sibling != nullptr &&
                        (depth != 0 || (cur == start && siblings != 0));
    if (!WriteNodeHead(w, cur, sibling_list, include, exclude)) return 0;
    if (cur->first_child != nullptr) {
      cur = cur->first_child;
      first_in_list = true;
      ++depth;
      continue;
    }
    // Climb until a node has a later sibling to write.
    for (;;) {
      if (depth == 0) {
        if (top_list && cur->next_sibling != nullptr) {
          cur = cur->next_sibling;
          first_in_list = false;
          break;
        }
        if (top_list && !PutU8(w, SERIAL_SIBLING_LIST_END)) return 0;
        return 1;
      }
      if (cur->next_sibling != nullptr) {
        cur = cur->next_sibling;
        first_in_list = false;
        break;
      }
      const TreeNode* parent = cur->parent;
      if (parent == nullptr) return 0;  // a child without its parent link
      // The parent's first child announced a sibling list when it had a
      // next sibling; the list ends after the last child.
      if (parent->first_child != cur && !PutU8(w, SERIAL_SIBLING_LIST_END)) return 0;
      cur = parent;
      --depth;
    }
  }
}

int SerialWriteTree(TreeNode* node, NodePath path, SerialOptions* options, void* buffer,
                    uint32_t size, uint32_t* total) {
  if (path != nullptr) node = TreeFindNode(node, path);
  if (node == nullptr) return 0;
  const PropId* include = nullptr;
  const PropId* exclude = nullptr;
  int siblings = 1;
  StreamIoFn flush = nullptr;
  StreamContext* flush_ctx = nullptr;
  if (options != nullptr) {
    include = options->include;
    exclude = options->exclude;
    siblings = options->with_siblings != 0;
    flush = options->io;
    flush_ctx = options->io_ctx;
    options->version = SERIAL_VERSION;
  }
  if (size == 0 || buffer == nullptr) {
    if (total != nullptr) *total = 0;
    return 0;
  }
  TreeWriter w;
  TreeWriterInit(&w, buffer, size, flush, flush_ctx);
  int ok = PutU16(&w, SERIAL_MAGIC) && PutU32(&w, SERIAL_VERSION) && PutU32(&w, w.block_size);
  if (ok) {
    // The header counts toward the first block but is not covered by its
    // check word.
    w.crc = kCrc32Preset;
    w.crc_from = w.fill;
    ok = SerialWriteNode(&w, node, siblings, include, exclude);
  }
  if (ok) ok = TreeWriterFinish(&w) != 0;
  if (total != nullptr) *total = w.total;
  return ok ? 1 : 0;
}
