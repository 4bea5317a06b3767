// The value methods and the type conversions, driven through the method
// table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "registry_fixture.h"

namespace {

std::vector<uint8_t> B(std::initializer_list<int> bytes) {
  std::vector<uint8_t> v;
  for (int b : bytes) v.push_back(static_cast<uint8_t>(b));
  return v;
}

// Written with one interface type, read back with the reported type and
// bytes.
TEST_F(RegistryTest, EveryInterfaceTypeReadsBackWithItsReportedType) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    uint32_t reported;
    std::vector<uint8_t> stored;
  };
  const std::vector<uint8_t> q = B({1, 2, 3, 4, 5, 6, 7, 8});
  const std::vector<uint8_t> twelve = B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<uint8_t> d = B({0x78, 0x56, 0x34, 0x12});
  std::vector<Case> cases = {
      {2, B({0xF0}), 2, B({0xF0})},
      {3, B({0x34, 0x12}), 3, B({0x34, 0x12})},
      {4, d, 4, d},
      {5, q, 5, q},
      {6, B({1, 0, 0, 0}), 6, B({1, 0, 0, 0})},
      {7, B({0xF0}), 7, B({0xF0})},
      {8, B({0x34, 0x12}), 8, B({0x34, 0x12})},
      {9, B({'h', 'i', 0}), 9, B({'h', 'i', 0})},
      {10, B({'h', 0, 'i', 0, 0, 0}), 10, B({'h', 0, 'i', 0, 0, 0})},
      {11, d, 4, d},
      {12, d, 4, d},
      {13, d, 13, d},
      {14, d, 14, d},
      {15, B({0xF0}), 2, B({0xF0})},
      {17, B({0xFE, 0xFF}), 17, B({0xFE, 0xFF})},
      {18, d, 18, d},
      {19, q, 19, q},
      {30, q, 30, q},
      {32, q, 19, q},
      {48, B({9, 8, 7}), 48, B({9, 8, 7})},
      {51, twelve, 48, twelve},
      {52, twelve, 48, twelve},
  };
  for (uint32_t t : {20u, 24u, 28u, 31u, 49u, 50u, 53u, 54u}) cases.push_back({t, d, 4, d});

  for (const Case& c : cases) {
    const std::string name = "t" + std::to_string(c.type);
    ASSERT_EQ(Set(obj_, nullptr, name.c_str(), c.type, c.data.data(),
                  static_cast<uint32_t>(c.data.size())),
              0u)
        << c.type;
    uint32_t type = 0;
    EXPECT_EQ(Bytes(obj_, nullptr, name.c_str(), &type), c.stored) << c.type;
    EXPECT_EQ(type, c.reported) << c.type;
  }
}

TEST_F(RegistryTest, TypeCodesOutsideTheTableAndShortDataAreRefused) {
  const uint8_t data[16] = {};
  for (uint32_t t : {0u, 1u, 16u, 33u, 40u, 47u, 55u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Set(obj_, nullptr, "v", t, data, sizeof data), ERR_BAD_PARAMETER) << t;
  }
  struct Short {
    uint32_t type;
    uint32_t size;
  };
  for (Short s : {Short{2, 0}, Short{3, 1}, Short{4, 3}, Short{5, 7}, Short{51, 11}}) {
    EXPECT_EQ(Set(obj_, nullptr, "v", s.type, data, s.size), ERR_BAD_PARAMETER) << s.type;
  }
  // No data where bytes are read, or for a text.
  EXPECT_EQ(Set(obj_, nullptr, "v", 4, nullptr, 4), ERR_BAD_PARAMETER);
  EXPECT_EQ(Set(obj_, nullptr, "v", 9, nullptr, 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 0u);
}

TEST_F(RegistryTest, ByteBlockWithoutDataButWithASizeIsRefusedBeforeAnythingChanges) {
  const uint64_t q = 0x1122334455667788u;
  ASSERT_EQ(Set(obj_, nullptr, "text", 9, "hello", 6), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "quad", 5, &q, 8), 0u);
  const std::vector<uint8_t> text = Bytes(obj_, nullptr, "text", nullptr);
  const std::vector<uint8_t> quad = Bytes(obj_, nullptr, "quad", nullptr);
  // Onto a stored text, a stored qword, a new value; by name and by index.
  for (const char* name : {"text", "quad", "new"}) {
    EXPECT_EQ(Set(obj_, nullptr, name, 48, nullptr, 8), ERR_BAD_PARAMETER) << name;
  }
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 48, nullptr, 3, 1), ERR_BAD_PARAMETER);
  EXPECT_EQ(SetAt(obj_, nullptr, 2, 48, nullptr, 3, 1), ERR_BAD_PARAMETER);
  // A wide text of one byte has no unit to store (halved to 0 it would be
  // measured past the byte given).
  const uint8_t one[1] = {'x'};
  EXPECT_EQ(Set(obj_, nullptr, "wide", 10, one, 1), ERR_BAD_PARAMETER);
  EXPECT_EQ(Bytes(obj_, nullptr, "text", nullptr), text);
  EXPECT_EQ(Bytes(obj_, nullptr, "quad", nullptr), quad);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 2u);
}

TEST_F(RegistryTest, AKeyTakesValuesPastItsLastStridedSlot) {
  // Slots step by four from 2; a key whose highest value sits in the last
  // slot below the key's own records (as its 16,383rd would) still takes
  // new values, in the lowest free slot pairs.
  TreeNode* root = Data(obj_)->root;
  const uint32_t last = VALUE_SLOT_LIMIT - 3;  // 0xFFFA, data slot 0xFFFB
  const uint32_t five = 5;
  ASSERT_NE(TreeAddProp(root, nullptr, VALUE_HASH_BASE + last, NameHash("last"), 4), nullptr);
  ASSERT_NE(TreeAddProp(root, nullptr, VALUE_NAME_BASE + last, reinterpret_cast<uintptr_t>("last"), 0), nullptr);
  ASSERT_NE(TreeAddProp(root, nullptr, ValueDataId(PT_DWORD9, last + 1), five, 4), nullptr);
  ASSERT_NE(TreeWriteValue(TreeFindProp(root, nullptr, KEY_VALUE_COUNT), 1, 4), 0u);
  ASSERT_EQ(SetDword(obj_, nullptr, "next", 7), 0u);
  ASSERT_EQ(SetDword(obj_, nullptr, "after", 8), 0u);
  std::vector<uint32_t> slots;
  for (TreeProp* r = FirstValueRecord(root); r; r = NextValueRecord(r)) slots.push_back(TreePropId(r) & REG_SLOT_MASK);
  EXPECT_EQ(slots, (std::vector<uint32_t>{last, 0, 2}));
  for (auto [name, want] : {std::pair{"last", 5u}, {"next", 7u}, {"after", 8u}}) {
    uint32_t v = 0, size = 0, type = 0;
    EXPECT_EQ(Get(obj_, &size, nullptr, name, &type, &v, 4), 0u) << name;
    EXPECT_EQ(v, want) << name;
  }
  // The key's own records are untouched.
  EXPECT_EQ(ValuesOf(obj_, nullptr), 3u);
  EXPECT_EQ(CountOf(obj_, nullptr), 0u);
}

