// Whether this build runs under the address sanitizer, for the tests that
// must size themselves to it: it reserves far more address space than a
// plain build (so address-space limits do not apply) and runs many times
// slower. GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#ifndef VELREG_TESTS_COMMON_SANITIZER_H
#define VELREG_TESTS_COMMON_SANITIZER_H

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

#endif  // VELREG_TESTS_COMMON_SANITIZER_H
