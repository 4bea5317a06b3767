// Module entry: reason codes, the registration call, the registered tables,
// the allocator callbacks and the metadata block.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include "host_fixture.h"
#include "serial/alloc_hooks.h"
#include "base/crc32.h"
#include "tree/tree.h"

namespace {

TEST_F(ModuleTest, LoadRegistersWithExactArgumentsAndResolvesBothTables) {
  const hostkit::Registration& r = host.registration();
  ASSERT_TRUE(r.registered);
  EXPECT_EQ(r.calls, 1u);
  EXPECT_EQ(r.iface, 13u);
  EXPECT_EQ(r.plugin, 7u);
  EXPECT_EQ(r.zero1, 0u);
  EXPECT_EQ(r.version, 1u);
  EXPECT_EQ(r.vendor, 100u);
  EXPECT_EQ(r.lifecycle_count, 12u);
  EXPECT_EQ(r.method_count, 23u);
  EXPECT_EQ(r.property_count, 12u);
  EXPECT_EQ(r.instance_size, sizeof(RegistryData));
  EXPECT_EQ(r.zero2, 0u);
  EXPECT_EQ(host.resolve_calls(), 2u);
  // hostkit gives a text comparison only when asked for one (see the reload
  // test below); without it the module compares bytes.
  EXPECT_EQ(g_imp_compare_text, nullptr);
  EXPECT_NE(g_imp_stamp_source, nullptr);
  EXPECT_NE(g_imp_stamp_words, nullptr);
  EXPECT_NE(g_imp_format_text, nullptr);
  EXPECT_NE(tree_alloc, nullptr);
  EXPECT_NE(serial_alloc, nullptr);

  for (uint32_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.lifecycle[i] != nullptr, i == 2 || i == 3 || i == 5);
  }
  EXPECT_EQ(r.lifecycle[2], &RegistryInit);
  EXPECT_EQ(r.lifecycle[3], &RegistryInitDone);
  EXPECT_EQ(r.lifecycle[5], &RegistryClose);
  EXPECT_EQ(r.methods[MethodSlot::Flush], reinterpret_cast<HostFn>(&Flush));
}

TEST_F(ModuleTest, PropertyTableMatchesInstanceLayout) {
  // One expected table row. The meaning of value depends on the row: the constant itself, as
  // 0x7FFF, the address of a text, an offset into RegistryData, or 0 where a getter and setter do
  // the work. Getter and setter are compared for presence only.
  struct Row {
    uint32_t id;
    uintptr_t value;
    uint32_t size;
    uint32_t flags;
    bool getter, setter;
  };
  const uint32_t word = 4;
  const uint32_t ptr = sizeof(void*);
  const Row rows[] = {
      {0x21A00082, 1, word, 0x4, false, false},
      {0x20900083, reinterpret_cast<uintptr_t>(MODULE_DESCRIPTION), 55, 0xC, false, false},
      {0x20601000, offsetof(RegistryData, read_only), word, 0x3, false, false},
      {0x20401002, 0x7FFF, word, 0x4, false, false},
      {0x20401003, offsetof(RegistryData, create_new), word, 0x23, false, false},
      {0x20601004, offsetof(RegistryData, write_back), word, 0x1, false, true},
      {0x20901005, 0, 0, 0x20, true, true},
      {0x20C01006, offsetof(RegistryData, current_key), ptr, 0x1, false, false},
      {0x23200053, offsetof(RegistryData, store), ptr, 0x21, false, true},
      {0x20900040, 0, 0, 0x20, true, true},
      {0x30602000, offsetof(RegistryData, load_from_store), word, 0x23, false, false},
      {0x30602001, offsetof(RegistryData, hash_names), word, 0x23, false, false},
  };
  const PropertyEntry* t = host.registration().properties;
  for (size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(t[i].id, rows[i].id);
    EXPECT_EQ(t[i].value, rows[i].value);
    EXPECT_EQ(t[i].size, rows[i].size);
    EXPECT_EQ(t[i].flags, rows[i].flags);
    EXPECT_EQ(t[i].getter != nullptr, rows[i].getter);
    EXPECT_EQ(t[i].setter != nullptr, rows[i].setter);
  }
  EXPECT_STREQ(reinterpret_cast<const char*>(t[1].value),
               "secure registry unterface based on Orvantis technology");
}

