#include <errno.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>

#include "client/velreg.h"
#include "client/formats.h"
#include "velmar/host_api.h"
#include "host/module.h"
#include "hostkit/etcd.h"
#include "hostkit/file_io.h"
#include "hostkit/hostkit.h"
#include "hostkit/workers.h"

namespace velreg {

std::string LimitText(uint64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB"};
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  double v = static_cast<double>(bytes);
  int u = -1;
  while (v >= 1024 && u < 2) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, v == static_cast<double>(static_cast<uint64_t>(v)) ? "%.0f %s" : "%.1f %s", v, kUnits[u]);
  return buf;
}

uint64_t LongestImageWithin(uint32_t max_decoded_bytes) { return ::LongestImageWithin(max_decoded_bytes); }

std::string ResultName(uint32_t code) {
  if (const char* n = ResultCodeName(code)) return n;
  if (const char* n = hostkit::HostCodeName(code)) return n;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  return buf;
}

const std::vector<uint32_t>& ResultCodes() {
  static const std::vector<uint32_t> codes = {
      ERR_FAILED, ERR_NO_MEMORY, ERR_BUFFER_TOO_SMALL, ERR_STORE_UNAVAILABLE, ERR_BAD_PARAMETER, ERR_BAD_STORE,
      ERR_READ_ONLY, ERR_NOT_INITIALISED, ERR_NO_STORE, ERR_READ_INCOMPLETE, ERR_WRITE_BACK_REFUSED,
      ERR_HOOKS_FAILED, ERR_NOT_FOUND, ERR_OUT_OF_RANGE, ERR_BAD_HANDLE, hostkit::kHostErrNoProperty,
      hostkit::kHostErrPropertyReadOnly, hostkit::kHostErrAccessDenied, hostkit::kHostErrBadObject,
      hostkit::kHostErrNoMethod, hostkit::kHostErrBadBlock, hostkit::kHostErrStoreConflict,
      hostkit::kHostErrStoreIo, hostkit::kHostErrStoreLimit, hostkit::kHostErrNoInterface};
  return codes;
}

namespace {

std::string Describe(uint32_t code, const std::string& context) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", code);
  const char* name = ResultCodeName(code);
  if (!name) name = hostkit::HostCodeName(code);
  return context + ": " + (name ? std::string(name) + " (" + buf + ")" : std::string(buf));
}

// One host with the module loaded, shared by every open registry of the
// process (the module keeps its root in a process-wide variable, so there
// can be only one). It goes away with the last registry.
class Session {
 public:
  static std::shared_ptr<Session> Get() {
    static std::weak_ptr<Session> current;
    if (auto s = current.lock()) return s;
    auto s = std::shared_ptr<Session>(new Session());
    current = s;
    return s;
  }
  ~Session() {
    SetSaveWorkers(nullptr, nullptr, 1);
    SetLoadThreads(nullptr);
    host.UnloadModule();
  }

  hostkit::Host host{/*check_blocks=*/false};

 private:
  // The saves' compression runs on these (VELREG_SAVE_WORKERS, else one per
  // processor this process may use); the module's jobs only compute. They
  // start with the first save that hands out jobs, so a process that only
  // reads starts no thread and waits for none when its registries close.
  const uint32_t worker_count_ = hostkit::WorkerPool::ConfiguredWorkers();
  std::once_flag workers_started_;
  std::unique_ptr<hostkit::WorkerPool> workers_;

  // Called by the module, so nothing may be thrown from here: without a
  // pool the calling thread runs every job.
  static void RunSaveJobs(void* session, SaveJobFn job, void* arg, uint32_t count) {
    auto* s = static_cast<Session*>(session);
    try {
      std::call_once(s->workers_started_, [s] {
        try {
          s->workers_ = std::make_unique<hostkit::WorkerPool>(s->worker_count_);
        } catch (...) {
          s->workers_.reset();
        }
      });
    } catch (...) {
    }
    if (s->workers_) {
      s->workers_->Run(job, arg, count);
    } else {
      for (uint32_t i = 0; i < count; ++i) job(arg, i);
    }
  }

  Session() {
    uint32_t out = 0;
    if (!host.LoadModule(ModuleEntry, &out)) throw Error(out ? out : ERR_FAILED, "load the registry module");
    SetSaveWorkers(RunSaveJobs, this, worker_count_);
    // Large loads decode on a thread of their own beside the parsing
    // (VELREG_LOAD_THREAD=0: on the calling thread alone).
    SetLoadThreads(hostkit::ConfiguredLoadThreadOps());
  }
};

// Throws the Error subclass that fits the result code, or a StorageError
// when the file store recorded the system error behind the failure.
[[noreturn]] void Raise(uint32_t rc, const std::string& what, const hostkit::SystemError* sys = nullptr) {
  if (sys && *sys) {
    const std::string context = what + ": " + sys->step;
    if (sys->sys_errno == ENOENT && rc == ERR_STORE_UNAVAILABLE)
      throw NotFoundError(rc, context + ": " + hostkit::SystemErrorText(ENOENT));
    throw StorageError(rc, context, sys->sys_errno);
  }
  switch (rc) {
    case ERR_NOT_FOUND:
    case ERR_OUT_OF_RANGE:
    case ERR_STORE_UNAVAILABLE:
      throw NotFoundError(rc, what);
    case ERR_BAD_STORE:
    case ERR_READ_INCOMPLETE:
      throw DamagedError(rc, what);
    case hostkit::kHostErrStoreConflict:
      throw ConflictError(rc, what);
    case hostkit::kHostErrStoreIo:
    case hostkit::kHostErrStoreTls:
    case hostkit::kHostErrStorePermission:
      throw StorageError(rc, what, 0);
    case hostkit::kHostErrStoreCompacted:
      throw NotFoundError(rc, what);
    case hostkit::kHostErrStoreLimit:
      throw LimitError(rc, what);
    default:
      throw Error(rc, what);
  }
}

// "checksum at byte 1030 (file byte 1050): check value mismatch"
std::string RefusalText(const Refusal& r) {
  std::string at;
  if (r.offset) at = " at byte " + std::to_string(*r.offset);
  if (r.file_offset && r.file_offset != r.offset) at += " (file byte " + std::to_string(*r.file_offset) + ")";
  return r.layer + at + ": " + r.reason;
}

// The loader's record of the last load on this thread, or nullopt.
std::optional<Refusal> LoaderRefusal() {
  const ::Refusal* r = LastLoadRefusal();
  if (r->layer == kLayerNone) return std::nullopt;
  Refusal out{RefusalLayerName(r->layer), std::nullopt, r->reason != nullptr ? r->reason : "no reason given", std::nullopt};
  if (r->offset != kRefusalNoOffset) out.offset = r->offset;
  if (r->image_offset != kRefusalNoOffset) out.file_offset = r->image_offset;
  return out;
}

// A failed init-done: the loader's reason decides between damage, memory and
// a limit; without one the result code decides as everywhere else.
[[noreturn]] void RaiseLoad(uint32_t rc, const std::string& what, const hostkit::SystemError* sys) {
  const ::Refusal* raw = LastLoadRefusal();
  const std::optional<Refusal> why = LoaderRefusal();
  if (!why || (sys && *sys)) Raise(rc, what, sys);
  if (raw->layer == kLayerNoMemory) throw Error(ERR_NO_MEMORY, what + ": " + RefusalText(*why));
  if (raw->layer == kLayerLimit) throw LimitError(rc, what + ": " + RefusalText(*why));
  if (rc == ERR_BAD_STORE || rc == ERR_READ_INCOMPLETE) throw DamagedError(rc, what, *why);
  Raise(rc, what, sys);
}

uint32_t Check(uint32_t rc, const std::string& what) {
  if (ResultFailed(rc)) Raise(rc, what);
  return rc;
}

