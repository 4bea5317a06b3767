// The registry interface: keys and values as records of the tree engine,
// name lookup and paths, the interface methods on keys and values, and the
// copy of a key's contents into another registry object.
//
//   KeyHandle key = nullptr;
//   uint32_t rc = OpenKey(obj, &key, nullptr, "settings\\display", 1);
//   uint32_t width = 1280;
//   rc = SetValue(obj, key, "width", 4, &width, 4, 1);
//   uint32_t size = 0, type = 0;
//   rc = GetValue(obj, &size, key, "width", &type, &width, 4);  // type 4
//
// Contract:
// - Every method takes the registry object first and returns a result code
//   (velmar/host_api.h). Out-pointers may be null (the write is skipped); on
//   failure they receive null or 0, except OpenKey's, which stays untouched
//   when no key can be resolved.
// - A null KeyHandle means the object's current key; with no current key the
//   method returns ERR_NOT_INITIALISED.
// - A KeyHandle is the key's TreeNode. It belongs to the object that returned
//   it and stays usable until its key or a key above it is deleted or the
//   object is closed; only SetCurrentKey tests a handle against the tree.
// - Every method that changes the tree sets RegistryData::modified to 1. A
//   read-only object's tree never changes: every changing method refuses
//   with ERR_READ_ONLY.
// - Memory of the registry layer comes from the object's memory services
//   (HostAlloc, HostRealloc, HostFree); the tree's from the tree allocator.
// - No routine here recurses per tree level: depth is bounded only by memory.
//
// Key record: every key, the root included, is a TreeNode whose own record
// holds its name, followed by three bookkeeping properties and then the
// value records:
//
//   PropId                   type       content
//   0x28640000 + s           PT_STRING  own record: the key's name; s is the
//                                       key's 16-bit slot number, unique
//                                       among its siblings
//   0x0964FFFF               PT_DWORD9  name hash (NameHash of the name)
//   0x0964FFFE               PT_DWORD9  subkey count
//   0x0964FFFD               PT_DWORD9  value count
//
// Value record: three consecutive properties sharing the slot number v:
//
//   PropId                       type       content
//   0x09640000 + v               PT_DWORD9  value name hash
//   0x28640000 + v               PT_STRING  value name
//   (t << 24) + 0x00640000 + v+1  t          the value's data
//
// Bits 16..23 of every id hold 0x64, the marker of registry records.
//
// Paths: segments separated by '\'; '/' separates only in a part of the path
// that has no '\' left. One leading separator is ignored, empty segments are
// skipped, and a null or empty path names the start key itself.
#ifndef VELREG_REGISTRY_REGISTRY_H
#define VELREG_REGISTRY_REGISTRY_H

#include <stddef.h>
#include <stdint.h>

#include "base/refusal.h"
#include "velmar/host_api.h"
#include "module/registry_data.h"
#include "module/registry_interface.h"
#include "tree/tree.h"

// ---------------------------------------------------------------------------
// Record ids.

inline constexpr uint32_t REG_MARKER = 0x00640000u;          // bits 16..23 = 0x64
inline constexpr uint32_t REG_SLOT_MASK = 0x0000FFFFu;
inline constexpr PropId KEY_ID_BASE = 0x28640000u;           // + slot number
inline constexpr PropId KEY_NAME_HASH = 0x0964FFFFu;
inline constexpr PropId KEY_SUBKEY_COUNT = 0x0964FFFEu;
inline constexpr PropId KEY_VALUE_COUNT = 0x0964FFFDu;
// Value slots (and data slots) stay below the slots of the key's own records.
inline constexpr uint32_t VALUE_SLOT_LIMIT = KEY_VALUE_COUNT & REG_SLOT_MASK;
inline constexpr PropId VALUE_HASH_BASE = 0x09640000u;       // + v
inline constexpr PropId VALUE_NAME_BASE = 0x28640000u;       // + v
// Data property of a value of tree type t with data slot d (= v + 1).
inline constexpr PropId ValueDataId(uint32_t tree_type, uint32_t data_slot) {
  return ((tree_type & PID_TYPE_MASK) << PID_TYPE_SHIFT) + REG_MARKER + (data_slot & REG_SLOT_MASK);
}

inline constexpr char PATH_SEPARATOR = '\\';
inline constexpr char PATH_SEPARATOR_ALT = '/';

