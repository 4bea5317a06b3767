#include <gtest/gtest.h>

#include <string>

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

TEST(Crc32, ZeroLengthLeavesRegisterUnchanged) {
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

}  // namespace