TEST_F(RegistryTest, AKeyFillsEveryFreeSlotPairUpToItsLimitAndThenRefusesCreation) {
  // 16,383 values take the strided slots 2, 6, ..., 0xFFFA; the 16,383
  // after them the lowest free pairs 0, 4, 8, ..., 0xFFF8. Then the key is
  // full: a new value is a failed creation (SetValue: no memory, by index:
  // failed), the key unchanged; a deleted value's pair is taken again.
  KeyHandle k = MustOpen(obj_, nullptr, "full");
  const uint32_t limit = VALUE_SLOT_LIMIT / 2;
  auto name = [](uint32_t i) { return "v" + std::to_string(i); };
  for (uint32_t i = 0; i < limit; ++i) ASSERT_EQ(SetDword(obj_, k, name(i).c_str(), i), 0u) << i;
  ASSERT_EQ(ValuesOf(obj_, k), limit);
  uint32_t i = 0;
  for (TreeProp* r = FirstValueRecord(static_cast<TreeNode*>(k)); r; r = NextValueRecord(r), ++i) {
    const uint32_t want = i < limit / 2 ? 2 + 4 * i : 4 * (i - limit / 2);
    ASSERT_EQ(TreePropId(r) & REG_SLOT_MASK, want) << i;
  }
  const uint32_t one = 1;
  EXPECT_EQ(SetDword(obj_, k, "one more", 1), ERR_NO_MEMORY);
  EXPECT_EQ(SetAt(obj_, k, limit, 4, &one, 4, 1), ERR_FAILED);
  EXPECT_EQ(ValuesOf(obj_, k), limit);
  ASSERT_EQ(DeleteValue(obj_, k, name(100).c_str()), 0u);
  ASSERT_EQ(SetDword(obj_, k, "one more", 1), 0u);
  TreeProp* rec = nullptr;
  ASSERT_NE(FindValue(Data(obj_), static_cast<TreeNode*>(k), "one more", nullptr, &rec, nullptr), nullptr);
  EXPECT_EQ(TreePropId(rec) & REG_SLOT_MASK, 2u + 4 * 100);
  EXPECT_EQ(SetDword(obj_, k, "two more", 2), ERR_NO_MEMORY);
  for (uint32_t j = 0; j < limit; ++j) {
    if (j != 100) {
      ASSERT_EQ(Dword(obj_, k, name(j).c_str()), j);
    }
  }
}

TEST_F(RegistryTest, TypeWithoutInterfaceTypeCountsAsMissingWhenTypeIsAsked) {
  const uint32_t v = 5;
  ASSERT_EQ(Set(obj_, nullptr, "odd", 29, &v, 4), 0u);
  uint32_t type = 77, size = 9;
  EXPECT_EQ(GetAt(obj_, &size, nullptr, 0, &type, nullptr, 0), ERR_FAILED);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(Get(obj_, &size, nullptr, "odd", &type, nullptr, 0), ERR_NOT_FOUND);
  EXPECT_EQ(type, 77u);
  // Without asking for the type it reads.
  EXPECT_EQ(Get(obj_, &size, nullptr, "odd", nullptr, nullptr, 0), 0u);
  EXPECT_EQ(size, 4u);
}

TEST_F(RegistryTest, TextSizesCountTheTerminatorAndWideSizesAreBytes) {
  ASSERT_EQ(Set(obj_, nullptr, "whole", 9, "abc", 0), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "cut", 9, "abc", 2), 0u);
  EXPECT_EQ(Bytes(obj_, nullptr, "whole"), B({'a', 'b', 'c', 0}));
  EXPECT_EQ(Bytes(obj_, nullptr, "cut"), B({'a', 0}));

  const uint16_t wide[] = {'x', 'y', 'z', 0};
  ASSERT_EQ(Set(obj_, nullptr, "w", 10, wide, 8), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "w0", 10, wide, 0), 0u);
  const std::vector<uint8_t> xyz = B({'x', 0, 'y', 0, 'z', 0, 0, 0});
  EXPECT_EQ(Bytes(obj_, nullptr, "w"), xyz);
  EXPECT_EQ(Bytes(obj_, nullptr, "w0"), xyz);
  ASSERT_EQ(Set(obj_, nullptr, "w2", 10, wide, 4), 0u);
  EXPECT_EQ(Bytes(obj_, nullptr, "w2"), B({'x', 0, 0, 0}));
}

TEST_F(RegistryTest, ValuesCutToSmallBuffers) {
  ASSERT_EQ(Set(obj_, nullptr, "t", 9, "abcdef", 0), 0u);
  ASSERT_EQ(SetDword(obj_, nullptr, "d", 0x01020304), 0u);
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  uint32_t size = 0;
  // Capacity 0 is a size query: the buffer is not touched.
  EXPECT_EQ(Get(obj_, &size, nullptr, "t", nullptr, buf, 0), 0u);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(buf[0], 'Z');
  EXPECT_EQ(Get(obj_, &size, nullptr, "t", nullptr, buf, 3), 0u);
  EXPECT_EQ(size, 3u);
  EXPECT_STREQ(buf, "ab");
  EXPECT_EQ(GetAt(obj_, &size, nullptr, 0, nullptr, buf, 4), 0u);
  EXPECT_EQ(size, 4u);
  EXPECT_STREQ(buf, "abc");
  // A fixed-width value is never cut: too small a buffer reads nothing.
  size = 9;
  EXPECT_EQ(Get(obj_, &size, nullptr, "d", nullptr, buf, 2), ERR_FAILED);
  EXPECT_EQ(size, 0u);
  size = 9;
  EXPECT_EQ(Get(obj_, &size, nullptr, "missing", nullptr, buf, 8), ERR_NOT_FOUND);
  EXPECT_EQ(size, 0u);
}

