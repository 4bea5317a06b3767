// Copy of a key's values and subkeys into a key of another registry object,
// through the method tables of both objects only.
#include <stdint.h>

#include "registry/registry.h"

namespace {

typedef cBuff<char, 256> NameBuffer;

// Calls a method through the object's own table; ERR_FAILED for an empty
// slot.
template <typename Fn, typename... Args>
uint32_t Call(RegistryObject* obj, uint32_t slot, Args... args) {
  Fn fn = HostInterfaceSlot<Fn>(obj, slot);
  return fn != nullptr ? fn(obj, args...) : ERR_FAILED;
}

// A handle the copy has not opened yet.
KeyHandle Unset() { return reinterpret_cast<KeyHandle>(~static_cast<uintptr_t>(0)); }

void CloseOpened(RegistryObject* obj, KeyHandle key) {
  if (key != nullptr && key != Unset()) Call<CloseKeyFn>(obj, MethodSlot::CloseKey, key);
}

// Size query, then a fetch into the chunk sized exactly for it.
uint32_t FetchValueName(RegistryObject* obj, KeyHandle key, uint32_t index, NameBuffer& chunk) {
  uint32_t size = 0;
  uint32_t rc = Call<GetValueNameFn>(obj, MethodSlot::GetValueName, &size, key, index,
                                     static_cast<char*>(nullptr), 0u);
  if (ResultFailed(rc)) return rc;
  uint8_t* p = chunk.resize(size, 0);
  if (p == nullptr) return ERR_NO_MEMORY;
  return Call<GetValueNameFn>(obj, MethodSlot::GetValueName, static_cast<uint32_t*>(nullptr), key,
                              index, reinterpret_cast<char*>(p), size);
}

uint32_t FetchValue(RegistryObject* obj, KeyHandle key, uint32_t index, NameBuffer& chunk,
                    uint32_t* type, uint32_t* size) {
  uint32_t rc = Call<GetValueByIndexFn>(obj, MethodSlot::GetValueByIndex, size, key, index,
                                        static_cast<uint32_t*>(nullptr),
                                        static_cast<void*>(nullptr), 0u);
  if (ResultFailed(rc)) return rc;
  uint8_t* p = chunk.resize(*size, 0);
  if (p == nullptr) return ERR_NO_MEMORY;
  return Call<GetValueByIndexFn>(obj, MethodSlot::GetValueByIndex,
                                 static_cast<uint32_t*>(nullptr), key, index, type,
                                 static_cast<void*>(p), *size);
}

uint32_t FetchSubkeyName(RegistryObject* obj, KeyHandle key, uint32_t index, NameBuffer& chunk) {
  uint32_t size = 0;
  uint32_t rc = Call<GetSubkeyNameFn>(obj, MethodSlot::GetSubkeyName, &size, key, index,
                                      static_cast<char*>(nullptr), 0u, 0u);
  if (ResultFailed(rc)) return rc;
  uint8_t* p = chunk.resize(size, 0);
  if (p == nullptr) return ERR_NO_MEMORY;
  return Call<GetSubkeyNameFn>(obj, MethodSlot::GetSubkeyName, static_cast<uint32_t*>(nullptr),
                               key, index, reinterpret_cast<char*>(p), size, 0u);
}

// Every value of `src_key` written by name, with creation, to `dst_key`.
uint32_t CopyValues(RegistryObject* src, KeyHandle src_key, RegistryObject* dst,
                    KeyHandle dst_key, NameBuffer& name, NameBuffer& data) {
  uint32_t count = 0;
  uint32_t rc = Call<GetValueCountFn>(src, MethodSlot::GetValueCount, &count, src_key);
  for (uint32_t i = 0; i < count && !ResultFailed(rc); ++i) {
    uint32_t type = 0;
    uint32_t size = 0;
    rc = FetchValueName(src, src_key, i, name);
    if (!ResultFailed(rc)) rc = FetchValue(src, src_key, i, data, &type, &size);
    if (!ResultFailed(rc)) {
      rc = Call<SetValueFn>(dst, MethodSlot::SetValue, dst_key,
                            static_cast<const char*>(name.text()), type,
                            static_cast<const void*>(data.data), size, 1u);
    }
  }
  return rc;
}

// One level of the copy: the key pair and how far its subkeys have got.
struct CopyLevel {
  KeyHandle src;
  KeyHandle dst;
  uint32_t subkeys;
  uint32_t next;        // index of the next subkey to copy
  KeyHandle src_child;  // the pair being copied one level down, or Unset()
  KeyHandle dst_child;
};

// Copies a key's values and reads its subkey count; a level of its own.
uint32_t EnterLevel(RegistryObject* src, KeyHandle src_key, RegistryObject* dst,
                    KeyHandle dst_key, NameBuffer& name, NameBuffer& data, CopyLevel* level) {
  uint32_t rc = CopyValues(src, src_key, dst, dst_key, name, data);
  uint32_t subkeys = 0;
  if (!ResultFailed(rc)) rc = Call<GetSubkeyCountFn>(src, MethodSlot::GetSubkeyCount, &subkeys, src_key);
  level->src = src_key;
  level->dst = dst_key;
  level->subkeys = subkeys;
  level->next = 0;
  level->src_child = Unset();
  level->dst_child = Unset();
  return rc;
}

// The levels of a copy, in one block from the source object's services that
// grows by doubling. A failed growth keeps the old block, so the handles
// recorded in it can still be given back.
class LevelStack {
 public:
  explicit LevelStack(RegistryObject* memory) : memory_(memory) {}
  ~LevelStack() {
    if (levels_ != nullptr) HostFree(memory_, levels_);
  }
  LevelStack(const LevelStack&) = delete;
  LevelStack& operator=(const LevelStack&) = delete;

