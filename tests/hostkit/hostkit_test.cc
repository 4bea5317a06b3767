// hostkit seen from the module's side: every call goes through the tables of
// velmar/host_api.h, as module code would make it.
#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <vector>

#include "velmar/host_api.h"
#include "hostkit/hostkit.h"

namespace {

using hostkit::Host;
using hostkit::StoreOp;

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/hostkit_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const char* name) const { return path_ + "/" + name; }
  size_t EntryCount() const {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(path_),
                                             std::filesystem::directory_iterator()));
  }

 private:
  std::string path_;
};

// A file store on a file holding "old image"; with `gone` the file is
// removed once the store is made, as when an image goes missing under it.
HostObject* StoreOnOldImage(Host& host, const std::string& path, uint32_t mode, bool gone) {
  std::ofstream(path, std::ios::binary) << "old image";
  HostObject* s = host.CreateFileStore(path, mode);
  if (gone) std::filesystem::remove(path);
  return s;
}

// Opens a store the way the module does: child of `parent`, name, mode,
// access, create-done.
uint32_t OpenNamedStore(HostObject* parent, const std::string& name, uint32_t mode,
                        uint32_t access, HostObject** out) {
  uint32_t rc = HostCreateChild(parent, out, INTERFACE_STORE, PLUGIN_STORE);
  if (ResultFailed(rc)) return rc;
  if (ResultFailed(rc = HostSetString(*out, STORE_NAME, name.c_str()))) return rc;
  if (ResultFailed(rc = HostSetDword(*out, STORE_OPEN_MODE, mode))) return rc;
  if (ResultFailed(rc = HostSetDword(*out, STORE_ACCESS, access))) return rc;
  return HostCreateDone(*out);
}

// Both heaps (the unchecked one hands small blocks out on a shorter path)
// fail exactly the allocation asked for, count it, and leave nothing live.
TEST(HostkitMemory, FailedAllocationLeavesNullAndOthersStillWork) {
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "checked heap" : "unchecked heap");
    Host host(checked);
    void* a = reinterpret_cast<void*>(1);
    host.FailNthAllocation(2);
    const uint64_t before = host.allocation_count();
    EXPECT_EQ(HostAlloc(host.root(), &a, 16), 0u);
    ASSERT_NE(a, nullptr);
    void* b = reinterpret_cast<void*>(1);
    EXPECT_EQ(HostAlloc(host.root(), &b, 16), ERR_NO_MEMORY);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(host.live_blocks(), 1u);
    void* c = nullptr;
    EXPECT_EQ(HostAlloc(host.root(), &c, 16), 0u);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(host.allocation_count(), before + 3);
    // With `and_after`, the chosen one and every later one fail, small or large.
    host.FailNthAllocation(2, /*and_after=*/true);
    void* d = nullptr;
    EXPECT_EQ(HostAlloc(host.root(), &d, 24), 0u);
    for (uint32_t size : {8u, 24u, 100000u}) {
      void* e = reinterpret_cast<void*>(1);
      EXPECT_EQ(HostAlloc(host.root(), &e, size), ERR_NO_MEMORY) << size;
      EXPECT_EQ(e, nullptr);
    }
    host.FailNthAllocation(0);
    void* f = nullptr;
    EXPECT_EQ(HostAlloc(host.root(), &f, 24), 0u);
    for (void* block : {a, c, d, f}) EXPECT_EQ(HostFree(host.root(), block), 0u);
    EXPECT_EQ(host.live_blocks(), 0u);
  }
}

