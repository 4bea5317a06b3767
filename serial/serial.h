// Tree serialisation: the tree stream writer and reader, and the save and
// load front-ends that wrap the stream in the filter chain behind a short
// image header.
//
//   // Save: one pass into a block that grows as it fills (serial_alloc
//   // pair; the flush passes a grow routine of its own).
//   ImageBuffer out = {nullptr, 0, nullptr, nullptr};
//   uint32_t n = SaveTreeImageOnce(root, "", &out);
//   if (n == 0) -> failed
//   ... n bytes at out.bytes ...
//   serial_free(out.bytes);
//
//   // Load: on success data->root is the new tree.
//   if (!LoadTreeImage(image, n, &registry_data)) -> refused, root untouched
//
// Contract:
// - Every operation reports failure only as 0 or null; nothing is logged.
// - The front-ends refuse to run (result 0) while the serialisation
//   allocator pair (serial/alloc_hooks.h) is empty. Work buffers come from
//   serial_alloc, tree nodes and scratch blocks from tree_alloc.
// - The writer only reads the tree; the caller keeps it unchanged meanwhile.
// - The reader builds a free-standing tree and hands it over only whole: on
//   any fault everything it built is deleted and the result is null.
// - Safety promise of the reader and the load front-end: whatever the input,
//   they never read outside the image or the work buffer, never write
//   outside the work buffer and the blocks they allocate, and never recurse
//   per tree level (depth is bounded by memory; a nesting deeper than memory
//   allows fails cleanly). Every size taken from the stream is checked
//   before use.
// - Memory bound of a load: at any moment the blocks a load holds (tree,
//   work buffer, filter chain, the image piece of LoadTreeImageFrom) total
//   at most kLoadBytesPerDecodedByte times the decoded bytes taken so far
//   plus kLoadFixedBytes. No header field,
//   count, length or growth step is trusted beyond the bytes that back it:
//   storage is sized by what the stream brings (a count's elements are
//   reserved before they are read, which the fixed part covers), and a
//   packed boolean (one bit read, one 4-byte element held) is the costliest
//   form. The stream's length, in turn, is limited by the caller (the
//   client's decoded-size limit).
// - The writer does not recurse per tree level either.
// - No locks, no globals besides the allocator, worker and load-thread
//   slots.
// - Decoding beside parsing: with the host's thread service installed
//   (SerialSetLoadThread), a load of an image of kLoadPipeMinImage bytes or
//   more makes the reading chain's first call itself (the call that places
//   the filter readers and takes their buffers), then hands the chain to a
//   thread of the host's, which runs it ahead of the parser by at most
//   kLoadPipeSlots calls of WORK_BUFFER_SIZE bytes. The chain is asked for
//   the same calls in the same order, and each call's result, bytes and
//   refusal reach the parser in that order, so the tree, the refusal (layer,
//   offset, reason) and the bytes read are those of a load on one thread.
//   Images read in pieces are read on the calling thread, at most
//   kLoadPipeImagePieces pieces ahead of the decoder; only the calling
//   thread calls the read routine and allocates. The two rings count toward
//   the load's fixed bytes. A load that cannot have the thread, its lock or
//   the rings runs on the calling thread alone.
#ifndef VELREG_SERIAL_SERIAL_H
#define VELREG_SERIAL_SERIAL_H

#include <stddef.h>
#include <stdint.h>

#include "base/crc32.h"
#include "base/refusal.h"
#include "filters/filters.h"
#include "serial/alloc_hooks.h"
#include "tree/tree.h"

struct RegistryData;  // module/registry_data.h

