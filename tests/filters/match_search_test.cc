// The fast match search against the reference. Every search the writer makes
// is run through both and the two results must agree (length and position,
// also for length 2 and for searches cut short at the end of a buffer; a
// reference result of length 1, or of 2 further back than the writer codes,
// is none to the fast search), and whole
// compressed streams made with each must be identical (the fast search's
// without the chain the others need). The writer's tree finder is held to
// the same streams: used for every search, and shared with the chains as
// the writer chooses.
// Inputs and call splits are chosen to cross slides (positions past 2W),
// the history kept between calls, and the 2^16 wrap of the index's entries.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "filter_test_util.h"
#include "filters/match_search.h"
#include "filters/match_tree.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(MatchSearchTest);

constexpr uint32_t kW = kCompressWindow;

// What the searches of one run looked like, to show that the inputs reach
// every kind of result.
struct Seen {
  long searches = 0, none = 0, len1 = 0, len2 = 0, len2_far = 0, len3plus = 0, full = 0, short_max = 0;
  long mismatches = 0;
  std::string first_mismatch;
};
Seen g_seen;

MatchFound BothSearches(MatchIndex* index, const uint8_t* buf, uint32_t p, uint32_t maxlen,
                        uint32_t low, const int16_t* chain) {
  const MatchFound ref = MatchSearchReference(index, buf, p, maxlen, low, chain);
  const MatchFound fast = MatchSearchFast(index, buf, p, maxlen, low, chain);
  ++g_seen.searches;
  if (ref.length == 0) ++g_seen.none;
  if (ref.length == 1) ++g_seen.len1;
  if (ref.length == 2) ++g_seen.len2;
  if (ref.length >= 3) ++g_seen.len3plus;
  if (ref.length == maxlen) ++g_seen.full;
  if (maxlen < 3) ++g_seen.short_max;
  // A single byte in common is no match to the fast search, nor are 2 bytes
  // further back than the writer codes (it emits a literal for each); the
  // rest must agree exactly.
  const bool coded = ref.length >= 3 || (ref.length == 2 && p - ref.position <= kMatch2Reach);
  const bool same = coded ? ref.length == fast.length && ref.position == fast.position : fast.length == 0;
  if (ref.length == 2 && !coded) ++g_seen.len2_far;
  if (!same && g_seen.mismatches++ == 0) {
    std::ostringstream s;
    s << "p " << p << " maxlen " << maxlen << " low " << low << ": reference " << ref.length << "@"
      << ref.position << ", fast " << fast.length << "@" << fast.position;
    g_seen.first_mismatch = s.str();
  }
  return ref;
}

Bytes CompressWith(MatchSearchFn search, const std::vector<Bytes>& calls, uint32_t tree = kTreeNever) {
  const MatchSearchFn saved = g_compress_match_search;
  const uint32_t saved_tree = g_compress_tree_policy;
  g_compress_match_search = search;
  g_compress_tree_policy = tree;
  Bare w(kCompress, true);
  for (const auto& c : calls) EXPECT_TRUE(w.Write(c));
  EXPECT_TRUE(w.Finish());
  g_compress_match_search = saved;
  g_compress_tree_policy = saved_tree;
  return w.sink.bytes;
}

// Cuts `data` into calls whose sizes cycle through `sizes`.
std::vector<Bytes> Split(const Bytes& data, const std::vector<size_t>& sizes) {
  std::vector<Bytes> calls;
  size_t i = 0;
  for (size_t off = 0; off < data.size(); ++i) {
    const size_t n = std::min(data.size() - off, sizes[i % sizes.size()]);
    calls.emplace_back(data.begin() + static_cast<long>(off), data.begin() + static_cast<long>(off + n));
    off += n;
  }
  return calls;
}

Bytes Periodic(size_t n, size_t period, uint32_t seed) {
  const Bytes unit = RandomBytes(period, seed);
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = unit[i % period];
  return out;
}

// Random bytes drawn from the first `k` letters.
Bytes SmallAlphabet(size_t n, uint32_t k, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>('a' + rng() % k);
  return out;
}

// One byte value with rare single-byte breaks, so runs end at odd places.
Bytes RunWithBreaks(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n, 0x20);
  for (size_t i = rng() % 700; i < n; i += rng() % 1400 + 1) out[i] = static_cast<uint8_t>(rng() % 3);
  return out;
}

