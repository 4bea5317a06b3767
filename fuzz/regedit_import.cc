// Fuzz target for the Windows registry editor file reader: the input is read
// with the options its first byte picks. The reader may refuse it only with
// a FormatError. What it accepts, applied to an empty tree and written as a
// registry editor file again, must read back as the same tree.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/formats.h"

namespace {

using velreg::KeyTree;

constexpr size_t kMaxInput = 16 * 1024;

[[noreturn]] void Fault() { __builtin_trap(); }

KeyTree* Walk(KeyTree& root, const std::string& path, bool create) {
  KeyTree* k = &root;
  for (size_t i = 0; i < path.size();) {
    const size_t end = std::min(path.find('\\', i), path.size());
    const std::string n = path.substr(i, end - i);
    auto it = std::find_if(k->keys.begin(), k->keys.end(), [&](const KeyTree& c) { return c.name == n; });
    if (it == k->keys.end()) {
      if (!create) return nullptr;
      k->keys.push_back(KeyTree{n, {}, {}});
      it = k->keys.end() - 1;
    }
    k = &*it;
    i = end + 1;
  }
  return k;
}

// The edits as the tool applies them: a value replaces one of its name, a
// deletion of what is missing does nothing.
KeyTree Apply(const velreg::RegeditImport& r) {
  KeyTree root;
  for (const auto& e : r.edits) {
    switch (e.kind) {
      case velreg::RegeditEdit::kKey: Walk(root, e.key, true); break;
      case velreg::RegeditEdit::kValue: {
        KeyTree* k = Walk(root, e.key, true);
        auto it = std::find_if(k->values.begin(), k->values.end(), [&](const auto& v) { return v.name == e.name; });
        if (it != k->values.end()) it->value = e.value;
        else k->values.push_back({e.name, e.value});
        break;
      }
      case velreg::RegeditEdit::kDeleteKey: {
        if (e.key.empty()) {
          root = KeyTree();
          break;
        }
        const size_t sep = e.key.rfind('\\');
        KeyTree* parent = sep == std::string::npos ? &root : Walk(root, e.key.substr(0, sep), false);
        const std::string n = sep == std::string::npos ? e.key : e.key.substr(sep + 1);
        if (parent)
          parent->keys.erase(std::remove_if(parent->keys.begin(), parent->keys.end(),
                                            [&](const KeyTree& c) { return c.name == n; }),
                             parent->keys.end());
        break;
      }
      case velreg::RegeditEdit::kDeleteValue:
        if (KeyTree* k = Walk(root, e.key, false))
          k->values.erase(std::remove_if(k->values.begin(), k->values.end(),
                                         [&](const auto& v) { return v.name == e.name; }),
                          k->values.end());
        break;
    }
  }
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const uint8_t pick = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  velreg::RegeditOptions o;
  if (pick & 1) o.strip_hive = true;
  else o.hives = {{"HKCU", ""}, {"HKLM", "machine"}, {"HKEY_USERS", "users\\all"}};
  o.keep_unmappable = pick & 2;
  o.allow_hive_delete = pick & 4;
  (void)velreg::IsRegeditFile(bytes);
  KeyTree t;
  try {
    t = Apply(velreg::ImportRegedit(bytes, o));
  } catch (const velreg::FormatError&) {
    return 0;
  }
  std::string file;
  try {
    file = velreg::ExportRegedit(t, "HKEY_CURRENT_USER", true);
  } catch (const velreg::FormatError&) {
    return 0;  // a name with a line break, a path above the cap
  }
  velreg::RegeditOptions back_options;
  back_options.strip_hive = true;
  KeyTree back;
  try {
    back = Apply(velreg::ImportRegedit(file, back_options));
  } catch (const velreg::FormatError&) {
    Fault();  // the export does not read back
  }
  if (!(back == t)) Fault();
  return 0;
}