TEST(HostkitMemory, ReallocKeepsContentsAndFailureKeepsOldBlock) {
  Host host;
  void* p = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &p, nullptr, 4), 0u);
  memcpy(p, "abc", 4);
  void* q = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &q, p, 64), 0u);
  EXPECT_STREQ(static_cast<char*>(q), "abc");
  // A block that moved is no longer live at its old place.
  if (q != p) {
    EXPECT_EQ(HostFree(host.root(), p), hostkit::kHostErrBadBlock);
  }
  // Growing a large block keeps every byte.
  std::vector<uint8_t> pattern(1 << 20);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7);
  void* big = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &big, nullptr, static_cast<uint32_t>(pattern.size())), 0u);
  memcpy(big, pattern.data(), pattern.size());
  void* bigger = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &bigger, big, 8u << 20), 0u);
  EXPECT_EQ(memcmp(bigger, pattern.data(), pattern.size()), 0);
  // A block that has grown large grows and shrinks again in place or by
  // moving, keeping its bytes, and a refused growth leaves it as it was.
  memset(static_cast<uint8_t*>(bigger) + pattern.size(), 0x5A, (8u << 20) - pattern.size());
  void* biggest = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &biggest, bigger, 24u << 20), 0u);
  EXPECT_EQ(memcmp(biggest, pattern.data(), pattern.size()), 0);
  EXPECT_EQ(static_cast<uint8_t*>(biggest)[(8u << 20) - 1], 0x5A);
  host.FailNthAllocation(1);
  void* refused = reinterpret_cast<void*>(1);
  EXPECT_EQ(HostRealloc(host.root(), &refused, biggest, 32u << 20), ERR_NO_MEMORY);
  EXPECT_EQ(memcmp(biggest, pattern.data(), pattern.size()), 0);
  void* smaller = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &smaller, biggest, 300000), 0u);
  EXPECT_EQ(memcmp(smaller, pattern.data(), 300000), 0);
  EXPECT_EQ(host.live_blocks(), 2u);
  EXPECT_EQ(HostFree(host.root(), smaller), 0u);
  host.FailNthAllocation(1);
  void* r = reinterpret_cast<void*>(1);
  EXPECT_EQ(HostRealloc(host.root(), &r, q, 128), ERR_NO_MEMORY);
  EXPECT_EQ(r, nullptr);
  EXPECT_STREQ(static_cast<char*>(q), "abc");  // still owned, still intact
  EXPECT_EQ(HostFree(host.root(), q), 0u);
  EXPECT_EQ(host.live_blocks(), 0u);
}

// Small blocks come from the host's slabs, large ones from the C heap; in
// the unchecked heap the word in front of a block still tells a live block
// of this host from a freed one, and sizes on both sides of the boundary
// keep their bytes through reallocation.
TEST(HostkitMemory, SmallAndLargeBlocksKeepContentsAndRefuseASecondFree) {
  for (bool checked : {false, true}) {
    Host host(checked);
    std::vector<void*> blocks;
    for (uint32_t size : {0u, 1u, 8u, 255u, 256u, 257u, 5000u}) {
      void* p = nullptr;
      ASSERT_EQ(HostAlloc(host.root(), &p, size), 0u);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
      memset(p, static_cast<int>(size & 0xFF), size);
      void* q = nullptr;
      ASSERT_EQ(HostRealloc(host.root(), &q, p, size + 300), 0u);
      for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(static_cast<uint8_t*>(q)[i], size & 0xFF);
      blocks.push_back(q);
    }
    EXPECT_EQ(host.live_blocks(), blocks.size());
    void* small = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &small, 24), 0u);
    EXPECT_EQ(HostFree(host.root(), small), 0u);
    EXPECT_EQ(HostFree(host.root(), small), hostkit::kHostErrBadBlock);  // already freed
    void* again = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &again, 24), 0u);  // the freed block is reused
    EXPECT_EQ(again, small);
    EXPECT_EQ(HostFree(host.root(), again), 0u);
    // What is left goes with the host (the sanitizer build would see a leak).
    EXPECT_EQ(HostFree(host.root(), blocks[0]), 0u);
    EXPECT_EQ(host.live_blocks(), blocks.size() - 1);
  }
}

