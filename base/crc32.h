// CRC-32 over the reflected polynomial 0xEDB88320: one table and one update
// routine shared by the name hash, the tree stream's check words and the
// checksum filter.
//
//   uint32_t reg = kCrc32Preset;
//   reg = Crc32Update(reg, bytes, n);     // may be called piecewise
//   uint32_t standard = reg ^ 0xFFFFFFFF; // the usual CRC-32 (zlib's value)
//
// The stored check words keep the register itself (no final inversion); the
// name hash is the standard, inverted value. Thread-safe: the tables are
// constants built at compile time.
//
// On x86 processors with carry-less multiplication, inputs of 64 bytes and
// more are folded 128 bytes at a time with it (chosen at run time, so the
// library still runs on any x86); everything else, and every other
// processor, takes a slicing-by-8 table. Both give the same register.
#ifndef VELREG_BASE_CRC32_H
#define VELREG_BASE_CRC32_H

#include <stddef.h>
#include <stdint.h>

inline constexpr uint32_t kCrc32Polynomial = 0xEDB88320u;  // reflected
inline constexpr uint32_t kCrc32Preset = 0xFFFFFFFFu;

// Advances the raw register `reg` over `len` bytes at `data` (least
// significant bit first) and returns it. No inversion on entry or exit.
// `data` may be null only when `len` is 0.
uint32_t Crc32Update(uint32_t reg, const void* data, size_t len);

// The table routine alone, whatever the processor offers; the reference the
// faster routine is tested against.
uint32_t Crc32UpdatePortable(uint32_t reg, const void* data, size_t len);

#endif  // VELREG_BASE_CRC32_H