// 'a' with a rare 'b' (one in `one_in`): long runs of one letter, so the
// short chains hold most of the window and the long ones take over.
Bytes RareLetter(size_t n, uint32_t one_in, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = rng() % one_in == 0 ? 'b' : 'a';
  return out;
}

// Zeros with a random byte every 64.
Bytes SparseZeros(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n, 0);
  for (size_t i = rng() % 64; i < n; i += 64) out[i] = static_cast<uint8_t>(rng() | 1);
  return out;
}

// Runs of short repeating units (periods 1 to 16), so long matches at short
// distances alternate with fresh bytes.
Bytes ShortPeriods(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const size_t period = rng() % 16 + 1;
    Bytes unit = RandomBytes(period, static_cast<uint32_t>(rng()));
    for (size_t i = rng() % 3000 + 20; i > 0 && out.size() < n; --i) out.push_back(unit[i % period]);
  }
  return out;
}

// Runs of one byte of every length from 2 to 700, each ended by another
// byte: after a long match the run's rest takes every length below and
// above the longest match.
Bytes RunsOfEveryLength() {
  Bytes out;
  for (size_t len = 2; len <= 700; ++len) {
    out.insert(out.end(), len, 'r');
    out.push_back(static_cast<uint8_t>('0' + len % 10));
  }
  return out;
}

// Runs of a few byte values, mostly 1 to 80 long, some to 700 and a few
// longer than the window: runs of the same length followed by the same byte
// (matches that go on past the run), runs cut by the window's low end and by
// the end of a call, and runs of every length next to each other.
Bytes Runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const uint32_t pick = rng() % 64;
    const size_t len = pick == 0 ? rng() % 12000 + 1 : pick < 8 ? rng() % 700 + 1 : rng() % 80 + 1;
    out.insert(out.end(), std::min(len, n - out.size()), static_cast<uint8_t>(rng() % 4));
  }
  return out;
}

// Blocks of 255 equal bytes and one of a few others: block starts agree on
// 255 bytes and are told apart by the 256th, the last one a match can use.
Bytes BlocksDifferingLast(size_t blocks, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (size_t i = 0; i < blocks; ++i) {
    out.insert(out.end(), 255, 'a');
    out.push_back(static_cast<uint8_t>(rng() % 3));
  }
  return out;
}

// Calls that each end just before a block's last byte.
std::vector<size_t> EndBeforeLast() {
  std::vector<size_t> sizes(64, 256);
  sizes[0] = 255;
  return sizes;
}