// As Check, with the context made only on failure: contexts that name a
// key's full path cost time proportional to its depth.
template <typename Fn>
uint32_t CheckLazy(uint32_t rc, Fn&& what) {
  if (ResultFailed(rc)) Raise(rc, what());
  return rc;
}

// For calls that may reach a store: a failure carries the system error the
// file store recorded during the call, or what an etcd store reported (a
// server's message, a timeout, a conflict's revisions).
template <typename Call>
uint32_t CheckStore(hostkit::Host& h, Call&& call, const std::string& what) {
  h.ClearSystemError();
  h.ClearStoreError();
  const uint32_t rc = call();
  if (ResultFailed(rc)) {
    const std::string detail = h.last_store_error();
    Raise(rc, detail.empty() ? what : what + ": " + detail, &h.last_system_error());
  }
  return rc;
}

std::string NormalisePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

}  // namespace

void ReplaceFile(const std::string& path, const std::string& bytes) {
  hostkit::SystemError err;
  if (!hostkit::ReplaceFileContents(path, std::vector<uint8_t>(bytes.begin(), bytes.end()), &err))
    throw StorageError(ERR_FAILED, "replace '" + path + "': " + err.step, err.sys_errno);
}

Error::Error(uint32_t code, const std::string& context)
    : std::runtime_error(Describe(code, context)), code_(code) {}

DamagedError::DamagedError(uint32_t code, const std::string& context, Refusal why)
    : Error(code, context + ": " + RefusalText(why)), refusal_(std::move(why)) {}

StorageError::StorageError(uint32_t code, const std::string& context, int sys_errno)
    : Error(Composed{}, code,
            Describe(code, sys_errno ? context + ": " + hostkit::SystemErrorText(sys_errno) : context)),
      errno_(sys_errno) {}

std::string StorageError::system_message() const {
  return errno_ ? hostkit::SystemErrorText(errno_) : std::string();
}

// One lock around the module and hostkit for the whole process: the module
// keeps process-wide state and hostkit's host is shared by every registry,
// so calls from several threads are made one at a time. Waiting for an
// image's file lock happens outside it.
std::recursive_mutex& ApiMutex() {
  static std::recursive_mutex m;
  return m;
}

struct Key::State {
  std::shared_ptr<Session> session;
  HostObject* obj = nullptr;
  HostObject* own_store = nullptr;  // a memory store this client made
  KeyHandle root = nullptr;
  std::string file;                 // empty for a memory registry
  std::optional<Refusal> key_record_refusal;  // noted by the load
  bool write_back = false;          // unwritten changes go out at flush(false) and close
  bool dirty = false;               // the tree changed since it was last written
  std::unique_ptr<hostkit::ImageLock> lock;  // a writable file registry's writer lock
  // Deleted keys: a Key made before the deletion of its key must not reach
  // the freed node. Each deletion counts one generation and records the
  // generation in which each of its keys went; a Key made in an earlier
  // generation whose handle went since then is stale. (A handle reused by a
  // later key keeps working for Keys made after its reuse.)
  uint64_t generation = 0;
  std::unordered_map<const void*, uint64_t> deleted;
  OpenOptions options;              // as opened, for reload()

  hostkit::Host& host() { return session->host; }
  HostObject* live(const char* what) {
    if (!obj) throw Error(ERR_NOT_INITIALISED, std::string(what) + ": the registry is closed");
    return obj;
  }
  void check_key(const void* handle, uint64_t made_in, const char* what) {
    if (made_in == generation) return;
    const auto it = deleted.find(handle);
    if (it != deleted.end() && it->second > made_in)
      throw NotFoundError(ERR_NOT_FOUND, std::string(what) + ": the key was deleted");
  }
  template <typename Fn, typename... Args>
  uint32_t call(uint32_t slot, Args... args) {
    return host().Call<Fn>(obj, slot, args...);
  }
  uint32_t close() {
    uint32_t rc = 0;
    if (obj) {
      rc = host().CloseObject(obj);
      obj = nullptr;
    }
    if (own_store) {
      host().CloseObject(own_store);
      own_store = nullptr;
    }
    lock.reset();
    deleted.clear();
    return rc;
  }
  ~State() {
    std::lock_guard<std::recursive_mutex> g(ApiMutex());
    close();
    session.reset();  // the last registry unloads the module, under the lock
  }
};

// ------------------------------------------------------------------ Key

namespace {

Key::State& Live(const std::shared_ptr<Key::State>& s, const char* what) {
  if (!s) throw Error(ERR_NOT_INITIALISED, std::string(what) + ": an empty key");
  s->live(what);
  return *s;
}

// A name with a NUL inside would be cut short at it by the module, and so
// name another key or value.
void CheckName(const std::string& name, const char* what, const char* kind) {
  if (name.find('\0') != std::string::npos)
    throw Error(ERR_BAD_PARAMETER, std::string(what) + ": the " + kind + " holds a NUL character");
}

// A name the image cannot hold would be accepted by the module and fail the
// next write without saying why; refused here with the limit. For a path,
// each of its names counts.
void CheckNameLength(const std::string& name, const char* what, const char* kind, bool path) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = path ? name.find_first_of("\\/", start) : std::string::npos;
    if (end == std::string::npos) end = name.size();
    if (end - start > kMaxTextBytes)
      throw LimitError(ERR_BAD_PARAMETER, std::string(what) + ": a " + kind + " of " + std::to_string(end - start) +
                                              " bytes; an image holds names of at most " +
                                              std::to_string(kMaxTextBytes) + " bytes");
    start = end + 1;
  }
}

// The key's name (full = 0) or path (full = 1) as the module writes it into
// a buffer of the size it first reports; *size_out is the size it reports
// for that second call.
std::string KeyNameBuffer(Key::State& s, KeyHandle key, uint32_t full, const char* what, uint32_t* size_out) {
  uint32_t size = 0;
  Check(s.call<GetKeyNameFn>(MethodSlot::GetKeyName, &size, key, static_cast<char*>(nullptr), 0u, full), what);
  std::string buf(size, '\0');
  Check(s.call<GetKeyNameFn>(MethodSlot::GetKeyName, &size, key, buf.data(), static_cast<uint32_t>(buf.size()), full),
        what);
  *size_out = size;
  return buf;
}

// The key's own name, up to its first zero byte. A name that fits the
// stack buffer takes one call; a longer one the size query and a read.
std::string KeyName(Key::State& s, KeyHandle key, const char* what) {
  std::array<char, 256> small;
  uint32_t size = 0;
  Check(s.call<GetKeyNameFn>(MethodSlot::GetKeyName, &size, key, small.data(), static_cast<uint32_t>(small.size()), 0u),
        what);
  // A name cut to the buffer comes back with the buffer's size.
  if (size < small.size()) return std::string(small.data(), strnlen(small.data(), size));
  std::string buf = KeyNameBuffer(s, key, 0u, what, &size);
  buf.resize(std::min<size_t>(buf.size(), size));
  return buf.c_str();
}

// The terminator a value of type `t` is stored with: 1 byte for a text, 2
// for a wide text, none for the others.
size_t TerminatorWidth(const TypeInfo* t) {
  if (t == nullptr) return 0;
  return t->kind == ValueKind::kText ? 1 : t->kind == ValueKind::kWideText ? 2 : 0;
}

// How many of the `n` value bytes at `p` a client sees: all of them, less
// the terminator a text or wide text value is stored with. Every value read
// asks, so the widths of the type codes in use are kept in a table (about
// 5% of a visit in bench_visit against a type lookup and its tests).
size_t TrimmedLength(uint32_t type, const uint8_t* p, size_t n) {
  static const auto kWidths = [] {
    std::array<uint8_t, 64> w{};
    for (uint32_t code = 0; code < w.size(); ++code) w[code] = static_cast<uint8_t>(TerminatorWidth(TypeByCode(code)));
    return w;
  }();
  const size_t t = type < kWidths.size() ? kWidths[type] : TerminatorWidth(TypeByCode(type));
  if (t == 0 || n < t) return n;
  if (p[n - 1] != 0 || (t == 2 && p[n - 2] != 0)) return n;
  return n - t;
}

