// Subtree copy between registry objects, and a whole registry saved to a
// file store and loaded again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

// Builds a small tree through the fixture's wrappers, copies it with CopyKey or CopyPath into a
// second object or to another key of the same object, and reads the result back from the
// destination. A null key handle stands for the object's current key, which on a new object is the
// root. Calls return 0 on success, and most setup steps use ASSERT so that a broken setup is not
// mistaken for a copy fault. The last test uses two objects in turn on one path: one writes,
// flushes and is closed, then the other loads.
TEST_F(RegistryTest, CopyKeyToCopiesValuesAndSubkeysIntoAnotherObject) {
  KeyHandle src = MustOpen(obj_, nullptr, "src");
  ASSERT_EQ(SetDword(obj_, src, "a", 1), 0u);
  ASSERT_EQ(Set(obj_, src, "b", 9, "bee", 0), 0u);
  KeyHandle c = MustOpen(obj_, src, "c");
  ASSERT_EQ(SetDword(obj_, c, "d", 4), 0u);
  // Creates two levels in one call and stores nothing in them, so the copy has to go deeper than
  // "c" and carry over keys that hold no values.
  MustOpen(obj_, c, "e\\f");

  HostObject* dst = NewObject();
  KeyHandle target = MustOpen(dst, nullptr, "target");
  ASSERT_EQ(SetDword(dst, target, "keep", 9), 0u);
  ASSERT_EQ(CopyKey(obj_, src, dst, target), 0u);

  EXPECT_EQ(Dword(dst, target, "a"), 1u);
  // The value was set with length 0, yet four bytes come back: the text's length is measured and
  // its terminator is stored with it.
  EXPECT_EQ(Bytes(dst, target, "b"), (std::vector<uint8_t>{'b', 'e', 'e', 0}));
  EXPECT_EQ(Dword(dst, target, "keep"), 9u);  // destination values stay
  KeyHandle dc = nullptr;
  ASSERT_EQ(Open(dst, &dc, target, "c", 0), 0u);
  EXPECT_EQ(Dword(dst, dc, "d"), 4u);
  KeyHandle df = nullptr;
  EXPECT_EQ(Open(dst, &df, dc, "e\\f", 0), 0u);
  // CountOf counts direct children. "c" is the one here; "e" and "f" lie beneath it.
  EXPECT_EQ(CountOf(dst, target), 1u);
  // The source key itself is not created in the destination.
  EXPECT_EQ(Open(dst, &dc, target, "src", 0), ERR_NOT_FOUND);

  // Null handles are each object's current key; a second copy reuses keys.
  ASSERT_EQ(SetCurrent(obj_, src), 0u);
  ASSERT_EQ(SetCurrent(dst, target), 0u);
  ASSERT_EQ(CopyKey(obj_, nullptr, dst, nullptr), 0u);
  EXPECT_EQ(CountOf(dst, target), 1u);
  // The three are "a", "b" and "keep". Copying a value whose name already exists replaces it
  // instead of adding a second one.
  EXPECT_EQ(ValuesOf(dst, target), 3u);
}

TEST_F(RegistryTest, CopyPathToCopiesTheKeyAtThePathIntoTheCurrentKey) {
  KeyHandle k = MustOpen(obj_, nullptr, "x\\y");
  ASSERT_EQ(SetDword(obj_, k, "v", 3), 0u);
  HostObject* dst = NewObject();
  // The source path is resolved first, so a missing key leaves the destination without values.
  EXPECT_EQ(CopyPath(obj_, "x\\missing", dst), ERR_NOT_FOUND);
  EXPECT_EQ(ValuesOf(dst, nullptr), 0u);
  // A forward slash separates path parts just as the backslash did when the key was made.
  ASSERT_EQ(CopyPath(obj_, "x/y", dst), 0u);
  EXPECT_EQ(Dword(dst, nullptr, "v"), 3u);
}

TEST_F(RegistryTest, CopyOfA300ByteValueGrowsTheDataChunk) {
  std::vector<uint8_t> big(300);
  // Only the low byte is kept, so index 37 gives 259, stored as 3. The pattern repeats after 256
  // bytes, so a chunk that is cut short or shifted shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(Set(obj_, nullptr, "big", 48, big.data(), 300), 0u);
  const std::string long_name(280, 'n');  // the name chunk grows too
  ASSERT_EQ(Set(obj_, nullptr, long_name.c_str(), 9, "t", 0), 0u);
  HostObject* dst = NewObject();
  ASSERT_EQ(CopyKey(obj_, nullptr, dst, nullptr), 0u);
  uint32_t type = 0;
  EXPECT_EQ(Bytes(dst, nullptr, "big", &type), big);
  EXPECT_EQ(type, 48u);
  EXPECT_EQ(Bytes(dst, nullptr, long_name.c_str()), (std::vector<uint8_t>{'t', 0}));
}

