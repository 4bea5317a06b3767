// The subtree diff `diff` and `watch` print (see subtree_diff.h).
#include "tools/subtree_diff.h"

#include <string_view>
#include <unordered_map>

namespace velreg::tool {

using Json = nlohmann::ordered_json;

// Differences by key and value name, in the order of A's walk with B's extra
// entries after A's at each level. Names are matched through an index, so
// wide keys cost no quadratic search, and the walk keeps an explicit stack,
// so deep ones cost no recursion.
void Diff(const KeyTree& top_a, const KeyTree& top_b, std::vector<Difference>& out) {
  // The first entry of each name, as the registry's lookup finds it.
  auto index = [](const auto& list) {
    std::unordered_map<std::string_view, size_t> by_name;
    for (size_t i = 0; i < list.size(); ++i) by_name.emplace(list[i].name, i);
    return by_name;
  };
  struct Frame {
    const KeyTree* a;
    const KeyTree* b;
    std::unordered_map<std::string_view, size_t> b_keys;
    size_t next;  // next subkey of a
    size_t path_length;
  };
  std::string path;
  auto compare_values = [&](const KeyTree& a, const KeyTree& b) {
    const auto in_b = index(b.values);
    const auto in_a = index(a.values);
    for (const auto& va : a.values) {
      const auto it = in_b.find(va.name);
      if (it == in_b.end()) out.push_back({Difference::kRemoved, path, true, va.name, &va.value, nullptr});
      else if (!(b.values[it->second].value == va.value))
        out.push_back({Difference::kChanged, path, true, va.name, &va.value, &b.values[it->second].value});
    }
    for (const auto& vb : b.values)
      if (!in_a.count(vb.name)) out.push_back({Difference::kAdded, path, true, vb.name, nullptr, &vb.value});
  };
  auto child = [&](const std::string& name) { return path.empty() ? name : path + "\\" + name; };
  compare_values(top_a, top_b);
  std::vector<Frame> stack;
  stack.push_back({&top_a, &top_b, index(top_b.keys), 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    path.resize(f.path_length);
    if (f.next == f.a->keys.size()) {
      const auto in_a = index(f.a->keys);
      for (const auto& kb : f.b->keys)
        if (!in_a.count(kb.name)) out.push_back({Difference::kAdded, child(kb.name), false, {}, nullptr, nullptr});
      stack.pop_back();
      continue;
    }
    const KeyTree& ka = f.a->keys[f.next++];
    path = child(ka.name);
    const auto it = f.b_keys.find(ka.name);
    if (it == f.b_keys.end()) {
      out.push_back({Difference::kRemoved, path, false, {}, nullptr, nullptr});
      continue;
    }
    const KeyTree& kb = f.b->keys[it->second];
    compare_values(ka, kb);
    stack.push_back({&ka, &kb, index(kb.keys), 0, path.size()});
  }
}

// "- \\app: name = string demo", "~ \\: top: short -7 -> short 8", "+ \\app\\extra".
std::string DiffLine(const Difference& d) {
  static const char kMark[] = {'-', '+', '~'};
  auto value_text = [](const Value& v) { return velreg::TypeName(v.type()) + " " + ShownValue(v); };
  std::string shown_key = "\\" + Escaped(d.key);
  std::string line = std::string(1, kMark[d.kind]) + " " + shown_key;
  if (!d.is_value) return line;
  line += ": " + ShownName(d.name);
  switch (d.kind) {
    case Difference::kRemoved: return line + " = " + value_text(*d.a);
    case Difference::kAdded: return line + " = " + value_text(*d.b);
    case Difference::kChanged: return line + ": " + value_text(*d.a) + " -> " + value_text(*d.b);
  }
  return line;
}

Json DiffJson(const Difference& d, const velreg::JsonValueOptions& o) {
  static const char* const kChange[] = {"removed", "added", "changed"};
  Json j;
  j["change"] = kChange[d.kind];
  j["key"] = velreg::NameToJson(d.key);
  if (!d.is_value) return j;
  j["value"] = velreg::NameToJson(d.name);
  if (d.a) j["a"] = velreg::ValueToJson({d.name, *d.a}, o);
  if (d.b) j["b"] = velreg::ValueToJson({d.name, *d.b}, o);
  return j;
}

}  // namespace velreg::tool
