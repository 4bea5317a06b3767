/*
 * A checksum filter is run alone, without a full chain, to pin down its stored bytes and the sizes
 * of its sink and source calls. The stream is a 12-byte header followed by blocks, each made of a
 * 4-byte checksum, a 2-byte length and the data. Writing gathers data into blocks of fixed size,
 * and the finishing call writes the last, shorter one. The reading tests damage or cut such
 * streams and check which read fails.
 */
#include <gtest/gtest.h>

#include "filter_test_util.h"

using namespace filters_test;

namespace {

FILTER_FIXTURE(ChecksumTest);

// The 6-byte common header is followed by the block size in four bytes and two zero bytes.
Bytes ChecksumHeader(uint32_t block = kChecksumBlockSize) {
  return Cat(Header(kFilterTagChecksum), Cat(Le32(block), Le16(0)));
}

TEST_F(ChecksumTest, WriterBytesAndCallSizes) {
  {
    Bare w(kChecksum, true);
    ASSERT_TRUE(w.Write(Str("abc")));
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.sink.bytes, Cat(ChecksumHeader(), {0x3D, 0xBE, 0xDB, 0xCA, 0x03, 0x00, 'a', 'b', 'c'}));
    // The calls are the common header, the parameters, then checksum, length and data separately:
    // 6 + 6 + 4 + 2 + 3 = 21 bytes.
    EXPECT_EQ(w.sink.calls, (std::vector<uint32_t>{6, 6, 4, 2, 3}));
    EXPECT_EQ(w.sink.finishes, 1);
  }
  {
    // Exactly one block: a full block and then an empty last block.
    Bare w(kChecksum, true);
    ASSERT_TRUE(w.Write(Bytes(1000, 7)));
    // The second write fills the block (1000 + 24 = 1024), and the data reach the sink in a single
    // call of 1024, not as two pieces.
    ASSERT_TRUE(w.Write(Bytes(24, 7)));
    ASSERT_TRUE(w.Finish());
    EXPECT_EQ(w.sink.calls, (std::vector<uint32_t>{6, 6, 4, 2, 1024, 4, 2, 0}));
    const Bytes tail(w.sink.bytes.end() - 6, w.sink.bytes.end());
    EXPECT_EQ(tail, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
  }
}

// Stream of two full blocks and a short one of 100 bytes.
Bytes ThreeBlocks(Bytes* data_out) {
  Bare w(kChecksum, true);
  *data_out = RandomBytes(2 * kChecksumBlockSize + 100, 4);
  // The fatal ASSERT forms need a function returning void, so this helper uses EXPECT.
  EXPECT_TRUE(w.Write(*data_out));
  EXPECT_TRUE(w.Finish());
  return w.sink.bytes;
}

TEST_F(ChecksumTest, ShortBlockIsDeliveredInTheCallThatReadsIt) {
  Bytes data;
  const Bytes stream = ThreeBlocks(&data);
  Bare r(kChecksum, false);
  ASSERT_TRUE(r.Open(stream));
  auto first = r.Read(4096);  // more than remains
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, data);
  auto next = r.Read(4096);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->empty());
  // The pieces asked of the source mirror the writer's calls.
  EXPECT_EQ(r.source.asks, (std::vector<uint32_t>{6, 4, 2, 1024, 4, 2, 1024, 4, 2, 100, 4}));
}

TEST_F(ChecksumTest, StreamEndingAfterAFullBlockReadsToItsEnd) {
  Bare w(kChecksum, true);
  const Bytes data = RandomBytes(kChecksumBlockSize, 5);
  // The full block must reach the sink without a finishing call, or the reader below would have
  // nothing to return.
  ASSERT_TRUE(w.Write(data));  // no finishing call: no last block
  Bare r(kChecksum, false);
  ASSERT_TRUE(r.Open(w.sink.bytes));
  auto got = r.Read(5000);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);
  EXPECT_TRUE(r.Read(5000)->empty());
}

