// hostkit's heap: the blocks handed to the module (each behind a list
// header, so a foreign or freed block is refused) and allocation fault
// injection.
#include "hostkit/internal.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bit>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace hostkit {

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

// A slab: a bitmap with one bit per 8-byte unit of the slab, then blocks of
// every class back to back in the order they were first handed out (so the
// records a caller makes one after another lie together, whatever their
// sizes). Every block takes at least two units. A handed-out block has its
// first unit's bit set and the others clear, and the unit behind the newest
// block is set too, so a block's size is the distance to the next set bit
// (or to the slab's end). A freed block has every unit's bit set: its start
// stays marked for the block in front of it, and no unit of it reads as the
// start of a handed-out block (one whose next unit is clear). A freed block
// keeps its place and its class: it is handed out again only for that class.
struct SlabHeader {
  uint32_t start[64 * 1024 / 8 / 32];
};

namespace {

constexpr size_t kSlabBytes = 64 * 1024;
constexpr size_t kSlabUnits = kSlabBytes / 8;
constexpr size_t kFirstBlock = sizeof(SlabHeader);  // the units before it are never marked
static_assert(sizeof(SlabHeader) * 8 * 8 == kSlabBytes, "one bit per unit");
static_assert(kFirstBlock % 8 == 0, "blocks are 8-byte aligned");

// Slabs are cut from groups of this many, each mapped from the system's
// pages at a multiple of kSlabBytes: a slab's pages are taken when the slab
// is started (the group's later slabs take none yet) and every page goes
// back to the system with the host, instead of staying in the C heap.
constexpr uint32_t kSlabsPerGroup = 32;
constexpr size_t kGroupBytes = kSlabsPerGroup * kSlabBytes;

static_assert(offsetof(BlockHeader, owner_tag) + sizeof(uintptr_t) == sizeof(BlockHeader),
              "a large block's owner tag is the word in front of it");
static_assert(kSmallBlockMax % 8 == 0 && sizeof(void*) <= 8,
              "a freed small block holds the free list's link");

// Class of a small block: its size in 8-byte steps, at least two (a freed
// block is told from a handed-out one by its second unit's bit).
uint32_t SmallClass(uint32_t size) { return size <= 16 ? 2 : (size + 7) / 8; }

uintptr_t SlabBase(const void* p) {
  return reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(kSlabBytes - 1);
}

SlabHeader* SlabAt(const void* p) { return reinterpret_cast<SlabHeader*>(SlabBase(p)); }

size_t UnitOf(const void* p) { return (reinterpret_cast<uintptr_t>(p) & (kSlabBytes - 1)) / 8; }

bool TestBit(const uint32_t* bits, size_t u) { return (bits[u / 32] >> (u % 32)) & 1u; }
void SetBit(uint32_t* bits, size_t u) { bits[u / 32] |= 1u << (u % 32); }

// Sets (or clears) the bits of units [from, from + n).
void MarkUnits(uint32_t* bits, size_t from, size_t n, bool on) {
  while (n > 0) {
    const size_t at = from % 32;
    const size_t take = n < 32 - at ? n : 32 - at;
    const uint32_t mask = (take == 32 ? ~0u : ((1u << take) - 1)) << at;
    if (on) {
      bits[from / 32] |= mask;
    } else {
      bits[from / 32] &= ~mask;
    }
    from += take;
    n -= take;
  }
}

// The first start bit after unit u, or kSlabUnits. A block spans at most 32
// units, so this reads one or two words.
size_t NextStart(const SlabHeader* slab, size_t u) {
  size_t at = u + 1;
  if (at >= kSlabUnits) return kSlabUnits;
  size_t w = at / 32;
  uint32_t bits = slab->start[w] & (~0u << (at % 32));
  while (bits == 0) {
    if (++w == kSlabUnits / 32) return kSlabUnits;
    bits = slab->start[w];
  }
  return w * 32 + static_cast<size_t>(std::countr_zero(bits));
}

// Bytes of the block starting at unit u.
uint32_t BlockBytes(const SlabHeader* slab, size_t u) {
  return static_cast<uint32_t>((NextStart(slab, u) - u) * 8);
}

size_t TableSlot(uintptr_t base, size_t mask) {
  return static_cast<size_t>((static_cast<uint64_t>(base / kSlabBytes) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
}

void TablePut(std::vector<uintptr_t>& table, uintptr_t base) {
  const size_t mask = table.size() - 1;
  size_t i = TableSlot(base, mask);
  while (table[i] != 0) i = (i + 1) & mask;
  table[i] = base;
}

#if !defined(_WIN32) && defined(MADV_HUGEPAGE)
// Whether the system backs a region that asks for it with huge pages: the
// transparent huge page setting is "always" or "madvise". Read once.
bool HugePagesOffered() {
  static const bool offered = [] {
    FILE* f = ::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
    if (f == nullptr) return false;
    char line[128] = {};
    const bool read = ::fgets(line, sizeof line, f) != nullptr;
    ::fclose(f);
    return read && (::strstr(line, "[always]") != nullptr || ::strstr(line, "[madvise]") != nullptr);
  }();
  return offered;
}
#endif

// Large blocks of at least this many bytes ask for huge pages.
constexpr uint32_t kHugeBlockMin = 4 * 1024 * 1024;

// Groups from this one on (counted from the host's first) may take huge
// pages: a huge page is resident whole from its first touch, so the newest
// group can hold up to one unused huge page, and from here on that is at
// most an eighth of the heap.
constexpr size_t kFirstHugeGroup = 8;

// A fresh group of kGroupBytes at a multiple of kSlabBytes, or null. With
// `may_be_huge`, where the system offers huge pages, the group is aligned to
// its own size and asks for them: its blocks then cost one page fault and
// one TLB entry per 2 MiB instead of one per 4 KiB page (the pages of a
// large tree's blocks, first touched as it is built or loaded, are most of
// what the build and the load spend in the kernel). Otherwise its pages are
// plain and taken slab by slab.
char* MapGroup(bool may_be_huge) {
#ifdef _WIN32
  (void)may_be_huge;
  // Reservations start at the allocation granularity, 64 KiB everywhere.
  void* p = ::VirtualAlloc(nullptr, kGroupBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p != nullptr && reinterpret_cast<uintptr_t>(p) % kSlabBytes != 0) {
    ::VirtualFree(p, 0, MEM_RELEASE);
    return nullptr;
  }
  return static_cast<char*>(p);
#else
#ifdef MADV_HUGEPAGE
  const bool huge = may_be_huge && HugePagesOffered();
#else
  const bool huge = false;
  (void)may_be_huge;
#endif
  const size_t align = huge ? kGroupBytes : kSlabBytes;
  // The alignment more than needed, then the ends past the aligned run
  // unmapped.
  const size_t span = kGroupBytes + align;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  char* base = static_cast<char*>(p);
  char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(base) + align - 1) & ~(align - 1));
  char* end = start + kGroupBytes;
  if (start > base) ::munmap(base, static_cast<size_t>(start - base));
  if (base + span > end) ::munmap(end, static_cast<size_t>(base + span - end));
#ifdef MADV_HUGEPAGE
  if (huge) {
    ::madvise(start, kGroupBytes, MADV_HUGEPAGE);
    return start;
  }
#endif
#ifdef MADV_NOHUGEPAGE
  // Pages are taken one at a time as slabs fill, not a huge page at once.
  ::madvise(start, kGroupBytes, MADV_NOHUGEPAGE);
#endif
  return start;
#endif
}

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
// A large block that grows to kMappedGrowthMin bytes or more moves to pages
// mapped for it alone and from then on grows by remapping them. Blocks that
// grow by doubling (the image a save writes, in one block until the store
// takes it) otherwise move through the C heap, which copies them into fresh
// chunks wherever the old one is not at the heap's end and keeps the old
// chunks as holes that are still resident at the save's peak (5 bytes per
// value of a save of 100,000 values on five workers). Remapping copies
// nothing, takes a page only when it is first written, and the pages go
// back to the system when the block is freed. Blocks made once at their
// size stay in the C heap, which reuses them from save to save.
constexpr bool kMapGrowth = true;
#else
constexpr bool kMapGrowth = false;
#endif
constexpr uint32_t kMappedGrowthMin = 128 * 1024;
// Marks a mapped block's size; sizes are below 2^32, so on 64-bit systems,
// the only ones that map, the bit is free. None elsewhere.
constexpr size_t kMappedBit = kMapGrowth ? static_cast<size_t>(1) << (sizeof(size_t) * 8 - 1) : 0;

size_t BlockSize(const BlockHeader* header) { return header->size & ~kMappedBit; }

#if defined(__linux__) && UINTPTR_MAX > 0xFFFFFFFFu
// Bytes of the mapping that holds a block of `size` bytes behind its header.
size_t MappedBytes(size_t size) {
  static const size_t page = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(4096);
  }();
  return (sizeof(BlockHeader) + size + page - 1) / page * page;
}

