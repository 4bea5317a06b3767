/*
 * Runs a small component host inside one process: a module calls it through tables of C function
 * pointers, and clients drive the same objects through the Host methods. Every object sits in
 * objects_ under the address of its header, so a service function gets from a bare HostObject* to
 * its Host and back to a checked KitObject. LoadModule has to come first, because CreateObject
 * works from the tables that the module's entry registers. CreateDone then finishes an object or
 * opens a store, and CloseInternal takes it down together with its children. Blocks given to the
 * module hang on a list in the Host, so the destructor can free those never handed back.
 */
#include "hostkit/hostkit.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>

namespace hostkit {

namespace {

// The kind selects the interface table in NewObject and the branch taken by the services. The
// destructor closes by kind too, registry objects before stores.
enum Kind { kRoot = 0, kRegistry = 1, kStore = 2 };

// Largest offset + size a store accepts; keeps a stray 64-bit offset from
// asking for an absurd allocation.
constexpr uint64_t kMaxStoreBytes = uint64_t{1} << 31;

// Bound on the records scanned in one import table.
constexpr uint32_t kMaxImportEntries = 4096;

// One stamp for the whole process, shared by all Hosts, because StampSource gets no object
// argument from which it could find a Host.
std::optional<uint64_t> g_stamp;

}  // namespace

// The part of an object the module sees (word 0..2) plus the way back to the
// host. Standard layout, so a HostObject* converts to it and back.
struct KitHeader {
  // Has to stay the first member: Obj casts the HostObject* held by the module straight to a
  // KitHeader*.
  HostObject base;
  Host* host;
  KitObject* self;
};

// The host's record of one live object. objects_ owns it; parent and children are plain pointers
// that Destroy keeps in step, so none of them may be used after the object is destroyed.
struct KitObject {
  KitHeader h{};
  int kind = kRoot;
  KitObject* parent = nullptr;
  std::vector<KitObject*> children;
  void* instance = nullptr;
  // For a store, set once it is open. The read, write and size functions refuse a store until
  // then.
  bool done = false;
  // Set when a close begins, so a second close arriving from inside the module's own close slot
  // returns at once instead of running the slot again.
  bool closing = false;
  // Stores.
  std::string name;
  // Settings by id, stored without checking the id. An id that was never set reads as 0.
  std::map<uint32_t, uint32_t> dwords;
  // Non-null means the store lives in memory, otherwise path names its file. Objects opened under
  // the same "mem:" name share one vector with named_stores_, so a write through one shows in the
  // others.
  std::shared_ptr<std::vector<uint8_t>> mem;  // memory-backed contents
  bool file = false;
  std::string path;
};

// The cast between HostObject* and KitHeader* relies on the first member having the address of the
// whole struct, which the language promises for standard-layout types. Adding a virtual function
// to the header would stop the build here.
static_assert(std::is_standard_layout_v<KitHeader>);

namespace {

// Runs the body of a service and turns any exception into ERR_NO_MEMORY, since the caller reaches
// it through a C function pointer. A body that may allocate, such as one that grows a vector or
// map, belongs inside it.
template <typename F>
uint32_t Guard(F f) {
  try {
    return f();
  } catch (...) {
    return ERR_NO_MEMORY;
  }
}

// Replaces *out with the whole file. After a read error *out may hold the part read so far, so use
// it only when the result is true.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

// write may take fewer bytes than offered, so the loop advances by what was taken: of 10 bytes
// with 4 accepted, p moves by 4 and 6 remain.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Gives the directory to sync after a rename: "a/b" gives "a", "/b" gives "/" and a bare "b" gives
// ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Replaces the file at `path` by `bytes`: temporary file in the same
// directory, synced, renamed over the old one, directory synced. On any
// failure the old file is left as it was.
bool ReplaceFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  // The temporary name extends the full path, which keeps both files in one directory. rename can
  // swap a file in one step only within a single file system.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkstemp overwrites the X characters in place, so it needs a writable, terminated buffer. The
  // same buffer then holds the real name for rename and unlink.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  // The data is synced before the rename, so the final name does not come to point at contents
  // that were never written out.
  bool ok = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  // close stands on the left so that it runs even after a failed write; otherwise the descriptor
  // would leak. Its own failure also cancels the replacement.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(name.data(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  // The new file is already in place here, so a directory that cannot be opened or synced does not
  // turn the result into a failure.
  int dfd = ::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Follows symbolic links and accepts regular files only; a directory of that name counts as
// missing.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The C-shaped functions the module calls. Each finds its Host through the
// object header and never lets an exception escape.
struct Host::Impl {
  // The way into nearly every service. It reads the host pointer from the header, so o must point
  // at readable memory of at least that size, then has that host confirm that the address is a
  // live object. Null comes back for a null pointer, a header without a host or an object not in
  // the table. The call is counted before the lookup, so calls on unknown objects count too.
  static KitObject* Obj(HostObject* o) {
    if (o == nullptr) return nullptr;
    KitHeader* h = reinterpret_cast<KitHeader*>(o);
    if (h->host == nullptr) return nullptr;
    h->host->service_calls_++;
    return h->host->Find(o);
  }

