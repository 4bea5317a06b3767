// The registry interface as a method table presents it: the key handle, the
// slot number of every method and each slot's function type. The registry
// layer implements the slots, the host binding registers them, and callers
// that hold only a host object (the subtree copy, the client API) call them
// through the object's interface table:
//
//   auto get = HostInterfaceSlot<GetSubkeyCountFn>(obj, MethodSlot::GetSubkeyCount);
//   uint32_t n = 0;
//   uint32_t rc = get ? get(obj, &n, nullptr) : ERR_FAILED;
#ifndef VELREG_MODULE_REGISTRY_INTERFACE_H
#define VELREG_MODULE_REGISTRY_INTERFACE_H

#include <stdint.h>

#include "velmar/host_api.h"

struct TreeNode;

// A key as the interface passes it; null means the object's current key.
typedef TreeNode* KeyHandle;

inline constexpr uint32_t METHOD_COUNT = 23;
struct MethodSlot {
  static constexpr uint32_t OpenKey = 0;
  static constexpr uint32_t GetSubkey = 1;
  static constexpr uint32_t GetNextKey = 2;
  static constexpr uint32_t CloseKey = 3;
  static constexpr uint32_t GetKeyName = 4;
  static constexpr uint32_t GetSubkeyName = 5;
  static constexpr uint32_t GetValue = 6;
  static constexpr uint32_t GetValueByIndex = 7;
  static constexpr uint32_t GetValueName = 8;
  static constexpr uint32_t SetValue = 9;
  static constexpr uint32_t SetValueByIndex = 10;
  static constexpr uint32_t GetSubkeyCount = 11;
  static constexpr uint32_t GetValueCount = 12;
  static constexpr uint32_t DeleteKey = 13;
  static constexpr uint32_t DeleteSubkey = 14;
  static constexpr uint32_t DeleteValue = 15;
  static constexpr uint32_t DeleteValueByIndex = 16;
  static constexpr uint32_t ClearCurrentKey = 17;
  static constexpr uint32_t CopyKeyTo = 18;
  static constexpr uint32_t CopyPathTo = 19;
  static constexpr uint32_t SetCurrentKey = 20;
  static constexpr uint32_t SetCurrentKeyByName = 21;
  static constexpr uint32_t Flush = 22;
};

// Function types of the slots, for callers that go through a method table.
typedef uint32_t (VELMAR_CALL* OpenKeyFn)(RegistryObject*, KeyHandle*, KeyHandle, const char*,
                                          uint32_t);
typedef uint32_t (VELMAR_CALL* GetSubkeyFn)(RegistryObject*, KeyHandle*, KeyHandle, uint32_t);
typedef uint32_t (VELMAR_CALL* GetNextKeyFn)(RegistryObject*, KeyHandle*, KeyHandle);
typedef uint32_t (VELMAR_CALL* CloseKeyFn)(RegistryObject*, KeyHandle);
typedef uint32_t (VELMAR_CALL* GetKeyNameFn)(RegistryObject*, uint32_t*, KeyHandle, char*, uint32_t,
                                             uint32_t);
typedef uint32_t (VELMAR_CALL* GetSubkeyNameFn)(RegistryObject*, uint32_t*, KeyHandle, uint32_t,
                                                char*, uint32_t, uint32_t);
typedef uint32_t (VELMAR_CALL* GetValueFn)(RegistryObject*, uint32_t*, KeyHandle, const char*,
                                           uint32_t*, void*, uint32_t);
typedef uint32_t (VELMAR_CALL* GetValueByIndexFn)(RegistryObject*, uint32_t*, KeyHandle, uint32_t,
                                                  uint32_t*, void*, uint32_t);
typedef uint32_t (VELMAR_CALL* GetValueNameFn)(RegistryObject*, uint32_t*, KeyHandle, uint32_t,
                                               char*, uint32_t);
typedef uint32_t (VELMAR_CALL* SetValueFn)(RegistryObject*, KeyHandle, const char*, uint32_t,
                                           const void*, uint32_t, uint32_t);
typedef uint32_t (VELMAR_CALL* SetValueByIndexFn)(RegistryObject*, KeyHandle, uint32_t, uint32_t,
                                                  const void*, uint32_t, uint32_t);
typedef uint32_t (VELMAR_CALL* GetSubkeyCountFn)(RegistryObject*, uint32_t*, KeyHandle);
typedef uint32_t (VELMAR_CALL* GetValueCountFn)(RegistryObject*, uint32_t*, KeyHandle);
typedef uint32_t (VELMAR_CALL* DeleteKeyFn)(RegistryObject*, KeyHandle, const char*);
typedef uint32_t (VELMAR_CALL* DeleteSubkeyFn)(RegistryObject*, KeyHandle, uint32_t);
typedef uint32_t (VELMAR_CALL* DeleteValueFn)(RegistryObject*, KeyHandle, const char*);
typedef uint32_t (VELMAR_CALL* DeleteValueByIndexFn)(RegistryObject*, KeyHandle, uint32_t);
typedef uint32_t (VELMAR_CALL* ClearCurrentKeyFn)(RegistryObject*);
typedef uint32_t (VELMAR_CALL* CopyKeyToFn)(RegistryObject*, KeyHandle, RegistryObject*, KeyHandle);
typedef uint32_t (VELMAR_CALL* CopyPathToFn)(RegistryObject*, const char*, RegistryObject*);
typedef uint32_t (VELMAR_CALL* SetCurrentKeyFn)(RegistryObject*, KeyHandle);
typedef uint32_t (VELMAR_CALL* SetCurrentKeyByNameFn)(RegistryObject*, const char*);

#endif  // VELREG_MODULE_REGISTRY_INTERFACE_H