// Value bytes as the module reported them (`size` of them at most), less
// the terminator a text or wide text value is stored with.
void TrimValueData(uint32_t type, uint32_t size, std::vector<uint8_t>& data) {
  data.resize(TrimmedLength(type, data.data(), std::min<size_t>(data.size(), size)));
}

}  // namespace

Key::Key(std::shared_ptr<State> s, void* handle) : state_(std::move(s)), handle_(handle) {
  if (state_) generation_ = state_->generation;
}

std::unique_lock<std::recursive_mutex> Key::Enter(const char* what) const {
  std::unique_lock<std::recursive_mutex> g(ApiMutex());
  CheckUsable(what);
  return g;
}

void Key::CheckUsable(const char* what) const {
  Live(state_, what);
  state_->check_key(handle_, generation_, what);
}

std::string Key::name() const {
  const auto guard = Enter("key name");
  return KeyName(*state_, static_cast<KeyHandle>(handle_), "key name");
}

std::string Key::full_path() const {
  const auto guard = Enter("key path");
  uint32_t size = 0;
  return KeyNameBuffer(*state_, static_cast<KeyHandle>(handle_), 1u, "key path", &size).c_str();
}

namespace {

// A count method of one key (subkeys or values), checked.
template <typename CountFn, typename What>
uint32_t KeyCount(Key::State& state, void* handle, uint32_t slot, What&& what) {
  uint32_t n = 0;
  CheckLazy(state.call<CountFn>(slot, &n, static_cast<KeyHandle>(handle)), what);
  return n;
}

}  // namespace

uint32_t Key::subkey_count() const {
  const auto guard = Enter("subkey count");
  return KeyCount<GetSubkeyCountFn>(*state_, handle_, MethodSlot::GetSubkeyCount,
                                    [&] { return "subkey count of " + full_path(); });
}

uint32_t Key::value_count() const {
  const auto guard = Enter("value count");
  return KeyCount<GetValueCountFn>(*state_, handle_, MethodSlot::GetValueCount,
                                   [&] { return "value count of " + full_path(); });
}

namespace {

// Room left unused past what an index read returns before the read counts
// as whole: a read that filled its buffer returns at most this much less
// than the buffer's size (a fixed-width element or a wide terminator short
// of it), and a text or wide-text array leaves its last element short when
// the buffer holds it exactly.
constexpr uint32_t kIndexReadSlack = 32;

// Room on the stack for a value read by name or a text written with its
// terminator: the values of a typical configuration fit, larger ones take a
// heap buffer.
constexpr size_t kSmallValueBytes = 512;

// The most values one key holds: each takes a pair of the 16-bit slot
// numbers below the three the key's own records use.
constexpr uint32_t kMaxValuesPerKey = (0xFFFF - 2) / 2;

// A read buffer that starts as `N` bytes on the stack (left unfilled: only
// what a read reports written is looked at) and moves to the heap when a
// read needs more.
template <size_t N>
class ReadBuffer {
 public:
  uint8_t* data() { return large_.empty() ? small_.data() : large_.data(); }
  size_t size() const { return large_.empty() ? N : large_.size(); }
  void resize(size_t n) {
    if (n > size()) large_.resize(n);
  }
  // Whether a read that reported `size` bytes in this buffer got all of them.
  bool holds(uint32_t size) const { return static_cast<uint64_t>(size) + kIndexReadSlack <= this->size(); }

 private:
  std::array<uint8_t, N> small_;
  std::vector<uint8_t> large_;
};

// The rest of ReadWhole, for a property that a read into `buf` may not have
// held whole: a size query (null buffer) and a read with room to spare.
template <typename Buffer, typename Read>
[[gnu::noinline]] uint32_t ReadGrown(Buffer& buf, uint32_t* size, Read& read) {
  uint32_t rc = read(nullptr, 0u, size);
  if (ResultFailed(rc)) return rc;
  const uint64_t want = static_cast<uint64_t>(*size) + kIndexReadSlack;
  if (want > UINT32_MAX) return ERR_NO_MEMORY;
  buf.resize(static_cast<size_t>(want));
  return read(buf.data(), static_cast<uint32_t>(buf.size()), size);
}

// Reads one property by index into `buf`, growing it when the first read may
// not have held it all: `read(buffer, capacity, &size)` makes the call. The
// common case is one call; a property too large for the buffer costs a size
// query and a read with room to spare.
// (The call is taken by reference: a copy of its captures, passed on the
// stack, would be read back before its stores land, once per value; about
// 8% of a visit in bench_visit.)
template <typename Buffer, typename Read>
[[gnu::always_inline]] inline uint32_t ReadWhole(Buffer& buf, uint32_t* size, Read&& read) {
  const uint32_t rc = read(buf.data(), static_cast<uint32_t>(buf.size()), size);
  if (ResultFailed(rc) || buf.holds(*size)) return rc;
  return ReadGrown(buf, size, read);
}

// The length of a value name as a read wrote it into `n` bytes at `p`: up
// to its first zero byte. Names are short, so the scan goes eight bytes at
// a time in line, with no library call and no branch per byte (about 7% of
// a visit in bench_visit against strnlen); the last word is the one that
// ends at `n`, overlapping bytes already tested.
size_t NameLength(const char* p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr size_t kWord = sizeof(uint64_t);
    // The lowest high bit set marks the first zero byte exactly (borrows
    // run only towards later bytes).
    auto first_zero = [](const char* at, size_t* pos) {
      uint64_t w;
      std::memcpy(&w, at, sizeof w);
      const uint64_t zeros = (w - 0x0101010101010101ull) & ~w & 0x8080808080808080ull;
      if (zeros == 0) return false;
      *pos = static_cast<size_t>(std::countr_zero(zeros)) / 8;
      return true;
    };
    if (n >= kWord) {
      size_t i = 0;
      size_t pos = 0;
      for (; i + kWord <= n; i += kWord) {
        if (first_zero(p + i, &pos)) return i + pos;
      }
      if (i < n && first_zero(p + n - kWord, &pos)) return n - kWord + pos;
      return n;
    }
  }
  return strnlen(p, n);
}

// A method of the module's method table as a typed pointer, null when the
// table lacks it.
template <typename Fn>
Fn MethodOf(Key::State& s, uint32_t slot) {
  return reinterpret_cast<Fn>(s.host().Method(slot));
}

// Calls a method looked up by MethodOf on the registry object, as
// Host::Call does.
template <typename Fn, typename... Args>
uint32_t Invoke(Fn fn, Key::State& s, Args... args) {
  return fn != nullptr ? fn(s.obj, args...) : hostkit::kHostErrNoMethod;
}

// Reads keys and values for a visit, values(), subkeys and their counts,
// through the module's methods, looked up once per reader instead of once
// per call. A reader lives for one call of the API and the caller holds the
// lock; its name and data buffers serve every key it reads. Each call goes
// to the registry object the state holds at that moment, so a registry
// closed by a callback fails the next call (ERR_NOT_INITIALISED) instead of
// reaching a released object.
class TreeReader {
 public:
  explicit TreeReader(Key::State& s)
      : s_(s),
        value_count_(MethodOf<GetValueCountFn>(s, MethodSlot::GetValueCount)),
        value_name_(MethodOf<GetValueNameFn>(s, MethodSlot::GetValueName)),
        value_by_index_(MethodOf<GetValueByIndexFn>(s, MethodSlot::GetValueByIndex)),
        subkey_count_(MethodOf<GetSubkeyCountFn>(s, MethodSlot::GetSubkeyCount)),
        subkey_(MethodOf<GetSubkeyFn>(s, MethodSlot::GetSubkey)),
        next_key_(MethodOf<GetNextKeyFn>(s, MethodSlot::GetNextKey)) {}

