// Load arenas: nodes, cells and the values' own blocks cut one behind
// another from large blocks.
#include <string.h>

#include "tree/internal.h"
#include "tree/tree.h"

using namespace tree_internal;

// Each large block starts with this head; the blocks are chained newest
// first. Its size is a multiple of 8 on 32- and 64-bit targets alike, so
// what follows stays 8-byte aligned.
struct alignas(8) ArenaBlock {
  ArenaBlock* prev;
  uint32_t size;  // bytes of the whole block, head included
};
static_assert(sizeof(ArenaBlock) % 8 == 0, "blocks behind the head stay 8-byte aligned");


namespace {

// The first large block is small, so a small load stays small; each one
// after doubles up to 8 MiB, so a large load takes few blocks. From 4 MiB
// on a host may back them with huge pages: a load's pages are most of what
// it spends in the kernel, first touched as it is read and unmapped as it
// is closed, and a huge page costs one fault and one release for 512
// plain ones. Only huge pages touched become resident, so the unused end
// of the newest block costs at most one.
constexpr uint32_t kFirstBlockBytes = 64 * 1024;
constexpr uint32_t kLargeBlockBytes = 8 * 1024 * 1024;

// Records are cut from chunks: the aligned kArenaChunkBytes pieces of the
// large blocks, each starting with a stamp that names the arena, so that a
// record's arena is found from the record's address alone (a value written
// through its record has no node at hand). No record crosses a chunk's end.
constexpr size_t kStampBytes = 8;
static_assert(sizeof(TreeArena*) <= kStampBytes, "a stamp holds the arena's address");
static_assert((kArenaChunkBytes & (kArenaChunkBytes - 1)) == 0, "chunks are aligned by masking");

uint8_t* NewLargeBlock(TreeArena* a, size_t bytes) {
  ArenaBlock* b = static_cast<ArenaBlock*>(Alloc(bytes));
  if (b == nullptr) return nullptr;
  b->prev = a->blocks;
  b->size = static_cast<uint32_t>(bytes);
  a->blocks = b;
  a->taken += bytes;
  return reinterpret_cast<uint8_t*>(b) + sizeof(ArenaBlock);
}

// Opens the chunk that starts at `at` (a chunk boundary before block_end).
void StartChunk(TreeArena* a, uint8_t* at) {
  memcpy(at, &a, sizeof a);
  a->next = at + kStampBytes;
  const size_t left = static_cast<size_t>(a->block_end - at);
  a->end = at + (left < kArenaChunkBytes ? left : kArenaChunkBytes);
}

uint8_t* ChunkBoundaryAtOrAfter(uint8_t* p) {
  const uintptr_t u = reinterpret_cast<uintptr_t>(p);
  return p + ((kArenaChunkBytes - (u & (kArenaChunkBytes - 1))) & (kArenaChunkBytes - 1));
}

void ReleaseLooseValues(TreeArena* a) {
  for (uint32_t i = 0; i < a->loose_count; ++i) TreeFreeValue(a->loose[i]);
  a->loose_count = 0;
}

void ReleaseArena(TreeArena* a) {
  ReleaseLooseValues(a);
  Release(a->loose);
  for (ArenaBlock* b = a->blocks; b != nullptr;) {
    ArenaBlock* prev = b->prev;
    Release(b);
    b = prev;
  }
  Release(a);
}

}  // namespace

TreeArena* TreeArenaOpen(void) {
  TreeArena* a = static_cast<TreeArena*>(Alloc(sizeof(TreeArena)));
  if (a == nullptr) return nullptr;
  a->next = a->end = a->block_end = nullptr;
  a->blocks = nullptr;
  a->grow = kFirstBlockBytes;
  a->taken = 0;
  a->nodes = 0;
  a->sealed = 0;
  a->loose = nullptr;
  a->loose_count = a->loose_capacity = 0;
  return a;
}

void TreeArenaSeal(TreeArena* arena) {
  if (arena == nullptr) return;
  arena->sealed = 1;
  arena->next = arena->end = arena->block_end = nullptr;
  if (arena->nodes == 0) ReleaseArena(arena);
}

