// hostkit's internals shared by its source files: the object record behind
// every HostObject, and the C-shaped service functions (Host::Impl) the
// module calls through the tables each object carries. Not part of the
// client API.
#ifndef VELREG_HOSTKIT_INTERNAL_H
#define VELREG_HOSTKIT_INTERNAL_H

#include "hostkit/etcd.h"
#include "hostkit/file_io.h"
#include "hostkit/hostkit.h"

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace hostkit {

enum Kind { kRoot = 0, kRegistry = 1, kStore = 2 };

// Largest offset + size a store accepts; keeps a stray 64-bit offset from
// asking for an absurd allocation.
inline constexpr uint64_t kMaxStoreBytes = uint64_t{1} << 31;

// Bound on the records scanned in one import table.
inline constexpr uint32_t kMaxImportEntries = 4096;

// The part of an object the module sees (word 0..2) plus the way back to the
// host. Standard layout, so a HostObject* converts to it and back.
struct KitHeader {
  HostObject base;
  Host* host;
  KitObject* self;
};

// One etcd key as a registry object sees it: the version it read (the
// basis its writes compare against) and that version's bytes. Shared by the
// store objects one registry object opens under the same name.
struct RemoteImage {
  etcd::Address address;
  bool fetched = false;
  bool exists = false;
  int64_t revision = 0;  // modification revision of the version held
  std::vector<uint8_t> bytes;
};

struct KitObject {
  KitHeader h{};
  int kind = kRoot;
  KitObject* parent = nullptr;
  std::vector<KitObject*> children;
  void* instance = nullptr;
  bool done = false;
  bool closing = false;
  // Stores.
  std::string name;
  std::map<uint32_t, uint32_t> dwords;
  std::shared_ptr<std::vector<uint8_t>> mem;  // memory-backed contents
  bool file = false;
  std::string path;
  // The image file a load is reading in pieces (opened by the read at
  // offset 0, let go at the file's end or by a write).
  std::unique_ptr<OpenedFile> reading;
  std::shared_ptr<RemoteImage> remote;  // etcd-backed store
  // Registry objects: the remote images their stores opened, by name.
  std::map<std::string, std::shared_ptr<RemoteImage>> remote_images;
};

static_assert(std::is_standard_layout_v<KitHeader>);

// Runs a service body, turning any exception (an allocation of the STL
// containers behind the host) into ERR_NO_MEMORY: no exception may cross
// into the module.
template <typename F>
uint32_t Guard(F f) {
  try {
    return f();
  } catch (...) {
    return ERR_NO_MEMORY;
  }
}

// The C-shaped functions the module calls. Each finds its Host through the
// object header and never lets an exception escape.
struct Host::Impl {
  static KitObject* Obj(HostObject* o) {
    if (o == nullptr) return nullptr;
    KitHeader* h = reinterpret_cast<KitHeader*>(o);
    if (h->host == nullptr) return nullptr;
    h->host->service_calls_++;
    return h->host->Find(o);
  }


  // --- object services ---
  static uint32_t QueryState(HostObject* self, uint32_t question);


  static uint32_t GetDword(HostObject* self, uint32_t id);


  static uint32_t SetDword(HostObject* self, uint32_t id, uint32_t value);


  static HostObject* GetParent(HostObject* self, uint32_t);


  static uint32_t CreateChild(HostObject* self, HostObject** out, uint32_t iface,
                              uint32_t plugin, uint32_t);


  static uint32_t CreateDone(HostObject* self);


  static uint32_t CheckObject(HostObject* self, HostObject* candidate, uint32_t iface, uint32_t,
                              uint32_t, uint32_t);


  static uint32_t CloseObject(HostObject* self);


  static uint32_t Alloc(HostObject* self, void** out, uint32_t size);


  static uint32_t Realloc(HostObject* self, void** out, void* old_block, uint32_t size);


  static uint32_t Free(HostObject* self, void* block);


  static uint32_t SetString(HostObject* self, uint32_t* out_count, uint32_t id, const char* text,
                            uint32_t size, uint32_t);


  static uint32_t MarkProperty(HostObject* self, uint32_t id, uint32_t on);


  // --- store interface ---
  // The store's bytes in *out (pointing into the store or at *scratch), or a
  // failure code.
  static uint32_t Contents(KitObject* s, std::vector<uint8_t>* scratch, std::vector<uint8_t>** out);
  static uint32_t WriteRemote(KitObject* s, const std::vector<uint8_t>& next);


  // The frame of a store data call: refuses what is not a finished store
  // object, then a bad argument (`args_ok` false), then reports the failure
  // injected for `op`, if any; otherwise runs `body(store, host)` guarded.
  template <typename Body>
  static uint32_t StoreCall(HostObject* self, StoreOp op, bool args_ok, Body body) {
    KitObject* s = Obj(self);
    if (!s || s->kind != kStore || !s->done) return kHostErrBadObject;
    if (!args_ok) return ERR_BAD_PARAMETER;
    return Guard([&]() -> uint32_t {
      Host* h = s->h.host;
      uint32_t code;
      if (h->ShouldFailStore(op, &code)) return code;
      return body(s, h);
    });
  }

  static uint32_t StoreReadImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                                void* buffer, uint32_t size);


  static uint32_t StoreWriteImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                                 const void* buffer, uint32_t size);


  static uint32_t StoreGetSizeImpl(HostObject* self, uint64_t* out_size, uint32_t);


  // --- root interface ---
  static uint32_t RegisterInterface(HostRoot* root, uint32_t iface, uint32_t plugin,
                                    uint32_t zero1, uint32_t version, uint32_t vendor,
                                    const LifecycleFn* lifecycle, uint32_t lifecycle_count,
                                    const HostFn* methods, uint32_t method_count,
                                    const PropertyEntry* properties, uint32_t property_count,
                                    uint32_t instance_size, uint32_t zero2);


  static uint32_t ResolveImports(HostRoot* root, uint32_t, ImportEntry* table, uint32_t);


  // --- imports ---
  static uint32_t StampSource(uint64_t* out);


  static uint32_t StampWords(uint64_t stamp, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t* out_high, uint32_t* out_low);


  static int32_t FormatText(char* buffer, uint32_t capacity, const char* format, ...);


  // --- tables ---
  struct Tables {
    HostFn services[HostSlot::Count] = {};
    HostFn root_iface[RootSlot::Count] = {};
    HostFn store_iface[StoreSlot::Count] = {};
    Tables() {
      services[HostSlot::HostQueryState] = reinterpret_cast<HostFn>(&QueryState);
      services[HostSlot::HostGetDword] = reinterpret_cast<HostFn>(&GetDword);
      services[HostSlot::HostSetDword] = reinterpret_cast<HostFn>(&SetDword);
      services[HostSlot::HostGetParent] = reinterpret_cast<HostFn>(&GetParent);
      services[HostSlot::HostCreateChild] = reinterpret_cast<HostFn>(&CreateChild);
      services[HostSlot::HostCreateDone] = reinterpret_cast<HostFn>(&CreateDone);
      services[HostSlot::HostCheckObject] = reinterpret_cast<HostFn>(&CheckObject);
      services[HostSlot::HostCloseObject] = reinterpret_cast<HostFn>(&CloseObject);
      services[HostSlot::HostAlloc] = reinterpret_cast<HostFn>(&Alloc);
      services[HostSlot::HostRealloc] = reinterpret_cast<HostFn>(&Realloc);
      services[HostSlot::HostFree] = reinterpret_cast<HostFn>(&Free);
      services[HostSlot::HostSetString] = reinterpret_cast<HostFn>(&SetString);
      services[HostSlot::HostMarkProperty] = reinterpret_cast<HostFn>(&MarkProperty);
      root_iface[RootSlot::HostRegisterInterface] = reinterpret_cast<HostFn>(&RegisterInterface);
      root_iface[RootSlot::HostResolveImports] = reinterpret_cast<HostFn>(&ResolveImports);
      store_iface[StoreSlot::StoreRead] = reinterpret_cast<HostFn>(&StoreReadImpl);
      store_iface[StoreSlot::StoreWrite] = reinterpret_cast<HostFn>(&StoreWriteImpl);
      store_iface[StoreSlot::StoreGetSize] = reinterpret_cast<HostFn>(&StoreGetSizeImpl);
    }
  };

  static const Tables& tables() {
    static const Tables t;
    return t;
  }
};

}  // namespace hostkit

#endif  // VELREG_HOSTKIT_INTERNAL_H
