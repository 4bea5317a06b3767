#include "base/crc32.h"

#include "base/byte_order.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELREG_CRC32_CLMUL 1
// The 256- and 512-bit routines need the compiler's wide carry-less multiply
// intrinsics and a 64-bit target. Windows is left out: its 64-bit GCC does
// not align the stack for spilled 256- or 512-bit registers.
#if defined(__x86_64__) && !defined(_WIN32) && (defined(__clang__) || __GNUC__ >= 8)
#include <cpuid.h>
#define VELREG_CRC32_VCLMUL 1
#endif
#endif

namespace {

struct Crc32Tables {
  uint32_t t[8][256];
};

// Slicing-by-8 tables: t[0] is the classic byte table; t[k][b] advances the
// register over byte b followed by k zero bytes, so eight input bytes are
// folded with eight lookups instead of eight dependent steps.
constexpr Crc32Tables MakeTables() {
  Crc32Tables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t r = b;
    for (int bit = 0; bit < 8; ++bit) r = (r & 1u) ? (r >> 1) ^ kCrc32Polynomial : r >> 1;
    tables.t[0][b] = r;
  }
  for (uint32_t b = 0; b < 256; ++b) {
    for (int k = 1; k < 8; ++k) {
      uint32_t prev = tables.t[k - 1][b];
      tables.t[k][b] = (prev >> 8) ^ tables.t[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr Crc32Tables kTables = MakeTables();

// The portable routine; also finishes what the folding routine leaves.
uint32_t Crc32Table(uint32_t reg, const uint8_t* p, size_t len) {
  const auto& t = kTables.t;
  while (len >= 8) {
    uint32_t lo = GetLe32(p) ^ reg;
    uint32_t hi = GetLe32(p + 4);
    reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFFu] ^ t[2][(hi >> 8) & 0xFFu] ^ t[1][(hi >> 16) & 0xFFu] ^ t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) reg = (reg >> 8) ^ t[0][(reg ^ *p++) & 0xFFu];
  return reg;
}

#ifdef VELREG_CRC32_CLMUL

// Folding with carry-less multiplication. A 16-byte lane read little-endian
// is a polynomial of degree below 128 whose bit k is the coefficient of
// x^(127 - k), the register's own bit order. Moving a lane D bits further
// along the message multiplies it by x^D; split into its halves H (bits
// 0..63) and L (bits 64..127) that is H x^(64+D) + L x^D, and each half
// times a 32-bit remainder fits a 128-bit product again. A carry-less
// product of two such reflected 64-bit operands comes out one degree low,
// which the constants absorb: H is multiplied by x^(63+D) mod P and L by
// x^(D-1) mod P. What is left at the end is one lane congruent to the whole
// message; its register is that of 16 bytes run through the table from 0.

// x^n mod P, as a register (bit i is the coefficient of x^(31 - i)).
constexpr uint32_t XPowMod(uint32_t n) {
  uint32_t r = 0x80000000u;
  while (n--) r = (r & 1u) ? (r >> 1) ^ kCrc32Polynomial : r >> 1;
  return r;
}

// The two multipliers that move a lane D bits along, as 64-bit operands.
struct FoldConstants {
  uint64_t high_half;  // x^(63 + D) mod P
  uint64_t low_half;   // x^(D - 1) mod P
};
constexpr FoldConstants Fold(uint32_t d) {
  return {static_cast<uint64_t>(XPowMod(63 + d)) << 32, static_cast<uint64_t>(XPowMod(d - 1)) << 32};
}

constexpr FoldConstants kFold128 = Fold(128);
constexpr FoldConstants kFold256 = Fold(256);
constexpr FoldConstants kFold384 = Fold(384);
constexpr FoldConstants kFold512 = Fold(512);
constexpr FoldConstants kFold640 = Fold(640);
constexpr FoldConstants kFold768 = Fold(768);
constexpr FoldConstants kFold896 = Fold(896);
constexpr FoldConstants kFold1024 = Fold(1024);
constexpr FoldConstants kFold1536 = Fold(1536);
constexpr FoldConstants kFold2048 = Fold(2048);

// Finishing a lane X without the table: the register wanted is X x^32 mod P.
// Its top 64 bits are moved 96 bits along (x^95 mod P, one degree low as
// above) onto the rest, leaving 96 bits; their top 32 are moved 64 along
// (x^63 mod P), leaving a 64-bit Z; Barrett reduction takes Z mod P with
// two more products: q = floor(floor(Z / x^32) mu / x^32), Z + qP.
constexpr uint64_t kFinish96 = static_cast<uint64_t>(XPowMod(95)) << 32;
constexpr uint64_t kFinish64 = static_cast<uint64_t>(XPowMod(63)) << 32;

// mu = floor(x^64 / P) and P itself, 33 bits each, bit k the coefficient of
// x^(32 - k).
constexpr uint64_t Reflect33(uint64_t v) {
  uint64_t r = 0;
  for (int k = 0; k <= 32; ++k) r |= ((v >> k) & 1u) << (32 - k);
  return r;
}
constexpr uint64_t BarrettMu() {
  constexpr uint64_t kNormalPoly = 0x104C11DB7u;  // P with x^k at bit k
  // x^64 divided by P: the first step leaves (P - x^32) x^32.
  uint64_t q = uint64_t{1} << 32;
  uint64_t r = (kNormalPoly & 0xFFFFFFFFu) << 32;
  for (int b = 63; b >= 32; --b) {
    if ((r >> b) & 1u) {
      q |= uint64_t{1} << (b - 32);
      r ^= kNormalPoly << (b - 32);
    }
  }
  return Reflect33(q);
}
constexpr uint64_t kBarrettMu = BarrettMu();
constexpr uint64_t kBarrettPoly = (static_cast<uint64_t>(kCrc32Polynomial) << 1) | 1u;
static_assert(kBarrettMu == 0x1F7011641u && kBarrettPoly == 0x1DB710641u);

// The helpers and the body are always inlined into the two entry points
// below, so each is compiled for its own instruction set.
#define VELREG_CLMUL_TARGET __attribute__((target("pclmul,sse2"), always_inline))

VELREG_CLMUL_TARGET inline __m128i Constants(FoldConstants k) {
  return _mm_set_epi64x(static_cast<long long>(k.low_half), static_cast<long long>(k.high_half));
}

// x moved along by the distance of k (without adding anything).
VELREG_CLMUL_TARGET inline __m128i Moved(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// x moved along by the distance of k, plus the lane `data`.
VELREG_CLMUL_TARGET inline __m128i FoldInto(__m128i x, __m128i k, __m128i data) {
  return _mm_xor_si128(Moved(x, k), data);
}

VELREG_CLMUL_TARGET inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register of the message the lane x stands for (see kFinish96).
VELREG_CLMUL_TARGET inline uint32_t Finish(__m128i x) {
  const __m128i k = _mm_set_epi64x(static_cast<long long>(kFinish64), static_cast<long long>(kFinish96));
  const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kBarrettPoly), static_cast<long long>(kBarrettMu));
  // 128 -> 96: the low qword (the top coefficients) times x^95, the high
  // qword moved down to bits 32..95.
  __m128i y = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_slli_si128(_mm_srli_si128(x, 8), 4));
  // 96 -> 64: bits 32..63 (bits 0..31 are clear) times x^63; Z in the high qword.
  __m128i z = _mm_xor_si128(_mm_clmulepi64_si128(y, k, 0x10), y);
  // q sits in the low 32 bits of Z times mu; the rest of that product is
  // not needed and is cleared before q multiplies P.
  __m128i q = _mm_clmulepi64_si128(z, barrett, 0x01);
  q = _mm_and_si128(q, _mm_cvtsi32_si128(-1));
  const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);
  const __m128i r = _mm_xor_si128(_mm_srli_si128(z, 8), qp);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(r, 4)));
}