TEST_F(RegistryTest, CopyStopsAtAConversionRefusal) {
  ASSERT_EQ(Set(obj_, nullptr, "a", 9, "text", 0), 0u);
  ASSERT_EQ(SetDword(obj_, nullptr, "b", 2), 0u);
  HostObject* dst = NewObject();
  // "a" already holds a number in the destination. The copied text "text" cannot be converted to
  // that type, which is what makes the copy fail on its first value.
  ASSERT_EQ(SetDword(dst, nullptr, "a", 1), 0u);
  EXPECT_EQ(CopyKey(obj_, nullptr, dst, nullptr), ERR_BAD_PARAMETER);
  EXPECT_EQ(Dword(dst, nullptr, "a"), 1u);
  EXPECT_EQ(ValuesOf(dst, nullptr), 1u);  // "b" came after the failure
}

TEST_F(RegistryTest, CopyIntoItsOwnSubtreeIsRefusedBeforeAnyWrite) {
  KeyHandle a = MustOpen(obj_, nullptr, "a");
  KeyHandle inner = MustOpen(obj_, a, "b\\c");
  ASSERT_EQ(SetDword(obj_, a, "v", 1), 0u);
  // Building the tree has already marked the object as modified. Clearing the mark lets the later
  // check prove that neither refused copy wrote anything.
  Data(obj_)->modified = 0;
  EXPECT_EQ(CopyKey(obj_, a, obj_, inner), ERR_BAD_PARAMETER);
  ASSERT_EQ(SetCurrent(obj_, inner), 0u);
  // The null destination resolves to the current key, "inner", which lies below the root. The
  // check therefore has to run on resolved keys, not on the handles as passed.
  EXPECT_EQ(CopyKey(obj_, Data(obj_)->root, obj_, nullptr), ERR_BAD_PARAMETER);
  EXPECT_EQ(ValuesOf(obj_, inner), 0u);
  EXPECT_EQ(CountOf(obj_, inner), 0u);
  EXPECT_EQ(Data(obj_)->modified, 0u);

  // Onto itself, or onto an unrelated key of the same object, it ends.
  EXPECT_EQ(CopyKey(obj_, a, obj_, a), 0u);
  EXPECT_EQ(Dword(obj_, a, "v"), 1u);
  // The child is "b", still there once after the key was copied onto itself.
  EXPECT_EQ(CountOf(obj_, a), 1u);
  KeyHandle other = MustOpen(obj_, Data(obj_)->root, "other");
  EXPECT_EQ(CopyKey(obj_, a, obj_, other), 0u);
  KeyHandle copied = nullptr;
  EXPECT_EQ(Open(obj_, &copied, other, "b\\c", 0), 0u);
}

TEST_F(RegistryTest, CopyStopsAtAChildWithAnEmptyName) {
  // Opening an empty name gives the key itself, which the copy would then
  // copy again without end.
  ASSERT_NE(CreateKeyRecord(Data(obj_)->root, "", 0), nullptr);
  // The nameless child was made with CreateKeyRecord because the key methods cannot create one: an
  // empty path opens the starting key.
  HostObject* dst = NewObject();
  EXPECT_EQ(CopyKey(obj_, nullptr, dst, nullptr), ERR_FAILED);
}

TEST_F(RegistryTest, CopyOutOfMemoryStopsCleanly) {
  std::vector<uint8_t> big(600, 1);
  ASSERT_EQ(Set(obj_, nullptr, "big", 48, big.data(), 600), 0u);
  MustOpen(obj_, nullptr, "k\\l");
  // Each pass uses a fresh destination and moves the first failing allocation one further on, so
  // the copy is interrupted at a different step each time.
  for (uint64_t nth = 1; nth <= 12; ++nth) {
    HostObject* dst = NewObject();
    host_.FailNthAllocation(nth, true);
    const uint32_t rc = CopyKey(obj_, nullptr, dst, nullptr);
    // Failures are switched off before the checks, so that reading the result back has memory to
    // work with.
    host_.FailNthAllocation(0);
    // Success is allowed once the copy needs fewer than nth allocations, but then the large value
    // and the nested key must both have arrived.
    if (rc == 0) {
      EXPECT_EQ(Bytes(dst, nullptr, "big"), big);
      KeyHandle l = nullptr;
      EXPECT_EQ(Open(dst, &l, nullptr, "k\\l", 0), 0u);
    } else {
      EXPECT_TRUE(rc == ERR_NO_MEMORY || rc == ERR_FAILED) << std::hex << rc;
    }
    Close(dst);  // and TearDown finds no block left behind
  }
}

// --- a whole registry through a file store ---

