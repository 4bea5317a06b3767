// A counting allocator pair for tests: it matches TreeAllocFn/TreeFreeFn (and
// so the serialisation and filter pairs), counts live blocks and bytes, fills
// fresh blocks with junk so that code relying on zeroed memory shows up, and
// can fail the Nth allocation.
//
//   CountingAlloc::Reset();
//   SerialInstallHooks(CountingAlloc::Alloc, CountingAlloc::Free);
//   ... build and delete trees ...
//   EXPECT_EQ(CountingAlloc::live_blocks, 0);
//
//   CountingAlloc::FailAt(3);   // the third allocation from now gives null
//
//   CountingAlloc::limit_bytes = 1 << 20;  // refuse what would pass 1 MiB live
//   ... load ...; CountingAlloc::peak_bytes is the most held at once
#ifndef VELREG_TESTS_COMMON_COUNTING_ALLOC_H
#define VELREG_TESTS_COMMON_COUNTING_ALLOC_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct CountingAlloc {
  static inline long live_blocks = 0;
  static inline long long live_bytes = 0;
  static inline long calls = 0;        // allocation calls since Reset
  static inline long fail_at = 0;      // call number that fails, 0 = none
  static inline long failures = 0;     // allocations refused so far
  static inline long long peak_bytes = 0;   // most live bytes at once since Reset
  static inline long long limit_bytes = 0;  // live bytes never exceeded; 0 = none
  static inline long over_limit = 0;        // allocations refused by limit_bytes

  static void Reset() {
    live_blocks = 0;
    live_bytes = 0;
    calls = 0;
    fail_at = 0;
    failures = 0;
    peak_bytes = 0;
    limit_bytes = 0;
    over_limit = 0;
  }

  // The nth allocation counted from now fails (n >= 1); 0 turns it off.
  static void FailAt(long n) { fail_at = n == 0 ? 0 : calls + n; }

  static void* Alloc(uint32_t size) {
    ++calls;
    if (fail_at != 0 && calls == fail_at) {
      ++failures;
      return nullptr;
    }
    if (limit_bytes != 0 && live_bytes + size > limit_bytes) {
      ++over_limit;
      return nullptr;
    }
    auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
    if (raw == nullptr) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    std::memset(raw + kHeader, 0xA5, size);
    ++live_blocks;
    live_bytes += size;
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
    return raw + kHeader;
  }

  static uint32_t Free(void* block) {
    if (block == nullptr) return 0;
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    uint32_t size;
    std::memcpy(&size, raw, sizeof size);
    --live_blocks;
    live_bytes -= size;
    std::free(raw);
    return 1;
  }

 private:
  static constexpr size_t kHeader = 16;  // keeps the block 16-byte aligned
};

#endif  // VELREG_TESTS_COMMON_COUNTING_ALLOC_H