  // Hands every value of `key` to `f` as a view, in order (`k` names the
  // key in errors; `made_in` is the generation its handle was had in).
  template <typename F>
  void Values(const Key& k, KeyHandle key, uint64_t made_in, F&& f) {
    uint32_t n = 0;
    CheckLazy(Invoke(value_count_, s_, &n, key), [&] { return "value count of " + k.full_path(); });
    for (uint32_t i = 0; i < n; ++i) {
      auto where = [&] { return "value #" + std::to_string(i) + " of " + k.full_path(); };
      uint32_t size = 0;
      CheckLazy(ReadWhole(name_, &size, [&](void* b, uint32_t cap, uint32_t* got) {
                  return Invoke(value_name_, s_, got, key, i, static_cast<char*>(b), cap);
                }), [&] { return "name of " + where(); });
      // The name ends at its first zero byte (the read writes a terminator
      // within what it returns).
      const char* name = reinterpret_cast<const char*>(name_.data());
      ValueView view;
      view.name = std::string_view(name, NameLength(name, std::min<size_t>(size, name_.size())));

      uint32_t type = 0;
      uint32_t* type_out = &type;
      auto read_value = [&](void* b, uint32_t cap, uint32_t* got) {
        return Invoke(value_by_index_, s_, got, key, i, b != nullptr ? type_out : nullptr, b, cap);
      };
      uint32_t rc = ReadWhole(data_, &size, read_value);
      if (rc == ERR_FAILED) {
        // The stored type has no interface type: keep the bytes, type 0.
        type = 0;
        type_out = nullptr;
        rc = ReadWhole(data_, &size, read_value);
      }
      CheckLazy(rc, [&] { return "read " + where(); });
      const uint8_t* bytes = data_.data();
      view.type = type;
      view.data = std::span<const uint8_t>(bytes, TrimmedLength(type, bytes, std::min<size_t>(size, data_.size())));
      f(view);
      // A callback may have deleted the key: its handle may then name freed
      // memory, or a key made since in its place, and a next read must not
      // go through it.
      if (i + 1 < n) s_.check_key(key, made_in, "visit values");
    }
  }

  // Calls `f(child)` for each direct subkey of `key` in order, as subkeys()
  // lists them (`k` names the key in errors).
  template <typename F>
  void Subkeys(const Key& k, KeyHandle key, F&& f) {
    KeyHandle child = nullptr;
    uint32_t rc = Invoke(subkey_, s_, &child, key, 0u);
    if (rc == ERR_OUT_OF_RANGE) return;
    CheckLazy(rc, [&] { return "first subkey of " + k.full_path(); });
    // The sibling walk ends with ERR_NOT_FOUND; the subkey count bounds it so
    // a damaged list cannot keep it going.
    uint32_t limit = 0;
    CheckLazy(Invoke(subkey_count_, s_, &limit, key), [&] { return "subkey count of " + k.full_path(); });
    uint64_t seen = 0;
    while (child) {
      f(child);
      if (++seen > limit) throw Error(ERR_FAILED, "subkeys of " + k.full_path() + ": more than its count");
      KeyHandle next = nullptr;
      rc = Invoke(next_key_, s_, &next, child);
      if (rc == ERR_NOT_FOUND) break;
      CheckLazy(rc, [&] { return "next subkey in " + k.full_path(); });
      child = next;
    }
  }

 private:
  Key::State& s_;
  GetValueCountFn value_count_;
  GetValueNameFn value_name_;
  GetValueByIndexFn value_by_index_;
  GetSubkeyCountFn subkey_count_;
  GetSubkeyFn subkey_;
  GetNextKeyFn next_key_;
  ReadBuffer<256> name_;
  ReadBuffer<1024> data_;
};

}  // namespace

std::vector<Key> Key::subkeys() const {
  const auto guard = Enter("list subkeys");
  std::vector<Key> out;
  TreeReader(*state_).Subkeys(*this, static_cast<KeyHandle>(handle_),
                              [&](KeyHandle child) { out.push_back(Key(state_, child)); });
  return out;
}

std::vector<ValueEntry> Key::values() const {
  const auto guard = Enter("list values");
  std::vector<ValueEntry> out;
  TreeReader(*state_).Values(*this, static_cast<KeyHandle>(handle_), generation_, [&](const ValueView& v) {
    out.push_back(ValueEntry{std::string(v.name), v.value()});
  });
  return out;
}

void Key::visit_values(const std::function<void(const ValueView&)>& f) const {
  const auto guard = Enter("visit values");
  TreeReader(*state_).Values(*this, static_cast<KeyHandle>(handle_), generation_, f);
}

template <typename OnKey, typename OnValue>
void Key::Walk(OnKey&& on_key, OnValue&& on_value) const {
  TreeReader reader(*state_);
  // Keys still to visit, the next one last; children go on in reverse so
  // that they come off in order. Each goes on as a handle with the
  // generation it was found in, which is what a Key made for it then would
  // hold, so the checks below see a key deleted since as such.
  struct Pending {
    KeyHandle handle;
    uint64_t generation;
    size_t depth;
  };
  std::vector<Pending> stack{{static_cast<KeyHandle>(handle_), generation_, 0}};
  // One Key object names each visited key in turn: no handle is copied per
  // key (a callback that keeps the key copies it).
  Key key = *this;
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    key.handle_ = at.handle;
    key.generation_ = at.generation;
    on_key(key, at.depth);
    key.CheckUsable("visit");
    reader.Values(key, at.handle, at.generation, on_value);
    key.CheckUsable("list subkeys");
    const size_t first = stack.size();
    reader.Subkeys(key, at.handle, [&](KeyHandle child) {
      stack.push_back(Pending{child, state_->generation, at.depth + 1});
    });
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end());
  }
}

void Key::visit(const std::function<void(const Key&, size_t depth)>& on_key,
                const std::function<void(const ValueView&)>& on_value) const {
  const auto guard = Enter("visit");
  Walk(on_key, on_value);
}

Key Key::open(const std::string& path, bool create) const {
  const auto guard = Enter("open key");
  CheckName(path, "open key", "key path");
  if (create) {
    CheckNameLength(path, "create key", "key name", true);
    state_->dirty = true;
  }
  KeyHandle out = nullptr;
  const uint32_t rc = state_->call<OpenKeyFn>(MethodSlot::OpenKey, &out, static_cast<KeyHandle>(handle_),
                                              path.c_str(), create ? 1u : 0u);
  if (rc == ERR_NO_MEMORY && create) {
    // The module reports a key without room for another subkey as out of
    // memory; find the key that was to take the new one.
    Key at = *this;
    const std::string p = NormalisePath(path);
    for (size_t start = 0; start < p.size();) {
      size_t end = p.find('\\', start);
      if (end == std::string::npos) end = p.size();
      if (end > start) {
        auto next = at.find(p.substr(start, end - start));
        if (!next) break;
        at = *next;
      }
      start = end + 1;
    }
    const uint32_t n = at.subkey_count();
    if (n >= 0xFFFF)
      throw LimitError(rc, "create key '" + path + "' below " + full_path() + ": key " + at.full_path() +
                               " can take no more subkeys (it holds " + std::to_string(n) + ")");
  }
  CheckLazy(rc, [&] { return (create ? "create key '" : "open key '") + path + "' below " + full_path(); });
  return Key(state_, out);
}

std::optional<Key> Key::find(const std::string& path) const {
  const auto guard = Enter("find key");
  CheckName(path, "find key", "key path");
  KeyHandle out = nullptr;
  uint32_t rc = state_->call<OpenKeyFn>(MethodSlot::OpenKey, &out, static_cast<KeyHandle>(handle_), path.c_str(), 0u);
  if (rc == ERR_NOT_FOUND) return std::nullopt;
  CheckLazy(rc, [&] { return "open key '" + path + "' below " + full_path(); });
  return Key(state_, out);
}