// Every small size class, more blocks of one class than a slab holds, and a
// run of mixed sizes that leaves slab ends unused: blocks never overlap,
// each keeps its bytes until freed (and again when the freed places are
// handed out a second time), and only the start of a live block is taken
// back (not a pointer into one, nor a freed one).
TEST(HostkitMemory, SmallBlocksOfEveryClassAcrossManySlabs) {
  Host host(/*check_blocks=*/false);
  struct Held {
    uint8_t* p;
    uint32_t size;
  };
  std::vector<Held> held;
  auto take = [&](uint32_t size) {
    void* p = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &p, size), 0u);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    memset(p, static_cast<int>(held.size() * 31 + 7), size);
    held.push_back({static_cast<uint8_t*>(p), size});
  };
  auto check = [&] {
    for (size_t i = 0; i < held.size(); ++i) {
      for (uint32_t j = 0; j < held[i].size; ++j)
        ASSERT_EQ(held[i].p[j], static_cast<uint8_t>(i * 31 + 7)) << "block " << i;
    }
  };
  auto take_mixed = [&] {
    for (uint32_t i = 0; i < 4000; ++i) take((i * 37) % (hostkit::kSmallBlockMax + 1));
  };
  for (uint32_t size = 0; size <= hostkit::kSmallBlockMax; ++size) take(size);
  for (int i = 0; i < 20000; ++i) take(16);
  take_mixed();
  check();
  // Freed places (of every size, slab ends included) handed out again.
  for (size_t i = held.size() - 4000; i < held.size(); ++i) ASSERT_EQ(HostFree(host.root(), held[i].p), 0u);
  held.resize(held.size() - 4000);
  take_mixed();
  check();
  const Held last = held.back();
  EXPECT_EQ(HostFree(host.root(), last.p + 8), hostkit::kHostErrBadBlock);  // inside a block
  EXPECT_EQ(host.live_blocks(), held.size());
  for (const Held& h : held) ASSERT_EQ(HostFree(host.root(), h.p), 0u);
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_EQ(HostFree(host.root(), held[300].p), hostkit::kHostErrBadBlock);
  EXPECT_EQ(HostFree(host.root(), last.p), hostkit::kHostErrBadBlock);
}

// A heap past 16 MiB takes its later groups with huge pages where the
// system offers them (aligned to 2 MiB): blocks there are told apart,
// keep their bytes and go back like any other.
TEST(HostkitMemory, HeapPastTheHugePageThresholdKeepsEveryBlock) {
  Host host(/*check_blocks=*/false);
  constexpr uint32_t kBlocks = 80000;  // 20 MB of 256-byte blocks: ten groups
  std::vector<uint8_t*> held;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    void* p = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &p, hostkit::kSmallBlockMax), 0u);
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(i);
    b[hostkit::kSmallBlockMax - 1] = static_cast<uint8_t>(i >> 8);
    held.push_back(b);
  }
  for (uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_EQ(held[i][0], static_cast<uint8_t>(i)) << i;
    ASSERT_EQ(held[i][hostkit::kSmallBlockMax - 1], static_cast<uint8_t>(i >> 8)) << i;
  }
  EXPECT_EQ(HostFree(host.root(), held.back() + 8), hostkit::kHostErrBadBlock);
  for (uint8_t* b : held) ASSERT_EQ(HostFree(host.root(), b), 0u);
  EXPECT_EQ(host.live_blocks(), 0u);
  EXPECT_EQ(HostFree(host.root(), held.back()), hostkit::kHostErrBadBlock);
}

// Blocks handed out one after another lie back to back whatever their
// sizes (so records made together are read together); a freed block is
// handed out again only for its own size class.
TEST(HostkitMemory, SmallBlocksFollowEachOtherAndKeepTheirClass) {
  Host host(/*check_blocks=*/false);
  const uint32_t sizes[] = {16, 20, 40, 8, 256, 1, 24};
  std::vector<uint8_t*> p;
  for (uint32_t size : sizes) {
    void* b = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &b, size), 0u);
    p.push_back(static_cast<uint8_t*>(b));
  }
  for (size_t i = 1; i < p.size(); ++i) {
    const uint32_t prev = sizes[i - 1] <= 16 ? 16 : (sizes[i - 1] + 7) / 8 * 8;
    EXPECT_EQ(p[i], p[i - 1] + prev) << "block " << i;
  }
  ASSERT_EQ(HostFree(host.root(), p[2]), 0u);  // 40 bytes
  void* other = nullptr;
  ASSERT_EQ(HostAlloc(host.root(), &other, 32), 0u);
  EXPECT_NE(other, p[2]);
  void* same = nullptr;
  ASSERT_EQ(HostAlloc(host.root(), &same, 33), 0u);
  EXPECT_EQ(same, p[2]);
}

