// Feeds arbitrary bytes to a reading chain that lists every reader family
// and reads until the data end or a failure. The readers must never touch
// memory outside their blocks, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/filters.h"

namespace {

struct Src {
  const uint8_t* data;
  size_t size;
  size_t offset;
};

int32_t Source(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  Src* s = static_cast<Src*>(ctx->user);
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  size_t n = len < s->size - s->offset ? len : s->size - s->offset;
  if (n != 0) std::memcpy(data, s->data + s->offset, n);
  s->offset += n;
  if (count != nullptr) *count = static_cast<uint32_t>(n);
  return 1;
}

void* Alloc(uint32_t n) { return std::malloc(n != 0 ? n : 1); }
uint32_t Free(void* p) {
  std::free(p);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChainSetAllocator(Alloc, Free);
  StreamChain* tmpl = ChainNew();
  ChainAddChecksumReader(tmpl);
  ChainAddScrambleReader(tmpl);
  ChainAddCompressReader(tmpl);
  Src src = {data, size, 0};
  StreamIoFn source = Source, entry = nullptr;
  StreamChain* work = ChainOpenRead(tmpl, &source, &entry);
  if (work != nullptr && entry != nullptr) {
    StreamContext ctx = {work, &src};
    // The first byte picks the read size, so short reads get exercised too.
    const uint32_t want = size > 0 ? (data[0] % 2 == 0 ? 16384u : 1u + data[0]) : 16384u;
    std::vector<uint8_t> buf(want);
    for (int i = 0; i < 1 << 16; ++i) {
      uint32_t got = 0;
      if (!entry(buf.data(), want, &got, &ctx) || got == 0) break;
      if (got > want) std::abort();
    }
  }
  if (work != nullptr) ChainClose(work);
  ChainClose(tmpl);
  return 0;
}
