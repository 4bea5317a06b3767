#include <algorithm>
#include <gtest/gtest.h>

#include "filter_test_util.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(RoundTripTest);

constexpr uint32_t kW = kCompressWindow;

struct Input {
  const char* name;
  Bytes bytes;
};

std::vector<Input> Inputs() {
  return {{"empty", {}},
          {"one byte", {0x42}},
          {"tiny", Str("abcabcab")},
          {"text 100 KB", TextLike(100 * 1024, 11)},
          {"mixed 160 KB", Mixed(160 * 1024, 12)},
          {"random 110 KB", RandomBytes(110 * 1024, 13)},
          {"zeros 130 KB", Bytes(130 * 1024, 0)}};
}

// Save order on writing, readers listed in other orders on reading: every
// split of the input into calls decodes to the input.
TEST_F(RoundTripTest, EverySplitDecodesThroughTheSaveChain) {
  struct Split {
    const char* name;
    Splitter fn;
  };
  const std::vector<Split> splits = {{"1", Fixed(1)},           {"2", Fixed(2)},
                                     {"3", Fixed(3)},           {"W+1", Fixed(kW + 1)},
                                     {"2W+1", Fixed(2 * kW + 1)}, {"16384", Fixed(16384)},
                                     {"random", Random(21, 40000)}, {"one call", Fixed(0xFFFFFFFFu)}};
  const std::vector<std::vector<Family>> readers = {{kScramble, kCompress, kChecksum},
                                                    {kChecksum, kScramble, kCompress}};
  for (const auto& in : Inputs()) {
    for (const auto& s : splits) {
      auto out = Encode(in.bytes, kSaveAdds, s.fn);
      ASSERT_TRUE(out) << in.name << " split " << s.name;
      for (size_t r = 0; r < readers.size(); ++r) {
        auto back = Decode(*out, readers[r], r == 0 ? Fixed(16384) : Random(5, 9000));
        ASSERT_TRUE(back) << in.name << " split " << s.name;
        EXPECT_TRUE(*back == in.bytes) << in.name << " split " << s.name << " reader " << r;
      }
    }
  }
}

TEST_F(RoundTripTest, SmallReadsDecodeTheSameBytes) {
  const Bytes data = Mixed(20000, 17);
  auto out = Encode(data, kSaveAdds, Fixed(16384));
  ASSERT_TRUE(out);
  for (uint32_t n : {1u, 3u, 1000u}) {
    auto back = Decode(*out, {kCompress, kChecksum, kScramble}, Fixed(n));
    ASSERT_TRUE(back) << n;
    EXPECT_TRUE(*back == data) << n;
  }
}

// A changed byte inside the checksum blocks is always refused. In the
// headers before them (scrambling header, checksum header) a change is
// refused or harmless (reserved fields, a larger block size), except that a
// tag turned into the alternative terminator ends the header sequence early
// and hands on the still encoded bytes; the tree stream's own check words
// catch that one.
TEST_F(RoundTripTest, ChangedByteIsRefusedOrHarmless) {
  const Bytes data = TextLike(6000, 23);
  auto out = Encode(data, kSaveAdds, Fixed(16384));
  ASSERT_TRUE(out);
  const size_t blocks_start = 8 + 12;
  const size_t checksum_tag = 8 + 4;
  for (size_t at = 0; at < out->size(); ++at) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes bad = *out;
      bad[at] ^= flip;
      auto back = Decode(bad, {kCompress, kChecksum, kScramble}, Fixed(16384));
      if (!back) continue;
      EXPECT_LT(at, blocks_start) << "offset " << at;
      if (at == checksum_tag && flip == 0x01) continue;  // tag 2 became 3
      EXPECT_TRUE(*back == data) << "offset " << at;
    }
  }
}

