// Registry objects driven through hostkit as a client drives them: create,
// set properties, init-done, methods, flush, close, reload.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "serial/serial.h"

namespace {

using hostkit::StoreOp;

// Follows registry objects from creation to close and checks result codes, store traffic and leaks
// at each stage. Properties set before init-done decide whether the tree starts fresh or is
// loaded; value changes then mark the tree modified, and flush or close writes it back through a
// store that is either the client's or opened from a name. Failures are injected through switches
// on the shared host, which stay set until cleared, so tests arm them late and reset them early.
// Named memory stores also outlive the object that made them, which lets one object write an image
// and another load it.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Ignores the call's result: the buffer starts zeroed, so a failed call that writes nothing gives
// an empty string. A null key stands for the object's current key.
std::string ReadName(hostkit::Host& host, HostObject* obj, KeyHandle key) {
  char buf[300] = {};
  uint32_t count = 0;
  host.Call<GetKeyNameFn>(obj, MethodSlot::GetKeyName, &count, key, static_cast<char*>(buf),
                          static_cast<uint32_t>(sizeof buf), 1u);
  return buf;
}

TEST_F(ModuleTest, InitSetsDefaultsAndNoTreeYet) {
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  // Starts at a value that is not a default, so a getter that succeeds without writing is noticed.
  uint32_t v = 99;
  EXPECT_EQ(host.GetDword(obj, PROP_READ_ONLY, &v), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(host.GetDword(obj, PROP_WRITE_BACK, &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(host.GetDword(obj, PROP_LOAD_FROM_STORE, &v), 0u);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(Data(obj)->root, nullptr);
  EXPECT_TRUE(host.marks().empty());
}

// Init-done is never run here, so adopting the parent and switching loading on must both happen
// during creation. The host is told with a mark on the store property.
TEST_F(ModuleTest, InitBelowStoreAdoptsItAsStoreAndLoads) {
  HostObject* store = host.CreateMemoryStore();
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj, store), 0u);
  void* p = nullptr;
  EXPECT_EQ(host.GetPointer(obj, PROP_STORE_OBJECT, &p), 0u);
  EXPECT_EQ(p, store);
  EXPECT_EQ(Data(obj)->load_from_store, 1u);
  ASSERT_EQ(host.marks().size(), 1u);
  EXPECT_EQ(host.marks()[0], std::make_pair(PROP_STORE_OBJECT, 1u));
}

TEST_F(ModuleTest, FreshObjectWithoutStoreIsReadyWithRootAsCurrentKey) {
  uint32_t rc = 1;
  HostObject* obj = Make(nullptr, &rc);
  EXPECT_EQ(rc, 0u);
  ASSERT_NE(Data(obj)->root, nullptr);
  EXPECT_EQ(Data(obj)->current_key, Data(obj)->root);
  EXPECT_EQ(ReadName(host, obj, nullptr), "\\root key");
}

// Init-done failures: each leaves an object with a fresh empty root.
TEST_F(ModuleTest, InitDoneFailuresReportTheirCodeAndLeaveFreshRoot) {
  // One failure scenario. configure sets properties on the object under test, while arrange arms
  // host failures; they are separate because arrange must not disturb the objects that prepare the
  // stores. current_is_root is false where init-done fails only after the fresh root exists, while
  // looking up the start path.
  struct Case {
    const char* name;
    std::function<void(HostObject*)> configure;
    std::function<void()> arrange;
    uint32_t expect;
    bool current_is_root;
  };
  // Gets past the image header check and is refused at the filter headers, unlike the empty store,
  // which already fails at the image header.
  const std::vector<uint8_t> junk = {'Z', 'R', 's', 'w', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<Case> cases = {
      {"create_new_and_read_only",
       [&](HostObject* o) { host.SetDword(o, PROP_CREATE_NEW, 1); }, [] {},
       ERR_NOT_INITIALISED, true},
      {"no_store_no_name_write_back", [&](HostObject* o) { host.SetDword(o, PROP_WRITE_BACK, 1); },
       [] {}, ERR_NOT_INITIALISED, true},
      {"no_store_no_name_load", [&](HostObject* o) { host.SetDword(o, PROP_LOAD_FROM_STORE, 1); },
       [] {}, ERR_NOT_INITIALISED, true},
      {"empty_store", [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:empty"); },
       [] {}, ERR_BAD_STORE, true},
      {"damaged_image", [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:junk"); },
       [] {}, ERR_BAD_STORE, true},
      {"size_4gib", [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:junk"); },
       [&] { host.SetStoreSizeOverride(uint64_t{1} << 32); }, ERR_READ_INCOMPLETE, true},
      {"short_read", [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:junk"); },
       [&] { host.SetShortRead(1); }, ERR_READ_INCOMPLETE, true},
      {"read_fails", [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:junk"); },
       [&] { host.FailStoreOp(StoreOp::Read, 0x80000777u); }, 0x80000777u, true},
      {"missing_store_passed_on",
       [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:does-not-exist"); }, [] {},
       ERR_STORE_UNAVAILABLE, true},
      {"store_setup_fails",
       [&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:junk"); },
       [&] { host.FailStoreOp(StoreOp::SetDword, 0x80000123u); }, ERR_NOT_INITIALISED, true},
      {"missing_start_path", [&](HostObject* o) { host.SetString(o, PROP_KEY_PATH, "a\\b"); },
       [] {}, ERR_NOT_FOUND, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switches persist on the host, so without these resets one case would inherit the failure
    // armed by the one before.
    host.SetStoreSizeOverride(std::nullopt);
    host.SetShortRead(0);
    host.ClearStoreFailures();
    // Named memory stores are made once through a writable creator.
    if (!host.NamedStoreBytes("mem:junk")) {
      uint32_t rc0 = 0;
      HostObject* maker = MakeWritable("mem:junk", &rc0);
      host.CloseObject(maker);
      *host.NamedStoreBytes("mem:junk") = junk;
      // Nothing is changed before the close, so no image is written and the store stays at zero
      // bytes, which is what the empty_store case needs.
      HostObject* empty = MakeWritable("mem:empty", &rc0);
      host.CloseObject(empty);
    }
    // Armed only after the stores exist; a failing store operation would otherwise hit the makers
    // instead of the object under test.
    c.arrange();
    uint32_t rc = 0;
    HostObject* obj = Make(c.configure, &rc);
    EXPECT_EQ(rc, c.expect);
    // The load says why beside the result code; store failures are no
    // refusal of the image.
    const std::map<std::string, RefusalLayer> refusing = {
        {"empty_store", kLayerImageHeader}, {"damaged_image", kLayerFilterHeaders}, {"size_4gib", kLayerLimit}};
    // Cases missing from the map must report kLayerNone, which also proves that a refusal noted by
    // an earlier case does not linger.
    const auto it = refusing.find(c.name);
    EXPECT_STREQ(RefusalLayerName(LastLoadRefusal()->layer),
                 RefusalLayerName(it != refusing.end() ? it->second : kLayerNone));
    ASSERT_NE(Data(obj)->root, nullptr);
    if (c.current_is_root)
      EXPECT_EQ(Data(obj)->current_key, Data(obj)->root);
    else
      EXPECT_EQ(Data(obj)->current_key, nullptr);
    // After a failure the object may keep its store or drop it, but it must not hold a pointer to
    // one that has been closed.
    EXPECT_EQ(Data(obj)->store == nullptr || host.IsLive(Data(obj)->store), true);
    host.CloseObject(obj);
    EXPECT_EQ(host.live_blocks(), 0u);
  }
}

// A tree stream that is not made of key records loads (the methods refuse
// such nodes one by one), and the load notes it; the next good load clears
// the note.
TEST_F(ModuleTest, LoadOfATreeWithoutKeyRecordsSucceedsAndIsNoted) {
  // Built directly with the tree functions, because the registry methods would only create proper
  // key records.
  TreeNode* plain = TreeCreateNode(nullptr, nullptr, 0x09000002u, 7, 4);
  ASSERT_NE(plain, nullptr);
  // The first call has no buffer and returns the size needed; the second fills a buffer of exactly
  // that size and must return the same number.
  const uint32_t n = SaveTreeImage(nullptr, 0, plain, "");
  ASSERT_NE(n, 0u);
  std::vector<uint8_t> image(n);
  ASSERT_EQ(SaveTreeImage(image.data(), n, plain, ""), n);
  TreeDeleteNode(plain, nullptr);
  uint32_t rc = 0;
  HostObject* maker = MakeWritable("mem:plain", &rc);
  host.CloseObject(maker);
  *host.NamedStoreBytes("mem:plain") = image;

  HostObject* obj = Make([&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:plain"); }, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(LastLoadRefusal()->layer, kLayerKeyRecords);
  EXPECT_NE(LastLoadRefusal()->reason, nullptr);
  host.CloseObject(obj);

  maker = MakeWritable("mem:good", &rc);
  ASSERT_EQ(rc, 0u);
  // Forced, because the tree is unmodified and a plain flush would write nothing, leaving no image
  // to load.
  ASSERT_EQ(host.Call<FlushFn>(maker, MethodSlot::Flush, 1u), 0u);
  host.CloseObject(maker);
  obj = Make([&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:good"); }, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(LastLoadRefusal()->layer, kLayerNone);
  host.CloseObject(obj);
}

// Memory running out while the tree is built fails the load with
// ERR_BAD_STORE (the method's result stays what it was), and the record says
// out of memory, never damage: the image is good.
TEST_F(ModuleTest, LoadUnderAllocationFailureIsNoMemoryNotDamage) {
  uint32_t rc = 0;
  HostObject* maker = MakeWritable("mem:oom", &rc);
  ASSERT_EQ(rc, 0u);
  // Forty values give the later load many allocations to fail in turn. They also mark the tree
  // modified, so the close below writes the image.
  for (int i = 0; i < 40; ++i) SetDwordValue(maker, nullptr, ("v" + std::to_string(i)).c_str(), i);
  host.CloseObject(maker);
  int refused = 0;
  // Fails the first allocation, then the second, and so on, with no upper bound. The loop ends on
  // the first round whose number exceeds the allocations made: if creating and loading took 60,
  // round 61 hits nothing and must succeed.
  for (uint64_t nth = 1;; ++nth) {
    SCOPED_TRACE(nth);
    const uint64_t base = host.allocation_count();
    host.FailNthAllocation(nth);
    HostObject* obj = Make([&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:oom"); }, &rc);
    // The counter runs for the whole life of the host, so only the difference from base tells
    // whether this round's failure was reached.
    const bool hit = host.allocation_count() - base >= nth;
    // Disarmed before the close, so that a failure not yet reached cannot strike during cleanup.
    host.FailNthAllocation(0);
    const RefusalLayer layer = static_cast<RefusalLayer>(LastLoadRefusal()->layer);
    if (ResultFailed(rc)) {
      ++refused;
      // kLayerNone is accepted too, since the allocation may fail outside the reading of the
      // image, where no refusal is recorded.
      EXPECT_TRUE(layer == kLayerNoMemory || layer == kLayerNone) << RefusalLayerName(layer);
      EXPECT_FALSE(RefusalIsDamage(layer)) << LastLoadRefusal()->reason;
    }
    if (obj != nullptr) host.CloseObject(obj);
    EXPECT_EQ(host.live_blocks(), 0u);
    if (!hit) {
      EXPECT_EQ(rc, 0u);
      break;
    }
  }
  EXPECT_GT(refused, 10);  // the loop reached the tree's allocations
}

// The failure comes at the store's own init-done, when the child object already exists. It must be
// closed again, so the object is left with neither a store pointer nor a child.
TEST_F(ModuleTest, FailedStoreOpeningClosesTheHalfMadeStore) {
  host.FailStoreOp(StoreOp::CreateDone, ERR_STORE_UNAVAILABLE);
  uint32_t rc = 0;
  HostObject* obj = Make([&](HostObject* o) { host.SetString(o, PROP_STORE_NAME, "mem:x"); }, &rc);
  EXPECT_EQ(rc, ERR_STORE_UNAVAILABLE);
  EXPECT_EQ(Data(obj)->store, nullptr);
  EXPECT_TRUE(host.ChildrenOf(obj).empty());
}

TEST_F(ModuleTest, StartPathIsCreatedNormalisedAndReadBack) {
  uint32_t rc = 1;
  HostObject* obj = Make(
      [&](HostObject* o) {
        host.SetDword(o, PROP_READ_ONLY, 0);
        host.SetDword(o, PROP_CREATE_NEW, 1);
        EXPECT_EQ(host.SetString(o, PROP_KEY_PATH, "/apps/editor"), 0u);
        // Read back before init-done, so the slashes are turned into backslashes by the setter and
        // not when the path is opened.
        std::string path;
        EXPECT_EQ(host.GetString(o, PROP_KEY_PATH, &path), 0u);
        EXPECT_EQ(path, "\\apps\\editor");
      },
      &rc);
  EXPECT_EQ(rc, 0u);
  // The path did not exist, yet init-done succeeds and makes it current, because the object is
  // writable and starts a new tree. The read-only missing_start_path case gets ERR_NOT_FOUND
  // instead.
  EXPECT_EQ(ReadName(host, obj, nullptr), "\\root key\\apps\\editor");
}

TEST_F(ModuleTest, FlushWritesOnlyWhenForcedOrModifiedWithWriteBack) {
  uint32_t rc = 1;
  HostObject* obj = MakeWritable("mem:f", &rc);
  ASSERT_EQ(rc, 0u);
  const uint64_t calls = host.service_calls();
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 0u), 0u);
  EXPECT_EQ(host.service_calls(), calls);  // unchanged tree: no host call at all
  EXPECT_EQ(host.store_writes(), 0u);

  ASSERT_EQ(SetDwordValue(obj, nullptr, "n", 5), 0u);
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 0u), 0u);
  // The first of these two flushes uses the store left open by init-done and closes it; the second
  // has to reopen it by name. That accounts for two writes and two closes.
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 0u), 0u);
  EXPECT_EQ(host.store_writes(), 2u);  // modified is never cleared
  // The store opened from the name is closed after each flush.
  EXPECT_EQ(Data(obj)->store, nullptr);
  EXPECT_TRUE(host.ChildrenOf(obj).empty());
  EXPECT_EQ(host.store_closes(), 2u);

  // With write-back off, a plain flush skips even a modified tree, so the count stays at 2. A
  // forced flush ignores the switch and brings it to 3.
  ASSERT_EQ(host.SetDword(obj, PROP_WRITE_BACK, 0), 0u);
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 0u), 0u);
  EXPECT_EQ(host.store_writes(), 2u);
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 1u), 0u);
  EXPECT_EQ(host.store_writes(), 3u);
}

TEST_F(ModuleTest, ForcedFlushWithoutStoreOrNameIsNotInitialised) {
  uint32_t rc = 1;
  HostObject* obj = Make(nullptr, &rc);
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 1u), ERR_NOT_INITIALISED);
}

TEST_F(ModuleTest, ClientStoreIsNeverClosedAndGainsWriteAccess) {
  HostObject* store = host.CreateMemoryStore();
  // Starts read-only, so the write bit seen after init-done must have been added by the object,
  // with the read bit kept.
  ASSERT_EQ(HostSetDword(store, STORE_ACCESS, STORE_ACCESS_READ), 0u);
  uint32_t rc = 1;
  HostObject* obj = Make(
      [&](HostObject* o) {
        host.SetDword(o, PROP_READ_ONLY, 0);
        host.SetDword(o, PROP_CREATE_NEW, 1);
        EXPECT_EQ(host.SetPointer(o, PROP_STORE_OBJECT, store), 0u);
        EXPECT_EQ(host.SetDword(o, PROP_WRITE_BACK, 1), 0u);
      },
      &rc);
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(host.StoreDword(store, STORE_ACCESS), STORE_ACCESS_READ | STORE_ACCESS_WRITE);
  ASSERT_EQ(SetDwordValue(obj, nullptr, "n", 1), 0u);
  EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 0u), 0u);
  EXPECT_TRUE(host.IsLive(store));
  // Unlike a store opened from a name, the client's store stays attached after a flush, and the
  // later close leaves it alive.
  EXPECT_EQ(Data(obj)->store, store);
  EXPECT_EQ(host.CloseObject(obj), 0u);
  EXPECT_TRUE(host.IsLive(store));
  EXPECT_GT(host.StoreBytes(store)->size(), 6u);
}

TEST_F(ModuleTest, FlushFailuresReturnTheirCodeAndReleaseEverything) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    uint32_t expect;
  };
  std::vector<Case> cases = {
      {"write_fails", [&] { host.FailStoreOp(StoreOp::Write, 0x80000555u); }, 0x80000555u},
      {"open_fails", [&] { host.FailStoreOp(StoreOp::Create, 0x80000556u); }, 0x80000556u},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t rc = 1;
    HostObject* obj = MakeWritable("mem:ff", &rc);
    ASSERT_EQ(rc, 0u);
    ASSERT_EQ(SetDwordValue(obj, nullptr, "n", 1), 0u);
    // The first flush closes the store init-done opened; the next must open
    // its own.
    ASSERT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 1u), 0u);
    // Armed after the successful flush, so that the failure falls on the flush that opens its own
    // store. Earlier, it would already break init-done or the first flush.
    c.arrange();
    EXPECT_EQ(host.Call<FlushFn>(obj, MethodSlot::Flush, 1u), c.expect);
    // A failed flush must still close the store it opened, or a child would pile up with each
    // attempt.
    EXPECT_TRUE(host.ChildrenOf(obj).empty());
    host.ClearStoreFailures();
    // Keeps the close from flushing the modified tree again, so its result reflects the release
    // alone.
    host.SetDword(obj, PROP_WRITE_BACK, 0);
    EXPECT_EQ(host.CloseObject(obj), 0u);
    EXPECT_EQ(host.live_blocks(), 0u);
  }
}