  uint32_t depth() const { return depth_; }
  CopyLevel* top() { return &levels_[depth_ - 1]; }
  CopyLevel* at(uint32_t i) { return &levels_[i]; }
  void pop() { --depth_; }

  // Pushes `level`; false when no room could be obtained (nothing changes).
  bool push(const CopyLevel& level) {
    if (depth_ == capacity_) {
      const uint64_t want = capacity_ == 0 ? 16 : static_cast<uint64_t>(capacity_) * 2;
      const uint64_t bytes = want * sizeof(CopyLevel);
      if (bytes >= UINT32_MAX) return false;
      void* block = nullptr;
      const uint32_t rc = HostAlloc(memory_, &block, static_cast<uint32_t>(bytes));
      if (ResultFailed(rc) || block == nullptr) return false;
      CopyLevel* grown = static_cast<CopyLevel*>(block);
      for (uint32_t i = 0; i < depth_; ++i) grown[i] = levels_[i];
      if (levels_ != nullptr) HostFree(memory_, levels_);
      levels_ = grown;
      capacity_ = static_cast<uint32_t>(want);
    }
    levels_[depth_++] = level;
    return true;
  }

 private:
  RegistryObject* memory_;
  CopyLevel* levels_ = nullptr;
  uint32_t depth_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace

uint32_t CopySubtree(RegistryObject* src, KeyHandle src_key, RegistryObject* dst,
                     KeyHandle dst_key) {
  NameBuffer name(src);
  NameBuffer data(src);
  // Levels live in a block of their own instead of on the call stack, so the
  // depth of the tree decides only how much memory the copy takes.
  LevelStack stack(src);

  CopyLevel first = {};
  uint32_t rc = EnterLevel(src, src_key, dst, dst_key, name, data, &first);
  if (!ResultFailed(rc) && !stack.push(first)) rc = ERR_NO_MEMORY;

  while (stack.depth() > 0 && !ResultFailed(rc)) {
    CopyLevel* top = stack.top();
    if (top->next >= top->subkeys) {
      // This level is done: its parent gives back the pair it opened for it.
      stack.pop();
      if (stack.depth() > 0) {
        CopyLevel* parent = stack.top();
        CloseOpened(dst, parent->dst_child);
        CloseOpened(src, parent->src_child);
        parent->src_child = Unset();
        parent->dst_child = Unset();
        ++parent->next;
      }
      continue;
    }

    KeyHandle src_child = Unset();
    KeyHandle dst_child = Unset();
    rc = FetchSubkeyName(src, top->src, top->next, name);
    if (!ResultFailed(rc)) {
      rc = Call<OpenKeyFn>(src, MethodSlot::OpenKey, &src_child, top->src,
                           static_cast<const char*>(name.text()), 0u);
    }
    if (!ResultFailed(rc)) {
      rc = Call<OpenKeyFn>(dst, MethodSlot::OpenKey, &dst_child, top->dst,
                           static_cast<const char*>(name.text()), 1u);
    }
    name.reset();
    // A child whose name is empty opens the key itself, which would then be
    // copied again and again.
    if (!ResultFailed(rc) && src_child == top->src) rc = ERR_FAILED;
    top->src_child = src_child;
    top->dst_child = dst_child;
    if (ResultFailed(rc)) break;

    CopyLevel child = {};
    rc = EnterLevel(src, src_child, dst, dst_child, name, data, &child);
    if (!ResultFailed(rc) && !stack.push(child)) rc = ERR_NO_MEMORY;
  }

  // On failure every level still open gives back the pair it opened.
  while (stack.depth() > 0) {
    CopyLevel* level = stack.top();
    CloseOpened(dst, level->dst_child);
    CloseOpened(src, level->src_child);
    stack.pop();
  }
  return rc;
}

uint32_t CopyKeyTo(RegistryObject* obj, KeyHandle key, RegistryObject* dst, KeyHandle dst_key) {
  if (dst == obj) {
    // Copying a key into its own subtree would feed the copy with the keys
    // it creates; refuse it before anything is written.
    RegistryData* d = RegistryDataOf(obj);
    if (d == nullptr) return ERR_NOT_INITIALISED;
    const TreeNode* from = key != nullptr ? key : d->current_key;
    const TreeNode* to = dst_key != nullptr ? dst_key : d->current_key;
    if (from != nullptr && to != nullptr && IsInSubtree(from, to)) return ERR_BAD_PARAMETER;
  }
  return CopySubtree(obj, key, dst, dst_key);
}

uint32_t CopyPathTo(RegistryObject* obj, const char* path, RegistryObject* dst) {
  KeyHandle key = nullptr;
  const uint32_t rc = Call<OpenKeyFn>(obj, MethodSlot::OpenKey, &key, static_cast<KeyHandle>(nullptr),
                                      path, 0u);
  if (ResultFailed(rc)) return rc;
  return CopyKeyTo(obj, key, dst, nullptr);
}