TEST_F(ModuleTest, ConstantPropertiesReadBackThroughTheHost) {
  HostObject* obj = nullptr;
  ASSERT_EQ(host.CreateObject(&obj), 0u);
  uint32_t v = 0;
  EXPECT_EQ(host.GetDword(obj, PROP_CONSTANT_ONE, &v), 0u);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(host.GetDword(obj, PROP_CONSTANT_LIMIT, &v), 0u);
  EXPECT_EQ(v, 0x7FFFu);
  // The text has 54 characters, so the count of 55 includes the terminator and 64 bytes are
  // enough.
  char desc[64] = {};
  uint32_t count = 0;
  EXPECT_EQ(host.GetProperty(obj, PROP_DESCRIPTION, desc, sizeof desc, &count), 0u);
  EXPECT_EQ(count, 55u);
  EXPECT_STREQ(desc, MODULE_DESCRIPTION);
}

TEST(ModuleEntryTest, RegistrationFailureReturnsZeroWithItsCodeAndKeepsHooks) {
  hostkit::Host host;
  host.SetRegisterResult(0x80000999u);
  uint32_t out = 0;
  EXPECT_EQ(host.LoadModule(ModuleEntry, &out), 0u);
  EXPECT_EQ(out, 0x80000999u);
  // Two resolve calls despite the failure show that imports are looked up before registration is
  // tried.
  EXPECT_EQ(host.resolve_calls(), 2u);
  EXPECT_NE(tree_alloc, nullptr);  // a failed load leaves earlier steps in place
  // A second load with the same callbacks is accepted by the hook installer.
  host.SetRegisterResult(0);
  EXPECT_EQ(host.LoadModule(ModuleEntry, &out), 1u);
  EXPECT_EQ(out, 0u);
}

void* OtherAlloc(uint32_t) { return nullptr; }
uint32_t OtherFree(void*) { return 0; }

// A foreign pair already in the slots makes the hook step fail, and since that step comes first,
// neither an import lookup nor a registration follows.
TEST(ModuleEntryTest, DifferentHooksInstalledRefusesLoadBeforeAnyHostCall) {
  ASSERT_EQ(SerialInstallHooks(OtherAlloc, OtherFree), 1);
  {
    hostkit::Host host;
    uint32_t out = 0;
    EXPECT_EQ(host.LoadModule(ModuleEntry, &out), 0u);
    EXPECT_EQ(out, ERR_HOOKS_FAILED);
    EXPECT_EQ(host.resolve_calls(), 0u);
    EXPECT_EQ(host.registration().calls, 0u);
    // Installing through the serial side filled the tree's slot too, and the refused load must not
    // overwrite it.
    EXPECT_EQ(tree_alloc, &OtherAlloc);
  }
  // The host's unload at destruction removed the foreign pair; leave the
  // slots empty for the next test either way.
  SerialRemoveHooks(1);
  EXPECT_EQ(tree_alloc, nullptr);
}