// Generated value names (SetValueByIndex): index and the two stamp words.
inline constexpr char GENERATED_NAME_FORMAT[] = "%04d_key_%08x_%08x";
inline constexpr uint32_t GENERATED_NAME_CAPACITY = 50;

// ---------------------------------------------------------------------------
// Key records, paths and name lookup.

// Creates a key named by the first `length` bytes of `name` (0: the whole
// zero-terminated text) as the last child of `parent`, or as a new root when
// `parent` is null (slot number 0). The slot number is the low 16 bits of the
// parent's subkey count when no sibling holds it, otherwise one that no
// sibling holds. Raises the parent's subkey count by 1.
// Returns null, with the tree unchanged, when the parent has no readable
// subkey count, every slot number is taken, or memory runs out.
TreeNode* CreateKeyRecord(TreeNode* parent, const char* name, uint32_t length);

// 1 when `key` lies below `ancestor` (not when it is the ancestor), else 0.
// Never dereferences `key`, so a stale or foreign handle is safe to test.
int IsInSubtree(const TreeNode* ancestor, const TreeNode* key);

// 0 when the texts match over `count` bytes, nonzero otherwise. Uses the
// host's text comparison when it is resolved and says "match"; otherwise
// compares bytes (both null: match; one null: differ).
int CompareNames(const char* a, const char* b, uint32_t count);

// The first child of `parent` whose name is exactly the first `length` bytes
// of `name` (0: the whole zero-terminated name); null when none. With
// `hash_names` set, only children whose stored name hash matches are
// compared by name, and a child without a readable hash is never found.
TreeNode* FindChildKey(uint32_t hash_names, TreeNode* parent, const char* name, uint32_t length);

// Walks `path` from `start`. A missing segment is created when `create` is
// set (ERR_READ_ONLY when `read_only` is set too); once one key has been
// created, every later segment is created without a lookup.
// *out receives the key the walk ended on, or null after a failure
// (ERR_NOT_FOUND, ERR_READ_ONLY, ERR_NO_MEMORY). *created (may be null)
// receives 1 when at least one key was created; keys created before a
// failing segment stay in the tree.
uint32_t WalkKeyPath(uint32_t hash_names, TreeNode* start, TreeNode** out, const char* path,
                     uint32_t create, uint32_t read_only, uint32_t* created);

// The key's name (`full` 0) or its full path "\root key\...\name" (`full`
// set) into `buffer` of `capacity` bytes; *count (may be null) receives the
// size in bytes, terminator included. Without a buffer the count is the size
// needed. A name cut to the buffer is terminated and reported with the
// capacity as count and result 0. A full path with a null key is the empty
// text (count 1). Failures: ERR_FAILED (a name cannot be read; count 0),
// ERR_BUFFER_TOO_SMALL (full path, room left for no further segment; count 0).
uint32_t KeyPathText(TreeNode* key, uint32_t* count, char* buffer, uint32_t capacity,
                     uint32_t full);

// Rewrites the object's key_path as the full path of `key` (growing the
// block when needed). A failure leaves key_path and its capacity unchanged.
uint32_t RefreshKeyPath(RegistryObject* obj, TreeNode* key);

// Key-record check of a loaded tree: 1 when `root` and every node below it
// is a key record (a text name, a readable subkey count and value count),
// else 0 with *why (may be null) saying kLayerKeyRecords. Reads only; visits
// each node once without recursion. A null root passes.
int CheckKeyRecords(TreeNode* root, Refusal* why);

// Turns every '/' of *text into '\'. In place (`in_place` set) the text
// itself is changed. Otherwise a text without '/' is left as it is, and one
// with '/' is copied into a new block from HostAlloc on `obj` that *text then
// points to; the caller releases it with HostFree once *text no longer
// points to its own text. A null *text is left alone. Result 0, or the
// HostAlloc failure (ERR_NO_MEMORY when no block came back; *text unchanged).
uint32_t NormaliseSlashes(RegistryObject* obj, char** text, uint32_t in_place);

// The first property of the key's first value record, or null.
TreeProp* FirstValueRecord(TreeNode* key);

// These two are inline: a read of a key's values by index steps through
// every record with them (about 5% of a client's visit in bench_visit).

// The first property of the value record after `record`, or null.
inline TreeProp* NextValueRecord(TreeProp* record) {
  for (int i = 0; i < 3 && record != nullptr; ++i) record = TreeNextProp(record);
  return record;
}

