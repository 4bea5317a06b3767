// The compressed bytes are stored format, so the writer is checked against a
// plain model of the encoder written for this test: it moves the bytes when
// the window slides and when history is retained (instead of moving a base
// pointer), keeps positions in full ints, and searches byte by byte. The
// writer must give the same bytes, in the same sink calls, for every input
// and every split into calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter_test_util.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(CompressModelTest);

constexpr int kW = static_cast<int>(kCompressWindow);
// A step starts at 2 * kW + 1 at the latest, and a match of 256 links 255 positions more before
// the window slides, so the table needs room beyond 2 * kW.
constexpr int kChainSize = kW / 4 + 2 * kW;

class ModelEncoder {
 public:
  std::vector<Bytes> flushed;  // sink calls, in order

  // Positions index the retained history followed by the new bytes, and encoding starts at the
  // first new byte. The tables persist between calls, so their positions must be shifted whenever
  // bytes are dropped from the front.
  void Write(const Bytes& d) {
    Bytes work = history_;
    work.insert(work.end(), d.begin(), d.end());
    int n = static_cast<int>(work.size());
    PutHeaderOnce();
    if (!tables_) {
      head_.assign(256, -1);
      chain_.assign(kChainSize, -1);
      tables_ = true;
    }
    int p = static_cast<int>(history_.size());
    if (!started_ && n > p) {
      // The stream's first byte: position 0, no search.
      EXPECT_EQ(p, 0);
      head_[work[0]] = 0;
      Bit(1);
      Data(work[0]);
      started_ = true;
      p = 1;
    }
    for (; p < n; ++p) {
      // Linking comes before the search, so chain_[p] already holds the previous position with the
      // same byte value.
      Link(work, p);
      // A match cannot run past the bytes of this call, which is why the split into calls affects
      // the output.
      const int maxlen = std::min(n - p, 256);
      const int low = p > kW ? p - kW : 0;
      int best = 0, best_pos = 0;
      for (int c = chain_[p]; c != -1 && c >= low; c = chain_[c]) {
        // Chains join positions with equal bytes, so the first byte is known to match.
        int len = 1;
        while (len < maxlen && work[p + len] == work[c + len]) ++len;
        // Candidates come newest first, and the strict comparison keeps the nearest one among
        // equal lengths.
        if (len > best) {
          best = len;
          best_pos = c;
          if (len == maxlen) break;
        }
      }
      const int dist = best_pos - p;  // negative
      // Two bytes are worth a match only within 255 positions, where the short form with its one
      // distance byte applies.
      if (best >= 3 || (best >= 2 && dist >= -255)) {
        const int m = best;
        Bit(0);
        // Position p is linked already, so only the rest of the match is added. p then stops on
        // the last matched byte, and the loop's increment moves past it.
        for (int q = p + 1; q <= p + m - 1; ++q) Link(work, q);
        p += m - 1;
        const uint32_t d16 = static_cast<uint32_t>(dist) & 0xFFFF;
        // The short form holds lengths 2 to 5 in two bits. Length 5 gives 3, so both bits are 1.
        if (m <= 5 && dist >= -255) {
          Bit(0);
          Bit(static_cast<uint32_t>(m - 2) >> 1);
          Bit(static_cast<uint32_t>(m - 2) & 1);
          Data(d16 & 255);
        } else {
          Bit(1);
          Data(d16 & 255);
          // Five distance bits sit above three length bits. For length 4 at distance -300, d16 is
          // 0xFED4, giving bytes 0xD4 and 30 * 8 + 2 = 0xF2. Length 2 never gets here, so zero
          // length bits can announce a third byte.
          Data(((d16 >> 8) & 31) * 8 + (m <= 9 ? static_cast<uint32_t>(m - 2) : 0));
          if (m >= 10) Data(static_cast<uint32_t>(m - 1));
        }
      } else {
        Bit(1);
        Data(work[p]);
      }
      if (p > 2 * kW) {
        for (int& h : head_) h = h < kW ? -1 : h - kW;
        work.erase(work.begin(), work.begin() + kW);
        // The chain table is indexed by position and also holds positions, so entries move down by
        // kW and their values shrink by kW. Values below kW point at removed bytes and become -1.
        for (int i = kW; i < kChainSize; ++i) {
          const int v = chain_[i];
          chain_[i - kW] = v < kW ? -1 : v - kW;
        }
        for (int i = kChainSize - kW; i < kChainSize; ++i) chain_[i] = -1;
        p -= kW;
        n -= kW;
      }
    }
    // Retain the last n - W bytes when n > W, all n otherwise.
    const int drop = n > kW ? kW : 0;
    // With n = kW nothing is dropped, while n = kW + 1 leaves a single byte of history.
    if (drop != 0) {
      for (int& h : head_) h = h < drop ? -1 : h - drop;
      for (int i = drop; i < kChainSize; ++i) {
        const int v = chain_[i];
        chain_[i - drop] = v < drop ? -1 : v - drop;
      }
      for (int i = kChainSize - drop; i < kChainSize; ++i) chain_[i] = -1;
    }
    history_.assign(work.begin() + drop, work.begin() + n);
  }