// Only the start of a handed-out block is taken back: never a unit inside
// a live or a freed block, nor the place behind the newest block. Blocks of
// every size run across slab ends (where a block may take the slab's last
// unit with it); every other one is freed, then all are handed out again.
TEST(HostkitMemory, OnlyStartsOfHandedOutBlocksAreTakenBack) {
  Host host(/*check_blocks=*/false);
  struct Held {
    uint8_t* p;
    uint32_t size;
    bool live;
  };
  std::vector<Held> held;
  auto take = [&](uint32_t size) {
    void* p = nullptr;
    ASSERT_EQ(HostAlloc(host.root(), &p, size), 0u);
    memset(p, 0x5A, size);
    held.push_back({static_cast<uint8_t*>(p), size, true});
  };
  // Every interior unit, and the start of a freed block, is refused; the
  // refusals change nothing (the live count and the bytes stay).
  auto sweep = [&] {
    for (const Held& h : held) {
      const uint32_t units = h.size <= 16 ? 2 : (h.size + 7) / 8;
      for (uint32_t k = h.live ? 1 : 0; k < units; ++k) {
        ASSERT_EQ(HostFree(host.root(), h.p + 8 * k), hostkit::kHostErrBadBlock) << h.size << " +" << k;
      }
    }
  };
  for (int round = 0; round < 2; ++round) {
    for (uint32_t i = 0; i < 3000; ++i) take((i * 53) % (hostkit::kSmallBlockMax + 1));
    const Held& newest = held.back();
    EXPECT_EQ(HostFree(host.root(), newest.p + (newest.size <= 16 ? 16 : (newest.size + 7) / 8 * 8)),
              hostkit::kHostErrBadBlock);
    for (size_t i = 0; i < held.size(); i += 2) {
      if (!held[i].live) continue;
      ASSERT_EQ(HostFree(host.root(), held[i].p), 0u);
      held[i].live = false;
    }
    sweep();
    EXPECT_EQ(host.live_blocks(), held.size() / 2);
    for (const Held& h : held) {
      if (!h.live) continue;
      for (uint32_t j = 0; j < h.size; ++j) ASSERT_EQ(h.p[j], 0x5A);
    }
    std::erase_if(held, [](const Held& h) { return !h.live; });
  }
  for (const Held& h : held) ASSERT_EQ(HostFree(host.root(), h.p), 0u);
  for (Held& h : held) h.live = false;
  sweep();
  EXPECT_EQ(host.live_blocks(), 0u);
}

TEST(HostkitMemory, FreeOfForeignBlockIsRefusedAndNullIsAccepted) {
  Host host;
  int local = 0;
  EXPECT_EQ(HostFree(host.root(), &local), hostkit::kHostErrBadBlock);
  EXPECT_EQ(HostFree(host.root(), nullptr), 0u);
}

// The fast (unchecked) heap still counts blocks, keeps contents across a
// realloc, refuses a block another host handed out, and frees what is left
// when the host goes away (the leak would show under the sanitizer build).
TEST(HostkitMemory, UncheckedHeapCountsBlocksAndRefusesAnotherHostsBlock) {
  Host other(/*check_blocks=*/false);
  void* foreign = nullptr;
  ASSERT_EQ(HostAlloc(other.root(), &foreign, 8), 0u);

  Host host(/*check_blocks=*/false);
  void* p = nullptr;
  ASSERT_EQ(HostAlloc(host.root(), &p, 4), 0u);
  ::memcpy(p, "xyz", 4);
  void* q = nullptr;
  ASSERT_EQ(HostRealloc(host.root(), &q, p, 4096), 0u);
  EXPECT_STREQ(static_cast<char*>(q), "xyz");
  EXPECT_EQ(host.live_blocks(), 1u);
  EXPECT_EQ(HostFree(host.root(), foreign), hostkit::kHostErrBadBlock);
  EXPECT_EQ(other.live_blocks(), 1u);
  void* leaked = nullptr;
  ASSERT_EQ(HostAlloc(host.root(), &leaked, 16), 0u);
  EXPECT_EQ(host.live_blocks(), 2u);
  EXPECT_EQ(HostFree(host.root(), q), 0u);
  EXPECT_EQ(host.live_blocks(), 1u);
}

