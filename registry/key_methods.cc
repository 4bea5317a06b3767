// The interface methods on keys: open, enumerate, name, count, delete, and
// the current key.
#include <stdint.h>

#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

namespace {

// The key a method works on: `key`, or the current key for null. Null when
// there is neither (or no instance data).
TreeNode* ResolveKey(RegistryObject* obj, KeyHandle key, RegistryData** data) {
  // The data pointer is handed back even when it is null, and a non-null key is returned only with
  // non-null data. That is why callers test just the key before using d.
  RegistryData* d = RegistryDataOf(obj);
  *data = d;
  if (d == nullptr) return nullptr;
  // A passed handle is used as it stands, with no search for it in the tree, so it must still be a
  // live key.
  return key != nullptr ? key : d->current_key;
}

// The child of `key` at `index`, or null when the list ends first.
TreeNode* ChildAt(TreeNode* key, uint32_t index) {
  TreeNode* c = TreeGetFirstChild(key, nullptr, 0);
  // Costs one step per index. With two children, index 1 gives the second and index 2 runs off the
  // list to null.
  for (uint32_t i = 0; i < index && c != nullptr; ++i) c = TreeGetNextSibling(c, nullptr);
  return c;
}

// After `doomed` and its subtree are gone the current key must not name any
// of them: true when the current key lies in that subtree (test before the
// deletion; the test does not dereference the current key).
bool CurrentKeyDoomed(const RegistryData* d, const TreeNode* doomed) {
  // IsInSubtree starts at the first child and so never matches the ancestor itself, which is why
  // that case is compared separately.
  return d->current_key == doomed || IsInSubtree(doomed, d->current_key);
}

void MoveCurrentKeyToRoot(RegistryObject* obj, RegistryData* d) {
  d->current_key = d->root;
  if (d->root != nullptr) RefreshKeyPath(obj, d->root);
}

// Deletes `victim` and its subtree, lowering its parent's subkey count and
// keeping root and current key valid. Returns a result code.
uint32_t DeleteKeyNode(RegistryObject* obj, RegistryData* d, TreeNode* victim) {
  // The parent link and both flags must be read before the deletion, since the victim cannot be
  // looked at afterwards.
  TreeNode* parent = TreeGetParent(victim, nullptr);
  const bool was_root = victim == d->root;
  const bool current_goes = CurrentKeyDoomed(d, victim);
  if (!TreeDeleteNode(victim, nullptr)) return ERR_FAILED;
  d->modified = 1;
  if (parent != nullptr) {
    uint32_t count = 0;
    // The test for zero keeps a count that is already 0 from wrapping to 4294967295.
    if (ReadCount(parent, KEY_SUBKEY_COUNT, &count) && count > 0) {
      WriteCount(parent, KEY_SUBKEY_COUNT, count - 1);
    }
  }
  // Deleting the root takes the whole tree with it, so a new empty root is made, its length of 0
  // telling CreateKeyRecord to measure the name. Both pointers are replaced before the null test,
  // so neither keeps naming a deleted node when memory runs out.
  if (was_root) {
    d->root = CreateKeyRecord(nullptr, ROOT_KEY_NAME, 0);
    d->current_key = d->root;
    if (d->root == nullptr) return ERR_NO_MEMORY;
    RefreshKeyPath(obj, d->root);
    return RESULT_OK;
  }
  if (current_goes) MoveCurrentKeyToRoot(obj, d);
  return RESULT_OK;
}

}  // namespace

uint32_t OpenKey(RegistryObject* obj, KeyHandle* out, KeyHandle key, const char* path,
                 uint32_t create) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  // Copy mode never writes to the caller's text; it only may point `p` at a
  // new block.
  char* p = const_cast<char*>(path);
  // WalkKeyPath splits at the alternative separator only once no main one is left, so a mixed path
  // would yield a segment with a separator inside it. Converting first splits it at both kinds.
  const uint32_t nrc = NormaliseSlashes(obj, &p, 0);
  if (ResultFailed(nrc)) {
    if (out) *out = nullptr;
    return nrc;
  }
  TreeNode* found = nullptr;
  uint32_t created = 0;
  const uint32_t rc = WalkKeyPath(d->hash_names, k, &found, p, create, d->read_only, &created);
  // The pointer differs from the caller's only when a converted copy was allocated, so the
  // caller's own text is never freed.
  if (p != path) HostFree(obj, p);
  // Tested apart from rc: when a first segment is created and a later one fails, the walk reports
  // an error but the tree has still changed.
  if (created) d->modified = 1;
  if (out) *out = found;
  return rc;
}

uint32_t GetSubkey(RegistryObject* obj, KeyHandle* out, KeyHandle key, uint32_t index) {
  if (out) *out = nullptr;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  // From index 10 on, the stored count is asked first, so index 12 of 11 subkeys is refused
  // without a walk. Smaller indexes just walk until the list ends.
  if (index >= 10) {
    uint32_t count = 0;
    if (!ReadCount(k, KEY_SUBKEY_COUNT, &count)) return ERR_FAILED;
    if (index >= count) return ERR_OUT_OF_RANGE;
  }
  TreeNode* c = ChildAt(k, index);
  if (c == nullptr) return ERR_OUT_OF_RANGE;
  if (out) *out = c;
  return RESULT_OK;
}