TEST_F(ModuleTest, CloseReturnsFlushFailureButStillFreesTreeAndTexts) {
  uint32_t rc = 1;
  HostObject* obj = MakeWritable("mem:c", &rc);
  // Gives the object a second text beside the store name, so that the leak check covers both.
  ASSERT_EQ(host.SetString(obj, PROP_KEY_PATH, "k"), 0u);
  ASSERT_EQ(SetDwordValue(obj, nullptr, "n", 1), 0u);
  host.FailStoreOp(StoreOp::Write, 0x80000444u);
  EXPECT_EQ(host.CloseObject(obj), 0x80000444u);
  EXPECT_EQ(host.live_blocks(), 0u);
}

// Every allocation of a full create-write-close cycle may fail in turn: the
// object reports a failure or succeeds, and nothing leaks either way.
TEST_F(ModuleTest, EachFailedAllocationIsReportedWithoutLeaks) {
  // The nth allocation of a create, set and close (which flushes) fails.
  // The call it falls in reports ERR_NO_MEMORY or, where the module can do
  // without the memory, succeeds; a close that succeeds has written an
  // image that loads with the value, and nothing leaks either way.
  uint64_t nth = 1;
  bool close_failed = false;
  for (; nth < 400; ++nth) {
    SCOPED_TRACE(nth);
    if (std::vector<uint8_t>* image = host.NamedStoreBytes("mem:alloc")) image->clear();
    const uint64_t base = host.allocation_count();
    host.FailNthAllocation(nth);
    auto hit = [&] { return host.allocation_count() - base >= nth; };
    uint32_t rc = 0;
    uint32_t named = 0;
    HostObject* obj = Make(
        [&](HostObject* o) {
          host.SetDword(o, PROP_READ_ONLY, 0);
          host.SetDword(o, PROP_CREATE_NEW, 1);
          host.SetDword(o, PROP_WRITE_BACK, 1);
          named = host.SetString(o, PROP_STORE_NAME, "mem:alloc");
        },
        &rc);
    ASSERT_NE(obj, nullptr);
    bool made = !ResultFailed(rc);
    if (ResultFailed(named)) {
      EXPECT_EQ(named, ERR_NO_MEMORY) << "store name";
    } else if (ResultFailed(rc)) {
      EXPECT_EQ(rc, ERR_NO_MEMORY) << "init-done";
    }
    const bool hit_before_set = hit();
    if (made) {
      rc = SetDwordValue(obj, nullptr, "n", 7);
      if (ResultFailed(rc)) {
        EXPECT_EQ(rc, ERR_NO_MEMORY) << "set";
        made = false;
      }
    }
    const bool hit_before_close = hit();
    rc = host.CloseObject(obj);
    const bool hit_in_close = !hit_before_close && hit();
    host.FailNthAllocation(0);
    if (made && hit_in_close) {
      if (ResultFailed(rc)) {
        close_failed = true;
        EXPECT_EQ(rc, ERR_NO_MEMORY) << "close";
      } else {
        uint32_t load = 1;
        HostObject* back = MakeLoading("mem:alloc", &load);
        EXPECT_EQ(load, 0u) << "a close that succeeded wrote no loadable image";
        uint32_t v = 0, size = 0;
        EXPECT_EQ(host.Call<GetValueFn>(back, MethodSlot::GetValue, &size, static_cast<KeyHandle>(nullptr), "n",
                                        static_cast<uint32_t*>(nullptr), static_cast<void*>(&v), 4u),
                  0u);
        EXPECT_EQ(v, 7u);
        host.CloseObject(back);
      }
    } else if (made && !hit_before_set) {
      EXPECT_EQ(rc, 0u) << "close";
    }
    EXPECT_EQ(host.live_blocks(), 0u);
    if (!hit()) break;
  }
  EXPECT_GT(nth, 10u);  // the cycle really went through the save path
  EXPECT_TRUE(close_failed);  // and some failure fell in the flush
}

