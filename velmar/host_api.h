// The module's view of the component host: host objects, the tables they
// carry, the service slots the module calls, store objects, import records,
// result codes and the identifiers of properties, interfaces and plugins.
//
// Every call into the host goes through a table the host handed over: the
// root object (at load), the object-services table that every host object
// carries, a store object's interface table, or an import slot the host
// resolved. The inline wrappers below index those tables; nothing here links
// against a host.
//
//   void* block = nullptr;
//   uint32_t rc = HostAlloc(obj, &block, 64);
//   if (ResultFailed(rc) || block == nullptr) return ERR_NO_MEMORY;
//   ...
//   HostFree(obj, block);
//
// Contract of the wrappers:
// - A slot the host left null is never called: the wrapper returns
//   ERR_FAILED (or null / 0 where the slot returns an object or a value).
// - HostAlloc and HostRealloc always leave *out null when the host reports a
//   failure code, so a caller may test either the code or the pointer; the
//   module tests both.
// - A failed HostRealloc leaves the old block untouched and still owned by
//   the caller.
//
// Host object layout (one machine word each):
//
//   word  content
//      0  interface table of the object (array of HostFn)
//      1  object-services table, shared by all objects (array of HostFn)
//      2  for a registry object: its RegistryData; otherwise the host's own
#ifndef VELREG_VELMAR_HOST_API_H
#define VELREG_VELMAR_HOST_API_H

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Calling convention.
//
// Host and module are separately built binaries, so how a call passes its
// arguments is part of this interface. On 32-bit x86:
//
// - The entry point (VELMAR_ENTRY) is stdcall: arguments pushed right to
//   left, the callee removes them (12 bytes), the result in EAX. The
//   operating system's loader calls the same function as the dynamic
//   library's own entry point, with (instance, reason 0..3, reserved), and
//   it calls it stdcall; the host must do the same. Its symbol has C
//   linkage, so the linker sees it as _ModuleEntry@12.
// - Every other call, in either direction, through any table or import
//   slot (VELMAR_CALL), is cdecl: arguments pushed right to left, the
//   caller removes them, a 32-bit result in EAX. The variadic
//   ImpFormatText can only be cdecl, and one rule for all the rest leaves
//   nothing to look up per slot. cdecl is the compilers' default, so plain
//   function definitions on either side match; a build that changes the
//   default (-mrtd, /Gz) breaks the interface.
// - Arguments are 32-bit words; a 64-bit argument (ImpStampWords' stamp)
//   takes two, low word first. Records are passed by pointer only.
//
// On 64-bit targets both marks are empty: there each platform has one
// calling convention, and module and host are built for the same one.
#if defined(__i386__)
#define VELMAR_ENTRY __attribute__((stdcall))
#define VELMAR_CALL __attribute__((cdecl))
#else
#define VELMAR_ENTRY
#define VELMAR_CALL
#endif

// ---------------------------------------------------------------------------
// Result codes: 0 success, top bit set for failure.

inline constexpr uint32_t RESULT_OK = 0;
inline constexpr uint32_t ERR_FAILED = 0x80000040u;
inline constexpr uint32_t ERR_NO_MEMORY = 0x80000041u;
inline constexpr uint32_t ERR_BUFFER_TOO_SMALL = 0x80000044u;
inline constexpr uint32_t ERR_STORE_UNAVAILABLE = 0x80000045u;
inline constexpr uint32_t ERR_BAD_PARAMETER = 0x80000046u;
inline constexpr uint32_t ERR_BAD_STORE = 0x800000C0u;
inline constexpr uint32_t ERR_READ_ONLY = 0x800000C1u;
inline constexpr uint32_t ERR_NOT_INITIALISED = 0x800000C2u;
inline constexpr uint32_t ERR_NO_STORE = 0x800000C3u;
inline constexpr uint32_t ERR_READ_INCOMPLETE = 0x800000CAu;
inline constexpr uint32_t ERR_WRITE_BACK_REFUSED = 0x80000184u;
inline constexpr uint32_t ERR_HOOKS_FAILED = 0x800001C6u;
inline constexpr uint32_t ERR_NOT_FOUND = 0x8000D002u;
inline constexpr uint32_t ERR_OUT_OF_RANGE = 0x8000D004u;
inline constexpr uint32_t ERR_BAD_HANDLE = 0x8000D005u;