  // --- object services ---
  static uint32_t QueryState(HostObject* self, uint32_t question) {
    // A dead object and an answer of 0 look the same to the caller, as the return value carries no
    // error code.
    KitObject* o = Obj(self);
    if (!o) return 0;
    Host* h = o->h.host;
    return Guard([&] {
      h->queries_.push_back(question);
      return h->query_answer_;
    });
  }

  // Stores answer from their dwords map, other objects through the property table. A failed
  // property read gives 0, the same as a property holding 0.
  static uint32_t GetDword(HostObject* self, uint32_t id) {
    KitObject* o = Obj(self);
    if (!o) return 0;
    return Guard([&]() -> uint32_t {
      if (o->kind == kStore) {
        auto it = o->dwords.find(id);
        return it == o->dwords.end() ? 0 : it->second;
      }
      uint32_t v = 0;
      uint32_t count = 0;
      if (ResultFailed(o->h.host->GetProperty(self, id, &v, 4, &count))) return 0;
      return v;
    });
  }

  static uint32_t SetDword(HostObject* self, uint32_t id, uint32_t value) {
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    return Guard([&]() -> uint32_t {
      Host* h = o->h.host;
      if (o->kind == kStore) {
        uint32_t code;
        // The injected failure is tested before the value is stored, so a failed call leaves the
        // old setting in place.
        if (h->ShouldFailStore(StoreOp::SetDword, &code)) return code;
        o->dwords[id] = value;
        return 0;
      }
      uint32_t count = 0;
      return h->SetProperty(self, id, &value, 4, &count);
    });
  }

  // The root is hidden: an object created without a parent has the root as its parent inside the
  // host, but the module gets null for it.
  static HostObject* GetParent(HostObject* self, uint32_t) {
    KitObject* o = Obj(self);
    if (!o || !o->parent || o->parent->kind == kRoot) return nullptr;
    return &o->parent->h.base;
  }

  // Makes a child of self. A new store is not open yet: the caller sets its name, access and open
  // mode, then calls CreateDone. A registry child goes through Host::CreateObject, which also runs
  // the module's init slot.
  static uint32_t CreateChild(HostObject* self, HostObject** out, uint32_t iface,
                              uint32_t plugin, uint32_t) {
    if (out) *out = nullptr;
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    if (!out) return ERR_BAD_PARAMETER;
    return Guard([&]() -> uint32_t {
      Host* h = o->h.host;
      if (iface == INTERFACE_STORE && plugin == PLUGIN_STORE) {
        uint32_t code;
        if (h->ShouldFailStore(StoreOp::Create, &code)) return code;
        KitObject* s = h->NewObject(kStore, o);
        *out = &s->h.base;
        return 0;
      }
      if (iface == INTERFACE_REGISTRY && plugin == PLUGIN_REGISTRY) {
        return h->CreateObject(out, self);
      }
      return kHostErrNoInterface;
    });
  }

  static uint32_t CreateDone(HostObject* self) {
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    return Guard([&] { return o->h.host->CreateDone(self); });
  }

  // Confirms stores only; a live registry object gets kHostErrNoInterface. The candidate is looked
  // up in the host of self, so a store of another Host is refused as well.
  static uint32_t CheckObject(HostObject* self, HostObject* candidate, uint32_t iface, uint32_t,
                              uint32_t, uint32_t) {
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    KitObject* c = o->h.host->Find(candidate);
    if (iface == INTERFACE_STORE && c && c->kind == kStore) return 0;
    return kHostErrNoInterface;
  }

  static uint32_t CloseObject(HostObject* self) {
    KitObject* o = Obj(self);
    // The root cannot be closed from here, since it has to live until the Host itself goes.
    if (!o || o->kind == kRoot) return kHostErrBadObject;
    return Guard([&] { return o->h.host->CloseInternal(o); });
  }

  // Works without Guard because NewBlock reports failure as null and catches the exception of its
  // lookup table itself. A size of 0 still gives a distinct block, as the header is always
  // allocated.
  static uint32_t Alloc(HostObject* self, void** out, uint32_t size) {
    if (out) *out = nullptr;
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    if (!out) return ERR_BAD_PARAMETER;
    Host* h = o->h.host;
    if (h->ShouldFailAlloc()) return ERR_NO_MEMORY;
    void* p = h->NewBlock(size);
    if (!p) return ERR_NO_MEMORY;
    *out = p;
    return 0;
  }

  // Always moves to a new block, then frees the old one. With a null old_block it acts as Alloc.
  // On failure *out is null and the old block stays live and unchanged, because it is released
  // only after the copy.
  static uint32_t Realloc(HostObject* self, void** out, void* old_block, uint32_t size) {
    if (out) *out = nullptr;
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    if (!out) return ERR_BAD_PARAMETER;
    Host* h = o->h.host;
    BlockHeader* old_header = nullptr;
    if (old_block) {
      // Checked before the allocation, so a foreign pointer neither allocates anything nor uses up
      // a step of an injected allocation failure.
      old_header = h->HeaderOf(old_block);
      if (!old_header) return kHostErrBadBlock;
    }
    if (h->ShouldFailAlloc()) return ERR_NO_MEMORY;
    void* p = h->NewBlock(size);
    if (!p) return ERR_NO_MEMORY;
    if (old_header) {
      ::memcpy(p, old_block, old_header->size < size ? old_header->size : size);
      h->ReleaseBlock(old_header);
    }
    *out = p;
    return 0;
  }

