// The image's kernels beside their peers, on the same inputs in one run:
// CRC-32 against zlib's crc32() and libdeflate_crc32(), the compression
// writer against zlib's deflate at levels 6 and 1, the compression reader
// against inflate, and the scrambler against memcpy.
//
//   taskset -c 2 build/default/bench/kernels/bench_kernels [--rounds N]
//       [--kernel crc|compress|decompress|scramble|chain] [--input NAME]
//
// --kernel and --input run only that kernel or input (for profiling); the
// target lines then cover only what ran.
//
// Every figure is a median over rounds in which each contender runs once in
// turn, so a slow spell of the machine hits all of them alike; the ratios
// (velreg's speed over the peer's) are what to read. The run ends with one
// line per target: "target NAME: RATIO (goal GOAL) ok" or "... short".
//
// Inputs: the tree stream of the store comparison's workload (10,000 keys
// in three levels, 100,000 values), English-like text, random bytes, zeros, random
// two-letter text, two-letter text with one letter rare, zeros with a random
// byte every 64, and short periods.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "bench/common/workload.h"
#include "client/velreg.h"
#include "filters/filters.h"
#include "serial/serial.h"
#include "tests/common/memory_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kInputSize = 1u << 20;
// The 1 MiB inputs are exactly 64 such pieces; the tree stream need not be a whole number of them.
constexpr uint32_t kPiece = 16384;  // the save and load chains' call size

// ---------------------------------------------------------------------------
// Inputs

const char* const kWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "it", "that", "was", "for", "on", "are", "with",
    "as", "his", "they", "be", "at", "one", "have", "this", "from", "or", "had", "by", "word",
    "but", "what", "some", "we", "can", "out", "other", "were", "all", "there", "when", "up",
    "use", "your", "how", "said", "an", "each", "she", "which", "do", "their", "time", "if",
    "will", "way", "about", "many", "then", "them", "write", "would", "like", "so", "these",
    "her", "long", "make", "thing", "see", "him", "two", "has", "look", "more", "day", "could",
    "go", "come", "did", "number", "sound", "no", "most", "people", "my", "over", "know",
    "water", "than", "call", "first", "who", "may", "down", "side", "been", "now", "find",
    "any", "new", "work", "part", "take", "get", "place", "made", "live", "where", "after",
    "back", "little", "only", "round", "man", "year", "came", "show", "every", "good", "me",
    "give", "our", "under", "name", "very", "through", "just", "form", "sentence", "great",
    "think", "say", "help", "low", "line", "differ", "turn", "cause", "much", "mean", "before",
    "move", "right", "boy", "old", "too", "same", "tell", "does", "set", "three", "want", "air",
    "well", "also", "play", "small", "end", "put", "home", "read", "hand", "port", "large",
    "spell", "add", "even", "land", "here", "must", "big", "high", "such", "follow", "act",
    "why", "ask", "men", "change", "went", "light", "kind", "off", "need", "house", "picture",
    "try", "us", "again", "animal", "point", "mother", "world", "near", "build", "self",
    "earth", "father", "head", "stand", "own", "page", "should", "country", "found", "answer",
    "school", "grow", "study", "still", "learn", "plant", "cover", "food", "sun", "four",
    "between", "state", "keep", "eye", "never", "last", "let", "thought", "city", "tree",
    "cross", "farm", "hard", "start", "might", "story", "saw", "far", "sea", "draw", "left",
    "late", "run", "while", "press", "close", "night", "real", "life", "few", "north"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

