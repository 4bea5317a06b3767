// Key-record check: whether a loaded tree is made of key records, so that a
// caller can tell a tree the methods can walk from one they will refuse.
#include "registry/internal.h"
#include "registry/registry.h"

using namespace velreg_registry;

static bool IsKeyRecord(TreeNode* node) {
  uint32_t count = 0;
  return StoredKeyName(node) != nullptr && ReadCount(node, KEY_SUBKEY_COUNT, &count) &&
         ReadCount(node, KEY_VALUE_COUNT, &count);
}

int CheckKeyRecords(TreeNode* root, Refusal* why) {
  // Depth first over parent and sibling links: every node is visited once,
  // with no stack, whatever the depth. The root's own siblings are not part
  // of its tree.
  TreeNode* node = root;
  while (node != nullptr) {
    REFUSE_IF(!IsKeyRecord(node), why, kLayerKeyRecords, kRefusalNoOffset,
              node->own.id == PID_SELF || StoredKeyName(node) == nullptr
                  ? "a node without a key name"
                  : "a key without its subkey or value count");
    if (node->first_child != nullptr) {
      node = node->first_child;
      continue;
    }
    while (node != root && node->next_sibling == nullptr) node = node->parent;
    node = node != root ? node->next_sibling : nullptr;
  }
  return 1;
}
