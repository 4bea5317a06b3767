/// @file
/// velreg client API: a registry image opened as a C++ object.
///
/// @code
/// velreg::OpenOptions o;
/// o.writable = true;
/// velreg::Registry reg = velreg::Registry::OpenFile("app.vreg", o);
/// velreg::Key k = reg.root().open("settings\\display", /*create=*/true);
/// k.set("width", velreg::Value::Unsigned(velreg::kTypeDword, 1280));
/// uint64_t w = k.get("width").as_unsigned();  // 1280
/// reg.close();                                // the change reaches the file
/// @endcode
///
/// Every operation goes through the module as a host would drive it: the
/// registry object is made, configured through its registered properties and
/// used through its method table, all inside one hostkit host per process.
/// Nothing reads the module's instance data or tree directly.
///
/// **Errors**: every failure throws velreg::Error (or one of its kinds below),
/// which carries the result code and its name; what() says what was being
/// done ("get value 'x' of \root key\a: ERR_NOT_FOUND (0x8000D002)").
/// A flush into a store that another writer changed since it was loaded
/// throws velreg::ConflictError and writes nothing; reload() then reads the
/// current image.
///
/// **Stores**: a registry opens a file, or an etcd key when the name has the
/// form `etcd://HOST:PORT/KEY` (hostkit/etcd.h lists the options a name may
/// carry). An etcd registry's flush succeeds only while the key still holds
/// the version it loaded (or wrote itself last), so no writer's change is
/// lost; Update() below retries an edit until it lands. A name ending in
/// `@REV` (`etcd://HOST:PORT/KEY@42`) opens the image as it was at that etcd
/// revision, read-only.
///
/// **Files**: a registry on a file reads and writes it through the host's
/// file store, which replaces the file by rename, so a failed write leaves
/// the old image and a reader sees the old image or the new one. A writable
/// file registry holds the image's writer lock until close(), and writes its
/// changes back at close() unless write_back is off.
///
/// **Lifetime**: Keys hold a reference to their registry's state; after
/// close() (or the Registry's destruction) they throw ERR_NOT_INITIALISED. A
/// Key whose key was deleted, through it or any other Key, throws
/// NotFoundError (ERR_NOT_FOUND) from then on.
///
/// **Threads**: every call takes one process-wide lock around the module and
/// hostkit, so registries and keys may be used from several threads (calls
/// run one at a time). Waiting for an image's writer lock happens outside it.
///
/// **Names**: a key path or value name holding a NUL character is refused
/// with ERR_BAD_PARAMETER.
#ifndef VELREG_CLIENT_VELREG_H
#define VELREG_CLIENT_VELREG_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Public headers include each other by name alone, so they work from the
// source tree and from include/velreg/ alike.
#include "formats.h"
#include "value.h"

/// The client API, its value types and text forms.
namespace velreg {

/// The name of a result code ("ERR_NOT_FOUND"), or its hex form for a code
/// the module does not name.
std::string ResultName(uint32_t code);
/// Every result code the API names (ResultName gives a name for each), for
/// bindings that offer the codes by name.
const std::vector<uint32_t>& ResultCodes();

/// A failure of the API: the result code the module (or the client) reported
/// it under, with a message saying what was being done. The kinds below
/// derive from it; catching Error catches every failure the API reports.
class Error : public std::runtime_error {
 public:
  /// An error with what() of the form "CONTEXT: NAME (0xCODE)".
  Error(uint32_t code, const std::string& context);
  /// The result code (a module result code, such as ERR_NOT_FOUND).
  uint32_t code() const { return code_; }
  /// The code's name ("ERR_NOT_FOUND"), as ResultName gives it.
  std::string code_name() const { return ResultName(code_); }

 protected:
  /// For subclasses that put more than the context in front of the code.
  struct Composed {};
  /// An error whose what() is `message` exactly, composed by the subclass.
  Error(Composed, uint32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}