// Words drawn with Zipf-like weights, an occasional made-up word, sentences
// with capitals, commas and paragraphs.
class TextMaker {
 public:
  // Word i weighs 1 / (i + 1), and the running sums are stored: 1, 1.5, 1.83 and so on. They only
  // rise, which the binary search in Word() relies on.
  explicit TextMaker(uint32_t seed) : rng_(seed) {
    double sum = 0;
    for (size_t i = 0; i < kWordCount; ++i) cumulative_.push_back(sum += 1.0 / (static_cast<double>(i) + 1.0));
  }
  // Returns lower-case letters only, from the list or made up. Sentence() depends on that when it
  // capitalises, and WorkloadImage() when it tells names apart by their number.
  std::string Word() {
    if (rng_() % 12 == 0) {  // a rarer word made of letters
      std::string w;
      for (uint32_t i = Next() % 7 + 3; i > 0; --i) w += static_cast<char>('a' + rng_() % 26);
      return w;
    }
    const double u = std::uniform_real_distribution<double>(0, cumulative_.back())(rng_);
    // Finds the first running sum not below u: u = 0.7 gives index 0, "the", and u = 1.2 gives
    // index 1, "of". Early words thus come up far more often.
    const size_t i = std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
    // Keeps the index inside the table should rounding put u past the last sum.
    return kWords[std::min(i, kWordCount - 1)];
  }
  std::string Sentence() {
    std::string s;
    // Between 3 and 16 words. `first` is 1 only on the first pass, and i > 1 keeps a separator
    // from following the last word.
    for (uint32_t i = Next() % 14 + 3, first = 1; i > 0; --i, first = 0) {
      std::string w = Word();
      if (first) w[0] = static_cast<char>(w[0] - 'a' + 'A');
      s += w;
      if (i > 1) s += rng_() % 9 == 0 ? ", " : " ";
    }
    return s + (rng_() % 6 == 0 ? ".\n\n" : ". ");
  }
  uint32_t Next() { return static_cast<uint32_t>(rng_()); }

 private:
  std::mt19937 rng_;
  std::vector<double> cumulative_;
};

Bytes EnglishText(size_t n, uint32_t seed) {
  TextMaker t(seed);
  std::string s;
  while (s.size() < n) s += t.Sentence();
  // Whole sentences are added, so the text usually runs past n and is cut to exactly n bytes,
  // perhaps in mid-word.
  return Bytes(s.begin(), s.begin() + static_cast<long>(n));
}

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// 'a' and 'b', 'b' with probability `per_mille` / 1000.
Bytes TwoLetters(size_t n, uint32_t per_mille, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = rng() % 1000 < per_mille ? 'b' : 'a';
  return out;
}

Bytes SparseZeros(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n, 0);
  // The first position is drawn once and then steps by 64, so a start of 10 gives 10, 74, 138. The
  // | 1 makes each value odd and therefore never zero.
  for (size_t i = rng() % 64; i < n; i += 64) out[i] = static_cast<uint8_t>(rng() | 1);
  return out;
}

// Runs of short repeating units (periods 1 to 16), each unit random.
Bytes ShortPeriods(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < n) {
    const uint32_t period = static_cast<uint32_t>(rng() % 16 + 1);
    uint8_t unit[16];
    for (auto& b : unit) b = static_cast<uint8_t>(rng());
    // i counts down, so the unit is read backwards: with period 3 and i starting at 100 the
    // indices are 1, 0, 2, 1, 0. The size test inside the loop ends the last run at exactly n
    // bytes. A run is 100 to 4099 bytes long.
    for (uint32_t i = static_cast<uint32_t>(rng() % 4000 + 100); i > 0 && out.size() < n; --i) out.push_back(unit[i % period]);
  }
  return out;
}

// The store comparison's workload (bench/common/workload.h) in a registry,
// and its image: the tree stream the kernels run on is the one a save of
// that workload makes.
Bytes WorkloadImage() {
  velreg::OpenOptions options;
  options.writable = true;
  options.create_new = true;
  options.replace_existing = true;
  velreg::Registry reg = velreg::Registry::InMemory(options);
  bench_workload::Fill(bench_workload::MakeWorkload(), reg);
  return reg.image();
}