// A set the tree refuses (a fixed width given another size) changes
// nothing: the record made for a new value is taken back with the count it
// raised and the modified flag, by name and by index, in a small key and in
// one large enough to be indexed; the name and the slot are free again.
TEST_F(RegistryTest, AFailedSetOfANewValueLeavesTheKeyAsItWas) {
  const uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (uint32_t held : {1u, 40u}) {
    const std::string what = std::to_string(held) + " values";
    KeyHandle k = MustOpen(obj_, nullptr, ("k" + std::to_string(held)).c_str());
    for (uint32_t i = 0; i < held; ++i) ASSERT_EQ(SetDword(obj_, k, ("kept" + std::to_string(i)).c_str(), i), 0u);
    Data(obj_)->modified = 0;
    EXPECT_EQ(Set(obj_, k, "v", 4, eight, 8), ERR_FAILED) << what;
    EXPECT_EQ(SetAt(obj_, k, held, 4, eight, 8, 1), ERR_FAILED) << what;
    EXPECT_EQ(Data(obj_)->modified, 0u) << what;
    EXPECT_EQ(ValuesOf(obj_, k), held) << what;
    uint32_t size = 0;
    EXPECT_EQ(Get(obj_, &size, k, "v", nullptr, nullptr, 0), ERR_NOT_FOUND) << what;
    EXPECT_EQ(GetAt(obj_, &size, k, held, nullptr, nullptr, 0), ERR_OUT_OF_RANGE) << what;
    ASSERT_EQ(SetDword(obj_, k, "v", 5), 0u) << what;
    EXPECT_EQ(Dword(obj_, k, "v"), 5u) << what;
    EXPECT_EQ(ValuesOf(obj_, k), held + 1) << what;
    EXPECT_EQ(Dword(obj_, k, ("kept" + std::to_string(held - 1)).c_str()), held - 1) << what;
  }
}

// An empty byte block is a value of 0 bytes: made by name (with or without
// a data pointer) and by index, written over a block, read by name and by
// index, deleted like any other.
TEST_F(RegistryTest, AnEmptyByteBlockIsStoredAndReadBackAsEmpty) {
  const uint8_t block[3] = {9, 8, 7};
  KeyHandle k = MustOpen(obj_, nullptr, "k");
  EXPECT_EQ(Set(obj_, k, "null", 48, nullptr, 0), 0u);
  EXPECT_EQ(Set(obj_, k, "sized", 48, block, 0), 0u);
  ASSERT_EQ(Set(obj_, k, "over", 48, block, 3), 0u);
  EXPECT_EQ(Set(obj_, k, "over", 48, block, 0), 0u);
  EXPECT_EQ(SetAt(obj_, k, 3, 48, nullptr, 0, 1), 0u);
  ASSERT_EQ(SetAt(obj_, k, 4, 48, block, 3, 1), 0u);
  EXPECT_EQ(SetAt(obj_, k, 4, 48, block, 0, 0), 0u);
  EXPECT_EQ(ValuesOf(obj_, k), 5u);
  uint8_t buf[8] = {};
  for (uint32_t i = 0; i < 5; ++i) {
    uint32_t size = 99;
    uint32_t type = 0;
    EXPECT_EQ(GetAt(obj_, &size, k, i, &type, buf, sizeof buf), 0u) << i;
    EXPECT_EQ(size, 0u) << i;
    EXPECT_EQ(type, 48u) << i;
  }
  for (const char* name : {"null", "sized", "over"}) {
    uint32_t size = 99;
    uint32_t type = 0;
    EXPECT_EQ(Get(obj_, &size, k, name, &type, nullptr, 0), 0u) << name;
    EXPECT_EQ(size, 0u) << name;
    size = 99;
    EXPECT_EQ(Get(obj_, &size, k, name, &type, buf, sizeof buf), 0u) << name;
    EXPECT_EQ(size, 0u) << name;
    EXPECT_EQ(type, 48u) << name;
  }
  EXPECT_EQ(DeleteValue(obj_, k, "sized"), 0u);
  EXPECT_EQ(ValuesOf(obj_, k), 4u);
}