 private:
  uint32_t code_;
};

/// The stored image changed since this registry loaded it (another writer's
/// flush came first); nothing was written. Call Registry::reload(), make the
/// change again and flush.
class ConflictError : public Error {
 public:
  using Error::Error;  ///< Made as an Error is.
};

// The kinds of failure a caller may want to tell apart. Each is an Error
// with the result code it was reported under; anything else is a plain
// Error.

/// A file, key or value that does not exist (ERR_NOT_FOUND, ERR_OUT_OF_RANGE,
/// or ERR_STORE_UNAVAILABLE for a missing image file).
class NotFoundError : public Error {
 public:
  using Error::Error;  ///< Made as an Error is.
};

/// Why the module refused an image, as its loader says it: the layer that
/// refused it ("image header", "checksum", "tree stream", "key records", ...),
/// the byte offset in that layer's stream when the layer knows it, and a
/// one-line reason. `file_offset` is the same place as a byte of the stored
/// image (the file's byte), where the layer's stream maps onto the image: for
/// the image header, the scrambling and the checksum layers. The compression
/// layer and the tree stream count decoded bytes, which lie nowhere in the
/// file.
struct Refusal {
  std::string layer;                    ///< the layer that refused the image ("checksum")
  std::optional<uint32_t> offset;       ///< byte offset in that layer's stream, when known
  std::string reason;                   ///< one line saying why
  std::optional<uint32_t> file_offset;  ///< the same place as a byte of the stored image, when it is one
};

/// An image the module refuses: damaged, truncated or not an image at all
/// (ERR_BAD_STORE, ERR_READ_INCOMPLETE). When the loader said why, refusal()
/// holds it and the message ends with it. An image the loader could not hold
/// in memory is not damaged: that comes as Error(ERR_NO_MEMORY), and one past
/// a limit as LimitError, each with the loader's reason in the message.
class DamagedError : public Error {
 public:
  using Error::Error;  ///< Made as an Error is, without a refusal.
  /// An error whose message ends with the loader's refusal `why`.
  DamagedError(uint32_t code, const std::string& context, Refusal why);
  /// What the loader said, or nullopt when it said nothing.
  const std::optional<Refusal>& refusal() const { return refusal_; }

 private:
  std::optional<Refusal> refusal_;
};

/// Another writer held the image's lock for longer than the wait allowed
/// (OpenOptions::lock_wait_ms). Nothing was loaded or changed.
class LockedError : public Error {
 public:
  using Error::Error;  ///< Made as an Error is.
};

/// The system refused a file operation: a full disk (ENOSPC), the file size
/// limit (EFBIG), missing permission (EACCES), a read-only image... The
/// message names the system error; the previous image is left as it was.
class StorageError : public Error {
 public:
  /// `sys_errno` 0: a refusal of the store itself, with no system error.
  StorageError(uint32_t code, const std::string& context, int sys_errno);
  /// The system error (ENOSPC, EACCES...), or 0 for a refusal of the store.
  int sys_errno() const { return errno_; }
  /// "No space left on device (ENOSPC)", or empty without a system error.
  std::string system_message() const;

 private:
  int errno_;
};

/// The open limits (OpenOptions) a LimitError can name.
enum class OpenLimit {
  kNone,         ///< a limit of the image format, not of the open
  kDecodedSize,  ///< OpenOptions::max_decoded_bytes
  kLoadMemory,   ///< OpenOptions::max_load_memory
};

/// A value, name or key that goes past what the image format can hold, or an
/// image past an open limit; the message says which limit, and limit() names
/// the open limit (kNone for the others), so a front end can name the option
/// that raises it.
class LimitError : public Error {
 public:
  using Error::Error;  ///< Made as an Error is, for a limit of the image format.
  /// An error past the open limit `limit`.
  LimitError(uint32_t code, const std::string& context, OpenLimit limit) : Error(code, context), limit_(limit) {}
  /// The open limit that was passed, or OpenLimit::kNone.
  OpenLimit limit() const { return limit_; }

