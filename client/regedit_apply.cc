// Applying a Windows registry editor file's edits to a key (see velreg.h),
// with each key's list of Windows types kept in step with its values.
#include <map>
#include <string>

#include "client/velreg.h"

namespace velreg {

void ApplyRegedit(const Key& base, const RegeditImport& r) {
  // The type lists of the keys this import touches, by key path, written
  // once at the end rather than at every value.
  struct TypeList {
    std::map<std::string, uint32_t> types;
    bool changed = false;
  };
  std::map<std::string, TypeList> lists;
  auto list_of = [&](const std::string& path, const Key& k) -> TypeList& {
    auto it = lists.find(path);
    if (it != lists.end()) return it->second;
    TypeList l;
    if (auto v = k.find_value(std::string(kWindowsTypesName)); v && v->type() == kTypeString) {
      try {
        l.types = ParseWindowsTypes(v->as_text());
      } catch (const FormatError&) {
        // A list that does not parse is replaced by what this import says.
        l.changed = true;
      }
    }
    return lists.emplace(path, std::move(l)).first->second;
  };
  // Keys deleted with their subtree take their lists along.
  auto forget = [&](const std::string& path) {
    for (auto it = lists.begin(); it != lists.end();) {
      const bool below = path.empty() || it->first == path ||
                         (it->first.size() > path.size() && it->first.compare(0, path.size(), path) == 0 &&
                          it->first[path.size()] == '\\');
      it = below ? lists.erase(it) : std::next(it);
    }
  };
  auto clear = [](const Key& k) {
    // The type list first, so no deletion after it has a list to update.
    if (k.find_value(std::string(kWindowsTypesName))) k.remove_value(std::string(kWindowsTypesName));
    for (const auto& v : k.values()) k.remove_value(v.name);
    for (const Key& c : k.subkeys()) k.remove(c.name());
  };
  for (const auto& e : r.edits) {
    switch (e.kind) {
      case RegeditEdit::kKey:
        base.open(e.key, true);
        break;
      case RegeditEdit::kDeleteKey:
        forget(e.key);
        if (e.key.empty()) clear(base);
        else if (base.find(e.key)) base.remove(e.key);
        break;
      case RegeditEdit::kValue: {
        const Key k = base.open(e.key, true);
        // A value of another type is replaced: the file states the type.
        const auto old = k.find_value(e.name);
        if (old && old->type() != e.value.type()) k.remove_value(e.name);
        k.set(e.name, e.value, true);
        TypeList& l = list_of(e.key, k);
        if (e.windows_type) {
          auto [it, added] = l.types.emplace(e.name, *e.windows_type);
          if (added || it->second != *e.windows_type) l.changed = true;
          it->second = *e.windows_type;
        } else if (l.types.erase(e.name)) {
          l.changed = true;
        }
        break;
      }
      case RegeditEdit::kDeleteValue:
        if (auto k = base.find(e.key); k && k->find_value(e.name)) {
          k->remove_value(e.name);
          TypeList& l = list_of(e.key, *k);
          if (l.types.erase(e.name)) l.changed = true;
        }
        break;
    }
  }
  const std::string list_name(kWindowsTypesName);
  for (const auto& [path, l] : lists) {
    if (!l.changed) continue;
    const Key k = base.open(path, true);
    if (k.find_value(list_name) && l.types.empty()) {
      k.remove_value(list_name);
      continue;
    }
    if (l.types.empty()) continue;
    const Value text = Value::Text(WindowsTypesText(l.types));
    if (auto old = k.find_value(list_name); old && old->type() != kTypeString) k.remove_value(list_name);
    k.set(list_name, text, true);
  }
}

}  // namespace velreg