// Runs the image's filter chain backwards into *out, a piece of kPiece bytes
// per read while a whole piece fits; returns the bytes decoded.
size_t DecodeImageInto(const Bytes& image, Bytes* out) {
  // The chain's data starts after the fixed header and a further part whose length is stored low
  // byte first in bytes 4 and 5. Bytes 0x10 and 0x02 give 0x210, or 528 more bytes to skip.
  const size_t skip = IMAGE_HEADER_FIXED + (image[4] | image[5] << 8);
  StreamChain* tmpl = ChainNew();
  // The reader added last sits nearest the source: bytes are unscrambled, then checksummed, then
  // decompressed. The order mirrors the writers in BenchChain, where the one added last receives
  // the data first.
  ChainAddCompressReader(tmpl);
  ChainAddChecksumReader(tmpl);
  ChainAddScrambleReader(tmpl);
  memstream::ByteSource src = {image.data() + skip, image.size() - skip, 0};
  StreamIoFn source = memstream::ByteSourceFn, entry = nullptr;
  StreamChain* r = ChainOpenRead(tmpl, &source, &entry);
  StreamContext ctx = {r, &src};
  size_t total = 0;
  // The loop also ends when less than a whole piece of room is left, so a total within kPiece of
  // the buffer's size may mean that the stream was cut short. TreeStream relies on this to decide
  // whether to retry.
  while (total + kPiece <= out->size()) {
    uint32_t got = 0;
    if (!entry(out->data() + total, kPiece, &got, &ctx) || got == 0) break;
    total += got;
  }
  // The opened chain is closed before the template it was made from.
  ChainClose(r);
  ChainClose(tmpl);
  return total;
}

// The image's tree stream: decoded into a buffer that doubles until the
// stream ends with room to spare.
Bytes TreeStream(const Bytes& image) {
  Bytes out(4 * image.size() + 2 * kPiece);
  // A result that leaves less than one piece free is not taken as complete. With a buffer of
  // 100,000 and n = 90,000, 106,384 exceeds the size, so the buffer doubles and decoding starts
  // again from the beginning.
  size_t n = 0;
  while ((n = DecodeImageInto(image, &out)) + kPiece > out.size()) out.resize(2 * out.size());
  out.resize(n);
  return out;
}

// The name does more than label a row: --input matches it exactly, and the benchmarks compare it
// with literals to choose which targets to record. Renaming an input can silently drop its target.
struct Input {
  std::string name;
  Bytes data;
};

// ---------------------------------------------------------------------------
// Contenders

Bytes FilterCompress(const Bytes& in) {
  Bytes out;
  // An eighth more than the input plus 64 bytes, 1,179,712 for 1 MiB, so that output up to that
  // size needs no regrowth during the timed run.
  out.reserve(in.size() + in.size() / 8 + 64);
  memstream::CompressInto(in, kPiece, &out);
  return out;
}

// Decodes with the compression reader alone, in the same piece size as DecodeImageInto, so
// BenchChain can compare the two. `cap` should exceed the decoded size by at least kPiece, or the
// loop may stop before the end of the stream.
size_t FilterDecompress(const Bytes& stream, uint8_t* out, size_t cap) {
  StreamChain* tmpl = ChainNew();
  ChainAddCompressReader(tmpl);
  memstream::ByteSource src = {stream.data(), stream.size(), 0};
  StreamIoFn source = memstream::ByteSourceFn, entry = nullptr;
  StreamChain* r = ChainOpenRead(tmpl, &source, &entry);
  StreamContext ctx = {r, &src};
  size_t total = 0;
  while (total + kPiece <= cap) {
    uint32_t got = 0;
    if (!entry(out + total, kPiece, &got, &ctx) || got == 0) break;
    total += got;
  }
  ChainClose(r);
  ChainClose(tmpl);
  return total;
}

Bytes ZlibCompress(const Bytes& in, int level) {
  Bytes out(compressBound(static_cast<uLong>(in.size())));
  // Capacity on the way in, packed size on the way out; the buffer is then trimmed to it so that
  // callers can read the size from the vector.
  uLongf n = static_cast<uLongf>(out.size());
  compress2(out.data(), &n, in.data(), static_cast<uLong>(in.size()), level);
  out.resize(n);
  return out;
}

// ---------------------------------------------------------------------------
// Timing

using Clock = std::chrono::steady_clock;