// The record's data property, or null when the record is incomplete.
// *name_out (may be null) receives the name property, null when missing.
inline TreeProp* ValueRecordParts(TreeProp* record, TreeProp** name_out) {
  if (name_out) *name_out = nullptr;
  if (record == nullptr) return nullptr;
  TreeProp* name = TreeNextProp(record);
  if (name == nullptr) return nullptr;
  if (name_out) *name_out = name;
  return TreeNextProp(name);
}

// ---------------------------------------------------------------------------
// Type conversion between interface type codes and tree type codes.

struct TreeTypeConversion {
  uint32_t tree_type;        // PT_* the value is stored as
  uintptr_t argument;        // value word handed to TreeWriteValue
  uint32_t conversion_size;  // size used when the value exists with another type
};

// Maps a client's type code, data and size to the tree type, the argument
// for TreeWriteValue and the conversion size. ERR_BAD_PARAMETER for a code
// outside the table, or data shorter than (or null where) the type requires
// bytes; *out is then unchanged.
uint32_t ToTreeType(uint32_t type, const void* data, uint32_t size, TreeTypeConversion* out);

// Maps a stored tree type to the interface type reported to clients.
// ERR_FAILED for a tree type without one (*type unchanged).
uint32_t FromTreeType(uint32_t tree_type, uint32_t* type);

// ---------------------------------------------------------------------------
// Value lookup and creation.

// The data property of the value of `key` named `name` (compared whole), or
// null. With `data->hash_names` set, only records whose hash matches are
// compared by name. On a match *type (may be null) receives the interface
// type (no interface type: not found), *record the record's first property,
// *name_prop its name property; on no match they are untouched.
TreeProp* FindValue(const RegistryData* data, TreeNode* key, const char* name, uint32_t* type,
                    TreeProp** record, TreeProp** name_prop);

// Appends a value record named `name` of tree type `tree_type` to `key` and
// raises the key's value count. Returns the data property (still without a
// value), or null with the key unchanged (no value count, slot taken, no
// memory).
TreeProp* CreateValueRecord(TreeNode* key, const char* name, uint32_t tree_type);

// The number of value records of `key`; *mark (may be null) receives the
// running slot mark (the highest slot in use + 2).
uint32_t NextValueSlot(TreeNode* key, uint32_t* mark);

// The slot number v of a new value record of `key` (its data slot is v + 1):
// v = mark / 2 * 2 + 2 while v + 1 stays below VALUE_SLOT_LIMIT, so records
// are placed as they always were; beyond that the lowest v for which no
// record of the key uses v or v + 1. 1 with *slot set (*values, may be null,
// receives the number of value records), or 0 when the key is full.
int PickValueSlot(TreeNode* key, uint32_t* slot, uint32_t* values);

// ---------------------------------------------------------------------------
// Interface methods (method table slots 0-21). Argument orders are those of
// the method table; see the contract at the top for out-pointers and nulls.

// Slot 0: the key at `path` below `key`, created when missing if `create` is
// set. '/' in the path is read as '\'.
uint32_t OpenKey(RegistryObject* obj, KeyHandle* out, KeyHandle key, const char* path,
                 uint32_t create);
// Slot 1: the child of `key` at `index`; ERR_OUT_OF_RANGE past the end.
uint32_t GetSubkey(RegistryObject* obj, KeyHandle* out, KeyHandle key, uint32_t index);
// Slot 2: the next sibling of `key`; ERR_NOT_FOUND for the last child.
uint32_t GetNextKey(RegistryObject* obj, KeyHandle* out, KeyHandle key);
// Slot 3: 0, or ERR_BAD_HANDLE for a null handle. Releases nothing.
uint32_t CloseKey(RegistryObject* obj, KeyHandle key);
// Slot 4: the key's name (`full` 0) or full path; as KeyPathText.
uint32_t GetKeyName(RegistryObject* obj, uint32_t* count, KeyHandle key, char* buffer,
                    uint32_t capacity, uint32_t full);
// Slot 5: as GetKeyName for the child of `key` at `index`.
uint32_t GetSubkeyName(RegistryObject* obj, uint32_t* count, KeyHandle key, uint32_t index,
                       char* buffer, uint32_t capacity, uint32_t full);