TEST(HostkitStore, MemoryStoreWriteDropsBytesBeyondNewImage) {
  Host host;
  HostObject* s = host.CreateMemoryStore({1, 2, 3, 4, 5, 6});
  const uint8_t img[] = {9, 8};
  ASSERT_EQ(StoreWrite(s, 0, img, 2), 0u);
  EXPECT_EQ(*host.StoreBytes(s), (std::vector<uint8_t>{9, 8}));
  ASSERT_EQ(StoreWrite(s, 4, img, 2), 0u);  // gap is zero-filled
  EXPECT_EQ(*host.StoreBytes(s), (std::vector<uint8_t>{9, 8, 0, 0, 9, 8}));
  uint64_t size = 0;
  EXPECT_EQ(StoreGetSize(s, &size), 0u);
  EXPECT_EQ(size, 6u);
  uint8_t buf[8] = {};
  uint32_t got = 0;
  EXPECT_EQ(StoreRead(s, &got, 3, buf, 8), 0u);
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(buf[1], 9);
}

TEST(HostkitStore, WriteNeedsWriteAccess) {
  Host host;
  HostObject* s = nullptr;
  ASSERT_EQ(OpenNamedStore(host.root(), "mem:a", STORE_OPEN_CREATE, STORE_ACCESS_READ, &s), 0u);
  const uint8_t img[] = {1};
  EXPECT_EQ(StoreWrite(s, 0, img, 1), hostkit::kHostErrAccessDenied);
  ASSERT_EQ(HostSetDword(s, STORE_ACCESS, STORE_ACCESS_READ | STORE_ACCESS_WRITE), 0u);
  EXPECT_EQ(StoreWrite(s, 0, img, 1), 0u);
  EXPECT_EQ(*host.NamedStoreBytes("mem:a"), std::vector<uint8_t>{1});
}

TEST(HostkitStore, OpenModes) {
  TempDir dir;
  struct Case {
    const char* name;
    bool exists;
    uint32_t mode;
    uint32_t expect;
  } cases[] = {
      {"f_missing_open", false, STORE_OPEN_EXISTING, ERR_STORE_UNAVAILABLE},
      {"f_missing_create", false, STORE_OPEN_CREATE, 0},
      {"f_existing_open", true, STORE_OPEN_EXISTING, 0},
      {"f_existing_create", true, STORE_OPEN_CREATE, 0},
      {"f_bad_mode", true, 3, ERR_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Host host;
    std::string path = dir.File(c.name);
    if (c.exists) std::ofstream(path, std::ios::binary) << "old";
    HostObject* s = nullptr;
    EXPECT_EQ(OpenNamedStore(host.root(), path, c.mode, STORE_ACCESS_READ, &s), c.expect);
    if (c.expect == 0) {
      uint64_t size = 99;
      EXPECT_EQ(StoreGetSize(s, &size), 0u);
      EXPECT_EQ(size, c.exists ? 3u : 0u);  // mode 7 keeps an existing image until a write
    }
  }
  Host host;
  HostObject* s = nullptr;
  EXPECT_EQ(OpenNamedStore(host.root(), "mem:none", STORE_OPEN_EXISTING, 1, &s),
            ERR_STORE_UNAVAILABLE);
}

TEST(HostkitStore, FileWriteReplacesWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir.File("img");
  std::ofstream(path, std::ios::binary) << "a much longer previous image";
  Host host;
  HostObject* s = host.CreateFileStore(path, STORE_OPEN_EXISTING);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(StoreWrite(s, 0, "new", 3), 0u);
  EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{'n', 'e', 'w'}));
  EXPECT_EQ(dir.EntryCount(), 1u);
}

