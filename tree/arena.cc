// Load arenas: nodes and cells cut one behind another from large blocks.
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

struct TreeArena {
  uint8_t* next;        // free room of the newest large block
  uint8_t* end;
  ArenaBlock* blocks;   // newest first
  uint32_t grow;        // bytes of the next large block
  size_t taken;         // bytes of all its large blocks
  uint32_t nodes;       // live nodes made in the arena
  int sealed;
};

namespace {

// The first large block is small, so a small load stays small; each one
// after doubles up to 1 MiB, so a large load takes few blocks and the
// unused end of the newest (untouched, so not resident with plain pages)
// stays small. Past 16 MiB the blocks take 8 MiB, which a host may back
// with huge pages (fewer page faults; a huge page is resident whole, and
// beyond 16 MiB one unused is at most an eighth of the arena).
constexpr uint32_t kFirstBlockBytes = 64 * 1024;
constexpr uint32_t kPlainBlockBytes = 1024 * 1024;
constexpr uint32_t kLargeBlockBytes = 8 * 1024 * 1024;
constexpr size_t kLargeBlocksFrom = 16 * 1024 * 1024;

uint8_t* NewLargeBlock(TreeArena* a, size_t bytes) {
  ArenaBlock* b = static_cast<ArenaBlock*>(Alloc(bytes));
  if (b == nullptr) return nullptr;
  b->prev = a->blocks;
  b->size = static_cast<uint32_t>(bytes);
  a->blocks = b;
  a->taken += bytes;
  return reinterpret_cast<uint8_t*>(b) + sizeof(ArenaBlock);
}

void ReleaseArena(TreeArena* a) {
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
  a->next = a->end = nullptr;
  a->blocks = nullptr;
  a->grow = kFirstBlockBytes;
  a->taken = 0;
  a->nodes = 0;
  a->sealed = 0;
  return a;
}

void TreeArenaSeal(TreeArena* arena) {
  if (arena == nullptr) return;
  arena->sealed = 1;
  arena->next = arena->end = nullptr;
  if (arena->nodes == 0) ReleaseArena(arena);
}

namespace tree_internal {

TreeArena* OpenArenaOf(const TreeNode* node) {
  TreeArena* a = ArenaOf(node);
  return a != nullptr && a->sealed == 0 ? a : nullptr;
}

void* AllocIn(TreeArena* a, size_t size) {
  if (a == nullptr) return Alloc(size);
  if (size == 0 || size > UINT32_MAX - sizeof(ArenaBlock) - 7) return nullptr;
  size = (size + 7) & ~static_cast<size_t>(7);
  if (size <= static_cast<size_t>(a->end - a->next)) {
    uint8_t* p = a->next;
    a->next += size;
    return p;
  }
  // A block larger than a growth step gets a large block of its own; the
  // room left in the newest stays in use.
  if (size + sizeof(ArenaBlock) > a->grow) return NewLargeBlock(a, size + sizeof(ArenaBlock));
  uint8_t* room = NewLargeBlock(a, a->grow);
  if (room == nullptr) return nullptr;
  a->next = room + size;
  a->end = room + (a->grow - sizeof(ArenaBlock));
  if (a->grow < kPlainBlockBytes) {
    a->grow *= 2;
  } else if (a->taken >= kLargeBlocksFrom) {
    a->grow = kLargeBlockBytes;
  }
  return room;
}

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

}  // namespace tree_internal
