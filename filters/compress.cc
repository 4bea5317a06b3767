// Compression filter: construction, release and cloning, shared by the
// writing half (compress_write.cc) and the reading half (compress_read.cc).
#include "filters/filters.h"
#include "filters/internal.h"
#include "filters/match_search.h"
#include "filters/match_tree.h"

namespace {

// Drops one reference and returns how many remain; the last release frees everything and returns
// 0.
int32_t CompressRelease(StreamFilter* filter) {
  if (--filter->refs > 0) return filter->refs;
  if (filter->state != nullptr && filter->state->params != nullptr) {
    CompressParams* p = static_cast<CompressParams*>(filter->state->params);
    // The history area and codec are reached through p, so both go before p itself.
    FilterFree(p->history);
    CompressFreeCodec(p);
    FilterFree(p);
  }
  FilterSkeletonFree(filter);
  return 0;
}

int32_t CompressTag(StreamFilter*) { return kFilterTagCompress; }

int32_t CompressClone(StreamFilter* filter, StreamFilter** out) {
  *out = nullptr;
  StreamFilter* f = nullptr;
  if (!CompressFilterCreate(&f)) return 0;
  FilterCopySlots(filter, f);
  *out = f;
  return 1;
}

}  // namespace

void FreeEncoderTables(EncoderState* enc) {
  FreeCompressBatch(enc);
  FreeSearchTables(enc);
}

// Clears the pointers after freeing, so an encoder state that outlives its tables holds no stale
// addresses.
void FreeSearchTables(EncoderState* enc) {
  FilterFree(enc->head);
  FilterFree(enc->chain);
  MatchIndexFree(enc->index);
  MatchTreeFree(enc->tree);
  enc->head = nullptr;
  enc->chain = nullptr;
  enc->index = nullptr;
  enc->tree = nullptr;
}

void CompressFreeCodec(CompressParams* p) {
  if (p->codec == nullptr) return;
  // The codec is an encoder or decoder state; its leading 32-bit kind tells which, so that field
  // must stay first.
  if (*static_cast<uint32_t*>(p->codec) == kCodecEncoder) FreeEncoderTables(static_cast<EncoderState*>(p->codec));
  FilterFree(p->codec);
  p->codec = nullptr;
}

int32_t CompressFilterCreate(StreamFilter** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  static const FamilyOps kFamily = {CompressRelease, CompressTag, CompressClone};
  CompressParams* p = static_cast<CompressParams*>(FilterAlloc(sizeof(CompressParams)));
  if (p == nullptr) return 0;
  StreamFilter* f = FilterSkeletonNew(kFamily, kCompressBufSize);
  if (f == nullptr) {
    // No filter owns p yet, so it must be freed here.
    FilterFree(p);
    return 0;
  }
  p->history = nullptr;
  // While history is null the reader ignores this size: its first call allocates window + len +
  // 270 bytes and records that total.
  p->history_size = kCompressWindow;
  p->area_end = nullptr;
  p->pending = 0;
  // Stays null until the first read allocates the decoder state.
  p->codec = nullptr;
  p->window = kCompressWindow;
  p->reserved = 0;
  f->state->params = p;
  *out = f;
  return 1;
}
