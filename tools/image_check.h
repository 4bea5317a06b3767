// Layer-by-layer inspection of a stored registry image, for `velreg check`
// and `velreg info`.
//
//   velreg::tools::ImageReport r = velreg::tools::InspectImage(bytes);
//   if (!r.ok) std::cerr << r.damaged_layer << ": " << r.detail << "\n";
//
// The image is taken apart the way the load path reads it, one layer at a
// time, so the first layer whose checks fail can be named: the image
// header, the scrambling filter's header, each checksum block (check value
// and length), the compressed stream, each check block of the tree stream,
// and finally the tree itself, which is loaded through the registry module
// (a refusal there, after every layer below passed, is the tree's shape).
// The decoders are those of the filter and serialisation libraries; this
// file only walks their framing. Nothing here throws for damaged input: the
// report says what failed. Only a failure of the machine itself (out of
// memory) throws.
#ifndef VELREG_TOOLS_IMAGE_CHECK_H
#define VELREG_TOOLS_IMAGE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

namespace velreg::tools {

struct ImageReport {
  bool ok = false;
  std::string damaged_layer;  // "image header", "scrambling", "checksum block 3", ...
  std::string detail;         // what is wrong there

  uint64_t image_bytes = 0;
  uint32_t header_bytes = 0;  // image header, name included
  uint32_t name_length = 0;
  uint32_t scrambled_bytes = 0;       // after the scrambling header
  uint32_t checksum_block_size = 0;
  uint32_t checksum_blocks = 0;
  uint32_t compressed_bytes = 0;      // checksum payload: compression header and data
  uint32_t compress_window = 0;
  uint32_t decoded_bytes = 0;         // decompressed: base header and tree stream
  uint32_t stream_version = 0;
  uint32_t stream_block_size = 0;
  uint32_t stream_blocks = 0;
  uint32_t stream_bytes = 0;          // tree stream with its check words
  uint32_t trailing_bytes = 0;        // bytes after the last checksum block

  bool tree_loaded = false;
  uint64_t keys = 0;
  uint64_t values = 0;
  uint64_t levels = 0;
};

ImageReport InspectImage(const std::vector<uint8_t>& image);

}  // namespace velreg::tools

#endif  // VELREG_TOOLS_IMAGE_CHECK_H