TEST_F(ModuleTest, SaveCloseReloadThroughFileStoreGivesSameTree) {
  // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters in
  // place.
  char tmpl[] = "/tmp/host_test_XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/reg.img";
  uint32_t rc = 1;
  HostObject* a = MakeWritable(path, &rc);
  ASSERT_EQ(rc, 0u);
  KeyHandle k = nullptr;
  ASSERT_EQ(OpenKeyPath(a, &k, "one\\two", 1), 0u);
  ASSERT_EQ(SetDwordValue(a, k, "width", 1280), 0u);
  ASSERT_EQ(SetDwordValue(a, nullptr, "top", 3), 0u);
  // No explicit flush: write-back is on and the tree is modified, so the close itself must write
  // the image.
  ASSERT_EQ(host.CloseObject(a), 0u);
  const std::vector<uint8_t> saved = ReadAll(path);
  ASSERT_GT(saved.size(), 6u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                          std::filesystem::directory_iterator()),
            1);  // the image alone, no temporaries

  HostObject* b = MakeLoading(path, &rc);
  ASSERT_EQ(rc, 0u);
  KeyHandle k2 = nullptr;
  // Opened with create set to 0, so success proves the key came from the image.
  ASSERT_EQ(OpenKeyPath(b, &k2, "one\\two", 0), 0u);
  uint32_t size = 0, type = 0, width = 0;
  EXPECT_EQ(host.Call<GetValueFn>(b, MethodSlot::GetValue, &size, k2, "width", &type,
                                  static_cast<void*>(&width), 4u),
            0u);
  EXPECT_EQ(width, 1280u);
  // The reloaded tree serialises to exactly the stored image.
  const uint32_t n = SaveTreeImage(nullptr, 0, Data(b)->root, "");
  std::vector<uint8_t> again(n);
  ASSERT_EQ(SaveTreeImage(again.data(), n, Data(b)->root, ""), n);
  EXPECT_EQ(again, saved);
  EXPECT_EQ(host.CloseObject(b), 0u);
  EXPECT_EQ(ReadAll(path), saved);  // read-only reload never writes
  std::filesystem::remove_all(dir);
}

