// Key records, name comparison, child lookup, path walks and path texts.
#include <stdint.h>

#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

namespace {

// 1 when a child of `parent` has the key id for `slot`.
bool SlotTaken(const TreeNode* parent, uint32_t slot) {
  const PropId one[2] = {KEY_ID_BASE + slot, 0};
  return TreeFindNode(const_cast<TreeNode*>(parent), one) != nullptr;
}

// The slot number for a new child of `parent`: `preferred` (the count-based
// number) when free, else one above the highest key slot in use, else the
// lowest free one. False when all 65536 are taken.
bool PickKeySlot(const TreeNode* parent, uint32_t preferred, uint32_t* slot) {
  if (parent == nullptr || !SlotTaken(parent, preferred)) {
    *slot = preferred;
    return true;
  }
  uint32_t highest = 0;
  for (const TreeNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    const uint32_t id = c->own.id & PID_COMPARE_MASK;
    if ((id & ~REG_SLOT_MASK) == KEY_ID_BASE && (id & REG_SLOT_MASK) > highest) {
      highest = id & REG_SLOT_MASK;
    }
  }
  if (highest < REG_SLOT_MASK) {
    *slot = highest + 1;
    return true;
  }
  for (uint32_t s = 0; s <= REG_SLOT_MASK; ++s) {
    if (!SlotTaken(parent, s)) {
      *slot = s;
      return true;
    }
  }
  return false;
}

bool IsSeparator(char c) { return c == PATH_SEPARATOR || c == PATH_SEPARATOR_ALT; }

}  // namespace

TreeNode* CreateKeyRecord(TreeNode* parent, const char* name, uint32_t length) {
  if (name == nullptr) return nullptr;
  size_t len = length;
  if (len == 0) len = TextLength(name);
  if (len >= UINT32_MAX) return nullptr;
  const uint32_t n = static_cast<uint32_t>(len);
  const uint32_t hash = NameHashUpdate(n, name, 0);

  uint32_t count = 0;
  if (parent != nullptr && !ReadCount(parent, KEY_SUBKEY_COUNT, &count)) return nullptr;
  uint32_t slot = 0;
  if (!PickKeySlot(parent, count & REG_SLOT_MASK, &slot)) return nullptr;

  TreeNode* key = TreeCreateNode(parent, nullptr, KEY_ID_BASE + slot,
                                 reinterpret_cast<uintptr_t>(name), n + 1);
  if (key == nullptr) return nullptr;
  // The tree makes the node even when it could not store the name; a key
  // without its name is no key.
  const bool ok = TreeReadValue(&key->own, nullptr, 0) == n + 1 &&
                  TreeAddProp(key, nullptr, KEY_NAME_HASH, hash, 4) != nullptr &&
                  TreeAddProp(key, nullptr, KEY_SUBKEY_COUNT, 0, 4) != nullptr &&
                  TreeAddProp(key, nullptr, KEY_VALUE_COUNT, 0, 4) != nullptr;
  if (!ok || (parent != nullptr && !WriteCount(parent, KEY_SUBKEY_COUNT, count + 1))) {
    TreeDeleteNode(key, nullptr);
    return nullptr;
  }
  if (parent != nullptr) IndexNoteChild(parent, key);
  return key;
}

int IsInSubtree(const TreeNode* ancestor, const TreeNode* key) {
  if (ancestor == nullptr) return 0;
  // Pre-order walk over the parent links, without a stack.
  const TreeNode* n = ancestor->first_child;
  while (n != nullptr) {
    if (n == key) return 1;
    if (n->first_child != nullptr) {
      n = n->first_child;
      continue;
    }
    while (n != ancestor && n->next_sibling == nullptr) n = n->parent;
    if (n == ancestor) break;
    n = n->next_sibling;
  }
  return 0;
}

