// Helpers shared by the registry sources; not part of the interface.
#ifndef VELREG_REGISTRY_INTERNAL_H
#define VELREG_REGISTRY_INTERNAL_H

#include <stdint.h>

#include "registry/registry.h"

namespace velreg_registry {

// Length of a zero-terminated text, or 0 for null.
inline size_t TextLength(const char* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (text[n] != 0) ++n;
  }
  return n;
}

// The key's name as the tree stores it: the own record's text, or null when
// the own record holds no text (a node that is not a key record).
inline const char* StoredKeyName(const TreeNode* key) {
  if (key == nullptr || TreePropType(&key->own) != static_cast<int>(PT_STRING)) return nullptr;
  return key->own.v.text;
}

// TreeReadValue of the key's name; 0 when the key has no text name.
inline uint32_t ReadKeyName(TreeNode* key, char* buffer, uint32_t capacity) {
  if (StoredKeyName(key) == nullptr) return 0;
  return TreeReadValue(&key->own, buffer, capacity);
}

// Reads a 4-byte count property; false when it is missing or not 4 bytes.
inline bool ReadCount(TreeNode* key, PropId id, uint32_t* value) {
  uint32_t v = 0;
  if (TreeReadPropValue(key, nullptr, id, &v, sizeof v) != sizeof v) return false;
  *value = v;
  return true;
}

// Writes a 4-byte count property; false when it is missing or refused.
inline bool WriteCount(TreeNode* key, PropId id, uint32_t value) {
  TreeProp* p = TreeFindProp(key, nullptr, id);
  return p != nullptr && TreeWriteValue(p, value, sizeof value) == sizeof value;
}

}  // namespace velreg_registry

#endif  // VELREG_REGISTRY_INTERNAL_H
