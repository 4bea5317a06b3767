// An image taken apart layer by layer apart from the filter and
// serialisation libraries, for tests that check stored images against the
// format rather than against the code that wrote them: unscramble (the
// keystream model), check every checksum block's CRC, decompress (the item
// decoder), check every check word of the tree stream. Its own CRC-32 too.
//
//   layer_parser::Parsed p = layer_parser::Parse(image);
//   if (!p.error.empty()) -> which layer failed and why
//   p.stream                -> the tree stream, check words included
#ifndef VELREG_TESTS_COMMON_LAYER_PARSER_H
#define VELREG_TESTS_COMMON_LAYER_PARSER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/item_decoder.h"
#include "common/keystream_model.h"

namespace layer_parser {

struct Parsed {
  std::string error;            // empty when every layer passed
  uint32_t checksum_blocks = 0;
  uint32_t stream_blocks = 0;
  std::vector<uint8_t> stream;  // tree stream with its check words
};

// The CRC-32 register (reflected 0xEDB88320), no inversion before or after.
inline uint32_t Crc(uint32_t reg, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    reg ^= p[i];
    for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ (0xEDB88320u & (0u - (reg & 1u)));
  }
  return reg;
}

inline uint32_t U16(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8; }
inline uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

inline bool FilterHeader(const uint8_t* p, uint32_t tag) {
  return std::memcmp(p, "ZRsw", 4) == 0 && U16(p + 4) == tag;
}

inline Parsed Parse(std::vector<uint8_t> image) {
  Parsed r;
  auto fail = [&](const std::string& why) {
    r.error = why;
    return r;
  };
  // Image header, then the scrambling header in the clear.
  if (image.size() < 6 || std::memcmp(image.data(), "ZRsw", 4) != 0) return fail("image header");
  size_t at = 6 + U16(image.data() + 4);
  if (image.size() < at + 8 || !FilterHeader(image.data() + at, 4)) return fail("scrambling header");
  at += 8;
  keystream_model::Xor(image.data() + at, image.size() - at);
  // Checksum header and blocks: check value, length, data; the first block
  // shorter than the block size is the last.
  if (image.size() < at + 12 || !FilterHeader(image.data() + at, 2)) return fail("checksum header");
  const uint32_t block = U32(image.data() + at + 6);
  if (block == 0 || block > 0xFFFF) return fail("checksum block size");
  at += 12;
  std::vector<uint8_t> payload;
  for (;;) {
    if (image.size() < at + 6) return fail("checksum block header");
    const uint32_t check = U32(image.data() + at), n = U16(image.data() + at + 4);
    at += 6;
    if (n > block || image.size() < at + n) return fail("checksum block length");
    if (Crc(0xFFFFFFFFu, image.data() + at, n) != check) return fail("checksum block CRC");
    payload.insert(payload.end(), image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + n));
    at += n;
    ++r.checksum_blocks;
    if (n < block) break;
  }
  // Compression header and items, to the end item; then the base header.
  if (payload.size() < 12 || !FilterHeader(payload.data(), 1)) return fail("compression header");
  const uint32_t w = U32(payload.data() + 6);
  if (w == 0 || w > 8192) return fail("compression window");
  item_decoder::Decoded d = item_decoder::Decode(payload, 12, w);
  if (d.fails || !d.ended) return fail("compressed items");
  if (d.out.size() < 6 || !FilterHeader(d.out.data(), 0)) return fail("base header");
  r.stream.assign(d.out.begin() + 6, d.out.end());
  // Tree stream: magic, version 1, check block size B; a check word after
  // every B data bytes (the 10 header bytes count, uncovered), the last
  // block holding the rest.
  const std::vector<uint8_t>& s = r.stream;
  if (s.size() < 10 || U16(s.data()) != 0xADAD || U32(s.data() + 2) != 1) return fail("tree stream header");
  const uint32_t b = U32(s.data() + 6);
  if (b == 0) return r;
  if (b < 10) return fail("tree stream block size");
  for (size_t p = 0; p < s.size(); ++r.stream_blocks) {
    const size_t rest = s.size() - p;
    if (rest <= 4) return fail("tree stream check word");
    const size_t n = rest - 4 < b ? rest - 4 : b;
    const size_t skip = p == 0 ? 10 : 0;
    if (n < skip) return fail("tree stream header block");
    if (Crc(0xFFFFFFFFu, s.data() + p + skip, n - skip) != U32(s.data() + p + n)) return fail("tree stream check word");
    p += n + 4;
  }
  return r;
}

}  // namespace layer_parser

#endif  // VELREG_TESTS_COMMON_LAYER_PARSER_H