// len >= 16. Eight lanes run side by side over 128-byte strides (enough to
// cover the multiplier's latency), then each is moved by its own distance
// onto the last, so the reduction is one product deep.
VELREG_CLMUL_TARGET inline uint32_t Crc32ClmulBody(uint32_t reg, const uint8_t* p, size_t len) {
  // The register joins the message as the first 32 bits it has not yet seen.
  const __m128i start = _mm_cvtsi32_si128(static_cast<int>(reg));
  __m128i x;
  if (len >= 128) {
    __m128i x0 = _mm_xor_si128(Load(p), start), x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48),
            x4 = Load(p + 64), x5 = Load(p + 80), x6 = Load(p + 96), x7 = Load(p + 112);
    p += 128;
    len -= 128;
    const __m128i k1024 = Constants(kFold1024);
    while (len >= 128) {
      x0 = FoldInto(x0, k1024, Load(p));
      x1 = FoldInto(x1, k1024, Load(p + 16));
      x2 = FoldInto(x2, k1024, Load(p + 32));
      x3 = FoldInto(x3, k1024, Load(p + 48));
      x4 = FoldInto(x4, k1024, Load(p + 64));
      x5 = FoldInto(x5, k1024, Load(p + 80));
      x6 = FoldInto(x6, k1024, Load(p + 96));
      x7 = FoldInto(x7, k1024, Load(p + 112));
      p += 128;
      len -= 128;
    }
    const __m128i a = _mm_xor_si128(Moved(x0, Constants(kFold896)), Moved(x1, Constants(kFold768)));
    const __m128i b = _mm_xor_si128(Moved(x2, Constants(kFold640)), Moved(x3, Constants(kFold512)));
    const __m128i c = _mm_xor_si128(Moved(x4, Constants(kFold384)), Moved(x5, Constants(kFold256)));
    const __m128i d = FoldInto(x6, Constants(kFold128), x7);
    x = _mm_xor_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
  } else {
    x = _mm_xor_si128(Load(p), start);
    p += 16;
    len -= 16;
  }
  const __m128i k128 = Constants(kFold128);
  for (; len >= 16; p += 16, len -= 16) x = FoldInto(x, k128, Load(p));
  const uint32_t r = Finish(x);
  return len != 0 ? Crc32Table(r, p, len) : r;
}