  static uint32_t Free(HostObject* self, void* block) {
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    // Freeing null succeeds, as with free.
    if (!block) return 0;
    Host* h = o->h.host;
    BlockHeader* header = h->HeaderOf(block);
    if (!header) return kHostErrBadBlock;
    h->ReleaseBlock(header);
    return 0;
  }

  static uint32_t SetString(HostObject* self, uint32_t* out_count, uint32_t id, const char* text,
                            uint32_t size, uint32_t) {
    if (out_count) *out_count = 0;
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    return Guard([&]() -> uint32_t {
      Host* h = o->h.host;
      std::string value;
      // A size of 0 means that text is terminated. Otherwise size is an upper limit and an earlier
      // terminator still ends the text: "ab\0cd" with size 5 gives "ab".
      if (text) value = size ? std::string(text, ::strnlen(text, size)) : std::string(text);
      if (o->kind == kStore) {
        uint32_t code;
        if (h->ShouldFailStore(StoreOp::SetString, &code)) return code;
        if (id != STORE_NAME) return kHostErrNoProperty;
        o->name = value;
        // For a store the count leaves out the terminator. The property path below passes the size
        // with it, so "abc" counts 3 here and is sent on as 4 bytes.
        if (out_count) *out_count = static_cast<uint32_t>(value.size());
        return 0;
      }
      return h->SetProperty(self, id, text ? value.c_str() : nullptr,
                            static_cast<uint32_t>(value.size() + 1), out_count);
    });
  }

  // Records the call for marks() and changes nothing else; the id is not checked against the
  // property table.
  static uint32_t MarkProperty(HostObject* self, uint32_t id, uint32_t on) {
    KitObject* o = Obj(self);
    if (!o) return kHostErrBadObject;
    return Guard([&] {
      o->h.host->marks_.emplace_back(id, on);
      return 0u;
    });
  }

  // --- store interface ---
  static std::vector<uint8_t>* Contents(KitObject* s, std::vector<uint8_t>* scratch) {
    if (s->mem) return s->mem.get();
    if (!ReadFile(s->path, scratch)) return nullptr;
    return scratch;
  }

  static uint32_t StoreReadImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                                void* buffer, uint32_t size) {
    if (out_count) *out_count = 0;
    KitObject* s = Obj(self);
    if (!s || s->kind != kStore || !s->done) return kHostErrBadObject;
    return Guard([&]() -> uint32_t {
      Host* h = s->h.host;
      uint32_t code;
      // Counts down before the arguments are checked, so a call that is refused further on has
      // still used up one step of an injected failure.
      if (h->ShouldFailStore(StoreOp::Read, &code)) return code;
      if (size && !buffer) return ERR_BAD_PARAMETER;
      std::vector<uint8_t> scratch;
      std::vector<uint8_t>* c = Contents(s, &scratch);
      if (!c) return ERR_STORE_UNAVAILABLE;
      uint64_t off = (uint64_t{hi} << 32) | lo;
      // Testing off first keeps the subtraction from wrapping. With 10 bytes stored, offset 4 and
      // size 100, n is 6, and a short read of 2 makes it 4. At or past the end the call succeeds
      // with a count of 0.
      uint64_t n = off < c->size() ? c->size() - off : 0;
      if (n > size) n = size;
      n = n > h->short_read_ ? n - h->short_read_ : 0;
      if (n) ::memcpy(buffer, c->data() + off, static_cast<size_t>(n));
      if (out_count) *out_count = static_cast<uint32_t>(n);
      return 0;
    });
  }

  static uint32_t StoreWriteImpl(HostObject* self, uint32_t* out_count, uint32_t lo, uint32_t hi,
                                 const void* buffer, uint32_t size) {
    if (out_count) *out_count = 0;
    KitObject* s = Obj(self);
    if (!s || s->kind != kStore || !s->done) return kHostErrBadObject;
    return Guard([&]() -> uint32_t {
      Host* h = s->h.host;
      uint32_t code;
      if (h->ShouldFailStore(StoreOp::Write, &code)) return code;
      // A store whose access was never set reads as 0 here, so writing has to be granted
      // explicitly.
      if ((s->dwords[STORE_ACCESS] & STORE_ACCESS_WRITE) == 0) return kHostErrAccessDenied;
      if (size && !buffer) return ERR_BAD_PARAMETER;
      uint64_t off = (uint64_t{hi} << 32) | lo;
      if (off + size > kMaxStoreBytes) return ERR_BAD_PARAMETER;
      std::vector<uint8_t> scratch;
      std::vector<uint8_t>* c = Contents(s, &scratch);
      if (!c) return ERR_STORE_UNAVAILABLE;
      // The new image is built apart from the old one, so running out of memory midway leaves the
      // store as it was. Only bytes before off are kept: "abcdef" with "XY" written at 2 becomes
      // "abXY".
      std::vector<uint8_t> next(c->begin(), c->begin() + static_cast<ptrdiff_t>(
                                                          off < c->size() ? off : c->size()));
      // Fills a gap with zeros when off lies past the end: writing at 8 into 6 bytes puts two zero
      // bytes before the data.
      next.resize(static_cast<size_t>(off), 0);
      const uint8_t* p = static_cast<const uint8_t*>(buffer);
      next.insert(next.end(), p, p + size);
      // The memory case assigns into the existing vector instead of replacing the pointer, so
      // other objects of the same name and pointers from StoreBytes see the new contents.
      if (s->mem) {
        *s->mem = std::move(next);
      } else if (!ReplaceFile(s->path, next)) {
        return ERR_STORE_UNAVAILABLE;
      }
      h->store_writes_++;
      if (out_count) *out_count = size;
      return 0;
    });
  }

