#include <gtest/gtest.h>

#include <string>

#include "common/item_decoder.h"
#include "filter_test_util.h"
#include "filters/match_search.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(CompressTest);

// Output of a compression writer on its own: writes `calls` in turn, then
// finishes.
Bytes CompressBare(const std::vector<Bytes>& calls) {
  Bare w(kCompress, true);
  for (const auto& c : calls) EXPECT_TRUE(w.Write(c));
  EXPECT_TRUE(w.Finish());
  return w.sink.bytes;
}

Bytes CompressHeader(uint32_t window = kCompressWindow) {
  return Cat(Header(kFilterTagCompress), Cat(Le32(window), Le16(0)));
}

// Reads a bare compression stream back with calls of `chunk` bytes.
std::optional<Bytes> DecompressBare(const Bytes& stream, uint32_t chunk = 16384) {
  Bare r(kCompress, false);
  if (!r.Open(stream)) return std::nullopt;
  Bytes out;
  for (int guard = 0; guard < 1000000; ++guard) {
    auto got = r.Read(chunk);
    if (!got) return std::nullopt;
    out.insert(out.end(), got->begin(), got->end());
    if (got->empty()) break;
  }
  return out;
}

// Lists the items of an item stream (test-side parser, independent of the
// reader): 'L' literal, 'M' match (length, distance), 'E' end.
struct Item {
  char kind;
  uint32_t length;
  uint32_t distance;
};
std::vector<Item> ListItems(const Bytes& s, size_t start) {
  std::vector<Item> items;
  size_t pos = start;
  uint32_t word = 0, left = 0;
  auto byte = [&]() -> uint32_t { return pos < s.size() ? s[pos++] : 0; };
  auto load = [&]() { word = byte(); word |= byte() << 8; left = 16; };
  auto bit = [&]() {
    uint32_t b = word & 1;
    word >>= 1;
    if (--left == 0) load();
    return b;
  };
  load();
  while (pos < s.size() + 3) {
    if (bit()) {
      byte();
      items.push_back({'L', 1, 0});
    } else if (!bit()) {
      uint32_t h = bit(), l = bit();
      items.push_back({'M', 2 + 2 * h + l, 256 - byte()});
    } else {
      uint32_t a = byte(), b = byte();
      uint32_t d = 8192 - ((b >> 3) * 256 + a);
      if (b & 7) {
        items.push_back({'M', (b & 7) + 2, d});
      } else {
        uint32_t c = byte();
        if (c == 0) {
          items.push_back({'E', 0, 0});
          break;
        }
        if (c >= 2) items.push_back({'M', c + 1, d});
      }
    }
  }
  return items;
}

TEST_F(CompressTest, ExactBytesOfSmallStreams) {
  // Finishing only: the end item alone.
  EXPECT_EQ(CompressBare({}), Cat(CompressHeader(), {0x02, 0x00, 0xFF, 0x00, 0x00}));
  // 61 61 61 61: literal, short match of 3 at distance 1, end item.
  EXPECT_EQ(CompressBare({Bytes(4, 0x61)}),
            Cat(CompressHeader(), {0x51, 0x00, 0x61, 0xFF, 0xFF, 0x00, 0x00}));
  // 14 distinct literals: the end item's second bit is the 16th of the word,
  // so a last word 0 carries only the end item's data bytes.
  Bytes lits;
  for (uint8_t i = 0; i < 14; ++i) lits.push_back(static_cast<uint8_t>(0x30 + i));
  Bytes expect = Cat(CompressHeader(), {0xFF, 0xBF});
  expect = Cat(expect, lits);
  expect = Cat(expect, {0x00, 0x00, 0xFF, 0x00, 0x00});
  EXPECT_EQ(CompressBare({lits}), expect);
}

