// cMemChunk: a growable block over a host object's memory services.
#include "registry/registry.h"

cMemChunk::cMemChunk(HostObject* memory_source) {
  data = nullptr;
  length = 0;
  capacity = 0;
  // The source is fixed here. If g_host_root is null too, later growth fails and the chunk stays
  // empty.
  source = memory_source != nullptr ? memory_source : g_host_root;
}

cMemChunk::~cMemChunk() { cMemChunk::free_block(); }

void* cMemChunk::operator new(size_t size) noexcept {
  void* block = nullptr;
  // Being noexcept, a null result makes the new expression yield null without running the
  // constructor.
  if (size >= UINT32_MAX || g_host_root == nullptr) return nullptr;
  HostAlloc(g_host_root, &block, static_cast<uint32_t>(size));
  return block;
}

void cMemChunk::operator delete(void* block) {
  if (block != nullptr && g_host_root != nullptr) HostFree(g_host_root, block);
}

// Success sets data and capacity but leaves length to the caller; failure empties the chunk, old
// contents included.
bool cMemChunk::replace_block(uint32_t n, uint32_t keep) {
  void* block = nullptr;
  uint32_t rc = ERR_NO_MEMORY;
  if (source != nullptr) {
    if (keep) {
      rc = HostRealloc(source, &block, data, n);
      // A refused reallocation leaves the old block with us: give it back
      // rather than keep a block of the wrong size.
      if ((ResultFailed(rc) || block == nullptr) && data != nullptr) HostFree(source, data);
    } else {
      // Without keep, the old block goes first, so the two never exist together.
      if (data != nullptr) HostFree(source, data);
      rc = HostAlloc(source, &block, n);
    }
  }
  if (ResultFailed(rc) || block == nullptr) {
    data = nullptr;
    length = 0;
    capacity = 0;
    return false;
  }
  data = static_cast<uint8_t*>(block);
  capacity = n;
  return true;
}

uint8_t* cMemChunk::resize(uint32_t n, uint32_t keep) {
  if (n == CHUNK_KEEP_LENGTH) return data;
  // Capacity does not shrink here: with 100 bytes, a resize to 40 keeps the block and one to 120
  // replaces it.
  if (n > capacity && !replace_block(n, keep)) return nullptr;
  length = n;
  return data;
}

uint8_t* cMemChunk::set_exact(uint32_t n, uint32_t keep) {
  // Keeping the length trims spare room: length 40 in a 100-byte block moves to a 40-byte one.
  if (n == CHUNK_KEEP_LENGTH) n = length;
  if (n == 0) {
    free_block();
    return nullptr;
  }
  if (n == capacity) return data;
  if (n > capacity) return resize(n, keep);
  if (!replace_block(n, keep)) return nullptr;
  length = n;
  return data;
}

void cMemChunk::free_block() {
  if (data != nullptr && source != nullptr) HostFree(source, data);
  // Clearing the fields makes a repeated call do nothing.
  data = nullptr;
  length = 0;
  capacity = 0;
}
