// hostkit: velreg's own small component host, standing in for the real one
// so the module can be loaded, driven and fault-tested on an ordinary
// machine. It exposes to the module only the C-shaped tables of
// velmar/host_api.h (root object, object services, store objects, imports);
// clients and tests drive it through the C++ class below.
//
//   hostkit::Host host;
//   uint32_t out = 0;
//   host.LoadModule(ModuleEntry, &out);              // reason 100
//   HostObject* reg = nullptr;
//   host.CreateObject(&reg);                         // zeroed data, init
//   host.SetString(reg, PROP_STORE_NAME, "mem:cfg");
//   host.SetDword(reg, PROP_READ_ONLY, 0);
//   host.CreateDone(reg);                            // init-done
//   host.Call<FlushFn>(reg, MethodSlot::Flush, 1u);
//   host.CloseObject(reg);                           // close, then freed
//
// Stores. A store object (interface 10, plugin 3) is backed by memory when
// its name begins with "mem:" (named memory stores live as long as the Host,
// so a later object can reload them) or when it was made with
// CreateMemoryStore, by a key of an etcd server when it begins with
// "etcd://" or "etcds://" (hostkit/etcd.h), and any other name is a file path. STORE_OPEN_MODE 1 opens
// an existing store (a missing one fails with ERR_STORE_UNAVAILABLE); 7
// opens a missing one as empty (the file appears at the first write) and
// keeps an existing one until a write replaces it. A write at offset o keeps
// bytes before o, places the data and drops everything after it, so no bytes
// beyond the new image remain. The file store replaces the file as
// hostkit/file_io.h describes (temporary file, sync, rename; links followed,
// mode and owner kept), so a failed write never loses the previous image,
// and records the system error of a failure (last_system_error). A write
// needs STORE_ACCESS bit 2.
//
// An etcd store reads the key once, at the first read, size or write, and
// serves the module's size and read calls from that one version. A write is
// a transaction that succeeds only while the key still has the modification
// revision that was read (or, for a key that was absent, is still absent);
// otherwise it fails with kHostErrStoreConflict and the server is unchanged.
// The revision is kept per registry object and store name, so the store a
// later flush opens again still compares against what the registry loaded
// (and its own successful writes). The server's request limit is checked
// before sending (kHostErrStoreLimit); an unreachable or silent server gives
// kHostErrStoreIo within the name's timeouts.
//
// Errors. Host services return the module's result codes where one fits
// and the kHostErr* codes below otherwise. No C++ exception ever leaves a
// function the module can call; an internal failure reports ERR_NO_MEMORY.
//
// Threads: none; one Host per test. Only one Host may have a module loaded
// at a time, since the module keeps its root in a process-wide variable.
#ifndef VELREG_HOSTKIT_HOSTKIT_H
#define VELREG_HOSTKIT_HOSTKIT_H

#include <stdint.h>

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "hostkit/file_io.h"
#include "velmar/host_api.h"