// Slot 6: the value named `name`: interface type, data (capacity 0: size
// query only). A value larger than the buffer is cut to it and still
// succeeds, with *size the bytes placed; a caller that must have the whole
// value asks for its size first.
uint32_t GetValue(RegistryObject* obj, uint32_t* size, KeyHandle key, const char* name,
                  uint32_t* type, void* buffer, uint32_t capacity);
// Slot 7: the value at `index`; a value cut to the buffer is success.
uint32_t GetValueByIndex(RegistryObject* obj, uint32_t* size, KeyHandle key, uint32_t index,
                         uint32_t* type, void* buffer, uint32_t capacity);
// Slot 8: the name of the value at `index`.
uint32_t GetValueName(RegistryObject* obj, uint32_t* size, KeyHandle key, uint32_t index,
                      char* buffer, uint32_t capacity);
// Slot 9: writes the value named `name`, creating it when `create` is set.
// An existing value keeps its stored type (see ToTreeType's conversion size).
uint32_t SetValue(RegistryObject* obj, KeyHandle key, const char* name, uint32_t type,
                  const void* data, uint32_t size, uint32_t create);
// Slot 10: writes the value at `index`; with `create`, an index equal to the
// number of values appends one with a generated name.
uint32_t SetValueByIndex(RegistryObject* obj, KeyHandle key, uint32_t index, uint32_t type,
                         const void* data, uint32_t size, uint32_t create);
// Slot 11: the key's subkey count.
uint32_t GetSubkeyCount(RegistryObject* obj, uint32_t* count, KeyHandle key);
// Slot 12: the key's value count.
uint32_t GetValueCount(RegistryObject* obj, uint32_t* count, KeyHandle key);
// Slot 13: deletes the key at `path` below `key` with its subtree (the path
// is taken as given: '/' separates only after the last '\'). Deleting the
// root replaces it by a fresh root. A current key that was deleted moves to
// the root.
uint32_t DeleteKey(RegistryObject* obj, KeyHandle key, const char* path);
// Slot 14: deletes the child of `key` at `index` with its subtree.
uint32_t DeleteSubkey(RegistryObject* obj, KeyHandle key, uint32_t index);
// Slot 15: deletes the value named `name`; ERR_OUT_OF_RANGE when missing.
uint32_t DeleteValue(RegistryObject* obj, KeyHandle key, const char* name);
// Slot 16: deletes the value at `index`.
uint32_t DeleteValueByIndex(RegistryObject* obj, KeyHandle key, uint32_t index);
// Slot 17: deletes every child and value of the current key (0 when there
// is no current key).
uint32_t ClearCurrentKey(RegistryObject* obj);
// Slot 18: copies the values and, level by level, the subkeys of `key` into
// `dst_key` of `dst` (null handles: each object's current key), through the
// method tables of both objects. ERR_BAD_PARAMETER, before anything is
// written, when `dst_key` lies below `key` in the same object.
uint32_t CopyKeyTo(RegistryObject* obj, KeyHandle key, RegistryObject* dst, KeyHandle dst_key);
// Slot 19: CopyKeyTo of the key at `path` below the current key into the
// current key of `dst`; ERR_NOT_FOUND when the path does not exist.
uint32_t CopyPathTo(RegistryObject* obj, const char* path, RegistryObject* dst);
// Slot 20: makes `key` the current key; ERR_BAD_PARAMETER when it is not a
// key of this object's tree.
uint32_t SetCurrentKey(RegistryObject* obj, KeyHandle key);
// Slot 21: makes the direct child of the root named `name` (one leading
// separator skipped) the current key; ERR_NOT_FOUND when there is none.
uint32_t SetCurrentKeyByName(RegistryObject* obj, const char* name);

// ---------------------------------------------------------------------------
// Subtree copy.

// Copies the values and subkeys of `src_key` (of `src`) into `dst_key` (of
// `dst`) using only the two objects' method tables. Destination values of
// the same name are overwritten under SetValue's type rules; destination
// values and keys the source lacks remain. Stops at the first failing call
// and returns its code (everything copied before stays). The walk keeps its
// own stack of levels in memory from `src`'s services instead of recursing.
uint32_t CopySubtree(RegistryObject* src, KeyHandle src_key, RegistryObject* dst,
                     KeyHandle dst_key);