// A new value's data goes into its cell as the cell is made. Whatever the
// type and size, the result must be that of an empty record written after:
// the same code, bytes and type; a refused write leaves no value.
TEST_F(RegistryTest, ANewValueStoresWhatAnEmptyRecordWrittenAfterStores) {
  struct Case {
    uint32_t type;
    std::vector<uint8_t> data;
    uint32_t size;
  };
  const std::vector<uint8_t> sixteen = B({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  const std::vector<Case> cases = {
      {9, B({'h', 'i', 0}), 3},           {9, B({'a', 0, 'b', 0}), 4},
      {9, B({'a', 'b'}), 2},              {9, B({0}), 1},
      {9, B({'x', 'y', 'z', 0}), 0},      {10, B({'h', 0, 'i', 0, 0, 0}), 6},
      {10, B({'h', 0, 'i', 0, 'j'}), 5},  {10, B({0, 0}), 2},
      {10, B({'w', 0, 0, 0}), 0},         {48, B({9, 8, 7}), 3},
      {48, B({9}), 0},                    {4, sixteen, 4},
      {4, sixteen, 8},                    {5, sixteen, 8},
      {5, sixteen, 12},                   {2, sixteen, 1},
      {2, sixteen, 4},                    {3, sixteen, 2},
      {17, sixteen, 3},                   {51, sixteen, 12},
      {51, sixteen, 16},                  {6, sixteen, 4},
  };
  KeyHandle made = MustOpen(obj_, nullptr, "made");
  KeyHandle written = MustOpen(obj_, nullptr, "written");
  uint32_t accepted = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string name = "v" + std::to_string(i);
    const uint32_t rc = Set(obj_, made, name.c_str(), c.type, c.data.data(), c.size);

    TreeTypeConversion conv = {};
    ASSERT_EQ(ToTreeType(c.type, c.data.data(), c.size, &conv), 0u) << i;
    TreeProp* dp = CreateValueRecord(written, name.c_str(), conv.tree_type);
    ASSERT_NE(dp, nullptr) << i;
    const uint32_t len = conv.tree_type == PT_WSTRING ? c.size / 2 : c.size;
    // A byte block of 0 bytes is stored empty; the tree answers 0 for it.
    const bool stored = TreeWriteValue(dp, conv.argument, len) != 0 || (conv.tree_type == PT_BYTES && len == 0);

    EXPECT_EQ(rc, stored ? 0u : ERR_FAILED) << i;
    if (stored) {
      ++accepted;
      uint32_t type = 0, want_type = 0;
      EXPECT_EQ(Bytes(obj_, made, name.c_str(), &type), Bytes(obj_, written, name.c_str(), &want_type)) << i;
      EXPECT_EQ(type, want_type) << i;
    } else {
      uint32_t size = 0;
      EXPECT_EQ(Get(obj_, &size, made, name.c_str(), nullptr, nullptr, 0), ERR_NOT_FOUND) << i;
    }
  }
  EXPECT_EQ(ValuesOf(obj_, made), accepted);
}

// Memory running out anywhere in the making of a new text or byte block
// fails the set and leaves the key as it was: no value without its data,
// whether the value is made by name or by index (after the key's last).
TEST_F(RegistryTest, ANewValueOutOfMemoryLeavesTheKeyAsItWas) {
  const uint8_t block[40] = {1, 2, 3};
  const char text[] = "a text long enough to take a block of its own";
  KeyHandle k = MustOpen(obj_, nullptr, "k");
  ASSERT_EQ(SetDword(obj_, k, "kept", 7), 0u);
  for (bool by_index : {false, true}) {
    for (const auto& [type, data, size] : {std::tuple<uint32_t, const void*, uint32_t>{9, text, sizeof text},
                                           {48, block, sizeof block}}) {
      const std::string name = "new" + std::to_string(type);
      const std::string what = (by_index ? "by index, type " : "by name, type ") + std::to_string(type);
      // Read back by name or as the key's second value.
      auto read = [&](std::vector<uint8_t>* out) {
        uint32_t need = 0;
        uint32_t rc = by_index ? GetAt(obj_, &need, k, 1, nullptr, nullptr, 0)
                               : Get(obj_, &need, k, name.c_str(), nullptr, nullptr, 0);
        if (rc != 0 || out == nullptr) return rc;
        out->resize(need);
        return by_index ? GetAt(obj_, &need, k, 1, nullptr, out->data(), need)
                        : Get(obj_, &need, k, name.c_str(), nullptr, out->data(), need);
      };
      uint32_t rc = ERR_NO_MEMORY;
      for (uint64_t nth = 1; rc != 0 && nth < 20; ++nth) {
        host_.FailNthAllocation(nth, true);
        rc = by_index ? SetAt(obj_, k, 1, type, data, size, 1) : Set(obj_, k, name.c_str(), type, data, size);
        host_.FailNthAllocation(0);
        if (rc != 0) {
          EXPECT_EQ(rc, by_index ? ERR_FAILED : ERR_NO_MEMORY) << what << " " << nth;
          EXPECT_EQ(ValuesOf(obj_, k), 1u) << what << " " << nth;
          EXPECT_EQ(read(nullptr), by_index ? ERR_OUT_OF_RANGE : ERR_NOT_FOUND) << what << " " << nth;
        }
      }
      ASSERT_EQ(rc, 0u) << what;
      const auto* bytes = static_cast<const uint8_t*>(data);
      std::vector<uint8_t> got;
      ASSERT_EQ(read(&got), 0u) << what;
      EXPECT_EQ(got, std::vector<uint8_t>(bytes, bytes + size)) << what;
      ASSERT_EQ(DeleteValueAt(obj_, k, 1), 0u);
    }
  }
  EXPECT_EQ(Dword(obj_, k, "kept"), 7u);
}

TEST_F(RegistryTest, WritesOntoAnotherStoredTypeFollowTheConversionRules) {
  const uint8_t byte = 0x7F;
  const uint32_t dword = 0x11223344;
  const uint8_t qword[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(SetDword(obj_, nullptr, "d", 0xFFFFFFFF), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "b", 2, &byte, 1), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "s", 9, "text", 0), 0u);
  const uint16_t wide[] = {'w', 0};
  ASSERT_EQ(Set(obj_, nullptr, "w", 10, wide, 4), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "q", 5, qword, 8), 0u);

  // A byte onto a 32-bit value is stored as a 32-bit number; the type stays.
  EXPECT_EQ(Set(obj_, nullptr, "d", 2, &byte, 1), 0u);
  uint32_t type = 0;
  EXPECT_EQ(Bytes(obj_, nullptr, "d", &type), B({0x7F, 0, 0, 0}));
  EXPECT_EQ(type, 4u);
  // A 32-bit value does not fit a stored byte.
  EXPECT_EQ(Set(obj_, nullptr, "b", 4, &dword, 4), ERR_BAD_PARAMETER);
  EXPECT_EQ(Bytes(obj_, nullptr, "b"), B({0x7F}));
  // Numbers and addresses never mix, and a wide text takes only wide text.
  EXPECT_EQ(Set(obj_, nullptr, "s", 4, &dword, 4), ERR_BAD_PARAMETER);
  EXPECT_EQ(Set(obj_, nullptr, "q", 4, &dword, 4), ERR_BAD_PARAMETER);
  EXPECT_EQ(Set(obj_, nullptr, "d", 9, "x", 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(Set(obj_, nullptr, "w", 9, "longer text", 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(Set(obj_, nullptr, "q", 9, "x", 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(Bytes(obj_, nullptr, "s"), B({'t', 'e', 'x', 't', 0}));
  EXPECT_EQ(Bytes(obj_, nullptr, "w"), B({'w', 0, 0, 0}));
  EXPECT_EQ(Bytes(obj_, nullptr, "q"), std::vector<uint8_t>(qword, qword + 8));
  // The same refusal by index.
  EXPECT_EQ(SetAt(obj_, nullptr, 2, 4, &dword, 4, 0), ERR_BAD_PARAMETER);
}

TEST_F(RegistryTest, TextsAndByteBlocksWithASizeWriteOntoEachOther) {
  const uint8_t block[] = {'a', 'b', 'c'};
  ASSERT_EQ(Set(obj_, nullptr, "b", 48, block, 3), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "s", 9, "text", 0), 0u);
  uint32_t type = 0;
  // The text's bytes, terminator included, become the block; the type stays.
  EXPECT_EQ(Set(obj_, nullptr, "b", 9, "hi", 3), 0u);
  EXPECT_EQ(Bytes(obj_, nullptr, "b", &type), B({'h', 'i', 0}));
  EXPECT_EQ(type, 48u);
  // A block onto a text is taken as a text of that many bytes.
  EXPECT_EQ(Set(obj_, nullptr, "s", 48, block, 3), 0u);
  EXPECT_EQ(Bytes(obj_, nullptr, "s", &type), B({'a', 'b', 0}));
  EXPECT_EQ(type, 9u);
  EXPECT_EQ(SetAt(obj_, nullptr, 1, 48, block, 2, 0), 0u);
  EXPECT_EQ(Bytes(obj_, nullptr, "s"), B({'a', 0}));
  // Unsized, a block would be measured as a text: refused, nothing changes.
  EXPECT_EQ(Set(obj_, nullptr, "s", 48, block, 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(Bytes(obj_, nullptr, "s"), B({'a', 0}));
}

TEST_F(RegistryTest, SetValueByIndexKeepsTheClientSizeOnAnotherStoredType) {
  const uint8_t byte = 0x7F;
  ASSERT_EQ(SetDword(obj_, nullptr, "d", 0x11223344), 0u);
  // By name the size becomes the conversion size and the byte is stored as
  // a 32-bit number; by index the 1-byte size reaches the 32-bit value
  // unchanged, which the tree refuses.
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 2, &byte, 1, 0), ERR_FAILED);
  EXPECT_EQ(Dword(obj_, nullptr, "d"), 0x11223344u);
  const uint32_t four = 0x7F;
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 2, &four, 4, 0), 0u);
  EXPECT_EQ(Dword(obj_, nullptr, "d"), 0x7Fu);
}

TEST_F(RegistryTest, WritesOntoAnArrayValueAreRefused) {
  // Only a loaded image holds array values; build one record by hand.
  TreeNode* k = Data(obj_)->root;
  ASSERT_NE(TreeAddProp(k, nullptr, VALUE_HASH_BASE + 2, NameHash("arr"), 4), nullptr);
  ASSERT_NE(TreeAddProp(k, nullptr, VALUE_NAME_BASE + 2, reinterpret_cast<uintptr_t>("arr"), 0),
            nullptr);
  ASSERT_NE(TreeAddProp(k, nullptr, PID_ARRAY | ValueDataId(PT_DWORD9, 3), 0, 0), nullptr);
  ASSERT_EQ(TreeWriteValue(TreeFindProp(k, nullptr, KEY_VALUE_COUNT), 1, 4), 4u);
  const uint32_t v = 0x1234;
  EXPECT_EQ(Set(obj_, nullptr, "arr", 4, &v, 4), ERR_BAD_PARAMETER);
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 4, &v, 4, 0), ERR_BAD_PARAMETER);
  EXPECT_EQ(DeleteValue(obj_, nullptr, "arr"), 0u);
}

