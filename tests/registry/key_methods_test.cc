// The key methods, driven through the method table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "registry_fixture.h"

namespace {

// An object whose start path does not exist: init-done fails the walk and
// leaves no current key.
class NoCurrentKeyTest : public RegistryTest {
 protected:
  HostObject* ObjectWithoutCurrentKey() {
    HostObject* o = nullptr;
    EXPECT_EQ(host_.CreateObject(&o), 0u);
    objects_.push_back(o);
    // Without this, the writing methods could be refused for being read-only, which would hide the
    // missing key. The create call at the end of the test needs it too.
    host_.SetDword(o, PROP_READ_ONLY, 0);
    host_.SetString(o, PROP_KEY_PATH, "missing");
    // CreateDone reports the failed walk, but the object stays usable: its root exists and can be
    // passed as an explicit handle.
    EXPECT_EQ(host_.CreateDone(o), ERR_NOT_FOUND);
    EXPECT_EQ(Data(o)->current_key, nullptr);
    return o;
  }
};

TEST_F(NoCurrentKeyTest, NullHandleWithoutCurrentKeyIsNotInitialisedAndClearsOutputs) {
  HostObject* o = ObjectWithoutCurrentKey();
  // A non-null marker that is never dereferenced. It shows whether a failing call cleared its
  // out-pointer or left it untouched.
  KeyHandle sentinel = reinterpret_cast<KeyHandle>(0x1234);
  KeyHandle k = sentinel;
  EXPECT_EQ(Open(o, &k, nullptr, "x", 1), ERR_NOT_INITIALISED);
  EXPECT_EQ(k, sentinel);  // OpenKey leaves its out-pointer alone
  k = sentinel;
  EXPECT_EQ(Subkey(o, &k, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(k, nullptr);
  k = sentinel;
  EXPECT_EQ(NextKey(o, &k, nullptr), ERR_NOT_INITIALISED);
  EXPECT_EQ(k, nullptr);

  // 99 plays the same part for counts: it is set again before each call, so a 0 afterwards must
  // come from that call.
  uint32_t n = 99;
  EXPECT_EQ(KeyName(o, &n, nullptr, nullptr, 0, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(SubkeyName(o, &n, nullptr, 0, nullptr, 0, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(SubkeyCount(o, &n, nullptr), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(ValueCount(o, &n, nullptr), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(Get(o, &n, nullptr, "v", nullptr, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(GetAt(o, &n, nullptr, 0, nullptr, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  n = 99;
  EXPECT_EQ(ValueName(o, &n, nullptr, 0, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(n, 0u);
  uint32_t v = 1;
  EXPECT_EQ(Set(o, nullptr, "v", 4, &v, 4), ERR_NOT_INITIALISED);
  // SetAt, like the other writing and deleting calls here, has no output to clear, so the return
  // code is all there is to check.
  EXPECT_EQ(SetAt(o, nullptr, 0, 4, &v, 4, 1), ERR_NOT_INITIALISED);
  EXPECT_EQ(DeleteKey(o, nullptr, "x"), ERR_NOT_INITIALISED);
  EXPECT_EQ(DeleteSubkey(o, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(DeleteValue(o, nullptr, "v"), ERR_NOT_INITIALISED);
  EXPECT_EQ(DeleteValueAt(o, nullptr, 0), ERR_NOT_INITIALISED);
  EXPECT_EQ(ClearCurrent(o), 0u);  // nothing to clear
  // A given handle still works.
  KeyHandle made = nullptr;
  EXPECT_EQ(Open(o, &made, Data(o)->root, "x", 1), 0u);
  EXPECT_NE(made, nullptr);
}

TEST_F(RegistryTest, OpenKeyWithoutPathGivesTheKeyItself) {
  KeyHandle a = MustOpen(obj_, nullptr, "a");
  // The cast gives both list elements the type const char*. A bare nullptr next to "" would leave
  // the list without a common type to deduce.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    KeyHandle k = nullptr;
    EXPECT_EQ(Open(obj_, &k, a, path, 0), 0u);
    EXPECT_EQ(k, a);
    EXPECT_EQ(Open(obj_, &k, nullptr, path, 0), 0u);
    EXPECT_EQ(k, Data(obj_)->root);
  }
}

TEST_F(RegistryTest, OpenKeyRefusesMissingKeysAndCreationOnReadOnlyObjects) {
  KeyHandle k = reinterpret_cast<KeyHandle>(0x1234);
  EXPECT_EQ(Open(obj_, &k, nullptr, "nope", 0), ERR_NOT_FOUND);
  // Once the starting key is resolved, a failed open clears the out-pointer. That differs from the
  // case with no current key, where it is left alone.
  EXPECT_EQ(k, nullptr);
  EXPECT_EQ(Data(obj_)->modified, 0u);

  HostObject* ro = NewObject(false);
  k = reinterpret_cast<KeyHandle>(0x1234);
  EXPECT_EQ(Open(ro, &k, nullptr, "nope", 1), ERR_READ_ONLY);
  EXPECT_EQ(k, nullptr);
  // The refusal comes before any key is made, so no partial path stays behind.
  EXPECT_EQ(CountOf(ro, nullptr), 0u);

  EXPECT_EQ(Open(obj_, &k, nullptr, "made", 1), 0u);
  EXPECT_EQ(Data(obj_)->modified, 1u);
}

// Every key in the tree is whole: a name, its three counts, and a subkey
// count equal to its number of children.
void ExpectWholeKeys(TreeNode* key) {
  // The tree is walked with an explicit list of keys still to visit, not by recursion.
  std::vector<TreeNode*> todo{key};
  while (!todo.empty()) {
    TreeNode* k = todo.back();
    todo.pop_back();
    // With no buffer the call gives the stored size. More than 1 means the name has at least one
    // character besides its terminator.
    EXPECT_GT(TreeReadValue(&k->own, nullptr, 0), 1u);
    uint32_t v = 0, subkeys = 0, children = 0;
    // Here v serves only as a buffer; the check is that the property exists and is four bytes
    // long.
    EXPECT_EQ(TreeReadPropValue(k, nullptr, KEY_NAME_HASH, &v, 4), 4u);
    EXPECT_EQ(TreeReadPropValue(k, nullptr, KEY_VALUE_COUNT, &v, 4), 4u);
    EXPECT_EQ(TreeReadPropValue(k, nullptr, KEY_SUBKEY_COUNT, &subkeys, 4), 4u);
    // Children are counted while they are queued, so the stored subkey count is compared with the
    // real sibling chain.
    for (TreeNode* c = k->first_child; c; c = c->next_sibling, ++children) todo.push_back(c);
    EXPECT_EQ(subkeys, children);
  }
}

TEST_F(RegistryTest, OpenKeyOutOfMemoryKeepsEarlierKeysWholeAndLeavesNoHalfKey) {
  // From the nth allocation on every one fails, until the open needs fewer
  // than n: each earlier n must have been a failure.
  uint64_t failed = 0;
  for (uint64_t nth = 1;; ++nth) {
    ASSERT_LT(nth, 1000u) << "the open never succeeds";
    HostObject* o = NewObject();
    // "a" is created before failures begin. It is the earlier key that must stay whole, and it
    // leaves "b" and "c" for the failing open to create.
    MustOpen(o, nullptr, "a");
    host_.FailNthAllocation(nth, true);
    KeyHandle k = reinterpret_cast<KeyHandle>(0x1234);
    const uint32_t rc = Open(o, &k, nullptr, "a\\b\\c", 1);
    // Switched off before the tree is walked and the object closed, so the failures hit the open
    // alone.
    host_.FailNthAllocation(0);
    // Checked after success and failure alike: a key that was begun but not finished would show
    // here as a missing name or count, or as a parent whose count is wrong.
    ExpectWholeKeys(Data(o)->root);
    Close(o);
    if (rc == 0) {
      EXPECT_NE(k, nullptr);
      break;
    }
    ++failed;
    EXPECT_EQ(rc, ERR_NO_MEMORY) << nth;
    EXPECT_EQ(k, nullptr);
  }
  // If the failures never reached the open, the first pass would succeed and the loop would end
  // having tested nothing.
  EXPECT_GE(failed, 2u) << "the failures injected did not reach the open's allocations";
}

TEST_F(RegistryTest, SubkeysByIndexAndSiblings) {
  KeyHandle parent = MustOpen(obj_, nullptr, "p");
  // Braced initialisers run from left to right, so the keys are created as x, y, z, and the index
  // checks below rely on that order.
  KeyHandle kids[3] = {MustOpen(obj_, parent, "x"), MustOpen(obj_, parent, "y"),
                       MustOpen(obj_, parent, "z")};
  for (uint32_t i = 0; i < 3; ++i) {
    KeyHandle k = nullptr;
    EXPECT_EQ(Subkey(obj_, &k, parent, i), 0u);
    EXPECT_EQ(k, kids[i]);
  }
  // 3 is the first index past the end, and 0xFFFFFFFF would turn into -1 if the index were treated
  // as signed.
  for (uint32_t index : {3u, 9u, 10u, 0xFFFFFFFFu}) {
    KeyHandle k = reinterpret_cast<KeyHandle>(0x1234);
    EXPECT_EQ(Subkey(obj_, &k, parent, index), ERR_OUT_OF_RANGE) << index;
    EXPECT_EQ(k, nullptr);
  }
  KeyHandle next = nullptr;
  EXPECT_EQ(NextKey(obj_, &next, kids[0]), 0u);
  EXPECT_EQ(next, kids[1]);
  next = reinterpret_cast<KeyHandle>(0x1234);
  EXPECT_EQ(NextKey(obj_, &next, kids[2]), ERR_NOT_FOUND);
  EXPECT_EQ(next, nullptr);

  EXPECT_EQ(CloseKey(obj_, nullptr), ERR_BAD_HANDLE);
  EXPECT_EQ(CloseKey(obj_, kids[0]), 0u);

  char buf[32] = {};
  uint32_t count = 0;
  EXPECT_EQ(SubkeyName(obj_, &count, parent, 1, buf, sizeof buf, 0), 0u);
  EXPECT_STREQ(buf, "y");
  // The count includes the terminator: one for "y" and one for the zero.
  EXPECT_EQ(count, 2u);
  // The last argument, 1, asks for the full path from the root instead of the key's own name. The
  // path is 13 characters plus the terminator, so it fits the 32-byte buffer.
  EXPECT_EQ(SubkeyName(obj_, &count, parent, 2, buf, sizeof buf, 1), 0u);
  EXPECT_STREQ(buf, "\\root key\\p\\z");
  count = 5;
  EXPECT_EQ(SubkeyName(obj_, &count, parent, 3, buf, sizeof buf, 0), ERR_OUT_OF_RANGE);
  EXPECT_EQ(count, 0u);
}

TEST_F(RegistryTest, DeletingByPathAndByIndexKeepsTheSubkeyCount) {
  KeyHandle p = MustOpen(obj_, nullptr, "p");
  // "one" is given a child so that the delete by path below has to remove a whole subtree, while
  // p's count drops by just one.
  MustOpen(obj_, p, "one\\deep");
  MustOpen(obj_, p, "two");
  EXPECT_EQ(CountOf(obj_, p), 2u);
  EXPECT_EQ(DeleteKey(obj_, p, "one"), 0u);
  EXPECT_EQ(CountOf(obj_, p), 1u);
  // With "two" left alone, 0 is the one valid index; "two" moved down when "one" was deleted.
  EXPECT_EQ(DeleteSubkey(obj_, p, 1), ERR_OUT_OF_RANGE);
  EXPECT_EQ(DeleteSubkey(obj_, p, 0), 0u);
  EXPECT_EQ(CountOf(obj_, p), 0u);
  EXPECT_EQ(DeleteKey(obj_, p, "one"), ERR_NOT_FOUND);
}

TEST_F(RegistryTest, DeletingTheRootMakesAFreshRootTheCurrentKey) {
  MustOpen(obj_, nullptr, "a\\b");
  // An empty path names the starting key itself, here the root.
  ASSERT_EQ(DeleteKey(obj_, Data(obj_)->root, ""), 0u);
  // The root is read again because deleting it replaced the record, and handles taken earlier no
  // longer refer to a live key.
  TreeNode* root = Data(obj_)->root;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Data(obj_)->current_key, root);
  EXPECT_EQ(NameOf(obj_, nullptr), "root key");
  EXPECT_EQ(CountOf(obj_, nullptr), 0u);
  EXPECT_EQ(Data(obj_)->modified, 1u);
}

TEST_F(RegistryTest, DeletingTheCurrentKeyOrAnAncestorMovesItToTheRoot) {
  for (bool by_index : {false, true}) {
    HostObject* o = NewObject();
    KeyHandle leaf = MustOpen(o, nullptr, "a\\b\\c");
    ASSERT_EQ(SetCurrent(o, leaf), 0u);
    KeyHandle a = nullptr;
    // The start is given as the root because a null handle would now mean "c", the current key,
    // which has no child "a".
    ASSERT_EQ(Open(o, &a, Data(o)->root, "a", 0), 0u);
    if (by_index) {
      // Index 0 under "a" is "b". The current key "c" lies below it, so the delete has to notice a
      // current key that is deeper than the key being removed.
      ASSERT_EQ(DeleteSubkey(o, a, 0), 0u);  // removes b and c
    } else {
      ASSERT_EQ(DeleteKey(o, a, "b"), 0u);
    }
    // If the current key were left as it was, it would point at a deleted record, and the next
    // call with a null handle would use it.
    EXPECT_EQ(Data(o)->current_key, Data(o)->root);
    std::string path;
    host_.GetString(o, PROP_KEY_PATH, &path);
    EXPECT_EQ(path, "\\root key");
    // A null handle now works on the root.
    EXPECT_EQ(CountOf(o, nullptr), 1u);
  }
}

TEST_F(RegistryTest, ReadOnlyObjectsRefuseEveryKeyChange) {
  KeyHandle p = MustOpen(obj_, nullptr, "p");
  MustOpen(obj_, p, "c");
  ASSERT_EQ(SetDword(obj_, p, "v", 1), 0u);
  // The tree is built first, since creating keys and values would be refused after this.
  SetReadOnly(obj_, true);
  EXPECT_EQ(DeleteKey(obj_, p, "c"), ERR_READ_ONLY);
  EXPECT_EQ(DeleteSubkey(obj_, p, 0), ERR_READ_ONLY);
  // Choosing the current key is still allowed on a read-only object. It is needed here because
  // ClearCurrent takes no handle and works on the current key.
  ASSERT_EQ(SetCurrent(obj_, p), 0u);
  EXPECT_EQ(ClearCurrent(obj_), ERR_READ_ONLY);
  EXPECT_EQ(CountOf(obj_, p), 1u);
  EXPECT_EQ(ValuesOf(obj_, p), 1u);
}

TEST_F(RegistryTest, ClearCurrentKeyRemovesChildrenAndValues) {
  KeyHandle p = MustOpen(obj_, nullptr, "p");
  MustOpen(obj_, p, "c1\\deeper");
  MustOpen(obj_, p, "c2");
  for (const char* n : {"v1", "v2", "v3"}) ASSERT_EQ(SetDword(obj_, p, n, 5), 0u);
  ASSERT_EQ(SetCurrent(obj_, p), 0u);
  // Reset so that the 1 checked below comes from the clear and not from building the tree.
  Data(obj_)->modified = 0;
  ASSERT_EQ(ClearCurrent(obj_), 0u);
  EXPECT_EQ(CountOf(obj_, p), 0u);
  EXPECT_EQ(ValuesOf(obj_, p), 0u);
  // The stored counts and the actual lists are checked separately, as one could be reset without
  // the other.
  EXPECT_EQ(p->first_child, nullptr);
  EXPECT_EQ(FirstValueRecord(p), nullptr);
  EXPECT_EQ(Data(obj_)->modified, 1u);
  // The key itself is intact and takes new values.
  EXPECT_EQ(SetDword(obj_, nullptr, "again", 1), 0u);
  EXPECT_EQ(NameOf(obj_, p), "p");
}

TEST_F(RegistryTest, SetCurrentKeyAcceptsOnlyKeysOfThisTree) {
  HostObject* other = NewObject();
  KeyHandle foreign = MustOpen(other, nullptr, "f");
  // The handle is a valid key, but it belongs to the other object's tree, so membership is what
  // gets tested.
  EXPECT_EQ(SetCurrent(obj_, foreign), ERR_BAD_PARAMETER);
  // Null is refused here, although elsewhere it stands for the current key.
  EXPECT_EQ(SetCurrent(obj_, nullptr), ERR_BAD_PARAMETER);
  KeyHandle mine = MustOpen(obj_, nullptr, "a\\b");
  EXPECT_EQ(SetCurrent(obj_, mine), 0u);
  EXPECT_EQ(Data(obj_)->current_key, mine);
  std::string path;
  ASSERT_EQ(host_.GetString(obj_, PROP_KEY_PATH, &path), 0u);
  // The key path property follows the current key and is given in full, starting with the root's
  // own name.
  EXPECT_EQ(path, "\\root key\\a\\b");
  EXPECT_EQ(SetCurrent(obj_, Data(obj_)->root), 0u);
}

TEST_F(RegistryTest, SetCurrentKeyByNameLooksOnlyAtChildrenOfTheRoot) {
  KeyHandle top = MustOpen(obj_, nullptr, "top");
  MustOpen(obj_, top, "inner");
  // "inner" exists, but one level too deep. The next call shows that spelling out its path does
  // not help, because the name is not split into steps.
  EXPECT_EQ(SetCurrentByName(obj_, "\\inner"), ERR_NOT_FOUND);
  EXPECT_EQ(SetCurrentByName(obj_, "top\\inner"), ERR_NOT_FOUND);
  EXPECT_EQ(SetCurrentByName(obj_, nullptr), ERR_NOT_FOUND);
  // One leading separator is accepted, and it may be a forward slash.
  EXPECT_EQ(SetCurrentByName(obj_, "/top"), 0u);
  EXPECT_EQ(Data(obj_)->current_key, top);
  std::string path;
  host_.GetString(obj_, PROP_KEY_PATH, &path);
  EXPECT_EQ(path, "\\root key\\top");
}

}  // namespace