std::optional<Value> Key::find_value(const std::string& name) const {
  const auto guard = Enter("get value");
  CheckName(name, "get value", "value name");
  const auto key = static_cast<KeyHandle>(handle_);
  uint32_t size = 0, type = 0;
  uint32_t* type_out = &type;
  auto read = [&](void* buffer, uint32_t capacity) {
    return state_->call<GetValueFn>(MethodSlot::GetValue, &size, key, name.c_str(), type_out, buffer, capacity);
  };
  auto what = [&] { return "get value '" + name + "' of " + full_path(); };
  // Most values fit a small buffer, so the first call both finds the value
  // and copies it out. Only a value the buffer may not have held whole (or a
  // read that failed) takes the size query and the sized read.
  std::array<uint8_t, kSmallValueBytes> small;
  uint32_t rc = read(small.data(), static_cast<uint32_t>(small.size()));
  if (rc == ERR_NOT_FOUND) {
    // The module reports a value whose stored type has no interface type as
    // missing when asked for the type; without the type it is found, and
    // comes back with type 0 and its raw bytes.
    type = 0;
    type_out = nullptr;
    rc = read(small.data(), static_cast<uint32_t>(small.size()));
    if (rc == ERR_NOT_FOUND) return std::nullopt;
  }
  std::vector<uint8_t> data;
  if (!ResultFailed(rc) && static_cast<uint64_t>(size) + kIndexReadSlack <= small.size()) {
    data.assign(small.data(), small.data() + size);
  } else {
    CheckLazy(read(nullptr, 0u), what);
    data.resize(size);
    CheckLazy(read(data.data(), static_cast<uint32_t>(data.size())), what);
  }
  TrimValueData(type, size, data);
  return Value(type, std::move(data));
}

namespace {

// The interface type of the stored value `name` of `key`, as find_value
// would report it, without copying the value out: nullopt when there is no
// such value or its stored type has no interface type (find_value's type
// 0, which no check of a write looks at). A value the module cannot read
// fails as find_value fails.
template <typename What>
std::optional<uint32_t> StoredType(Key::State& state, KeyHandle key, const std::string& name, What&& what) {
  uint32_t size = 0, type = 0;
  const uint32_t rc = state.call<GetValueFn>(MethodSlot::GetValue, &size, key, name.c_str(), &type,
                                             static_cast<void*>(nullptr), 0u);
  if (rc == ERR_NOT_FOUND) return std::nullopt;
  CheckLazy(rc, what);
  return type;
}

}  // namespace

Value Key::get(const std::string& name) const {
  auto v = find_value(name);
  if (!v) throw NotFoundError(ERR_NOT_FOUND, "get value '" + name + "' of " + full_path());
  return std::move(*v);
}

void Key::set(const std::string& name, const Value& v, bool create) const {
  const auto guard = Enter("set value");
  CheckName(name, "set value", "value name");
  const TypeInfo* t = v.info();
  if (t && !t->writable) throw Error(ERR_BAD_PARAMETER, "set value '" + name + "': " + WhyNotWritable(*t));
  CheckNameLength(name, "set value", "value name", false);
  const std::vector<uint8_t>& bytes = v.data();
  // Every length limit of an image lies at or above kMaxTextBytes bytes, so
  // only a longer value can be too long.
  static_assert(2 * kMaxWideTextUnits + 1 >= kMaxTextBytes && kMaxBlockBytes >= kMaxTextBytes);
  if (bytes.size() > kMaxTextBytes) {
    if (const std::string why = WhyTooLong(v); !why.empty())
      throw LimitError(ERR_BAD_PARAMETER, "set value '" + name + "': " + why);
  }
  // Over a stored 8-bit text the module keeps the stored type and takes a
  // byte block as a text, cut at its first zero byte and to the stored
  // text's length: bytes would be dropped without a word.
  auto stored_type = [&] {
    return StoredType(*state_, static_cast<KeyHandle>(handle_), name,
                      [&] { return "get value '" + name + "' of " + full_path(); });
  };
  if (t && t->kind == ValueKind::kBytes) {
    const std::optional<uint32_t> old = stored_type();
    const TypeInfo* ot = old ? TypeByCode(*old) : nullptr;
    if (ot && ot->kind == ValueKind::kText && *old != v.type())
      throw Error(ERR_BAD_PARAMETER, "set value '" + name + "': a " + std::string(t->name) +
                                         " written over the stored " + ot->name +
                                         " value would be cut to a text (at its first zero byte and to the stored "
                                         "length); delete the value first to change its type");
  }
  // Over a stored number of another type the stored type is kept: the number
  // is converted to it, or refused where the stored type would read it as
  // another number (0xFFFFFFFF as a long's -1, -1 as a dword). A truth value
  // holds any number of its width, as the text forms write it. The module
  // itself takes only a number of the stored width, as its bytes.
  auto is_number = [](const TypeInfo* i) {
    return i && (i->kind == ValueKind::kUnsigned || i->kind == ValueKind::kSigned || i->kind == ValueKind::kBool);
  };
  if (is_number(t)) {
    const std::optional<uint32_t> old = stored_type();
    const TypeInfo* ot = old ? TypeByCode(*old) : nullptr;
    if (is_number(ot) && *old != v.type()) {
      const bool negative = t->kind == ValueKind::kSigned && v.as_signed() < 0;
      std::optional<Value> kept;
      try {
        if (negative) {
          kept = Value::Integer(*old, v.as_signed());
        } else if (ot->kind != ValueKind::kSigned || v.as_unsigned() <= uint64_t{INT64_MAX}) {
          kept = Value::Unsigned(*old, v.as_unsigned());
        }
      } catch (const std::invalid_argument&) {
      }
      const std::string shown = negative ? std::to_string(v.as_signed()) : std::to_string(v.as_unsigned());
      if (!kept)
        throw Error(ERR_BAD_PARAMETER, "set value '" + name + "': " + shown + " does not fit the stored " + ot->name +
                                           " value, whose type is kept; delete the value first to change its type");
      set(name, *kept, create);
      return;
    }
  }
  state_->dirty = true;
  // Texts go to the module with their terminator, staged on the stack when
  // they fit; every other value is passed from where it is held (the module
  // treats an empty value alike at any address).
  const size_t terminator = !t ? 0 : t->kind == ValueKind::kText ? 1 : t->kind == ValueKind::kWideText ? 2 : 0;
  const uint8_t* data = bytes.data();
  size_t size = bytes.size();
  std::array<uint8_t, kSmallValueBytes> small;
  std::vector<uint8_t> large;
  if (terminator != 0) {
    uint8_t* buf = small.data();
    if (size + terminator > small.size()) {
      large.resize(size + terminator);
      buf = large.data();
    }
    if (size != 0) std::memcpy(buf, bytes.data(), size);
    std::memset(buf + size, 0, terminator);
    data = buf;
    size += terminator;
  }
  const uint32_t rc = state_->call<SetValueFn>(MethodSlot::SetValue, static_cast<KeyHandle>(handle_), name.c_str(),
                                               v.type(), static_cast<const void*>(data),
                                               static_cast<uint32_t>(size), create ? 1u : 0u);
  // A new value that finds no free slot: the module reports the failed
  // creation, and the key's count tells that it is full.
  if (rc == ERR_NO_MEMORY && create && value_count() >= kMaxValuesPerKey && !find_value(name))
    throw LimitError(rc, "set value '" + name + "' of " + full_path() + ": the key can take no more values (it holds " +
                             std::to_string(value_count()) + ")");
  CheckLazy(rc, [&] { return "set value '" + name + "' of " + full_path() + " (type " + TypeName(v.type()) + ")"; });
}

