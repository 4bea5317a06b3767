/*
 * Pins down how property values are stored, read back, cut, grown and released. The TreeValue
 * tests share one root node: each adds records to it, changes them through the write, insert or
 * grow calls, then compares the exact bytes a read leaves in a buffer pre-filled with 0xEE, so
 * both missing and surplus writes show. Several also compare allocator counters to tell reuse of a
 * block from a fresh one. The last test stands outside the fixture, because it installs a small
 * arena allocator of its own and has to clear it again at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tree_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class TreeValue : public TreeTest {
 protected:
  // The base SetUp has to come first: it installs the counting allocator that Root() then draws
  // on. Blocks taken before the hooks and counter reset would upset the balance checked in
  // TearDown.
  void SetUp() override {
    TreeTest::SetUp();
    node = Root();
    ASSERT_NE(node, nullptr);
  }
  // A failed add is recorded but does not stop the test, since ASSERT cannot be used in a function
  // that returns a value; the caller then gets the null pointer.
  TreeProp* Add(PropId id, uintptr_t value = 0, uint32_t len = 0) {
    TreeProp* p = TreeAddProp(node, nullptr, id, value, len);
    EXPECT_NE(p, nullptr);
    return p;
  }
  // Reads into a buffer of `size` bytes pre-filled with 0xEE.
  static Bytes Read(const TreeProp* p, uint32_t size, uint32_t* result) {
    Bytes buf(size + 1, 0xEE);  // never a null pointer, even for size 0
    *result = TreeReadValue(p, buf.data(), size);
    buf.pop_back();
    return buf;
  }
  static Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
  // Takes ints so that one list can mix character literals with numbers above 127, such as {'a',
  // 0, 0xEE}; each is then cut to a byte.
  static Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(static_cast<uint8_t>(x));
    return out;
  }
  TreeNode* node = nullptr;
};

// Four 16-bit units including the zero, so 4 when counted in units and 8 when counted in bytes.
const uint16_t kAbc[] = {'a', 'b', 'c', 0};

TEST_F(TreeValue, FixedWidthStoresOnlyLengthZeroOrTheWidthAndKeepsTheOldValue) {
  struct Case {
    uint32_t type;
    uint32_t width;
  };
  const Case cases[] = {{2, 1},  {3, 2},  {4, 2},  {5, 4},  {6, 1},  {7, 1},  {8, 2},
                        {9, 4},  {10, 4}, {11, 8}, {12, 8}, {13, 16}, {14, 4}, {15, 4},
                        {16, 8}, {17, 8}, {18, 4}};
  uint8_t first[16], second[16];
  // The patterns run 0x10 to 0x1F and 0x80 to 0x8F and differ at each position, so a refused write
  // that still changed part of the value would be seen.
  for (int i = 0; i < 16; ++i) {
    first[i] = static_cast<uint8_t>(0x10 + i);
    second[i] = static_cast<uint8_t>(0x80 + i);
  }
  uint32_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    // Values of up to 4 bytes travel in the value word itself; wider ones are passed by address.
    const bool by_pointer = tc.width > 4;
    // Copies just the type's own bytes into a zeroed word. For width 2 the bytes 10 11 become
    // 0x1110 on a little-endian machine, and the read must give 10 11 back.
    auto word = [&](const uint8_t* bytes) {
      uint32_t v = 0;
      memcpy(&v, bytes, tc.width < 4 ? tc.width : 4);
      return by_pointer ? W(bytes) : uintptr_t{v};
    };
    // The type sits in the top byte of the id and the counter keeps ids distinct: the second case,
    // type 3, gets 0x03000101.
    TreeProp* p = Add((tc.type << 24) | (0x100 + n++), word(first), tc.width);
    for (uint32_t bad : {tc.width - 1, tc.width + 1, 3u}) {
      // For width 1 the first candidate is 0, which is no wrong length but stands for the type's
      // own width, as the write further down shows.
      if (bad == 0 || bad == tc.width) continue;
      EXPECT_EQ(TreeWriteValue(p, word(second), bad), 0u) << "length " << bad;
    }
    uint32_t r;
    // Still the first pattern: the refused lengths above left the stored value alone.
    EXPECT_EQ(Read(p, tc.width, &r), Bytes(first, first + tc.width));
    EXPECT_EQ(r, tc.width);
    EXPECT_EQ(TreeWriteValue(p, word(second), 0), tc.width);
    EXPECT_EQ(Read(p, tc.width, &r), Bytes(second, second + tc.width));
    // A null buffer with size 0 asks for the size needed and copies nothing.
    EXPECT_EQ(TreeReadValue(p, nullptr, 0), tc.width);
    // Too small a buffer: nothing written, result 0.
    EXPECT_EQ(Read(p, tc.width - 1, &r), Bytes(tc.width - 1, 0xEE));
    EXPECT_EQ(r, 0u);
    if (by_pointer) {
      // With a null pointer the length is not held against the width: 5 fits neither 8 nor 16, yet
      // the write succeeds.
      EXPECT_EQ(TreeWriteValue(p, 0, 5), tc.width);  // null stores zeros
      EXPECT_EQ(Read(p, tc.width, &r), Bytes(tc.width, 0));
    }
  }
}

// Surplus high bytes of the word are dropped without an error: 0x1234 in a one-byte type keeps
// 0x34, and 0x00ABCDEF in a two-byte type reads back as EF CD.
TEST_F(TreeValue, NarrowTypesStoreTheLowBytesOfTheValueWord) {
  uint32_t r;
  EXPECT_EQ(Read(Add(0x02000100, 0x00001234, 0), 1, &r), B({0x34}));
  EXPECT_EQ(Read(Add(0x03000101, 0x00ABCDEF, 0), 2, &r), B({0xEF, 0xCD}));
  EXPECT_EQ(Read(Add(0x0A000102, 1, 4), 4, &r), B({1, 0, 0, 0}));
}

TEST_F(TreeValue, NoValueTypesStoreNothing) {
  // The ids sit at the edges of the ranges without a value: types 0 and 1, then 19 and 39 (between
  // 18 and 40), then 43 and 63 (above 42). The record itself is still created; only its value is
  // refused.
  for (PropId id : {0x00000100u, 0x01000100u, 0x13000100u, 0x27000100u, 0x2B000100u, 0x3F000100u}) {
    TreeProp* p = Add(id, 5, 4);
    EXPECT_EQ(TreeWriteValue(p, 5, 4), 0u);
    EXPECT_EQ(TreeReadValue(p, nullptr, 0), 0u);
  }
}

TEST_F(TreeValue, TextWriteCutsMeasuresAndReleases) {
  TreeProp* p = Add(0x28000100);
  uint32_t r;
  // A non-zero length includes the terminator, so 3 keeps two characters and a zero. Length 0
  // measures the text instead and gives 6 for "hello".
  EXPECT_EQ(TreeWriteValue(p, W("hello"), 3), 3u);
  EXPECT_STREQ(Val(p->v.text), "he");
  EXPECT_EQ(TreeWriteValue(p, W("hello"), 0), 6u);
  EXPECT_STREQ(Val(p->v.text), "hello");
  // Same length again reuses the block.
  long calls = CountingAlloc::calls;
  const char* block = p->v.text;
  EXPECT_EQ(TreeWriteValue(p, W("world"), 0), 6u);
  EXPECT_EQ(Val(p->v.text), block);
  EXPECT_EQ(CountingAlloc::calls, calls);
  EXPECT_EQ(TreeWriteValue(p, 0, 0), 0u);
  EXPECT_EQ(Val(p->v.text), nullptr);
  // No text: one zero byte, result 0.
  Bytes got = Read(p, 10, &r);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(got[0], 0);
  EXPECT_EQ(got[1], 0xEE);
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 0u);
}

TEST_F(TreeValue, TextIntoSmallBuffersIsCutAndTerminated) {
  TreeProp* p = Add(0x28000100, W("abc"));
  struct Case {
    uint32_t size;
    uint32_t result;
    Bytes bytes;
  };
  // The result counts the bytes written with the terminator. Size 0 with a real buffer gives 0,
  // not the size needed; that answer takes a null buffer, as in the check after the loop.
  const Case cases[] = {
      {0, 0, {}},
      {1, 1, {0}},
      {2, 2, {'a', 0}},
      {4, 4, {'a', 'b', 'c', 0}},
      {6, 4, {'a', 'b', 'c', 0, 0xEE, 0xEE}},
  };
  for (const Case& tc : cases) {
    uint32_t r;
    EXPECT_EQ(Read(p, tc.size, &r), tc.bytes) << tc.size;
    EXPECT_EQ(r, tc.result) << tc.size;
  }
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 4u);
}

TEST_F(TreeValue, WideTextCountsUnitsOnWriteAndBytesOnRead) {
  TreeProp* p = Add(0x29000100, W(kAbc));
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 8u);
  struct Case {
    uint32_t size;
    uint32_t result;
    Bytes bytes;
  };
  // One byte cannot hold even the zero unit, so nothing is written. For size 7 three whole units
  // go in, 6 bytes, and the last byte stays untouched, yet the result is the full 7: a cut read
  // reports the buffer size.
  const Case cases[] = {
      {1, 0, {0xEE}},
      {2, 2, {0, 0}},
      {6, 6, {'a', 0, 'b', 0, 0, 0}},
      {7, 7, {'a', 0, 'b', 0, 0, 0, 0xEE}},
      {8, 8, {'a', 0, 'b', 0, 'c', 0, 0, 0}},
  };
  for (const Case& tc : cases) {
    uint32_t r;
    EXPECT_EQ(Read(p, tc.size, &r), tc.bytes) << tc.size;
    EXPECT_EQ(r, tc.result) << tc.size;
  }
  EXPECT_EQ(TreeWriteValue(p, W(kAbc), 2), 2u);  // 2 units: "a" and its zero
  uint32_t r;
  EXPECT_EQ(Read(p, 4, &r), B({'a', 0, 0, 0}));
  EXPECT_EQ(TreeWriteValue(p, 0, 0), 0u);
  // Without a text, a read still writes one zero unit so the buffer holds an empty string, but the
  // result stays 0.
  EXPECT_EQ(Read(p, 4, &r), B({0, 0, 0xEE, 0xEE}));
  EXPECT_EQ(r, 0u);
}

TEST_F(TreeValue, ByteBlockCutToBufferAndEmptiedByNullPointer) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  TreeProp* p = Add(0x2A000100, W(data), 5);
  uint32_t r;
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 5u);
  EXPECT_EQ(Read(p, 3, &r), B({1, 2, 3}));
  EXPECT_EQ(r, 3u);
  EXPECT_EQ(Read(p, 0, &r), Bytes{});
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(Read(p, 6, &r), B({1, 2, 3, 4, 5, 0xEE}));
  EXPECT_EQ(r, 5u);
  // The null pointer empties the block whatever the length, while the result still echoes the 5
  // passed in. The stored size, not the result, tells that nothing is held.
  EXPECT_EQ(TreeWriteValue(p, 0, 5), 5u);
  EXPECT_EQ(Val(p->v.bytes.data), nullptr);
  EXPECT_EQ(p->v.bytes.size, 0u);
  EXPECT_EQ(Read(p, 4, &r), Bytes(4, 0xEE));
  EXPECT_EQ(r, 0u);
}

TEST_F(TreeValue, FixedArrayReadsWholeElementsOnly) {
  const uint32_t v[] = {7, 8, 9};
  TreeProp* p = Add(0x45000100, W(v), 12);
  uint32_t r;
  EXPECT_EQ(p->v.array.count, 3u);
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 12u);
  // Ten bytes hold two whole 4-byte elements, so 8 are written and the last two stay as they were.
  // Three bytes hold none, and the result is 0.
  Bytes got = Read(p, 10, &r);
  EXPECT_EQ(r, 8u);
  EXPECT_EQ(Bytes(got.begin() + 8, got.end()), Bytes(2, 0xEE));
  EXPECT_EQ(Read(p, 3, &r), Bytes(3, 0xEE));
  EXPECT_EQ(r, 0u);
  Read(p, 100, &r);
  EXPECT_EQ(r, 12u);
}

TEST_F(TreeValue, TextArrayReadsTextsBackToBackAndCutsTheLast) {
  TreeProp* p = Add(0x68000100, W("ab"), 3);  // terminator given: not doubled
  EXPECT_EQ(p->v.array.count, 1u);
  EXPECT_EQ(TreeInsertElements(p, TREE_APPEND, "cde", 0), 4u);
  uint32_t r;
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 7u);
  // The length is given to std::string because the literal contains zeros, at the first of which
  // it would otherwise end.
  EXPECT_EQ(Read(p, 7, &r), B(std::string("ab\0cde\0", 7)));
  EXPECT_EQ(r, 7u);
  // The first text takes 3 of the 5 bytes; the 2 left over hold one character of "cde" and a
  // terminator.
  EXPECT_EQ(Read(p, 5, &r), B(std::string("ab\0c\0", 5)));
  EXPECT_EQ(r, 5u);
  // Unlike a single text, which puts a lone terminator into a one-byte buffer, the array writes
  // nothing here.
  EXPECT_EQ(Read(p, 1, &r), B({0xEE}));
  EXPECT_EQ(r, 0u);
}

TEST_F(TreeValue, WideTextArrayNeverWritesTheLastTwoBytes) {
  const uint16_t ab[] = {'a', 'b', 0};
  TreeProp* p = Add(0x69000100);
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, ab, 0), 6u);
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, kAbc, 0), 8u);
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 14u);
  uint32_t r;
  // A buffer of the very size the query reported is too small for wide text arrays: the second
  // text loses its last character and 12 bytes come back. Two bytes more, as in the next read, are
  // needed to get all 14.
  EXPECT_EQ(Read(p, 14, &r), B({'a', 0, 'b', 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 0xEE, 0xEE}));
  EXPECT_EQ(r, 12u);
  EXPECT_EQ(Read(p, 16, &r), B({'a', 0, 'b', 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 0xEE, 0xEE}));
  EXPECT_EQ(r, 14u);
  EXPECT_EQ(Read(p, 3, &r), B({0, 0, 0xEE}));
  EXPECT_EQ(r, 2u);
}

TEST_F(TreeValue, WideTextElementLengthCountsUnits) {
  // A non-zero length counts 16-bit units (as the registry passes wide
  // lengths); the terminator is added when the last unit is not zero, and
  // the result is in bytes.
  TreeProp* p = Add(0x69000100);
  EXPECT_EQ(TreeInsertElements(p, TREE_APPEND, kAbc, 3), 8u);  // abc + added zero
  EXPECT_EQ(TreeInsertElements(p, TREE_APPEND, kAbc, 4), 8u);  // zero given
  EXPECT_EQ(TreeInsertElements(p, TREE_APPEND, kAbc, 2), 6u);  // cut to ab
  // On an array, writing a text appends an element rather than replacing what is there; the three
  // earlier ones stay in the expected bytes.
  EXPECT_EQ(TreeWriteValue(p, W(kAbc), 1), 4u);                // a, via the write path
  uint32_t r;
  Bytes want = B({'a', 0, 'b', 0, 'c', 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 'a', 0, 'b', 0, 0, 0, 'a', 0,
                  0, 0});
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), want.size());
  // The read needs two spare bytes beyond the 26 reported to return the last text whole, and
  // leaves them untouched.
  want.push_back(0xEE);
  want.push_back(0xEE);
  EXPECT_EQ(Read(p, static_cast<uint32_t>(want.size()), &r), want);
}

TEST_F(TreeValue, ByteArrayLaysBlocksBackToBack) {
  TreeProp* p = Add(0x6A000100, W("xyz"), 3);
  // Position 0 puts the new block ahead of the initial one, so "12" comes before "xyz". The empty
  // insert after it adds no bytes: the total stays 2 + 3 = 5.
  ASSERT_EQ(TreeInsertElements(p, 0, "12", 2), 2u);
  EXPECT_EQ(TreeInsertElements(p, 0, "", 0), 0u);
  uint32_t r;
  EXPECT_EQ(TreeReadValue(p, nullptr, 0), 5u);
  EXPECT_EQ(Read(p, 4, &r), B("12xy"));
  EXPECT_EQ(r, 4u);
}

TEST_F(TreeValue, InsertPositionsAndPartialElements) {
  TreeProp* t = Add(0x68000100, W("x"), 1);  // terminator added
  EXPECT_EQ(TreeInsertElements(t, 0, "new", 0), 4u);
  // Positions beyond the last element append instead of failing; 7 does the same below, with only
  // three elements present.
  EXPECT_EQ(TreeInsertElements(t, 0xFFFFFFFF, "end", 0), 4u);
  EXPECT_EQ(TreeInsertElements(t, 7, "ab", 2), 3u);  // terminator added
  uint32_t r;
  EXPECT_EQ(Read(t, 13, &r), B(std::string("new\0x\0end\0ab\0", 13)));

  const uint32_t v[] = {1, 2, 3};
  TreeProp* f = Add(0x45000101, W(v), 10);  // 10 bytes: 2 whole elements
  EXPECT_EQ(f->v.array.count, 2u);
  // Inserting 3 at position 1 shifts the 2 up, giving 1, 3, 2. The 3-byte insert that follows is
  // less than one element and changes nothing.
  EXPECT_EQ(TreeInsertElements(f, 1, v + 2, 4), 4u);
  EXPECT_EQ(TreeInsertElements(f, 0, v, 3), 0u);
  EXPECT_EQ(Read(f, 12, &r), B({1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0}));
}

TEST_F(TreeValue, InsertRefusals) {
  TreeProp* scalar = Add(0x09000100, 1, 4);
  // An array of type 1, which has no value and therefore no element size to store by.
  TreeProp* voids = Add(0x41000101);
  TreeProp* arr = Add(0x45000102);
  const uint32_t v = 5;
  EXPECT_EQ(TreeInsertElements(scalar, 0, &v, 4), 0u);
  EXPECT_EQ(TreeInsertElements(voids, 0, &v, 4), 0u);
  EXPECT_EQ(TreeInsertElements(arr, 0, nullptr, 4), 0u);
  // Length 0 is measured only for texts; for fixed-width elements it means no data and is refused.
  EXPECT_EQ(TreeInsertElements(arr, 0, &v, 0), 0u);
  EXPECT_EQ(TreeInsertElements(nullptr, 0, &v, 4), 0u);
  EXPECT_EQ(TreeGrowArray(scalar, 4), 0);  // a scalar's value is no array header
  uint32_t r;
  EXPECT_EQ(Read(scalar, 4, &r), B({1, 0, 0, 0}));
  EXPECT_EQ(TreeClearElements(voids), 0);
  EXPECT_EQ(TreeClearElements(scalar), 0);
}

TEST_F(TreeValue, ArrayInitChoosesSlotSizeByType) {
  struct Case {
    uint32_t type;
    size_t slot;  // 0: no arrays
  };
  // Fixed-width elements lie in the slot itself, texts as a pointer, and byte blocks as a 4-byte
  // size with the pointer straight after it, without padding: 12 bytes where pointers have 8.
  const Case cases[] = {{0, 0},  {1, 0},  {2, 1},  {3, 2},  {5, 4},  {7, 1},  {10, 4},
                        {11, 8}, {13, 16}, {16, 8}, {18, 4}, {19, 0}, {40, sizeof(char*)},
                        {41, sizeof(uint16_t*)}, {42, 4 + sizeof(void*)}, {43, 0}, {63, 0}};
  uint32_t n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.type);
    TreeProp* p = Add(PID_ARRAY | (tc.type << 24) | (0x200 + n++));
    EXPECT_EQ(TreeInitArray(p), tc.slot != 0 ? 1 : 0);
    // Even when the type has no arrays and the call returns 0, the header is left with an element
    // size and a growth step of 1 rather than 0.
    EXPECT_EQ(p->v.array.elem_size, tc.slot != 0 ? tc.slot : 1u);
    EXPECT_EQ(p->v.array.grow_by, 1u);
  }
}

TEST_F(TreeValue, GrowthIsLinearByTheRecordsStep) {
  TreeProp* p = Add(0x45000100);
  const uint32_t v[] = {1, 2, 3, 4, 5};
  p->v.array.grow_by = 0;  // taken as 1
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, v, 4), 4u);
  EXPECT_EQ(p->v.array.capacity, 1u);
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, v, 4), 4u);
  EXPECT_EQ(p->v.array.capacity, 2u);
  p->v.array.grow_by = 4;
  // Lengths are in bytes, so 20 adds five elements to the two already there. Capacity moves in
  // whole steps of 4 and ends at 10, not at the 7 needed.
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, v, 20), 20u);  // need 7: 2 + 4 + 4
  EXPECT_EQ(p->v.array.capacity, 10u);
  EXPECT_EQ(TreeGrowArray(p, 3), 1);  // 10 >= 7 + 3: no change
  EXPECT_EQ(p->v.array.capacity, 10u);
  // In 32 bits 7 + 0xFFFFFFFF wraps to 6, which would seem to fit in 10 slots; the call has to
  // notice the wrap and leave count and capacity alone.
  EXPECT_EQ(TreeGrowArray(p, 0xFFFFFFFF), 0);  // count + extra overflows
  EXPECT_EQ(p->v.array.capacity, 10u);
  EXPECT_EQ(p->v.array.count, 7u);
}

TEST_F(TreeValue, ClearingKeepsStorageAndGrowingPastItReleasesTheOldBlock) {
  // At creation length 0 means no element, even with a text given, whereas TreeInsertElements
  // takes 0 as a request to measure it.
  TreeProp* p = Add(0x68000100, W("one"), 0);  // length 0: no initial element
  EXPECT_EQ(p->v.array.count, 0u);
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, "one", 0), 4u);
  ASSERT_EQ(TreeInsertElements(p, TREE_APPEND, "two", 0), 4u);
  long blocks = CountingAlloc::live_blocks;
  EXPECT_EQ(TreeWriteValue(p, 0, 0), 1u);  // clears
  EXPECT_EQ(p->v.array.count, 0u);
  EXPECT_EQ(p->v.array.capacity, 2u);
  EXPECT_NE(Val(p->v.array.elements), nullptr);
  EXPECT_EQ(CountingAlloc::live_blocks, blocks - 2);  // the two texts
  const uint8_t* old = p->v.array.elements;
  // With no elements and room for 2, asking for 3 more forces a new block. One block is taken and
  // one given back, so the live count stays level.
  EXPECT_EQ(TreeGrowArray(p, 3), 1);
  EXPECT_NE(Val(p->v.array.elements), old);
  EXPECT_EQ(CountingAlloc::live_blocks, blocks - 2);  // old storage released
  // Releases the element storage but not the record, and resets the header. The record is still on
  // the node, so a stale pointer would be met again when TearDown deletes the root.
  TreeFreeValue(p);
  EXPECT_EQ(Val(p->v.array.elements), nullptr);
  EXPECT_EQ(p->v.array.capacity, 0u);
  EXPECT_EQ(CountingAlloc::live_blocks, blocks - 3);
}

TEST_F(TreeValue, GrowZeroFillsFreshSlots) {
  TreeProp* p = Add(0x68000100);
  ASSERT_EQ(TreeGrowArray(p, 3), 1);
  for (uint32_t i = 0; i < 3; ++i) {
    void* slot;
    // Slots are copied out because a packed slot need not be aligned for a pointer. They must be
    // null, since a text slot is a pointer and leftover bytes would pass for a text.
    memcpy(&slot, p->v.array.elements + i * p->v.array.elem_size, sizeof slot);
    EXPECT_EQ(slot, nullptr);
  }
}

TEST_F(TreeValue, ReadPropValueFindsTheRecordFirst) {
  Add(0x09000100, 77, 4);
  uint32_t v = 0;
  EXPECT_EQ(TreeReadPropValue(node, nullptr, 0x09000100, &v, 4), 4u);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(TreeReadPropValue(node, nullptr, 0x09000101, &v, 4), 0u);
  EXPECT_EQ(TreeReadPropValue(nullptr, nullptr, 0x09000100, &v, 4), 0u);
}

TEST_F(TreeValue, NullRecordIsRefusedEverywhere) {
  uint8_t buf[4];
  EXPECT_EQ(TreeReadValue(nullptr, buf, 4), 0u);
  EXPECT_EQ(TreeWriteValue(nullptr, 1, 4), 0u);
  EXPECT_EQ(TreeInitValue(nullptr, 0x09000001, 1, 4), 0);
  EXPECT_EQ(TreeInitArray(nullptr), 0);
  EXPECT_EQ(TreeClearElements(nullptr), 0);
  EXPECT_EQ(TreeGrowArray(nullptr, 1), 0);
  // Has no result to compare; returning at all is the check.
  TreeFreeValue(nullptr);
}

// A text given when its record is made is kept in the record's own block:
// one block for cell and text. Later writes of the same length reuse it, others
// move the text to a block of its own (and back to null); deleting the record
// releases exactly what it holds (the fixture checks every block came back).
TEST_F(TreeValue, TextsGivenAtCreationShareTheRecordsBlock) {
  const uint16_t kLonger[] = {'l', 'o', 'n', 'g', 'e', 'r', 0};
  const uint16_t kXyz[] = {'x', 'y', 'z', 0};
  struct Case {
    const char* name;
    PropId id;
    const void* text;
    uint32_t len;
    Bytes first;  // what reads back, terminator included
    // Must take as many units as the stored text with its terminator: "wo" fits the cut "he", 3
    // bytes each. Otherwise the check for an unchanged call count fails.
    const void* same_length;
    const void* longer;
  } cases[] = {
      {"text", 0x28000100, "hello", 0, B({'h', 'e', 'l', 'l', 'o', 0}), "world", "a longer text"},
      {"text_cut", 0x28000101, "hello", 3, B({'h', 'e', 0}), "wo", "a longer text"},
      {"wide", 0x29000102, kAbc, 0, B({'a', 0, 'b', 0, 'c', 0, 0, 0}), kXyz, kLonger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const long before = CountingAlloc::live_blocks;
    TreeProp* p = Add(c.id, W(c.text), c.len);
    EXPECT_EQ(CountingAlloc::live_blocks, before + 1);
    const uint32_t n = TreeReadValue(p, nullptr, 0);
    uint32_t r = 0;
    EXPECT_EQ(n, c.first.size());
    EXPECT_EQ(Read(p, n, &r), c.first);
    // The same length again: rewritten where it is.
    const long calls = CountingAlloc::calls;
    EXPECT_NE(TreeWriteValue(p, W(c.same_length), 0), 0u);
    EXPECT_EQ(CountingAlloc::calls, calls);
    // Longer: a block of its own; then none.
    EXPECT_NE(TreeWriteValue(p, W(c.longer), 0), 0u);
    // The room inside the record's block cannot be returned on its own, so the record now holds
    // two blocks; writing null drops the separate one again.
    EXPECT_EQ(CountingAlloc::live_blocks, before + 2);
    EXPECT_EQ(TreeWriteValue(p, 0, 0), 0u);
    EXPECT_EQ(CountingAlloc::live_blocks, before + 1);
    EXPECT_NE(TreeWriteValue(p, W(c.text), c.len), 0u);
    EXPECT_EQ(Read(p, n, &r), c.first);
    EXPECT_EQ(TreeDeleteProp(node, nullptr, p), 1);
    EXPECT_EQ(CountingAlloc::live_blocks, before);
  }
  // A node's own text too, and a record made empty takes its text apart.
  // (The parent's side block, made with its first child, is not counted.)
  ASSERT_NE(TreeNodeSideOf(node), nullptr);
  const long before = CountingAlloc::live_blocks;
  TreeNode* named = TreeCreateNode(node, nullptr, 0x28000200, W("child"), 0);
  ASSERT_NE(named, nullptr);
  EXPECT_STREQ(Val(named->own.v.text), "child");
  EXPECT_EQ(CountingAlloc::live_blocks, before + 2);  // node, self cell
  TreeProp* empty = Add(0x28000103);
  EXPECT_EQ(TreeWriteValue(empty, W("later"), 0), 6u);
  // Two blocks for the child, one for the empty record and one for its text, which had no room
  // reserved when the record was made.
  EXPECT_EQ(CountingAlloc::live_blocks, before + 4);
  EXPECT_EQ(TreeDeleteNode(named, nullptr), 1);
  EXPECT_EQ(TreeDeleteProp(node, nullptr, empty), 1);
  EXPECT_EQ(CountingAlloc::live_blocks, before);
}

// Room a caller gives a record may be followed at once by the next block an
// allocator hands out. The text copy must not be placed there, where it
// would pass for a text kept in place and never be released.
namespace packed {
alignas(8) uint8_t arena[256];
size_t used = 0;
long live = 0;
// Blocks back to back in 4-byte steps, never reused.
void* Alloc(uint32_t n) {
  // Returns null once the arena is used up, as a failing allocator does.
  if (used + n > sizeof arena) return nullptr;
  void* p = arena + used;
  // Rounds up to a multiple of 4, so 6 bytes take 8 and 12 take exactly 12. Nothing lies between
  // blocks, which lets a copy start right where the record's room ends.
  used += (n + 3) & ~3u;
  ++live;
  return p;
}
// Only counts. Memory is not handed out again, so a block never given back shows as a surplus in
// live.
uint32_t Free(void* p) {
  if (p != nullptr) --live;
  return 0;
}
}  // namespace packed

TEST(TreeValueRoom, CopyOfATextInCallerRoomIsReleased) {
  ASSERT_EQ(TreeSetAllocator(packed::Alloc, packed::Free), 1);
  for (PropId id : {PropId{0x28000001}, PropId{0x29000001}}) {
    SCOPED_TRACE(id);
    packed::used = 0;
    packed::live = 0;
    // Takes exactly the record's size, with no room for a text behind it, so the next block from
    // the arena would touch its end.
    auto* rec = static_cast<TreeProp*>(tree_alloc(static_cast<uint32_t>(TreeRecordSize(id))));
    ASSERT_NE(rec, nullptr);
    memset(rec, 0, static_cast<size_t>(TreeRecordSize(id)));
    const void* text = id == 0x28000001 ? static_cast<const void*>("abc") : kAbc;
    EXPECT_NE(TreeInitValue(rec, id, reinterpret_cast<uintptr_t>(text), 0), 0);
    EXPECT_EQ(TreeReadValue(rec, nullptr, 0), id == 0x28000001 ? 4u : 8u);
    TreeFreeValue(rec);
    // A copy mistaken for a text kept in place would be skipped by TreeFreeValue, and the count
    // would be 2.
    EXPECT_EQ(packed::live, 1);  // only the room
    tree_free(rec);
  }
  EXPECT_EQ(TreeClearAllocator(), 1);
}

}  // namespace