int CompareNames(const char* a, const char* b, uint32_t count) {
  if ((a == nullptr) != (b == nullptr)) return 1;
  if (a == nullptr) return 0;
  // Texts equal byte for byte match whatever the host answers, so only a
  // difference is put to the host, which may still call the texts equal;
  // it is never handed a null text.
  int diff = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (a[i] != b[i]) {
      diff = static_cast<int>(static_cast<int8_t>(a[i])) - static_cast<int>(static_cast<int8_t>(b[i]));
      break;
    }
  }
  if (diff == 0) return 0;
  ImpCompareTextFn host = ImportedCompareText();
  if (host != nullptr && host(a, count, CODE_PAGE_DEFAULT, b, count, CODE_PAGE_DEFAULT, IMP_COMPARE_FLAGS) >= 0) {
    return 0;
  }
  return diff;
}

TreeNode* FindChildKey(uint32_t hash_names, TreeNode* parent, const char* name, uint32_t length) {
  if (parent == nullptr || name == nullptr) return nullptr;
  size_t len = length;
  if (len == 0) len = TextLength(name);
  if (len >= UINT32_MAX) return nullptr;
  const uint32_t n = static_cast<uint32_t>(len);
  const uint32_t hash = hash_names ? NameHashUpdate(n, name, 0) : 0;
  TreeNode* indexed = nullptr;
  if (IndexedFindChild(hash_names, parent, name, n, hash, &indexed)) return indexed;

  for (TreeNode* c = parent->first_child; c != nullptr; c = c->next_sibling) {
    if (ChildKeyNamed(hash_names, c, name, n, hash)) return c;
  }
  return nullptr;
}

uint32_t WalkKeyPath(uint32_t hash_names, TreeNode* start, TreeNode** out, const char* path,
                     uint32_t create, uint32_t read_only, uint32_t* created) {
  if (created) *created = 0;
  if (path == nullptr || path[0] == 0) {
    if (out) *out = start;
    return RESULT_OK;
  }
  const char* p = path;
  if (IsSeparator(*p)) ++p;

  TreeNode* cur = start;
  uint32_t rc = start != nullptr ? RESULT_OK : ERR_NOT_FOUND;
  bool creating = false;
  bool backslash_left = true;  // once none is found, none follows
  while (cur != nullptr && *p != 0) {
    const char* end = nullptr;
    if (backslash_left) {
      for (const char* q = p; *q != 0; ++q) {
        if (*q == PATH_SEPARATOR) {
          end = q;
          break;
        }
      }
      if (end == nullptr) backslash_left = false;
    }
    if (end == nullptr) {
      end = p;
      while (*end != 0 && *end != PATH_SEPARATOR_ALT) ++end;
    }
    const char* next = *end != 0 ? end + 1 : end;
    const size_t seg = static_cast<size_t>(end - p);
    if (seg == 0) {  // doubled or trailing separator
      p = next;
      continue;
    }
    if (seg >= UINT32_MAX) {
      rc = ERR_NOT_FOUND;
      cur = nullptr;
      break;
    }
    const uint32_t len = static_cast<uint32_t>(seg);

    if (creating) {
      cur = CreateKeyRecord(cur, p, len);
      if (cur == nullptr) rc = ERR_NO_MEMORY;
    } else {
      TreeNode* found = FindChildKey(hash_names, cur, p, len);
      if (found != nullptr) {
        cur = found;
      } else if (!create) {
        rc = ERR_NOT_FOUND;
        cur = nullptr;
      } else if (read_only) {
        rc = ERR_READ_ONLY;
        cur = nullptr;
      } else {
        cur = CreateKeyRecord(cur, p, len);
        if (cur == nullptr) {
          rc = ERR_NO_MEMORY;
        } else {
          creating = true;
          if (created) *created = 1;
        }
      }
    }
    p = next;
  }
  if (out) *out = cur;
  return rc;
}