TEST_F(RegistryTest, ANewRecordIsNotMadeOverACellThatHoldsOneOfItsIds) {
  // A loaded image may hold a cell, outside any record's first place, with
  // the id the next record would take. Making the record anyway would leave
  // two cells of one id, the second never found; the write fails instead
  // and the key stays as it was. Small keys and keys past the engine's id
  // index threshold alike.
  for (uint32_t filler : {0u, 30u}) {
    KeyHandle key = nullptr;
    const std::string path = "stray" + std::to_string(filler);
    ASSERT_EQ(Open(obj_, &key, nullptr, path.c_str(), 1), 0u);
    for (uint32_t i = 0; i < filler; ++i) ASSERT_EQ(SetDword(obj_, key, ("f" + std::to_string(i)).c_str(), i), 0u);
    TreeNode* k = static_cast<TreeNode*>(key);
    uint32_t s = 0;
    ASSERT_EQ(PickValueSlot(k, &s, nullptr), 1);
    // A record at slot s whose data cell carries the hash id of slot s + 4,
    // the slot the next value is given.
    ASSERT_NE(TreeAddProp(k, nullptr, VALUE_HASH_BASE + s, NameHash("a"), 4), nullptr);
    ASSERT_NE(TreeAddProp(k, nullptr, VALUE_NAME_BASE + s, reinterpret_cast<uintptr_t>("a"), 0), nullptr);
    ASSERT_NE(TreeAddProp(k, nullptr, VALUE_HASH_BASE + s + 4, 7, 4), nullptr);
    ASSERT_EQ(TreeWriteValue(TreeFindProp(k, nullptr, KEY_VALUE_COUNT), filler + 1, 4), 4u);
    uint32_t next = 0;
    ASSERT_EQ(PickValueSlot(k, &next, nullptr), 1);
    ASSERT_EQ(next, s + 4);
    const uint32_t cells = k->prop_count;
    EXPECT_EQ(SetDword(obj_, key, "b", 1), ERR_NO_MEMORY) << filler;
    EXPECT_EQ(k->prop_count, cells) << filler;
    EXPECT_EQ(ValuesOf(obj_, key), filler + 1) << filler;
    EXPECT_EQ(Dword(obj_, key, "a"), 7u) << filler;
  }
}

TEST_F(RegistryTest, ANewRecordIsNotMadeOverAStrayCellInFrontOfOrBehindTheRecords) {
  // The cells a search for the name has just walked need no second look for
  // the new record's ids; the cells outside that walk still do: those in
  // front of the first record and those behind the list's PID_SELF.
  enum Place { kInFront, kBehindSelf };
  for (Place place : {kInFront, kBehindSelf}) {
    TreeNode* root = Data(obj_)->root;
    const std::string name = "stray" + std::to_string(place);
    TreeNode* k = TreeCreateNode(root, nullptr, KEY_ID_BASE + 0x100 + place,
                                 reinterpret_cast<uintptr_t>(name.c_str()),
                                 static_cast<uint32_t>(name.size() + 1));
    ASSERT_NE(k, nullptr);
    // One record in slot 2 puts the next one in slot 6.
    const PropId stray = VALUE_HASH_BASE + 6;
    // The stray takes the name hash's place among the three cells in front
    // of the records.
    ASSERT_NE(TreeAddProp(k, nullptr, place == kInFront ? stray : KEY_NAME_HASH, 7, 4), nullptr);
    ASSERT_NE(TreeAddProp(k, nullptr, KEY_SUBKEY_COUNT, 0, 4), nullptr);
    ASSERT_NE(TreeAddProp(k, nullptr, KEY_VALUE_COUNT, 0, 4), nullptr);
    ASSERT_EQ(SetDword(obj_, k, "a", 1), 0u);
    if (place == kBehindSelf) {
      // Relinked behind PID_SELF, where a walk along the records ends.
      ASSERT_NE(TreeAddProp(k, nullptr, stray, 7, 4), nullptr);
      PropCell* before = k->first_prop;
      while (before->next->next->next != nullptr) before = before->next;
      PropCell* cell = before->next;
      PropCell* self = cell->next;
      ASSERT_EQ(TreePropId(&self->prop), PID_SELF);
      before->next = self;
      self->next = cell;
      cell->next = nullptr;
      k->insert_after = before;
    }
    uint32_t next = 0;
    ASSERT_EQ(PickValueSlot(k, &next, nullptr), 1);
    ASSERT_EQ(next, 6u) << place;
    const uint32_t cells = k->prop_count;
    EXPECT_EQ(SetDword(obj_, k, "b", 1), ERR_NO_MEMORY) << place;
    EXPECT_EQ(k->prop_count, cells) << place;
    EXPECT_EQ(ValuesOf(obj_, k), 1u) << place;
  }
}

