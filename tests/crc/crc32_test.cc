#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"

namespace {

uint32_t StandardCrc(const std::string& s) {
  return Crc32Update(kCrc32Preset, s.data(), s.size()) ^ 0xFFFFFFFFu;
}

TEST(Crc32, MatchesStandardCheckValues) {
  EXPECT_EQ(StandardCrc(""), 0x00000000u);
  EXPECT_EQ(StandardCrc("123456789"), 0xCBF43926u);
  EXPECT_EQ(StandardCrc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// The sliced fast path and the byte loop must agree at every length and split.
TEST(Crc32, PiecewiseUpdateEqualsOneShotAtEverySplit) {
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 37 + 11));
  uint32_t whole = Crc32Update(kCrc32Preset, data.data(), data.size());
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    uint32_t r = Crc32Update(kCrc32Preset, data.data(), cut);
    r = Crc32Update(r, data.data() + cut, data.size() - cut);
    EXPECT_EQ(r, whole) << "cut at " << cut;
  }
}

// The folding routine against the table routine: every length through a few
// strides of 128 (the lane setup, the 128-byte loop, the 16-byte lanes and
// the byte tail), at every start alignment, from several registers.
TEST(Crc32, FoldingEqualsTableAtEveryLengthAndAlignment) {
  std::mt19937 rng(5);
  std::vector<uint8_t> data(600 + 16);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint32_t regs[] = {kCrc32Preset, 0u, 0x89ABCDEFu};
  for (uint32_t reg : regs) {
    for (size_t align = 0; align < 16; ++align) {
      for (size_t len = 0; len <= 600; ++len) {
        const uint8_t* p = data.data() + align;
        ASSERT_EQ(Crc32Update(reg, p, len), Crc32UpdatePortable(reg, p, len))
            << "reg " << reg << " align " << align << " len " << len;
      }
    }
  }
  // A large block, and one that is all zeros or all ones.
  std::vector<uint8_t> big(1 << 20);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Crc32Update(kCrc32Preset, big.data(), big.size()),
            Crc32UpdatePortable(kCrc32Preset, big.data(), big.size()));
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    std::vector<uint8_t> same(4096, fill);
    EXPECT_EQ(Crc32Update(kCrc32Preset, same.data(), same.size()),
              Crc32UpdatePortable(kCrc32Preset, same.data(), same.size()));
  }
}

TEST(Crc32, ZeroLengthLeavesRegisterUnchanged) {
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

}  // namespace
