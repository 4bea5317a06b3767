// Stream filter chain: reference-counted filters chained between a producer
// and a sink (writing) or a source and a consumer (reading).
//
// A writing chain compresses, checksums and scrambles a byte stream; a
// reading chain undoes it. Every filter writes a header naming its family in
// front of its own output, so a reading chain only lists one reader of every
// family that may occur and places the readers as their headers turn up.
//
//   ChainInstallHooks(my_alloc, my_free, nullptr, nullptr, nullptr);
//   StreamChain* tpl = ChainNew();
//   ChainAddScrambleWriter(tpl);     // each addition goes in front:
//   ChainAddChecksumWriter(tpl);     // the template lists compression,
//   ChainAddCompressWriter(tpl);     // checksum, scrambling
//   StreamIoFn sink = MySink, entry = nullptr;
//   StreamChain* work = ChainOpenWrite(tpl, &sink, &entry);
//   StreamContext ctx = {work, &my_sink_state};
//   uint32_t taken;
//   entry(bytes, n, &taken, &ctx);                          // any number of times
//   entry(nullptr, kStreamFinish, nullptr, &ctx);           // end of stream
//   ChainClose(work);
//   ChainClose(tpl);
//
// Ownership: a chain owns one reference to each filter it lists; a filter
// owns its state, parameter record, buffers and operation table. Everything
// comes from the allocator pair installed with ChainSetAllocator /
// ChainInstallHooks, which must happen before any other operation (without
// it every allocation fails and so does the operation).
//
// Results: every operation returns nonzero (or a non-null pointer) for
// success and 0 (or null) for failure. Out-pointers hold null after a
// failure. A reading chain opened with a refusal record (base/refusal.h)
// also says why it failed: the base reader fills it for the header sequence
// (kLayerFilterHeaders), each reader for its own header and data, and any of
// them with kLayerNoMemory when an allocation fails.
//
// Safety promise of the readers: whatever bytes the source delivers, a
// reading chain never reads or writes outside the blocks it allocated or the
// caller's destination, never sizes an allocation from a header field beyond
// the bounds below, and stacks at most kChainMaxReadHeaders readers.
//
// Threads: a working chain is driven by one thread at a time and never
// re-entered from its own callbacks. The allocator and worker slots are
// shared by all chains and written only by ChainSetAllocator and
// ChainSetWorkers. With workers installed, a compression writer gathers its
// input calls from the first and, once the stream has passed 64 KiB, codes
// them side by side, each after the history the one-thread writer would
// have kept, then writes the items in order: the same bytes in the same sink
// calls. A shorter stream is coded on the calling thread at its end. Only the calling
// thread allocates, frees and calls the next stage; the workers read the
// gathered input and write each its own calls' items.
#ifndef VELREG_FILTERS_FILTERS_H
#define VELREG_FILTERS_FILTERS_H

#include <stddef.h>
#include <stdint.h>

#include "base/refusal.h"

struct StreamChain;
struct StreamFilter;
struct FilterState;

// ---------------------------------------------------------------------------
// Stage calling convention
// ---------------------------------------------------------------------------

// Two words handed unchanged to every stage: the working chain first, the
// caller's sink or source state second. Filters use only `chain`; the
// caller's sink and source only `user`.
struct StreamContext {
  StreamChain* chain;
  void* user;
};

// One stage callback, for both directions. Returns nonzero on success.
//  - writing: takes `len` bytes at `data`, stores the number taken in *count;
//    the bytes are left as they are (a filter may hand its caller's bytes on
//    to the next stage uncopied, so no stage writes into what it is given);
//  - finishing: data null and len kStreamFinish, count null: flush and pass on;
//  - reading: fills up to `len` bytes at `data`, stores the number delivered
//    in *count; fewer than asked means the end of the data (for the checksum
//    reader also the end of a short block). Bytes past *count may have been
//    written (a reader checks a block where it lands), and after a failed
//    read they mean nothing. Null data: delivers nothing, *count = 0,
//    succeeds.
// `count` may be null.
typedef int32_t (*StreamIoFn)(void* data, uint32_t len, uint32_t* count, StreamContext* ctx);

inline constexpr uint32_t kStreamFinish = 0xFFFFFFFFu;  // length of a finishing call

// Allocator pair. The release routine must accept null; its result is not
// relied on. Lock/unlock bracket the installation only.
typedef void* (*ChainAllocFn)(uint32_t size);
typedef uint32_t (*ChainFreeFn)(void* block);
typedef void (*ChainLockFn)(void* user);