int g_rounds = 9;
std::string g_only_kernel, g_only_input;

// An empty filter selects everything; otherwise the whole name has to match, so "text" does not
// select other inputs.
bool Selected(const std::string& name, const std::string& only) { return only.empty() || name == only; }

// Seconds per run of each contender: every round runs each once (as many
// repetitions as make about 20 ms), the median round counts.
std::vector<double> Race(const std::vector<std::function<void()>>& runs) {
  // Results come back in the order of `runs`, and callers index them by position.
  std::vector<int> reps(runs.size(), 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i]();  // warm up
    const auto t0 = Clock::now();
    runs[i]();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // A run of 3 ms is repeated 6 times a round and one of 50 ms once. The floor of 1e-9 seconds
    // avoids dividing by zero and limits the count to about 20 million, which fits an int.
    reps[i] = std::max(1, static_cast<int>(0.02 / std::max(s, 1e-9)));
  }
  std::vector<std::vector<double>> times(runs.size());
  for (int r = 0; r < g_rounds; ++r) {
    // The contenders are interleaved within a round rather than run in separate blocks, which
    // spreads a passing slowdown over all of them.
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto t0 = Clock::now();
      for (int k = 0; k < reps[i]; ++k) runs[i]();
      times[i].push_back(std::chrono::duration<double>(Clock::now() - t0).count() / reps[i]);
    }
  }
  std::vector<double> med;
  for (auto& t : times) {
    std::sort(t.begin(), t.end());
    // With 9 rounds this is the fifth smallest time; an even count takes the upper of the two
    // middle ones.
    med.push_back(t[t.size() / 2]);
  }
  return med;
}

// Megabytes are 10^6 bytes: 1,048,576 bytes in 1 ms come to about 1049 MB/s.
double Mbps(size_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e6; }

struct Target {
  std::string name;
  double ratio;
  double goal;
};
// Filled by the benchmarks as they finish and printed by main at the end, so the lines follow the
// order of the runs.
std::vector<Target> g_targets;

// Writes to a volatile must be carried out, so storing a result here keeps the compiler from
// discarding the work that produced it.
volatile uint32_t g_sink;

// Ends the process at once, so no target lines appear after a wrong result.
void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_kernels: %s\n", what.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// Kernels

void BenchCrc() {
  const Bytes data = RandomBytes(kInputSize, 99);
  std::printf("\nCRC-32 (MB/s)\n%-18s %10s %10s %10s %9s %9s\n", "input", "velreg", "libdeflate", "zlib",
              "/libdefl", "/zlib");
  // Both block sizes divide the input evenly, into 1024 blocks or one, so no call reaches past the
  // end.
  for (const size_t block : {size_t{1024}, kInputSize}) {
    for (size_t off = 0; off < data.size(); off += block) {
      // Crc32Update works on the raw register, so the preset goes in and the final inversion is
      // applied here. The two peers do both themselves and start from 0. The values are checked
      // before anything is timed.
      const uint32_t ours = Crc32Update(kCrc32Preset, data.data() + off, block) ^ 0xFFFFFFFFu;
      if (ours != libdeflate_crc32(0, data.data() + off, block) ||
          ours != crc32(0, data.data() + off, static_cast<uInt>(block)))
        Fail("CRC-32 values differ from the peers'");
    }
    const auto t = Race({
        [&] {
          uint32_t x = 0;
          // The final inversion is left out; x only gathers each block's result for the sink and
          // is not compared.
          for (size_t off = 0; off < data.size(); off += block) x ^= Crc32Update(kCrc32Preset, data.data() + off, block);
          g_sink = x;
        },
        [&] {
          uint32_t x = 0;
          for (size_t off = 0; off < data.size(); off += block) x ^= libdeflate_crc32(0, data.data() + off, block);
          g_sink = x;
        },
        [&] {
          uint32_t x = 0;
          for (size_t off = 0; off < data.size(); off += block)
            x ^= static_cast<uint32_t>(crc32(0, data.data() + off, static_cast<uInt>(block)));
          g_sink = x;
        },
    });
    const std::string name = block == 1024 ? "1 KiB blocks" : "1 MiB";
    std::printf("%-18s %10.0f %10.0f %10.0f %9.2f %9.2f\n", name.c_str(), Mbps(data.size(), t[0]),
                Mbps(data.size(), t[1]), Mbps(data.size(), t[2]), t[1] / t[0], t[2] / t[0]);
    // A ratio of speeds is the inverse ratio of times, so the peer's time goes on top: 2 ms
    // against 1 ms gives 2.00, twice as fast.
    g_targets.push_back({"crc32 " + name + " vs libdeflate", t[1] / t[0], 1.0});
  }
}