TEST_F(RegistryTest, SetValueRefusesWithoutCreateAndOnReadOnlyObjects) {
  const uint32_t v = 1;
  EXPECT_EQ(Set(obj_, nullptr, "v", 4, &v, 4, 0), ERR_NOT_FOUND);
  EXPECT_EQ(Set(obj_, nullptr, nullptr, 4, &v, 4, 1), 0u);  // no name: nothing done
  EXPECT_EQ(ValuesOf(obj_, nullptr), 0u);
  ASSERT_EQ(Set(obj_, nullptr, "v", 4, &v, 4, 1), 0u);
  SetReadOnly(obj_, true);
  EXPECT_EQ(Set(obj_, nullptr, "v", 4, &v, 4, 1), ERR_READ_ONLY);
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 4, &v, 4, 1), ERR_READ_ONLY);
  EXPECT_EQ(DeleteValue(obj_, nullptr, "v"), ERR_READ_ONLY);
  EXPECT_EQ(DeleteValueAt(obj_, nullptr, 0), ERR_READ_ONLY);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 1u);
}

TEST_F(RegistryTest, ValueSlotNumbersLieFourAboveTheHighestInUse) {
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(SetDword(obj_, nullptr, n, 1), 0u);
  auto slots = [&] {
    std::vector<uint32_t> ids;
    for (TreeProp* r = FirstValueRecord(Data(obj_)->root); r; r = NextValueRecord(r))
      ids.push_back(TreePropId(r));
    return ids;
  };
  EXPECT_EQ(slots(), (std::vector<uint32_t>{0x09640002, 0x09640006, 0x0964000A}));
  TreeProp* name = nullptr;
  TreeProp* data = ValueRecordParts(FirstValueRecord(Data(obj_)->root), &name);
  EXPECT_EQ(TreePropId(name), 0x28640002u);
  EXPECT_EQ(TreePropId(data), 0x09640003u);
  ASSERT_EQ(DeleteValue(obj_, nullptr, "b"), 0u);
  ASSERT_EQ(SetDword(obj_, nullptr, "d", 1), 0u);
  EXPECT_EQ(slots(), (std::vector<uint32_t>{0x09640002, 0x0964000A, 0x0964000E}));
  EXPECT_EQ(ValuesOf(obj_, nullptr), 3u);
}

TEST_F(RegistryTest, ValuesByIndexAndTheirNames) {
  for (uint32_t i = 0; i < 12; ++i) {
    ASSERT_EQ(SetDword(obj_, nullptr, ("v" + std::to_string(i)).c_str(), i * 10), 0u);
  }
  char name[16];
  uint32_t size = 0, type = 0, v = 0;
  EXPECT_EQ(ValueName(obj_, &size, nullptr, 11, name, sizeof name), 0u);
  EXPECT_STREQ(name, "v11");
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(GetAt(obj_, &size, nullptr, 11, &type, &v, 4), 0u);
  EXPECT_EQ(v, 110u);
  EXPECT_EQ(type, 4u);
  for (uint32_t index : {12u, 100u}) {
    size = 5;
    EXPECT_EQ(GetAt(obj_, &size, nullptr, index, &type, &v, 4), ERR_OUT_OF_RANGE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(ValueName(obj_, &size, nullptr, index, name, sizeof name), ERR_OUT_OF_RANGE);
  }
  EXPECT_EQ(DeleteValueAt(obj_, nullptr, 12), ERR_OUT_OF_RANGE);
  ASSERT_EQ(DeleteValueAt(obj_, nullptr, 0), 0u);
  EXPECT_EQ(ValueName(obj_, &size, nullptr, 0, name, sizeof name), 0u);
  EXPECT_STREQ(name, "v1");
  EXPECT_EQ(DeleteValue(obj_, nullptr, "v0"), ERR_OUT_OF_RANGE);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 11u);
}

TEST_F(RegistryTest, IndexReadsFollowEveryChangeBetweenThem) {
  // Reads by index keep a place in the key between calls; each change to
  // the key's records must leave them answering what a walk from the first
  // record answers.
  KeyHandle k = MustOpen(obj_, nullptr, "k");
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    ASSERT_EQ(SetDword(obj_, k, n.c_str(), 1), 0u);
    names.push_back(n);
  };
  auto check = [&](const char* step) {
    // Ascending, descending, and jumps both ways, one past the end included.
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i <= names.size(); ++i) order.push_back(i);
    for (uint32_t i = static_cast<uint32_t>(names.size()) + 1; i-- > 0;) order.push_back(i);
    for (uint32_t i = 0; i < names.size(); i += 3) order.push_back(static_cast<uint32_t>(names.size()) - 1 - i / 2);
    for (uint32_t index : order) {
      char buf[64] = {};
      uint32_t size = 0;
      const uint32_t rc = ValueName(obj_, &size, k, index, buf, sizeof buf);
      if (index >= names.size()) {
        EXPECT_EQ(rc, ERR_OUT_OF_RANGE) << step << " #" << index;
      } else {
        ASSERT_EQ(rc, 0u) << step << " #" << index;
        EXPECT_EQ(buf, names[index]) << step << " #" << index;
      }
    }
  };
  for (int i = 0; i < 20; ++i) add("v" + std::to_string(i));
  check("written");
  char buf[64];
  uint32_t size = 0;
  // Delete behind, at and ahead of the place the last read left.
  ASSERT_EQ(ValueName(obj_, &size, k, 15, buf, sizeof buf), 0u);
  ASSERT_EQ(DeleteValueAt(obj_, k, 4), 0u);
  names.erase(names.begin() + 4);
  check("deleted behind");
  ASSERT_EQ(ValueName(obj_, &size, k, 10, buf, sizeof buf), 0u);
  ASSERT_EQ(DeleteValue(obj_, k, names[10].c_str()), 0u);
  names.erase(names.begin() + 10);
  check("deleted at");
  ASSERT_EQ(ValueName(obj_, &size, k, 2, buf, sizeof buf), 0u);
  ASSERT_EQ(DeleteValueAt(obj_, k, 12), 0u);
  names.erase(names.begin() + 12);
  check("deleted ahead");
  // Appends, by name and by index.
  ASSERT_EQ(ValueName(obj_, &size, k, static_cast<uint32_t>(names.size()) - 1, buf, sizeof buf), 0u);
  add("appended");
  const uint32_t one = 1;
  ASSERT_EQ(SetAt(obj_, k, static_cast<uint32_t>(names.size()), 4, &one, 4, 1), 0u);
  ASSERT_EQ(ValueName(obj_, &size, k, static_cast<uint32_t>(names.size()), buf, sizeof buf), 0u);
  names.push_back(buf);
  check("appended");
  ASSERT_EQ(SetDword(obj_, k, names[0].c_str(), 2), 0u);  // an overwrite adds no record
  check("overwritten");
  // Emptied from the front while reading at the end, then refilled.
  while (!names.empty()) {
    ASSERT_EQ(ValueName(obj_, &size, k, static_cast<uint32_t>(names.size()) - 1, buf, sizeof buf), 0u);
    ASSERT_EQ(DeleteValueAt(obj_, k, 0), 0u);
    names.erase(names.begin());
  }
  check("emptied");
  for (int i = 0; i < 5; ++i) add("again" + std::to_string(i));
  check("refilled");
}