  static uint32_t StoreGetSizeImpl(HostObject* self, uint64_t* out_size, uint32_t) {
    if (out_size) *out_size = 0;
    KitObject* s = Obj(self);
    if (!s || s->kind != kStore || !s->done) return kHostErrBadObject;
    if (!out_size) return ERR_BAD_PARAMETER;
    return Guard([&]() -> uint32_t {
      Host* h = s->h.host;
      uint32_t code;
      if (h->ShouldFailStore(StoreOp::GetSize, &code)) return code;
      // The override is answered without touching the contents, so it works even when the file
      // cannot be read.
      if (h->size_override_) {
        *out_size = *h->size_override_;
        return 0;
      }
      std::vector<uint8_t> scratch;
      std::vector<uint8_t>* c = Contents(s, &scratch);
      if (!c) return ERR_STORE_UNAVAILABLE;
      *out_size = c->size();
      return 0;
    });
  }

  // --- root interface ---
  static uint32_t RegisterInterface(HostRoot* root, uint32_t iface, uint32_t plugin,
                                    uint32_t zero1, uint32_t version, uint32_t vendor,
                                    const LifecycleFn* lifecycle, uint32_t lifecycle_count,
                                    const HostFn* methods, uint32_t method_count,
                                    const PropertyEntry* properties, uint32_t property_count,
                                    uint32_t instance_size, uint32_t zero2) {
    KitObject* o = Obj(root);
    if (!o) return kHostErrBadObject;
    Host* h = o->h.host;
    // The tables are kept as pointers, not copied. The module has to leave them in place for as
    // long as objects are created, used or closed.
    Registration& r = h->registration_;
    r.calls++;
    r.iface = iface;
    r.plugin = plugin;
    r.zero1 = zero1;
    r.version = version;
    r.vendor = vendor;
    r.lifecycle = lifecycle;
    r.lifecycle_count = lifecycle_count;
    r.methods = methods;
    r.method_count = method_count;
    r.properties = properties;
    r.property_count = property_count;
    r.instance_size = instance_size;
    r.zero2 = zero2;
    // A failing result set by SetRegisterResult still records all arguments but leaves registered
    // false, which makes CreateObject refuse.
    r.registered = !ResultFailed(h->register_result_);
    return h->register_result_;
  }

  // Fills the slots of a table that ends with a record whose slot, module and function id are all
  // zero. An import that is not known here, or was named to LeaveImportUnresolved, keeps what its
  // slot already held and does not make the call fail.
  static uint32_t ResolveImports(HostRoot* root, uint32_t, ImportEntry* table, uint32_t) {
    KitObject* o = Obj(root);
    if (!o) return kHostErrBadObject;
    Host* h = o->h.host;
    h->resolve_calls_++;
    if (!table) return ERR_BAD_PARAMETER;
    for (uint32_t i = 0; i < kMaxImportEntries; ++i) {
      ImportEntry& e = table[i];
      if (!e.slot && e.host_module == 0 && e.function_id == 0) return 0;
      // Comes after the end test: a record with a null slot but a nonzero id is skipped and does
      // not end the table.
      if (!e.slot || h->unresolved_.count(e.function_id)) continue;
      HostFn fn = nullptr;
      if (e.host_module == IMPORT_MODULE_38 && e.function_id == IMP_ID_COMPARE_TEXT)
        fn = reinterpret_cast<HostFn>(&CompareText);
      else if (e.host_module == IMPORT_MODULE_3 && e.function_id == IMP_ID_STAMP_SOURCE)
        fn = reinterpret_cast<HostFn>(&StampSource);
      else if (e.host_module == IMPORT_MODULE_1 && e.function_id == IMP_ID_STAMP_WORDS)
        fn = reinterpret_cast<HostFn>(&StampWords);
      else if (e.host_module == IMPORT_MODULE_1 && e.function_id == IMP_ID_FORMAT_TEXT)
        fn = reinterpret_cast<HostFn>(&FormatText);
      if (fn) *e.slot = fn;
    }
    return ERR_BAD_PARAMETER;  // no end record within the bound
  }

  // --- imports ---
  static int32_t CompareText(const char* a, uint32_t a_count, uint32_t, const char* b,
                             uint32_t b_count, uint32_t, uint32_t) {
    if (a_count != b_count) return -1;
    if (a_count == 0) return 0;
    if (!a || !b) return -1;
    return ::memcmp(a, b, a_count) == 0 ? 0 : -1;
  }

