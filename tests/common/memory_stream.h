// Memory ends for a filter chain outside the unit tests (benchmarks and fuzz
// targets): a sink that appends to a byte vector, a source that hands out a
// byte range, a malloc-backed allocator pair for ChainSetAllocator, and a
// whole buffer compressed through a writer chain (CompressInto).
//
//   std::vector<uint8_t> out;
//   StreamIoFn sink = memstream::VectorSink, entry = nullptr;
//   StreamChain* w = ChainOpenWrite(tmpl, &sink, &entry);
//   StreamContext ctx = {w, &out};
//
//   memstream::ByteSource src = {out.data(), out.size(), 0};
//   StreamIoFn source = memstream::ByteSourceFn;
//   StreamChain* r = ChainOpenRead(tmpl, &source, &entry);
//   StreamContext rctx = {r, &src};
//
// The source does not own its bytes; they must outlive the reading chain.
#ifndef VELREG_TESTS_COMMON_MEMORY_STREAM_H
#define VELREG_TESTS_COMMON_MEMORY_STREAM_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/filters.h"

namespace memstream {

inline void* MallocAlloc(uint32_t n) { return std::malloc(n != 0 ? n : 1); }
inline uint32_t MallocFree(void* p) {
  std::free(p);
  return 0;
}

// ctx->user is a std::vector<uint8_t>*; every data call is taken whole.
inline int32_t VectorSink(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  auto* out = static_cast<std::vector<uint8_t>*>(ctx->user);
  if (data != nullptr) {
    const auto* b = static_cast<const uint8_t*>(data);
    out->insert(out->end(), b, b + len);
  }
  if (count != nullptr) *count = len;
  return 1;
}

// ctx->user is a ByteSource*; delivers what is left, nothing at the end.
struct ByteSource {
  const uint8_t* data;
  size_t size;
  size_t offset;
};
inline int32_t ByteSourceFn(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  auto* s = static_cast<ByteSource*>(ctx->user);
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  size_t n = len < s->size - s->offset ? len : s->size - s->offset;
  if (n != 0) std::memcpy(data, s->data + s->offset, n);
  s->offset += n;
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 1;
}

// Compresses `in` through a compression writer chain into `out` (appended),
// handing it over in calls of `piece` bytes, then finishing the stream.
inline void CompressInto(const std::vector<uint8_t>& in, uint32_t piece, std::vector<uint8_t>* out) {
  StreamChain* tmpl = ChainNew();
  ChainAddCompressWriter(tmpl);
  StreamIoFn sink = VectorSink, entry = nullptr;
  StreamChain* w = ChainOpenWrite(tmpl, &sink, &entry);
  StreamContext ctx = {w, out};
  for (size_t off = 0; off < in.size(); off += piece) {
    const uint32_t n = static_cast<uint32_t>(in.size() - off < piece ? in.size() - off : piece);
    uint32_t taken = 0;
    entry(const_cast<uint8_t*>(in.data() + off), n, &taken, &ctx);
  }
  entry(nullptr, kStreamFinish, nullptr, &ctx);
  ChainClose(w);
  ChainClose(tmpl);
}

}  // namespace memstream

#endif  // VELREG_TESTS_COMMON_MEMORY_STREAM_H