// The same code with the three-operand AVX encodings, which save the copies
// the two-operand SSE forms need.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32ClmulSse(uint32_t reg, const uint8_t* p, size_t len) {
  return Crc32ClmulBody(reg, p, len);
}
__attribute__((target("pclmul,avx2"))) uint32_t Crc32ClmulAvx(uint32_t reg, const uint8_t* p, size_t len) {
  return Crc32ClmulBody(reg, p, len);
}

#ifdef VELREG_CRC32_VCLMUL

// The same folding two 128-bit lanes to a 256-bit register, for processors
// that have the wide carry-less multiply but not the 512-bit registers.
// Only VEX encodings are used, so AVX2 is enough.
#define VELREG_VCLMUL256_TARGET_LIST "vpclmulqdq,pclmul,avx2"
#define VELREG_VCLMUL256_TARGET __attribute__((target(VELREG_VCLMUL256_TARGET_LIST), always_inline))

VELREG_VCLMUL256_TARGET inline __m256i Constants256(FoldConstants k) {
  return _mm256_broadcastsi128_si256(Constants(k));
}

VELREG_VCLMUL256_TARGET inline __m256i Load256(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VELREG_VCLMUL256_TARGET inline __m256i Moved256(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

VELREG_VCLMUL256_TARGET inline __m256i FoldInto256(__m256i x, __m256i k, __m256i data) {
  return _mm256_xor_si256(Moved256(x, k), data);
}

// len >= 128. Four registers (eight lanes) run side by side over 128-byte
// strides, are moved onto the last, and its low lane onto its high one. The
// same stride with eight registers measured no quicker.
__attribute__((target(VELREG_VCLMUL256_TARGET_LIST))) uint32_t Crc32Vclmul256(uint32_t reg, const uint8_t* p, size_t len) {
  const __m256i start = _mm256_set_epi32(0, 0, 0, 0, 0, 0, 0, static_cast<int>(reg));
  __m256i x0 = _mm256_xor_si256(Load256(p), start), x1 = Load256(p + 32), x2 = Load256(p + 64),
          x3 = Load256(p + 96);
  p += 128;
  len -= 128;
  const __m256i k1024 = Constants256(kFold1024);
  while (len >= 128) {
    x0 = FoldInto256(x0, k1024, Load256(p));
    x1 = FoldInto256(x1, k1024, Load256(p + 32));
    x2 = FoldInto256(x2, k1024, Load256(p + 64));
    x3 = FoldInto256(x3, k1024, Load256(p + 96));
    p += 128;
    len -= 128;
  }
  const __m256i a = _mm256_xor_si256(Moved256(x0, Constants256(kFold768)), Moved256(x1, Constants256(kFold512)));
  __m256i x = _mm256_xor_si256(a, FoldInto256(x2, Constants256(kFold256), x3));
  const __m256i k256 = Constants256(kFold256);
  for (; len >= 32; p += 32, len -= 32) x = FoldInto256(x, k256, Load256(p));
  const __m128i k128 = Constants(kFold128);
  __m128i v = FoldInto(_mm256_castsi256_si128(x), k128, _mm256_extracti128_si256(x, 1));
  for (; len >= 16; p += 16, len -= 16) v = FoldInto(v, k128, Load(p));
  const uint32_t r = Finish(v);
  return len != 0 ? Crc32Table(r, p, len) : r;
}

// GCC's AVX-512 intrinsics give their unmasked forms a deliberately unset
// placeholder source, which its own uninitialised-use warning then flags.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// The same folding four 128-bit lanes to a 512-bit register: each lane of a
// register moves along by the same distance, so the constants are the
// 128-bit ones repeated four times.
#define VELREG_VCLMUL_TARGET_LIST "vpclmulqdq,pclmul,avx512f,avx512vl,avx512bw,avx2"
#define VELREG_VCLMUL_TARGET __attribute__((target(VELREG_VCLMUL_TARGET_LIST), always_inline))

VELREG_VCLMUL_TARGET inline __m512i Constants512(FoldConstants k) {
  return _mm512_broadcast_i32x4(Constants(k));
}

VELREG_VCLMUL_TARGET inline __m512i Load512(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

// x moved along by the distance of k, plus `data`, in one three-way xor.
VELREG_VCLMUL_TARGET inline __m512i FoldInto512(__m512i x, __m512i k, __m512i data) {
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), data,
                                   0x96);
}

// len >= 256. Four registers (sixteen lanes) run side by side over 256-byte
// strides, are moved onto the last, and its four lanes onto its top one;
// what is left under 64 bytes goes through the 16-byte lanes and the table.
__attribute__((target(VELREG_VCLMUL_TARGET_LIST))) uint32_t Crc32Vclmul512(uint32_t reg, const uint8_t* p, size_t len) {
  const __m512i start = _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(reg)), 0);
  __m512i x0 = _mm512_xor_si512(Load512(p), start), x1 = Load512(p + 64), x2 = Load512(p + 128),
          x3 = Load512(p + 192);
  p += 256;
  len -= 256;
  const __m512i k2048 = Constants512(kFold2048);
  while (len >= 256) {
    x0 = FoldInto512(x0, k2048, Load512(p));
    x1 = FoldInto512(x1, k2048, Load512(p + 64));
    x2 = FoldInto512(x2, k2048, Load512(p + 128));
    x3 = FoldInto512(x3, k2048, Load512(p + 192));
    p += 256;
    len -= 256;
  }
  const __m512i k1536 = Constants512(kFold1536), k1024 = Constants512(kFold1024);
  __m512i x = FoldInto512(x2, Constants512(kFold512), x3);
  x = FoldInto512(x0, k1536, x);
  x = FoldInto512(x1, k1024, x);
  const __m512i k512 = Constants512(kFold512);
  for (; len >= 64; p += 64, len -= 64) x = FoldInto512(x, k512, Load512(p));
  // Lane i of x moves (3 - i) * 128 bits; the top lane's multipliers are zero
  // and it (quadwords 6 and 7) is added as it stands.
  const __m512i lanes = _mm512_set_epi64(
      0, 0, static_cast<long long>(kFold128.low_half), static_cast<long long>(kFold128.high_half),
      static_cast<long long>(kFold256.low_half), static_cast<long long>(kFold256.high_half),
      static_cast<long long>(kFold384.low_half), static_cast<long long>(kFold384.high_half));
  const __m512i y = FoldInto512(x, lanes, _mm512_maskz_mov_epi64(0xC0, x));
  const __m256i h = _mm256_xor_si256(_mm512_castsi512_si256(y), _mm512_extracti64x4_epi64(y, 1));
  __m128i v = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  const __m128i k128 = Constants(kFold128);
  for (; len >= 16; p += 16, len -= 16) v = FoldInto(v, k128, Load(p));
  const uint32_t r = Finish(v);
  return len != 0 ? Crc32Table(r, p, len) : r;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// From here on the 512-bit registers beat the eight 128-bit lanes: measured