// ---------------------------------------------------------------------------
// Tree stream. All integers little-endian, no alignment gaps.
//
// Header:
//   offset  size  content
//        0     2  magic 0xADAD (bytes AD AD)
//        2     4  format version, 1
//        6     4  check block size B, 1020 (0: no check words)
//   then the node record of the start node, holding its whole subtree.
//
// Check blocks: counting from the first header byte, the data (header and
// records, not the check words) are cut into blocks of B bytes; the last
// holds the rest (1 to B bytes). After every block stands a 4-byte check
// word: the CRC-32 register (preset 0xFFFFFFFF, reflected polynomial
// 0xEDB88320, no final inversion) over the block's bytes. In the first block
// the register starts after the 10 header bytes, which count toward the
// block's B bytes but are not covered. Stream length: D + 4 * ceil(D / B)
// with D = 10 + record bytes.
//
// Node record (siblings switch S):
//   size  content
//      1  flags: SERIAL_FLAG_OWN_VALUE, SERIAL_FLAG_CHILDREN,
//         SERIAL_FLAG_SIBLINGS (only with S on); bits 3-7 zero
//      4  own id; with SERIAL_FLAG_OWN_VALUE followed by the own value
//    ...  property records in list order (id, then value), filtered
//      4  end marker, the id PID_SELF
//    ...  with SERIAL_FLAG_CHILDREN: the first child's record (S on), which
//         brings its later siblings
//    ...  with SERIAL_FLAG_SIBLINGS: each later sibling's record (S off),
//         then the byte SERIAL_SIBLING_LIST_END
//
// Values by type code: 1 none; 2, 6, 7: 1 byte; 3, 4, 8: 2; 5, 9, 14, 15, 18:
// 4; PT_BOOL: 1 byte (0 or 1); 11, 12, 16, 17: 8 (16, 17 without the reserved
// word); 13: 16. PT_STRING: u16 length (at most 0xFFFE) and the bytes, no
// terminator; 0xFFFF alone is a null text. PT_WSTRING: u16 byte length (at
// most 0xFFFE, 32767 units) and the units; 0xFFFF alone is null. PT_BYTES:
// u16 count (0xFFFF allowed) and the bytes. Other types have no wire form.
//
// Array body (id with PID_ARRAY):
//   size  content
//      2  element count, at most 0xFFFF
//      2  the record's growth step grow_by
//    ...  elements in the scalar form of their type; PT_BOOL packed into
//         ceil(count / 8) bytes, element i at bit (i mod 8) of byte (i div 8)

inline constexpr uint16_t SERIAL_MAGIC = 0xADAD;
inline constexpr uint32_t SERIAL_VERSION = 1;
inline constexpr uint32_t SERIAL_BLOCK_SIZE = 1020;
inline constexpr uint32_t SERIAL_HEADER_SIZE = 2 + 4 + 4;
inline constexpr uint32_t SERIAL_CHECK_WORD_SIZE = 4;

inline constexpr uint8_t SERIAL_FLAG_OWN_VALUE = 0x01;
inline constexpr uint8_t SERIAL_FLAG_CHILDREN = 0x02;
inline constexpr uint8_t SERIAL_FLAG_SIBLINGS = 0x04;
inline constexpr uint8_t SERIAL_FLAGS_RESERVED = 0xF8;  // bits 3-7, always 0
inline constexpr uint8_t SERIAL_SIBLING_LIST_END = 0xFF;

inline constexpr uint32_t SERIAL_MAX_TEXT_BYTES = 0xFFFE;
inline constexpr uint16_t SERIAL_NULL_TEXT = 0xFFFF;
inline constexpr uint32_t SERIAL_MAX_BYTES = 0xFFFF;
inline constexpr uint32_t SERIAL_MAX_ELEMENTS = 0xFFFF;
// Packed boolean arrays up to this many bytes (80 elements) are built on the
// stack; longer ones in a tree_alloc block.
inline constexpr uint32_t SERIAL_BOOL_STACK_BYTES = 10;

// Work buffer of the front-ends for the tree writer and reader.
inline constexpr uint32_t WORK_BUFFER_SIZE = 16384;

// The load's memory bound (see the contract above): per decoded byte, and
// fixed (work buffer, the filters' buffers and a largest claimed array or
// text reserved before its bytes arrive).
inline constexpr uint32_t kLoadBytesPerDecodedByte = 32;
inline constexpr uint32_t kLoadFixedBytes = 2u << 20;

