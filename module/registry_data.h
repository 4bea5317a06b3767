// Records and state that the module's subsystems share: the instance data
// of a registry object (RegistryData), the host root handed over at load and
// the import slots the host resolved. The registry layer, the serialiser and
// the host binding all include this header; it includes nothing of theirs.
//
//   RegistryData* d = RegistryDataOf(obj);
//   if (d == nullptr || d->root == nullptr) return ERR_NOT_INITIALISED;
//
// The state lives in module/registry_data.cc; only the host binding's entry
// point writes it (at load and unload).
#ifndef VELREG_MODULE_REGISTRY_DATA_H
#define VELREG_MODULE_REGISTRY_DATA_H

#include <stddef.h>
#include <stdint.h>

#include "velmar/host_api.h"

struct TreeNode;

// ---------------------------------------------------------------------------
// Instance data of a registry object. The host allocates it zero-filled; the
// property table addresses fields by offset, so the layout is fixed. On a
// 32-bit build every field is one 32-bit word:
//
//   offset  size  field
//        0     4  root               root TreeNode; null until init-done
//        4     4  current_key        key used when a method gets a null handle
//        8     4  key_path           start path, later the current key's path
//       12     4  key_path_capacity  size in bytes of the block at key_path
//       16     4  read_only          nonzero: no changes; default 1
//       20     4  write_back         nonzero: changes reach the store; default 0
//       24     4  store              StoreObject or null
//       28     4  modified           1 after any change to the tree; never cleared
//       32     4  create_new         nonzero: fresh tree, start path created
//       36     4  store_name         name of the store to open, or null
//       40     4  reserved1          never set; released at close when non-null
//       44     4  reserved2          zero
//       48     4  load_from_store    nonzero: init-done loads the tree
//       52     4  hash_names         nonzero: lookups compare name hashes first
//   56 bytes in all. On a 64-bit build the pointer fields widen to 8 bytes
//   and the offsets follow from the natural alignment (checked below).
struct RegistryData {
  TreeNode* root;
  TreeNode* current_key;
  char* key_path;
  uint32_t key_path_capacity;
  uint32_t read_only;
  uint32_t write_back;
  StoreObject* store;
  uint32_t modified;
  uint32_t create_new;
  char* store_name;
  void* reserved1;
  uint32_t reserved2;
  uint32_t load_from_store;
  uint32_t hash_names;
};

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(RegistryData, root) == 0);
static_assert(offsetof(RegistryData, current_key) == 4);
static_assert(offsetof(RegistryData, key_path) == 8);
static_assert(offsetof(RegistryData, key_path_capacity) == 12);
static_assert(offsetof(RegistryData, read_only) == 16);
static_assert(offsetof(RegistryData, write_back) == 20);
static_assert(offsetof(RegistryData, store) == 24);
static_assert(offsetof(RegistryData, modified) == 28);
static_assert(offsetof(RegistryData, create_new) == 32);
static_assert(offsetof(RegistryData, store_name) == 36);
static_assert(offsetof(RegistryData, reserved1) == 40);
static_assert(offsetof(RegistryData, reserved2) == 44);
static_assert(offsetof(RegistryData, load_from_store) == 48);
static_assert(offsetof(RegistryData, hash_names) == 52);
static_assert(sizeof(RegistryData) == 56);
#else
static_assert(offsetof(RegistryData, root) == 0);
static_assert(offsetof(RegistryData, current_key) == 8);
static_assert(offsetof(RegistryData, key_path) == 16);
static_assert(offsetof(RegistryData, key_path_capacity) == 24);
static_assert(offsetof(RegistryData, read_only) == 28);
static_assert(offsetof(RegistryData, write_back) == 32);
static_assert(offsetof(RegistryData, store) == 40);
static_assert(offsetof(RegistryData, modified) == 48);
static_assert(offsetof(RegistryData, create_new) == 52);
static_assert(offsetof(RegistryData, store_name) == 56);
static_assert(offsetof(RegistryData, reserved1) == 64);
static_assert(offsetof(RegistryData, reserved2) == 72);
static_assert(offsetof(RegistryData, load_from_store) == 76);
static_assert(offsetof(RegistryData, hash_names) == 80);
static_assert(sizeof(RegistryData) == 88);
#endif

// Instance-data size registered with the host: 56 on a 32-bit build.
inline constexpr uint32_t REGISTRY_INSTANCE_SIZE = static_cast<uint32_t>(sizeof(RegistryData));

inline RegistryData* RegistryDataOf(RegistryObject* obj) {
  return obj ? static_cast<RegistryData*>(obj->data) : nullptr;
}

// Name of the root key of a fresh tree.
inline constexpr char ROOT_KEY_NAME[] = "root key";

// ---------------------------------------------------------------------------
// Module-wide state.

// The root handed over at load (null before the first load).
extern HostRoot* g_host_root;

// How many blocks the tree and serialisation allocator pair has failed to
// get from the host since load (it wraps). The save reports failure only as
// 0; a flush whose save failed while this count moved was out of memory.
extern uint32_t g_failed_allocations;

// The module's import slots (defined in module/registry_data.cc). Each holds the
// host function the root resolved for it, or null when the host left it
// unresolved; an empty slot must never be called. Read them through the
// typed accessors.
extern HostFn g_imp_compare_text;
extern HostFn g_imp_stamp_source;
extern HostFn g_imp_stamp_words;
extern HostFn g_imp_format_text;

inline ImpCompareTextFn ImportedCompareText() {
  return reinterpret_cast<ImpCompareTextFn>(g_imp_compare_text);
}
inline ImpStampSourceFn ImportedStampSource() {
  return reinterpret_cast<ImpStampSourceFn>(g_imp_stamp_source);
}
inline ImpStampWordsFn ImportedStampWords() {
  return reinterpret_cast<ImpStampWordsFn>(g_imp_stamp_words);
}
inline ImpFormatTextFn ImportedFormatText() {
  return reinterpret_cast<ImpFormatTextFn>(g_imp_format_text);
}

#endif  // VELREG_MODULE_REGISTRY_DATA_H
