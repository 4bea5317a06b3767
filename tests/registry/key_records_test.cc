// Key records, path walks, name lookup and path texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

// Checks the key side of the registry by two routes: calls through the method table, and direct
// reads of the tree nodes and properties beneath. The helpers at the top flatten a node's
// properties or children into vectors, so that content and order are compared in one step. Key
// creation, path splitting, name comparison, path texts and very deep trees each have tests of
// their own. The name-comparison test swaps a global import slot and must put it back, since later
// tests share it.
std::vector<PropId> PropIds(TreeNode* key) {
  std::vector<PropId> ids;
  // Stepping once past the PID_OWN_VALUE property keeps the key's own name record out of the list.
  for (TreeProp* p = TreeNextProp(TreeFindProp(key, nullptr, PID_OWN_VALUE)); p != nullptr;
       p = TreeNextProp(p)) {
    ids.push_back(TreePropId(p));
  }
  return ids;
}

// Expects all four bytes to be read; the odd start value keeps an unwritten result from passing as
// a count of 0.
uint32_t ReadDword(TreeNode* key, PropId id) {
  uint32_t v = 0xDEADBEEF;
  EXPECT_EQ(TreeReadPropValue(key, nullptr, id, &v, 4), 4u);
  return v;
}

// Names come in sibling order, read from each child's own property. The buffer is zeroed anew for
// each child, so a read that writes nothing yields an empty string and not the previous name.
std::vector<std::string> ChildNames(TreeNode* key) {
  std::vector<std::string> names;
  for (TreeNode* c = TreeGetFirstChild(key, nullptr, 0); c != nullptr;
       c = TreeGetNextSibling(c, nullptr)) {
    char buf[300] = {};
    TreeReadValue(&c->own, buf, sizeof buf);
    names.push_back(buf);
  }
  return names;
}

TEST_F(RegistryTest, KeyRecordsCarryNameHashCountsAndSlotNumbers) {
  TreeNode* root = Data(obj_)->root;
  EXPECT_EQ(TreePropId(&root->own), 0x28640000u);
  EXPECT_EQ(NameOf(obj_, root), "root key");

  KeyHandle a = MustOpen(obj_, nullptr, "alpha");
  KeyHandle b = MustOpen(obj_, nullptr, "beta");
  EXPECT_EQ(TreePropId(&a->own), 0x28640000u);  // slot 0, unique among siblings
  // The low half of the id is the slot number: 0 for "alpha", 1 for "beta".
  EXPECT_EQ(TreePropId(&b->own), 0x28640001u);
  EXPECT_EQ(PropIds(a), (std::vector<PropId>{0x0964FFFF, 0x0964FFFE, 0x0964FFFD}));
  EXPECT_EQ(ReadDword(a, 0x0964FFFF), NameHash("alpha"));
  EXPECT_EQ(ReadDword(a, 0x0964FFFE), 0u);
  EXPECT_EQ(ReadDword(a, 0x0964FFFD), 0u);
  // This property counts direct subkeys: 2 on the root for "alpha" and "beta", 0 on the childless
  // "alpha" above.
  EXPECT_EQ(ReadDword(root, 0x0964FFFE), 2u);
  // Value records come after the key's own three properties.
  ASSERT_EQ(SetDword(obj_, a, "v", 7), 0u);
  // Three own properties plus the hash, name and data of "v" make 6.
  EXPECT_EQ(PropIds(a).size(), 6u);
  EXPECT_EQ(TreePropId(FirstValueRecord(a)), 0x09640002u);
}

