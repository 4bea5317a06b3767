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
// more are folded 128 bytes at a time with it; on 64-bit x86 its 512-bit
// form folds inputs of 256 bytes and more 256 bytes at a time, and where
// only its 256-bit form is offered, inputs of 128 bytes and more are folded
// with that (all chosen at run time, so the library still runs on any x86);
// everything else, and every other processor, takes a slicing-by-8 table.
// All give the same register.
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

// The routines Crc32Update chooses between, so that tests can hold each one
// this processor runs against the table. In order of preference; a
// processor that runs one runs all those before it.
enum class Crc32Path {
  kTable,      // slicing-by-8, any processor
  kClmulSse,   // 128-bit carry-less multiplication, SSE encodings
  kClmulAvx,   // the same with AVX encodings
  kVclmul256,  // 256-bit carry-less multiplication (AVX2), 64-bit only
  kVclmul512,  // 512-bit carry-less multiplication (AVX-512), 64-bit only
};

// Whether this processor, and its operating system, can run `path`.
bool Crc32PathAvailable(Crc32Path path);

// Crc32Update as it runs when `path` is the best the processor offers
// (shorter inputs still take the slower routines). A path that is not
// available runs the table instead.
uint32_t Crc32UpdateWithPath(Crc32Path path, uint32_t reg, const void* data, size_t len);

#endif  // VELREG_BASE_CRC32_H