namespace tree_internal {

TreeArena* OpenArenaOf(const TreeNode* node) {
  TreeArena* a = ArenaOf(node);
  return a != nullptr && a->sealed == 0 ? a : nullptr;
}

namespace {

void* AllocInSlow(TreeArena* a, size_t size) {
  // The next chunk of the newest block, or a new block.
  if (a->end != nullptr && a->end < a->block_end) {
    StartChunk(a, a->end);
    if (size <= static_cast<size_t>(a->end - a->next)) {
      uint8_t* p = a->next;
      a->next += size;
      return p;
    }
  }
  uint8_t* room = NewLargeBlock(a, a->grow);
  if (room == nullptr) return nullptr;
  a->block_end = room + (a->grow - sizeof(ArenaBlock));
  if (a->grow < kLargeBlockBytes) a->grow *= 2;
  StartChunk(a, ChunkBoundaryAtOrAfter(room));
  uint8_t* p = a->next;
  a->next += size;
  return p;
}

}  // namespace

void* AllocInSlowPath(TreeArena* a, size_t size) {
  if (a == nullptr) return Alloc(size);
  if (size == 0 || size > kArenaRecordRoom) return nullptr;
  size = (size + 7) & ~static_cast<size_t>(7);
  if (size <= static_cast<size_t>(a->end - a->next)) {
    uint8_t* p = a->next;
    a->next += size;
    return p;
  }
  return AllocInSlow(a, size);
}

void* AllocValueIn(TreeArena* a, size_t size) {
  if (size == 0 || size > UINT32_MAX - sizeof(ArenaBlock) - 7) return nullptr;
  size = (size + 7) & ~static_cast<size_t>(7);
  if (size <= kArenaRecordRoom) return AllocInSlowPath(a, size);
  // A value larger than a chunk gets a large block of its own; the chunk
  // being cut stays in use.
  return NewLargeBlock(a, size + sizeof(ArenaBlock));
}

TreeArena* ArenaOfRecord(const TreeProp* rec) {
  const uintptr_t chunk = reinterpret_cast<uintptr_t>(rec) & ~static_cast<uintptr_t>(kArenaChunkBytes - 1);
  TreeArena* a;
  memcpy(&a, reinterpret_cast<const void*>(chunk), sizeof a);
  return a;
}

bool ArenaNoteLoose(TreeProp* rec) {
  TreeArena* a = ArenaOfRecord(rec);
  if (a->loose_count == a->loose_capacity) {
    const uint64_t cap = a->loose_capacity != 0 ? 2ull * a->loose_capacity : 16;
    if (cap * sizeof(TreeProp*) > UINT32_MAX) return false;
    TreeProp** grown = static_cast<TreeProp**>(Alloc(static_cast<size_t>(cap * sizeof(TreeProp*))));
    if (grown == nullptr) return false;
    if (a->loose_count != 0) memcpy(grown, a->loose, a->loose_count * sizeof(TreeProp*));
    Release(a->loose);
    a->loose = grown;
    a->loose_capacity = static_cast<uint32_t>(cap);
  }
  a->loose[a->loose_count++] = rec;
  return true;
}

bool ArenaHasLoose(const TreeArena* a) { return a->loose_count != 0; }

bool ArenaHolds(const TreeArena* a, const void* block) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(block);
  for (const ArenaBlock* b = a->blocks; b != nullptr; b = b->prev) {
    const uintptr_t from = reinterpret_cast<uintptr_t>(b);
    if (p >= from && p - from < b->size) return true;
  }
  return false;
}

bool ArenaSealed(const TreeArena* a) { return a->sealed != 0; }

void ArenaAddNode(TreeArena* a) { ++a->nodes; }

void ArenaDropNode(TreeArena* a) {
  --a->nodes;
  if (a->nodes == 0 && a->sealed != 0) ReleaseArena(a);
}

void ArenaDroppingNodes(TreeArena* a, uint32_t count) {
  if (count == a->nodes) ReleaseLooseValues(a);
}

}  // namespace tree_internal