// The block's header in a mapping of its own, or in a remapped one (the old
// mapping is then gone); null when the system has no room.
BlockHeader* MapBlock(BlockHeader* mapped, size_t old_size, size_t size) {
  void* p = mapped != nullptr
                ? ::mremap(mapped, MappedBytes(old_size), MappedBytes(size), MREMAP_MAYMOVE)
                : ::mmap(nullptr, MappedBytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<BlockHeader*>(p);
}

void UnmapBlock(BlockHeader* header) { ::munmap(header, MappedBytes(BlockSize(header))); }
#else
BlockHeader* MapBlock(BlockHeader*, size_t, size_t) { return nullptr; }
void UnmapBlock(BlockHeader*) {}
#endif

void UnmapGroup(void* group) {
#ifdef _WIN32
  ::VirtualFree(group, 0, MEM_RELEASE);
#else
  ::munmap(group, kGroupBytes);
#endif
}

}  // namespace

void Host::ReleaseSlabs() {
  for (void* group : slabs_) UnmapGroup(group);
  slabs_.clear();
  slab_table_.clear();
  slab_count_ = 0;
  group_next_ = nullptr;
  group_left_ = 0;
  for (void*& head : small_free_) head = nullptr;
  bump_next_ = bump_end_ = nullptr;
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

SlabHeader* Host::SlabOf(const void* block) const {
  if (slab_table_.empty()) return nullptr;
  const uintptr_t base = SlabBase(block);
  const size_t mask = slab_table_.size() - 1;
  for (size_t i = TableSlot(base, mask);; i = (i + 1) & mask) {
    if (slab_table_[i] == base) return reinterpret_cast<SlabHeader*>(base);
    if (slab_table_[i] == 0) return nullptr;
  }
}

bool Host::AddSlab() {
  // No exception may reach the module: every container step that may throw
  // comes first, and a refused one fails the allocation.
  try {
    if ((slab_count_ + 1) * 2 > slab_table_.size()) {
      std::vector<uintptr_t> grown(slab_table_.empty() ? 64 : slab_table_.size() * 2, 0);
      for (uintptr_t base : slab_table_) {
        if (base != 0) TablePut(grown, base);
      }
      slab_table_.swap(grown);
    }
    if (group_left_ == 0) slabs_.reserve(slabs_.size() + 1);
  } catch (...) {
    return false;
  }
  if (group_left_ == 0) {
    char* group = MapGroup(slabs_.size() + 1 >= kFirstHugeGroup);
    if (!group) return false;
    slabs_.push_back(group);
    group_next_ = group;
    group_left_ = kSlabsPerGroup;
  }
  // The unused end of the slab being left becomes a free block of its size.
  // A single unit stays unused: marked as a start that no block owns, it
  // ends the block in front of it and is never taken back.
  const size_t tail = static_cast<size_t>(bump_end_ - bump_next_);
  if (tail >= 16) {
    const uint32_t c = static_cast<uint32_t>(tail / 8);
    MarkUnits(SlabAt(bump_next_)->start, UnitOf(bump_next_), c, true);
    ::memcpy(bump_next_, &small_free_[c], sizeof(void*));
    small_free_[c] = bump_next_;
  }
  char* slab = group_next_;
  group_next_ += kSlabBytes;
  --group_left_;
#if defined(MADV_POPULATE_WRITE)
  // A started slab is handed out front to back, so its pages are taken in
  // one call rather than by a page fault each (a tree of 100,000 values
  // builds about 8% faster). On a kernel without the call the pages are
  // faulted in one by one as they are first written.
  ::madvise(slab, kSlabBytes, MADV_POPULATE_WRITE);
#endif
  ::memset(slab, 0, sizeof(SlabHeader));
  TablePut(slab_table_, reinterpret_cast<uintptr_t>(slab));
  ++slab_count_;
  bump_next_ = slab + kFirstBlock;
  bump_end_ = slab + kSlabBytes;
  SetBit(SlabAt(slab)->start, UnitOf(bump_next_));
  return true;
}

// The two common cases in line: a freed block of the class, or room at the
// end of the newest slab with more than the block (so the unit behind it is
// in the slab and gets its start bit).
inline void* Host::NewSmallBlock(uint32_t size) {
  const uint32_t c = SmallClass(size);
  char* block = static_cast<char*>(small_free_[c]);
  if (block) {
    void* next = nullptr;
    ::memcpy(&next, block, sizeof next);
    small_free_[c] = next;
    // Handed out again: only its first unit stays marked.
    MarkUnits(SlabAt(block)->start, UnitOf(block) + 1, c - 1, false);
    ++live_blocks_;
    return block;
  }
  const size_t step = static_cast<size_t>(c) * 8;
  if (static_cast<size_t>(bump_end_ - bump_next_) <= step) return NewSmallBlockFromSlab(size);
  block = bump_next_;
  bump_next_ += step;
  // The block's own start bit is set; mark where it ends.
  SetBit(SlabAt(block)->start, UnitOf(bump_next_));
  ++live_blocks_;
  return block;
}

// A block that takes the rest of the newest slab, or one from a fresh slab.
void* Host::NewSmallBlockFromSlab(uint32_t size) {
  const uint32_t c = SmallClass(size);
  const size_t step = static_cast<size_t>(c) * 8;
  if (static_cast<size_t>(bump_end_ - bump_next_) < step && !AddSlab()) return nullptr;
  char* block = bump_next_;
  bump_next_ += step;
  if (bump_next_ < bump_end_) SetBit(SlabAt(block)->start, UnitOf(bump_next_));
  ++live_blocks_;
  return block;
}

void Host::ReleaseSmallBlock(void* block) {
  if (check_blocks_) checked_blocks_.erase(block);
  SlabHeader* slab = SlabAt(block);
  const size_t u = UnitOf(block);
  const uint32_t c = BlockBytes(slab, u) / 8;
  MarkUnits(slab->start, u + 1, c - 1, true);  // a second free of it is refused
  ::memcpy(block, &small_free_[c], sizeof(void*));
  small_free_[c] = block;
  --live_blocks_;
}

Host::BlockKind Host::KindOf(const void* block, uint32_t* size) {
  if (check_blocks_ && checked_blocks_.find(block) == checked_blocks_.end()) return BlockKind::kNone;
  if (const SlabHeader* slab = SlabOf(block)) {
    // Only the start of a handed-out block of the slab counts: a marked unit
    // whose next unit is not, short of what the newest slab has not handed
    // out yet.
    const uintptr_t at = reinterpret_cast<uintptr_t>(block) & (kSlabBytes - 1);
    if (at % 8 != 0 || at < kFirstBlock) return BlockKind::kNone;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(block);
    if (addr >= reinterpret_cast<uintptr_t>(bump_next_) && addr < reinterpret_cast<uintptr_t>(bump_end_)) {
      return BlockKind::kNone;
    }
    const size_t u = at / 8;
    if (u + 1 >= kSlabUnits || !TestBit(slab->start, u) || TestBit(slab->start, u + 1)) {
      return BlockKind::kNone;
    }
    *size = BlockBytes(slab, u);
    return BlockKind::kSmall;
  }
  // A large block's owner tag is the word right in front of it; read it
  // bytewise, since a small block of another host is only 8-byte aligned.
  uintptr_t owner = 0;
  ::memcpy(&owner, static_cast<const char*>(block) - sizeof owner, sizeof owner);
  if (owner != OwnerTag()) return BlockKind::kNone;
  const auto* header = static_cast<const BlockHeader*>(block) - 1;
  *size = static_cast<uint32_t>(BlockSize(header));
  return BlockKind::kLarge;
}

void* Host::NewBlock(uint32_t size) {
  const bool small = size <= kSmallBlockMax;
  void* block = small ? NewSmallBlock(size) : NewLargeBlock(size);
  if (block && check_blocks_) {
    // No exception may reach the module: a full lookup table fails the
    // allocation instead (releasing erases nothing it did not insert).
    try {
      checked_blocks_.insert(block);
    } catch (...) {
      if (small) {
        ReleaseSmallBlock(block);
      } else {
        ReleaseBlock(static_cast<BlockHeader*>(block) - 1);
      }
      return nullptr;
    }
  }
  return block;
}

uint32_t Host::Impl::Alloc(HostObject* self, void** out, uint32_t size) {
  if (out) *out = nullptr;
  KitObject* o = Obj(self);
  if (!o) return kHostErrBadObject;
  if (!out) return ERR_BAD_PARAMETER;
  Host* h = o->h.host;
  if (h->ShouldFailAlloc()) return ERR_NO_MEMORY;
  // Without the lookup table a small block is the short path in line.
  void* p = !h->check_blocks_ && size <= kSmallBlockMax ? h->NewSmallBlock(size) : h->NewBlock(size);
  if (!p) return ERR_NO_MEMORY;
  *out = p;
  return 0;
}

void* Host::NewLargeBlock(uint32_t size) {
  auto* header = static_cast<BlockHeader*>(::malloc(sizeof(BlockHeader) + size));
  if (!header) return nullptr;
#if !defined(_WIN32) && defined(MADV_HUGEPAGE)
  // A block this large is one a caller fills front to back (the tree
  // engine's load arenas ask for them only past 16 MiB, so the unused part
  // of its newest huge page stays a small share): the 2 MiB-aligned part
  // of it asks for huge pages, as the slab groups of a large heap do.
  if (size >= kHugeBlockMin && HugePagesOffered()) {
    const uintptr_t from = (reinterpret_cast<uintptr_t>(header + 1) + kGroupBytes - 1) & ~(kGroupBytes - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(header + 1) + size) & ~(kGroupBytes - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  }
#endif
  header->size = size;
  header->owner_tag = OwnerTag();
  header->prev = &blocks_;
  header->next = blocks_.next;
  blocks_.next->prev = header;
  blocks_.next = header;
  ++live_blocks_;
  return header + 1;
}

// Resizes in place where the C heap can, or by remapping a mapped block;
// a block that grows past kMappedGrowthMin moves to a mapping of its own
// (see kMapGrowth). The block may move. Null when no room: the old block is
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
  const size_t old_size = BlockSize(header);
  const bool mapped = (header->size & kMappedBit) != 0;
  BlockHeader* grown = nullptr;
  size_t mark = 0;
  if (mapped) {
    grown = MapBlock(header, old_size, size);
    if (!grown) return nullptr;
    mark = kMappedBit;
  } else if (kMapGrowth && size >= kMappedGrowthMin && size > old_size &&
             (grown = MapBlock(nullptr, 0, size)) != nullptr) {
    ::memcpy(grown + 1, header + 1, old_size);
    ::free(header);
    mark = kMappedBit;
  } else {
    grown = static_cast<BlockHeader*>(::realloc(header, sizeof(BlockHeader) + size));
    if (!grown) return nullptr;
  }
  grown->size = size | mark;
  grown->owner_tag = OwnerTag();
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
  if ((header->size & kMappedBit) != 0) {
    UnmapBlock(header);
  } else {
    ::free(header);
  }
}

// Distinguishes this host's blocks from another host's and from freed ones.
uintptr_t Host::OwnerTag() const {
  return reinterpret_cast<uintptr_t>(this) ^ static_cast<uintptr_t>(0x5EC0B10Cu);
}

void Host::FailNthAllocation(uint64_t nth, bool and_after) {
  fail_at_ = nth ? alloc_count_ + nth : 0;
  fail_after_ = and_after;
}

bool Host::FailThisAlloc() const {
  if (alloc_count_ == fail_at_) return true;
  return fail_after_ && alloc_count_ > fail_at_;
}

}  // namespace hostkit
