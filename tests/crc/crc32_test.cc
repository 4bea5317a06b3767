#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"

// Found by argument lookup, so it sits beside the enum (global namespace);
// names the routine in test names and failure messages.
void PrintTo(Crc32Path path, std::ostream* os) {
  switch (path) {
    case Crc32Path::kTable: *os << "Table"; return;
    case Crc32Path::kClmulSse: *os << "ClmulSse"; return;
    case Crc32Path::kClmulAvx: *os << "ClmulAvx"; return;
    case Crc32Path::kVclmul256: *os << "Vclmul256"; return;
    case Crc32Path::kVclmul512: *os << "Vclmul512"; return;
  }
  *os << "Unknown";
}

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

// Each routine the processor can run against the register advanced one byte
// at a time: every length through a few strides of the widest routine's loop
// (the lane setup, the main loop, the narrower lanes and the byte tail), at
// every start alignment within a cache line, from several registers; and
// split into two calls at every point.
class Crc32PathTest : public testing::TestWithParam<Crc32Path> {};

std::string PathName(const testing::TestParamInfo<Crc32Path>& param) {
  return testing::PrintToString(param.param);
}

TEST_P(Crc32PathTest, EqualsByteLoopAtEveryLengthAlignmentAndSplit) {
  const Crc32Path path = GetParam();
  if (!Crc32PathAvailable(path)) GTEST_SKIP() << "routine not built for this target, or not run by this processor";
  constexpr size_t kMaxLen = 2100, kAlignments = 64;
  std::mt19937 rng(5);
  std::vector<uint8_t> data(kMaxLen + kAlignments);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const auto byte_step = [](uint32_t reg, uint8_t b) {
    return Crc32UpdateWithPath(Crc32Path::kTable, reg, &b, 1);
  };
  for (uint32_t reg : {kCrc32Preset, 0u, 0x89ABCDEFu}) {
    for (size_t align = 0; align < kAlignments; ++align) {
      const uint8_t* p = data.data() + align;
      uint32_t want = reg;
      for (size_t len = 0; len <= kMaxLen; ++len) {
        ASSERT_EQ(Crc32UpdateWithPath(path, reg, p, len), want) << "reg " << reg << " align " << align << " len " << len;
        if (len < kMaxLen) want = byte_step(want, p[len]);
      }
    }
  }
  const uint8_t* p = data.data();
  const uint32_t whole = Crc32UpdateWithPath(path, kCrc32Preset, p, kMaxLen);
  for (size_t cut = 0; cut <= kMaxLen; ++cut) {
    const uint32_t r = Crc32UpdateWithPath(path, kCrc32Preset, p, cut);
    ASSERT_EQ(Crc32UpdateWithPath(path, r, p + cut, kMaxLen - cut), whole) << "cut at " << cut;
  }
  // A large block, and ones that are all zeros or all ones.
  std::vector<uint8_t> big(1 << 20);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Crc32UpdateWithPath(path, kCrc32Preset, big.data(), big.size()),
            Crc32UpdateWithPath(Crc32Path::kTable, kCrc32Preset, big.data(), big.size()));
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    std::vector<uint8_t> same(4096, fill);
    EXPECT_EQ(Crc32UpdateWithPath(path, kCrc32Preset, same.data(), same.size()),
              Crc32UpdateWithPath(Crc32Path::kTable, kCrc32Preset, same.data(), same.size()));
  }
}

INSTANTIATE_TEST_SUITE_P(Crc32, Crc32PathTest,
                         testing::Values(Crc32Path::kTable, Crc32Path::kClmulSse, Crc32Path::kClmulAvx,
                                         Crc32Path::kVclmul256, Crc32Path::kVclmul512),
                         PathName);

TEST(Crc32, ZeroLengthLeavesRegisterUnchanged) {
  EXPECT_EQ(Crc32Update(0x12345678u, nullptr, 0), 0x12345678u);
}

}  // namespace