// ---------------------------------------------------------------------------
// Family tags and the filter header
// ---------------------------------------------------------------------------

// Family tags: 16-bit in the stream, 32-bit in ChainEntry.
inline constexpr int32_t kFilterTagBase = 0;
inline constexpr int32_t kFilterTagCompress = 1;
inline constexpr int32_t kFilterTagChecksum = 2;
inline constexpr int32_t kFilterTagEndAlt = 3;  // ends the header sequence like tag 0
inline constexpr int32_t kFilterTagScramble = 4;
inline constexpr int32_t kFilterTagListEnd = -1;  // ChainEntry terminator

// Filter header, opening every filter's output (little-endian):
//   offset  size  content
//        0     4  kFilterMagic, the bytes "ZRsw"
//        4     2  family tag, u16
//        6     …  header parameters: base none, compression 6, checksum 6,
//                 scrambling 2
inline constexpr uint8_t kFilterMagic[4] = {'Z', 'R', 's', 'w'};
inline constexpr uint32_t kFilterHeaderSize = 4 + 2;

// A reading chain places at most this many readers from the stream's
// headers (the save chain writes three before the base header).
inline constexpr uint32_t kChainMaxReadHeaders = 8;

// Compression header parameters:
//   offset  size  content
//        6     4  window W, u32, 8192
//       10     2  reserved, u16, 0
inline constexpr uint32_t kCompressParamSize = 4 + 2;
inline constexpr uint32_t kCompressHeaderSize = kFilterHeaderSize + kCompressParamSize;  // 12
inline constexpr uint32_t kCompressWindow = 8192;       // W written by the writer
inline constexpr uint32_t kCompressMaxWindow = 8192;    // largest W a reader accepts
                                                        // (no item reaches further back)
inline constexpr uint32_t kCompressBufSize = 16384;     // output blocks / input chunks
inline constexpr uint32_t kCompressMaxMatch = 256;
inline constexpr uint32_t kCompressChainEntries = kCompressWindow / 4 + 2 * kCompressWindow;  // 18432
inline constexpr uint32_t kCompressMaxPending = 32;     // data bytes behind one control word (max 25)

// Compression item stream: 16-bit control words, each followed by the data
// bytes of its items; control bits are taken from bit 0 up.
//   bits        data                    item
//   1           a                       literal a
//   0 0 h l     c                       length 2+2h+l, distance 256-c
//   0 1         a b (b&7 != 0)          length (b&7)+2, distance 8192-f,
//                                       f = (b>>3)*256 + a
//   0 1         a b (b&7 == 0) c>=2     length c+1, distance as above
//   0 1         a b (b&7 == 0) c==1     nothing
//   0 1         a b (b&7 == 0) c==0     end of stream (writer: a=255, b=0)

// Checksum header parameters and blocks:
//   offset  size  content
//        6     4  block size, u32, 1024
//       10     2  reserved, u16, 0
//       12     …  blocks: check value u32 (CRC-32 register over the data, no
//                 final inversion), length n u16, n data bytes. Every block
//                 but the last holds block size bytes; the last (0 to block
//                 size - 1 bytes) is always present.
inline constexpr uint32_t kChecksumParamSize = 4 + 2;
inline constexpr uint32_t kChecksumBlockSize = 1024;        // written by the writer
inline constexpr uint32_t kChecksumMaxBlockSize = 0xFFFFu;  // largest a u16 length can fill
inline constexpr uint32_t kChecksumBlockHeader = 4 + 2;

// Scrambling header parameters:
//   offset  size  content
//        6     2  reserved, u16, 0
//        8     …  the scrambled bytes, same length
inline constexpr uint32_t kScrambleParamSize = 2;
inline constexpr uint32_t kScrambleBufSize = 16384;
// Start value of the 16-bit keystream register, shared by writer and reader.
inline constexpr uint16_t kScrambleSeed = 0xA5C3;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// Common state of a filter; the family decides what avail, cursor and
// started mean (see the family's params record below).
struct FilterState {
  uint8_t* buf;         // working buffer
  uint32_t cap;         // its size
  uint32_t avail;       // bytes waiting in buf (family-defined)
  uint8_t* cursor;      // a position in buf
  int32_t header_done;  // writer: header written; base reader: headers parsed
  StreamIoFn read_fn;   // this filter's read callback
  StreamIoFn write_fn;  // this filter's write callback
  StreamIoFn next_fn;   // stage fed when writing / drawn from when reading
  int32_t position;     // 1-based place in the working chain, 0 = unplaced
  int32_t finished;     // stream ended for this filter
  int32_t started;      // family-defined
  void* params;         // family parameter record; null for the base filter
};