namespace hostkit {

using ::ModuleEntryFn;

inline constexpr uint32_t kHostErrNoInterface = 0x80004002u;  // not a store / not registered
inline constexpr uint32_t kHostErrNoProperty = 0x80001001u;   // id not in the property table
inline constexpr uint32_t kHostErrPropertyReadOnly = 0x80001002u;
inline constexpr uint32_t kHostErrAccessDenied = 0x80001003u;  // store write without access bit 2
inline constexpr uint32_t kHostErrBadObject = 0x80001004u;     // not a live object of this host
inline constexpr uint32_t kHostErrNoMethod = 0x80001005u;      // method slot empty
inline constexpr uint32_t kHostErrBadBlock = 0x80001006u;      // free of a block never handed out
// Remote stores (etcd). The host's last_store_error() says what happened.
inline constexpr uint32_t kHostErrStoreConflict = 0x80001007u;  // image changed since it was loaded
inline constexpr uint32_t kHostErrStoreIo = 0x80001008u;        // server unreachable, timed out, refused
inline constexpr uint32_t kHostErrStoreLimit = 0x80001009u;     // image above the server's request limit
inline constexpr uint32_t kHostErrStoreTls = 0x8000100Au;       // certificate not trusted or not for the host
inline constexpr uint32_t kHostErrStorePermission = 0x8000100Bu;  // bad credentials, a role that does not allow it
inline constexpr uint32_t kHostErrStoreCompacted = 0x8000100Cu;   // a past revision the server no longer keeps

// The name of a kHostErr* code ("ERR_STORE_CONFLICT"), or null.
const char* HostCodeName(uint32_t code);

inline constexpr char kMemoryStorePrefix[] = "mem:";

// Store operations a test can make fail.
enum class StoreOp { Create, CreateDone, SetDword, SetString, Read, Write, GetSize };

// What the module passed to HostRegisterInterface.
struct Registration {
  bool registered = false;
  uint32_t calls = 0;
  uint32_t iface = 0, plugin = 0, zero1 = 0, version = 0, vendor = 0;
  const LifecycleFn* lifecycle = nullptr;
  uint32_t lifecycle_count = 0;
  const HostFn* methods = nullptr;
  uint32_t method_count = 0;
  const PropertyEntry* properties = nullptr;
  uint32_t property_count = 0;
  uint32_t instance_size = 0;
  uint32_t zero2 = 0;
};

struct KitObject;
struct SlabHeader;  // memory.cc

// Blocks of up to kSmallBlockMax bytes come from slabs of the host: 64 KiB
// regions holding blocks of every size class (8-byte steps, 16 bytes at
// least) packed end to end with nothing in front of them, and a header with
// a bitmap at the start that tells where blocks begin and which are freed.
// A tree holds millions of such blocks, so their overhead is what its
// memory is made of. A block's slab is found by masking its address and
// looking the slab up in the host's table of slabs. Larger blocks carry a header that links them into the host's list of live blocks;
// the word right in front of one tells whose it is. They come from the C
// heap; one that grows past 128 KiB (on 64-bit Linux) moves to pages mapped
// for it alone, grows by remapping and gives its pages back when freed. A host frees what a
// module leaked without a lookup per allocation, and every block is aligned
// to 8 bytes (large ones to max_align_t).
inline constexpr uint32_t kSmallBlockMax = 256;

struct alignas(alignof(std::max_align_t)) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
  size_t size;
  uintptr_t owner_tag;  // identifies the host that handed the block out
};

// A text comparison such as a host may resolve for ImpCompareText: 0 when
// the texts are of equal count and match with ASCII letters of either
// case, -1 otherwise. For Host::SetCompareText in tests and benchmarks.
int32_t VELMAR_CALL CompareTextIgnoringCase(const char* a, uint32_t a_count, uint32_t a_code_page, const char* b,
                                            uint32_t b_count, uint32_t b_code_page, uint32_t flags);

class Host {
 public:
  // With `check_blocks`, every block handed back is looked up among the live
  // blocks, so a free of a pointer the host never handed out (even one on the
  // stack) is refused. Without it, only the block header is checked; that is
  // much faster for large trees and is what the client API uses.
  explicit Host(bool check_blocks = true);
  ~Host();  // closes every live object, unloads a loaded module
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  HostRoot* root();

  // Module. LoadModule calls entry(root, 100, out) and returns its answer;
  // UnloadModule calls it with 101.
  uint32_t LoadModule(ModuleEntryFn entry, uint32_t* out);
  uint32_t UnloadModule();
  const Registration& registration() const { return registration_; }
  uint32_t resolve_calls() const { return resolve_calls_; }

  // Registry objects of the registered interface. CreateObject reserves
  // zeroed instance data of the registered size and runs the init slot; a
  // parent, when given, becomes the object's parent (e.g. a store object).
  uint32_t CreateObject(HostObject** out, HostObject* parent = nullptr);
  uint32_t CreateDone(HostObject* obj);   // init-done slot (stores: open)
  uint32_t CloseObject(HostObject* obj);  // close slot, children, release
  bool IsLive(const HostObject* obj) const;
  HostObject* ParentOf(HostObject* obj) const;
  std::vector<HostObject*> ChildrenOf(HostObject* obj) const;