TEST(ModuleEntryTest, OtherReasonsReturnOneAndTouchNothing) {
  hostkit::Host host;
  for (uint32_t reason : {0u, 1u, 2u, 3u, 99u, 102u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(reason);
    // Preset to a recognisable value, so that even a write of 0 to the result would show.
    uint32_t out = 0xDEADBEEF;
    const uint64_t calls = host.service_calls();
    EXPECT_EQ(ModuleEntry(host.root(), reason, &out), 1u);
    EXPECT_EQ(out, 0xDEADBEEFu);
    EXPECT_EQ(host.service_calls(), calls);
    EXPECT_EQ(host.registration().calls, 0u);
  }
}

TEST(ModuleEntryTest, UnloadEmptiesHooksAndIsHarmlessWithoutLoad) {
  uint32_t out = 0;
  // Unload has to work with a null root and nothing loaded, so it must not depend on host
  // services.
  EXPECT_EQ(ModuleEntry(nullptr, REASON_UNLOAD, &out), 1u);
  hostkit::Host host;
  ASSERT_EQ(host.LoadModule(ModuleEntry, &out), 1u);
  EXPECT_NE(serial_alloc, nullptr);
  EXPECT_EQ(host.UnloadModule(), 1u);
  EXPECT_EQ(serial_alloc, nullptr);
  EXPECT_EQ(tree_alloc, nullptr);
  EXPECT_EQ(host.UnloadModule(), 1u);
}

int32_t VELMAR_CALL MatchNothing(const char*, uint32_t, uint32_t, const char*, uint32_t, uint32_t, uint32_t) {
  return -1;
}

TEST(ModuleEntryTest, ReloadDoesNotKeepImportsAnEarlierHostResolved) {
  uint32_t out = 0;
  {
    hostkit::Host first;
    first.SetCompareText(&MatchNothing);
    ASSERT_EQ(first.LoadModule(ModuleEntry, &out), 1u);
    ASSERT_NE(g_imp_stamp_words, nullptr);
    ASSERT_NE(g_imp_compare_text, nullptr);
  }
  hostkit::Host second;
  second.LeaveImportUnresolved(IMP_ID_STAMP_WORDS);
  second.LeaveImportUnresolved(IMP_ID_COMPARE_TEXT);
  ASSERT_EQ(second.LoadModule(ModuleEntry, &out), 1u);
  EXPECT_EQ(g_imp_stamp_words, nullptr);
  EXPECT_EQ(g_imp_compare_text, nullptr);
  EXPECT_NE(g_imp_stamp_source, nullptr);
  EXPECT_NE(g_imp_format_text, nullptr);
}

// A root whose memory service fails but leaves a stale pointer behind, or
// succeeds without a block: the callbacks must not hand either out.
void* g_stale = reinterpret_cast<void*>(0x1000);
// Kept at file level because FakeAlloc is reached through a plain function pointer and cannot
// capture; the test sets result and block before each hook call.
uint32_t g_alloc_result = 0;
void* g_alloc_block = nullptr;
uint32_t FakeAlloc(HostObject*, void** out, uint32_t) {
  *out = g_alloc_block;
  return g_alloc_result;
}

TEST(ModuleEntryTest, AllocHookTestsResultCodeAndPointer) {
  HostFn services[HostSlot::Count] = {};
  services[HostSlot::HostAlloc] = reinterpret_cast<HostFn>(&FakeAlloc);
  HostObject fake_root = {nullptr, services, nullptr};
  HostRoot* saved = g_host_root;
  g_host_root = &fake_root;
  g_alloc_result = ERR_NO_MEMORY;
  g_alloc_block = g_stale;
  EXPECT_EQ(host_alloc_hook(16), nullptr);
  g_alloc_result = 0x80001234u;
  EXPECT_EQ(host_alloc_hook(16), nullptr);
  // Success with a null block: the result code alone looks good, so the pointer has to be tested
  // as well.
  g_alloc_result = 0;
  g_alloc_block = nullptr;
  EXPECT_EQ(host_alloc_hook(16), nullptr);
  EXPECT_EQ(host_free_hook(nullptr), 0u);  // null is accepted without a host call
  // The root is global state. The checks above are non-fatal, so this restore is reached even when
  // one of them fails.
  g_host_root = saved;
}

TEST(ModuleMetadataTest, BlockIsExactlyTheDrawnLayout) {
  std::vector<uint8_t> want;
  auto text = [&](const char* s, size_t n) { want.insert(want.end(), s, s + n); };
  auto word = [&](uint32_t w) {
    // Low byte first whatever the machine's byte order: 0xFFFFFFF4 becomes F4 FF FF FF.
    for (int i = 0; i < 4; ++i) want.push_back(static_cast<uint8_t>(w >> (8 * i)));
  };
  text("Velmar", 7);
  text("metadata", 9);
  for (uint32_t w : {20u, 1u, 0u, 0u, 7u, 0xFFFFFFF4u, 36u, 3u, 7u, 0u, 1u, 100u, 0u, 0u, 13u,
                     0xFFFFFFF4u, 0x21A00082u, 4u, 1u, 0x20900083u, 55u})
    word(w);
  text("secure registry unterface based on Orvantis technology", 55);
  for (uint32_t w : {0x20401002u, 4u, 0x7FFFu}) word(w);
  // 16 bytes of names, 21 words (84), 55 bytes of text and 3 words (12) make 167.
  ASSERT_EQ(want.size(), 167u);
  // Computed before any checksum is appended, so it covers exactly those 167 bytes.
  const uint32_t crc = Crc32Update(kCrc32Preset, want.data(), want.size()) ^ 0xFFFFFFFFu;
  // The same checksum is stored four times, which adds 16 bytes and gives 183.
  for (int i = 0; i < 4; ++i) word(crc);
  ASSERT_EQ(want.size(), 183u);
  EXPECT_EQ(std::vector<uint8_t>(kModuleMetadata, kModuleMetadata + MODULE_METADATA_SIZE), want);
}

}  // namespace
