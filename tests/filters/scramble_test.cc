#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/keystream_model.h"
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

using keystream_model::Step;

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

// The routine serves calls from a table of one register period; against the
// register stepped pair by pair, over splits that mix odd and even calls,
// calls longer than the period and long runs of calls, from the seed and
// from a register set by the caller.
TEST_F(ScrambleTest, TableKeystreamEqualsSteppedRegisterForAnySplit) {
  std::mt19937 rng(21);
  for (const uint32_t start : {uint32_t{kScrambleSeed}, 0x0001u, 0xFFFFu, 0x0000u}) {
    KeystreamState* ks = static_cast<KeystreamState*>(TestAlloc(sizeof(KeystreamState)));
    memset(ks, 0, sizeof *ks);
    ks->k = start;
    ks->even = 1;
    ScrambleParams p = {ks, 0};
    uint32_t k = start;
    bool even = true;
    for (int call = 0; call < 400; ++call) {
      const uint32_t n = call % 7 == 0 ? static_cast<uint32_t>(rng() % 3000) : static_cast<uint32_t>(rng() % 70);
      Bytes data = RandomBytes(n, static_cast<uint32_t>(call)), want = data;
      size_t i = 0;
      if (!even && n != 0) want[i++] ^= static_cast<uint8_t>(k >> 8);
      for (; i + 1 < n; i += 2, k = Step(k)) {
        want[i] ^= static_cast<uint8_t>(k);
        want[i + 1] ^= static_cast<uint8_t>(k >> 8);
      }
      if (i < n) want[i] ^= static_cast<uint8_t>(k);
      if (n != 0) even = i == n;
      ASSERT_TRUE(ScrambleKeystream(&p, data.data(), n));
      ASSERT_EQ(data, want) << "start " << start << " call " << call << " of " << n << " bytes";
      ASSERT_EQ(ks->k, k);
      ASSERT_EQ(ks->even, even ? 1u : 0u);
    }
    TestFree(ks);
  }
}

// The table rests on every register coming back after one period.
TEST_F(ScrambleTest, EveryRegisterRepeatsAfterOnePeriod) {
  uint32_t bad = 0;
  for (uint32_t k0 = 0; k0 <= 0xFFFF; ++k0) {
    uint32_t k = k0;
    for (uint32_t i = 0; i < kKeystreamPeriod; ++i) k = Step(k);
    bad += k != k0;
  }
  EXPECT_EQ(bad, 0u);
}

TEST_F(ScrambleTest, HeaderPassesInClearAndDataAreScrambledInPlaceOfACopy) {
  Bare w(kScramble, true);
  const Bytes data = Str("plain text!");
  ASSERT_TRUE(w.Write(data));
  EXPECT_EQ(data, Str("plain text!"));  // the caller's bytes are untouched
  ASSERT_TRUE(w.Finish());
  EXPECT_EQ(w.sink.calls, (std::vector<uint32_t>{6, 2, 11}));
  EXPECT_EQ(Bytes(w.sink.bytes.begin(), w.sink.bytes.begin() + 8),
            Cat(Header(kFilterTagScramble), Le16(0)));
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
  EXPECT_FALSE(Bare(kScramble, false).Open(Header(kFilterTagScramble)));  // reserved field missing
}

}  // namespace
