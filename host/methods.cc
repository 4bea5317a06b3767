// The registered method table. Slots 0..21 are the registry layer's key,
// value and copy methods; slot 22 is Flush.
#include "host/module.h"
#include "registry/registry.h"

#define METHOD(fn) reinterpret_cast<HostFn>(&fn)

const HostFn kMethodTable[METHOD_COUNT] = {
    METHOD(OpenKey),
    METHOD(GetSubkey),
    METHOD(GetNextKey),
    METHOD(CloseKey),
    METHOD(GetKeyName),
    METHOD(GetSubkeyName),
    METHOD(GetValue),
    METHOD(GetValueByIndex),
    METHOD(GetValueName),
    METHOD(SetValue),
    METHOD(SetValueByIndex),
    METHOD(GetSubkeyCount),
    METHOD(GetValueCount),
    METHOD(DeleteKey),
    METHOD(DeleteSubkey),
    METHOD(DeleteValue),
    METHOD(DeleteValueByIndex),
    METHOD(ClearCurrentKey),
    METHOD(CopyKeyTo),
    METHOD(CopyPathTo),
    METHOD(SetCurrentKey),
    METHOD(SetCurrentKeyByName),
    METHOD(Flush),
};

#undef METHOD