struct FilterOps {
  // Both add_ref slots (chain and filter) are one routine: it raises the
  // 32-bit signed count that opens the object and returns the new count.
  int32_t (*add_ref)(void* object);
  // Count - 1; at 0 frees the family state, the table and the filter and
  // returns 0; otherwise the new count.
  int32_t (*release)(StreamFilter* filter);
  int32_t (*tag)(StreamFilter* filter);
  // Reads the family's header parameters that follow the 6 header bytes.
  // Null in a filter made by a constructor.
  int32_t (*read_header)(StreamFilter* filter, StreamChain* chain, const uint8_t* header,
                         uint32_t header_len, StreamContext* ctx);
  // Makes another reader of the family, adds it to `chain` (which keeps the
  // reference) and returns it in *out. Null until set by a reader add.
  int32_t (*clone_for_read)(StreamFilter* filter, StreamChain* chain, StreamFilter** out);
  // A fresh filter of the family with default parameters carrying the
  // source's read_header, clone_for_read, read_fn and write_fn. 1, or 0 with
  // *out null.
  int32_t (*clone)(StreamFilter* filter, StreamFilter** out);
};

struct StreamFilter {
  int32_t refs;  // 1 at creation
  FilterState* state;
  FilterOps* ops;
};

struct ChainEntry {
  int32_t tag;  // family tag; kFilterTagListEnd ends the list
  StreamFilter* filter;
};

struct ChainOps {
  int32_t (*add_ref)(void* object);
  // Count - 1; at 0 releases every listed filter once and frees the list,
  // the table and the chain, returning 0.
  int32_t (*release)(StreamChain* chain);
  int32_t (*has_filter)(StreamChain* chain, int32_t tag);
  // State of the first entry with `tag` whose position equals the depth.
  FilterState* (*find_state)(StreamChain* chain, int32_t tag);
  // Places a reader of family `tag` directly below the caller (family
  // `caller_tag`, found at the current depth) and runs its read_header.
  int32_t (*attach)(StreamChain* chain, int32_t tag, int32_t caller_tag, const uint8_t* header,
                    uint32_t header_len, StreamContext* ctx);
  int32_t (*enter)(StreamChain* chain);  // depth + 1, returns it
  int32_t (*leave)(StreamChain* chain);  // depth - 1, returns it
};

struct StreamChain {
  int32_t refs;          // 1 at creation
  int32_t depth;         // filter callbacks of this chain now running
  ChainEntry* entries;   // null while empty
  int32_t entry_count;   // entries including the terminator
  ChainOps* ops;
  Refusal* refusal;      // working reading chain: where its readers say why
                         // they refuse; null when nobody asked
};

// Family parameter records.
struct CompressParams {
  uint8_t* history;       // writer: retained input; reader: output area
  uint32_t history_size;  // writer: retained bytes; reader: area size
  uint8_t* area_end;      // reader: follows the window of the last read call
  uint32_t pending;       // reader: decoded bytes beyond the last delivery
  void* codec;            // EncoderState (writer) / DecoderState (reader)
  uint32_t window;        // W
  uint16_t reserved;
};

struct ChecksumParams {
  uint32_t fill;        // writer: bytes in the block buffer
  uint32_t reg;         // writer: check register
  uint32_t block_size;  // reader: from the stream header
  uint16_t reserved;
  uint32_t taken;       // reader: bytes read after the header (refusal offsets)
};

// The register repeats after kKeystreamPeriod steps from every start, so the
// keystream bytes of one period, kept beside the register, serve whole
// calls with wide XORs. A state made with only k and even set (the rest
// zero) builds that table on first use.
inline constexpr uint32_t kKeystreamPeriod = 255;  // register steps
inline constexpr uint32_t kKeystreamTableSize = 2 * kKeystreamPeriod + 64;

struct KeystreamState {
  uint32_t k;     // 16-bit shift register in the low half
  uint32_t even;  // 1 when an even number of bytes has run through
  // Cache of the keystream, not state of the stream: table[i] is keystream
  // byte i of the period that starts at register `table_start`, repeated
  // past the period so that a wide load at any offset below it reads on.
  uint32_t table_start;  // register at table[0]
  uint32_t table_index;  // k's step in the period (k is table[2i], table[2i + 1])
  uint32_t table_ready;  // 1 when the table holds table_start's period
  uint8_t table[kKeystreamTableSize];
};