// Decoding beside parsing (see the contract above): images from this many
// bytes on (below it, starting a thread costs more than the overlap gains),
// calls the decoder may run ahead, and image pieces read ahead of it.
inline constexpr uint32_t kLoadPipeMinImage = 256u << 10;
inline constexpr uint32_t kLoadPipeSlots = 8;
inline constexpr uint32_t kLoadPipeImagePieces = 2;
inline constexpr uint32_t kLoadPipeBytes = kLoadPipeSlots * WORK_BUFFER_SIZE + kLoadPipeImagePieces * (64u << 10) + 1024;

// The longest image the writer makes for a decoded stream of `decoded`
// bytes, with room to spare: a literal costs 9 bits, a checksum block 6
// bytes per 1024, the headers and a name at most 64 KiB. An image longer
// than this is refused under a decoded-size limit before it is read.
inline uint64_t ImageBoundForDecoded(uint32_t decoded) {
  return uint64_t{decoded} + decoded / 4 + (128u << 10);
}

// Steers the writer and the reader.
struct SerialOptions {
  uint32_t version;        // writer sets 1; reader stores the version read
  const PropId* include;   // zero-terminated id list, or null (all pass)
  const PropId* exclude;   // zero-terminated id list, or null (none held)
  uint32_t with_siblings;  // writer: siblings switch for the start node
  StreamIoFn io;           // writer: flush routine; reader: refill; or null
  StreamContext* io_ctx;   // passed to io
  uint32_t max_bytes = 0;  // reader: most stream bytes taken in (0: no limit)
};

// Writer state, on the stack for one SerialWriteTree call.
struct TreeWriter {
  uint8_t* buffer;
  uint32_t buffer_size;
  uint32_t total;       // bytes produced (data and check words)
  uint32_t fill;        // bytes waiting in buffer
  uint32_t crc;         // register of the current block, up to crc_from
  uint32_t crc_from;    // buffer offset of the block's first byte not yet in crc
  uint32_t block_fill;  // data bytes of the current block
  uint32_t block_size;  // B
  StreamIoFn flush;     // may be null: the stream must fit the buffer
  StreamContext* flush_ctx;
  uint8_t wire_width[PID_TYPE_MASK + 1];  // WireFixedWidth per type, looked up once
};

// Reader state, on the stack for one SerialReadTree call.
struct TreeReader {
  uint8_t* buffer;
  uint32_t buffer_size;
  uint32_t end;         // valid bytes in buffer
  uint32_t total;       // bytes taken (data and check words)
  uint32_t pos;         // next byte in buffer
  uint32_t crc;         // register of the current block, up to crc_from
  uint32_t crc_from;    // buffer offset of the block's first byte not yet in crc
  uint32_t block_fill;  // data bytes of the current block
  uint32_t block_size;  // 1020 until the header is read, then the stream's
  int checking;         // 0 while a block's tail is taken before its word
  int drained;          // set once the buffer was emptied and refilled
  StreamIoFn refill;    // may be null: the buffer holds the whole stream
  StreamContext* refill_ctx;
  Refusal* why;         // where a refusal is said, or null (TreeReaderInit: null)
  uint32_t received;    // bytes the refills delivered (or the whole buffer)
  uint32_t limit;       // most bytes received before a refusal; 0: none
  TreeArena* arena;     // where the nodes read come from; null: tree_alloc
  uint8_t wire_width[PID_TYPE_MASK + 1];  // WireFixedWidth per type, looked up once
};

// TreeReaderPeek's result when the data have ended.
inline constexpr int SERIAL_NO_BYTE = -1;

// --- Writer ----------------------------------------------------------------

// Writes the stream of `node` (or of TreeFindNode(node, path)) and its
// subtree. With options: lists, siblings switch and flush routine from them,
// and options->version is set to 1; without: no lists, siblings on, no
// flush. 1 on success, 0 on failure: a null start node or a path that leads
// nowhere (*total untouched), a zero buffer size (*total = 0), a stream
// longer than the buffer without a flush routine, a failing flush, a value
// without a wire form or too long for it, a node without PID_SELF, a node
// whose own id is PID_SELF (it would read back as an end marker), an empty
// array of type 0 (the reader refuses it). Otherwise *total (may be null)
// receives the bytes produced, also on a failure after the start; bytes
// already flushed are not taken back and the output is then void.
int SerialWriteTree(TreeNode* node, NodePath path, SerialOptions* options, void* buffer,
                    uint32_t size, uint32_t* total);