inline constexpr bool ResultFailed(uint32_t code) { return (code & 0x80000000u) != 0; }

// The name of a result code as text ("ERR_NOT_FOUND", "OK"); null for a code
// the module never produces. The returned text is static.
inline const char* ResultCodeName(uint32_t code) {
  switch (code) {
    case RESULT_OK: return "OK";
    case ERR_FAILED: return "ERR_FAILED";
    case ERR_NO_MEMORY: return "ERR_NO_MEMORY";
    case ERR_BUFFER_TOO_SMALL: return "ERR_BUFFER_TOO_SMALL";
    case ERR_STORE_UNAVAILABLE: return "ERR_STORE_UNAVAILABLE";
    case ERR_BAD_PARAMETER: return "ERR_BAD_PARAMETER";
    case ERR_BAD_STORE: return "ERR_BAD_STORE";
    case ERR_READ_ONLY: return "ERR_READ_ONLY";
    case ERR_NOT_INITIALISED: return "ERR_NOT_INITIALISED";
    case ERR_NO_STORE: return "ERR_NO_STORE";
    case ERR_READ_INCOMPLETE: return "ERR_READ_INCOMPLETE";
    case ERR_WRITE_BACK_REFUSED: return "ERR_WRITE_BACK_REFUSED";
    case ERR_HOOKS_FAILED: return "ERR_HOOKS_FAILED";
    case ERR_NOT_FOUND: return "ERR_NOT_FOUND";
    case ERR_OUT_OF_RANGE: return "ERR_OUT_OF_RANGE";
    case ERR_BAD_HANDLE: return "ERR_BAD_HANDLE";
    default: return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Identifiers.

inline constexpr uint32_t INTERFACE_REGISTRY = 13;
inline constexpr uint32_t PLUGIN_REGISTRY = 7;
inline constexpr uint32_t REGISTRY_VERSION = 1;
inline constexpr uint32_t VENDOR_ID = 100;
inline constexpr uint32_t INTERFACE_STORE = 10;
inline constexpr uint32_t PLUGIN_STORE = 3;

// Every text handed to the host carries this code-page word (-12).
inline constexpr uint32_t CODE_PAGE_DEFAULT = 0xFFFFFFF4u;

// Registry object properties. Bits 20..27 of an id carry the host type code
// of the value (9 text; 4, 6, 12, 26, 50 for 32-bit values).
inline constexpr uint32_t PROP_CONSTANT_ONE = 0x21A00082u;    // value 1, for the host
inline constexpr uint32_t PROP_DESCRIPTION = 0x20900083u;
inline constexpr uint32_t PROP_READ_ONLY = 0x20601000u;
inline constexpr uint32_t PROP_CONSTANT_LIMIT = 0x20401002u;  // value 0x7FFF, for the host
inline constexpr uint32_t PROP_CREATE_NEW = 0x20401003u;
inline constexpr uint32_t PROP_WRITE_BACK = 0x20601004u;
inline constexpr uint32_t PROP_KEY_PATH = 0x20901005u;
inline constexpr uint32_t PROP_CURRENT_KEY = 0x20C01006u;
inline constexpr uint32_t PROP_STORE_OBJECT = 0x23200053u;
inline constexpr uint32_t PROP_STORE_NAME = 0x20900040u;
inline constexpr uint32_t PROP_LOAD_FROM_STORE = 0x30602000u;
inline constexpr uint32_t PROP_HASH_NAMES = 0x30602001u;

// Store object properties.
inline constexpr uint32_t STORE_NAME = 0x20900040u;       // text: the store's name
inline constexpr uint32_t STORE_OPEN_MODE = 0x2040004Au;
inline constexpr uint32_t STORE_OPEN_EXISTING = 1;        // open an existing store
inline constexpr uint32_t STORE_OPEN_CREATE = 7;          // create the store (or replace)
inline constexpr uint32_t STORE_ACCESS = 0x2040004Eu;
inline constexpr uint32_t STORE_ACCESS_READ = 0x1;
inline constexpr uint32_t STORE_ACCESS_WRITE = 0x2;

// HostQueryState question whose nonzero answer blocks write-back while no
// store object is attached.
inline constexpr uint32_t HOST_STATE_WRITE_BACK_BLOCKED = 0x10600002u;

// Property table flag bits.
inline constexpr uint32_t PROP_FLAG_READ = 0x1;        // host reads instance data at the offset
inline constexpr uint32_t PROP_FLAG_WRITE = 0x2;       // host writes instance data at the offset
inline constexpr uint32_t PROP_FLAG_VALUE = 0x4;       // second word is the value itself
inline constexpr uint32_t PROP_FLAG_POINTER = 0x8;     // second word points to the value's bytes
inline constexpr uint32_t PROP_FLAG_HOST_ATTR = 0x20;  // host attribute; its effect is the host's

// Size of a text buffer the host offers when a text setter is asked for its
// capacity (no source given).
inline constexpr uint32_t HOST_TEXT_CAPACITY = 260;

// ---------------------------------------------------------------------------
// Host objects and tables.

// Generic table entry. Each slot is cast to its own function type below
// before it is called.
typedef void (*HostFn)(void);

struct HostObject {
  const HostFn* iface;     // interface table of this object
  const HostFn* services;  // object-services table
  void* data;              // registry object: RegistryData*; else the host's
};

typedef HostObject HostRoot;
typedef HostObject RegistryObject;
typedef HostObject StoreObject;

// The module's entry point as the host calls it: (root, reason, pointer to
// a result word), answering 1 or 0.
typedef uint32_t (VELMAR_ENTRY* ModuleEntryFn)(HostRoot* root, uint32_t reason, uint32_t* out);

// Object-services slots.
struct HostSlot {
  static constexpr uint32_t HostQueryState = 1;
  static constexpr uint32_t HostGetDword = 4;
  static constexpr uint32_t HostSetDword = 10;
  static constexpr uint32_t HostGetParent = 15;
  static constexpr uint32_t HostCreateChild = 19;
  static constexpr uint32_t HostCreateDone = 20;
  static constexpr uint32_t HostCheckObject = 21;
  static constexpr uint32_t HostCloseObject = 23;
  static constexpr uint32_t HostAlloc = 52;
  static constexpr uint32_t HostRealloc = 53;
  static constexpr uint32_t HostFree = 54;
  static constexpr uint32_t HostSetString = 58;
  static constexpr uint32_t HostMarkProperty = 139;
  static constexpr uint32_t Count = 140;  // length of the services table
};

// Root object interface slots.
struct RootSlot {
  static constexpr uint32_t HostRegisterInterface = 0;
  static constexpr uint32_t HostResolveImports = 13;
  static constexpr uint32_t Count = 14;
};

// Store object interface slots (interface 10, plugin 3).
struct StoreSlot {
  static constexpr uint32_t StoreRead = 0;
  static constexpr uint32_t StoreWrite = 1;
  static constexpr uint32_t StoreGetSize = 2;
  static constexpr uint32_t Count = 3;
};

// Object services.
// HostQueryState answers the question; HostGetDword gives the value.
typedef uint32_t (VELMAR_CALL* HostQueryStateFn)(HostObject* self, uint32_t question);
typedef uint32_t (VELMAR_CALL* HostGetDwordFn)(HostObject* self, uint32_t prop_id);
typedef uint32_t (VELMAR_CALL* HostSetDwordFn)(HostObject* self, uint32_t prop_id, uint32_t value);
// HostGetParent: the parent or null.
typedef HostObject* (VELMAR_CALL* HostGetParentFn)(HostObject* self, uint32_t zero);
typedef uint32_t (VELMAR_CALL* HostCreateChildFn)(HostObject* self, HostObject** out,
                                                  uint32_t iface, uint32_t plugin, uint32_t zero);
typedef uint32_t (VELMAR_CALL* HostCreateDoneFn)(HostObject* self);
typedef uint32_t (VELMAR_CALL* HostCheckObjectFn)(HostObject* self, HostObject* candidate,
                                                  uint32_t iface, uint32_t a, uint32_t b,
                                                  uint32_t c);
typedef uint32_t (VELMAR_CALL* HostCloseObjectFn)(HostObject* self);
typedef uint32_t (VELMAR_CALL* HostAllocFn)(HostObject* self, void** out, uint32_t size);
typedef uint32_t (VELMAR_CALL* HostReallocFn)(HostObject* self, void** out, void* old_block,
                                              uint32_t size);
typedef uint32_t (VELMAR_CALL* HostFreeFn)(HostObject* self, void* block);
typedef uint32_t (VELMAR_CALL* HostSetStringFn)(HostObject* self, uint32_t* out_count,
                                                uint32_t prop_id, const char* text, uint32_t size,
                                                uint32_t code_page);
typedef uint32_t (VELMAR_CALL* HostMarkPropertyFn)(HostObject* self, uint32_t prop_id, uint32_t on);

// Store operations. Offsets are 64-bit, passed as low and high words.
typedef uint32_t (VELMAR_CALL* StoreReadFn)(StoreObject* self, uint32_t* out_count,
                                            uint32_t offset_low, uint32_t offset_high, void* buffer,
                                            uint32_t size);
typedef uint32_t (VELMAR_CALL* StoreWriteFn)(StoreObject* self, uint32_t* out_count,
                                             uint32_t offset_low, uint32_t offset_high,
                                             const void* buffer, uint32_t size);
typedef uint32_t (VELMAR_CALL* StoreGetSizeFn)(StoreObject* self, uint64_t* out_size,
                                               uint32_t zero);

// Getter and setter of a property: (object, byte count, property id,
// buffer, buffer size). The count pointer may be null.
typedef uint32_t (VELMAR_CALL* PropGetFn)(HostObject* self, uint32_t* count, uint32_t prop_id,
                                          void* buffer, uint32_t size);
typedef uint32_t (VELMAR_CALL* PropSetFn)(HostObject* self, uint32_t* count, uint32_t prop_id,
                                          const void* buffer, uint32_t size);

// One property table entry: six machine words (24 bytes on a 32-bit build).
struct PropertyEntry {
  uint32_t id;
  uintptr_t value;  // offset into the instance data, the value, or a pointer
  uint32_t size;
  uint32_t flags;    // PROP_FLAG_*
  PropGetFn getter;  // or null
  PropSetFn setter;  // or null
};

// Lifecycle slot: takes the object, returns a result code.
typedef uint32_t (VELMAR_CALL* LifecycleFn)(HostObject* self);

// Root object operations.
typedef uint32_t (VELMAR_CALL* HostRegisterInterfaceFn)(
    HostRoot* root, uint32_t iface, uint32_t plugin, uint32_t zero1, uint32_t version,
    uint32_t vendor, const LifecycleFn* lifecycle, uint32_t lifecycle_count, const HostFn* methods,
    uint32_t method_count, const PropertyEntry* properties, uint32_t property_count,
    uint32_t instance_size, uint32_t zero2);

// Import table record: the module's slot, the host module id and the
// function id. Three zero words end a table.
struct ImportEntry {
  HostFn* slot;
  uint32_t host_module;
  uint32_t function_id;
};

typedef uint32_t (VELMAR_CALL* HostResolveImportsFn)(HostRoot* root, uint32_t zero,
                                                     ImportEntry* table, uint32_t plugin);

// Imported host functions.
//   ImpCompareText: 0 or more when the texts match over the counts.
typedef int32_t (VELMAR_CALL* ImpCompareTextFn)(const char* a, uint32_t a_count,
                                                uint32_t a_code_page, const char* b,
                                                uint32_t b_count, uint32_t b_code_page,
                                                uint32_t flags);
//   ImpStampSource: fills an 8-byte time stamp.
typedef uint32_t (VELMAR_CALL* ImpStampSourceFn)(uint64_t* out_stamp);
//   ImpStampWords: turns a stamp into two 32-bit words.
typedef uint32_t (VELMAR_CALL* ImpStampWordsFn)(uint64_t stamp, uint32_t z1, uint32_t z2,
                                                uint32_t z3, uint32_t z4, uint32_t z5,
                                                uint32_t* out_high, uint32_t* out_low);
//   ImpFormatText: printf-style, writes at most `capacity` bytes including
//   the terminator and always terminates.
typedef int32_t (VELMAR_CALL* ImpFormatTextFn)(char* buffer, uint32_t capacity, const char* format,
                                               ...);

inline constexpr uint32_t IMP_COMPARE_FLAGS = 0x06000000u;

// Host modules and function ids of the imports the module calls.
inline constexpr uint32_t IMPORT_MODULE_1 = 1;
inline constexpr uint32_t IMPORT_MODULE_3 = 3;
inline constexpr uint32_t IMPORT_MODULE_38 = 38;
inline constexpr uint32_t IMP_ID_COMPARE_TEXT = 0xA931F60Au;  // module 38, table 2
inline constexpr uint32_t IMP_ID_STAMP_SOURCE = 0xA941EA2Fu;  // module 3, table 1
inline constexpr uint32_t IMP_ID_STAMP_WORDS = 0x150920E3u;   // module 1, table 1
inline constexpr uint32_t IMP_ID_FORMAT_TEXT = 0xF9C5B533u;   // module 1, table 1


// ---------------------------------------------------------------------------
// Wrappers: call a slot of an object's services or interface table.

template <typename Fn>
inline Fn HostServiceSlot(const HostObject* obj, uint32_t slot) {
  if (obj == nullptr || obj->services == nullptr) return nullptr;
  return reinterpret_cast<Fn>(obj->services[slot]);
}

template <typename Fn>
inline Fn HostInterfaceSlot(const HostObject* obj, uint32_t slot) {
  if (obj == nullptr || obj->iface == nullptr) return nullptr;
  return reinterpret_cast<Fn>(obj->iface[slot]);
}

inline uint32_t HostQueryState(HostObject* obj, uint32_t question) {
  auto fn = HostServiceSlot<HostQueryStateFn>(obj, HostSlot::HostQueryState);
  return fn ? fn(obj, question) : 0;
}
inline uint32_t HostGetDword(HostObject* obj, uint32_t prop_id) {
  auto fn = HostServiceSlot<HostGetDwordFn>(obj, HostSlot::HostGetDword);
  return fn ? fn(obj, prop_id) : 0;
}
inline uint32_t HostSetDword(HostObject* obj, uint32_t prop_id, uint32_t value) {
  auto fn = HostServiceSlot<HostSetDwordFn>(obj, HostSlot::HostSetDword);
  return fn ? fn(obj, prop_id, value) : ERR_FAILED;
}
inline HostObject* HostGetParent(HostObject* obj) {
  auto fn = HostServiceSlot<HostGetParentFn>(obj, HostSlot::HostGetParent);
  return fn ? fn(obj, 0) : nullptr;
}
inline uint32_t HostCreateChild(HostObject* obj, HostObject** out, uint32_t iface,
                                uint32_t plugin) {
  *out = nullptr;
  auto fn = HostServiceSlot<HostCreateChildFn>(obj, HostSlot::HostCreateChild);
  return fn ? fn(obj, out, iface, plugin, 0) : ERR_FAILED;
}
inline uint32_t HostCreateDone(HostObject* obj) {
  auto fn = HostServiceSlot<HostCreateDoneFn>(obj, HostSlot::HostCreateDone);
  return fn ? fn(obj) : ERR_FAILED;
}
// Asks `obj`'s services whether `candidate` can serve as a store object;
// negative (top bit set) means it cannot.
inline uint32_t HostCheckObject(HostObject* obj, HostObject* candidate) {
  auto fn = HostServiceSlot<HostCheckObjectFn>(obj, HostSlot::HostCheckObject);
  return fn ? fn(obj, candidate, INTERFACE_STORE, 0, 0, 0) : ERR_FAILED;
}
inline uint32_t HostCloseObject(HostObject* obj) {
  auto fn = HostServiceSlot<HostCloseObjectFn>(obj, HostSlot::HostCloseObject);
  return fn ? fn(obj) : ERR_FAILED;
}
inline uint32_t HostAlloc(HostObject* obj, void** out, uint32_t size) {
  *out = nullptr;
  auto fn = HostServiceSlot<HostAllocFn>(obj, HostSlot::HostAlloc);
  if (fn == nullptr) return ERR_NO_MEMORY;
  uint32_t rc = fn(obj, out, size);
  if (ResultFailed(rc)) *out = nullptr;
  return rc;
}
inline uint32_t HostRealloc(HostObject* obj, void** out, void* old_block, uint32_t size) {
  *out = nullptr;
  auto fn = HostServiceSlot<HostReallocFn>(obj, HostSlot::HostRealloc);
  if (fn == nullptr) return ERR_NO_MEMORY;
  uint32_t rc = fn(obj, out, old_block, size);
  if (ResultFailed(rc)) *out = nullptr;
  return rc;
}
inline uint32_t HostFree(HostObject* obj, void* block) {
  auto fn = HostServiceSlot<HostFreeFn>(obj, HostSlot::HostFree);
  return fn ? fn(obj, block) : ERR_FAILED;
}
inline uint32_t HostSetString(HostObject* obj, uint32_t prop_id, const char* text) {
  auto fn = HostServiceSlot<HostSetStringFn>(obj, HostSlot::HostSetString);
  return fn ? fn(obj, nullptr, prop_id, text, 0, CODE_PAGE_DEFAULT) : ERR_FAILED;
}
inline void HostMarkProperty(HostObject* obj, uint32_t prop_id, uint32_t on) {
  auto fn = HostServiceSlot<HostMarkPropertyFn>(obj, HostSlot::HostMarkProperty);
  if (fn) fn(obj, prop_id, on);
}

inline uint32_t StoreRead(StoreObject* store, uint32_t* out_count, uint64_t offset, void* buffer,
                          uint32_t size) {
  if (out_count) *out_count = 0;
  auto fn = HostInterfaceSlot<StoreReadFn>(store, StoreSlot::StoreRead);
  return fn ? fn(store, out_count, static_cast<uint32_t>(offset),
                 static_cast<uint32_t>(offset >> 32), buffer, size)
            : ERR_FAILED;
}
inline uint32_t StoreWrite(StoreObject* store, uint64_t offset, const void* buffer,
                           uint32_t size) {
  auto fn = HostInterfaceSlot<StoreWriteFn>(store, StoreSlot::StoreWrite);
  return fn ? fn(store, nullptr, static_cast<uint32_t>(offset),
                 static_cast<uint32_t>(offset >> 32), buffer, size)
            : ERR_FAILED;
}
inline uint32_t StoreGetSize(StoreObject* store, uint64_t* out_size) {
  *out_size = 0;
  auto fn = HostInterfaceSlot<StoreGetSizeFn>(store, StoreSlot::StoreGetSize);
  return fn ? fn(store, out_size, 0) : ERR_FAILED;
}

inline uint32_t HostRegisterInterface(HostRoot* root, const LifecycleFn* lifecycle,
                                      uint32_t lifecycle_count, const HostFn* methods,
                                      uint32_t method_count, const PropertyEntry* properties,
                                      uint32_t property_count, uint32_t instance_size) {
  auto fn = HostInterfaceSlot<HostRegisterInterfaceFn>(root, RootSlot::HostRegisterInterface);
  return fn ? fn(root, INTERFACE_REGISTRY, PLUGIN_REGISTRY, 0, REGISTRY_VERSION, VENDOR_ID,
                 lifecycle, lifecycle_count, methods, method_count, properties, property_count,
                 instance_size, 0)
            : ERR_FAILED;
}
inline uint32_t HostResolveImports(HostRoot* root, ImportEntry* table) {
  auto fn = HostInterfaceSlot<HostResolveImportsFn>(root, RootSlot::HostResolveImports);
  return fn ? fn(root, 0, table, PLUGIN_REGISTRY) : ERR_FAILED;
}

#endif  // VELREG_VELMAR_HOST_API_H
