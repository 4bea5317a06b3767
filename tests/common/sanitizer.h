// Whether this build runs under the address sanitizer (or the tests under an
// emulator), for the tests that
// must size themselves to it: it reserves far more address space than a
// plain build (so address-space limits do not apply) and runs many times
// slower. GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#ifndef VELREG_TESTS_COMMON_SANITIZER_H
#define VELREG_TESTS_COMMON_SANITIZER_H

#include <stdlib.h>

#if defined(__SANITIZE_ADDRESS__)
#define VELREG_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELREG_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef VELREG_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Whether the tests run under an emulator (scripts/i386.sh runs the 32-bit
// suite under qemu-i386 where the machine cannot execute 32-bit programs,
// and says so in VELREG_32BIT_EMULATED). The emulator's own mappings count
// against an address-space limit, as the sanitizer's do.
inline bool RunsUnderEmulator() {
  const char* v = getenv("VELREG_32BIT_EMULATED");
  return v != nullptr && v[0] == '1';
}

#endif  // VELREG_TESTS_COMMON_SANITIZER_H