// A write from the start goes straight to the file without reading it; one
// further in keeps the old bytes before it. A file that went missing is
// written again only by a store that may create it.
TEST(HostkitStore, FileWritesFromStartAndFurtherIn) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t mode;
    bool remove_first;
    uint32_t offset;
    uint32_t expect;
    const char* after;  // file contents afterwards; null: no file
  } cases[] = {
      {"start", STORE_OPEN_EXISTING, false, 0, 0, "new"},
      {"further_in", STORE_OPEN_EXISTING, false, 2, 0, "olnew"},
      {"start_missing", STORE_OPEN_EXISTING, true, 0, ERR_STORE_UNAVAILABLE, nullptr},
      {"further_in_missing", STORE_OPEN_EXISTING, true, 2, ERR_STORE_UNAVAILABLE, nullptr},
      {"start_missing_create", STORE_OPEN_CREATE, true, 0, 0, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    Host host;
    HostObject* s = StoreOnOldImage(host, path, c.mode, c.remove_first);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StoreWrite(s, c.offset, "new", 3), c.expect);
    if (c.after) {
      const std::string want = c.after;
      EXPECT_EQ(ReadAll(path), std::vector<uint8_t>(want.begin(), want.end()));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
      EXPECT_EQ(host.last_system_error().sys_errno, ENOENT);
    }
  }
}

// A file store reads the asked range of the file; past its end it reads
// nothing, and a missing file is an error unless the store may create it.
TEST(HostkitStore, FileReadsTheAskedRange) {
  TempDir dir;
  struct Case {
    const char* name;
    uint32_t mode;
    bool exists;
    uint64_t offset;
    uint32_t size;
    uint32_t short_by;
    uint32_t expect;
    const char* got;
  } cases[] = {
      {"whole", STORE_OPEN_EXISTING, true, 0, 9, 0, 0, "old image"},
      {"middle", STORE_OPEN_EXISTING, true, 4, 3, 0, 0, "ima"},
      {"past_the_end", STORE_OPEN_EXISTING, true, 6, 20, 0, 0, "age"},
      {"at_the_end", STORE_OPEN_EXISTING, true, 9, 4, 0, 0, ""},
      {"beyond_4_gib", STORE_OPEN_EXISTING, true, uint64_t{1} << 32, 4, 0, 0, ""},
      {"short", STORE_OPEN_EXISTING, true, 0, 9, 2, 0, "old ima"},
      {"missing", STORE_OPEN_EXISTING, false, 0, 9, 0, ERR_STORE_UNAVAILABLE, ""},
      {"missing_create", STORE_OPEN_CREATE, false, 0, 9, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    Host host;
    HostObject* s = StoreOnOldImage(host, path, c.mode, !c.exists);
    ASSERT_NE(s, nullptr);
    host.SetShortRead(c.short_by);
    std::vector<char> buf(32, '#');
    uint32_t got = 99;
    EXPECT_EQ(StoreRead(s, &got, c.offset, buf.data(), c.size), c.expect);
    EXPECT_EQ(std::string(buf.data(), got), c.got);
    if (c.expect != 0) {
      EXPECT_EQ(host.last_system_error().sys_errno, ENOENT);
    }
  }
}

// A load reads its image in pieces from offset 0 up. Another writer renaming
// a new image over the path meanwhile must not give it a mix of the two: the
// pieces after the first come from the file the first was read from, and the
// next read from the start sees the new image. A write through the store
// itself is seen by the reads after it.
TEST(HostkitStore, FileReadInPiecesSeesOneImage) {
  TempDir dir;
  const std::string path = dir.File("img");
  std::ofstream(path, std::ios::binary) << "first image!";
  Host host;
  HostObject* s = host.CreateFileStore(path, STORE_OPEN_EXISTING);
  ASSERT_NE(s, nullptr);
  auto read = [&](uint64_t offset, uint32_t size) {
    std::vector<char> buf(size);
    uint32_t got = 0;
    EXPECT_EQ(StoreRead(s, &got, offset, buf.data(), size), 0u);
    return std::string(buf.data(), got);
  };
  EXPECT_EQ(read(0, 6), "first ");
  {
    const std::string other = dir.File("other");
    std::ofstream(other, std::ios::binary) << "other bytes!";
    std::filesystem::rename(other, path);
  }
  EXPECT_EQ(read(6, 6), "image!");
  EXPECT_EQ(read(0, 6), "other ");

  ASSERT_EQ(StoreWrite(s, 0, "new image", 9), 0u);
  EXPECT_EQ(read(3, 3), " im");
}

TEST(HostkitStore, FailedFileWriteKeepsPreviousImage) {
  TempDir dir;
  std::string path = dir.File("img");
  std::ofstream(path, std::ios::binary) << "previous";
  Host host;
  HostObject* s = host.CreateFileStore(path, STORE_OPEN_EXISTING);
  ASSERT_NE(s, nullptr);
  // Let the write of the new image fail halfway (file size limit): the old
  // file must stay whole and no temporary may remain.
  std::vector<uint8_t> big(4096, 0xAB);
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 100;
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  uint32_t rc = StoreWrite(s, 0, big.data(), static_cast<uint32_t>(big.size()));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, ERR_STORE_UNAVAILABLE);
  EXPECT_EQ(host.last_system_error().sys_errno, EFBIG);
  EXPECT_EQ(dir.EntryCount(), 1u);
  EXPECT_EQ(ReadAll(path), (std::vector<uint8_t>{'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'}));
}

