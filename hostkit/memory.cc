// hostkit's heap: the blocks handed to the module (each behind a list
// header, so a foreign or freed block is refused) and allocation fault
// injection.
#include "hostkit/internal.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

namespace hostkit {

uint32_t Host::Impl::Alloc(HostObject* self, void** out, uint32_t size) {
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

uint32_t Host::Impl::Realloc(HostObject* self, void** out, void* old_block, uint32_t size) {
  if (out) *out = nullptr;
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  if (!out) return ERR_BAD_PARAMETER;
  Host* h = o->h.host;
  Host::BlockKind kind = Host::BlockKind::kNone;
  uint32_t old_size = 0;
  if (old_block) {
    kind = h->KindOf(old_block, &old_size);
    if (kind == Host::BlockKind::kNone) return kHostErrBadBlock;
  }
  if (h->ShouldFailAlloc()) return ERR_NO_MEMORY;
  void* p = nullptr;
  if (kind == Host::BlockKind::kLarge) {
    p = h->ResizeBlock(static_cast<BlockHeader*>(old_block) - 1, size);
  } else {
    p = h->NewBlock(size);
    if (p && old_block) {
      ::memcpy(p, old_block, old_size < size ? old_size : size);
      h->ReleaseSmallBlock(old_block);
    }
  }
  if (!p) return ERR_NO_MEMORY;
  *out = p;
  return 0;
}

uint32_t Host::Impl::Free(HostObject* self, void* block) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  if (!block) return 0;
  Host* h = o->h.host;
  uint32_t size = 0;
  switch (h->KindOf(block, &size)) {
    case Host::BlockKind::kSmall:
      h->ReleaseSmallBlock(block);
      return 0;
    case Host::BlockKind::kLarge:
      h->ReleaseBlock(static_cast<BlockHeader*>(block) - 1);
      return 0;
    default:
      return kHostErrBadBlock;
  }
}

namespace {

// The word in front of a small block: its size, and the host's tag.
struct SmallWord {
  uint32_t size;
  uint32_t tag;
};
static_assert(sizeof(SmallWord) == 8);

constexpr size_t kSlabBytes = 64 * 1024;

static_assert(offsetof(BlockHeader, owner_tag) + sizeof(uintptr_t) == sizeof(BlockHeader),
              "a large block's owner tag is the word in front of it");

// Class of a small block: its size plus the word, in 8-byte steps.
uint32_t SmallClass(uint32_t size) { return (size + 8 + 7) / 8; }

}  // namespace

// Never the top half of a large block's owner tag (a user-space pointer,
// so its top bit is clear), so the word in front of a block tells the kinds
// apart.
uint32_t Host::SmallTag() const {
  return (static_cast<uint32_t>(OwnerTag()) ^ 0x3A5C96E1u) | 0x80000000u;
}

void* Host::NewSmallBlock(uint32_t size) {
  const uint32_t c = SmallClass(size);
  const size_t step = static_cast<size_t>(c) * 8;
  char* slot = static_cast<char*>(small_free_[c]);
  if (slot) {
    void* next = nullptr;
    ::memcpy(&next, slot + 8, sizeof next);
    small_free_[c] = next;
  } else {
    if (small_next_[c] == nullptr || static_cast<size_t>(small_end_[c] - small_next_[c]) < step) {
      // No exception may reach the module: a refused slab fails the
      // allocation instead.
      try {
        slabs_.reserve(slabs_.size() + 1);
      } catch (...) {
        return nullptr;
      }
      char* slab = static_cast<char*>(::malloc(kSlabBytes));
      if (!slab) return nullptr;
      slabs_.push_back(slab);
      small_next_[c] = slab;
      small_end_[c] = slab + kSlabBytes;
    }
    slot = small_next_[c];
    small_next_[c] += step;
  }
  const SmallWord word = {size, SmallTag()};
  ::memcpy(slot, &word, sizeof word);
  ++live_blocks_;
  return slot + 8;
}

void Host::ReleaseSmallBlock(void* block) {
  if (check_blocks_) checked_blocks_.erase(block);
  char* slot = static_cast<char*>(block) - 8;
  SmallWord word;
  ::memcpy(&word, slot, sizeof word);
  const uint32_t c = SmallClass(word.size);
  word.tag = 0;  // a second free of it is refused
  ::memcpy(slot, &word, sizeof word);
  ::memcpy(slot + 8, &small_free_[c], sizeof(void*));
  small_free_[c] = slot;
  --live_blocks_;
}

Host::BlockKind Host::KindOf(const void* block, uint32_t* size) {
  if (check_blocks_ && checked_blocks_.find(block) == checked_blocks_.end()) return BlockKind::kNone;
  const char* at = static_cast<const char*>(block) - 8;
  SmallWord word;
  ::memcpy(&word, at, sizeof word);
  if (word.tag == SmallTag()) {
    *size = word.size;
    return BlockKind::kSmall;
  }
  // A large block's owner tag is the word right in front of it; read it
  // bytewise, since a small block of another host is only 8-byte aligned.
  uintptr_t owner = 0;
  ::memcpy(&owner, static_cast<const char*>(block) - sizeof owner, sizeof owner);
  if (owner != OwnerTag()) return BlockKind::kNone;
  const auto* header = static_cast<const BlockHeader*>(block) - 1;
  *size = static_cast<uint32_t>(header->size);
  return BlockKind::kLarge;
}

void* Host::NewBlock(uint32_t size) {
  if (size <= kSmallBlockMax) {
    void* block = NewSmallBlock(size);
    if (block && check_blocks_) {
      try {
        checked_blocks_.insert(block);
      } catch (...) {
        check_blocks_ = false;
        ReleaseSmallBlock(block);
        check_blocks_ = true;
        return nullptr;
      }
    }
    return block;
  }
  auto* header = static_cast<BlockHeader*>(::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
  header->size = size;
  header->owner_tag = OwnerTag();
  header->prev = &blocks_;
  header->next = blocks_.next;
  blocks_.next->prev = header;
  blocks_.next = header;
  ++live_blocks_;
  void* block = header + 1;
  if (check_blocks_) {
    // No exception may reach the module: a full lookup table fails the
    // allocation instead.
    try {
      checked_blocks_.insert(block);
    } catch (...) {
      check_blocks_ = false;
      ReleaseBlock(header);
      check_blocks_ = true;
      return nullptr;
    }
  }
  return block;
}

// Resizes in place where the C heap can (a large block grows by remapping,
// without a copy); the block may move. Null when no room: the old block is
// then untouched and still live.
void* Host::ResizeBlock(BlockHeader* header, uint32_t size) {
  void* old_block = header + 1;
  if (check_blocks_) {
    // Reserve the lookup entry first: no exception may reach the module,
    // and a failure must leave the old block as it was.
    try {
      checked_blocks_.reserve(checked_blocks_.size() + 1);
    } catch (...) {
      return nullptr;
    }
  }
  BlockHeader* prev = header->prev;
  BlockHeader* next = header->next;
  auto* grown = static_cast<BlockHeader*>(::realloc(header, sizeof(BlockHeader) + size));
  if (!grown) return nullptr;
  grown->size = size;
  grown->prev = prev;
  grown->next = next;
  prev->next = grown;
  next->prev = grown;
  void* block = grown + 1;
  if (check_blocks_ && block != old_block) {
    checked_blocks_.erase(old_block);
    checked_blocks_.insert(block);
  }
  return block;
}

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

void Host::FailNthAllocation(uint64_t nth, bool and_after) {
  fail_at_ = nth ? alloc_count_ + nth : 0;
  fail_after_ = and_after;
}

bool Host::ShouldFailAlloc() {
  ++alloc_count_;
  if (fail_at_ == 0) return false;
  if (alloc_count_ == fail_at_) return true;
  return fail_after_ && alloc_count_ > fail_at_;
}

}  // namespace hostkit