  void Finish() {
    PutHeaderOnce();
    // The end record looks like a long match whose third byte is 0. A real match writes at least 9
    // there, so the two cannot be confused.
    Bit(0);
    Bit(1);
    Data(255);
    Data(0);
    Data(0);
    // Bits enter at the top, so a partial word is shifted down: 3 bits move by 13. If the end bits
    // completed a word, a zero word still goes out to carry the three data bytes.
    const uint32_t last = bits_ != 0 ? static_cast<uint32_t>(control_ >> (16 - bits_)) : 0;
    Word(last);
    // The remainder is recorded even when it is empty, because the finishing sink call is compared
    // too.
    flushed.push_back(out_);
    out_.clear();
  }

  Bytes All() const {
    Bytes all;
    for (const auto& f : flushed) all = Cat(all, f);
    return all;
  }

 private:
  void PutHeaderOnce() {
    if (header_done_) return;
    header_done_ = true;
    Append(Cat(Header(kFilterTagCompress), Cat(Le32(kCompressWindow), Le16(0))));
  }
  void Link(const Bytes& work, int p) {
    chain_[p] = head_[work[p]];
    head_[work[p]] = p;
  }
  void Bit(uint32_t b) {
    control_ = static_cast<uint16_t>((control_ >> 1) | (b << 15));
    // The word goes out on its sixteenth bit, before the data byte that belongs to that bit is
    // added. That byte then follows the next word, so the order of Bit and Data calls is part of
    // the format.
    if (++bits_ == 16) {
      Word(control_);
      control_ = 0;
      bits_ = 0;
    }
  }
  void Data(uint32_t b) { pending_.push_back(static_cast<uint8_t>(b)); }
  void Word(uint32_t w) {
    Append(Cat(Le16(w), pending_));
    pending_.clear();
  }
  void Append(const Bytes& b) {
    for (uint8_t x : b) {
      out_.push_back(x);
      // Flushing happens as soon as the buffer is full, not when the next byte arrives, which
      // fixes the sink call sizes.
      if (out_.size() == kCompressBufSize) {
        flushed.push_back(out_);
        out_.clear();
      }
    }
  }

  Bytes history_, out_, pending_;
  std::vector<int> head_, chain_;
  bool tables_ = false, header_done_ = false, started_ = false;
  uint16_t control_ = 0;
  int bits_ = 0;
};

std::vector<Bytes> SplitInto(const Bytes& data, const Splitter& split) {
  std::vector<Bytes> calls;
  for (size_t off = 0; off < data.size();) {
    // The splitter must return between 1 and the remaining size. Zero would loop forever, and more
    // would read past the end.
    const size_t n = split(data.size() - off);
    calls.emplace_back(data.begin() + off, data.begin() + off + n);
    off += n;
  }
  return calls;
}

