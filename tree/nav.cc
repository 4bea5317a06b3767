// Navigation, path lookup, record sizes and the name hash.
#include <string.h>

#include "base/crc32.h"
#include "tree/internal.h"
#include "tree/tree.h"

using namespace tree_internal;

TreeNode* TreeFindNode(TreeNode* node, NodePath path) {
  if (node == nullptr) return nullptr;
  if (path == nullptr) return node;
  // Bit 31 is masked off each word before it is tested, so a word of 0x80000000 ends the path just
  // as 0 does. A path that ends at once returns the start node itself.
  uint32_t word = path[0] & PID_COMPARE_MASK;
  for (size_t i = 1; word != 0; ++i) {
    TreeNode* next = nullptr;
    if (word == PID_INDEXED_CHILD) {
      uint32_t index = 0;
      // The position comes from one value byte, so it lies between 0 and 255. With a stored 3 the
      // loop follows three sibling links from the first child; running off the list leaves next
      // null and the path fails.
      if (TypeOf(node->own.id) == PT_BYTE7) index = node->own.v.raw[0];
      next = node->first_child;
      for (uint32_t k = 0; k < index && next != nullptr; ++k) next = next->next_sibling;
    } else {
      bool indexed = false;
      next = IndexFindChild(node, word, &indexed);
      // An index that exists gives the final answer, so its null means there is no such child and
      // the walk is skipped.
      if (!indexed) {
        next = node->first_child;
        while (next != nullptr && !SameId(next->own.id, word)) next = next->next_sibling;
      }
    }
    if (next == nullptr) return nullptr;
    node = next;
    word = path[i] & PID_COMPARE_MASK;
  }
  return node;
}

static TreeNode* Resolve(TreeNode* node, NodePath path) {
  return path != nullptr ? TreeFindNode(node, path) : node;
}

TreeNode* TreeGetParent(TreeNode* node, NodePath path) {
  node = Resolve(node, path);
  return node != nullptr ? node->parent : nullptr;
}

TreeNode* TreeGetFirstChild(TreeNode* node, NodePath path, uint32_t flags) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  if (flags & TREE_SIBLINGS) return node->parent != nullptr ? node->parent->first_child : nullptr;
  return node->first_child;
}

TreeNode* TreeGetNextSibling(TreeNode* node, NodePath path) {
  node = Resolve(node, path);
  return node != nullptr ? node->next_sibling : nullptr;
}

TreeProp* TreeFindProp(TreeNode* node, NodePath path, PropId id) {
  node = Resolve(node, path);
  if (node == nullptr) return nullptr;
  uint32_t want = id & PID_COMPARE_MASK;
  if (want == 0 || want == PID_OWN_VALUE) return &node->own;
  bool indexed = false;
  PropCell* found = IndexFindCell(node, want, &indexed);
  if (indexed) return found != nullptr ? &found->prop : nullptr;
  for (PropCell* cell = node->first_prop; cell != nullptr; cell = cell->next) {
    if (SameId(cell->prop.id, want)) return &cell->prop;
  }
  return nullptr;
}

int TreeRecordSize(PropId id) { return static_cast<int>(RecordSize(id)); }

uint32_t NameHash(const char* text) {
  if (text == nullptr) return 0;
  return Crc32Update(kCrc32Preset, text, strlen(text)) ^ 0xFFFFFFFFu;
}

uint32_t NameHashUpdate(uint32_t len, const void* bytes, uint32_t crc) {
  // Undoing the final inversion of crc recovers the running state; a crc of 0 becomes 0xFFFFFFFF
  // here.
  if (len == 0) return crc;
  return Crc32Update(crc ^ 0xFFFFFFFFu, bytes, len) ^ 0xFFFFFFFFu;
}