TEST_F(RegistryTest, SetValueByIndexOverwritesOrAppendsAGeneratedName) {
  hostkit::Host::SetStamp(0x0000000A0000000Bull);
  uint32_t v = 1;
  for (const char* n : {"a", "b", "c"}) ASSERT_EQ(SetDword(obj_, nullptr, n, 0), 0u);
  EXPECT_EQ(SetAt(obj_, nullptr, 4, 4, &v, 4, 1), ERR_OUT_OF_RANGE);
  EXPECT_EQ(SetAt(obj_, nullptr, 3, 4, &v, 4, 0), ERR_OUT_OF_RANGE);
  v = 42;
  ASSERT_EQ(SetAt(obj_, nullptr, 3, 4, &v, 4, 1), 0u);
  char name[64] = {};
  uint32_t size = 0;
  ASSERT_EQ(ValueName(obj_, &size, nullptr, 3, name, sizeof name), 0u);
  EXPECT_STREQ(name, "0003_key_0000000a_0000000b");
  EXPECT_EQ(Dword(obj_, nullptr, name), 42u);
  v = 7;
  ASSERT_EQ(SetAt(obj_, nullptr, 1, 4, &v, 4, 0), 0u);
  EXPECT_EQ(Dword(obj_, nullptr, "b"), 7u);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 4u);
  hostkit::Host::SetStamp(std::nullopt);
}

class UnresolvedStampTest : public RegistryTest {
  void BeforeLoad() override {
    // As in a freshly loaded module, whose import slots start empty.
    g_imp_stamp_words = nullptr;
    host_.LeaveImportUnresolved(IMP_ID_STAMP_WORDS);
  }
};

TEST_F(UnresolvedStampTest, GeneratedNameWithoutItsImportFails) {
  const uint32_t v = 1;
  EXPECT_EQ(SetAt(obj_, nullptr, 0, 4, &v, 4, 1), ERR_FAILED);
  EXPECT_EQ(ValuesOf(obj_, nullptr), 0u);
}

TEST_F(RegistryTest, LookupByNameComparesWholeNamesWithAndWithoutHashing) {
  for (bool hash : {false, true}) {
    HostObject* o = NewObject(true, hash);
    ASSERT_EQ(SetDword(o, nullptr, "abc", 1), 0u);
    ASSERT_EQ(SetDword(o, nullptr, "ab", 2), 0u);
    EXPECT_EQ(Dword(o, nullptr, "ab"), 2u);
    EXPECT_EQ(Dword(o, nullptr, "abc"), 1u);
    uint32_t size = 0;
    EXPECT_EQ(Get(o, &size, nullptr, "a", nullptr, nullptr, 0), ERR_NOT_FOUND);
    // A long name is found again, so writing it twice keeps one value.
    const std::string long_name(400, 'v');
    ASSERT_EQ(SetDword(o, nullptr, long_name.c_str(), 5), 0u);
    ASSERT_EQ(SetDword(o, nullptr, long_name.c_str(), 6), 0u);
    EXPECT_EQ(ValuesOf(o, nullptr), 3u);
    EXPECT_EQ(Dword(o, nullptr, long_name.c_str()), 6u);
    // Key names alike, each path segment compared whole.
    KeyHandle abc = MustOpen(o, nullptr, "abc");
    KeyHandle ab = MustOpen(o, nullptr, "ab");
    EXPECT_NE(ab, abc);
    KeyHandle k = nullptr;
    EXPECT_EQ(Open(o, &k, nullptr, "ab\\", 0), 0u);
    EXPECT_EQ(k, ab);
    EXPECT_EQ(Open(o, &k, nullptr, "abc", 0), 0u);
    EXPECT_EQ(k, abc);
    EXPECT_EQ(Open(o, &k, nullptr, "a", 0), ERR_NOT_FOUND);
    EXPECT_EQ(Open(o, &k, nullptr, "abcd", 0), ERR_NOT_FOUND);
  }
}

}  // namespace