// Writes `data` through the model and the writer in the same calls; both
// must give the same bytes, passed on to the next stage in the same pieces.
void ExpectWriterMatchesModel(const Bytes& data, const Splitter& split, const std::string& what) {
  ModelEncoder model;
  Bare w(kCompress, true);
  for (const auto& c : SplitInto(data, split)) {
    model.Write(c);
    ASSERT_TRUE(w.Write(c)) << what;
  }
  model.Finish();
  ASSERT_TRUE(w.Finish()) << what;
  EXPECT_TRUE(w.sink.bytes == model.All()) << what;
  std::vector<uint32_t> sizes;
  for (const auto& f : model.flushed) sizes.push_back(static_cast<uint32_t>(f.size()));
  EXPECT_EQ(w.sink.calls, sizes) << what;
}

TEST_F(CompressModelTest, WriterMatchesTheEncoderStepByStep) {
  struct Input {
    const char* name;
    Bytes bytes;
  };
  const Input inputs[] = {
      {"text", TextLike(70000, 3)},
      {"mixed", Mixed(90000, 4)},
      {"random", RandomBytes(40000, 5)},
      {"runs", Bytes(60000, 0x55)},
      {"period 8192", [] {
         Bytes b = RandomBytes(8192, 6);
         Bytes out;
         for (int i = 0; i < 5; ++i) out = Cat(out, b);
         return out;
       }()},
  };
  struct Split {
    const char* name;
    Splitter fn;
  };
  const Split splits[] = {
      {"one call", Fixed(0xFFFFFFFFu)}, {"16384", Fixed(16384)},
      {"W-1", Fixed(kCompressWindow - 1)}, {"W", Fixed(kCompressWindow)},
      {"W+1", Fixed(kCompressWindow + 1)}, {"2W+1", Fixed(2 * kCompressWindow + 1)},
      {"300", Fixed(300)}, {"random", Random(8, 20000)},
  };
  for (const auto& in : inputs) {
    for (const auto& s : splits) {
      ExpectWriterMatchesModel(in.bytes, s.fn, std::string(in.name) + " split " + s.name);
    }
  }
}

// Calls of 1 to 3 bytes keep the history growing and dropping by W on every
// call that passes it; a short input keeps the model fast.
TEST_F(CompressModelTest, WriterMatchesTheEncoderForTinyCalls) {
  const Bytes data = Mixed(3 * kCompressWindow + 500, 9);
  for (uint32_t n : {1u, 2u, 3u}) ExpectWriterMatchesModel(data, Fixed(n), "calls of " + std::to_string(n));
}

// Items are coded with their control bits at once: every item kind at every
// bit position of a control word (so some straddle two words, and the end
// item fills one exactly), and streams whose output crosses a 16 KiB block
// at every offset of a word.
TEST_F(CompressModelTest, WriterMatchesTheEncoderAtWordAndBlockEdges) {
  std::vector<Bytes> inputs;
  for (uint8_t lead = 0; lead < 40; ++lead) {
    Bytes b;
    for (uint8_t i = 0; i < lead; ++i) b.push_back(static_cast<uint8_t>(100 + i));  // literals only
    inputs.push_back(b);
    const Bytes seg = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'};
    b = Cat(b, seg);
    b = Cat(b, Bytes(seg.begin(), seg.begin() + 4));   // short match
    b = Cat(b, Bytes(seg.begin(), seg.begin() + 12));  // long match with a length byte
    b = Cat(b, Bytes(seg.begin(), seg.begin() + 7));   // long match, length in the distance
    inputs.push_back(b);
  }
  for (uint32_t n = 14530; n < 14600; ++n) inputs.push_back(RandomBytes(n, n));
  for (const auto& in : inputs) {
    for (uint32_t split : {0xFFFFFFFFu, 4096u, 7u}) {
      ExpectWriterMatchesModel(in, Fixed(split),
                               "input of " + std::to_string(in.size()) + " in calls of " + std::to_string(split));
    }
  }
}

}  // namespace