uint32_t GetNextKey(RegistryObject* obj, KeyHandle* out, KeyHandle key) {
  if (out) *out = nullptr;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  // The key itself is the enumeration position, so it must still exist when its successor is asked
  // for.
  TreeNode* next = TreeGetNextSibling(k, nullptr);
  if (next == nullptr) return ERR_NOT_FOUND;
  if (out) *out = next;
  return RESULT_OK;
}

uint32_t CloseKey(RegistryObject* /*obj*/, KeyHandle key) {
  // A handle is the node pointer itself and owns nothing, so there is nothing to release. Null
  // does not stand for the current key here.
  return key == nullptr ? ERR_BAD_HANDLE : RESULT_OK;
}

uint32_t GetKeyName(RegistryObject* obj, uint32_t* count, KeyHandle key, char* buffer,
                    uint32_t capacity, uint32_t full) {
  if (count) *count = 0;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  // With full set, each name from the root down gets a separator in front: key ab under root R
  // takes 6 bytes, terminator included. A null buffer asks for that size only.
  return KeyPathText(k, count, buffer, capacity, full);
}

uint32_t GetSubkeyName(RegistryObject* obj, uint32_t* count, KeyHandle key, uint32_t index,
                       char* buffer, uint32_t capacity, uint32_t full) {
  if (count) *count = 0;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  TreeNode* c = ChildAt(k, index);
  if (c == nullptr) return ERR_OUT_OF_RANGE;
  return KeyPathText(c, count, buffer, capacity, full);
}

uint32_t GetSubkeyCount(RegistryObject* obj, uint32_t* count, KeyHandle key) {
  if (count) *count = 0;
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  uint32_t n = 0;
  if (!ReadCount(k, KEY_SUBKEY_COUNT, &n)) return ERR_FAILED;
  if (count) *count = n;
  return RESULT_OK;
}

uint32_t DeleteKey(RegistryObject* obj, KeyHandle key, const char* path) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  TreeNode* found = nullptr;
  // With create 0 the walk cannot add keys. An empty or null path yields the starting key, so that
  // key itself is then deleted.
  const uint32_t rc = WalkKeyPath(d->hash_names, k, &found, path, 0, d->read_only, nullptr);
  if (ResultFailed(rc)) return rc;
  if (found == nullptr) return ERR_NOT_FOUND;
  return DeleteKeyNode(obj, d, found);
}

uint32_t DeleteSubkey(RegistryObject* obj, KeyHandle key, uint32_t index) {
  RegistryData* d = nullptr;
  TreeNode* k = ResolveKey(obj, key, &d);
  if (k == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  uint32_t count = 0;
  if (!ReadCount(k, KEY_SUBKEY_COUNT, &count)) return ERR_FAILED;
  if (index >= count) return ERR_OUT_OF_RANGE;
  TreeNode* c = ChildAt(k, index);
  if (c == nullptr) return ERR_OUT_OF_RANGE;
  return DeleteKeyNode(obj, d, c);
}

uint32_t ClearCurrentKey(RegistryObject* obj) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_NOT_INITIALISED;
  if (d->read_only) return ERR_READ_ONLY;
  TreeNode* k = d->current_key;
  if (k == nullptr) return RESULT_OK;

  TreeNode* c = TreeGetFirstChild(k, nullptr, 0);
  while (c != nullptr) {
    // The sibling link is read before the child that holds it goes.
    TreeNode* next = TreeGetNextSibling(c, nullptr);
    TreeDeleteNode(c, nullptr);
    c = next;
  }
  // FirstValueRecord steps over the key's four leading cells, its name, hash and two counts, so
  // the key survives and its counts can be reset below.
  TreeProp* rec = FirstValueRecord(k);
  while (rec != nullptr) {
    // The next record is reached through this one's three cells, so it must be found before they
    // are deleted.
    TreeProp* next = NextValueRecord(rec);
    TreeProp* name = nullptr;
    TreeProp* value = ValueRecordParts(rec, &name);
    if (value != nullptr) TreeDeleteProp(k, nullptr, value);
    if (name != nullptr) TreeDeleteProp(k, nullptr, name);
    TreeDeleteProp(k, nullptr, rec);
    rec = next;
  }
  WriteCount(k, KEY_SUBKEY_COUNT, 0);
  WriteCount(k, KEY_VALUE_COUNT, 0);
  d->modified = 1;
  return RESULT_OK;
}

uint32_t SetCurrentKey(RegistryObject* obj, KeyHandle key) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_NOT_INITIALISED;
  if (key == d->current_key) return RESULT_OK;
  // The search compares pointers without reading through the key, so a handle from outside the
  // tree is refused without being touched.
  if (key != d->root && !IsInSubtree(d->root, key)) return ERR_BAD_PARAMETER;
  d->current_key = key;
  RefreshKeyPath(obj, key);
  return RESULT_OK;
}

uint32_t SetCurrentKeyByName(RegistryObject* obj, const char* name) {
  RegistryData* d = RegistryDataOf(obj);
  if (d == nullptr) return ERR_NOT_INITIALISED;
  if (name == nullptr) return ERR_NOT_FOUND;
  // One leading separator is dropped and the rest is taken as a single child name under the root,
  // not as a path to walk.
  if (*name == PATH_SEPARATOR || *name == PATH_SEPARATOR_ALT) ++name;
  TreeNode* c = FindChildKey(d->hash_names, d->root, name, 0);
  if (c == nullptr) return ERR_NOT_FOUND;
  d->current_key = c;
  RefreshKeyPath(obj, c);
  return RESULT_OK;
}
