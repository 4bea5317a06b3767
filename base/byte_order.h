// Little-endian field access for the stored formats: every multi-byte field
// of the tree stream, the image header and the filter blocks is stored
// least significant byte first. Header-only, so the filter library (which
// links only the CRC from here) can use it as well as the serialiser.
//
//   uint8_t b[4];
//   PutLe32(b, 0x12345678);   // b = 78 56 34 12
//   uint32_t v = GetLe32(b);  // 0x12345678
//
// The callers guarantee that `p` has room for the field.
#ifndef VELREG_BASE_BYTE_ORDER_H
#define VELREG_BASE_BYTE_ORDER_H

#include <stdint.h>

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

#endif  // VELREG_BASE_BYTE_ORDER_H