void BenchCompress(const std::vector<Input>& inputs) {
  std::printf("\ncompressor, 16 KiB calls (MB/s; compression ratio in brackets)\n%-18s %16s %16s %16s %9s %9s\n",
              "input", "velreg", "zlib -6", "zlib -1", "/zlib-6", "/zlib-1");
  for (const Input& in : inputs) {
    if (!Selected(in.name, g_only_input)) continue;
    // Packed once outside the race only to learn the sizes for the ratios; the race compresses
    // again and includes allocating the output.
    const Bytes ours = FilterCompress(in.data);
    const Bytes z6 = ZlibCompress(in.data, 6), z1 = ZlibCompress(in.data, 1);
    const auto t = Race({
        [&] { g_sink = static_cast<uint32_t>(FilterCompress(in.data).size()); },
        [&] { g_sink = static_cast<uint32_t>(ZlibCompress(in.data, 6).size()); },
        [&] { g_sink = static_cast<uint32_t>(ZlibCompress(in.data, 1).size()); },
    });
    auto cell = [&](double s, size_t packed) {
      char b[64];
      std::snprintf(b, sizeof b, "%7.1f (%5.2f)", Mbps(in.data.size(), s),
                    static_cast<double>(in.data.size()) / static_cast<double>(packed));
      return std::string(b);
    };
    std::printf("%-18s %16s %16s %16s %9.2f %9.2f\n", in.name.c_str(), cell(t[0], ours.size()).c_str(),
                cell(t[1], z6.size()).c_str(), cell(t[2], z1.size()).c_str(), t[1] / t[0], t[2] / t[0]);
    g_targets.push_back({"compress " + in.name + " vs zlib -6", t[1] / t[0], 1.0});
    // The tree stream has a second target, against zlib's fastest level, met at three quarters of
    // its speed.
    if (in.name == "tree stream") g_targets.push_back({"compress tree stream vs zlib -1", t[2] / t[0], 0.75});
  }
}

void BenchDecompress(const std::vector<Input>& inputs) {
  std::printf("\ndecompressor, 16 KiB reads (MB/s of output)\n%-18s %10s %10s %9s\n", "input", "velreg",
              "inflate", "/inflate");
  for (const Input& in : inputs) {
    if (!Selected(in.name, g_only_input)) continue;
    const Bytes ours = FilterCompress(in.data);
    const Bytes z6 = ZlibCompress(in.data, 6);
    // FilterDecompress stops once less than a piece of room remains, so the buffer is longer than
    // the data. Both contenders write into it in turn.
    Bytes out(in.data.size() + 2 * kPiece);
    if (FilterDecompress(ours, out.data(), out.size()) != in.data.size() ||
        std::memcmp(out.data(), in.data.data(), in.data.size()) != 0)
      Fail("the compression filter's round trip differs on " + in.name);
    const auto t = Race({
        [&] { g_sink = static_cast<uint32_t>(FilterDecompress(ours, out.data(), out.size())); },
        [&] {
          // uncompress replaces n with the decoded size, so each run has to start again from the
          // full capacity.
          uLongf n = static_cast<uLongf>(out.size());
          uncompress(out.data(), &n, z6.data(), static_cast<uLong>(z6.size()));
          g_sink = static_cast<uint32_t>(n);
        },
    });
    std::printf("%-18s %10.1f %10.1f %9.2f\n", in.name.c_str(), Mbps(in.data.size(), t[0]),
                Mbps(in.data.size(), t[1]), t[1] / t[0]);
    const bool stored = in.name == "random";  // zlib stores these bytes, the format cannot
    // Five of the inputs carry a target; the others only print a row. The random input has the
    // lower goal of 0.3.
    if (stored || in.name == "tree stream" || in.name == "text" || in.name == "two letters" || in.name == "zeros")
      g_targets.push_back({"decompress " + in.name + " vs inflate", t[1] / t[0], stored ? 0.3 : 1.0});
  }
}

