// Feeds arbitrary bytes to a reading chain that lists every reader family
// and reads until the data end or a failure. The readers must never touch
// memory outside their blocks, whatever the bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/filters.h"
#include "tests/common/memory_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChainSetAllocator(memstream::MallocAlloc, memstream::MallocFree);
  StreamChain* tmpl = ChainNew();
  ChainAddChecksumReader(tmpl);
  ChainAddScrambleReader(tmpl);
  ChainAddCompressReader(tmpl);
  memstream::ByteSource src = {data, size, 0};
  StreamIoFn source = memstream::ByteSourceFn, entry = nullptr;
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