TEST_F(CompressTest, LongMatchAtDistance8192HasZeroDistanceBits) {
  Bytes data = RandomBytes(8192, 7);
  data.insert(data.end(), data.begin(), data.begin() + 20);
  const Bytes out = CompressBare({data});
  auto items = ListItems(out, kCompressHeaderSize);
  ASSERT_FALSE(items.empty());
  ASSERT_EQ(items.back().kind, 'E');
  const Item& m = items[items.size() - 2];
  EXPECT_EQ(m.kind, 'M');
  EXPECT_EQ(m.length, 20u);
  EXPECT_EQ(m.distance, 8192u);
  // The match's bytes: a = 0, b = 0 (distance bits and length bits 0), c = 19.
  const Bytes tail = {0x00, 0x00, 0x13};
  EXPECT_NE(std::search(out.begin(), out.end(), tail.begin(), tail.end()), out.end());
  auto back = DecompressBare(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
}

// A first data call of 0 bytes must not record a first byte that does not
// exist yet: the output equals that of the same data without it.
TEST_F(CompressTest, EmptyFirstCallChangesNothing) {
  const Bytes data = Str("aaaaabababababab");
  EXPECT_EQ(CompressBare({Bytes{}, data}), CompressBare({data}));
  EXPECT_EQ(CompressBare({Bytes{}, Bytes{}, data, Bytes{}}), CompressBare({data}));
}

// Hand-made item streams for the reader.
struct StreamCase {
  const char* name;
  uint32_t window;
  Bytes items;
  std::optional<Bytes> expect;  // nullopt: must be refused
};

TEST_F(CompressTest, ReaderDecodesOrRefusesHandMadeStreams) {
  const StreamCase cases[] = {
      // bits 1 | 0 1 | 1 | 0 1 ; literal x, long match with c = 1, literal y, end
      {"length byte 1 copies nothing", 8192,
       {0x2D, 0x00, 'x', 0xFF, 0x00, 0x01, 'y', 0xFF, 0x00, 0x00}, Str("xy")},
      // bits 0 0 0 1 ; a short match of 3 at distance 1 with nothing decoded
      {"back-reference before the stream start", 8192, {0x08, 0x00, 0xFF}, std::nullopt},
      // literals a b c d, then a short match of 2 at distance 4 with W = 3
      {"back-reference beyond the window", 3,
       {0x0F, 0x00, 'a', 'b', 'c', 'd', 0xFC}, std::nullopt},
      {"back-reference within a small window", 4,
       {0x0F, 0x02, 'a', 'b', 'c', 'd', 0xFC, 0xFF, 0x00, 0x00}, Str("abcdab")},
      {"input ends without end item", 8192, {0x03, 0x00, 'p', 'q'}, Str("pq")},
      // literal p, then a long match cut after its first data byte
      {"input ends inside an item", 8192, {0x05, 0x00, 'p', 0x34}, Str("p")},
      {"input ends inside the first control word", 8192, {0x01}, Bytes{}},
      {"no items at all", 8192, {}, Bytes{}},
  };
  for (const auto& c : cases) {
    auto got = DecompressBare(Cat(CompressHeader(c.window), c.items));
    EXPECT_EQ(got.has_value(), c.expect.has_value()) << c.name;
    if (got && c.expect) {
      EXPECT_EQ(*got, *c.expect) << c.name;
    }
  }
}

// Builds an item stream as the reader takes it: control bits fill 16-bit
// words, and the next word is placed as soon as the last bit of the one
// before is taken, ahead of that item's data bytes.
struct ItemStream {
  Bytes items = {0, 0};
  size_t word_at = 0;
  uint32_t bit_count = 0;
  void Bits(std::initializer_list<int> list) {
    for (int b : list) {
      if (b) items[word_at + bit_count / 8] |= static_cast<uint8_t>(1u << (bit_count % 8));
      if (++bit_count == 16) {
        word_at = items.size();
        items.insert(items.end(), {0, 0});
        bit_count = 0;
      }
    }
  }
  void Data(uint8_t b) { items.push_back(b); }
};

// A refused item is reported by the compression layer with the offset just
// past it, whichever loop (the one for a full input buffer or the one near
// its end) takes it.
TEST_F(CompressTest, RefusedMatchNamesTheLayerAndTheOffsetPastIt) {
  // 200 literals (the base header, then 'a's), then a short match 256 back.
  ItemStream st;
  Bytes literals = {'Z', 'R', 's', 'w', 0, 0};
  literals.resize(200, 'a');
  for (uint8_t a : literals) {
    st.Bits({1});
    st.Data(a);
  }
  st.Bits({0, 0, 0, 0});
  st.Data(0x00);  // distance 256 - 0, with 200 bytes decoded
  const uint32_t past = static_cast<uint32_t>(st.items.size());
  st.items.resize(st.items.size() + 64, 0);  // keeps the input buffer full
  const Bytes stream = Cat(CompressHeader(kCompressWindow), st.items);
  for (const uint32_t chunk : {1u, 16384u}) {
    Refusal why = {};
    EXPECT_FALSE(Decode(stream, {kCompress}, Fixed(chunk), nullptr, &why).has_value()) << chunk;
    EXPECT_EQ(why.layer, kLayerCompress) << chunk;
    EXPECT_EQ(why.offset, past) << chunk;
  }
}

// A read whose end falls just after a run of literals stops there, as the
// item-by-item loop does: the refused match behind the run fails the next
// read, not this one.
TEST_F(CompressTest, ReadEndingAfterALiteralRunLeavesTheNextItemToTheNextRead) {
  // bits 1 x10 | 0 0 0 0 ; ten literals, then a short match 256 back
  Bytes items = {0xFF, 0x03};
  items.resize(items.size() + 10, 'a');
  items.push_back(0x00);
  items.resize(items.size() + 64, 0);  // keeps the input buffer full
  Bare r(kCompress, false);
  ASSERT_TRUE(r.Open(Cat(CompressHeader(), items)));
  auto first = r.Read(10);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes(10, 'a'));
  EXPECT_FALSE(r.Read(10));
}