void BenchScramble() {
  constexpr size_t kBuf = 64 * 1024;
  std::printf("\nscrambler (MB/s), %zu-byte buffer\n%-18s %10s %10s %9s\n", kBuf, "calls", "velreg", "memcpy",
              "/memcpy");
  Bytes a = RandomBytes(kBuf, 5), b(kBuf);
  for (const uint32_t call : {uint32_t{16384}, uint32_t{1024}}) {
    // Each call size starts with a fresh state, which then carries on from call to call. Race's
    // untimed warm-up run absorbs the cost of building the table.
    KeystreamState ks{};  // the table is built on first use
    ks.k = kScrambleSeed;
    ks.even = 1;
    ScrambleParams params = {&ks, 0};
    const auto t = Race({
        [&] {
          // Scrambles in place, so the contents of `a` change with every run while the amount of
          // work stays at 64 KiB: 4 calls of 16384 bytes or 64 of 1024.
          for (size_t off = 0; off < kBuf; off += call) ScrambleKeystream(&params, a.data() + off, call);
          g_sink = a[7];
        },
        [&] {
          for (size_t off = 0; off < kBuf; off += call) std::memcpy(b.data() + off, a.data() + off, call);
          g_sink = b[7];
        },
    });
    const std::string name = std::to_string(call) + " bytes";
    std::printf("%-18s %10.0f %10.0f %9.2f\n", name.c_str(), Mbps(kBuf, t[0]), Mbps(kBuf, t[1]), t[1] / t[0]);
    if (call == 16384) g_targets.push_back({"scramble vs memcpy", t[1] / t[0], 0.5});
  }
}