struct ScrambleParams {
  KeystreamState* keystream;  // null until first use
  uint16_t reserved;
};

// ---------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------

// Worker threads of the host, for the compression writer. run(user, job,
// arg, count) calls job(arg, i) exactly once for every i below count, on at
// most `workers` threads (the caller's among them or not), and returns when
// every call has returned; the jobs' writes are then visible to the caller.
// Jobs never allocate or call the host. A host without threads installs
// nothing: the writer codes every call on the caller's thread.
typedef void (*ChainJobFn)(void* arg, uint32_t index);
typedef void (*ChainRunJobsFn)(void* user, ChainJobFn job, void* arg, uint32_t count);
// Installs the runner (null run, or fewer than 2 workers: none). Written
// only while no chain is working, like the allocator pair.
void ChainSetWorkers(ChainRunJobsFn run, void* user, uint32_t workers);

// Installs the allocator pair. Both must be given. Refuses (0, nothing
// changes) to replace an installed routine by a different one; 1 otherwise.
int32_t ChainSetAllocator(ChainAllocFn alloc, ChainFreeFn release);
// With both lock and unlock: lock(user), ChainSetAllocator, unlock(user);
// otherwise only ChainSetAllocator. Returns its result.
int32_t ChainInstallHooks(ChainAllocFn alloc, ChainFreeFn release, ChainLockFn lock,
                          ChainLockFn unlock, void* user);

// An empty chain (count 1); null when out of memory.
StreamChain* ChainNew(void);
// A new chain listing fresh clones of the template's filters in the same
// order; null when the template lists no filter or memory runs out. A null
// template gives ChainNew().
StreamChain* ChainClone(StreamChain* tmpl);
// Puts `filter` in front of the chain's list; the chain takes over the
// caller's reference on success (on failure the caller still owns it).
// Null chain: the default chain, created on first use.
int32_t ChainAddFilter(StreamChain* chain, StreamFilter* filter);
// Drops one reference. Null: releases and forgets the default chain.
void ChainClose(StreamChain* chain);

// Opens a working chain for writing: adds a base writer to the template if
// it has none, clones it, links every stage to the next and the last to
// *sink, and sets *entry to the first stage. Null on failure.
StreamChain* ChainOpenWrite(StreamChain* tmpl, StreamIoFn* sink, StreamIoFn* entry);
// Opens a working chain for reading: adds a base reader to the template if
// it has none, clones it, places the base reader over *source and sets
// *entry to it; the other readers are placed as the stream names them.
// Null on failure (*entry null; *why says kLayerNoMemory when an allocation
// failed). `why` (may be null) is kept by the working chain: its readers
// fill it when they refuse, so it must outlive the chain's reads.
StreamChain* ChainOpenRead(StreamChain* tmpl, StreamIoFn* source, StreamIoFn* entry,
                           Refusal* why = nullptr);

// Construct a filter of the family as a writer / reader and add it to the
// chain (null: the default chain). 0 on failure, nothing added.
int32_t ChainAddBaseWriter(StreamChain* chain);
int32_t ChainAddCompressWriter(StreamChain* chain);
int32_t ChainAddChecksumWriter(StreamChain* chain);
int32_t ChainAddScrambleWriter(StreamChain* chain);
int32_t ChainAddBaseReader(StreamChain* chain);
int32_t ChainAddCompressReader(StreamChain* chain);
int32_t ChainAddChecksumReader(StreamChain* chain);
int32_t ChainAddScrambleReader(StreamChain* chain);

// A filter of the family with count 1, its own FilterOps (add_ref, release,
// tag, clone; read_header and clone_for_read null) and default state.
// *out null when any allocation fails.
int32_t BaseFilterCreate(StreamFilter** out);
int32_t CompressFilterCreate(StreamFilter** out);
int32_t ChecksumFilterCreate(StreamFilter** out);
int32_t ScrambleFilterCreate(StreamFilter** out);

// The keystream routine: XORs n bytes at p in place and advances the
// parameter record's KeystreamState (made on first use). 0 when that state
// cannot be made (the bytes are changed all the same).
int32_t ScrambleKeystream(ScrambleParams* params, uint8_t* p, uint32_t n);
// The same, reading the n bytes from `from` and writing them, XORed, to p
// (the same place, or n bytes that do not overlap it); `from` is unchanged
// unless it is p.
int32_t ScrambleKeystreamFrom(ScrambleParams* params, uint8_t* p, const uint8_t* from, uint32_t n);

#endif  // VELREG_FILTERS_FILTERS_H