  // Properties of a registry object, read and written from the registered
  // property table (getter/setter where present, else by the flags).
  uint32_t GetProperty(HostObject* obj, uint32_t id, void* buf, uint32_t size, uint32_t* count);
  uint32_t SetProperty(HostObject* obj, uint32_t id, const void* buf, uint32_t size,
                       uint32_t* count);
  uint32_t GetDword(HostObject* obj, uint32_t id, uint32_t* value);
  uint32_t SetDword(HostObject* obj, uint32_t id, uint32_t value);
  uint32_t GetPointer(HostObject* obj, uint32_t id, void** value);  // pointer-sized fields
  uint32_t SetPointer(HostObject* obj, uint32_t id, const void* value);
  uint32_t GetString(HostObject* obj, uint32_t id, std::string* value);
  uint32_t SetString(HostObject* obj, uint32_t id, const std::string& value);

  // Methods through the registered method table.
  HostFn Method(uint32_t slot) const;
  template <typename Fn, typename... Args>
  uint32_t Call(HostObject* obj, uint32_t slot, Args... args) {
    HostFn f = Method(slot);
    if (f == nullptr) return kHostErrNoMethod;
    return reinterpret_cast<Fn>(f)(obj, args...);
  }

  // Stores the client makes itself (already opened, access read+write).
  HostObject* CreateMemoryStore(std::vector<uint8_t> bytes = {}, HostObject* parent = nullptr);
  HostObject* CreateFileStore(const std::string& path, uint32_t open_mode,
                              HostObject* parent = nullptr);  // null when it cannot open
  bool IsStore(const HostObject* obj) const;
  // Contents of a memory store object, or of a named memory store ("mem:x").
  std::vector<uint8_t>* StoreBytes(HostObject* store);
  std::vector<uint8_t>* NamedStoreBytes(const std::string& name);
  std::string StoreName(HostObject* store) const;
  uint32_t StoreDword(HostObject* store, uint32_t id) const;

  // Test controls.
  // The nth allocation from now (1 = the next) fails; with `and_after`
  // every later one fails too. 0 turns failures off.
  void FailNthAllocation(uint64_t nth, bool and_after = false);
  uint64_t allocation_count() const { return alloc_count_; }
  size_t live_blocks() const { return live_blocks_; }
  // The nth next call of `op` on any store fails with `code`.
  void FailStoreOp(StoreOp op, uint32_t code, uint32_t nth = 1);
  void ClearStoreFailures();
  // Every store reports this size instead of its own (nullopt: real size).
  void SetStoreSizeOverride(std::optional<uint64_t> size) { size_override_ = size; }
  // Every store read delivers this many bytes fewer than asked.
  void SetShortRead(uint32_t missing) { short_read_ = missing; }
  void SetQueryStateAnswer(uint32_t answer) { query_answer_ = answer; }
  void SetRegisterResult(uint32_t code) { register_result_ = code; }
  // HostResolveImports leaves the slot of this function id null.
  void LeaveImportUnresolved(uint32_t function_id) { unresolved_.insert(function_id); }
  // The text comparison HostResolveImports hands out for ImpCompareText.
  // By default there is none: this host compares names byte for byte, which
  // is what the module does when the import is left unresolved, and which
  // lets it look names up in large keys through its indexes. A comparison
  // given here (one that ignores letter case, say) makes the module ask it
  // for every name that differs in its bytes.
  void SetCompareText(ImpCompareTextFn compare) { compare_text_ = compare; }
  // The stamp the stamp source hands out (nullopt: the clock).
  static void SetStamp(std::optional<uint64_t> stamp);

  // Observations.
  const std::vector<std::pair<uint32_t, uint32_t>>& marks() const { return marks_; }
  const std::vector<uint32_t>& queries() const { return queries_; }
  uint32_t store_writes() const { return store_writes_; }
  // What the last failing remote store call reported, in words (empty when
  // none failed since ClearStoreError).
  const std::string& last_store_error() const { return store_error_; }
  void ClearStoreError() { store_error_.clear(); }
  uint32_t store_closes() const { return store_closes_; }
  uint64_t service_calls() const { return service_calls_; }
  // The system error behind the last failed file store operation (errno 0
  // when there was none since ClearSystemError).
  const SystemError& last_system_error() const { return last_system_error_; }
  void ClearSystemError() { last_system_error_ = {}; }

  // Used by the C-shaped service functions; not part of the client API.
  struct Impl;