// The reader decodes with its fast loop while 24 input bytes are in hand and
// item by item otherwise. A source handing out 7 bytes a call keeps every
// item on the item-by-item loop; on damaged and random item streams both
// must give every read call the same bytes and the same success, and refuse
// at the same offset.
TEST_F(CompressTest, FastAndItemByItemDecodingAgreeOnDamagedStreams) {
  std::mt19937 rng(13);
  std::vector<Bytes> streams;
  const Bytes sound = CompressBare({Mixed(6000, 1)});
  for (int k = 0; k < 120; ++k) {
    Bytes s = sound;
    const int flips = 1 + k % 4;
    for (int f = 0; f < flips; ++f) {
      s[kCompressHeaderSize + rng() % (s.size() - kCompressHeaderSize)] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    streams.push_back(s);
  }
  for (uint32_t seed = 0; seed < 40; ++seed) {
    // Random items, mostly literals so that matches find history to reach.
    Bytes items = RandomBytes(3000, seed);
    for (size_t i = 0; i < items.size(); i += 9) items[i] |= static_cast<uint8_t>(0xF0 | (seed & 0x0F));
    streams.push_back(Cat(CompressHeader(seed % 2 ? kCompressWindow : 300), items));
  }
  // L literals, then a short or a long match reaching back L (the first
  // byte) or L + 1 (one before it), then ten more literals.
  for (uint32_t lits : {1u, 2u, 3u, 7u, 14u, 15u, 16u, 17u, 31u, 250u, 255u, 256u}) {
    for (uint32_t reach : {lits, lits + 1}) {
      for (bool is_long : {false, true}) {
        if (!is_long && reach > 256) continue;
        ItemStream st;
        for (uint32_t n = 0; n < lits; ++n) {
          st.Bits({1});
          st.Data(static_cast<uint8_t>('a' + n % 26));
        }
        if (is_long) {
          st.Bits({0, 1});
          const uint32_t code = 8192 - reach;  // length 3: (c & 7) = 1
          st.Data(static_cast<uint8_t>(code & 0xFF));
          st.Data(static_cast<uint8_t>((code >> 8) << 3 | 1));
        } else {
          st.Bits({0, 0, 1, 0});  // length 4
          st.Data(static_cast<uint8_t>(256 - reach));
        }
        for (uint32_t n = 0; n < 10; ++n) {
          st.Bits({1});
          st.Data('z');
        }
        st.items.resize(st.items.size() + 64, 0);  // keeps the input buffer full
        streams.push_back(Cat(CompressHeader(), st.items));
      }
    }
  }
  const uint32_t calls[] = {1, 700, 13, 4096, 64, 9000};
  for (size_t i = 0; i < streams.size(); ++i) {
    struct Run {
      std::vector<std::optional<Bytes>> reads;
      Refusal why;
    } runs[2];
    for (int general = 0; general < 2; ++general) {
      Bare r(kCompress, false);
      r.source.max_piece = general ? 7 : 0;
      runs[general].why = {};
      r.chain->refusal = &runs[general].why;
      ASSERT_TRUE(r.Open(streams[i]));
      for (int n = 0; n < 64; ++n) {
        auto got = r.Read(calls[n % 6]);
        runs[general].reads.push_back(got);
        if (!got || got->empty()) break;
      }
      r.chain->refusal = nullptr;
    }
    ASSERT_EQ(runs[0].reads, runs[1].reads) << "stream " << i;
    EXPECT_EQ(runs[0].why.layer, runs[1].why.layer) << "stream " << i;
    EXPECT_EQ(runs[0].why.offset, runs[1].why.offset) << "stream " << i;
  }
}

// A short match with data byte 0 reaches 256 bytes back (the writer never
// writes it, the reader takes it).
TEST_F(CompressTest, ShortMatchWithZeroByteReaches256Back) {
  // Items laid out as the writer would: a full control word goes out with
  // the data bytes of the items completed before it.
  Bytes items, pending, expect;
  uint32_t word = 0, bits = 0;
  auto bit = [&](uint32_t b) {
    word = (word >> 1) | (b << 15);
    if (++bits == 16) {
      items = Cat(Cat(items, Le16(word)), pending);
      pending.clear();
      word = bits = 0;
    }
  };
  for (uint32_t i = 0; i < 256; ++i) {
    bit(1);
    pending.push_back(static_cast<uint8_t>(i));
    expect.push_back(static_cast<uint8_t>(i));
  }
  for (uint32_t b : {0u, 0u, 0u, 0u}) bit(b);  // short match of length 2 ...
  pending.push_back(0x00);                    // ... with c = 0: 256 back
  bit(0);
  bit(1);
  pending = Cat(pending, {0xFF, 0x00, 0x00});
  items = Cat(Cat(items, Le16(bits != 0 ? word >> (16 - bits) : 0)), pending);
  expect = Cat(expect, {0x00, 0x01});
  auto got = DecompressBare(Cat(CompressHeader(), items));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, expect);
}