namespace {

// A key's list of Windows types (formats.h) follows its values: a deleted
// value's entry goes (and the list with its last entry), a renamed value's
// moves to the new name. Otherwise a new value of the old name would be
// exported with a Windows type it was never given, and the renamed one
// without its own. A list that does not parse is left for export to refuse.
void KeepWindowsTypesInStep(const Key& k, const std::string& name, const std::string* new_name) {
  const std::string list_name(kWindowsTypesName);
  if (name == list_name) return;
  const auto list = k.find_value(list_name);
  if (!list || list->type() != kTypeString) return;
  std::map<std::string, uint32_t> types;
  try {
    types = ParseWindowsTypes(list->as_text());
  } catch (const FormatError&) {
    return;
  }
  const auto it = types.find(name);
  if (it == types.end()) return;
  const uint32_t type = it->second;
  types.erase(it);
  if (new_name) types[*new_name] = type;
  if (types.empty()) k.remove_value(list_name);
  else k.set(list_name, Value::Text(WindowsTypesText(types)));
}

}  // namespace

void Key::remove_value(const std::string& name) const {
  RemoveValueRecord(name);
  KeepWindowsTypesInStep(*this, name, nullptr);
}

void Key::RemoveValueRecord(const std::string& name) const {
  const auto guard = Enter("delete value");
  CheckName(name, "delete value", "value name");
  state_->dirty = true;
  uint32_t rc = state_->call<DeleteValueFn>(MethodSlot::DeleteValue, static_cast<KeyHandle>(handle_), name.c_str());
  // The method reports a missing name as out of range; a client asked for a
  // name, so it hears "not found".
  if (rc == ERR_OUT_OF_RANGE) rc = ERR_NOT_FOUND;
  CheckLazy(rc, [&] { return "delete value '" + name + "' of " + full_path(); });
}

void Key::RewriteValue(const char* what, const std::string& name, const std::string& name_out,
                       const Value* v) const {
  const auto guard = Enter(what);
  CheckName(name, what, "value name");
  CheckName(name_out, what, "value name");
  CheckNameLength(name_out, what, "value name", false);
  std::vector<ValueEntry> entries = values();
  size_t at = 0;
  while (at < entries.size() && entries[at].name != name) ++at;
  auto where = [&] { return std::string(what) + " '" + name + "' of " + full_path(); };
  if (at == entries.size()) throw NotFoundError(ERR_NOT_FOUND, where());
  if (name_out != name) {
    for (const ValueEntry& e : entries)
      if (e.name == name_out) throw Error(ERR_BAD_PARAMETER, where() + ": a value '" + name_out + "' exists");
  }
  // Every value that is made again must be one the client writes as it
  // reads it, or the rewrite would lose it.
  for (size_t i = at + (v != nullptr ? 1 : 0); i < entries.size(); ++i) {
    const TypeInfo* t = entries[i].value.info();
    if (!t || !t->writable)
      throw Error(ERR_BAD_PARAMETER, where() + ": value '" + entries[i].name + "' after it has the stored type " +
                                         TypeName(entries[i].value.type()) + ", which cannot be written back");
  }
  std::vector<ValueEntry> tail(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(at)),
                               std::make_move_iterator(entries.end()));
  std::vector<ValueEntry> fresh = tail;
  fresh[0].name = name_out;
  if (v != nullptr) fresh[0].value = *v;
  size_t made = 0;
  try {
    for (const ValueEntry& e : tail) RemoveValueRecord(e.name);
    for (; made < fresh.size(); ++made) set(fresh[made].name, fresh[made].value, true);
  } catch (...) {
    // Back to the values as they were: those made go, the old ones return
    // in their order. The old values were stored before, so they fit.
    try {
      for (size_t i = 0; i < made; ++i) RemoveValueRecord(fresh[i].name);
      for (const ValueEntry& e : tail)
        if (!find_value(e.name)) set(e.name, e.value, true);
    } catch (...) {
    }
    throw;
  }
}

void Key::replace_value(const std::string& name, const Value& v) const { RewriteValue("replace value", name, name, &v); }

void Key::rename_value(const std::string& name, const std::string& new_name) const {
  RewriteValue("rename value", name, new_name, nullptr);
  if (new_name != name) KeepWindowsTypesInStep(*this, name, &new_name);
}

void Key::remove(const std::string& path) const {
  const auto guard = Enter("delete key");
  CheckName(path, "delete key", "key path");
  state_->dirty = true;
  const std::string p = NormalisePath(path);
  // When the key root() names goes with the subtree (the root key itself is
  // made anew by the module), root() follows the module's current key, which
  // the module moves to the root key in that case.
  bool root_goes = false;
  std::vector<const void*> going;  // the handles of every key in the subtree
  if (const auto victim = find(p)) {
    root_goes = victim->handle_ == state_->root;
    if (!root_goes) {
      const std::string below = victim->full_path() + "\\";
      root_goes = Key(state_, state_->root).full_path().compare(0, below.size(), below) == 0;
    }
    std::vector<Key> walk{*victim};
    while (!walk.empty()) {
      Key k = std::move(walk.back());
      walk.pop_back();
      going.push_back(k.handle_);
      for (Key& c : k.subkeys()) walk.push_back(std::move(c));
    }
  }
  CheckLazy(state_->call<DeleteKeyFn>(MethodSlot::DeleteKey, static_cast<KeyHandle>(handle_), p.c_str()),
            [&] { return "delete key '" + path + "' below " + full_path(); });
  ++state_->generation;
  for (const void* h : going) state_->deleted[h] = state_->generation;
  if (root_goes) {
    void* current = nullptr;
    Check(state_->host().GetPointer(state_->obj, PROP_CURRENT_KEY, &current), "read the current key");
    state_->root = static_cast<KeyHandle>(current);
  }
}

void Key::copy_to(const Key& dst) const {
  const auto guard = Enter("copy");
  dst.CheckUsable("copy");
  dst.state_->dirty = true;
  CheckLazy(state_->call<CopyKeyToFn>(MethodSlot::CopyKeyTo, static_cast<KeyHandle>(handle_), dst.state_->obj,
                                  static_cast<KeyHandle>(dst.handle_)), [&] { return
        "copy " + full_path() + " to " + dst.full_path(); });
}

namespace {

bool IsKeyName(const std::string& name) { return !name.empty() && name.find_first_of("\\/") == std::string::npos; }

}  // namespace

// Both walks use an explicit stack: a subtree may be as deep as the module
// holds it.
KeyTree Key::read() const {
  const auto guard = Enter("read");
  // One walk of the subtree: each value is copied once, straight into the
  // tree, with no list of values or subkeys made per key on the way, and
  // each key's name and counts read under the lock already held.
  KeyTree root;
  std::vector<KeyTree*> open;  // the visited key's ancestors and itself, by depth
  Walk(
      [&](const Key& k, size_t depth) {
        open.resize(depth);
        KeyTree* t = &root;
        // The parent lives in its own parent's list, which does not grow
        // while the parent's subtree is visited, so its pointer holds.
        if (depth > 0) t = &open.back()->keys.emplace_back();
        t->name = KeyName(*state_, static_cast<KeyHandle>(k.handle_), "key name");
        t->values.reserve(KeyCount<GetValueCountFn>(*state_, k.handle_, MethodSlot::GetValueCount,
                                                    [&] { return "value count of " + k.full_path(); }));
        t->keys.reserve(KeyCount<GetSubkeyCountFn>(*state_, k.handle_, MethodSlot::GetSubkeyCount,
                                                   [&] { return "subkey count of " + k.full_path(); }));
        open.push_back(t);
      },
      [&](const ValueView& v) {
        open.back()->values.push_back(ValueEntry{std::string(v.name), v.value()});
      });
  return root;
}