TEST_F(ModuleTest, WriteBackSetterRefusedOnlyWithoutStoreWhenHostSaysSo) {
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  // Makes the host report write-back as blocked, an answer that counts only while the object has
  // no store.
  host.SetQueryStateAnswer(1);
  uint32_t one = 1, count = 9;
  EXPECT_EQ(host.SetProperty(obj, PROP_WRITE_BACK, &one, 4, &count), ERR_WRITE_BACK_REFUSED);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Data(obj)->write_back, 0u);
  ASSERT_FALSE(host.queries().empty());
  EXPECT_EQ(host.queries().back(), HOST_STATE_WRITE_BACK_BLOCKED);

  ASSERT_EQ(host.SetPointer(obj, PROP_STORE_OBJECT, host.CreateMemoryStore()), 0u);
  uint32_t seven = 7;
  // Any non-zero word is stored as 1, so the field can be compared directly: 7 goes in and 1 comes
  // out.
  EXPECT_EQ(host.SetProperty(obj, PROP_WRITE_BACK, &seven, 4, &count), 0u);
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(Data(obj)->write_back, 1u);
  EXPECT_EQ(host.SetDword(obj, PROP_WRITE_BACK, 0), 0u);
  EXPECT_EQ(Data(obj)->write_back, 0u);
  // The switch is a whole word: a shorter buffer is refused, not read past.
  for (uint32_t size : {0u, 1u, 3u}) {
    // The first byte is 1, so a setter that read a single byte, or went past a short size, would
    // tend to switch write-back on. One extra byte is allocated so that size 0 still has a byte to
    // point at.
    auto* byte = new uint8_t[size + 1]{1};
    EXPECT_EQ(host.SetProperty(obj, PROP_WRITE_BACK, byte, size, &count), ERR_BAD_PARAMETER) << size;
    EXPECT_EQ(Data(obj)->write_back, 0u);
    delete[] byte;
  }
}