// on one core, about 1.6 times as quick at 256 bytes and 3 times at 1 KiB;
// below 256 the two are level.
constexpr size_t kVclmulMinLength = 256;

// From one stride on the 256-bit registers take over from the eight 128-bit
// lanes: measured on one core, level at 128 bytes, about 1.2 times as quick
// from 136 to 255 and twice as quick at 1 KiB and more.
constexpr size_t kVclmul256MinLength = 128;

// Register state the operating system must save (bits of XCR0) for each
// wide routine: SSE and AVX for the 256-bit one; beside them the opmask and
// all 512 bits of the 32 vector registers for the 512-bit one.
constexpr uint32_t kAvxState = 0x06;
constexpr uint32_t kAvx512State = 0xE6;

// The wide carry-less multiply, the leaf-7 features `leaf7_ebx` beside it,
// and the operating system saving `xcr0_state`.
bool HasWideClmul(uint32_t xcr0_state, unsigned leaf7_ebx) {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_PCLMUL)) return false;
  uint32_t xcr0_lo, xcr0_hi;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  if ((xcr0_lo & xcr0_state) != xcr0_state) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & leaf7_ebx) == leaf7_ebx && (c & bit_VPCLMULQDQ);
}

#endif  // VELREG_CRC32_VCLMUL