// Growable memory chunk over a host object's memory services.
struct tag_MemChunk {
  uint8_t* data;        // the block, or null
  uint32_t length;      // bytes in use
  uint32_t capacity;    // bytes the block holds
  HostObject* source;   // whose HostAlloc / HostRealloc / HostFree serve it
};

inline constexpr uint32_t CHUNK_KEEP_LENGTH = 0xFFFFFFFFu;  // "n" that changes nothing

// A chunk judges an allocation by both the service's result code and the
// pointer: a failed call leaves no block (data null, length and capacity 0)
// and never a pointer to a freed or unresized block.
class cMemChunk : public tag_MemChunk {
 public:
  // Memory from `source`'s services; null: the HostRoot's (none when no
  // root is bound, and then every allocation fails).
  explicit cMemChunk(HostObject* memory_source = nullptr);
  virtual ~cMemChunk();
  cMemChunk(const cMemChunk&) = delete;
  cMemChunk& operator=(const cMemChunk&) = delete;

  // Makes the chunk n bytes long, growing the block when n exceeds the
  // capacity (contents kept when `keep` is set). CHUNK_KEEP_LENGTH changes
  // nothing. Returns the data pointer (null when no block was obtained).
  virtual uint8_t* resize(uint32_t n, uint32_t keep);
  // Makes the block exactly n bytes (0 releases it and returns null;
  // CHUNK_KEEP_LENGTH means the current length). Returns the data pointer.
  virtual uint8_t* set_exact(uint32_t n, uint32_t keep);
  // Releases the block: data null, length 0, capacity 0.
  virtual void free_block();

  // Chunks live on the stack or inside other records; a heap instance comes
  // from the HostRoot's services.
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block);

 protected:
  // Replaces the block by one of n bytes; false when none was obtained (the
  // chunk then holds no block).
  bool replace_block(uint32_t n, uint32_t keep);
};

// A chunk with a zero-filled inline buffer of N bytes that serves sizes up
// to N without heap use; the inline buffer is never freed.
template <typename T, uint32_t N>
class cBuff : public cMemChunk {
 public:
  explicit cBuff(HostObject* memory_source = nullptr) : cMemChunk(memory_source) {
    for (uint32_t i = 0; i < sizeof(inline_); ++i) inline_[i] = 0;
    data = inline_;
    capacity = sizeof(inline_);
    length = 0;
  }
  ~cBuff() override {
    reset();
    data = nullptr;  // the inline buffer is not the chunk's to free
    length = 0;
    capacity = 0;
  }

  uint8_t* resize(uint32_t n, uint32_t keep) override {
    if (n == CHUNK_KEEP_LENGTH) return data;
    if (n > capacity && data == inline_) {
      const uint32_t carry = keep ? length : 0;
      data = nullptr;
      length = 0;
      capacity = 0;
      if (!replace_block(n, 0)) return nullptr;
      for (uint32_t i = 0; i < carry; ++i) data[i] = inline_[i];
      length = n;
      return data;
    }
    if (data == inline_) {
      length = n;
      return data;
    }
    return cMemChunk::resize(n, keep);
  }

  // As cMemChunk's, but the inline buffer is never released: a size that
  // fits it goes back to it.
  uint8_t* set_exact(uint32_t n, uint32_t keep) override {
    if (n == CHUNK_KEEP_LENGTH) n = length;
    if (n <= sizeof(inline_)) {
      if (data != inline_) {
        const uint32_t carry = keep ? (length < n ? length : n) : 0;
        uint8_t* old = data;
        for (uint32_t i = 0; i < carry; ++i) inline_[i] = old[i];
        cMemChunk::free_block();
        data = inline_;
        capacity = sizeof(inline_);
      }
      length = n;
      return n ? data : nullptr;
    }
    if (data == inline_) return resize(n, keep);
    return cMemChunk::set_exact(n, keep);
  }

  // Takes the place of free_block: frees a heap block and goes back to the
  // inline buffer with length 0.
  void free_block() override {
    if (data != inline_) cMemChunk::free_block();
    data = inline_;
    length = 0;
    capacity = sizeof(inline_);
  }
  void reset() { cBuff::free_block(); }

  T* text() { return reinterpret_cast<T*>(data); }
  bool is_inline() const { return data == inline_; }

 private:
  uint8_t inline_[N * sizeof(T)];
};

#endif  // VELREG_REGISTRY_REGISTRY_H
