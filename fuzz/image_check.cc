// Fuzz target for the image examination behind `velreg check` and `velreg
// info` (the loader's verdict through the client). The examination must not
// crash, leak or run away, must report damage rather than throw (a limit
// aside), and must name a damaged layer exactly when it does not pass the
// image.
//
// Random bytes rarely get past the scrambled CRC-checked blocks, so the
// first input byte chooses what the rest is:
//   0  the whole image
//   1  a tree stream, wrapped by the harness into an image with every layer
//      (compression, checksums, scrambling) intact
//   2  the checksum payload (compression header and compressed data),
//      wrapped into checksum blocks and scrambling
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "client/velreg.h"
#include "filters/filters.h"
#include "serial/alloc_hooks.h"
#include "tests/common/memory_stream.h"
#include "tools/image_check.h"

namespace {

// An image header followed by `body` written through the given writers.
// The filter library keeps the first allocator pair it is given, which is
// the module's once an image has been examined, so the wrapping uses that
// pair too, with the module loaded.
std::vector<uint8_t> Wrap(const uint8_t* body, size_t size, bool compress) {
  ChainInstallHooks(serial_alloc, serial_free, nullptr, nullptr, nullptr);
  std::vector<uint8_t> out = {'Z', 'R', 's', 'w', 0, 0};
  StreamChain* tpl = ChainNew();
  ChainAddScrambleWriter(tpl);
  ChainAddChecksumWriter(tpl);
  if (compress) ChainAddCompressWriter(tpl);
  StreamIoFn sink = memstream::VectorSink, entry = nullptr;
  StreamChain* work = ChainOpenWrite(tpl, &sink, &entry);
  if (work == nullptr || entry == nullptr) __builtin_trap();
  StreamContext ctx = {work, &out};
  uint32_t taken = 0;
  if (size != 0 && (!entry(const_cast<uint8_t*>(body), static_cast<uint32_t>(size), &taken, &ctx) || taken != size))
    __builtin_trap();
  if (!entry(nullptr, kStreamFinish, nullptr, &ctx)) __builtin_trap();
  ChainClose(work);
  ChainClose(tpl);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  velreg::ModuleScope module;
  std::vector<uint8_t> image;
  switch (data[0] % 3) {
    case 0: image.assign(data + 1, data + size); break;
    case 1: image = Wrap(data + 1, size - 1, true); break;
    default: image = Wrap(data + 1, size - 1, false); break;
  }
  velreg::tools::ImageReport r;
  try {
    r = velreg::tools::ExamineImage(image);
  } catch (const velreg::LimitError&) {
    return 0;  // a stream that stacks more readers than a chain allows: not damage
  }
  if (r.ok == r.damaged_layer.empty() && r.ok == (r.tree_loaded || !r.note.empty())) return 0;
  __builtin_trap();
}