 private:
  OpenLimit limit_ = OpenLimit::kNone;
};

/// Throws the Error subclass that fits a result code (the one mapping the
/// whole API uses), with `context` saying what was being done.
[[noreturn]] void RaiseError(uint32_t code, const std::string& context);

/// True for a store name of the etcd form ("etcd://...").
bool IsRemoteStoreName(const std::string& name);
/// Whether the store named (file path or etcd name) holds an image. Throws
/// Error when the store cannot say (an etcd server that does not answer).
bool StoreExists(const std::string& name);
/// The bytes of the image in the store named, unchecked. Throws Error
/// (ERR_STORE_UNAVAILABLE when it does not exist; the storage codes of the
/// store otherwise).
std::vector<uint8_t> ReadStore(const std::string& name);

/// Default OpenOptions::max_decoded_bytes: 128 MiB.
///
/// The decoded-size limit bounds the stream an
/// image decodes to, the load-memory limit what its load may take from the
/// heap (every block counted as it is taken). A flush refuses, before
/// anything is written, a tree whose stream passes the decoded-size limit,
/// and the load-memory default is kLoadBytesPerRegistryByte times the
/// decoded-size default: a tree made of keys and values takes at most that
/// per decoded byte to load (5.7 is the most measured, for keys of one-letter
/// values of one byte; the rest is room for the fixed buffers), so every
/// image saved under the defaults opens under them.
/// 128 MiB decoded is about twice the largest configurations in use (1.1
/// million values decode to 68 MB, 1,100 blocks of 64 KiB to 72 MB; the
/// benchmark's 10,000 keys of ten values to 6.2 MB). 1 GiB of memory is what
/// such a tree may take, while an image built to expand (packed boolean
/// arrays hold 32 bytes per decoded byte) is refused there instead of
/// holding up to 4 GiB.
inline constexpr uint32_t kDefaultMaxDecodedBytes = 128u << 20;
/// The load-memory budget per decoded byte (see kDefaultMaxDecodedBytes).
inline constexpr uint32_t kLoadBytesPerRegistryByte = 8;
/// Default OpenOptions::max_load_memory: 1 GiB.
inline constexpr uint64_t kDefaultMaxLoadMemory = uint64_t{kLoadBytesPerRegistryByte} * kDefaultMaxDecodedBytes;

/// "64 MiB", "1.5 KiB", "100 bytes": a limit as messages name it.
std::string LimitText(uint64_t bytes);

/// The longest image file that can decode within `max_decoded_bytes`; an open
/// under that limit refuses a longer file before reading it, so a caller
/// reading image files itself can refuse them as early.
uint64_t LongestImageWithin(uint32_t max_decoded_bytes);

/// How Registry::OpenFile, InMemory and FromImage open an image. The
/// defaults open an existing image read-only.
struct OpenOptions {
  bool writable = false;    ///< read-only when false
  /// Start with a fresh tree (needs writable). On a file that exists this is
  /// refused unless replace_existing is set too: then the fresh tree replaces
  /// the file's image at the first write.
  bool create_new = false;
  /// With create_new: replace the image of a file that exists.
  bool replace_existing = false;
  /// Open-or-create: the file's image when the file exists, else a fresh
  /// tree that becomes the file at the first write (needs writable).
  bool create_if_missing = false;
  /// Unwritten changes reach the store at flush(false), and for a file
  /// registry at close() and destruction. Off: only flush(true) writes, and
  /// changes not flushed are dropped at close.
  bool write_back = true;
  bool hash_names = false;  ///< lookups compare name hashes before names
  std::string start_path;   ///< key to start at; created when create_new is set
  /// How long a writable open waits while another writer holds the image's
  /// lock before it throws LockedError.
  uint32_t lock_wait_ms = 10000;
  /// The most bytes the image may decode to; the load's memory stays within a
  /// small multiple of it. An image past it (or too long to stay within it)
  /// throws LimitError naming the limit, before anything larger is held. 0:
  /// no limit.
  uint32_t max_decoded_bytes = kDefaultMaxDecodedBytes;
  /// The most heap memory the load may take, counted block by block as it
  /// is taken (blocks given back on the way still count). An image whose
  /// load would pass it throws LimitError naming the limit, at the block that
  /// would pass it. 0: no limit.
  uint64_t max_load_memory = kDefaultMaxLoadMemory;
};

class Registry;

/// A value as a visit hands it out: views into buffers the visit reuses,
/// valid only until the callback returns (copy what must outlive it). `type`
/// is the interface type, or 0 for a stored type without one (`data` then
/// holds its raw bytes), exactly as values() gives them.
struct ValueView {
  std::string_view name;          ///< the value's name
  uint32_t type = 0;              ///< interface type code, or 0
  std::span<const uint8_t> data;  ///< the value's bytes, as Value::data() holds them
  /// A copy as a Value, which outlives the visit.
  Value value() const { return Value(type, std::vector<uint8_t>(data.begin(), data.end())); }
};

/// A key of an open registry: its values and subkeys. A Key is a cheap
/// handle; copies name the same key. Every call throws Error on failure:
/// ERR_NOT_INITIALISED once the registry is closed, NotFoundError once the
/// key is deleted.
class Key {
 public:
  /// A Key that names no key (valid() is false); every other call throws.
  Key() = default;

