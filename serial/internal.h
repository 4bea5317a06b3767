// Helpers shared by the serialisation sources; not part of the contract.
#ifndef VELREG_SERIAL_INTERNAL_H
#define VELREG_SERIAL_INTERNAL_H

#include <stdint.h>
#include <string.h>

#include "base/byte_order.h"
#include "tree/tree.h"

namespace serial_internal {

inline uint32_t IdType(uint32_t id) { return (id >> PID_TYPE_SHIFT) & PID_TYPE_MASK; }
inline bool IdIsArray(uint32_t id) { return (id & PID_ARRAY) != 0; }

// Bytes of a fixed-width scalar on the wire, which are its bytes in memory
// (TreeFixedWidth) except for PT_BOOL: 4 bytes in memory, 1 on the wire and
// handled on its own. 0 for every other type.
inline uint32_t WireFixedWidth(uint32_t type) { return type == PT_BOOL ? 0 : TreeFixedWidth(type); }

// Types whose array elements are written one by one in scalar form.
inline bool HasElementForm(uint32_t type) {
  return WireFixedWidth(type) != 0 || type == PT_STRING || type == PT_WSTRING || type == PT_BYTES;
}

// The value area of a scalar record: 16 and 17 keep their bytes after a
// reserved word.
inline uint8_t* ValueArea(TreeProp* rec) {
  uint32_t type = IdType(rec->id);
  if (type == PT_QWORD16 || type == PT_QWORD17) return rec->v.wide8.bytes;
  return rec->v.raw;
}
inline const uint8_t* ValueArea(const TreeProp* rec) {
  return ValueArea(const_cast<TreeProp*>(rec));
}

// Pointers in value areas and element slots may sit at 4-byte offsets;
// copy them bytewise.
template <typename T>
inline T* LoadPtr(const void* at) {
  T* p;
  memcpy(&p, at, sizeof p);
  return p;
}
template <typename T>
inline void StorePtr(void* at, T* p) {
  memcpy(at, &p, sizeof p);
}

}  // namespace serial_internal

#endif  // VELREG_SERIAL_INTERNAL_H