TEST_F(RoundTripTest, TruncatedStreamNeverDecodesToTheInput) {
  const Bytes data = Mixed(9000, 29);
  auto out = Encode(data, kSaveAdds, Fixed(16384));
  ASSERT_TRUE(out);
  for (size_t cut = 0; cut < out->size(); cut += 7) {
    auto back = Decode(Bytes(out->begin(), out->begin() + cut), {kCompress, kChecksum, kScramble},
                       Fixed(16384));
    // What a cut stream gives up is a true start of the input, never more.
    if (back) {
      ASSERT_LT(back->size(), data.size()) << "cut " << cut;
      EXPECT_TRUE(std::equal(back->begin(), back->end(), data.begin())) << "cut " << cut;
    }
  }
}

}  // namespace

namespace {

// A source that, once past the filter headers, reports one byte more than
// it was asked for.
struct OverclaimingSource {
  const Bytes* bytes;
  size_t offset;
  size_t honest_until;
};
int32_t OverclaimFn(void* data, uint32_t len, uint32_t* count, StreamContext* ctx) {
  auto* s = static_cast<OverclaimingSource*>(ctx->user);
  if (count != nullptr) *count = 0;
  if (data == nullptr) return 1;
  const bool lie = s->offset >= s->honest_until;
  const size_t n = std::min<size_t>(len, s->bytes->size() - s->offset);
  if (n != 0) std::memcpy(data, s->bytes->data() + s->offset, n);
  s->offset += n;
  if (count != nullptr) *count = lie ? len + 1 : static_cast<uint32_t>(n);
  return 1;
}

}  // namespace

// A reader whose source claims more bytes than it asked for refuses, rather
// than take bytes that were never written into its buffer.
TEST_F(RoundTripTest, ReadersRefuseASourceThatClaimsMoreThanAsked) {
  const Bytes data = TextLike(40000, 31);
  struct Case {
    Family family;
    size_t header;  // bytes of the family's header, read honestly
  } cases[] = {{kCompress, kCompressHeaderSize}, {kScramble, kFilterHeaderSize + kScrambleParamSize}};
  for (const Case& c : cases) {
    auto out = Encode(data, {c.family}, Fixed(16384));
    ASSERT_TRUE(out);
    StreamChain* tmpl = ChainNew();
    ASSERT_TRUE(AddReader(tmpl, c.family));
    OverclaimingSource src{&*out, 0, c.header};
    StreamIoFn fn = OverclaimFn, entry = nullptr;
    StreamChain* work = ChainOpenRead(tmpl, &fn, &entry);
    ASSERT_NE(work, nullptr);
    StreamContext ctx = {work, &src};
    bool failed = false;
    Bytes buf(16384);
    for (int i = 0; i < 64 && !failed; ++i) {
      uint32_t n = 0;
      if (!entry(buf.data(), uint32_t(buf.size()), &n, &ctx)) failed = true;
      else if (n == 0) break;
    }
    EXPECT_TRUE(failed) << "family " << c.family;
    ChainClose(work);
    ChainClose(tmpl);
  }
}

// Once the decompressor has refused its input, it stays refused: a later
// read does not go on from a half-taken item.
TEST_F(RoundTripTest, FailedDecompressionStaysFailed) {
  const Bytes data = TextLike(40000, 37);
  auto out = Encode(data, {kCompress}, Fixed(16384));
  ASSERT_TRUE(out);
  Bytes bad = *out;
  // A back-reference before the first byte: turn the first item (a literal)
  // into a short match, which has nothing to copy from yet.
  bad[kCompressHeaderSize] &= 0xFC;
  StreamChain* tmpl = ChainNew();
  ASSERT_TRUE(AddReader(tmpl, kCompress));
  Source src;
  src.bytes = bad;
  StreamIoFn fn = SourceFn, entry = nullptr;
  StreamChain* work = ChainOpenRead(tmpl, &fn, &entry);
  ASSERT_NE(work, nullptr);
  StreamContext ctx = {work, &src};
  Bytes buf(64);
  uint32_t n = 0;
  EXPECT_FALSE(entry(buf.data(), uint32_t(buf.size()), &n, &ctx));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(entry(buf.data(), uint32_t(buf.size()), &n, &ctx)) << "read " << i;
  ChainClose(work);
  ChainClose(tmpl);
}
