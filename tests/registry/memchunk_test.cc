// Memory chunks of the registry layer: the buffer chunk that serves small
// sizes inline and grows on the heap, and the exact-size chunk with a failing
// reallocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

TEST_F(RegistryTest, BufferChunkServesSmallSizesInlineAndGrowsOnTheHeap) {
  const size_t base = host_.live_blocks();
  {
    cBuff<char, 256> buf(obj_);
    EXPECT_TRUE(buf.is_inline());
    EXPECT_EQ(buf.capacity, 256u);
    uint8_t* p = buf.resize(200, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(buf.is_inline());
    EXPECT_EQ(host_.live_blocks(), base);
    std::memset(p, 'q', 200);
    p = buf.resize(300, 1);  // keeps the 200 bytes in use
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(buf.is_inline());
    EXPECT_EQ(buf.capacity, 300u);
    EXPECT_EQ(buf.length, 300u);
    EXPECT_EQ(host_.live_blocks(), base + 1);
    EXPECT_EQ(p[0], 'q');
    EXPECT_EQ(p[199], 'q');
    EXPECT_EQ(buf.resize(CHUNK_KEEP_LENGTH, 0), p);
    buf.reset();
    EXPECT_TRUE(buf.is_inline());
    EXPECT_EQ(buf.length, 0u);
    EXPECT_EQ(host_.live_blocks(), base);
    ASSERT_NE(buf.resize(1000, 0), nullptr);
  }
  EXPECT_EQ(host_.live_blocks(), base);  // the destructor freed the heap block

  // A failed allocation leaves no block, never a stale pointer.
  cBuff<char, 256> buf(obj_);
  host_.FailNthAllocation(1);
  EXPECT_EQ(buf.resize(500, 0), nullptr);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.length, 0u);
  EXPECT_EQ(buf.capacity, 0u);
  ASSERT_NE(buf.resize(500, 0), nullptr);  // the next one is served
  host_.FailNthAllocation(0);
}

TEST_F(RegistryTest, MemChunkSetExactAndFailedReallocation) {
  const size_t base = host_.live_blocks();
  cMemChunk chunk(obj_);
  EXPECT_EQ(chunk.data, nullptr);
  uint8_t* p = chunk.resize(16, 0);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, "0123456789abcdef", 16);
  p = chunk.resize(64, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "0123456789abcdef", 16), 0);
  p = chunk.set_exact(8, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(chunk.capacity, 8u);
  EXPECT_EQ(chunk.length, 8u);
  EXPECT_EQ(std::memcmp(p, "01234567", 8), 0);
  EXPECT_EQ(chunk.set_exact(CHUNK_KEEP_LENGTH, 1), p);
  // A refused reallocation: the chunk holds no block and leaks none.
  host_.FailNthAllocation(1);
  EXPECT_EQ(chunk.resize(128, 1), nullptr);
  host_.FailNthAllocation(0);
  EXPECT_EQ(chunk.data, nullptr);
  EXPECT_EQ(chunk.capacity, 0u);
  EXPECT_EQ(host_.live_blocks(), base);
  ASSERT_NE(chunk.set_exact(32, 0), nullptr);
  EXPECT_EQ(chunk.set_exact(0, 0), nullptr);
  EXPECT_EQ(host_.live_blocks(), base);
}

}  // namespace