void TreeWriterInit(TreeWriter* w, void* buffer, uint32_t size, StreamIoFn flush,
                    StreamContext* flush_ctx);
// Appends data, inserting check words at block ends. Returns the data bytes
// taken; anything other than len means failure (0 for len 0).
uint32_t TreeWriterPut(TreeWriter* w, const void* data, uint32_t len);
// Writes the last check word and flushes the buffer. `total`, or 0.
uint32_t TreeWriterFinish(TreeWriter* w);
// One node record with everything below it (iterative). 1 or 0.
int SerialWriteNode(TreeWriter* w, const TreeNode* node, int siblings, const PropId* include,
                    const PropId* exclude);
// One property record (id and value). 1 or 0.
int SerialWriteProp(TreeWriter* w, const TreeProp* rec);
// Id and array body of a PID_ARRAY record. 1 or 0.
int SerialWriteArray(TreeWriter* w, const TreeProp* rec);
// One scalar value of `type` from the value area at `value`. 1 or 0.
int SerialWriteScalar(TreeWriter* w, uint32_t type, const void* value);
// 1 when `id` (bits 0-30) is in `include` (or there is none) and not in
// `exclude` (or there is none); else 0.
int SerialIdPasses(const PropId* include, const PropId* exclude, PropId id);
// The raw CRC-32 register after `len` bytes (no inversion before or after).
uint32_t SerialCrcUpdate(uint32_t len, const void* data, uint32_t reg);

// --- Reader ----------------------------------------------------------------

// Reads one stream and returns the root of a new free-standing tree, or null.
// Without a refill routine (options null or options->io null) `buffer`
// must hold the whole stream; with one, `buffer` is the work buffer it fills.
// A null buffer or zero size returns null with *total untouched; otherwise
// *total (may be null) receives the bytes taken, also on failure. With
// options, options->version receives the version read. Faults (null result,
// nothing built remains): bad magic or version, a block size of 1 to 9, a
// check word mismatch, early end of data, a failing refill, reserved flag
// bits, a start node with a sibling list, an id the engine refuses, a type
// without a wire form, a sibling list without its end byte, no memory.
// `why` (may be null) receives the refusal: kLayerTreeStream with the offset
// in the stream, kLayerNoMemory, or what the refill routine's layer said.
// Bytes after the last check word are never read.
TreeNode* SerialReadTree(SerialOptions* options, void* buffer, uint32_t size, uint32_t* total,
                         Refusal* why = nullptr);

void TreeReaderInit(TreeReader* r, void* buffer, uint32_t size, StreamIoFn refill,
                    StreamContext* refill_ctx);
// Takes data bytes, verifying each block's check word as soon as the block
// is complete. Returns the data bytes taken; anything other than len means
// failure (0 for len 0).
uint32_t TreeReaderGet(TreeReader* r, void* dst, uint32_t len);
// The next data byte (0-255), left in place; SERIAL_NO_BYTE at the end.
int TreeReaderPeek(TreeReader* r);
// Verifies the last check word if one is due. `total`, or 0.
uint32_t TreeReaderFinish(TreeReader* r);
// Reads one node record with everything below it (iterative) as the next
// child of `parent` (null: a new root); *out receives the node made (also on
// failure, so the caller can delete it; null when none was made). Returns
// the bytes taken (non-zero) or 0.
uint32_t SerialReadNode(TreeReader* r, TreeNode* parent, TreeNode** out);
// Reads the value part of a property record into `rec`. 1 or 0.
int SerialReadProp(TreeReader* r, TreeProp* rec);
// Reads an array body into a PID_ARRAY record. 1 or 0.
int SerialReadArray(TreeReader* r, TreeProp* rec);
// Reads one scalar of `type` into the value area at `value`. 1 or 0.
int SerialReadScalar(TreeReader* r, uint32_t type, void* value);