TEST_F(RegistryTest, EveryTypeSurvivesAFlushToAFileStoreAndAReload) {
  // The process id in the name keeps test runs that overlap from sharing one file.
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("velreg_registry_" + std::to_string(::getpid()) + ".img"))
                               .string();
  std::filesystem::remove(path);

  struct Item {
    uint32_t type;
    std::vector<uint8_t> data;
    // The type expected after the reload, which can differ from the one written: 15 comes back as
    // 2 and 51 as 48. A 0 marks a type that GetAt refuses to report.
    uint32_t reported;
  };
  const std::vector<uint8_t> d4 = {0x78, 0x56, 0x34, 0x12};
  const std::vector<uint8_t> q8 = {1, 2, 3, 4, 5, 6, 7, 8};
  // Each type appears once across this table and the two loops below. Values are named after their
  // type, so a repeated type would overwrite an earlier value and upset the count check.
  std::vector<Item> items = {
      {2, {0xF0}, 2},        {3, {0x34, 0x12}, 3}, {4, d4, 4},   {5, q8, 5},
      {6, {1, 0, 0, 0}, 6},  {7, {0x80}, 7},       {8, {1, 2}, 8},
      {9, {'t', 'x', 't', 0}, 9},
      {10, {'w', 0, 'i', 0, 0, 0}, 10},
      {11, d4, 4},           {12, d4, 4},          {13, d4, 13}, {14, d4, 14},
      {15, {0x81}, 2},       {17, {0xFE, 0xFF}, 17}, {18, d4, 18}, {19, q8, 19},
      {29, d4, 0},           {30, q8, 30},         {31, d4, 4},  {32, q8, 19},
      {48, {9, 9, 9, 0, 9}, 48},
      {51, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 48},
  };
  for (uint32_t t = 20; t <= 28; ++t) items.push_back({t, d4, 4});
  for (uint32_t t : {49u, 50u, 52u, 53u, 54u}) {
    // Type 52 is given twelve bytes and comes back as 48; the other four types take four bytes and
    // come back as 4.
    items.push_back({t, t == 52 ? std::vector<uint8_t>(12, 3) : d4, t == 52 ? 48u : 4u});
  }

  {
    HostObject* w = nullptr;
    ASSERT_EQ(host_.CreateObject(&w), 0u);
    // Properties are set between CreateObject and CreateDone. Read-only is the default, so it has
    // to be turned off here for the writes below.
    host_.SetDword(w, PROP_READ_ONLY, 0);
    host_.SetDword(w, PROP_CREATE_NEW, 1);
    host_.SetDword(w, PROP_HASH_NAMES, 1);
    ASSERT_EQ(host_.SetString(w, PROP_STORE_NAME, path), 0u);
    ASSERT_EQ(host_.CreateDone(w), 0u);
    KeyHandle k = MustOpen(w, nullptr, "types\\all");
    for (const Item& it : items) {
      ASSERT_EQ(Set(w, k, ("v" + std::to_string(it.type)).c_str(), it.type, it.data.data(),
                    static_cast<uint32_t>(it.data.size())),
                0u)
          << it.type;
    }
    // A key with neither values nor children has to survive the reload as well.
    MustOpen(w, nullptr, "types\\empty");
    ASSERT_EQ(Flush(w, 1), 0u);
    // This object is not in objects_, so it is closed by hand, and before the second object loads
    // the file.
    host_.CloseObject(w);
  }

  HostObject* r = nullptr;
  ASSERT_EQ(host_.CreateObject(&r), 0u);
  objects_.push_back(r);
  host_.SetDword(r, PROP_HASH_NAMES, 1);
  ASSERT_EQ(host_.SetString(r, PROP_STORE_NAME, path), 0u);
  ASSERT_EQ(host_.CreateDone(r), 0u);
  KeyHandle k = nullptr;
  ASSERT_EQ(Open(r, &k, nullptr, "types\\all", 0), 0u);
  EXPECT_EQ(ValuesOf(r, k), items.size());
  for (uint32_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    const std::string name = "v" + std::to_string(it.type);
    uint32_t type = 0;
    if (it.reported == 0) {
      uint32_t size = 0;
      // GetAt is asked for the type and fails. Get, asked for neither type nor data, still finds
      // the value by name and gives its size. Using i as the index relies on values keeping the
      // order in which they were set.
      EXPECT_EQ(GetAt(r, &size, k, i, &type, nullptr, 0), ERR_FAILED);
      EXPECT_EQ(Get(r, &size, k, name.c_str(), nullptr, nullptr, 0), 0u);
      EXPECT_EQ(size, 4u);
      continue;
    }
    EXPECT_EQ(Bytes(r, k, name.c_str(), &type), it.data) << it.type;
    EXPECT_EQ(type, it.reported) << it.type;
  }
  KeyHandle empty = nullptr;
  EXPECT_EQ(Open(r, &empty, nullptr, "types\\empty", 0), 0u);
  EXPECT_EQ(NameOf(r, empty, true), "\\root key\\types\\empty");
  // The loaded object is read-only by default.
  const uint32_t v = 1;
  EXPECT_EQ(Set(r, k, "new", 4, &v, 4), ERR_READ_ONLY);
  std::filesystem::remove(path);
}

}  // namespace