TEST_F(CompressTest, ReaderRefusesWindowsNoWriterProduces) {
  const Bytes items = {0x02, 0x00, 0xFF, 0x00, 0x00};
  for (uint32_t w : {0u, kCompressMaxWindow + 1, 0xFFFFFFFFu}) {
    EXPECT_FALSE(DecompressBare(Cat(CompressHeader(w), items))) << w;
  }
  for (uint32_t w : {1u, kCompressMaxWindow}) {
    EXPECT_TRUE(DecompressBare(Cat(CompressHeader(w), items))) << w;
  }
  // A parameter block cut short.
  EXPECT_FALSE(DecompressBare(Cat(Header(kFilterTagCompress), {0x00, 0x20})));
}

TEST_F(CompressTest, ReadAfterEndItemDeliversNothing) {
  const Bytes data = TextLike(5000, 2);
  Bare r(kCompress, false);
  ASSERT_TRUE(r.Open(CompressBare({data})));
  auto first = r.Read(6000);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, data);
  for (int i = 0; i < 2; ++i) {
    auto again = r.Read(100);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
  }
}

// Reads of every size, including 1 byte and sizes that leave a long match
// pending across calls.
TEST_F(CompressTest, AnyReadSizeDecodesTheSameBytes) {
  const Bytes data = Mixed(30000, 5);
  const Bytes stream = CompressBare({data});
  for (uint32_t chunk : {1u, 2u, 3u, 255u, 4097u, 16384u, 70000u}) {
    auto back = DecompressBare(stream, chunk);
    ASSERT_TRUE(back) << chunk;
    EXPECT_EQ(*back, data) << chunk;
  }
}


// Sequences of read sizes that change what the reader keeps between calls:
// a first read shorter than the window, runs of equal reads, a read one byte
// short of the others followed by a 1-byte read, a read too large for the
// area (which takes a new one) followed by small ones in the larger area,
// and reads that end inside long matches.
TEST_F(CompressTest, ReadSizeSequencesDecodeTheSameBytes) {
  Bytes data = Mixed(150000, 9);
  const Bytes runs = Cat(Bytes(3000, 'z'), TextLike(20000, 4));
  data.insert(data.begin() + 40000, runs.begin(), runs.end());
  const Bytes stream = CompressBare({data});
  const std::vector<std::vector<uint32_t>> patterns = {
      {100, 16384},                     // first read shorter than the window
      {16384},                          // equal reads
      {16384, 16384, 16384, 16383, 1},  // one read a byte short, then a 1-byte read
      {5000, 70000, 3, 16384},          // growth, then small reads in the larger area
      {257, 4095, 1, 8191, 30000},      // reads ending inside matches
  };
  for (size_t k = 0; k < patterns.size(); ++k) {
    Bare r(kCompress, false);
    ASSERT_TRUE(r.Open(stream));
    Bytes out;
    for (size_t i = 0; out.size() < data.size() && i < 1000; ++i) {
      const auto& pat = patterns[k];
      auto got = r.Read(pat[i % pat.size()]);
      ASSERT_TRUE(got) << k << " " << i;
      ASSERT_FALSE(got->empty()) << k << " " << i;
      out.insert(out.end(), got->begin(), got->end());
    }
    EXPECT_EQ(out, data) << k;
    auto tail = r.Read(16384);
    ASSERT_TRUE(tail) << k;
    EXPECT_TRUE(tail->empty()) << k;
  }
}


