#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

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

// Whether `path` should run here, asked of the processor with the test's
// own cpuid reads rather than the library's check: the routine must be
// built for the target (the carry-less ones on x86, the wide ones on 64-bit
// x86 outside Windows) and the processor must have its instructions, with
// the operating system saving the registers they use.
bool ProcessorRuns(Crc32Path path) {
  if (path == Crc32Path::kTable) return true;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool sse2 = (d >> 26) & 1, pclmul = (c >> 1) & 1, osxsave = (c >> 27) & 1;
  uint32_t xcr0 = 0;
  if (osxsave) {
    uint32_t hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
  }
  unsigned b7 = 0, c7 = 0;
  if (__get_cpuid_max(0, nullptr) >= 7) __cpuid_count(7, 0, a, b7, c7, d);
  const bool ymm_saved = (xcr0 & 0x06) == 0x06, zmm_saved = (xcr0 & 0xE6) == 0xE6;
  const bool avx2 = ((b7 >> 5) & 1) && ymm_saved;
  const bool vpclmulqdq = (c7 >> 10) & 1;
  const bool avx512 = ((b7 >> 16) & 1) && ((b7 >> 30) & 1) && ((b7 >> 31) & 1) && zmm_saved;  // F, BW, VL
  const bool sse = sse2 && pclmul;
  const bool avx = sse && avx2;
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__clang__) || __GNUC__ >= 8)
  const bool wide_built = true;
#else
  const bool wide_built = false;
#endif
  const bool wide = wide_built && avx && vpclmulqdq;
  switch (path) {
    case Crc32Path::kClmulSse: return sse;
    case Crc32Path::kClmulAvx: return avx;
    case Crc32Path::kVclmul256: return wide;
    case Crc32Path::kVclmul512: return wide && avx512;
    default: return false;
  }
#else
  return false;
#endif
}

std::string PathName(const testing::TestParamInfo<Crc32Path>& param) {
  return testing::PrintToString(param.param);
}

TEST_P(Crc32PathTest, EqualsByteLoopAtEveryLengthAlignmentAndSplit) {
  const Crc32Path path = GetParam();
  // A broken availability check would skip a routine silently.
  const bool runs = ProcessorRuns(path);
  ASSERT_EQ(Crc32PathAvailable(path), runs);
  if (!runs) GTEST_SKIP() << "routine not built for this target, or not run by this processor";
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
