// Every method that changes the tree must mark the registry modified, or
// its change never reaches the store: each case loads a writable image with
// write-back on, changes it through one method, closes the object without
// an explicit flush and reloads the image from the store.
#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

// Runs a table of single changes against the module. For each, it builds the same small image in
// its own named store, reopens that store, makes the change, closes the object, then loads the
// store again and compares a text dump with the expected one. Dump and Key go through the same
// method slots as the changes, so the comparison sees what a caller would see. The change must
// stay the only one made on the reopened object: a second one could mark the registry modified and
// hide a method that doesn't.
class LostWrite : public ModuleTest {
 public:  // the cases below are plain functions over the fixture
  using ModuleTest::host;
  using ModuleTest::OpenKeyPath;
  using ModuleTest::SetDwordValue;

  // "path: name=value ..." per key, depth first, in the registry's order.
  std::string Dump(HostObject* obj) {
    std::string out;
    std::vector<std::pair<KeyHandle, std::string>> stack;
    KeyHandle root = nullptr;
    // The empty path opens the root itself, which the dump shows as [].
    EXPECT_EQ(OpenKeyPath(obj, &root, "", 0), 0u);
    stack.push_back({root, ""});
    while (!stack.empty()) {
      auto [key, path] = stack.back();
      stack.pop_back();
      out += "[" + path + "]";
      uint32_t n = 0;
      EXPECT_EQ(host.Call<GetValueCountFn>(obj, MethodSlot::GetValueCount, &n, key), 0u);
      for (uint32_t i = 0; i < n; ++i) {
        char name[64] = {};
        // Four bytes are asked for and printed as a number, so Dump suits DWORD values only.
        uint32_t size = 0, type = 0, v = 0;
        EXPECT_EQ(host.Call<GetValueNameFn>(obj, MethodSlot::GetValueName, &size, key, i, name, 64u), 0u);
        EXPECT_EQ(host.Call<GetValueByIndexFn>(obj, MethodSlot::GetValueByIndex, &size, key, i, &type,
                                               static_cast<void*>(&v), 4u), 0u);
        out += " " + std::string(name) + "=" + std::to_string(v);
      }
      out += "\n";
      std::vector<std::pair<KeyHandle, std::string>> children;
      KeyHandle c = nullptr;
      uint32_t rc = host.Call<GetSubkeyFn>(obj, MethodSlot::GetSubkey, &c, key, 0u);
      // Stops at a non-zero result or a null handle, whichever tells that there are no more
      // siblings. An early failure isn't reported here; it shows as keys lacking from the text.
      while (rc == 0 && c) {
        char name[64] = {};
        uint32_t size = 0;
        EXPECT_EQ(host.Call<GetKeyNameFn>(obj, MethodSlot::GetKeyName, &size, c, name, 64u, 0u), 0u);
        children.push_back({c, path + "\\" + name});
        KeyHandle next = nullptr;
        rc = host.Call<GetNextKeyFn>(obj, MethodSlot::GetNextKey, &next, c);
        c = next;
      }
      // Pushed last to first so that the first child is popped next: with a and c under the root,
      // a comes out first, and its child b is pushed above c and printed before it.
      for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
    return out;
  }

  // Looks up a key that must exist: the last argument is 0, where the calls that make keys pass 1.
  KeyHandle Key(HostObject* obj, const char* path) {
    KeyHandle k = nullptr;
    EXPECT_EQ(OpenKeyPath(obj, &k, path, 0), 0u) << path;
    return k;
  }
};

TEST_F(LostWrite, EveryTreeChangeReachesTheStoreAtClose) {
  using Change = uint32_t (*)(LostWrite&, HostObject*);
  struct Case {
    const char* method;
    // A plain function pointer can't carry captures, so the fixture and the object come in as
    // parameters.
    Change change;
    // The whole tree, not just the changed key, so a change that also harms its neighbours fails
    // too.
    std::string expected;
  } cases[] = {
      {"create key", [](LostWrite& t, HostObject* o) { KeyHandle k; return t.OpenKeyPath(o, &k, "new", 1); },
       "[]\n[\\a] x=1 y=2 z=3\n[\\a\\b]\n[\\c]\n[\\new]\n"},
      {"delete key",
       [](LostWrite& t, HostObject* o) {
         return t.host.Call<DeleteKeyFn>(o, MethodSlot::DeleteKey, static_cast<KeyHandle>(nullptr), "c");
       },
       "[]\n[\\a] x=1 y=2 z=3\n[\\a\\b]\n"},
      {"delete subkey",
       [](LostWrite& t, HostObject* o) { return t.host.Call<DeleteSubkeyFn>(o, MethodSlot::DeleteSubkey, t.Key(o, "a"), 0u); },
       "[]\n[\\a] x=1 y=2 z=3\n[\\c]\n"},
      {"new value", [](LostWrite& t, HostObject* o) { return t.SetDwordValue(o, t.Key(o, "c"), "w", 9); },
       "[]\n[\\a] x=1 y=2 z=3\n[\\a\\b]\n[\\c] w=9\n"},
      {"overwrite value", [](LostWrite& t, HostObject* o) { return t.SetDwordValue(o, t.Key(o, "a"), "y", 7); },
       "[]\n[\\a] x=1 y=7 z=3\n[\\a\\b]\n[\\c]\n"},
      {"overwrite value by index",
       [](LostWrite& t, HostObject* o) {
         const uint32_t v = 8;
         // Indexes count from 0, so 2 is z, the third value made: z=3 becomes z=8.
         return t.host.Call<SetValueByIndexFn>(o, MethodSlot::SetValueByIndex, t.Key(o, "a"), 2u, 4u,
                                               static_cast<const void*>(&v), 4u, 0u);
       },
       "[]\n[\\a] x=1 y=2 z=8\n[\\a\\b]\n[\\c]\n"},
      {"delete value by name",
       [](LostWrite& t, HostObject* o) { return t.host.Call<DeleteValueFn>(o, MethodSlot::DeleteValue, t.Key(o, "a"), "y"); },
       "[]\n[\\a] x=1 z=3\n[\\a\\b]\n[\\c]\n"},
      {"delete value by index",
       [](LostWrite& t, HostObject* o) {
         return t.host.Call<DeleteValueByIndexFn>(o, MethodSlot::DeleteValueByIndex, t.Key(o, "a"), 0u);
       },
       "[]\n[\\a] y=2 z=3\n[\\a\\b]\n[\\c]\n"},
      {"clear",
       [](LostWrite& t, HostObject* o) {
         // Clearing takes no key argument and works on the current key, so a must be selected
         // first. It empties a of its values and of b, but a itself stays.
         const uint32_t rc = t.host.Call<SetCurrentKeyFn>(o, MethodSlot::SetCurrentKey, t.Key(o, "a"));
         return rc ? rc : t.host.Call<ClearCurrentKeyFn>(o, MethodSlot::ClearCurrentKey);
       },
       "[]\n[\\a]\n[\\c]\n"},
      {"copy",
       [](LostWrite& t, HostObject* o) {
         // Source and target lie in one object. The subkey goes along with the values, so c gets
         // its own b.
         return t.host.Call<CopyKeyToFn>(o, MethodSlot::CopyKeyTo, t.Key(o, "a"), o, t.Key(o, "c"));
       },
       "[]\n[\\a] x=1 y=2 z=3\n[\\a\\b]\n[\\c] x=1 y=2 z=3\n[\\c\\b]\n"},
      {"copy by path",  // into the current key, here the root key
       [](LostWrite& t, HostObject* o) { return t.host.Call<CopyPathToFn>(o, MethodSlot::CopyPathTo, "a", o); },
       "[] x=1 y=2 z=3\n[\\a] x=1 y=2 z=3\n[\\a\\b]\n[\\c]\n[\\b]\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name of its own for each case (mem:lost0, mem:lost1 and so on) keeps one case's image out
    // of the next.
    const std::string store = "mem:lost" + std::to_string(n++);
    uint32_t rc = 1;
    HostObject* base = MakeWritable(store, &rc);
    ASSERT_EQ(rc, 0u);
    KeyHandle a = nullptr, k = nullptr;
    // The expected texts rely on this order. Siblings are listed as they were made, not by name:
    // "copy by path" puts the new b after c.
    ASSERT_EQ(OpenKeyPath(base, &a, "a", 1), 0u);
    ASSERT_EQ(OpenKeyPath(base, &k, "a\\b", 1), 0u);
    ASSERT_EQ(OpenKeyPath(base, &k, "c", 1), 0u);
    for (auto [name, v] : {std::pair{"x", 1u}, {"y", 2u}, {"z", 3u}}) ASSERT_EQ(SetDwordValue(base, a, name, v), 0u);
    ASSERT_EQ(host.CloseObject(base), 0u);

    HostObject* obj = Make(
        [&](HostObject* o) {
          EXPECT_EQ(host.SetDword(o, PROP_READ_ONLY, 0), 0u);
          EXPECT_EQ(host.SetDword(o, PROP_WRITE_BACK, 1), 0u);
          EXPECT_EQ(host.SetString(o, PROP_STORE_NAME, store), 0u);
        },
        &rc);
    ASSERT_EQ(rc, 0u) << c.method;
    ASSERT_EQ(c.change(*this, obj), 0u) << c.method;
    ASSERT_EQ(host.CloseObject(obj), 0u) << c.method;

    // Dumping obj before its close would show the change even if it was never written; only a new
    // object proves what the store holds.
    HostObject* again = MakeLoading(store, &rc);
    ASSERT_EQ(rc, 0u) << c.method;
    EXPECT_EQ(Dump(again), c.expected) << c.method;
    host.CloseObject(again);
  }
}

}  // namespace