// One changed byte in any block fails the read that reaches it; the reads
// before it deliver their blocks.
TEST_F(ChecksumTest, DamagedBlockFailsTheReadThatReachesItOnly) {
  Bytes data;
  const Bytes stream = ThreeBlocks(&data);
  const size_t block = kChecksumBlockHeader + kChecksumBlockSize;
  for (size_t at = 12; at < stream.size(); ++at) {
    Bytes bad = stream;
    // Flipping this bit in the last block's length turns 100 into 68, which only the checksum can
    // catch. In a full block, 1024 becomes 1056, above the block size.
    bad[at] ^= 0x20;
    // A block takes 6 + 1024 = 1030 bytes, so offset 1041 is still block 0 and offset 1042 is the
    // first byte of block 1.
    const size_t hit = (at - 12) / block;  // block index 0..2
    Bare r(kChecksum, false);
    ASSERT_TRUE(r.Open(bad));
    // Reads of exactly one block stop at its end, so the damaged block is not touched before its
    // turn.
    for (size_t k = 0; k < hit; ++k) {
      auto got = r.Read(kChecksumBlockSize);
      ASSERT_TRUE(got) << "offset " << at;
      EXPECT_EQ(*got, Bytes(data.begin() + k * kChecksumBlockSize,
                            data.begin() + (k + 1) * kChecksumBlockSize));
    }
    EXPECT_FALSE(r.Read(kChecksumBlockSize)) << "offset " << at;
  }
}

TEST_F(ChecksumTest, DamagedEmptyLastBlockIsRefused) {
  Bare w(kChecksum, true);
  ASSERT_TRUE(w.Write(Bytes(kChecksumBlockSize, 1)));
  ASSERT_TRUE(w.Finish());
  // Steps 1 and 2 hit the length, 3 to 6 the checksum.
  for (size_t back = 1; back <= 6; ++back) {
    Bytes bad = w.sink.bytes;
    bad[bad.size() - back] ^= 0x01;
    Bare r(kChecksum, false);
    ASSERT_TRUE(r.Open(bad));
    // The request is larger than the one full block, so the read has to go on to the damaged empty
    // block.
    EXPECT_FALSE(r.Read(2 * kChecksumBlockSize)) << back;
  }
}

TEST_F(ChecksumTest, TruncatedStreamIsRefusedUnlessCutAtABlockEnd) {
  Bytes data;
  const Bytes stream = ThreeBlocks(&data);
  const size_t block = kChecksumBlockHeader + kChecksumBlockSize;
  for (size_t cut = 12; cut < stream.size(); ++cut) {
    Bare r(kChecksum, false);
    ASSERT_TRUE(r.Open(Bytes(stream.begin(), stream.begin() + cut)));
    Bytes got;
    bool ok = true;
    // At most 2148 bytes in reads of 700 need far fewer than ten rounds, so the limit only stops a
    // reader that never reports its end.
    for (int i = 0; i < 10; ++i) {
      auto part = r.Read(700);
      if (!part) {
        ok = false;
        break;
      }
      got = Cat(got, *part);
      if (part->empty()) break;
    }
    // The accepted cuts are 12, 1042 and 2072, leaving zero, one or two whole blocks. The complete
    // stream is not among the cuts.
    const bool at_block_end = (cut - 12) % block == 0;
    EXPECT_EQ(ok, at_block_end) << "cut " << cut;
    if (ok) {
      EXPECT_EQ(got, Bytes(data.begin(), data.begin() + got.size()));
    }
  }
}

TEST_F(ChecksumTest, BlockSizeFromTheStreamIsBounded) {
  struct Case {
    uint32_t size;
    bool ok;
  };
  for (const Case c : {Case{0, false}, Case{0xFFFFFFFFu, false}, Case{kChecksumMaxBlockSize + 1, false},
                       Case{1, true}, Case{kChecksumMaxBlockSize, true}}) {
    Bare r(kChecksum, false);
    EXPECT_EQ(r.Open(ChecksumHeader(c.size)) != 0, c.ok) << c.size;
  }
  // A block longer than the block size fails before its data are read.
  Bare r(kChecksum, false);
  ASSERT_TRUE(r.Open(Cat(ChecksumHeader(4), Cat(Le32(0), Le16(5)))));
  EXPECT_FALSE(r.Read(10));
  // The length 5 exceeds the block size 4, and no request for data follows the 2-byte length.
  EXPECT_EQ(r.source.asks, (std::vector<uint32_t>{6, 4, 2}));
}

}  // namespace