  // Without a fixed stamp, gives the system clock in steps of 100 nanoseconds, so one second is
  // 10,000,000 steps.
  static uint32_t StampSource(uint64_t* out) {
    if (!out) return ERR_BAD_PARAMETER;
    if (g_stamp) {
      *out = *g_stamp;
    } else {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      *out = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
    }
    return 0;
  }

  // Splits the stamp into its halves: 0x0000000100000002 gives high 1 and low 2. Either output may
  // be null.
  static uint32_t StampWords(uint64_t stamp, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                             uint32_t* out_high, uint32_t* out_low) {
    if (out_high) *out_high = static_cast<uint32_t>(stamp >> 32);
    if (out_low) *out_low = static_cast<uint32_t>(stamp);
    return 0;
  }

  static int32_t FormatText(char* buffer, uint32_t capacity, const char* format, ...) {
    if (!buffer || capacity == 0) return -1;
    if (!format) {
      buffer[0] = '\0';
      return -1;
    }
    va_list ap;
    va_start(ap, format);
    // Returns the length the full text would have, which may exceed what was stored: "abcdef" with
    // capacity 4 leaves "abc" and returns 6. A caller detects truncation by comparing the result
    // with capacity.
    int n = ::vsnprintf(buffer, capacity, format, ap);
    va_end(ap);
    return n;
  }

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
  // Built once on first use and shared by all Hosts. The functions hold no state of their own and
  // find their Host through the object.
  static const Tables& tables() {
    static const Tables t;
    return t;
  }
};

// ---------------------------------------------------------------------------

Host::Host(bool check_blocks) : check_blocks_(check_blocks) {
  // The sentinel points at itself when the list is empty, so linking and unlinking need no null
  // checks.
  blocks_.prev = blocks_.next = &blocks_;
  root_ = NewObject(kRoot, nullptr);
}

// Puts a BlockHeader directly in front of the bytes it returns, links it behind the sentinel and
// counts it. The contents are not cleared.
void* Host::NewBlock(uint32_t size) {
  auto* header = static_cast<BlockHeader*>(::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  header->owner_tag = OwnerTag();
  header->prev = &blocks_;
  header->next = blocks_.next;
  blocks_.next->prev = header;
  blocks_.next = header;
  ++live_blocks_;
  // The header's alignas makes its size a multiple of the strictest fundamental alignment, so the
  // bytes after it are aligned for any ordinary type.
  void* block = header + 1;
  if (check_blocks_) {
    // No exception may reach the module: a full lookup table fails the
    // allocation instead.
    try {
      checked_blocks_.insert(block);
    } catch (...) {
      // Checking is switched off for the moment because the block never entered the table;
      // ReleaseBlock then skips the erase and still undoes the linking and the count.
      check_blocks_ = false;
      ReleaseBlock(header);
      check_blocks_ = true;
      return nullptr;
    }
  }
  return block;
}

BlockHeader* Host::HeaderOf(const void* block) {
  // Has to come before the header is read: for a pointer that was never handed out, the memory in
  // front of it may not be a header at all.
  if (check_blocks_ && checked_blocks_.find(block) == checked_blocks_.end()) return nullptr;
  auto* header = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block) - 1);
  return header->owner_tag == OwnerTag() ? header : nullptr;
}

// Takes the block out of the table, the list and the count before freeing it. The header must have
// passed HeaderOf or come from the list itself.
void Host::ReleaseBlock(BlockHeader* header) {
  if (check_blocks_) checked_blocks_.erase(header + 1);
  header->owner_tag = 0;
  header->prev->next = header->next;
  header->next->prev = header->prev;
  --live_blocks_;
  ::free(header);
}

// Distinguishes this host's blocks from another host's and from freed ones.
uintptr_t Host::OwnerTag() const {
  return reinterpret_cast<uintptr_t>(this) ^ static_cast<uintptr_t>(0x5EC0B10Cu);
}

Host::~Host() {
  // Registry objects first (their close may still write to a store), then
  // whatever stores remain; children go with their parents.
  for (int kind : {kRegistry, kStore}) {
    for (bool again = true; again;) {
      again = false;
      // Closing erases from objects_ and may run module code that adds or removes more, so the
      // iterator cannot be used again. The scan starts over after each close until it finds
      // nothing of this kind.
      for (auto& [key, obj] : objects_) {
        if (obj->kind == kind && (obj->parent == root_ || obj->parent == nullptr)) {
          CloseInternal(obj.get());
          again = true;
          break;
        }
      }
    }
  }
  // Unloading comes after the objects are closed and before the leftover blocks go, because the
  // module may still use and free its memory during the unload call. The root is still live for
  // that call.
  if (loaded_) UnloadModule();
  while (blocks_.next != &blocks_) ReleaseBlock(blocks_.next);
  objects_.clear();
}

HostRoot* Host::root() { return &root_->h.base; }

// Looks up by address without touching the memory behind it, so a stale or null pointer gives
// null.
KitObject* Host::Find(const HostObject* obj) const {
  auto it = objects_.find(obj);
  return it == objects_.end() ? nullptr : it->second.get();
}

