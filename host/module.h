// The module's entry point, the tables it registers with the host, and the
// life of one registry object: its instance data (RegistryData), its
// properties, loading its tree at init-done and writing it back (Flush).
//
// The host loads the module and calls
//
//   uint32_t out = 0;
//   if (!ModuleEntry(root, REASON_LOAD, &out)) { /* out holds the code */ }
//
// which installs the allocator hooks, resolves the imports through `root`
// and registers the registry interface. From then on the host reaches the
// module only through the lifecycle, method and property tables below.
//
// Ownership: a registry object owns its tree, its key-path and store-name
// texts (blocks from HostAlloc on the object), and the store object only
// when OpenStore created it (the store's parent is then this object).
//
// Every function here returns a result code (velmar/host_api.h); count
// out-pointers may be null and receive 0 when a setter refuses a value.
#ifndef VELREG_HOST_MODULE_H
#define VELREG_HOST_MODULE_H

#include <stddef.h>
#include <stdint.h>

#include "base/refusal.h"
#include "base/thread_ops.h"
#include "module/registry_data.h"
#include "module/registry_interface.h"
#include "velmar/host_api.h"

// ---------------------------------------------------------------------------
// Entry point.

inline constexpr uint32_t REASON_LOAD = 100;
inline constexpr uint32_t REASON_UNLOAD = 101;

// REASON_LOAD: keeps `root`, sets *out to 0, installs the allocator hooks
// (*out = ERR_HOOKS_FAILED and 0 returned when refused), resolves import
// tables 1 and 2 (results ignored), registers the interface (*out = its
// result; 0 returned when negative). Returns 1 on success.
// REASON_UNLOAD: removes the hooks; returns 1. Any other reason: returns 1,
// `out` untouched, no host call.
extern "C" uint32_t VELMAR_ENTRY ModuleEntry(HostRoot* root, uint32_t reason, uint32_t* out);

// Allocator callbacks over the root's memory services, installed as the
// serialisation layer's and tree engine's pair. host_alloc_hook returns null
// when HostAlloc reports a failure or gives no block (or no root is bound).
void* host_alloc_hook(uint32_t size);
uint32_t host_free_hook(void* block);

// Worker threads for the saves, from a host that has them (velreg's own on
// Linux; the host interface has no such service, so a host that loads the
// module as a library calls this after REASON_LOAD). run(user, job, arg, n)
// must call job(arg, i) once for every i below n, on at most `workers`
// threads, and return when all have returned; the jobs only compute, never
// call the host. A save then compresses its stream past the first 512 KiB
// in 16 KiB calls side by side, with the same bytes. Null run or fewer than
// 2 workers (the default) keeps every save on the calling thread. Call it
// only while no save runs; clear it before the run routine goes away.
typedef void (*SaveJobFn)(void* arg, uint32_t index);
typedef void (*SaveRunJobsFn)(void* user, SaveJobFn job, void* arg, uint32_t count);
void SetSaveWorkers(SaveRunJobsFn run, void* user, uint32_t workers);

// The thread service for loads, from a host that has threads (velreg's own
// on Linux; called, like SetSaveWorkers, after REASON_LOAD): a load of a
// large image then decodes on a thread of the host's beside the parsing,
// with the same tree, refusals and store reads (serial/serial.h). Null (the
// default) keeps every load on the calling thread. The table must outlive
// its installation; call it only while no load runs, and clear it before
// the service goes away.
void SetLoadThreads(const HostThreadOps* ops);

// The memory budget of the load running now (SetLoadMemoryLimit): while
// `active`, host_alloc_hook adds each block's size to `taken` and refuses,
// setting `exceeded`, a block that would take it past `limit`.
struct LoadMemoryBudget {
  uint64_t limit;
  uint64_t taken;
  uint32_t active;
  uint32_t exceeded;
};
extern LoadMemoryBudget g_load_budget;

// ---------------------------------------------------------------------------
// Registered tables.

inline constexpr uint32_t LIFECYCLE_SLOT_COUNT = 12;
inline constexpr uint32_t LIFECYCLE_INIT = 2;
inline constexpr uint32_t LIFECYCLE_INIT_DONE = 3;
inline constexpr uint32_t LIFECYCLE_CLOSE = 5;