  /// The key's own name (empty for the root key).
  std::string name() const;
  /// The key's full path, as in `\root key\a\b`.
  std::string full_path() const;

  /// How many direct subkeys the key has.
  uint32_t subkey_count() const;
  /// How many values the key holds.
  uint32_t value_count() const;
  /// Direct children in the registry's order.
  std::vector<Key> subkeys() const;
  /// Values in the registry's order. A value whose stored type has no
  /// interface type comes back with type 0 and its raw bytes.
  std::vector<ValueEntry> values() const;
  /// The same values, one call of `f` each, with nothing allocated per value:
  /// the quick way to read a key whole. The registry's lock is held for the
  /// whole visit; `f` may read through the API on its own thread, but must
  /// not change this key's values (the visit reads them by position).
  void visit_values(const std::function<void(const ValueView&)>& f) const;
  /// The subtree, depth first: `on_key(key, depth)` for this key (depth 0) and
  /// every key below it, parents before children and children in order, each
  /// followed by its values through `on_value`. No recursion (a subtree may be
  /// as deep as the module holds it); the same rules as visit_values, and the
  /// subtree's keys must not change during the visit.
  void visit(const std::function<void(const Key&, size_t depth)>& on_key,
             const std::function<void(const ValueView&)>& on_value) const;

  /// The key at `path` below this one (`\` or `/` separators; empty: this
  /// key), made with every missing key on the way when `create` is set.
  /// Throws NotFoundError when missing and `create` is false.
  Key open(const std::string& path, bool create = false) const;
  /// As open() without creating, but nullopt when the key does not exist.
  std::optional<Key> find(const std::string& path) const;

  /// The value `name`. Throws NotFoundError when the key holds none.
  Value get(const std::string& name) const;
  /// As get(), but nullopt when the key holds no value `name`.
  std::optional<Value> find_value(const std::string& name) const;
  /// Writes the value `name`, making it when missing (with `create` false a
  /// missing value throws NotFoundError). An existing value keeps its stored
  /// type: `v` is converted to it, and one that does not fit is refused
  /// (ERR_BAD_PARAMETER); replace_value() changes the type. A value past
  /// the image's limits throws LimitError, as does a new value in a key
  /// that can take no more. A type the client does not write is refused
  /// (WhyNotWritable says why).
  void set(const std::string& name, const Value& v, bool create = true) const;
  /// Deletes the value `name`. Throws NotFoundError when the key holds none.
  /// A deleted or renamed value's entry in the key's list of Windows types
  /// (formats.h) goes with it, and the list with its last entry.
  void remove_value(const std::string& name) const;
  /// Replaces the value `name` by `v`, whose type may differ from the stored
  /// one, in the value's place among the key's values. Renames the value
  /// `name` to `new_name`, keeping its type, data and place. Both throw
  /// NotFoundError when there is no value `name`; rename_value refuses a
  /// `new_name` that another value has (ERR_BAD_PARAMETER). The values after
  /// the one named are made again in their order (the module appends new
  /// values), so both cost time in proportion to them; a value among them
  /// whose type the client cannot write back is refused before anything
  /// changes, and a failure part way restores the values as they were.
  ///@{
  void replace_value(const std::string& name, const Value& v) const;
  void rename_value(const std::string& name, const std::string& new_name) const;
  ///@}
  /// Deletes the key at `path` below this one with its subtree; an empty
  /// path deletes this key itself. Deleting the root key leaves a fresh, empty
  /// root key; when the key root() names is deleted, root() names the root
  /// key from then on.
  void remove(const std::string& path) const;
  /// Copies this key's values and subkeys into `dst` (which may belong to
  /// another registry); the module refuses a copy into the key's own subtree.
  void copy_to(const Key& dst) const;

