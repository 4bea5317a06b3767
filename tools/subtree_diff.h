// The differences between two subtrees, by key and value name: what `velreg
// diff` prints, and what `velreg watch` prints between two versions.
#pragma once

#include <string>
#include <vector>

#include "tools/cli_common.h"

namespace velreg::tool {

// One difference between two subtrees: a key or value only in A
// (kRemoved), only in B (kAdded), or a value whose type or bytes differ
// (kChanged). `key` is the path relative to the compared keys, without a
// leading separator ("" for those keys themselves).
struct Difference {
  enum Kind { kRemoved, kAdded, kChanged } kind;
  std::string key;
  bool is_value;
  std::string name;  // the value's name
  const Value* a;    // the value in A (kRemoved, kChanged)
  const Value* b;    // the value in B (kAdded, kChanged)
};

// Differences between two subtrees; the entries point into the trees.
// DiffLine is the line `diff` prints for one, DiffJson its object in
// `diff --json`.
void Diff(const KeyTree& top_a, const KeyTree& top_b, std::vector<Difference>& out);
std::string DiffLine(const Difference& d);
nlohmann::ordered_json DiffJson(const Difference& d, const velreg::JsonValueOptions& o);

}  // namespace velreg::tool