// Random stretches and text by turns, of lengths from a few hundred bytes
// to several windows, so the writer hands the searches to the tree and back
// within calls and across them.
Bytes NoiseAndText(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  for (uint32_t i = 0; out.size() < n; ++i) {
    const size_t len = rng() % 30000 + 300;
    const Bytes part = i % 2 == 0 ? RandomBytes(len, static_cast<uint32_t>(rng()))
                                  : TextLike(len, static_cast<uint32_t>(rng()));
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// Text that turns into random bytes and back, so 2- and 3-byte keys go
// unseen for more than 2^16 positions and then return.
Bytes TextNoiseText(uint32_t seed) {
  return Cat(Cat(TextLike(20000, seed), RandomBytes(70000, seed + 1)), TextLike(20000, seed));
}

const std::vector<size_t> kWhole = {~size_t{0}};
const std::vector<size_t> kSavePieces = {16384};
const std::vector<size_t> kOddPieces = {1, 2, 3, kW + 1, 2 * kW + 1, 255, 16384, 7};
const std::vector<size_t> kOneByte = {1};

struct Case {
  const char* name;
  std::function<Bytes()> data;
  std::vector<size_t> split;
};

Seen RunCase(const Case& c) {
  const Bytes data = c.data();
  const std::vector<Bytes> calls = Split(data, c.split);
  g_seen = Seen{};
  const Bytes checked = CompressWith(BothSearches, calls);
  const Seen seen = g_seen;
  EXPECT_EQ(seen.mismatches, 0) << c.name << ": first at " << seen.first_mismatch;
  const Bytes ref = CompressWith(MatchSearchReference, calls);
  const Bytes fast = CompressWith(MatchSearchFast, calls);
  EXPECT_EQ(checked, ref) << c.name;
  EXPECT_TRUE(fast == ref) << c.name << ": streams differ (" << fast.size() << " vs " << ref.size()
                           << " bytes)";
  // The searches above extend long matches with the widest compare this
  // processor has; the portable compare must give the same stream.
  g_compress_compare_policy = kComparePortable;
  const Bytes portable = CompressWith(MatchSearchFast, calls);
  g_compress_compare_policy = kCompareWidest;
  EXPECT_TRUE(portable == ref) << c.name << ": stream with the portable compare differs";
  for (const uint32_t tree : {kTreeAlways, kTreeAuto}) {
    const Bytes with_tree = CompressWith(MatchSearchFast, calls, tree);
    EXPECT_TRUE(with_tree == ref) << c.name << ": stream with the tree " << (tree == kTreeAlways ? "always" : "by turns")
                                  << " differs (" << with_tree.size() << " vs " << ref.size() << " bytes)";
  }
  return seen;
}

TEST_F(MatchSearchTest, FastSearchAgreesWithReferenceOnEverySearchAndStream) {
  const std::vector<Case> cases = {
      {"text, whole", [] { return TextLike(3 * kW + 77, 1); }, kWhole},
      {"text, save pieces", [] { return TextLike(60000, 2); }, kSavePieces},
      {"text, odd pieces", [] { return TextLike(70000, 3); }, kOddPieces},
      {"text, 1-byte calls", [] { return TextLike(3 * kW, 4); }, kOneByte},
      {"period 37, 2W - 1", [] { return Periodic(2 * kW - 1, 37, 5); }, kWhole},
      {"period 300, 2W + 1", [] { return Periodic(2 * kW + 1, 300, 6); }, kOddPieces},
      {"period 5000, 3W + 1", [] { return Periodic(3 * kW + 1, 5000, 7); }, kSavePieces},
      {"random, whole", [] { return RandomBytes(150000, 8); }, kWhole},
      {"random, odd pieces", [] { return RandomBytes(100000, 9); }, kOddPieces},
      {"one byte, 2W", [] { return Bytes(2 * kW, 0x41); }, kWhole},
      {"one byte, 3W + 2, 1-byte calls", [] { return Bytes(3 * kW + 2, 0x41); }, kOneByte},
      {"runs with breaks", [] { return RunWithBreaks(90000, 10); }, kOddPieces},
      {"two letters, 2W + 2", [] { return SmallAlphabet(2 * kW + 2, 2, 11); }, kWhole},
      {"two letters, 1-byte calls", [] { return SmallAlphabet(2 * kW + 300, 2, 12); }, kOneByte},
      {"four letters, 3W", [] { return SmallAlphabet(3 * kW, 4, 13); }, kOddPieces},
      {"sixteen letters", [] { return SmallAlphabet(80000, 16, 14); }, kSavePieces},
      {"mixed, save pieces", [] { return Mixed(120000, 15); }, kSavePieces},
      {"mixed, odd pieces", [] { return Mixed(120000, 16); }, kOddPieces},
      {"text, noise, text", [] { return TextNoiseText(17); }, kSavePieces},
      {"text, noise, text, whole", [] { return TextNoiseText(18); }, kWhole},
      {"tiny inputs", [] { return Str("abcabcab"); }, kOneByte},
      {"rare letter, save pieces", [] { return RareLetter(100000, 10, 19); }, kSavePieces},
      {"rare letter, odd pieces", [] { return RareLetter(60000, 30, 20); }, kOddPieces},
      {"two letters, save pieces", [] { return SmallAlphabet(100000, 2, 21); }, kSavePieces},
      {"sparse zeros, save pieces", [] { return SparseZeros(100000, 22); }, kSavePieces},
      {"sparse zeros, odd pieces", [] { return SparseZeros(60000, 23); }, kOddPieces},
      {"short periods, save pieces", [] { return ShortPeriods(100000, 24); }, kSavePieces},
      {"short periods, whole", [] { return ShortPeriods(50000, 25); }, kWhole},
      {"zeros, save pieces", [] { return Bytes(70000, 0); }, kSavePieces},
      {"runs of every length", [] { return RunsOfEveryLength(); }, kSavePieces},
      {"runs of few bytes, odd pieces", [] { return Runs(120000, 26); }, kOddPieces},
      {"runs of few bytes, whole", [] { return Runs(3 * kW + 5, 27); }, kWhole},
      {"sparse zeros, 1-byte calls", [] { return SparseZeros(2 * kW + 300, 28); }, kOneByte},
      // The tree orders positions by 256 bytes; one whose last byte is not
      // in the buffer yet must not be placed by it.
      {"blocks told apart by byte 256, calls end before it", [] { return BlocksDifferingLast(300, 29); },
       EndBeforeLast()},
      {"blocks told apart by byte 256, 1-byte calls", [] { return BlocksDifferingLast(40, 30); }, kOneByte},
      {"noise and text by turns, save pieces", [] { return NoiseAndText(300000, 31); }, kSavePieces},
      {"noise and text by turns, odd pieces", [] { return NoiseAndText(200000, 32); }, kOddPieces},
      // A call that ends a long match, then calls of one byte: searches of
      // maxlen 1 right after a long result.
      {"zeros, calls of 64 and 1", [] { return Bytes(5000, 0); }, {64, 1, 1}},
  };
  Seen all;
  for (const Case& c : cases) {
    const Seen s = RunCase(c);
    all.none += s.none;
    all.len1 += s.len1;
    all.len2 += s.len2;
    all.len2_far += s.len2_far;
    all.len3plus += s.len3plus;
    all.full += s.full;
    all.short_max += s.short_max;
  }
  // The table reaches every kind of result the writer acts on.
  EXPECT_GT(all.none, 0);
  EXPECT_GT(all.len1, 0);
  EXPECT_GT(all.len2, 0);
  EXPECT_GT(all.len2_far, 0);
  EXPECT_GT(all.len3plus, 0);
  EXPECT_GT(all.full, 0);
  EXPECT_GT(all.short_max, 0);
}

// The index's prefix chains are made when a walk first needs them. Any
// allocation that fails either fails the write or leaves the stream as the
// reference makes it: a walk that cannot move to a chain goes on along the
// one it is on.
TEST_F(MatchSearchTest, RefusedAllocationsFailTheWriteOrChangeNoByte) {
  const Bytes data = Cat(RareLetter(30000, 10, 40), SmallAlphabet(20000, 2, 41));
  const std::vector<Bytes> calls = Split(data, kSavePieces);
  const Bytes ref = CompressWith(MatchSearchReference, calls);
  long same = 0;
  for (long n = 1; n <= 24; ++n) {
    Bytes out;
    bool ok = true;
    {
      Bare w(kCompress, true);
      CountingAlloc::FailAt(n);
      for (const auto& c : calls) ok = ok && w.Write(c);
      ok = ok && w.Finish();
      CountingAlloc::FailAt(0);
      out = w.sink.bytes;
    }
    if (ok) {
      EXPECT_TRUE(out == ref) << "allocation " << n << " refused: stream differs";
      ++same;
    }
  }
  // Some refusals hit a prefix chain and the write goes on.
  EXPECT_GT(same, 0);
}

// A longer randomized comparison, run by hand:
//   test_filters --gtest_also_run_disabled_tests --gtest_filter='*LongRandomized*'
// VELREG_MATCH_ROUNDS sets the number of rounds (default 200).
TEST_F(MatchSearchTest, DISABLED_LongRandomizedComparison) {
  const char* env = std::getenv("VELREG_MATCH_ROUNDS");
  const uint32_t rounds = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 200;
  std::mt19937 rng(20240601);
  for (uint32_t r = 0; r < rounds; ++r) {
    const uint32_t seed = static_cast<uint32_t>(rng());
    const size_t n = rng() % (4 * kW) + 1 + (r % 5 == 0 ? 100000 : 0);
    Bytes data;
    switch (rng() % 11) {
      case 0: data = TextLike(n, seed); break;
      case 1: data = RandomBytes(n, seed); break;
      case 2: data = Mixed(n, seed); break;
      case 3: data = SmallAlphabet(n, static_cast<uint32_t>(rng() % 5 + 1), seed); break;
      case 4: data = Periodic(n, rng() % 9000 + 1, seed); break;
      case 5: data = RareLetter(n, static_cast<uint32_t>(rng() % 40 + 2), seed); break;
      case 6: data = SparseZeros(n, seed); break;
      case 7: data = ShortPeriods(n, seed); break;
      case 8: data = Runs(n, seed); break;
      case 9: data = RunWithBreaks(n, seed); break;
      default: data = NoiseAndText(n, seed); break;
    }
    std::vector<size_t> sizes;
    for (auto k = rng() % 6 + 1; k > 0; --k) {
      const size_t pick[] = {1, 2, 3, 255, 256, kW - 1, kW, kW + 1, 2 * kW, 2 * kW + 1, 16384,
                             rng() % 40000 + 1};
      sizes.push_back(pick[rng() % 12]);
    }
    std::ostringstream name;
    name << "round " << r << " seed " << seed << " size " << n;
    const std::string label = name.str();
    RunCase({label.c_str(), [&] { return data; }, sizes});
    if (HasFailure()) break;
  }
}

}  // namespace


namespace {

// A block of 256 random bytes, then one other byte, then the block again with
// byte k changed (k >= 3; none for k = 256): the search at the copy finds the first
// block as a match of min(k, maxlen). Every offset of the difference and
// tails of every kind (a whole number of wide compares, one byte more or
// less, a short rest) are checked against the reference, with the widest
// compare and with the portable one.
TEST_F(MatchSearchTest, LongMatchesEndAtTheFirstDifferenceWithEitherCompare) {
  const Bytes block = RandomBytes(256, 50);
  for (const uint32_t policy : {kCompareWidest, kComparePortable}) {
    g_compress_compare_policy = policy;
    for (uint32_t k = 3; k <= 256; ++k) {
      Bytes buf = block;
      buf.push_back(0x5A);
      buf.insert(buf.end(), block.begin(), block.end());
      const uint32_t p = 257;
      if (k < 256) buf[p + k] ^= 0xA5;
      std::vector<int16_t> chain(buf.size(), -1);
      int16_t last[256];
      std::fill(std::begin(last), std::end(last), static_cast<int16_t>(-1));
      for (size_t q = 0; q < buf.size(); ++q) {
        chain[q] = last[buf[q]];
        last[buf[q]] = static_cast<int16_t>(q);
      }
      std::vector<uint32_t> maxlens = {k - 1, k, k + 1, k + 31, k + 32, k + 33, k + 63, 255, 256};
      if (k == 256) {
        for (uint32_t m = 3; m <= 256; ++m) maxlens.push_back(m);
      }
      for (const uint32_t maxlen : maxlens) {
        if (maxlen < 3 || maxlen > 256) continue;
        const MatchFound ref = MatchSearchReference(nullptr, buf.data(), p, maxlen, 0, chain.data());
        MatchIndex* x = MatchIndexNew();
        ASSERT_NE(x, nullptr);
        const MatchFound fast = MatchSearchFast(x, buf.data(), p, maxlen, 0, nullptr);
        MatchIndexFree(x);
        ASSERT_GE(ref.length, 3u);
        EXPECT_TRUE(fast.length == ref.length && fast.position == ref.position)
            << (policy == kCompareWidest ? "widest" : "portable") << " compare, difference at " << k
            << ", maxlen " << maxlen << ": reference " << ref.length << "@" << ref.position << ", fast "
            << fast.length << "@" << fast.position;
      }
    }
  }
  g_compress_compare_policy = kCompareWidest;
}

// A search reports only candidates at or above the `low` it is given, also
// when that lies closer than the window: a walk that starts on a prefix
// chain must not start below it. Text of few letters keeps the prefix
// chains in use; every third search is given a low end 24 back.
TEST_F(MatchSearchTest, ResultsStayAtOrAboveTheLowEndGiven) {
  const Bytes data = SmallAlphabet(30000, 2, 13);
  MatchIndex* x = MatchIndexNew();
  ASSERT_NE(x, nullptr);
  long below = 0, found = 0;
  for (uint32_t p = 1; p + 200 < data.size(); ++p) {
    const uint32_t low = p % 3 == 0 && p > 64 ? p - 24 : (p > kW ? p - kW : 0);
    const MatchFound f = MatchSearchFast(x, data.data(), p, 200, low, nullptr);
    if (f.length > 0) ++found;
    if (f.length > 0 && f.position < low) ++below;
  }
  MatchIndexFree(x);
  EXPECT_GT(found, 0);
  EXPECT_EQ(below, 0);
}

}  // namespace