// The reader against the test-side decoder on the writer's streams and on
// damaged copies of them (so that refused back-references, stray end items,
// length byte 1 and truncation turn up at every offset of the input
// buffer), read in calls of several sizes: what the successful calls
// deliver is the decoder's output up to the read containing the refused
// item, and the reads then fail; a stream without one reads to its end.
TEST_F(CompressTest, ReaderAgreesWithItemDecoderOnIntactAndDamagedStreams) {
  std::mt19937 rng(77);
  Bytes two_letters(60000);
  for (auto& b : two_letters) b = rng() % 2 ? 'a' : 'b';
  const Bytes inputs[] = {TextLike(60000, 3), Mixed(70000, 4), RandomBytes(40000, 5), Bytes(50000, 'z'),
                          two_letters};
  int refused = 0, whole = 0;
  for (const Bytes& input : inputs) {
    const Bytes good = CompressBare({input});
    std::vector<Bytes> streams = {good};
    for (int k = 0; k < 6; ++k) {
      Bytes bad = good;
      const size_t at = kCompressHeaderSize + rng() % (bad.size() - kCompressHeaderSize);
      for (int j = 0; j < 3 && at + j < bad.size(); ++j) bad[at + j] = static_cast<uint8_t>(rng());
      if (k == 5) bad.resize(at);  // and cut short there
      streams.push_back(bad);
    }
    for (const Bytes& stream : streams) {
      const item_decoder::Decoded want = item_decoder::Decode(stream, kCompressHeaderSize, kCompressWindow);
      (want.fails ? refused : whole) += 1;
      for (const uint32_t chunk : {1u, 7u, 4096u, 16384u}) {
        Bare r(kCompress, false);
        ASSERT_TRUE(r.Open(stream));
        Bytes got;
        bool failed = false;
        for (;;) {
          auto piece = r.Read(chunk);
          if (!piece) {
            failed = true;
            break;
          }
          if (piece->empty()) break;
          got.insert(got.end(), piece->begin(), piece->end());
        }
        const size_t expect = want.fails ? want.out.size() / chunk * chunk : want.out.size();
        ASSERT_EQ(failed, want.fails) << "chunk " << chunk;
        ASSERT_EQ(got.size(), expect) << "chunk " << chunk;
        ASSERT_TRUE(std::equal(got.begin(), got.end(), want.out.begin())) << "chunk " << chunk;
      }
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GE(whole, 5);
}

// The output depends on how the input was split (the retained history does),
// but every split decodes to the input.
TEST_F(CompressTest, SplitChangesBytesButNotContent) {
  const Bytes data = TextLike(3 * kCompressWindow, 9);
  const Bytes whole = CompressBare({data});
  std::vector<Bytes> halves = {Bytes(data.begin(), data.begin() + kCompressWindow + 100),
                               Bytes(data.begin() + kCompressWindow + 100, data.end())};
  const Bytes split = CompressBare(halves);
  EXPECT_NE(whole, split);
  EXPECT_EQ(*DecompressBare(whole), data);
  EXPECT_EQ(*DecompressBare(split), data);
}

// The fast match search must give byte-identical output to the reference.
TEST_F(CompressTest, FastSearchGivesTheReferenceBytes) {
  const MatchSearchFn saved = g_compress_match_search;
  for (uint32_t seed = 0; seed < 12; ++seed) {
    Bytes data;
    switch (seed % 4) {
      case 0: data = TextLike(40000 + seed * 1000, seed); break;
      case 1: data = Mixed(50000, seed); break;
      case 2: data = RandomBytes(20000, seed); break;
      default: data = Bytes(30000, static_cast<uint8_t>(seed)); for (size_t i = 0; i < data.size(); i += 97) data[i] ^= 1;
    }
    std::vector<Bytes> calls;
    std::mt19937 rng(seed);
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(data.size() - off, seed < 6 ? 16384 : rng() % 20000 + 1);
      calls.emplace_back(data.begin() + off, data.begin() + off + n);
      off += n;
    }
    g_compress_match_search = MatchSearchReference;
    const Bytes ref = CompressBare(calls);
    g_compress_match_search = MatchSearchFast;
    const Bytes fast = CompressBare(calls);
    EXPECT_EQ(ref, fast) << "seed " << seed;
  }
  g_compress_match_search = saved;
}

}  // namespace

