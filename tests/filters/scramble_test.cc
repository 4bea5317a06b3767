#include <gtest/gtest.h>

#include "filter_test_util.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(ScrambleTest);

// Scrambles zero bytes in calls of the given sizes: the output is the
// keystream as the calls use it.
Bytes Keystream(const std::vector<uint32_t>& calls) {
  ScrambleParams p = {nullptr, 0};
  Bytes out;
  for (uint32_t n : calls) {
    Bytes b(n, 0);
    EXPECT_TRUE(ScrambleKeystream(&p, b.data(), n));
    out = Cat(out, b);
  }
  TestFree(p.keystream);
  return out;
}

uint32_t Step(uint32_t k) { return (k >> 1) | (((k ^ (k >> 1)) & 1u) << 15); }

TEST_F(ScrambleTest, KeystreamDependsOnOddCallLengths) {
  const uint32_t k0 = kScrambleSeed, k1 = Step(k0), k2 = Step(k1);
  auto lo = [](uint32_t k) { return static_cast<uint8_t>(k); };
  auto hi = [](uint32_t k) { return static_cast<uint8_t>(k >> 8); };
  const Bytes six = {lo(k0), hi(k0), lo(k1), hi(k1), lo(k2), hi(k2)};
  EXPECT_EQ(Keystream({6}), six);
  EXPECT_EQ(Keystream({2, 4}), six);
  EXPECT_EQ(Keystream({3, 3}), (Bytes{lo(k0), hi(k0), lo(k1), hi(k1), lo(k1), hi(k1)}));
  EXPECT_NE(Keystream({3, 3}), six);
  // A call of 0 bytes changes nothing, also after an odd call.
  EXPECT_EQ(Keystream({3, 0, 3}), Keystream({3, 3}));
  EXPECT_EQ(Keystream({0, 6}), six);
}

TEST_F(ScrambleTest, HeaderPassesInClearAndDataAreScrambledInPlaceOfACopy) {
  Bare w(kScramble, true);
  const Bytes data = Str("plain text!");
  ASSERT_TRUE(w.Write(data));
  EXPECT_EQ(data, Str("plain text!"));  // the caller's bytes are untouched
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(w.sink.calls, (std::vector<uint32_t>{6, 2, 11}));
  EXPECT_EQ(Bytes(w.sink.bytes.begin(), w.sink.bytes.begin() + 8),
            Cat(Header(FILTER_TAG_SCRAMBLE), Le16(0)));
  Bytes ks = Keystream({11});
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(w.sink.bytes[8 + i], data[i] ^ ks[i]);
  EXPECT_EQ(w.sink.finishes, 1);
}

// Writer and reader agree for any split, as long as both use the same one;
// the work buffer grows for a call larger than it.
TEST_F(ScrambleTest, SameSplitOnBothSidesRestoresTheBytes) {
  const Bytes data = RandomBytes(40000, 8);
  const std::vector<std::vector<uint32_t>> splits = {
      {1, 1, 1, 5, 7}, {3, 3, 3}, {2, 4, 6}, {20000, 1, 19999}, {17000, 17000, 6000}};
  for (const auto& split : splits) {
    Bare w(kScramble, true);
    size_t off = 0;
    std::vector<uint32_t> sizes;
    while (off < data.size()) {
      for (uint32_t n : split) {
        n = static_cast<uint32_t>(std::min<size_t>(n, data.size() - off));
        if (n == 0) break;
        ASSERT_TRUE(w.Write(Bytes(data.begin() + off, data.begin() + off + n)));
        sizes.push_back(n);
        off += n;
      }
    }
    Bare r(kScramble, false);
    ASSERT_TRUE(r.Open(w.sink.bytes));
    Bytes back;
    for (uint32_t n : sizes) back = Cat(back, *r.Read(n));
    EXPECT_EQ(back, data);
  }
}

TEST_F(ScrambleTest, ReadDeliveringNothingLeavesTheKeystream) {
  Bare w(kScramble, true);
  const Bytes data = Str("abcdefg");
  ASSERT_TRUE(w.Write(data));
  Bare r(kScramble, false);
  ASSERT_TRUE(r.Open(w.sink.bytes));
  r.source.empty_first = 1;
  auto none = r.Read(7);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(*r.Read(7), data);
  EXPECT_FALSE(Bare(kScramble, false).Open(Header(FILTER_TAG_SCRAMBLE)));  // reserved field missing
}

}  // namespace
