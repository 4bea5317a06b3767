// A hostkit host with the module loaded, and helpers to make registry
// objects the way a client does: create, set properties, init-done.
#ifndef VELREG_TESTS_HOST_HOST_FIXTURE_H
#define VELREG_TESTS_HOST_HOST_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "velmar/host_api.h"
#include "host/module.h"
#include "hostkit/hostkit.h"
#include "registry/registry.h"

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t out = 1;
    ASSERT_EQ(host.LoadModule(ModuleEntry, &out), 1u);
    ASSERT_EQ(out, 0u);
  }

  // Creates an object, lets `configure` set its properties, runs init-done
  // and returns the object; *init_done receives init-done's result.
  HostObject* Make(const std::function<void(HostObject*)>& configure, uint32_t* init_done,
                   HostObject* parent = nullptr) {
    HostObject* obj = nullptr;
    EXPECT_EQ(host.CreateObject(&obj, parent), 0u);
    if (obj == nullptr) return nullptr;
    if (configure) configure(obj);
    *init_done = host.CreateDone(obj);
    return obj;
  }

  // A writable object on the named store, starting with a fresh tree.
  HostObject* MakeWritable(const std::string& store_name, uint32_t* init_done) {
    return Make(
        [&](HostObject* o) {
          EXPECT_EQ(host.SetDword(o, PROP_READ_ONLY, 0), 0u);
          EXPECT_EQ(host.SetDword(o, PROP_CREATE_NEW, 1), 0u);
          EXPECT_EQ(host.SetDword(o, PROP_WRITE_BACK, 1), 0u);
          EXPECT_EQ(host.SetString(o, PROP_STORE_NAME, store_name), 0u);
        },
        init_done);
  }

  HostObject* MakeLoading(const std::string& store_name, uint32_t* init_done) {
    return Make([&](HostObject* o) { EXPECT_EQ(host.SetString(o, PROP_STORE_NAME, store_name), 0u); },
                init_done);
  }

  uint32_t SetDwordValue(HostObject* obj, KeyHandle key, const char* name, uint32_t v) {
    return host.Call<SetValueFn>(obj, MethodSlot::SetValue, key, name, 4u,
                                 static_cast<const void*>(&v), 4u, 1u);
  }

  uint32_t OpenKeyPath(HostObject* obj, KeyHandle* out, const char* path, uint32_t create) {
    return host.Call<OpenKeyFn>(obj, MethodSlot::OpenKey, out, static_cast<KeyHandle>(nullptr),
                                path, create);
  }

  static RegistryData* Data(HostObject* obj) { return RegistryDataOf(obj); }

  hostkit::Host host;
};

#endif  // VELREG_TESTS_HOST_HOST_FIXTURE_H