namespace {

// The installed workers and the batch size, put back when it goes; batches
// start past `batch_from` bytes while it lives.
struct WorkersSaved {
  explicit WorkersSaved(uint64_t batch_from) { g_compress_batch_from = batch_from; }
  ~WorkersSaved() {
    ChainSetWorkers(run, user, workers);
    g_compress_batch_from = from;
  }
  const uint64_t from = g_compress_batch_from;
  const ChainRunJobsFn run = g_chain_run_jobs;
  void* const user = g_chain_jobs_user;
  const uint32_t workers = g_chain_workers;
};

// Compresses `calls` on 2 workers and on one per processor, expecting the
// one-thread writer's bytes.
void ExpectOneThreadBytes(const std::vector<Bytes>& calls, const std::string& what) {
  ChainSetWorkers(nullptr, nullptr, 1);
  const Bytes one = CompressBare(calls);
  for (uint32_t workers : {2u, hostkit::WorkerPool::MachineWorkers()}) {
    hostkit::WorkerPool pool(workers);
    ChainSetWorkers(test_workers::RunOnPool, &pool, pool.workers());
    EXPECT_EQ(CompressBare(calls), one) << what << ", " << pool.workers() << " workers";
    ChainSetWorkers(nullptr, nullptr, 1);
  }
}

// Several batches of calls on the workers, over inputs where the fast search
// moves to prefix chains (long repeats) and to the tree finder (random
// bytes): the bytes of the one-thread writer for 2 and one worker per
// processor, in whole 16 KiB calls and in calls of any size.
TEST_F(CompressTest, WorkersGiveTheOneThreadBytes) {
  Bytes data;
  for (uint32_t part = 0; part < 12; ++part) {
    Bytes piece;
    switch (part % 4) {
      case 0: piece = TextLike(150000, part); break;
      case 1: piece = RandomBytes(120000, part); break;
      case 2: piece = Mixed(100000, part); break;
      default: piece.assign(data.end() - 90000, data.end()); piece[500] ^= 1; break;
    }
    data.insert(data.end(), piece.begin(), piece.end());
  }
  const WorkersSaved saved(100000);
  for (uint32_t sizes = 0; sizes < 2; ++sizes) {
    std::vector<Bytes> calls;
    std::mt19937 rng(sizes);
    for (size_t off = 0; off < data.size();) {
      size_t n = std::min<size_t>(data.size() - off, sizes == 0 ? 16384 : rng() % 40000);
      calls.emplace_back(data.begin() + off, data.begin() + off + n);
      off += n;
    }
    ExpectOneThreadBytes(calls, "sizes " + std::to_string(sizes));
  }
}

// Calls are gathered from a stream's first one; a stream that ends short of
// the size that pays for the workers, or whose batch fills with many small
// calls first, is coded on the calling thread after all, and one that passes
// the size goes on in batches. Every way gives the one-thread bytes.
TEST_F(CompressTest, WorkersGiveTheOneThreadBytesAroundTheBatchSize) {
  const Bytes text = TextLike(400000, 7);
  const WorkersSaved saved(100000);
  struct Case {
    const char* what;
    uint32_t tiny_calls;  // calls of 7 bytes first (a batch holds at most 256 calls)
    size_t length;        // then 16 KiB calls up to this many bytes in all
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"one byte", 0, 1},
      {"short of the size", 0, 99999},
      {"at the size", 0, 100000},
      {"past the size, before a batch fills", 0, 100001},
      {"a batch and more", 0, 400000},
      {"small calls fill a batch short of the size", 300, 2100},
      {"small calls, then past the size", 300, 400000},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> calls;
    size_t off = 0;
    for (uint32_t i = 0; i < c.tiny_calls; ++i, off += 7) calls.emplace_back(text.begin() + off, text.begin() + off + 7);
    while (off < c.length) {
      const size_t n = std::min<size_t>(c.length - off, 16384);
      calls.emplace_back(text.begin() + off, text.begin() + off + n);
      off += n;
    }
    ExpectOneThreadBytes(calls, c.what);
  }
}

}  // namespace