TEST_F(RegistryTest, NewKeyAfterDeletionGetsAFreeSlotNumber) {
  MustOpen(obj_, nullptr, "a");
  MustOpen(obj_, nullptr, "b");
  MustOpen(obj_, nullptr, "c");
  ASSERT_EQ(DeleteKey(obj_, nullptr, "a"), 0u);
  // The count is 2 again, and slot 2 belongs to "c".
  KeyHandle d = nullptr;
  // Numbering by the child count would give "d" slot 2, the same id as "c".
  ASSERT_EQ(Open(obj_, &d, nullptr, "d", 1), 0u);
  KeyHandle e = nullptr;
  ASSERT_EQ(Open(obj_, &e, nullptr, "e", 1), 0u);
  std::vector<uint32_t> ids;
  for (TreeNode* c = Data(obj_)->root->first_child; c; c = c->next_sibling) ids.push_back(c->own.id);
  ASSERT_EQ(ids.size(), 4u);
  for (size_t i = 0; i < ids.size(); ++i)
    for (size_t j = i + 1; j < ids.size(); ++j) EXPECT_NE(ids[i], ids[j]);
  // Sibling order follows creation, whichever slot number a new key received.
  EXPECT_EQ(ChildNames(Data(obj_)->root), (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_F(RegistryTest, CreatingAPathMakesOneKeyPerSegmentAndFindsItAgain) {
  KeyHandle c = MustOpen(obj_, nullptr, "a\\b\\c");
  TreeNode* root = Data(obj_)->root;
  ASSERT_EQ(ChildNames(root), std::vector<std::string>{"a"});
  TreeNode* a = root->first_child;
  ASSERT_EQ(ChildNames(a), std::vector<std::string>{"b"});
  ASSERT_EQ(ChildNames(a->first_child), std::vector<std::string>{"c"});
  EXPECT_EQ(a->first_child->first_child, c);
  KeyHandle again = nullptr;
  // With create 0 a missing segment would be an error, so success shows that the first call linked
  // all three keys.
  EXPECT_EQ(Open(obj_, &again, nullptr, "a\\b\\c", 0), 0u);
  EXPECT_EQ(again, c);
}

// How a path splits into segments, shown by the key each walk creates.
TEST_F(RegistryTest, PathSegmentsSplitAtBackslashFirstAndSkipEmptyOnes) {
  struct Case {
    const char* path;
    std::vector<std::string> chain;  // names from the start key down
  };
  const Case cases[] = {
      {"\\lead\\x", {"lead", "x"}},
      {"/slash/y", {"slash", "y"}},
      {"dbl\\\\z\\", {"dbl", "z"}},
      {"tr//w/", {"tr", "w"}},
  };
  for (const Case& c : cases) {
    // A new object for each row keeps keys of earlier rows from hiding a wrong split.
    HostObject* o = NewObject();
    KeyHandle k = nullptr;
    ASSERT_EQ(Open(o, &k, nullptr, c.path, 1), 0u) << c.path;
    std::vector<std::string> chain;
    // Climbs from the returned key to the root and inserts at the front, so the chain reads top
    // down without the root's name.
    for (TreeNode* n = k; n != Data(o)->root; n = n->parent) chain.insert(chain.begin(), NameOf(o, n));
    EXPECT_EQ(chain, c.chain) << c.path;
  }
  // DeleteKey takes the path as given: before the last '\' a '/' belongs to
  // the segment, after it '/' separates.
  HostObject* o = NewObject();
  KeyHandle seg = MustOpen(o, nullptr, "m/n");  // OpenKey reads '/' as '\'
  ASSERT_EQ(NameOf(o, seg), "n");
  TreeNode* root = Data(o)->root;
  KeyHandle mixed = nullptr;
  // CreateKeyRecord takes the name as one segment, which allows a key named "p/q"; opening that
  // path would make "p" and "q".
  ASSERT_NE(CreateKeyRecord(root, "p/q", 0), nullptr);
  // "r" does not exist yet, so the delete must report a missing key.
  EXPECT_EQ(DeleteKey(o, nullptr, "p/q\\r"), ERR_NOT_FOUND);
  ASSERT_NE(CreateKeyRecord(FindChildKey(0, root, "p/q", 0), "r", 0), nullptr);
  ASSERT_NE(mixed = CreateKeyRecord(FindChildKey(0, root, "p/q", 0)->first_child, "s", 0),
            nullptr);
  ASSERT_NE(CreateKeyRecord(mixed, "t", 0), nullptr);
  // The last '\' stands before "r", so "p/q" stays one name while "r/s/t" splits into three. Only
  // "t" is removed, and mixed, which is "s", can still be read below.
  EXPECT_EQ(DeleteKey(o, nullptr, "p/q\\r/s/t"), 0u);
  EXPECT_TRUE(ChildNames(mixed).empty());
}

// "abc" is created before "ab", so a lookup that accepted a prefix would meet the wrong key first.
// "a" is a prefix of both and must match neither.
TEST_F(RegistryTest, LookupMatchesWholeNamesOnly) {
  for (bool hash : {false, true}) {
    HostObject* o = NewObject(true, hash);
    KeyHandle abc = MustOpen(o, nullptr, "abc");
    KeyHandle ab = MustOpen(o, nullptr, "ab");
    KeyHandle found = nullptr;
    EXPECT_EQ(Open(o, &found, nullptr, "ab", 0), 0u);
    EXPECT_EQ(found, ab) << hash;
    EXPECT_EQ(Open(o, &found, nullptr, "abc", 0), 0u);
    EXPECT_EQ(found, abc) << hash;
    EXPECT_EQ(Open(o, &found, nullptr, "a", 0), ERR_NOT_FOUND) << hash;
    // A failed open clears the handle, which still held "abc" from the lookup before.
    EXPECT_EQ(found, nullptr);
  }
}

// Host comparisons for the name tests: every text equal, none equal, and
// letters in any case. Each fails the test when handed a null text.
int32_t VELMAR_CALL HostAllEqual(const char* a, uint32_t, uint32_t, const char* b, uint32_t, uint32_t, uint32_t) {
  EXPECT_TRUE(a != nullptr && b != nullptr);
  return 0;
}
int32_t VELMAR_CALL HostNoneEqual(const char* a, uint32_t, uint32_t, const char* b, uint32_t, uint32_t, uint32_t) {
  EXPECT_TRUE(a != nullptr && b != nullptr);
  return -1;
}
int32_t VELMAR_CALL HostAnyCase(const char* a, uint32_t an, uint32_t, const char* b, uint32_t bn, uint32_t, uint32_t) {
  EXPECT_TRUE(a != nullptr && b != nullptr);
  if (an != bn) return -1;
  for (uint32_t i = 0; i < an; ++i) {
    // Setting bit 0x20 folds ASCII case: 'A' is 0x41 and becomes 0x61, 'a'. It also folds some
    // pairs that are not letters, so it suits only the letter names used here.
    if ((a[i] | 0x20) != (b[i] | 0x20)) return -1;
  }
  return 0;
}

TEST_F(RegistryTest, NamesMatchWhenEqualByteForByteOrWhenTheHostSaysSo) {
  const HostFn saved = g_imp_compare_text;
  struct Case {
    HostFn host;
    const char* a;
    const char* b;
    bool match;
  };
  // Equal bytes match even when the host denies it, and the host can only add matches. A null text
  // equals only another null, and the host functions would fail the test if they were handed one.
  const Case cases[] = {
      {nullptr, "abc", "abc", true},
      {nullptr, "abc", "abd", false},
      {reinterpret_cast<HostFn>(&HostAllEqual), "abc", "xyz", true},
      {reinterpret_cast<HostFn>(&HostNoneEqual), "abc", "abc", true},
      {reinterpret_cast<HostFn>(&HostNoneEqual), "abc", "abd", false},
      {reinterpret_cast<HostFn>(&HostAnyCase), "ABC", "abc", true},
      {reinterpret_cast<HostFn>(&HostAnyCase), "abc", "abd", false},
      {reinterpret_cast<HostFn>(&HostAllEqual), nullptr, "a", false},
      {reinterpret_cast<HostFn>(&HostAllEqual), nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    g_imp_compare_text = c.host;
    // The message replaces null names with a word, since streaming a null char pointer is not
    // allowed.
    EXPECT_EQ(CompareNames(c.a, c.b, 3) == 0, c.match) << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
  }
  // Without a host's say, the first differing pair decides, as signed bytes.
  g_imp_compare_text = nullptr;
  // As a signed byte 0x80 is -128, below 'c' at 99; read as unsigned it would be 128 and the
  // result would turn round.
  EXPECT_LT(CompareNames("ab\x80", "abc", 3), 0);
  EXPECT_GT(CompareNames("abd", "abc", 3), 0);

  // A lookup takes the first sibling the host calls equal.
  g_imp_compare_text = reinterpret_cast<HostFn>(&HostAnyCase);
  HostObject* o = NewObject(true, false);
  MustOpen(o, nullptr, "other");
  KeyHandle lower = MustOpen(o, nullptr, "area");
  KeyHandle found = nullptr;
  EXPECT_EQ(Open(o, &found, nullptr, "AREA", 0), 0u);
  EXPECT_EQ(found, lower);
  g_imp_compare_text = saved;
}

// A host that calls every text equal is asked only about names of the
// wanted length: a shorter or longer stored name is never found.
TEST_F(RegistryTest, NamesOfAnotherLengthAreNotFoundWhateverTheHostSays) {
  const HostFn saved = g_imp_compare_text;
  g_imp_compare_text = reinterpret_cast<HostFn>(&HostAllEqual);
  HostObject* o = NewObject(true, false);
  KeyHandle k = MustOpen(o, nullptr, "ab");
  ASSERT_EQ(SetDword(o, k, "cd", 1), 0u);
  for (const char* other : {"a", "abc"}) {
    KeyHandle found = nullptr;
    EXPECT_EQ(Open(o, &found, nullptr, other, 0), ERR_NOT_FOUND) << other;
    uint32_t size = 0;
    const char* value = other[1] == 0 ? "c" : "cde";
    EXPECT_EQ(Get(o, &size, k, value, nullptr, nullptr, 0), ERR_NOT_FOUND) << value;
  }
  g_imp_compare_text = saved;
}

TEST_F(RegistryTest, WithHashingAChildWithoutHashIsNeverFound) {
  HostObject* o = NewObject(true, true);
  KeyHandle k = MustOpen(o, nullptr, "k");
  // Removes only the hash property; the key stays linked under the root with its name intact.
  ASSERT_EQ(TreeDeleteProp(k, nullptr, TreeFindProp(k, nullptr, KEY_NAME_HASH)), 1);
  KeyHandle found = nullptr;
  EXPECT_EQ(Open(o, &found, nullptr, "k", 0), ERR_NOT_FOUND);
  // Without hashing the name alone decides.
  EXPECT_EQ(FindChildKey(0, Data(o)->root, "k", 0), k);
}

// The two names have 300 characters and differ only in the last, so comparing a shortened copy
// would merge them. MustOpen creates what it cannot find, hence the final count of 2 also proves
// that the repeated open added no key.
TEST_F(RegistryTest, NamesLongerThanTheReadBufferAreFoundAgain) {
  const std::string long_name(300, 'n');
  std::string other = long_name;
  other.back() = 'x';
  KeyHandle first = MustOpen(obj_, nullptr, long_name.c_str());
  KeyHandle second = MustOpen(obj_, nullptr, other.c_str());
  EXPECT_NE(first, second);
  EXPECT_EQ(MustOpen(obj_, nullptr, long_name.c_str()), first);
  EXPECT_EQ(CountOf(obj_, nullptr), 2u);
}

TEST_F(RegistryTest, FullPathTextIsRootFirstAndCutOrRefusedWhenShort) {
  TreeNode* root = Data(obj_)->root;
  KeyHandle a = MustOpen(obj_, nullptr, "a");
  KeyHandle bc = MustOpen(obj_, a, "bc");
  uint32_t count = 0;
  EXPECT_EQ(KeyPathText(root, &count, nullptr, 0, 1), 0u);
  // Sizes include the terminator: a backslash, the 8 characters of "root key" and the zero make
  // 10. "\a" brings it to 12, and "\bc" to 15.
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(NameOf(obj_, root, true), "\\root key");
  EXPECT_EQ(KeyPathText(a, &count, nullptr, 0, 1), 0u);
  EXPECT_EQ(count, 12u);
  EXPECT_EQ(NameOf(obj_, bc, true), "\\root key\\a\\bc");

  struct Case {
    uint32_t capacity;
    uint32_t rc;
    uint32_t count;
    const char* text;  // null: not checked
  };
  // The path up to "a" takes 11 characters. Capacity 14 leaves 3 bytes, enough for "\b" and the
  // terminator, so the last name is cut; 13 leaves 2 and is refused.
  const Case cases[] = {
      {2, ERR_BUFFER_TOO_SMALL, 0, nullptr},
      {12, ERR_BUFFER_TOO_SMALL, 0, nullptr},  // "a" leaves 2 bytes for "\bc"
      {13, ERR_BUFFER_TOO_SMALL, 0, nullptr},
      {14, 0, 14, "\\root key\\a\\b"},        // the last name is cut
      {15, 0, 15, "\\root key\\a\\bc"},
      {40, 0, 15, "\\root key\\a\\bc"},
  };
  for (const Case& c : cases) {
    char buf[64];
    // Filling with 'Z' exposes a missing terminator, and the odd count shows that a refusal really
    // writes 0.
    std::memset(buf, 'Z', sizeof buf);
    count = 77;
    EXPECT_EQ(KeyPathText(bc, &count, buf, c.capacity, 1), c.rc) << c.capacity;
    EXPECT_EQ(count, c.count) << c.capacity;
    if (c.text) {
      EXPECT_STREQ(buf, c.text) << c.capacity;
    }
  }
  // Null key, full: the empty text.
  char one[4] = "xyz";
  EXPECT_EQ(KeyPathText(nullptr, &count, one, sizeof one, 1), 0u);
  // Even the empty text counts its terminator.
  EXPECT_EQ(count, 1u);
}

TEST_F(RegistryTest, KeyNameCutToTheBufferReportsTheCapacity) {
  KeyHandle k = MustOpen(obj_, nullptr, "longname");
  char buf[5] = {};
  uint32_t count = 0;
  EXPECT_EQ(KeyName(obj_, &count, k, buf, sizeof buf, 0), 0u);
  // A cut name is still a success: "long" and its terminator fill the 5 bytes. The query below
  // reports the full 9, so a caller can detect a cut only by asking for the size first.
  EXPECT_EQ(count, 5u);
  EXPECT_STREQ(buf, "long");
  EXPECT_EQ(KeyName(obj_, &count, k, nullptr, 0, 0), 0u);
  EXPECT_EQ(count, 9u);
}

TEST_F(RegistryTest, CopyModeSlashNormalisationUsesAndReleasesAHostBlock) {
  char text[] = "a/b\\c";
  char* p = text;
  // Mode 0 leaves the caller's text alone and points p at a new block, which the caller must
  // release with HostFree or TearDown finds a live block.
  ASSERT_EQ(NormaliseSlashes(obj_, &p, 0), 0u);
  ASSERT_NE(p, text);
  EXPECT_STREQ(p, "a\\b\\c");
  EXPECT_STREQ(text, "a/b\\c");
  HostFree(obj_, p);

  char plain[] = "a\\b";
  p = plain;
  ASSERT_EQ(NormaliseSlashes(obj_, &p, 0), 0u);
  // Without a '/' there is nothing to change, so p keeps pointing at the caller's text and must
  // not be freed.
  EXPECT_EQ(p, plain);
  ASSERT_EQ(NormaliseSlashes(obj_, &p, 1), 0u);

  // A failed block: OpenKey reports it with a null key and creates nothing.
  host_.FailNthAllocation(1);
  // Starting from a valid key shows that the failed open itself writes the null.
  KeyHandle k = Data(obj_)->root;
  EXPECT_EQ(Open(obj_, &k, nullptr, "x/y", 1), ERR_NO_MEMORY);
  EXPECT_EQ(k, nullptr);
  host_.FailNthAllocation(0);
  EXPECT_EQ(CountOf(obj_, nullptr), 0u);
}

TEST_F(RegistryTest, DeepTreesNeedNoRecursion) {
  // Deep enough that a walk recursing per level would exhaust the stack.
  const int depth = 100000;
  std::string path;
  path.reserve(depth * 2);
  // Each level adds two characters, and the trailing backslash creates no extra key.
  for (int i = 0; i < depth; ++i) path += "k\\";
  KeyHandle deepest = MustOpen(obj_, nullptr, path.c_str());
  ASSERT_NE(deepest, nullptr);
  EXPECT_EQ(IsInSubtree(Data(obj_)->root, deepest), 1);
  EXPECT_EQ(IsInSubtree(deepest, Data(obj_)->root), 0);
  // A key does not count as part of its own subtree.
  EXPECT_EQ(IsInSubtree(deepest, deepest), 0);
  ASSERT_EQ(SetCurrent(obj_, deepest), 0u);  // refreshes the key path text
  uint32_t count = 0;
  EXPECT_EQ(KeyName(obj_, &count, deepest, nullptr, 0, 1), 0u);
  // 10 bytes for "\root key" with its terminator plus 2 for every "\k" give 200010.
  EXPECT_EQ(count, 10u + 2u * depth);

  HostObject* dst = NewObject();
  // Copying must cope with the same depth, as must closing both objects in TearDown.
  ASSERT_EQ(CopyKey(obj_, Data(obj_)->root, dst, nullptr), 0u);
  KeyHandle copied = nullptr;
  EXPECT_EQ(Open(dst, &copied, nullptr, path.c_str(), 0), 0u);
  EXPECT_NE(copied, nullptr);
}

}  // namespace
