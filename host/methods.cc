// The registered method table. Slots 0..21 are the registry layer's key,
// value and copy methods; slot 22 is Flush. A slot stays null until its
// method exists.
#include "host/module.h"
#include "registry/registry.h"

#define METHOD(fn) reinterpret_cast<HostFn>(&fn)

const HostFn kMethodTable[METHOD_COUNT] = {
    nullptr,  // OpenKey
    nullptr,  // GetSubkey
    nullptr,  // GetNextKey
    nullptr,  // CloseKey
    nullptr,  // GetKeyName
    nullptr,  // GetSubkeyName
    nullptr,  // GetValue
    nullptr,  // GetValueByIndex
    nullptr,  // GetValueName
    nullptr,  // SetValue
    nullptr,  // SetValueByIndex
    nullptr,  // GetSubkeyCount
    nullptr,  // GetValueCount
    nullptr,  // DeleteKey
    nullptr,  // DeleteSubkey
    nullptr,  // DeleteValue
    nullptr,  // DeleteValueByIndex
    nullptr,  // ClearCurrentKey
    nullptr,  // CopyKeyTo
    nullptr,  // CopyPathTo
    nullptr,  // SetCurrentKey
    nullptr,  // SetCurrentKeyByName
    METHOD(Flush),
};

#undef METHOD
