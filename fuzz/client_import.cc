// Fuzz target for the text import parsers: the input is parsed as a JSON
// export and as reg text. A parser may refuse the input only with a
// FormatError. Whatever parses must export again, and the export must parse
// back to the same tree, in its own form and in JSON (which carries every
// tree); a JSON tree whose key names reg text can hold must survive the reg
// form too.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/formats.h"

namespace {

using velreg::KeyTree;

// Larger inputs teach the parsers nothing new.
constexpr size_t kMaxInput = 16 * 1024;

[[noreturn]] void Fault() { __builtin_trap(); }

// True when every key can stand in a reg key line of its own: the names
// below the exported key must be non-empty and unique among their siblings
// (reg text names a key by its path, as the registry does), and no name may
// hold a separator. Line breaks, quotes and any other byte are written
// quoted and read back.
bool RegCanHoldNames(const KeyTree& root) {
  auto fits = [](const std::string& n) { return n.find_first_of("\\/") == std::string::npos; };
  if (!fits(root.name)) return false;
  std::vector<const KeyTree*> stack{&root};
  while (!stack.empty()) {
    const KeyTree* k = stack.back();
    stack.pop_back();
    std::set<std::string_view> names;
    for (const KeyTree& c : k->keys) {
      if (c.name.empty() || !fits(c.name) || !names.insert(c.name).second) return false;
      stack.push_back(&c);
    }
  }
  return true;
}

void CheckJsonRoundTrip(const KeyTree& t) {
  std::string text;
  try {
    text = velreg::ExportJson(t);
  } catch (const velreg::FormatError&) {
    Fault();  // an imported tree always has an export form
  }
  KeyTree back;
  try {
    back = velreg::ImportJson(text);
  } catch (const velreg::FormatError&) {
    Fault();  // the export does not read back
  }
  if (!(back == t)) Fault();
  if (velreg::ExportJson(back) != text) Fault();
}

// Reg text names every key from the root key, so the tree comes back as the
// root key's, whatever the exported key was called.
void CheckRegRoundTrip(KeyTree t) {
  t.name = std::string(velreg::kRegImportPoint);
  std::string text;
  try {
    text = velreg::ExportReg(t, t.name);
  } catch (const velreg::FormatError&) {
    Fault();
  }
  KeyTree back;
  try {
    back = velreg::ImportReg(text);
  } catch (const velreg::FormatError&) {
    Fault();
  }
  if (!(back == t)) Fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  try {
    const KeyTree t = velreg::ImportJson(bytes);
    CheckJsonRoundTrip(t);
    if (RegCanHoldNames(t)) CheckRegRoundTrip(t);
  } catch (const velreg::FormatError&) {
  }

  try {
    const KeyTree t = velreg::ImportReg(bytes);
    if (!RegCanHoldNames(t)) Fault();  // reg text made a key it cannot name
    CheckRegRoundTrip(t);
    CheckJsonRoundTrip(t);
  } catch (const velreg::FormatError&) {
  }

  try {
    (void)velreg::Import(bytes, velreg::DetectFormat(bytes));
  } catch (const velreg::FormatError&) {
  }
  return 0;
}