// --- Image and front-ends ----------------------------------------------------
//
// Image:
//   offset  size  content
//        0     4  magic "ZRsw" (IMAGE_MAGIC, the filter header magic)
//        4     2  n: name length in bytes, u16
//        6     n  name bytes, no terminator (not used on loading)
//    6 + n   ...  output of the writing chain: base -> compression ->
//                 checksum -> scrambling -> memory sink

// The image opens with the same magic as every filter header.
inline constexpr const uint8_t (&IMAGE_MAGIC)[4] = kFilterMagic;
inline constexpr uint32_t IMAGE_HEADER_FIXED = 4 + 2;
inline constexpr uint32_t IMAGE_MAX_NAME = 0xFFFF;

// State of the memory sink and source; the chain context's second word
// points to it.
struct MemoryImage {
  uint8_t* bytes;   // saving: the caller's buffer or null (measuring)
  uint32_t limit;   // saving: capacity; loading: image length
  uint32_t offset;  // saving: bytes placed; loading: next byte to hand out
};

struct ImageHeaderInfo {
  uint8_t magic[4];      // as read
  uint16_t version;      // set to 1 by the parser; not stored in the image
  uint16_t name_length;
};

// Saves `root` with its subtree as an image. With a null buffer only measures
// (capacity ignored); with one, fills it. Returns the image length, or 0:
// allocator not installed, out of memory, a tree the writer refuses, an
// image longer than `capacity`, a name longer than IMAGE_MAX_NAME. After a
// failure the buffer's contents are of no use.
uint32_t SaveTreeImage(void* buffer, uint32_t capacity, TreeNode* root, const char* name);
// One-pass save: the image is written once into a block that grows as it
// fills, instead of being measured by a first pass and written by a second.
// The bytes are those SaveTreeImage gives.
//
//   ImageBuffer out = {nullptr, 0, nullptr, nullptr};   // serial_alloc pair
//   uint32_t n = SaveTreeImageOnce(root, "", &out);
//   ... n bytes at out.bytes (when n != 0) ...
//   serial_free(out.bytes);
//
// `grow` returns a block of `size` bytes that holds the first bytes of
// `block` (null block: a fresh one), releasing `block` when it moves; null
// when it cannot (the old block then stays valid and is kept). Without a
// grow routine the serial_alloc pair is used, copying on every growth.
typedef void* (*ImageGrowFn)(void* grow_ctx, void* block, uint32_t size);

struct ImageBuffer {
  uint8_t* bytes;     // the block, or null; the caller releases it
  uint32_t capacity;  // bytes the block holds
  ImageGrowFn grow;   // or null: serial_alloc and serial_free
  void* grow_ctx;     // passed to grow
};

// First block size of a one-pass save; it doubles from there.
inline constexpr uint32_t IMAGE_FIRST_BLOCK = 64 * 1024;

// Saves `root` with its subtree into out->bytes (grown from the block it
// holds, or from a fresh one). Returns the image length, or 0 for the
// failures of SaveTreeImage and for a block that cannot grow. In both cases
// out->bytes is the caller's to release (it may be null after a failure).
// `decoded` (may be null) receives the length of the decoded stream the
// image holds (base filter header and tree stream), what a load's
// decoded-size limit is measured against.
uint32_t SaveTreeImageOnce(TreeNode* root, const char* name, ImageBuffer* out, uint32_t* decoded = nullptr);