TEST(HostkitStore, InjectedFailuresHitTheChosenOperationOnce) {
  Host host;
  HostObject* s = host.CreateMemoryStore({1, 2, 3});
  host.FailStoreOp(StoreOp::Read, ERR_STORE_UNAVAILABLE, 2);
  uint8_t buf[4];
  uint32_t got = 0;
  EXPECT_EQ(StoreRead(s, &got, 0, buf, 3), 0u);
  EXPECT_EQ(StoreRead(s, &got, 0, buf, 3), ERR_STORE_UNAVAILABLE);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(StoreRead(s, &got, 0, buf, 3), 0u);

  host.SetShortRead(1);
  EXPECT_EQ(StoreRead(s, &got, 0, buf, 3), 0u);
  EXPECT_EQ(got, 2u);
  host.SetStoreSizeOverride(uint64_t{1} << 32);
  uint64_t size = 0;
  EXPECT_EQ(StoreGetSize(s, &size), 0u);
  EXPECT_EQ(size, uint64_t{1} << 32);

  host.FailStoreOp(StoreOp::Create, ERR_STORE_UNAVAILABLE);
  HostObject* child = reinterpret_cast<HostObject*>(1);
  EXPECT_EQ(HostCreateChild(host.root(), &child, INTERFACE_STORE, PLUGIN_STORE),
            ERR_STORE_UNAVAILABLE);
  EXPECT_EQ(child, nullptr);
}

TEST(HostkitObjects, ParentsChildrenAndStoreCheck) {
  Host host;
  HostObject* s = host.CreateMemoryStore();
  HostObject* child = nullptr;
  ASSERT_EQ(HostCreateChild(s, &child, INTERFACE_STORE, PLUGIN_STORE), 0u);
  EXPECT_EQ(HostGetParent(child), s);
  EXPECT_EQ(HostGetParent(s), nullptr);  // the root is nobody's parent object
  EXPECT_EQ(HostCheckObject(s, s), 0u);
  EXPECT_TRUE(ResultFailed(HostCheckObject(s, host.root())));
  HostObject* other = nullptr;
  EXPECT_EQ(HostCreateChild(s, &other, 99, 1), hostkit::kHostErrNoInterface);
  EXPECT_TRUE(host.IsLive(s));
  EXPECT_EQ(HostCloseObject(s), 0u);  // closes the child with it
  // Neither is found again, the object looked up last included.
  EXPECT_FALSE(host.IsLive(s));
  EXPECT_FALSE(host.IsLive(child));
}

TEST(HostkitObjects, QueryStateAnswerAndMarksAreRecorded) {
  Host host;
  EXPECT_EQ(HostQueryState(host.root(), HOST_STATE_WRITE_BACK_BLOCKED), 0u);
  host.SetQueryStateAnswer(5);
  EXPECT_EQ(HostQueryState(host.root(), HOST_STATE_WRITE_BACK_BLOCKED), 5u);
  HostMarkProperty(host.root(), PROP_STORE_OBJECT, 1);
  ASSERT_EQ(host.marks().size(), 1u);
  EXPECT_EQ(host.marks()[0], std::make_pair(PROP_STORE_OBJECT, 1u));
}

