// A decoder of the compression item stream written apart from the filter's
// reader, one item at a time and without its buffers or fast paths, for the
// tests that compare against the reader or take images apart.
//
//   item_decoder::Decoded d = item_decoder::Decode(stream, 12, 8192);
//   if (d.ended && !d.fails) -> d.out is the whole decoded data
//
// Items (control bits from bit 0 of each 16-bit word; the next word is read
// as soon as the last bit of the one before is taken):
//   1 a                        literal a
//   0 0 h l c                  length 2+2h+l, distance 256-c
//   0 1 a b (b&7 != 0)         length (b&7)+2, distance 8192-((b>>3)*256+a)
//   0 1 a b c (b&7 == 0)       c 0: end; c 1: nothing; else length c+1
#ifndef VELREG_TESTS_COMMON_ITEM_DECODER_H
#define VELREG_TESTS_COMMON_ITEM_DECODER_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace item_decoder {

struct Decoded {
  std::vector<uint8_t> out;  // bytes of every whole item before the stop
  bool fails = false;        // stopped at a back-reference before the start or beyond w
  bool ended = false;        // stopped at the end item
};

// Decodes from s[start] with window w; stops at the end item, a refused
// back-reference, or (without the item) where the input ends inside one.
inline Decoded Decode(const std::vector<uint8_t>& s, size_t start, uint32_t w) {
  Decoded d;
  size_t pos = start;
  uint32_t word = 0, left = 0;
  bool short_input = false;
  auto byte = [&]() -> uint32_t {
    if (pos >= s.size()) short_input = true;
    return short_input ? 0 : s[pos++];
  };
  auto load = [&] {
    word = byte();
    word |= byte() << 8;
    left = 16;
  };
  auto bit = [&] {
    const uint32_t b = word & 1;
    word >>= 1;
    if (--left == 0) load();
    return b;
  };
  load();
  while (!short_input) {
    uint32_t length = 0, dist = 0;
    if (bit()) {
      const uint32_t a = byte();
      if (!short_input) d.out.push_back(static_cast<uint8_t>(a));
      continue;
    }
    if (!bit()) {
      const uint32_t h = bit(), l = bit();
      length = 2 + 2 * h + l;
      dist = 256 - byte();
    } else {
      const uint32_t a = byte(), b = byte();
      dist = 8192 - ((b >> 3) * 256 + a);
      if (b & 7) {
        length = (b & 7) + 2;
      } else {
        const uint32_t c = byte();
        if (short_input) break;
        if (c == 0) {
          d.ended = true;
          break;
        }
        length = c == 1 ? 0 : c + 1;
      }
    }
    if (short_input) break;
    if (length == 0) continue;
    if (dist > w || dist > std::min<size_t>(d.out.size(), w)) {
      d.fails = true;
      break;
    }
    for (uint32_t i = 0; i < length; ++i) d.out.push_back(d.out[d.out.size() - dist]);
  }
  return d;
}

}  // namespace item_decoder

#endif  // VELREG_TESTS_COMMON_ITEM_DECODER_H