  /// A plain copy of the subtree, however deep.
  KeyTree read() const;
  /// Writes a copy's values and subkeys into this key, creating what is
  /// missing and overwriting values of the same name. The copy's own name is
  /// not used. Key names that are empty or hold a separator are refused
  /// (ERR_BAD_PARAMETER) before anything is written.
  void write(const KeyTree& tree) const;

  /// False for a default-made Key, which names no key. A valid Key may
  /// still be stale: its calls then throw.
  bool valid() const { return state_ != nullptr; }

  /// Opaque state shared by a registry and its keys.
  struct State;

 private:
  friend class Registry;
  Key(std::shared_ptr<State> s, void* handle);
  /// Takes the process-wide API lock and checks that the registry is open
  /// and this key was not deleted since the Key was made.
  std::unique_lock<std::recursive_mutex> Enter(const char* what) const;
  void CheckUsable(const char* what) const;  ///< the check alone, lock held
  /// The walk behind visit() and read(), lock held: `on_key(key, depth)`
  /// and `on_value(view)` as visit() describes them (defined and used in the
  /// client's own source only).
  template <typename OnKey, typename OnValue>
  void Walk(OnKey&& on_key, OnValue&& on_value) const;
  /// The shared work of replace_value and rename_value: the value `name`
  /// becomes `name_out` with `v` in the same place.
  void RewriteValue(const char* what, const std::string& name, const std::string& name_out, const Value* v) const;
  // Deletes the value record alone; remove_value also keeps the key's list
  // of Windows types in step.
  void RemoveValueRecord(const std::string& name) const;
  std::shared_ptr<State> state_;
  void* handle_ = nullptr;
  uint64_t generation_ = 0;  ///< the registry's deletion count when the Key was made
};

/// An open registry image: a tree of keys loaded from a store (a file or
/// an etcd key) or held in memory, written back by flush() and close().
/// Move-only; closing it (or destroying it) makes its Keys stale.
class Registry {
 public:
  /// Opens the image in `path`. Throws NotFoundError for a missing file (unless
  /// create_new or create_if_missing), DamagedError for an image the module
  /// refuses, LockedError when another writer holds the image past
  /// lock_wait_ms, StorageError when the system refuses the file (a
  /// read-only image file is refused for writing: EACCES).
  /// A writable file registry holds the image's writer lock (an advisory lock
  /// on a lock file beside the image, see hostkit/file_io.h) from before the
  /// load until close(), so no other writer loads, changes and replaces the
  /// image meanwhile; readers never wait for it.
  static Registry OpenFile(const std::string& path, const OpenOptions& options = {});
  /// A registry without a file: fresh, or loaded from `image`. flush() and
  /// image() keep the image in memory.
  ///@{
  static Registry InMemory(const OpenOptions& options = {});
  /// @copydoc InMemory
  /// Throws DamagedError for an image the module refuses and LimitError for
  /// one past the open limits.
  static Registry FromImage(std::vector<uint8_t> image, const OpenOptions& options = {});
  ///@}

  /// Takes over the registry `other` held; `other` holds none after.
  Registry(Registry&& other) noexcept;
  /// Releases the registry this one held, as the destructor does, and takes
  /// over the one `other` held.
  Registry& operator=(Registry&& other) noexcept;
  /// Closes the registry. Under write-back, unwritten changes of a file
  /// registry are written first; when that write fails the destructor cannot
  /// throw, so it prints "velreg: changes to 'FILE' were not written: ..." on
  /// standard error (call close() to hear of the failure as an exception).
  ~Registry();