// Resolves the four imports the way the module's tables ask for them.
struct Imports {
  HostFn compare = nullptr, source = nullptr, words = nullptr, format = nullptr, other = nullptr;
  ImportEntry table[6] = {
      {&compare, IMPORT_MODULE_38, IMP_ID_COMPARE_TEXT},
      {&source, IMPORT_MODULE_3, IMP_ID_STAMP_SOURCE},
      {&words, IMPORT_MODULE_1, IMP_ID_STAMP_WORDS},
      {&format, IMPORT_MODULE_1, IMP_ID_FORMAT_TEXT},
      {&other, IMPORT_MODULE_1, 0x12345678},
      {nullptr, 0, 0},
  };
};

TEST(HostkitImports, ResolvesKnownIdsAndLeavesOthersNull) {
  Host host;
  host.LeaveImportUnresolved(IMP_ID_STAMP_WORDS);
  Imports imp;
  HostResolveImports(host.root(), imp.table);
  EXPECT_NE(imp.source, nullptr);
  EXPECT_EQ(imp.words, nullptr);
  EXPECT_NE(imp.format, nullptr);
  EXPECT_EQ(imp.other, nullptr);
  // The same id under another host module is a different function.
  HostFn wrong = nullptr;
  ImportEntry t2[] = {{&wrong, IMPORT_MODULE_1, IMP_ID_COMPARE_TEXT}, {nullptr, 0, 0}};
  HostResolveImports(host.root(), t2);
  EXPECT_EQ(wrong, nullptr);
}

TEST(HostkitImports, TextComparisonIsResolvedOnlyWhenOneIsGiven) {
  Host host;
  Imports imp;
  HostResolveImports(host.root(), imp.table);
  EXPECT_EQ(imp.compare, nullptr);
  Host comparing;
  comparing.SetCompareText(&hostkit::CompareTextIgnoringCase);
  Imports again;
  HostResolveImports(comparing.root(), again.table);
  auto cmp = reinterpret_cast<ImpCompareTextFn>(again.compare);
  ASSERT_EQ(cmp, &hostkit::CompareTextIgnoringCase);
  struct Case {
    const char* a;
    uint32_t an;
    const char* b;
    uint32_t bn;
    bool match;
  } cases[] = {
      {"abc", 3, "abc", 3, true},  {"Abc", 3, "aBC", 3, true}, {"abc", 3, "abd", 3, false},
      {"ab", 2, "abc", 3, false},  {"abcX", 3, "ABCY", 3, true}, {"[", 1, "{", 1, false},
      {"", 0, "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(cmp(c.a, c.an, CODE_PAGE_DEFAULT, c.b, c.bn, CODE_PAGE_DEFAULT, IMP_COMPARE_FLAGS) >= 0, c.match);
  }
}

TEST(HostkitImports, StampWordsAndBoundedFormat) {
  Host host;
  Imports imp;
  HostResolveImports(host.root(), imp.table);
  Host::SetStamp(0x0123456789ABCDEFull);
  uint64_t stamp = 0;
  reinterpret_cast<ImpStampSourceFn>(imp.source)(&stamp);
  Host::SetStamp(std::nullopt);
  uint32_t hi = 0, lo = 0;
  reinterpret_cast<ImpStampWordsFn>(imp.words)(stamp, 0, 0, 0, 0, 0, &hi, &lo);
  EXPECT_EQ(hi, 0x01234567u);
  EXPECT_EQ(lo, 0x89ABCDEFu);
  char buf[50];
  memset(buf, 'x', sizeof buf);
  auto fmt = reinterpret_cast<ImpFormatTextFn>(imp.format);
  fmt(buf, 50, "%04d_key_%08x_%08x", 7, hi, lo);
  EXPECT_STREQ(buf, "0007_key_01234567_89abcdef");
  char small[8];
  fmt(small, sizeof small, "%s", "far too long for eight");
  EXPECT_EQ(strlen(small), 7u);  // cut and terminated
}

}  // namespace