void Key::write(const KeyTree& tree) const {
  const auto guard = Enter("write");
  std::vector<const KeyTree*> check{&tree};
  while (!check.empty()) {
    const KeyTree* t = check.back();
    check.pop_back();
    for (const ValueEntry& e : t->values) CheckName(e.name, "write", "value name");
    for (const KeyTree& c : t->keys) {
      if (!IsKeyName(c.name))
        throw Error(ERR_BAD_PARAMETER, "write: key name '" + c.name + "' is empty or holds a separator");
      CheckName(c.name, "write", "key name");
      check.push_back(&c);
    }
  }
  // Each key's subkeys are made in the copy's order before any of them is
  // filled, which keeps that order among siblings.
  std::vector<std::pair<Key, const KeyTree*>> stack{{*this, &tree}};
  while (!stack.empty()) {
    auto [key, t] = std::move(stack.back());
    stack.pop_back();
    for (const ValueEntry& e : t->values) key.set(e.name, e.value, true);
    std::vector<Key> made;
    made.reserve(t->keys.size());
    for (const KeyTree& c : t->keys) made.push_back(key.open(c.name, true));
    for (size_t i = made.size(); i-- > 0;) stack.emplace_back(std::move(made[i]), &t->keys[i]);
  }
}

// ------------------------------------------------------------ Registry

namespace {

std::shared_ptr<Key::State> NewObject(const OpenOptions& o, bool fresh) {
  auto s = std::make_shared<Key::State>();
  s->session = Session::Get();
  s->write_back = o.write_back && o.writable;
  hostkit::Host& h = s->host();
  Check(h.CreateObject(&s->obj), "create a registry object");
  Check(h.SetDword(s->obj, PROP_READ_ONLY, o.writable ? 0u : 1u), "set read-only");
  if (fresh) Check(h.SetDword(s->obj, PROP_CREATE_NEW, 1u), "set create-new");
  if (o.hash_names) Check(h.SetDword(s->obj, PROP_HASH_NAMES, 1u), "set name hashing");
  if (!o.start_path.empty()) Check(h.SetString(s->obj, PROP_KEY_PATH, o.start_path), "set the start path");
  return s;
}

// The module's own write-back stays off: the client knows which calls
// change the tree and writes once per change set, which the module's
// modified flag (never cleared by a flush) cannot tell it.
// The open limits of `o` hold for the module's loads and flushes while one
// of these lives.
struct ModuleLimits {
  explicit ModuleLimits(const OpenOptions& o) {
    SetLoadLimit(o.max_decoded_bytes);
    SetLoadMemoryLimit(o.max_load_memory);
  }
  ~ModuleLimits() {
    SetLoadLimit(0);
    SetLoadMemoryLimit(0);
  }
};

// Throws the LimitError of an open limit that refused the module's last load
// or flush, naming the limit; returns when none did.
void RaiseOpenLimit(uint32_t rc, const std::string& what, const OpenOptions& o) {
  std::string why;
  if (const ::Refusal* r = LastLoadRefusal(); r->layer == kLayerLimit && r->reason != nullptr) why = std::string(": ") + r->reason;
  switch (LastLimitHit()) {
    case kLimitDecoded:
      throw LimitError(rc, what + " (decoded-size limit " + LimitText(o.max_decoded_bytes) + ")" + why,
                       OpenLimit::kDecodedSize);
    case kLimitMemory:
      throw LimitError(rc, what + " (load-memory limit " + LimitText(o.max_load_memory) + ")" + why,
                       OpenLimit::kLoadMemory);
    default:
      return;
  }
}

void Finish(Key::State& s, const std::string& what, const OpenOptions& o) {
  hostkit::Host& h = s.host();
  h.ClearSystemError();
  h.ClearStoreError();
  uint32_t done = RESULT_OK;
  {
    ModuleLimits limits(o);
    done = h.CreateDone(s.obj);
  }
  if (ResultFailed(done)) {
    // An etcd store's own account (a server's message, a timeout) joins the
    // context, and a refusal past an open limit names the limit.
    const std::string detail = h.last_store_error();
    const std::string context = detail.empty() ? what : what + ": " + detail;
    if (!h.last_system_error()) RaiseOpenLimit(done, context, o);
    RaiseLoad(done, context, &h.last_system_error());
  }
  s.key_record_refusal = LoaderRefusal();
  void* current = nullptr;
  Check(h.GetPointer(s.obj, PROP_CURRENT_KEY, &current), "read the current key");
  if (!current) throw Error(ERR_NOT_INITIALISED, what + ": no current key");
  s.root = static_cast<KeyHandle>(current);
}

[[noreturn]] void RaiseFileError(const std::string& what, const hostkit::SystemError& e) {
  if (e.sys_errno == ENOENT) throw NotFoundError(ERR_STORE_UNAVAILABLE, what + ": " + e.step + ": " + hostkit::SystemErrorText(ENOENT));
  throw StorageError(ERR_STORE_UNAVAILABLE, what + ": " + e.step, e.sys_errno);
}

// Writes unwritten changes of a file registry under write-back; used by
// close() and the destructor.
bool OwesWrite(const Key::State& s) { return s.obj && s.dirty && s.write_back && !s.file.empty(); }

}  // namespace

Registry::Registry(std::shared_ptr<Key::State> s) : state_(std::move(s)) {}
Registry::Registry(Registry&&) noexcept = default;