  /// The key the registry was opened at: the root key, or the start path's
  /// key when one was given.
  Key root() const;
  /// The object's current key as the module reports it.
  Key current() const;
  /// Set when the image loaded but some node of its tree is not a key record
  /// (layer "key records"): the module refuses to walk such a key
  /// (ERR_FAILED), so `velreg check` calls the image damaged. Empty for
  /// fresh registries and trees made only of keys.
  const std::optional<Refusal>& key_record_refusal() const;

  /// True while the tree has changes that no flush has written yet.
  bool changed() const;
  /// Writes the image when the tree has unwritten changes and write-back is
  /// on, or always with `force`.
  void flush(bool force = false);
  /// The stored image after a forced flush (memory registries; for a file
  /// registry the file's bytes after the flush).
  std::vector<uint8_t> image();
  /// Writes unwritten changes of a file registry under write-back, then
  /// closes the registry object and releases the writer lock. A failed write
  /// throws and leaves the registry open with its changes (close again once
  /// the cause is gone). Further use throws ERR_NOT_INITIALISED.
  void close();
  /// Drops every change not yet flushed and loads the store's current image
  /// again, with the options it was opened with (a create_new registry
  /// reloads what its last flush wrote). Keys taken before go stale: they
  /// throw ERR_NOT_INITIALISED. Only for registries opened on a store name.
  void reload();

 private:
  explicit Registry(std::shared_ptr<Key::State> s);
  void Release() noexcept;
  std::shared_ptr<Key::State> state_;
};

/// Applies a registry editor file's edits (ImportRegedit) below `base`, in
/// file order: keys made and deleted, values set and deleted. A value of
/// another type replaces the stored one, as the file states the type;
/// deleting what is not there is no error, as the registry editor has it.
/// Each key's type list (kWindowsTypesName, see formats.h) is kept in step:
/// an entry for each value the edits mark with a Windows type, none for the
/// others, the list deleted when it empties.
void ApplyRegedit(const Key& base, const RegeditImport& edits);

/// Edits that land despite other writers: opens `name` writable, runs `edit`
/// over the fresh registry and flushes it (flush(true)); when another
/// writer's flush came first (ConflictError) it loads the current image and
/// runs `edit` again, up to max_tries times, waiting a random time between 0
/// and a bound that doubles from first_backoff_ms up to max_backoff_ms
/// before each new try, so racing writers spread out instead of colliding
/// again. `edit` may run several times and must make its change from what
/// the registry holds each time. Returns how many tries it took; the last
/// ConflictError (its message saying how many tries were made) when none
/// landed, and any other error at once, with nothing written. A file store
/// takes the image's writer lock, so its first try always lands.
/// `options.writable` is implied.
struct UpdateOptions {
  uint32_t max_tries = 50;         ///< tries before the last ConflictError is thrown (at least 1)
  uint32_t first_backoff_ms = 5;   ///< bound of the first random wait
  uint32_t max_backoff_ms = 400;   ///< the most the doubling bound grows to
};
/// @copydoc UpdateOptions
uint32_t Update(const std::string& name, const std::function<void(Registry&)>& edit,
                const OpenOptions& options = {}, const UpdateOptions& retry = {});

/// Replaces (or creates) the file at `path` by `bytes` exactly as the file
/// store replaces an image: a temporary file beside it, synced, renamed over
/// it, and the directory synced, so a reader sees the old contents or the new
/// and a crash loses neither; links are followed, mode and owner kept, a file
/// without any write permission refused. Throws StorageError naming the
/// system error; the old file is then as it was. For text outputs such as
/// `velreg export -o`.
void ReplaceFile(const std::string& path, const std::string& bytes);

/// Keeps the registry module loaded (and so its allocator hooks installed)
/// while alive, for programs that call the module's libraries directly beside
/// the API, such as the image examination fuzz target.
class ModuleScope {
 public:
  /// Loads the module (or takes a reference to it when it is loaded).
  ModuleScope();
  /// Drops the reference; the module unloads with the last user.
  ~ModuleScope();
  ModuleScope(const ModuleScope&) = delete;             ///< Not copied: one scope, one reference.
  ModuleScope& operator=(const ModuleScope&) = delete;  ///< Not copied: one scope, one reference.

 private:
  std::shared_ptr<void> session_;
};

}  // namespace velreg

#endif  // VELREG_CLIENT_VELREG_H
