// Helpers shared by the filter families: allocation through the installed
// pair, little-endian fields, the common filter skeleton and the codec
// records of the compression filter. Not part of the public contract.
#ifndef VELREG_FILTERS_INTERNAL_H
#define VELREG_FILTERS_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "filters/filters.h"
#include "base/byte_order.h"

// Allocation through the installed pair; null when none is installed.
void* FilterAlloc(uint32_t size);
// Allocation of `size` bytes given as a 64-bit sum; null above 4 GiB - 1.
void* FilterAllocWide(uint64_t size);
void FilterFree(void* block);

// Writes the 6 bytes magic + tag.
inline void PutFilterHeader(uint8_t* p, int32_t tag) {
  memcpy(p, kFilterMagic, 4);
  PutLe16(p + 4, static_cast<uint16_t>(tag));
}

// The refusal record of the working chain behind `ctx`, or null.
inline Refusal* ChainWhy(StreamContext* ctx) {
  return ctx != nullptr && ctx->chain != nullptr ? ctx->chain->refusal : nullptr;
}

// Passes `len` bytes to `fn` and succeeds only if the stage succeeded and
// took all of them.
int32_t PassWhole(StreamIoFn fn, const void* data, uint32_t len, StreamContext* ctx);
// Reads exactly `len` bytes from `fn`; fails on a failing or short read.
int32_t ReadWhole(StreamIoFn fn, void* data, uint32_t len, StreamContext* ctx);

// The shared add_ref routine of chains and filters: raises the leading
// 32-bit signed count.
int32_t RefAddRef(void* object);

// Builds the common filter skeleton (filter, ops, zeroed state) with the
// family's release, tag and clone routines. `buf_size` 0 means no buffer.
// Everything is freed again on failure.
struct FamilyOps {
  int32_t (*release)(StreamFilter*);
  int32_t (*tag)(StreamFilter*);
  int32_t (*clone)(StreamFilter*, StreamFilter**);
};
StreamFilter* FilterSkeletonNew(const FamilyOps& family, uint32_t buf_size);
// Frees ops, buf, state and the filter itself (params are the family's).
void FilterSkeletonFree(StreamFilter* filter);
// Copies read_header, clone_for_read and the callbacks to a fresh clone.
void FilterCopySlots(const StreamFilter* from, StreamFilter* to);

// Runs a filter callback's standard opening: enter the chain and find the
// state of `tag` at the new depth. The caller must call FilterLeave on every
// path when this returns non-null; on null it has already left.
FilterState* FilterEnter(StreamContext* ctx, int32_t tag);
void FilterLeave(StreamContext* ctx);

// Adds a freshly created filter (already carrying its callbacks) to the
// chain, releasing it when the chain refuses it.
int32_t AddOrRelease(StreamChain* chain, StreamFilter* filter);

// Encoder state of the compression writer, carried across write calls.
inline constexpr uint32_t kCodecEncoder = 1;
inline constexpr uint32_t kCodecDecoder = 2;

struct EncoderState {
  uint32_t kind;         // kCodecEncoder
  uint16_t control;      // bits enter at bit 15
  uint8_t bit_count;     // 0..15
  uint8_t pending_count;
  uint8_t pending[kCompressMaxPending];
  int16_t* head;         // 256 entries
  int16_t* chain;        // kCompressChainEntries entries
  struct MatchIndex* index;  // the match search's own index, made and freed with the tables
  struct MatchTree* tree;    // the tree finder, made when first used, freed with the tables
  uint32_t use_tree;         // searches go to the tree (see compress_write.cc)
  uint32_t block_searches;   // searches in the current block
  uint32_t block_matches;    // of them, results of length 3 or more
  uint32_t work_cap;     // capacity of params->history (the working buffer)
  uint64_t stream_in;    // input bytes taken so far (the batches start past a threshold)
  struct CompressBatch* batch;  // calls gathered for the worker threads; null: coded as they come
  uint32_t hold;         // the tables may not allocate (a worker thread codes with them)
  uint32_t tree_wanted;  // a search under hold would have moved to the tree finder
};

// Decoder state of the compression reader, carried across read calls.
struct DecoderState {
  uint32_t kind;         // kCodecDecoder
  uint16_t control;
  uint8_t bits_left;
  uint32_t last_chunk;   // bytes delivered by the last input chunk
  uint32_t decoded;      // bytes decoded in the stream, saturated at the window
  int32_t failed;        // a read failed; later reads fail too
  uint32_t consumed;     // input bytes of the chunks before the current one
};

// Frees the calls gathered for the worker threads and the workers' encoders.
void FreeCompressBatch(EncoderState* enc);

// The host's worker threads (ChainSetWorkers): null / 1 when there are none.
extern ChainRunJobsFn g_chain_run_jobs;
extern void* g_chain_jobs_user;
extern uint32_t g_chain_workers;
// Input bytes a stream codes on one thread before its calls go to the
// workers (below it a save costs no memory for them). Tests lower it.
extern uint64_t g_compress_batch_from;

// Frees the encoder's search tables (byte chain, match index, tree finder),
// leaving each null; the encoder record itself stays.
void FreeEncoderTables(EncoderState* enc);
// The search tables alone (the batch stays).
void FreeSearchTables(EncoderState* enc);
// Frees the compression codec record (either kind) with its tables.
void CompressFreeCodec(CompressParams* p);


#endif  // VELREG_FILTERS_INTERNAL_H