// Loads an image. Non-zero on success: data->root is the loaded tree (if
// data->root was already set, the tree is attached as its last child
// instead). 0 on any fault (allocator not installed, bad image header, a
// chain or tree stream fault, damage anywhere in the chain's data), with
// data->root unchanged and nothing left allocated. `why` (may be null) is
// cleared first and after a fault names the layer that refused, the offset
// in that layer's stream where known and the reason (base/refusal.h); out of
// memory and limits are told apart from damage.
// `max_decoded` (0: none) bounds the decoded stream, tree stream and the
// bytes behind it: a longer one is refused as kLayerLimit before more of it
// is held, which with the memory bound above bounds the whole load.
uint32_t LoadTreeImage(const void* image, uint32_t length, RegistryData* data,
                       Refusal* why = nullptr, uint32_t max_decoded = 0);

// LoadTreeImage for an image read in pieces rather than held whole (from a
// store): `read` fills `data` with the `len` image bytes at `offset` and
// returns 1, or returns 0 when it cannot (it keeps its own reason). The load
// asks for every byte of [0, length) once, in order, in pieces of at most
// IMAGE_READ_PIECE bytes, the first before the header is checked; it holds
// one piece at a time instead of the image. Results and refusals are those
// of LoadTreeImage on the bytes read, and 0 when a read fails (`why` then
// says kLayerImageHeader, or the chain layer whose read failed). A load
// that decodes beside its parsing reads up to kLoadPipeImagePieces pieces
// ahead: its result and refusal stay those of the one-thread load, but
// `read` may be asked for (and fail on) a piece that a load refused before
// reaching it would not have asked for.
// `one_thread` keeps this load on the calling thread even where it would
// decode beside its parsing (LoadUsesThread).
typedef int32_t (*ImageReadFn)(void* read_ctx, uint32_t offset, void* data, uint32_t len);
inline constexpr uint32_t IMAGE_READ_PIECE = 64 * 1024;
static_assert(kLoadPipeBytes >= kLoadPipeSlots * WORK_BUFFER_SIZE + kLoadPipeImagePieces * IMAGE_READ_PIECE);
uint32_t LoadTreeImageFrom(ImageReadFn read, void* read_ctx, uint32_t length, RegistryData* data,
                           Refusal* why = nullptr, uint32_t max_decoded = 0, bool one_thread = false);
// Whether a load of an image of `length` bytes would decode beside its
// parsing (a thread service installed, the image of g_load_pipe_from bytes
// or more); its rings then take kLoadPipeBytes more than a load on one
// thread.
bool LoadUsesThread(uint32_t length);

// The save after the chain is open: header, tree stream through `entry`,
// finishing call. Returns the image length or 0.
uint32_t SaveImageCore(void* buffer, uint32_t capacity, TreeNode* root, const char* name,
                       StreamIoFn* entry, StreamContext* ctx);
// The load after the chain is open. Non-zero (header length + stream bytes
// taken) on success, 0 on failure, said in `why` (may be null; not cleared
// here, and the chain behind `ctx` should report into the same record).
uint32_t LoadImageCore(const void* image, uint32_t length, RegistryData* data, StreamIoFn* entry,
                       StreamContext* ctx, Refusal* why = nullptr, uint32_t max_decoded = 0);
// Last stage of the writing chain: appends to the context's MemoryImage
// (counting only when it has no bytes). 0 when the bytes would pass `limit`.
int32_t ImageMemorySink(void* data, uint32_t len, uint32_t* taken, StreamContext* ctx);
// Source of the reading chain: hands out the context's MemoryImage bytes.
int32_t ImageMemorySource(void* data, uint32_t len, uint32_t* delivered, StreamContext* ctx);
// The header's length (6 + name length; 0 for a name longer than
// IMAGE_MAX_NAME); writes the header when buffer is non-null and holds it.
uint32_t WriteImageHeader(void* buffer, uint32_t capacity, const char* name);
// The header's length as read: 0 below 4 bytes; 4 without the magic or
// without room for the name length; else 6 + n, or the position reached when
// the name runs past the end. `info` and `name_copy` may be null; a name copy
// is a zero-terminated serial_alloc block the caller frees with serial_free.
uint32_t ParseImageHeader(const void* image, uint32_t length, ImageHeaderInfo* info,
                          char** name_copy);
uint32_t ImageHeaderLength(const void* image, uint32_t length);

#endif  // VELREG_SERIAL_SERIAL_H