// Creates the object, fills the header the module will see and links it under its parent, or under
// the root when none is given. The table holds a pointer to the object, so its address stays fixed
// while the table grows.
KitObject* Host::NewObject(int kind, KitObject* parent) {
  auto o = std::make_unique<KitObject>();
  KitObject* p = o.get();
  p->kind = kind;
  p->h.host = this;
  p->h.self = p;
  p->h.base.services = Impl::tables().services;
  if (kind == kRoot) p->h.base.iface = Impl::tables().root_iface;
  if (kind == kStore) p->h.base.iface = Impl::tables().store_iface;
  // Taken from the registration at the moment of creation; a later registration does not change
  // objects that already exist.
  if (kind == kRegistry) p->h.base.iface = registration_.methods;
  p->parent = parent ? parent : (kind == kRoot ? nullptr : root_);
  if (p->parent) p->parent->children.push_back(p);
  objects_.emplace(&p->h.base, std::move(o));
  return p;
}

// Unlinks and frees the object without running the close slot or counting a store close. Its
// children must be gone already, and o dangles afterwards.
void Host::Destroy(KitObject* o) {
  if (o->parent) {
    auto& c = o->parent->children;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i] == o) {
        c.erase(c.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  ::free(o->instance);
  objects_.erase(&o->h.base);
}

// Runs the module's close slot first, while the instance data and the children still exist, then
// closes the children and frees the object. The slot's result is returned, but a failure does not
// stop the close. Results of the children's closes are dropped.
uint32_t Host::CloseInternal(KitObject* o) {
  if (o->closing) return 0;
  o->closing = true;
  uint32_t rc = 0;
  if (o->kind == kRegistry) {
    if (registration_.lifecycle && registration_.lifecycle_count > 5 &&
        registration_.lifecycle[5]) {
      rc = registration_.lifecycle[5](&o->h.base);
    }
  } else if (o->kind == kStore) {
    store_closes_++;
  }
  // Children the object still holds (a store it opened itself) close with it.
  while (!o->children.empty()) CloseInternal(o->children.back());
  Destroy(o);
  return rc;
}

bool Host::IsLive(const HostObject* obj) const { return Find(obj) != nullptr; }

HostObject* Host::ParentOf(HostObject* obj) const {
  KitObject* o = Find(obj);
  if (!o || !o->parent || o->parent->kind == kRoot) return nullptr;
  return &o->parent->h.base;
}

std::vector<HostObject*> Host::ChildrenOf(HostObject* obj) const {
  std::vector<HostObject*> out;
  if (KitObject* o = Find(obj))
    for (KitObject* c : o->children) out.push_back(&c->h.base);
  return out;
}

uint32_t Host::LoadModule(ModuleEntryFn entry, uint32_t* out) {
  entry_ = entry;
  // Set before the call, so the destructor sends the unload call even when the entry reports a
  // failure.
  loaded_ = true;
  return entry(root(), 100, out);
}

uint32_t Host::UnloadModule() {
  if (!entry_) return 0;
  uint32_t out = 0;
  // Cleared before the call, so the destructor does not unload a second time.
  loaded_ = false;
  return entry_(root(), 101, &out);
}

uint32_t Host::CreateObject(HostObject** out, HostObject* parent) {
  if (out) *out = nullptr;
  if (!out) return ERR_BAD_PARAMETER;
  if (!registration_.registered) return kHostErrNoInterface;
  KitObject* p = nullptr;
  if (parent && !(p = Find(parent))) return kHostErrBadObject;
  KitObject* o = NewObject(kRegistry, p);
  // calloc supplies the zeroed instance. A registered size of 0 still asks for one byte, since
  // calloc may return null for zero bytes and that would read as a failure.
  o->instance = ::calloc(1, registration_.instance_size ? registration_.instance_size : 1);
  if (!o->instance) {
    Destroy(o);
    return ERR_NO_MEMORY;
  }
  o->h.base.data = o->instance;
  *out = &o->h.base;
  // Slot 2 is the init slot, and the count must exceed 2 for it to exist. *out is already set when
  // it runs, and the object stays live even if it fails, so the caller still has to close it.
  if (registration_.lifecycle && registration_.lifecycle_count > 2 && registration_.lifecycle[2])
    return registration_.lifecycle[2](*out);
  return 0;
}

// Runs lifecycle slot 3 for a registry object. For a store it checks mode and name, then attaches
// the memory or the file. A failed store open leaves done unset, so the caller can correct the
// settings and call again.
uint32_t Host::CreateDone(HostObject* obj) {
  KitObject* o = Find(obj);
  if (!o) return kHostErrBadObject;
  if (o->kind == kRegistry) {
    o->done = true;
    if (registration_.lifecycle && registration_.lifecycle_count > 3 &&
        registration_.lifecycle[3])
      return registration_.lifecycle[3](obj);
    return 0;
  }
  if (o->kind != kStore) return kHostErrBadObject;
  uint32_t code;
  if (ShouldFailStore(StoreOp::CreateDone, &code)) return code;
  uint32_t mode = o->dwords[STORE_OPEN_MODE];
  if (mode != STORE_OPEN_EXISTING && mode != STORE_OPEN_CREATE) return ERR_BAD_PARAMETER;
  if (o->name.empty()) return ERR_STORE_UNAVAILABLE;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test:
  // "mem:cfg" passes, "x/mem:cfg" is a file path.
  if (o->name.rfind(kMemoryStorePrefix, 0) == 0) {
    auto it = named_stores_.find(o->name);
    if (it == named_stores_.end()) {
      if (mode != STORE_OPEN_CREATE) return ERR_STORE_UNAVAILABLE;
      it = named_stores_.emplace(o->name, std::make_shared<std::vector<uint8_t>>()).first;
    }
    o->mem = it->second;
  } else {
    if (!FileExists(o->name)) {
      if (mode != STORE_OPEN_CREATE) return ERR_STORE_UNAVAILABLE;
      // Creates an empty file right away, because Contents needs an existing file to read, even
      // ahead of the first write.
      if (!ReplaceFile(o->name, {})) return ERR_STORE_UNAVAILABLE;
    }
    o->file = true;
    o->path = o->name;
  }
  o->done = true;
  return 0;
}

uint32_t Host::CloseObject(HostObject* obj) {
  KitObject* o = Find(obj);
  if (!o || o->kind == kRoot) return kHostErrBadObject;
  return CloseInternal(o);
}

// Scans in table order, so the first entry wins if an id appears twice.
const PropertyEntry* Host::FindProperty(uint32_t id) const {
  if (!registration_.properties) return nullptr;
  for (uint32_t i = 0; i < registration_.property_count; ++i)
    if (registration_.properties[i].id == id) return &registration_.properties[i];
  return nullptr;
}

// Reads through the entry's getter if it has one, otherwise by its flags. The flags are tried in
// order: a field of the instance, then data at a fixed address, then a constant held in the entry
// itself.
uint32_t Host::GetProperty(HostObject* obj, uint32_t id, void* buf, uint32_t size,
                           uint32_t* count) {
  KitObject* o = Find(obj);
  if (!o || o->kind != kRegistry) return kHostErrBadObject;
  const PropertyEntry* e = FindProperty(id);
  if (!e) return kHostErrNoProperty;
  // A getter decides itself what the count holds.
  if (e->getter) return e->getter(obj, count, id, buf, size);
  if (count) *count = 0;
  const void* src = nullptr;
  uint32_t value_word = static_cast<uint32_t>(e->value);
  if (e->flags & PROP_FLAG_READ) {
    // The field must lie within the instance: in 64 bytes, a 4-byte field at 60 passes and one at
    // 61 is refused.
    if (e->value + e->size > registration_.instance_size) return kHostErrNoProperty;
    src = static_cast<const uint8_t*>(o->instance) + e->value;
  } else if (e->flags & PROP_FLAG_POINTER) {
    src = reinterpret_cast<const void*>(e->value);
  } else if (e->flags & PROP_FLAG_VALUE) {
    if (e->size > 4) return kHostErrNoProperty;
    src = &value_word;
  } else {
    return kHostErrNoProperty;
  }
  // A null buffer asks for the size only, which GetString uses to size its buffer.
  if (!buf) {
    if (count) *count = e->size;
    return 0;
  }
  if (size < e->size) return ERR_BUFFER_TOO_SMALL;
  ::memcpy(buf, src, e->size);
  if (count) *count = e->size;
  return 0;
}

// A setter takes over completely, including the count and any checks. Otherwise the entry needs
// the write flag, and buf may be longer than the field but not shorter; just the field's own size
// is copied.
uint32_t Host::SetProperty(HostObject* obj, uint32_t id, const void* buf, uint32_t size,
                           uint32_t* count) {
  KitObject* o = Find(obj);
  if (!o || o->kind != kRegistry) return kHostErrBadObject;
  const PropertyEntry* e = FindProperty(id);
  if (!e) return kHostErrNoProperty;
  if (e->setter) return e->setter(obj, count, id, buf, size);
  if (count) *count = 0;
  if (!(e->flags & PROP_FLAG_WRITE)) return kHostErrPropertyReadOnly;
  if (!buf || size < e->size) return ERR_BAD_PARAMETER;
  if (e->value + e->size > registration_.instance_size) return kHostErrNoProperty;
  ::memcpy(static_cast<uint8_t*>(o->instance) + e->value, buf, e->size);
  if (count) *count = e->size;
  return 0;
}

// Offers a 4-byte buffer, so a property stored as 8 bytes fails with ERR_BUFFER_TOO_SMALL and
// *value stays 0.
uint32_t Host::GetDword(HostObject* obj, uint32_t id, uint32_t* value) {
  *value = 0;
  uint32_t count = 0;
  return GetProperty(obj, id, value, 4, &count);
}

uint32_t Host::SetDword(HostObject* obj, uint32_t id, uint32_t value) {
  uint32_t count = 0;
  return SetProperty(obj, id, &value, 4, &count);
}

uint32_t Host::GetPointer(HostObject* obj, uint32_t id, void** value) {
  *value = nullptr;
  uint32_t count = 0;
  return GetProperty(obj, id, value, sizeof(void*), &count);
}

// Passes the address of its own parameter, so the pointer itself is stored, not the data it points
// at. The caller keeps that data alive for as long as the module uses it.
uint32_t Host::SetPointer(HostObject* obj, uint32_t id, const void* value) {
  uint32_t count = 0;
  return SetProperty(obj, id, &value, sizeof(void*), &count);
}

// Calls GetProperty twice, first for the size and then for the bytes. A size of 0 still gets a
// one-byte buffer, because a null one would ask for the size again.
uint32_t Host::GetString(HostObject* obj, uint32_t id, std::string* value) {
  value->clear();
  uint32_t need = 0;
  uint32_t rc = GetProperty(obj, id, nullptr, 0, &need);
  if (ResultFailed(rc)) return rc;
  std::vector<char> buf(need ? need : 1, '\0');
  uint32_t got = 0;
  rc = GetProperty(obj, id, buf.data(), static_cast<uint32_t>(buf.size()), &got);
  if (ResultFailed(rc)) return rc;
  // The search is bounded by the buffer, so a value without a terminator is taken whole and
  // nothing past it is read.
  value->assign(buf.data(), ::strnlen(buf.data(), buf.size()));
  return rc;
}

uint32_t Host::SetString(HostObject* obj, uint32_t id, const std::string& value) {
  uint32_t count = 0;
  return SetProperty(obj, id, value.c_str(), static_cast<uint32_t>(value.size() + 1), &count);
}

HostFn Host::Method(uint32_t slot) const {
  if (!registration_.methods || slot >= registration_.method_count) return nullptr;
  return registration_.methods[slot];
}

// Makes a store that is already open, with no name and no entry in named_stores_, so its bytes go
// when the object is closed. A parent that is not live puts the store under the root.
HostObject* Host::CreateMemoryStore(std::vector<uint8_t> bytes, HostObject* parent) {
  KitObject* p = parent ? Find(parent) : nullptr;
  KitObject* s = NewObject(kStore, p);
  s->mem = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  s->dwords[STORE_ACCESS] = STORE_ACCESS_READ | STORE_ACCESS_WRITE;
  s->done = true;
  return &s->h.base;
}

HostObject* Host::CreateFileStore(const std::string& path, uint32_t open_mode,
                                  HostObject* parent) {
  KitObject* p = parent ? Find(parent) : nullptr;
  KitObject* s = NewObject(kStore, p);
  s->name = path;
  s->dwords[STORE_OPEN_MODE] = open_mode;
  s->dwords[STORE_ACCESS] = STORE_ACCESS_READ | STORE_ACCESS_WRITE;
  // Opens through the same CreateDone as a module's store, so injected failures apply and a path
  // starting with "mem:" opens a named memory store.
  if (ResultFailed(CreateDone(&s->h.base))) {
    // Never opened, so it is destroyed directly and does not count in store_closes_.
    Destroy(s);
    return nullptr;
  }
  return &s->h.base;
}

bool Host::IsStore(const HostObject* obj) const {
  KitObject* o = Find(obj);
  return o && o->kind == kStore;
}

// The pointer is borrowed from the store. For a store made by CreateMemoryStore it dies with the
// object, and a file store gives null.
std::vector<uint8_t>* Host::StoreBytes(HostObject* store) {
  KitObject* o = Find(store);
  return (o && o->kind == kStore && o->mem) ? o->mem.get() : nullptr;
}

std::vector<uint8_t>* Host::NamedStoreBytes(const std::string& name) {
  auto it = named_stores_.find(name);
  return it == named_stores_.end() ? nullptr : it->second.get();
}

std::string Host::StoreName(HostObject* store) const {
  KitObject* o = Find(store);
  return o ? o->name : std::string();
}

uint32_t Host::StoreDword(HostObject* store, uint32_t id) const {
  KitObject* o = Find(store);
  if (!o) return 0;
  // Uses find because operator[] would add an entry for an id that was never set.
  auto it = o->dwords.find(id);
  return it == o->dwords.end() ? 0 : it->second;
}

void Host::FailNthAllocation(uint64_t nth, bool and_after) {
  // Turns the relative number into an absolute count: after 10 allocations, nth 2 gives 12, so the
  // 11th succeeds and the 12th fails.
  fail_at_ = nth ? alloc_count_ + nth : 0;
  fail_after_ = and_after;
}

// Counts every attempt, including failed ones and those made by Realloc.
bool Host::ShouldFailAlloc() {
  ++alloc_count_;
  if (fail_at_ == 0) return false;
  if (alloc_count_ == fail_at_) return true;
  return fail_after_ && alloc_count_ > fail_at_;
}

void Host::FailStoreOp(StoreOp op, uint32_t code, uint32_t nth) {
  // One entry per operation: a new request replaces a pending one together with its countdown.
  store_failures_[op] = {nth, code};
}

void Host::ClearStoreFailures() { store_failures_.clear(); }

bool Host::ShouldFailStore(StoreOp op, uint32_t* code) {
  auto it = store_failures_.find(op);
  if (it == store_failures_.end()) return false;
  // With nth 3 the count goes to 2, then 1, then 0, and the third call fails. The entry is then
  // erased, so the fourth succeeds. *code is written only when the result is true.
  if (--it->second.first == 0) {
    *code = it->second.second;
    store_failures_.erase(it);
    return true;
  }
  return false;
}

// Stays in force after any Host is gone; a test that sets a stamp has to pass nullopt to return to
// the clock.
void Host::SetStamp(std::optional<uint64_t> stamp) { g_stamp = stamp; }

}  // namespace hostkit
