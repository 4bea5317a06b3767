// hostkit's heap: the blocks handed to the module (each behind a list
// header, so a foreign or freed block is refused) and allocation fault
// injection.
#include "hostkit/internal.h"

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
  BlockHeader* old_header = nullptr;
  if (old_block) {
    old_header = h->HeaderOf(old_block);
    if (!old_header) return kHostErrBadBlock;
  }
  if (h->ShouldFailAlloc()) return ERR_NO_MEMORY;
  void* p = old_header ? h->ResizeBlock(old_header, size) : h->NewBlock(size);
  if (!p) return ERR_NO_MEMORY;
  *out = p;
  return 0;
}

uint32_t Host::Impl::Free(HostObject* self, void* block) {
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  if (!block) return 0;
  Host* h = o->h.host;
  BlockHeader* header = h->HeaderOf(block);
  if (!header) return kHostErrBadBlock;
  h->ReleaseBlock(header);
  return 0;
}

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

BlockHeader* Host::HeaderOf(const void* block) {
  if (check_blocks_ && checked_blocks_.find(block) == checked_blocks_.end()) return nullptr;
  auto* header = const_cast<BlockHeader*>(static_cast<const BlockHeader*>(block) - 1);
  return header->owner_tag == OwnerTag() ? header : nullptr;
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
