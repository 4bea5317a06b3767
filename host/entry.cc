// Module entry, allocator callbacks over the root's memory, import tables and
// the registered lifecycle and property tables.
#include <stddef.h>

#include "velmar/host_api.h"
#include "host/module.h"
#include "serial/alloc_hooks.h"

// Only the imports the module calls are listed; the host fills the slots.
ImportEntry kImportTable1[] = {
    {&g_imp_stamp_source, IMPORT_MODULE_3, IMP_ID_STAMP_SOURCE},
    {&g_imp_stamp_words, IMPORT_MODULE_1, IMP_ID_STAMP_WORDS},
    {&g_imp_format_text, IMPORT_MODULE_1, IMP_ID_FORMAT_TEXT},
    {nullptr, 0, 0},
};

ImportEntry kImportTable2[] = {
    {&g_imp_compare_text, IMPORT_MODULE_38, IMP_ID_COMPARE_TEXT},
    {nullptr, 0, 0},
};

LoadMemoryBudget g_load_budget = {0, 0, 0, 0};

void* host_alloc_hook(uint32_t size) {
  // A load under a memory limit: the block is refused when it would take
  // the load past its limit, before it is asked of the host.
  if (g_load_budget.active) {
    if (g_load_budget.limit - g_load_budget.taken < size) {
      g_load_budget.exceeded = 1;
      return nullptr;
    }
    g_load_budget.taken += size;
  }
  void* block = nullptr;
  uint32_t rc = HostAlloc(g_host_root, &block, size);
  // A failing service must not hand out a pointer, whatever it left behind.
  if (ResultFailed(rc)) block = nullptr;
  if (block == nullptr) ++g_failed_allocations;
  return block;
}

uint32_t host_free_hook(void* block) {
  if (block == nullptr) return 0;
  return HostFree(g_host_root, block);
}

const LifecycleFn kLifecycleTable[LIFECYCLE_SLOT_COUNT] = {
    nullptr,       nullptr, RegistryInit, RegistryInitDone, nullptr, RegistryClose,
    nullptr,       nullptr, nullptr,      nullptr,          nullptr, nullptr,
};

// Sizes of the fields the host reads or writes in place: one 32-bit word on
// the 32-bit build; pointer fields widen with the pointer on 64-bit builds.
#define FIELD(f) static_cast<uintptr_t>(offsetof(RegistryData, f)), \
                 static_cast<uint32_t>(sizeof(RegistryData::f))

const PropertyEntry kPropertyTable[PROPERTY_COUNT] = {
    {PROP_CONSTANT_ONE, CONSTANT_ONE_VALUE, 4, PROP_FLAG_VALUE, nullptr, nullptr},
    {PROP_DESCRIPTION, reinterpret_cast<uintptr_t>(MODULE_DESCRIPTION),
     static_cast<uint32_t>(sizeof(MODULE_DESCRIPTION)), PROP_FLAG_VALUE | PROP_FLAG_POINTER, nullptr,
     nullptr},
    {PROP_READ_ONLY, FIELD(read_only), PROP_FLAG_READ | PROP_FLAG_WRITE, nullptr, nullptr},
    {PROP_CONSTANT_LIMIT, CONSTANT_LIMIT_VALUE, 4, PROP_FLAG_VALUE, nullptr, nullptr},
    {PROP_CREATE_NEW, FIELD(create_new), PROP_FLAG_HOST_ATTR | PROP_FLAG_READ | PROP_FLAG_WRITE,
     nullptr, nullptr},
    {PROP_WRITE_BACK, FIELD(write_back), PROP_FLAG_READ, nullptr, WriteBackSetter},
    {PROP_KEY_PATH, 0, 0, PROP_FLAG_HOST_ATTR, KeyPathGetter, KeyPathSetter},
    {PROP_CURRENT_KEY, FIELD(current_key), PROP_FLAG_READ, nullptr, nullptr},
    {PROP_STORE_OBJECT, FIELD(store), PROP_FLAG_HOST_ATTR | PROP_FLAG_READ, nullptr,
     StoreObjectSetter},
    {PROP_STORE_NAME, 0, 0, PROP_FLAG_HOST_ATTR, StoreNameGetter, StoreNameSetter},
    {PROP_LOAD_FROM_STORE, FIELD(load_from_store),
     PROP_FLAG_HOST_ATTR | PROP_FLAG_READ | PROP_FLAG_WRITE, nullptr, nullptr},
    {PROP_HASH_NAMES, FIELD(hash_names), PROP_FLAG_HOST_ATTR | PROP_FLAG_READ | PROP_FLAG_WRITE,
     nullptr, nullptr},
};

#undef FIELD

extern "C" uint32_t VELMAR_ENTRY ModuleEntry(HostRoot* root, uint32_t reason, uint32_t* out) {
  if (reason == REASON_UNLOAD) {
    SerialSetWorkers(nullptr, nullptr, 1);
    SerialSetLoadThread(nullptr);
    SerialRemoveHooks(1);
    return 1;
  }
  if (reason != REASON_LOAD) return 1;

  g_host_root = root;
  if (out) *out = 0;
  if (!SerialInstallHooks(host_alloc_hook, host_free_hook)) {
    if (out) *out = ERR_HOOKS_FAILED;
    return 0;
  }
  // A slot this host leaves unresolved must read as empty, not as the
  // function an earlier host resolved before the module was unloaded.
  g_imp_compare_text = nullptr;
  g_imp_stamp_source = nullptr;
  g_imp_stamp_words = nullptr;
  g_imp_format_text = nullptr;
  HostResolveImports(root, kImportTable1);
  HostResolveImports(root, kImportTable2);
  uint32_t rc = HostRegisterInterface(root, kLifecycleTable, LIFECYCLE_SLOT_COUNT, kMethodTable,
                                      METHOD_COUNT, kPropertyTable, PROPERTY_COUNT,
                                      REGISTRY_INSTANCE_SIZE);
  if (out) *out = rc;
  return ResultFailed(rc) ? 0 : 1;
}

void SetSaveWorkers(SaveRunJobsFn run, void* user, uint32_t workers) { SerialSetWorkers(run, user, workers); }

void SetLoadThreads(const HostThreadOps* ops) { SerialSetLoadThread(ops); }
