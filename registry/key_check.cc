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
    // The next node is found first and fetched while this one is checked:
    // a loaded tree's nodes lie their cells apart, each a cache miss.
    TreeNode* next = node->first_child;
    if (next == nullptr) {
      TreeNode* up = node;
      while (up != root && up->next_sibling == nullptr) up = up->parent;
      next = up != root ? up->next_sibling : nullptr;
    }
    if (next != nullptr) {
      // Its links, its own record and, in a load's arena, the first cells
      // behind it.
      const char* at = reinterpret_cast<const char*>(next);
      __builtin_prefetch(at);
      __builtin_prefetch(at + 64);
      __builtin_prefetch(at + 128);
    }
    REFUSE_IF(!IsKeyRecord(node), why, kLayerKeyRecords, kRefusalNoOffset,
              node->own.id == PID_SELF || StoredKeyName(node) == nullptr
                  ? "a node without a key name"
                  : "a key without its subkey or value count");
    node = next;
  }
  return 1;
}
