// A loaded module in a hostkit host and helpers that call the registry
// methods through the registered method table, as a client does.
#ifndef VELREG_TESTS_REGISTRY_REGISTRY_FIXTURE_H
#define VELREG_TESTS_REGISTRY_REGISTRY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "velmar/host_api.h"
#include "host/module.h"
#include "hostkit/hostkit.h"
#include "registry/registry.h"

// Gives each test a host with the module loaded and one ready, writable object in obj_. SetUp
// loads the module and NewObject creates and tracks objects; TearDown closes the tracked ones and
// then demands that no host block is left. The helpers in between forward to the registered method
// table through host_.Call and mostly return the raw result code, where 0 means success. A few
// wrap that into a plain value and record a test failure when the call fails, while Data reaches
// past the table to the object's tree.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stamp belongs to the Host class and not to one host, so a value set by an earlier test
    // that stopped halfway would otherwise carry over.
    hostkit::Host::SetStamp(std::nullopt);
    // Must run before LoadModule, because a derived fixture uses it to prepare the import slots
    // that loading fills.
    BeforeLoad();
    uint32_t out = 0;
    // The module entry reports success as 1, unlike the methods, which return 0.
    ASSERT_EQ(host_.LoadModule(ModuleEntry, &out), 1u) << std::hex << out;
    obj_ = NewObject();
    ASSERT_NE(obj_, nullptr);
  }

  void TearDown() override {
    // Objects must be closed before the count below, since their trees still hold host blocks.
    // GoogleTest calls TearDown even after a fatal failure in SetUp.
    for (HostObject* o : objects_) host_.CloseObject(o);
    objects_.clear();
    // Every block the module took from the host has been given back.
    EXPECT_EQ(host_.live_blocks(), 0u);
  }

  virtual void BeforeLoad() {}

  // A ready object with a fresh tree: writable unless asked otherwise.
  HostObject* NewObject(bool writable = true, bool hash_names = false) {
    HostObject* o = nullptr;
    if (host_.CreateObject(&o) != 0) return nullptr;
    // Tracked before it is configured, so TearDown closes it even if a later step fails.
    objects_.push_back(o);
    // Both properties are set before CreateDone, so the object is completed with them in place.
    host_.SetDword(o, PROP_READ_ONLY, writable ? 0 : 1);
    host_.SetDword(o, PROP_HASH_NAMES, hash_names ? 1 : 0);
    EXPECT_EQ(host_.CreateDone(o), 0u);
    return o;
  }

  // Takes the object off the list first, otherwise TearDown would close it a second time.
  void Close(HostObject* o) {
    for (size_t i = 0; i < objects_.size(); ++i) {
      if (objects_[i] == o) objects_.erase(objects_.begin() + static_cast<long>(i));
    }
    host_.CloseObject(o);
  }

  // The pointer belongs to the object and is valid only while that object is open.
  RegistryData* Data(HostObject* o) { return static_cast<RegistryData*>(o->data); }
  // Also works on a finished object: a test can write values first and then check that further
  // writes are refused.
  void SetReadOnly(HostObject* o, bool on) { host_.SetDword(o, PROP_READ_ONLY, on ? 1 : 0); }

  // --- methods through the table ---
  uint32_t Open(HostObject* o, KeyHandle* out, KeyHandle key, const char* path, uint32_t create) {
    return host_.Call<OpenKeyFn>(o, MethodSlot::OpenKey, out, key, path, create);
  }
  // Creates missing segments and returns the existing key otherwise. A failure is recorded without
  // stopping the test, so callers that go on to dereference the result should check it for null.
  KeyHandle MustOpen(HostObject* o, KeyHandle key, const char* path) {
    KeyHandle k = nullptr;
    EXPECT_EQ(Open(o, &k, key, path, 1), 0u) << path;
    return k;
  }
  uint32_t Subkey(HostObject* o, KeyHandle* out, KeyHandle key, uint32_t index) {
    return host_.Call<GetSubkeyFn>(o, MethodSlot::GetSubkey, out, key, index);
  }
  uint32_t NextKey(HostObject* o, KeyHandle* out, KeyHandle key) {
    return host_.Call<GetNextKeyFn>(o, MethodSlot::GetNextKey, out, key);
  }
  uint32_t CloseKey(HostObject* o, KeyHandle key) {
    return host_.Call<CloseKeyFn>(o, MethodSlot::CloseKey, key);
  }
  uint32_t KeyName(HostObject* o, uint32_t* count, KeyHandle key, char* buf, uint32_t cap,
                   uint32_t full) {
    // A nonzero full asks for the path from the root instead of the key's own name; a capacity of
    // 0 asks only for the size.
    return host_.Call<GetKeyNameFn>(o, MethodSlot::GetKeyName, count, key, buf, cap, full);
  }
  // The whole name or path of a key; "<error>" when it cannot be read.
  std::string NameOf(HostObject* o, KeyHandle key, bool full = false) {
    uint32_t need = 0;
    // The first call asks for the size, the second must fill exactly that many bytes.
    if (KeyName(o, &need, key, nullptr, 0, full) != 0) return "<error>";
    std::string s(need, '\0');
    uint32_t got = 0;
    if (KeyName(o, &got, key, s.data(), need, full) != 0 || got != need) return "<error>";
    // The reported size includes the terminator: "alpha" needs 6 bytes and the string keeps 5.
    s.resize(need - 1);
    return s;
  }
  uint32_t SubkeyName(HostObject* o, uint32_t* count, KeyHandle key, uint32_t index, char* buf,
                      uint32_t cap, uint32_t full) {
    return host_.Call<GetSubkeyNameFn>(o, MethodSlot::GetSubkeyName, count, key, index, buf, cap,
                                       full);
  }
  uint32_t SubkeyCount(HostObject* o, uint32_t* count, KeyHandle key) {
    return host_.Call<GetSubkeyCountFn>(o, MethodSlot::GetSubkeyCount, count, key);
  }
  uint32_t CountOf(HostObject* o, KeyHandle key) {
    // A start value no test expects exposes a call that succeeds without writing the count.
    uint32_t n = 0xDEAD;
    EXPECT_EQ(SubkeyCount(o, &n, key), 0u);
    return n;
  }
  uint32_t DeleteKey(HostObject* o, KeyHandle key, const char* path) {
    return host_.Call<DeleteKeyFn>(o, MethodSlot::DeleteKey, key, path);
  }
  uint32_t DeleteSubkey(HostObject* o, KeyHandle key, uint32_t index) {
    return host_.Call<DeleteSubkeyFn>(o, MethodSlot::DeleteSubkey, key, index);
  }
  uint32_t ClearCurrent(HostObject* o) {
    return host_.Call<ClearCurrentKeyFn>(o, MethodSlot::ClearCurrentKey);
  }
  uint32_t SetCurrent(HostObject* o, KeyHandle key) {
    return host_.Call<SetCurrentKeyFn>(o, MethodSlot::SetCurrentKey, key);
  }
  uint32_t SetCurrentByName(HostObject* o, const char* name) {
    return host_.Call<SetCurrentKeyByNameFn>(o, MethodSlot::SetCurrentKeyByName, name);
  }

  uint32_t Get(HostObject* o, uint32_t* size, KeyHandle key, const char* name, uint32_t* type,
               void* buf, uint32_t cap) {
    // Capacity 0 only reports the size, and type may be null when the caller does not need it.
    return host_.Call<GetValueFn>(o, MethodSlot::GetValue, size, key, name, type, buf, cap);
  }
  uint32_t GetAt(HostObject* o, uint32_t* size, KeyHandle key, uint32_t index, uint32_t* type,
                 void* buf, uint32_t cap) {
    return host_.Call<GetValueByIndexFn>(o, MethodSlot::GetValueByIndex, size, key, index, type,
                                         buf, cap);
  }
  uint32_t ValueName(HostObject* o, uint32_t* size, KeyHandle key, uint32_t index, char* buf,
                     uint32_t cap) {
    return host_.Call<GetValueNameFn>(o, MethodSlot::GetValueName, size, key, index, buf, cap);
  }
  uint32_t Set(HostObject* o, KeyHandle key, const char* name, uint32_t type, const void* data,
               uint32_t size, uint32_t create = 1) {
    // create defaults to 1, so a missing value is added unless a test passes 0 to get
    // ERR_NOT_FOUND.
    return host_.Call<SetValueFn>(o, MethodSlot::SetValue, key, name, type, data, size, create);
  }
  uint32_t SetDword(HostObject* o, KeyHandle key, const char* name, uint32_t v) {
    // Type 4 is the 32-bit number, hence the fixed size of 4.
    return Set(o, key, name, 4, &v, 4);
  }
  uint32_t SetAt(HostObject* o, KeyHandle key, uint32_t index, uint32_t type, const void* data,
                 uint32_t size, uint32_t create) {
    // With create set, an index equal to the value count appends under a generated name: with
    // three values, 3 appends and 4 is out of range.
    return host_.Call<SetValueByIndexFn>(o, MethodSlot::SetValueByIndex, key, index, type, data,
                                         size, create);
  }
  uint32_t ValueCount(HostObject* o, uint32_t* count, KeyHandle key) {
    return host_.Call<GetValueCountFn>(o, MethodSlot::GetValueCount, count, key);
  }
  uint32_t ValuesOf(HostObject* o, KeyHandle key) {
    uint32_t n = 0xDEAD;
    EXPECT_EQ(ValueCount(o, &n, key), 0u);
    return n;
  }
  uint32_t DeleteValue(HostObject* o, KeyHandle key, const char* name) {
    return host_.Call<DeleteValueFn>(o, MethodSlot::DeleteValue, key, name);
  }
  uint32_t DeleteValueAt(HostObject* o, KeyHandle key, uint32_t index) {
    return host_.Call<DeleteValueByIndexFn>(o, MethodSlot::DeleteValueByIndex, key, index);
  }
  uint32_t CopyKey(HostObject* o, KeyHandle key, HostObject* dst, KeyHandle dst_key) {
    // Runs on the source object; the destination object and its key are plain arguments.
    return host_.Call<CopyKeyToFn>(o, MethodSlot::CopyKeyTo, key, dst, dst_key);
  }
  uint32_t CopyPath(HostObject* o, const char* path, HostObject* dst) {
    return host_.Call<CopyPathToFn>(o, MethodSlot::CopyPathTo, path, dst);
  }
  uint32_t Flush(HostObject* o, uint32_t force) {
    return host_.Call<FlushFn>(o, MethodSlot::Flush, force);
  }

  // The bytes of a value by name (empty on failure), and its type.
  std::vector<uint8_t> Bytes(HostObject* o, KeyHandle key, const char* name,
                             uint32_t* type = nullptr) {
    uint32_t need = 0;
    // Asks for the size first, so the buffer fits. A value of no bytes and a failed read both come
    // back empty, so tests that must tell them apart call Get.
    if (Get(o, &need, key, name, nullptr, nullptr, 0) != 0) return {};
    std::vector<uint8_t> buf(need);
    uint32_t got = 0;
    if (Get(o, &got, key, name, type, buf.data(), need) != 0) return {};
    buf.resize(got);
    return buf;
  }
  uint32_t Dword(HostObject* o, KeyHandle key, const char* name) {
    uint32_t v = 0xDEADBEEF;
    uint32_t size = 0;
    // Requires the value to fit in four bytes; on failure the odd start value is returned and the
    // test is marked as failed.
    EXPECT_EQ(Get(o, &size, key, name, nullptr, &v, 4), 0u) << name;
    return v;
  }

  hostkit::Host host_;
  // Also listed in objects_, so a test that closes it early must go through Close.
  HostObject* obj_ = nullptr;
  std::vector<HostObject*> objects_;
};

#endif  // VELREG_TESTS_REGISTRY_REGISTRY_FIXTURE_H