inline constexpr uint32_t PROPERTY_COUNT = 12;

// Text of PROP_DESCRIPTION; 55 bytes with its terminator.
inline constexpr char MODULE_DESCRIPTION[] = "secure registry unterface based on Orvantis technology";
static_assert(sizeof(MODULE_DESCRIPTION) == 55);

extern const LifecycleFn kLifecycleTable[LIFECYCLE_SLOT_COUNT];
extern const HostFn kMethodTable[METHOD_COUNT];
extern const PropertyEntry kPropertyTable[PROPERTY_COUNT];

// Import tables handed to HostResolveImports (table 1, then table 2), each
// ended by a zero record. Only the four imports the module calls are listed.
extern ImportEntry kImportTable1[];
extern ImportEntry kImportTable2[];

// ---------------------------------------------------------------------------
// Lifecycle.

// Defaults of a new object: read-only on, write-back off; adopts the parent
// as store (and turns loading on) when the parent passes the store test.
uint32_t RegistryInit(RegistryObject* obj);

// Prepares the store, loads the tree or makes a fresh root, then walks the
// start path to set current_key. On any failure the object still ends with
// an empty root when memory allows; a failed walk leaves current_key null.
uint32_t RegistryInitDone(RegistryObject* obj);

// Flush (force 0), then deletes the tree and frees the texts, whatever the
// flush gave. Returns the flush's result.
uint32_t RegistryClose(RegistryObject* obj);

// Method 22: writes the tree to the store when modified and write_back are
// both set, or always when `force` is nonzero. Opens the store from
// store_name when none is attached and closes such a store afterwards.
uint32_t Flush(RegistryObject* obj, uint32_t force);
typedef uint32_t (VELMAR_CALL* FlushFn)(RegistryObject* obj, uint32_t force);

// Why the last load from a store on the calling thread refused its image,
// for hosts that want more than the method's result code (the interface
// methods have no room for it, and their results stay as they are). The
// record is cleared at the start of every init-done, then filled:
// - after ERR_BAD_STORE: the refusing layer, the offset in its stream and
//   the reason (base/refusal.h); kLayerNoMemory or kLayerLimit when the
//   image may be intact but could not be held or read within the bounds;
// - after a load that succeeded: empty, or kLayerKeyRecords when the tree
//   loaded but some node is not a key record (the methods refuse to walk
//   such a node with ERR_FAILED);
// - after a store failure (ERR_READ_INCOMPLETE, a store's own code): empty,
//   except kLayerLimit for an image of 4 GiB or more.
// Module-wide, like the host root: the last load of any object. Never null.
const Refusal* LastLoadRefusal(void);

// The decoded-size limit of loads from a store: the most bytes the image's
// decoded stream (tree stream and whatever follows it) may hold; 0, the
// default, sets none. The load's memory stays within a small multiple of
// this (serial/serial.h). An image past it is refused with ERR_BAD_STORE and
// kLayerLimit in LastLoadRefusal, before it is read when its length alone
// shows it. Module-wide, like the refusal record.
// The same limit bounds what a flush writes: a tree whose decoded stream
// would pass it is not written (ERR_FAILED, the store untouched, and
// LastLimitHit() says kLimitDecoded), so that every image written under a
// limit opens under it.
void SetLoadLimit(uint32_t max_decoded_bytes);
uint32_t LoadLimit(void);
// The longest image whose decoded stream can stay within
// `max_decoded_bytes`: a load under that limit refuses a longer image before
// reading it, and so may its callers.
uint64_t LongestImageWithin(uint32_t max_decoded_bytes);

// The memory limit of loads from a store: the most bytes a load may ask the
// heap for (0, the default: none). Every block the load takes counts when it
// is taken, through the module's allocator hook, so the load is refused at
// the allocation that would pass the limit, before that block is held;
// blocks the load gives back on its way still count, which keeps the count
// an upper bound of what it holds. An image refused by it fails with
// ERR_NO_MEMORY, kLayerLimit in LastLoadRefusal and kLimitMemory in
// LastLimitHit(). Module-wide, like the decoded-size limit.
void SetLoadMemoryLimit(uint64_t max_bytes);

