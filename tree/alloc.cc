/*
 * Holds one global pair of allocate and release functions, set together and cleared together.
 */
#include "tree/tree.h"

TreeAllocFn tree_alloc = nullptr;
TreeFreeFn tree_free = nullptr;

int TreeSetAllocator(TreeAllocFn alloc, TreeFreeFn release) {
  if (alloc == nullptr || release == nullptr) return 0;
  // Setting the same pair again succeeds; a different one is refused until TreeClearAllocator has
  // run.
  if (tree_alloc != nullptr && tree_alloc != alloc) return 0;
  if (tree_free != nullptr && tree_free != release) return 0;
  tree_alloc = alloc;
  tree_free = release;
  return 1;
}

int TreeClearAllocator(void) {
  if (tree_alloc == nullptr || tree_free == nullptr) return 0;
  tree_alloc = nullptr;
  tree_free = nullptr;
  return 1;
}
