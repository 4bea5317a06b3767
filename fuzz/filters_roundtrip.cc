// Writes the input through the save chain (compression, checksum,
// scrambling) in calls whose sizes the input's first bytes choose, reads it
// back and aborts unless the bytes come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filters/filters.h"
#include "tests/common/memory_stream.h"

// Two leading bytes set the write and read call sizes and the rest is the payload, which passes
// through a writing chain into an in-memory image and through a reading chain back out. Any
// refused call, short write or difference aborts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChainSetAllocator(memstream::MallocAlloc, memstream::MallocFree);
  if (size < 2) return 0;
  // The added 1 keeps both loops moving when the byte is 0; a byte of 2 gives writes of 195 bytes.
  const uint32_t write_size = 1u + data[0] * 97u;
  const uint32_t read_size = 1u + data[1] * 131u;
  data += 2;
  size -= 2;

  std::vector<uint8_t> image;
  StreamChain* wt = ChainNew();
  ChainAddScrambleWriter(wt);
  ChainAddChecksumWriter(wt);
  ChainAddCompressWriter(wt);
  StreamIoFn sink = memstream::VectorSink, entry = nullptr;
  StreamChain* w = ChainOpenWrite(wt, &sink, &entry);
  if (w == nullptr) std::abort();
  StreamContext wctx = {w, &image};
  for (size_t off = 0; off < size;) {
    uint32_t n = static_cast<uint32_t>(size - off < write_size ? size - off : write_size);
    uint32_t taken = 0;
    if (!entry(const_cast<uint8_t*>(data + off), n, &taken, &wctx) || taken != n) std::abort();
    off += n;
  }
  // Finishing must precede the use of image, since src below keeps its pointer and size.
  if (!entry(nullptr, kStreamFinish, nullptr, &wctx)) std::abort();
  ChainClose(w);
  ChainClose(wt);

  StreamChain* rt = ChainNew();
  // Readers are added in the reverse of the writers' order.
  ChainAddCompressReader(rt);
  ChainAddChecksumReader(rt);
  ChainAddScrambleReader(rt);
  memstream::ByteSource src = {image.data(), image.size(), 0};
  StreamIoFn source = memstream::ByteSourceFn;
  StreamChain* r = ChainOpenRead(rt, &source, &entry);
  if (r == nullptr) std::abort();
  StreamContext rctx = {r, &src};
  std::vector<uint8_t> back, buf(read_size);
  for (;;) {
    uint32_t got = 0;
    if (!entry(buf.data(), read_size, &got, &rctx)) std::abort();
    // Success with zero bytes marks the end.
    if (got == 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + got);
  }
  ChainClose(r);
  ChainClose(rt);
  // Comparing sizes first keeps memcmp inside back; an empty payload skips it.
  if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();
  return 0;
}