// Which limit refused the last load (init-done) or flush, if one did.
enum LimitHit : uint32_t { kLimitNone = 0, kLimitDecoded = 1, kLimitMemory = 2 };
uint32_t LastLimitHit(void);

// Creates and opens the store object named by store_name. On failure the
// half-made store is closed, `store` is null and the failing code returned;
// ERR_NOT_INITIALISED when no name is set.
uint32_t OpenStore(RegistryObject* obj);

// ---------------------------------------------------------------------------
// Property getters and setters (shape: velmar/host_api.h PropGetFn/PropSetFn).

uint32_t WriteBackSetter(HostObject* obj, uint32_t* count, uint32_t prop_id, const void* buffer,
                         uint32_t size);
uint32_t StoreObjectSetter(HostObject* obj, uint32_t* count, uint32_t prop_id,
                           const void* buffer, uint32_t size);
uint32_t KeyPathGetter(HostObject* obj, uint32_t* count, uint32_t prop_id, void* buffer,
                       uint32_t size);
uint32_t KeyPathSetter(HostObject* obj, uint32_t* count, uint32_t prop_id, const void* buffer,
                       uint32_t size);
uint32_t StoreNameGetter(HostObject* obj, uint32_t* count, uint32_t prop_id, void* buffer,
                         uint32_t size);
uint32_t StoreNameSetter(HostObject* obj, uint32_t* count, uint32_t prop_id, const void* buffer,
                         uint32_t size);

// ---------------------------------------------------------------------------
// Metadata block the host reads without running the module (183 bytes,
// 32-bit words little-endian, property records packed without alignment):
//
//   offset  size  content
//        0     7  "Velmar\0"
//        7     9  "metadata\0"
//       16     4  20, length of the next block
//       20    20  1, 0, 0, 7 (plugin), 0xFFFFFFF4 (code page)
//       40     4  36, length of the next block
//       44    36  3 (properties), 7 (plugin), 0, 1 (version), 100 (vendor),
//                 0, 0, 13 (interface), 0xFFFFFFF4
//       80    12  PROP_CONSTANT_ONE, 4, CONSTANT_ONE_VALUE (1)
//       92    63  PROP_DESCRIPTION, 55, the description text with terminator
//      155    12  PROP_CONSTANT_LIMIT, 4, CONSTANT_LIMIT_VALUE (0x7FFF)
//      167    16  check value: the CRC-32 of bytes 0..166 (standard,
//                 inverted form) stored little-endian four times over
inline constexpr uint32_t MODULE_METADATA_SIZE = 183;
inline constexpr uint32_t MODULE_METADATA_CHECK_OFFSET = 167;
inline constexpr char MODULE_METADATA_MAGIC[] = "Velmar";    // 7 bytes, terminator included
inline constexpr char MODULE_METADATA_TAG[] = "metadata";    // 9 bytes, terminator included
inline constexpr uint32_t MODULE_METADATA_FORMAT = 1;        // first word of the first block
inline constexpr uint32_t MODULE_METADATA_HEAD_WORDS = 5;    // first block: 20 bytes
inline constexpr uint32_t MODULE_METADATA_INFO_WORDS = 9;    // second block: 36 bytes
inline constexpr uint32_t MODULE_METADATA_PROPERTIES = 3;    // property records that follow
inline constexpr uint32_t MODULE_METADATA_WORD_SIZE = 4;     // size of a 32-bit property value
inline constexpr uint32_t MODULE_METADATA_CHECK_COPIES = 4;  // the check value, stored 4 times
static_assert(MODULE_METADATA_CHECK_OFFSET + MODULE_METADATA_CHECK_COPIES * 4 == MODULE_METADATA_SIZE);

// Values of the two constant properties, served from the property table and
// written into the metadata block.
inline constexpr uint32_t CONSTANT_ONE_VALUE = 1;           // PROP_CONSTANT_ONE
inline constexpr uint32_t CONSTANT_LIMIT_VALUE = 0x7FFF;    // PROP_CONSTANT_LIMIT
extern const uint8_t kModuleMetadata[MODULE_METADATA_SIZE];

#endif  // VELREG_HOST_MODULE_H