uint32_t KeyPathText(TreeNode* key, uint32_t* count, char* buffer, uint32_t capacity,
                     uint32_t full) {
  if (count) *count = 0;
  if (!full) {
    const uint32_t n = ReadKeyName(key, buffer, buffer ? capacity : 0);
    if (count) *count = n;
    return n != 0 ? RESULT_OK : ERR_FAILED;
  }
  if (key == nullptr) {
    if (buffer != nullptr && capacity > 0) buffer[0] = 0;
    if (count) *count = 1;
    return RESULT_OK;
  }

  // Sizes of every name from the key up to the root (terminators included).
  uint64_t total = 0;
  uint32_t last = 0;
  for (TreeNode* k = key; k != nullptr; k = k->parent) {
    const uint32_t s = ReadKeyName(k, nullptr, 0);
    if (s == 0) return ERR_FAILED;
    if (k == key) last = s;
    total += s;
    if (total >= UINT32_MAX) return ERR_FAILED;
  }
  if (buffer == nullptr) {
    if (count) *count = static_cast<uint32_t>(total) + 1;
    return RESULT_OK;
  }

  // Root first, each segment a separator and the name, the next separator
  // replacing the name's terminator. Every segment but the last must leave
  // more than 2 bytes of room; the last one is cut to what is left.
  const uint64_t before_last = total - last;
  if (before_last + 3 > capacity) return ERR_BUFFER_TOO_SMALL;
  const uint32_t last_pos = static_cast<uint32_t>(before_last);
  const uint32_t last_room = capacity - last_pos - 1;
  const uint32_t written = TreeReadValue(&key->own, buffer + last_pos + 1, last_room);
  if (written == 0) return ERR_FAILED;
  buffer[last_pos] = PATH_SEPARATOR;

  // Ancestors are filled from the end backwards: each lands exactly in front
  // of the segment below it, so no walk from the root down is needed.
  uint32_t pos = last_pos;
  for (TreeNode* k = key->parent; k != nullptr; k = k->parent) {
    const uint32_t s = ReadKeyName(k, nullptr, 0);
    pos -= s;
    TreeReadValue(&k->own, buffer + pos + 1, s);
    buffer[pos] = PATH_SEPARATOR;
    buffer[pos + s] = PATH_SEPARATOR;  // the name's terminator
  }
  if (count) *count = 1 + last_pos + written;
  return RESULT_OK;
}

uint32_t NormaliseSlashes(RegistryObject* obj, char** text, uint32_t in_place) {
  if (text == nullptr || *text == nullptr) return RESULT_OK;
  char* t = *text;
  if (in_place) {
    for (char* q = t; *q != 0; ++q) {
      if (*q == PATH_SEPARATOR_ALT) *q = PATH_SEPARATOR;
    }
    return RESULT_OK;
  }
  size_t len = 0;
  bool any = false;
  for (; t[len] != 0; ++len) {
    if (t[len] == PATH_SEPARATOR_ALT) any = true;
  }
  if (!any) return RESULT_OK;
  if (len >= UINT32_MAX) return ERR_NO_MEMORY;
  void* block = nullptr;
  const uint32_t rc = HostAlloc(obj, &block, static_cast<uint32_t>(len + 1));
  if (ResultFailed(rc)) return rc;
  if (block == nullptr) return ERR_NO_MEMORY;
  char* copy = static_cast<char*>(block);
  for (size_t i = 0; i < len; ++i) copy[i] = t[i] == PATH_SEPARATOR_ALT ? PATH_SEPARATOR : t[i];
  copy[len] = 0;
  *text = copy;
  return RESULT_OK;
}

TreeProp* FirstValueRecord(TreeNode* key) {
  TreeProp* rec = TreeFindProp(key, nullptr, PID_OWN_VALUE);
  for (int i = 0; i < 4 && rec != nullptr; ++i) rec = TreeNextProp(rec);
  return rec;
}

uint32_t RefreshKeyPath(RegistryObject* obj, TreeNode* key) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_FAILED;
  uint32_t need = 0;
  uint32_t rc = KeyPathText(key, &need, nullptr, 0, 1);
  if (ResultFailed(rc)) return rc;
  if (need == 0) return ERR_FAILED;
  if (d->key_path_capacity < need) {
    void* grown = nullptr;
    rc = HostRealloc(obj, &grown, d->key_path, need);
    if (ResultFailed(rc)) return rc;
    if (grown == nullptr) return ERR_NO_MEMORY;
    d->key_path = static_cast<char*>(grown);
    d->key_path_capacity = need;
  }
  uint32_t written = 0;
  return KeyPathText(key, &written, d->key_path, d->key_path_capacity, 1);
}