// Below this the table is as quick as setting up the lanes.
constexpr size_t kClmulMinLength = 64;

#endif  // VELREG_CRC32_CLMUL

// Whether the processor runs `path`. Asking is slow (cpuid may trap to a
// hypervisor), so it is done once, in Best(). The paths are declared in
// order of preference and each one requires the ones before it, so a
// processor runs every path up to its best.
bool Offers(Crc32Path path) {
#ifdef VELREG_CRC32_CLMUL
  __builtin_cpu_init();
#endif
  switch (path) {
    case Crc32Path::kTable:
      return true;
#ifdef VELREG_CRC32_CLMUL
    case Crc32Path::kClmulSse:
      return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
    case Crc32Path::kClmulAvx:
      return Offers(Crc32Path::kClmulSse) && __builtin_cpu_supports("avx2");
#endif
#ifdef VELREG_CRC32_VCLMUL
    case Crc32Path::kVclmul256:
      return Offers(Crc32Path::kClmulAvx) && HasWideClmul(kAvxState, bit_AVX2);
    case Crc32Path::kVclmul512:
      return Offers(Crc32Path::kVclmul256) &&
             HasWideClmul(kAvx512State, bit_AVX2 | bit_AVX512F | bit_AVX512BW | bit_AVX512VL);
#endif
    default:
      return false;
  }
}

constexpr Crc32Path kFastestFirst[] = {Crc32Path::kVclmul512, Crc32Path::kVclmul256, Crc32Path::kClmulAvx,
                                        Crc32Path::kClmulSse};

// Unknown (-1) until the processor has been asked. The answer never
// changes, so threads asking at the same time all store the same value; the
// atomic (relaxed, no ordering needed) keeps that from being a data race.
std::atomic<int> g_best{-1};

Crc32Path Best() {
  int k = g_best.load(std::memory_order_relaxed);
  if (k < 0) {
    k = static_cast<int>(Crc32Path::kTable);
    for (Crc32Path path : kFastestFirst) {
      if (Offers(path)) {
        k = static_cast<int>(path);
        break;
      }
    }
    g_best.store(k, std::memory_order_relaxed);
  }
  return static_cast<Crc32Path>(k);
}

// Crc32Update with `path` the best the processor has; the caller has made
// sure it can run.
uint32_t Update(Crc32Path path, uint32_t reg, const uint8_t* p, size_t len) {
#ifdef VELREG_CRC32_CLMUL
  if (len >= kClmulMinLength) {
    switch (path) {
#ifdef VELREG_CRC32_VCLMUL
      case Crc32Path::kVclmul512:
        return len >= kVclmulMinLength ? Crc32Vclmul512(reg, p, len) : Crc32ClmulAvx(reg, p, len);
      case Crc32Path::kVclmul256:
        return len >= kVclmul256MinLength ? Crc32Vclmul256(reg, p, len) : Crc32ClmulAvx(reg, p, len);
#endif
      case Crc32Path::kClmulAvx:
        return Crc32ClmulAvx(reg, p, len);
      case Crc32Path::kClmulSse:
        return Crc32ClmulSse(reg, p, len);
      default:
        break;
    }
  }
#else
  (void)path;
#endif
  return Crc32Table(reg, p, len);
}

}  // namespace

uint32_t Crc32Update(uint32_t reg, const void* data, size_t len) {
  return Update(Best(), reg, static_cast<const uint8_t*>(data), len);
}

bool Crc32PathAvailable(Crc32Path path) {
  return static_cast<int>(path) <= static_cast<int>(Best());
}

uint32_t Crc32UpdateWithPath(Crc32Path path, uint32_t reg, const void* data, size_t len) {
  return Update(Crc32PathAvailable(path) ? path : Crc32Path::kTable, reg, static_cast<const uint8_t*>(data), len);
}