// The load and save chains on the workload: the image's bytes through the
// scrambling, checksum and compression readers in 16 KiB reads, and the tree
// stream through the compression, checksum and scrambling writers in 16 KiB
// calls, beside the compression filter alone on the same bytes. No target:
// the figures show what the chain adds to the codec.
void BenchChain(const Bytes& image, const Bytes& tree) {
  const size_t skip = IMAGE_HEADER_FIXED + (image[4] | image[5] << 8);
  // The codec-only load needs a stream without scrambling and checksum, so the tree is packed
  // separately with the compression filter.
  const Bytes packed = FilterCompress(tree);
  Bytes out(tree.size() + 2 * kPiece);
  auto load = [&] { return DecodeImageInto(image, &out); };
  // The length is compared first, so memcmp runs only on a complete result.
  if (load() != tree.size() || std::memcmp(out.data(), tree.data(), tree.size()) != 0)
    Fail("the load chain does not give back the tree stream");
  Bytes saved;
  saved.reserve(image.size() + 4096);
  auto save = [&] {
    // clear() keeps the capacity, so repeated saves reuse the memory reserved above.
    saved.clear();
    StreamChain* tmpl = ChainNew();
    ChainAddScrambleWriter(tmpl);
    ChainAddChecksumWriter(tmpl);
    ChainAddCompressWriter(tmpl);
    StreamIoFn sink = memstream::VectorSink, entry = nullptr;
    StreamChain* w = ChainOpenWrite(tmpl, &sink, &entry);
    StreamContext ctx = {w, &saved};
    for (size_t off = 0; off < tree.size(); off += kPiece) {
      // The last piece may be short: 40,000 bytes go in as 16384, 16384 and 7232.
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kPiece, tree.size() - off));
      uint32_t taken = 0;
      // The entry point takes a non-const pointer, hence the cast on the tree's bytes.
      entry(const_cast<uint8_t*>(tree.data() + off), n, &taken, &ctx);
    }
    // The finishing call carries no data and has to follow the last piece and precede ChainClose.
    entry(nullptr, kStreamFinish, nullptr, &ctx);
    ChainClose(w);
    ChainClose(tmpl);
    return saved.size();
  };
  save();
  // Only the part after the header is compared, since the chain does not write the header.
  if (saved.size() != image.size() - skip || std::memcmp(saved.data(), image.data() + skip, saved.size()) != 0)
    Fail("the save chain does not make the image's bytes");
  const auto t = Race({
      [&] { g_sink = static_cast<uint32_t>(load()); },
      [&] { g_sink = static_cast<uint32_t>(FilterDecompress(packed, out.data(), out.size())); },
      [&] { g_sink = static_cast<uint32_t>(save()); },
      [&] { g_sink = static_cast<uint32_t>(FilterCompress(tree).size()); },
  });
  std::printf("\nfilter chains on the workload, 16 KiB calls (MB/s of tree stream)\n%-18s %10s %10s %9s\n", "chain",
              "chain", "codec", "/codec");
  // Chain speed over codec speed, so 0.80 means the full chain runs at four fifths of the codec's
  // speed. Load pairs results 0 and 1, save pairs 2 and 3.
  std::printf("%-18s %10.1f %10.1f %9.2f\n", "load", Mbps(tree.size(), t[0]), Mbps(tree.size(), t[1]), t[1] / t[0]);
  std::printf("%-18s %10.1f %10.1f %9.2f\n", "save", Mbps(tree.size(), t[2]), Mbps(tree.size(), t[3]), t[3] / t[2]);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    // An option given last without its value fails the i + 1 test and ends in the usage message
    // with status 64.
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which becomes one round; Race needs at least
      // one to have a median.
      g_rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
      g_only_kernel = argv[++i];
    } else if (std::strcmp(argv[i], "--input") == 0 && i + 1 < argc) {
      g_only_input = argv[++i];
    } else {
      std::fprintf(stderr, "usage: bench_kernels [--rounds N] [--kernel crc|compress|decompress|scramble|chain] [--input NAME]\n");
      return 64;
    }
  }
  // Has to come before the workload is decoded, since TreeStream already opens chains.
  ChainSetAllocator(memstream::MallocAlloc, memstream::MallocFree);
  velreg::ModuleScope module;
  // The image and its tree stream are built whatever the filters say, because the summary line and
  // the input list use them.
  const Bytes image = WorkloadImage();
  const Bytes tree = TreeStream(image);
  std::printf("workload image %zu bytes, tree stream %zu bytes; other inputs %zu bytes; median of %d rounds\n",
              image.size(), tree.size(), kInputSize, g_rounds);
  const std::vector<Input> inputs = {
      {"tree stream", tree},
      {"text", EnglishText(kInputSize, 1)},
      {"random", RandomBytes(kInputSize, 2)},
      {"zeros", Bytes(kInputSize, 0)},
      {"two letters", TwoLetters(kInputSize, 500, 3)},
      {"two letters, rare", TwoLetters(kInputSize, 100, 4)},
      {"sparse zeros", SparseZeros(kInputSize, 5)},
      {"short periods", ShortPeriods(kInputSize, 6)},
  };
  if (Selected("crc", g_only_kernel)) BenchCrc();
  if (Selected("compress", g_only_kernel)) BenchCompress(inputs);
  if (Selected("decompress", g_only_kernel)) BenchDecompress(inputs);
  if (Selected("scramble", g_only_kernel)) BenchScramble();
  if (Selected("chain", g_only_kernel)) BenchChain(image, tree);
  std::printf("\n");
  // A short target changes only its line; the exit status stays 0, so a script has to read the
  // output.
  for (const Target& t : g_targets)
    std::printf("target %s: %.2f (goal %.2f) %s\n", t.name.c_str(), t.ratio, t.goal, t.ratio >= t.goal ? "ok" : "short");
  return 0;
}