 private:
  friend struct Impl;
  KitObject* Find(const HostObject* obj) const;
  KitObject* NewObject(int kind, KitObject* parent);
  void Destroy(KitObject* o);
  uint32_t CloseInternal(KitObject* o);
  uint32_t OpenStoreObject(KitObject* o);  // init-done of a store object
  const PropertyEntry* FindProperty(uint32_t id) const;
  bool ShouldFailStore(StoreOp op, uint32_t* code);
  // Counts the allocation; true when it is the one to fail. With no failure
  // armed (fail_at_ 0) that is one well-predicted test.
  bool ShouldFailAlloc() {
    ++alloc_count_;
    return fail_at_ != 0 && FailThisAlloc();
  }
  bool FailThisAlloc() const;  // an armed failure: does it hit this one?
  void* NewBlock(uint32_t size);
  void* NewSmallBlock(uint32_t size);
  void* NewSmallBlockFromSlab(uint32_t size);  // NewSmallBlock after the fast paths
  void* NewLargeBlock(uint32_t size);
  void* ResizeBlock(BlockHeader* header, uint32_t size);  // null: old block kept
  // Whether `block` is a live block of this host, and which kind; its size
  // (a small block's: that of its class, at least the size it was asked with).
  enum class BlockKind { kNone, kSmall, kLarge };
  BlockKind KindOf(const void* block, uint32_t* size);
  void ReleaseBlock(BlockHeader* header);
  void ReleaseSmallBlock(void* block);
  // The slab holding `block` when it lies in one of this host's slabs.
  SlabHeader* SlabOf(const void* block) const;
  bool AddSlab();              // a fresh slab to hand blocks out of; false: no memory
  void ReleaseSlabs();         // every slab back to the system; no block stays live
  uintptr_t OwnerTag() const;

  KitObject* root_ = nullptr;
  std::unordered_map<const HostObject*, std::unique_ptr<KitObject>> objects_;
  // The object Find answered last: the module's allocations and most client
  // calls name the same registry object again and again. Cleared when an
  // object goes.
  mutable const HostObject* found_key_ = nullptr;
  mutable KitObject* found_ = nullptr;
  BlockHeader blocks_{};  // sentinel of the circular list of live large blocks
  // Small blocks: per size class (8-byte steps) a free list threaded
  // through the freed blocks, and the unused end of the newest slab, which
  // hands out blocks of every class.
  // Slabs are cut from groups of pages mapped from the system (slabs_,
  // unmapped by ReleaseSlabs when the host goes); slab_table_ is an
  // open-addressing set of the slabs' addresses (0: free entry), at most
  // half full.
  static constexpr uint32_t kSmallClasses = kSmallBlockMax / 8 + 1;
  void* small_free_[kSmallClasses] = {};
  char* bump_next_ = nullptr;
  char* bump_end_ = nullptr;
  std::vector<void*> slabs_;
  char* group_next_ = nullptr;  // next unused slab of the newest group
  uint32_t group_left_ = 0;     // unused slabs left in it
  std::vector<uintptr_t> slab_table_;
  size_t slab_count_ = 0;
  size_t live_blocks_ = 0;
  bool check_blocks_ = true;
  std::unordered_set<const void*> checked_blocks_;  // only with check_blocks_
  std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> named_stores_;
  Registration registration_;
  ModuleEntryFn entry_ = nullptr;
  bool loaded_ = false;
  uint32_t resolve_calls_ = 0;
  uint64_t alloc_count_ = 0;
  uint64_t fail_at_ = 0;
  bool fail_after_ = false;
  std::map<StoreOp, std::pair<uint32_t, uint32_t>> store_failures_;  // op -> (countdown, code)
  std::optional<uint64_t> size_override_;
  uint32_t short_read_ = 0;
  uint32_t query_answer_ = 0;
  uint32_t register_result_ = 0;
  std::set<uint32_t> unresolved_;
  ImpCompareTextFn compare_text_ = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> marks_;
  std::vector<uint32_t> queries_;
  uint32_t store_writes_ = 0;
  uint32_t store_closes_ = 0;
  uint64_t service_calls_ = 0;
  SystemError last_system_error_;
  std::string store_error_;
};

}  // namespace hostkit

#endif  // VELREG_HOSTKIT_HOSTKIT_H