TEST_F(ModuleTest, StoreObjectSetterTestsTheReference) {
  HostObject* obj = nullptr;
  HostObject* other = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  ASSERT_EQ(host.CreateObject(&other), 0u);
  uint32_t count = 9;
  // A live object that is not a store: being a valid reference is not enough, and the refusal must
  // leave both fields unchanged.
  EXPECT_EQ(host.SetProperty(obj, PROP_STORE_OBJECT, &other, sizeof other, &count), ERR_BAD_STORE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Data(obj)->store, nullptr);
  EXPECT_EQ(Data(obj)->load_from_store, 0u);
  HostObject* store = host.CreateMemoryStore();
  EXPECT_EQ(host.SetPointer(obj, PROP_STORE_OBJECT, store), 0u);
  EXPECT_EQ(Data(obj)->store, store);
  EXPECT_EQ(Data(obj)->load_from_store, 1u);
  EXPECT_EQ(host.SetPointer(obj, PROP_STORE_OBJECT, nullptr), 0u);
  EXPECT_EQ(Data(obj)->store, nullptr);
  // Clearing the store does not undo the loading switch that setting it turned on.
  EXPECT_EQ(Data(obj)->load_from_store, 1u);
}

TEST_F(ModuleTest, TextPropertiesGetAndSet) {
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  for (uint32_t id : {PROP_KEY_PATH, PROP_STORE_NAME}) {
    SCOPED_TRACE(id);
    uint32_t count = 0;
    char buf[16];
    // Absent text.
    EXPECT_EQ(host.GetProperty(obj, id, nullptr, 0, &count), 0u);
    // With no buffer the getter reports the size needed, and an absent text still needs one byte
    // for its terminator.
    EXPECT_EQ(count, 1u);
    count = 77;
    EXPECT_EQ(host.GetProperty(obj, id, buf, 0, &count), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 77u);  // untouched for an absent text
    EXPECT_EQ(host.GetProperty(obj, id, buf, 4, &count), 0u);
    EXPECT_EQ(count, 1u);
    EXPECT_STREQ(buf, "");
    // Setter without source reports its capacity and changes nothing.
    EXPECT_EQ(host.SetProperty(obj, id, nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 260u);
    EXPECT_EQ(host.SetProperty(obj, id, "x", 0, &count), ERR_BAD_PARAMETER);
    // A text without terminator is cut at the buffer size.
    EXPECT_EQ(host.SetProperty(obj, id, "abcdef", 3, &count), 0u);
    // The setter counts the characters kept, 3, while the getter's size query below gives 4
    // because it includes the terminator.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(host.GetProperty(obj, id, nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(host.GetProperty(obj, id, buf, 3, &count), ERR_BUFFER_TOO_SMALL);
    // Here a buffer that is too small sets the count to 0, whereas the absent text above left it
    // alone.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(host.GetProperty(obj, id, buf, 4, &count), 0u);
    EXPECT_STREQ(buf, "abc");
    // A failed allocation keeps the old text.
    host.FailNthAllocation(1);
    EXPECT_EQ(host.SetProperty(obj, id, "zzzz", 5, &count), ERR_NO_MEMORY);
    std::string now;
    EXPECT_EQ(host.GetString(obj, id, &now), 0u);
    EXPECT_EQ(now, "abc");
    // Empty text makes the field null.
    EXPECT_EQ(host.SetProperty(obj, id, "", 1, &count), 0u);
    EXPECT_EQ(count, 0u);
  }
  EXPECT_EQ(Data(obj)->key_path, nullptr);
  EXPECT_EQ(Data(obj)->key_path_capacity, 0u);
  EXPECT_EQ(Data(obj)->store_name, nullptr);
}

TEST_F(ModuleTest, StoreNameReportsToHostAndTurnsLoadingOn) {
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  ASSERT_EQ(host.SetString(obj, PROP_STORE_NAME, ""), 0u);
  EXPECT_EQ(Data(obj)->load_from_store, 0u);
  ASSERT_EQ(host.SetString(obj, PROP_STORE_NAME, "mem:s"), 0u);
  EXPECT_EQ(Data(obj)->load_from_store, 1u);
  ASSERT_EQ(host.marks().size(), 2u);
  // The mark names the store property, not the name property: an empty name reports 0 and leaves
  // loading off, a real one reports 1 and turns it on.
  EXPECT_EQ(host.marks()[0], std::make_pair(PROP_STORE_OBJECT, 0u));
  EXPECT_EQ(host.marks()[1], std::make_pair(PROP_STORE_OBJECT, 1u));
}

TEST_F(ModuleTest, RefreshKeyPathGrowsBlockAndKeepsOldPathOnFailure) {
  uint32_t rc = 1;
  HostObject* obj = Make(
      [&](HostObject* o) {
        host.SetDword(o, PROP_READ_ONLY, 0);
        host.SetDword(o, PROP_CREATE_NEW, 1);
      },
      &rc);
  ASSERT_EQ(rc, 0u);
  KeyHandle k = nullptr;
  ASSERT_EQ(OpenKeyPath(obj, &k, "alpha\\beta", 1), 0u);
  EXPECT_EQ(RefreshKeyPath(obj, k), 0u);
  std::string path;
  EXPECT_EQ(host.GetString(obj, PROP_KEY_PATH, &path), 0u);
  EXPECT_EQ(path, "\\root key\\alpha\\beta");
  // The path has 20 characters, so the block is made at exactly 21 bytes, with no spare room.
  EXPECT_EQ(Data(obj)->key_path_capacity, path.size() + 1);

  KeyHandle deeper = nullptr;
  ASSERT_EQ(OpenKeyPath(obj, &deeper, "alpha\\beta\\gamma", 1), 0u);
  // The deeper path needs 27 bytes, more than the 21 held, so a new block is required and this
  // failure is reached. The old block may be released only once the new one exists.
  host.FailNthAllocation(1);
  EXPECT_EQ(RefreshKeyPath(obj, deeper), ERR_NO_MEMORY);
  EXPECT_EQ(host.GetString(obj, PROP_KEY_PATH, &path), 0u);
  EXPECT_EQ(path, "\\root key\\alpha\\beta");
  // A shorter path reuses the block.
  EXPECT_EQ(RefreshKeyPath(obj, Data(obj)->root), 0u);
  EXPECT_EQ(host.GetString(obj, PROP_KEY_PATH, &path), 0u);
  EXPECT_EQ(path, "\\root key");
  // The short path needs just 10 bytes, but capacity describes the block and not the text, so it
  // stays at 21.
  EXPECT_EQ(Data(obj)->key_path_capacity, 21u);
}

}  // namespace
