// The scrambling keystream, written apart from the filter library for the
// tests that take images apart or build them by hand: a 16-bit register
// stepped once per pair of bytes, its low byte on the first of the pair and
// its high byte on the second, starting from 0xA5C3. An odd-length piece
// leaves the register half used, which only the filter's own state follows;
// this model runs over one piece (or pieces of even length).
//
//   Bytes plain = ...;
//   keystream_model::Xor(plain.data(), plain.size());  // scrambles or unscrambles
#ifndef VELREG_TESTS_COMMON_KEYSTREAM_MODEL_H
#define VELREG_TESTS_COMMON_KEYSTREAM_MODEL_H

#include <cstddef>
#include <cstdint>

namespace keystream_model {

inline constexpr uint32_t kSeed = 0xA5C3;

// The register after one step: shifted right, the XOR of its two low bits
// entering at bit 15.
inline uint32_t Step(uint32_t k) { return (k >> 1) | (((k ^ (k >> 1)) & 1u) << 15); }

// XORs n bytes in place with the keystream from register `k`; returns the
// register after the last whole pair.
inline uint32_t Xor(uint8_t* p, size_t n, uint32_t k = kSeed) {
  for (size_t i = 0; i < n; i += 2) {
    p[i] = static_cast<uint8_t>(p[i] ^ k);
    if (i + 1 < n) p[i + 1] = static_cast<uint8_t>(p[i + 1] ^ (k >> 8));
    k = Step(k);
  }
  return k;
}

}  // namespace keystream_model

#endif  // VELREG_TESTS_COMMON_KEYSTREAM_MODEL_H