Registry& Registry::operator=(Registry&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Registry::~Registry() { Release(); }

void Registry::Release() noexcept {
  if (!state_) return;
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  if (OwesWrite(*state_)) {
    try {
      flush(true);
    } catch (const std::exception& e) {
      // A destructor cannot throw; unwritten changes must not vanish
      // without a word.
      std::fprintf(stderr, "velreg: changes to '%s' were not written: %s\n", state_->file.c_str(), e.what());
    }
  }
  state_->close();
  state_.reset();
}

Registry Registry::OpenFile(const std::string& path, const OpenOptions& o) {
  const std::string what = "open '" + path + "'";
  if ((o.create_if_missing || o.replace_existing) && !o.writable)
    throw Error(ERR_BAD_PARAMETER, what + ": creating or replacing an image needs a writable registry");
  bool fresh = o.create_new;
  // A writer holds the image's lock from before the load to after its last
  // write, so no other writer loads in between and undoes its changes. The
  // wait happens outside the API lock: other threads go on meanwhile.
  std::unique_ptr<hostkit::ImageLock> lock;
  if (o.writable && IsRemoteStoreName(path)) {
    hostkit::etcd::Address a;
    std::string why;
    if (hostkit::etcd::ParseName(path, &a, &why) && a.revision > 0)
      throw StorageError(hostkit::kHostErrStorePermission,
                         what + ": a past version (@" + std::to_string(a.revision) + ") is read-only", 0);
    // An etcd key takes no lock: its flush succeeds only while the key holds
    // the version this registry loaded, which keeps other writers' changes.
    if (o.create_new || o.create_if_missing) {
      const bool exists = StoreExists(path);
      if (o.create_new && exists && !o.replace_existing)
        throw Error(ERR_FAILED, what + ": the key exists; replace_existing replaces its image with a fresh tree");
      if (o.create_if_missing && !exists) fresh = true;
    }
  } else if (o.writable) {
    hostkit::SystemError e;
    std::string resolved;
    if (!hostkit::ResolveImagePath(path, &resolved, &e)) RaiseFileError(what, e);
    // Refused before the lock file is made: a user who may only read the
    // image would otherwise own the lock file it leaves behind, and could
    // hold the image's writers off with it.
    if (!hostkit::CheckReplaceable(resolved, &e)) RaiseFileError(what, e);
    lock = std::make_unique<hostkit::ImageLock>();
    if (!lock->Acquire(resolved, o.lock_wait_ms, &e)) {
      if (e.sys_errno == EWOULDBLOCK)
        throw LockedError(ERR_STORE_UNAVAILABLE, what + ": another writer held the image's lock for " +
                                                     std::to_string(o.lock_wait_ms) + " ms");
      RaiseFileError(what, e);
    }
    // Under the lock no other writer is at work: temporary files of this
    // image are leftovers of a writer that was killed.
    hostkit::RemoveStaleTemps(resolved);
    if (!hostkit::CheckReplaceable(resolved, &e)) RaiseFileError(what, e);
    const bool exists = hostkit::IsRegularFile(resolved, &e);
    if (!exists && e.sys_errno != ENOENT) RaiseFileError(what, e);
    if (o.create_new && exists && !o.replace_existing)
      throw Error(ERR_FAILED, what + ": the file exists; replace_existing replaces its image with a fresh tree");
    if (o.create_if_missing && !exists) fresh = true;
  }
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  auto s = NewObject(o, fresh);
  s->file = path;
  s->lock = std::move(lock);
  s->options = o;
  hostkit::Host& h = s->host();
  Check(h.SetString(s->obj, PROP_STORE_NAME, path), "set the store name");
  // A fresh registry opens its file only when it first writes the image.
  if (fresh) Check(h.SetDword(s->obj, PROP_LOAD_FROM_STORE, 0u), "set load-from-store");
  Finish(*s, what, o);
  // A fresh tree is a change to the file until it is written.
  s->dirty = fresh;
  return Registry(std::move(s));
}

Registry Registry::InMemory(const OpenOptions& o) {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  auto s = NewObject(o, o.create_new);
  hostkit::Host& h = s->host();
  s->own_store = h.CreateMemoryStore();
  if (!s->own_store) throw Error(ERR_NO_MEMORY, "create a memory store");
  Check(h.SetPointer(s->obj, PROP_STORE_OBJECT, s->own_store), "attach the memory store");
  Check(h.SetDword(s->obj, PROP_LOAD_FROM_STORE, 0u), "set load-from-store");
  s->options = o;
  Finish(*s, "create a memory registry", o);
  return Registry(std::move(s));
}

Registry Registry::FromImage(std::vector<uint8_t> image, const OpenOptions& o) {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  auto s = NewObject(o, o.create_new);
  hostkit::Host& h = s->host();
  s->own_store = h.CreateMemoryStore(std::move(image));
  if (!s->own_store) throw Error(ERR_NO_MEMORY, "create a memory store");
  Check(h.SetPointer(s->obj, PROP_STORE_OBJECT, s->own_store), "attach the memory store");
  s->options = o;
  Finish(*s, "load the image", o);
  return Registry(std::move(s));
}

Key Registry::root() const {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  Live(state_, "root");
  return Key(state_, state_->root);
}

Key Registry::current() const {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  Live(state_, "current key");
  void* current = nullptr;
  Check(state_->host().GetPointer(state_->obj, PROP_CURRENT_KEY, &current), "read the current key");
  return Key(state_, current);
}

const std::optional<Refusal>& Registry::key_record_refusal() const {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  Live(state_, "key record check");
  return state_->key_record_refusal;
}

bool Registry::changed() const {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  Live(state_, "changed");
  return state_->dirty;
}

void Registry::flush(bool force) {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  Live(state_, "flush");
  if (!force && !(state_->dirty && state_->write_back)) return;
  const std::string what = state_->file.empty() ? std::string("flush") : "write '" + state_->file + "'";
  CheckStore(state_->host(), [&] {
    uint32_t rc = RESULT_OK;
    {
      // A tree past the decoded-size limit is not written: no open under
      // the same limit could load it.
      ModuleLimits limits(state_->options);
      rc = state_->call<FlushFn>(MethodSlot::Flush, 1u);
    }
    if (ResultFailed(rc) && LastLimitHit() == kLimitDecoded)
      RaiseOpenLimit(rc, what + ": the tree decodes past what an open under the limit loads; nothing was written",
                     state_->options);
    return rc;
  }, what);
  state_->dirty = false;
}

std::vector<uint8_t> Registry::image() {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  flush(true);
  if (state_->own_store) {
    auto* bytes = state_->host().StoreBytes(state_->own_store);
    if (!bytes) throw Error(ERR_FAILED, "read the memory store");
    return *bytes;
  }
  return ReadStore(state_->file);
}

void Registry::reload() {
  std::unique_lock<std::recursive_mutex> g(ApiMutex());
  Live(state_, "reload");
  if (state_->file.empty()) throw Error(ERR_NO_STORE, "reload: the registry has no store name");
  OpenOptions o = state_->options;
  o.create_new = o.create_if_missing = o.replace_existing = false;
  const std::string file = state_->file;
  // The changes being dropped are owed to no one: neither the module's close
  // nor this registry's release may write them.
  state_->dirty = false;
  Check(state_->host().SetDword(state_->obj, PROP_WRITE_BACK, 0u), "reload: set write-back");
  state_->close();  // also gives up a file registry's lock, which the reopen takes
  g.unlock();
  *this = OpenFile(file, o);
}

void RaiseError(uint32_t code, const std::string& context) { Raise(code, context); }

uint32_t Update(const std::string& name, const std::function<void(Registry&)>& edit, const OpenOptions& options,
                const UpdateOptions& retry) {
  OpenOptions o = options;
  o.writable = true;
  o.write_back = false;  // an edit that throws writes nothing, not even from the destructor
  const uint32_t tries = std::max<uint32_t>(retry.max_tries, 1);
  // Seeded per call: processes started together must not wait alike.
  std::minstd_rand jitter(static_cast<uint32_t>(std::random_device{}()) ^
                          static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t bound = std::max<uint32_t>(retry.first_backoff_ms, 1);
  for (uint32_t attempt = 1;; ++attempt) {
    try {
      Registry reg = Registry::OpenFile(name, o);
      edit(reg);
      reg.flush(true);
      reg.close();
      return attempt;
    } catch (const ConflictError& e) {
      if (attempt >= tries)
        throw ConflictError(e.code(), "update '" + name + "': another writer's change came first in each of " +
                                          std::to_string(tries) + " tries; nothing was written");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<uint64_t>(0, bound)(jitter)));
    bound = std::min<uint64_t>(bound * 2, std::max(retry.max_backoff_ms, retry.first_backoff_ms));
  }
}

bool IsRemoteStoreName(const std::string& name) { return hostkit::etcd::IsName(name); }

bool StoreExists(const std::string& name) {
  if (!IsRemoteStoreName(name)) return hostkit::IsRegularFile(name);
  hostkit::etcd::Address a;
  std::string why;
  if (!hostkit::etcd::ParseName(name, &a, &why)) Raise(ERR_STORE_UNAVAILABLE, why);
  hostkit::etcd::Version v;
  const hostkit::etcd::Status st = hostkit::etcd::Get(a, &v);
  if (!st.ok()) Raise(st.code, "read '" + name + "': " + st.message);
  return v.exists;
}

std::vector<uint8_t> ReadStore(const std::string& name) {
  if (!IsRemoteStoreName(name)) {
    std::vector<uint8_t> bytes;
    hostkit::SystemError e;
    if (!hostkit::ReadFileContents(name, &bytes, &e)) Raise(ERR_STORE_UNAVAILABLE, "read '" + name + "'", &e);
    return bytes;
  }
  hostkit::etcd::Address a;
  std::string why;
  if (!hostkit::etcd::ParseName(name, &a, &why)) Raise(ERR_STORE_UNAVAILABLE, why);
  hostkit::etcd::Version v;
  const hostkit::etcd::Status st = hostkit::etcd::Get(a, &v);
  if (!st.ok()) Raise(st.code, "read '" + name + "': " + st.message);
  if (!v.exists) Raise(ERR_STORE_UNAVAILABLE, "read '" + name + "': the etcd key does not exist");
  return std::move(v.value);
}

ModuleScope::ModuleScope() {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  session_ = Session::Get();
}

ModuleScope::~ModuleScope() {
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  session_.reset();
}

void Registry::close() {
  if (!state_) return;
  std::lock_guard<std::recursive_mutex> g(ApiMutex());
  // A failed write throws and leaves the registry open with its changes, so
  // the caller may make room and close again.
  if (OwesWrite(*state_)) flush(true);
  CheckStore(state_->host(), [&] { return state_->close(); }, "close");
}

}  // namespace velreg