namespace {

// Large keys are searched through name indexes; every answer must be the
// walk's. A key of 300 values and one of 300 subkeys go through sets of new
// and existing names, deletions (which drop the index), records and keys
// added behind the registry's back through the tree engine (which the index
// notices by the changed count), and a duplicate name (the first record
// wins); with and without name hashing.
TEST_F(RegistryTest, NameIndexesFindEveryNameAtEverySizeTheyGrowThrough) {
  // The indexes are made when a key passes a threshold and grow step by
  // step; after every addition each earlier name is found and a new one is
  // not, for values and for subkeys.
  KeyHandle vals = MustOpen(obj_, nullptr, "vals");
  KeyHandle kids = MustOpen(obj_, nullptr, "kids");
  auto name = [](int i) { return "n" + std::to_string(i * 7919); };
  for (int n = 1; n <= 260; ++n) {
    ASSERT_EQ(SetDword(obj_, vals, name(n - 1).c_str(), static_cast<uint32_t>(n - 1)), 0u);
    MustOpen(obj_, kids, name(n - 1).c_str());
    for (int i = 0; i <= n; ++i) {
      uint32_t got = 0, size = 0;
      KeyHandle c = nullptr;
      const uint32_t want = i < n ? 0u : ERR_NOT_FOUND;
      ASSERT_EQ(Get(obj_, &size, vals, name(i).c_str(), nullptr, &got, 4), want) << n << " value " << i;
      if (i < n) {
        ASSERT_EQ(got, static_cast<uint32_t>(i));
      }
      ASSERT_EQ(Open(obj_, &c, kids, name(i).c_str(), 0), want) << n << " key " << i;
    }
  }
}

TEST_F(RegistryTest, LargeKeysFindWhatTheWalkFinds) {
  for (bool hashing : {false, true}) {
    HostObject* o = NewObject(true, hashing);
    KeyHandle k = MustOpen(o, nullptr, "big");
    auto name = [](int i) { return "value " + std::to_string(i); };
    for (int i = 0; i < 300; ++i) ASSERT_EQ(SetDword(o, k, name(i).c_str(), static_cast<uint32_t>(i)), 0u);
    for (int i = 0; i < 300; i += 3) {
      ASSERT_EQ(DeleteValue(o, k, name(i).c_str()), 0u);
    }
    for (int i = 0; i < 300; i += 7) ASSERT_EQ(SetDword(o, k, name(i).c_str(), 1000u + i), 0u);
    for (int i = 300; i < 340; ++i) ASSERT_EQ(SetDword(o, k, name(i).c_str(), static_cast<uint32_t>(i)), 0u);
    // A record appended through the engine, as a damaged or foreign image
    // could hold it: the same name as value 1, behind it.
    TreeNode* node = static_cast<TreeNode*>(k);
    const uint32_t v = 0x5000;
    const std::string dup = name(1);
    ASSERT_NE(TreeAddProp(node, nullptr, VALUE_HASH_BASE + v, NameHash(dup.c_str()), 4), nullptr);
    ASSERT_NE(TreeAddProp(node, nullptr, VALUE_NAME_BASE + v, reinterpret_cast<uintptr_t>(dup.c_str()), 0),
              nullptr);
    ASSERT_NE(TreeAddProp(node, nullptr, ValueDataId(PT_DWORD9, v + 1), 77, 4), nullptr);
    const std::string lone = "only behind the back";
    ASSERT_NE(TreeAddProp(node, nullptr, VALUE_HASH_BASE + v + 2, NameHash(lone.c_str()), 4), nullptr);
    ASSERT_NE(TreeAddProp(node, nullptr, VALUE_NAME_BASE + v + 2, reinterpret_cast<uintptr_t>(lone.c_str()), 0),
              nullptr);
    ASSERT_NE(TreeAddProp(node, nullptr, ValueDataId(PT_DWORD9, v + 3), 78, 4), nullptr);

    for (int i = 0; i < 340; ++i) {
      uint32_t got = 0, size = 0;
      const uint32_t rc = Get(o, &size, k, name(i).c_str(), nullptr, &got, 4);
      const bool gone = i < 300 && i % 3 == 0 && i % 7 != 0;
      if (gone) {
        EXPECT_EQ(rc, ERR_NOT_FOUND) << name(i);
        continue;
      }
      ASSERT_EQ(rc, 0u) << name(i);
      const uint32_t want = i < 300 && i % 7 == 0 ? 1000u + i : static_cast<uint32_t>(i);
      EXPECT_EQ(got, want) << name(i);  // value 1: the first record, not the later duplicate
    }
    uint32_t got = 0, size = 0;
    ASSERT_EQ(Get(o, &size, k, lone.c_str(), nullptr, &got, 4), 0u);
    EXPECT_EQ(got, 78u);
    EXPECT_EQ(Get(o, &size, k, "value", nullptr, &got, 4), ERR_NOT_FOUND);
    // A new value after the foreign records goes past their slots.
    ASSERT_EQ(SetDword(o, k, "after", 5u), 0u);
    ASSERT_EQ(Get(o, &size, k, "after", nullptr, &got, 4), 0u);
    EXPECT_EQ(got, 5u);

    // Subkeys: created, some deleted, found again by name.
    KeyHandle wide = MustOpen(o, nullptr, "wide");
    for (int i = 0; i < 300; ++i) MustOpen(o, wide, ("key " + std::to_string(i)).c_str());
    for (int i = 0; i < 300; i += 4) ASSERT_EQ(DeleteKey(o, wide, ("key " + std::to_string(i)).c_str()), 0u);
    for (int i = 0; i < 300; i += 8) MustOpen(o, wide, ("key " + std::to_string(i)).c_str());
    for (int i = 0; i < 300; ++i) {
      KeyHandle c = nullptr;
      const bool gone = i % 4 == 0 && i % 8 != 0;
      EXPECT_EQ(Open(o, &c, wide, ("key " + std::to_string(i)).c_str(), 0), gone ? ERR_NOT_FOUND : 0u)
          << "key " << i;
      if (!gone) {
        EXPECT_EQ(NameOf(o, c), "key " + std::to_string(i));
      }
    }
    Close(o);
  }
}

// Under a host whose comparison ignores letter case, a lookup answers what
// the walk over the records answers at every key size, on both sides of the
// index thresholds (20 values, 64 subkeys): without name hashing "NAME"
// finds "Name" and a create reuses its record; with hashing the stored hash
// of "Name" must match first, so it does not, but a record whose stored hash
// is that of "NAME" does, whatever its bytes.
class CaseBlindHostTest : public RegistryTest {
  void BeforeLoad() override { host_.SetCompareText(&hostkit::CompareTextIgnoringCase); }
};

TEST_F(CaseBlindHostTest, LookupsInKeysOfEverySizeAnswerAsTheWalk) {
  for (bool hashing : {false, true}) {
    for (uint32_t n : {19u, 20u, 21u, 63u, 64u, 65u, 300u}) {
      SCOPED_TRACE((hashing ? "hashed, " : "") + std::to_string(n) + " items");
      HostObject* o = NewObject(true, hashing);
      KeyHandle vals = MustOpen(o, nullptr, "vals");
      KeyHandle kids = MustOpen(o, nullptr, "kids");
      for (uint32_t i = 0; i + 1 < n; ++i) {
        ASSERT_EQ(SetDword(o, vals, ("filler " + std::to_string(i)).c_str(), i), 0u);
        MustOpen(o, kids, ("filler " + std::to_string(i)).c_str());
      }
      ASSERT_EQ(SetDword(o, vals, "Name", 7), 0u);
      KeyHandle child = MustOpen(o, kids, "Child");
      const bool matches = !hashing;
      uint32_t got = 0, size = 0;
      ASSERT_EQ(Get(o, &size, vals, "NAME", nullptr, &got, 4), matches ? 0u : ERR_NOT_FOUND);
      if (matches) {
        EXPECT_EQ(got, 7u);
      }
      KeyHandle c = nullptr;
      ASSERT_EQ(Open(o, &c, kids, "CHILD", 0), matches ? 0u : ERR_NOT_FOUND);
      if (matches) {
        EXPECT_EQ(c, child);
      }
      ASSERT_EQ(SetDword(o, vals, "NAME", 8), 0u);
      EXPECT_EQ(ValuesOf(o, vals), matches ? n : n + 1);
      EXPECT_EQ(Dword(o, vals, "Name"), matches ? 8u : 7u);
      MustOpen(o, kids, "CHILD");
      EXPECT_EQ(CountOf(o, kids), matches ? n : n + 1);

      // Appended through the engine, as a foreign image could hold it: a
      // record named "other" under the stored hash of "OTHER".
      TreeNode* node = static_cast<TreeNode*>(vals);
      const uint32_t v = 0x7000;
      ASSERT_NE(TreeAddProp(node, nullptr, VALUE_HASH_BASE + v, NameHash("OTHER"), 4), nullptr);
      ASSERT_NE(TreeAddProp(node, nullptr, VALUE_NAME_BASE + v, reinterpret_cast<uintptr_t>("other"), 0), nullptr);
      ASSERT_NE(TreeAddProp(node, nullptr, ValueDataId(PT_DWORD9, v + 1), 9, 4), nullptr);
      EXPECT_EQ(Dword(o, vals, "OTHER"), 9u);
      Close(o);
    }
  }
}

}  // namespace
