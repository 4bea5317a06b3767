// Fuzz target for the text export forms: the input describes a key tree
// whose names and texts may hold any byte a registry name or value can
// (line breaks, quotes, brackets, comment and continuation characters,
// bytes that are not UTF-8). Each form exports it and reads it back:
//   - JSON and reg text must give the same tree, every time;
//   - the registry editor form may refuse only what it has no way to say
//     (a line break or a byte that is not UTF-8 in a name, a key path above
//     its cap), and what it writes must read back as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/formats.h"

namespace {

using velreg::KeyTree;
using velreg::Value;

constexpr size_t kMaxInput = 4096;
constexpr size_t kMaxKeys = 256;

[[noreturn]] void Fault() { __builtin_trap(); }

// Reads the input as a stream of small choices; zeros once it runs out.
class Choices {
 public:
  explicit Choices(std::string_view in) : in_(in) {}
  bool more() const { return pos_ < in_.size(); }
  uint8_t byte() { return pos_ < in_.size() ? static_cast<uint8_t>(in_[pos_++]) : 0; }
  // A name of 1 to 16 pieces drawn from characters that matter to the forms'
  // line structure, the key-name escapes of the registry editor form, and
  // any byte at all.
  std::string name() {
    static constexpr char kSpecial[] = "\n\r\t \"\\/[]@=;:-,>x%";
    static constexpr const char* kEscapes[] = {"%25", "%2F", "%2f"};
    std::string n;
    const size_t length = 1 + byte() % 16;
    for (size_t i = 0; i < length; ++i) {
      const uint8_t b = byte();
      if (b < 120) n.push_back(kSpecial[b % (sizeof kSpecial - 1)]);
      else if (b < 128) n += kEscapes[b % 3];
      else n.push_back(static_cast<char>(byte()));
    }
    return n;
  }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

// A key name the registry can hold: no separator, no NUL.
std::string KeyName(Choices& c) {
  std::string n = c.name();
  for (char& ch : n)
    if (ch == '\\' || ch == '/' || ch == '\0') ch = '_';
  return n;
}

bool HasName(const std::vector<KeyTree>& keys, const std::string& n) {
  for (const KeyTree& k : keys)
    if (k.name == n) return true;
  return false;
}

bool HasValue(const std::vector<velreg::ValueEntry>& values, const std::string& n) {
  for (const auto& e : values)
    if (e.name == n) return true;
  return false;
}

// A value of one of the types every form carries: wide text, dword, qword,
// byte block (the registry editor form maps these one to one).
Value MakeValue(Choices& c) {
  switch (c.byte() % 4) {
    case 0: {
      const std::string s = c.name();
      auto units = velreg::Utf8ToUtf16(s);
      std::u16string w = units ? *units : u"text";
      for (char16_t& u : w)
        if (u == 0) u = u'0';
      return Value::WideText(w, velreg::kTypeWstring);
    }
    case 1: return Value::Unsigned(velreg::kTypeDword, c.byte() * 0x01010101u);
    case 2: return Value::Unsigned(velreg::kTypeQword, c.byte() * 0x0101010101010101ull);
    default: {
      std::vector<uint8_t> b(c.byte() % 40);
      for (uint8_t& x : b) x = c.byte();
      return Value::Bytes(b, velreg::kTypeBinary);
    }
  }
}

// Keys are added below a chosen earlier key, so chains and wide levels
// both occur.
KeyTree MakeTree(Choices& c) {
  KeyTree root{std::string(velreg::kRegImportPoint), {}, {}};
  std::vector<std::vector<size_t>> paths{{}};  // index path of each key
  auto at = [&](const std::vector<size_t>& path) {
    KeyTree* k = &root;
    for (size_t i : path) k = &k->keys[i];
    return k;
  };
  while (c.more() && paths.size() < kMaxKeys) {
    const uint8_t op = c.byte();
    // Mostly below the newest key: deep chains come cheap.
    const size_t parent = op & 1 ? paths.size() - 1 : c.byte() % paths.size();
    KeyTree* k = at(paths[parent]);
    if (op & 2) {
      const std::string n = c.name();
      if (n.find('\0') == std::string::npos && !HasValue(k->values, n)) k->values.push_back({n, MakeValue(c)});
    } else {
      const std::string n = KeyName(c);
      if (HasName(k->keys, n)) continue;
      std::vector<size_t> path = paths[parent];
      path.push_back(k->keys.size());
      k->keys.push_back(KeyTree{n, {}, {}});
      paths.push_back(std::move(path));
    }
  }
  return root;
}

// The tree a registry editor file's edits make below an empty key.
KeyTree Apply(const velreg::RegeditImport& r) {
  KeyTree root;
  auto walk = [&](const std::string& path) {
    KeyTree* k = &root;
    for (size_t i = 0; i < path.size();) {
      const size_t end = std::min(path.find('\\', i), path.size());
      const std::string n = path.substr(i, end - i);
      KeyTree* next = nullptr;
      for (KeyTree& c : k->keys)
        if (c.name == n) next = &c;
      if (!next) {
        k->keys.push_back(KeyTree{n, {}, {}});
        next = &k->keys.back();
      }
      k = next;
      i = end + 1;
    }
    return k;
  };
  for (const auto& e : r.edits) {
    if (e.kind == velreg::RegeditEdit::kKey) walk(e.key);
    else if (e.kind == velreg::RegeditEdit::kValue) walk(e.key)->values.push_back({e.name, e.value});
    else Fault();  // an export writes no deletions
  }
  return root;
}

// Whether the registry editor form must take the tree. A key name with a
// '%' may be one no Windows name imports as, which the export refuses; one
// it writes must still read back as itself.
bool RegeditCanSay(const KeyTree& t) {
  bool ok = true;
  velreg::WalkSubkeys(t, 0, [&](const KeyTree& k, int, bool) {
    if (k.name.find_first_of("\r\n%") != std::string::npos || !velreg::IsValidUtf8(k.name)) ok = false;
    for (const auto& e : k.values)
      if (e.name.find_first_of("\r\n") != std::string::npos || !velreg::IsValidUtf8(e.name)) ok = false;
    return 0;
  });
  for (const auto& e : t.values)
    if (e.name.find_first_of("\r\n") != std::string::npos || !velreg::IsValidUtf8(e.name)) ok = false;
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  Choices c(std::string_view(reinterpret_cast<const char*>(data), size));
  const KeyTree t = MakeTree(c);
  try {
    if (!(velreg::ImportJson(velreg::ExportJson(t)) == t)) Fault();
    if (!(velreg::ImportReg(velreg::ExportReg(t, t.name)) == t)) Fault();
  } catch (const velreg::FormatError&) {
    Fault();  // both forms carry every tree the registry holds
  }
  std::string file;
  try {
    file = velreg::ExportRegedit(t, "HKEY_CURRENT_USER\\Software\\velreg");
  } catch (const velreg::FormatLimitError&) {
    return 0;  // a key path above the cap
  } catch (const velreg::FormatError&) {
    if (RegeditCanSay(t)) Fault();
    return 0;
  }
  velreg::RegeditOptions o;
  o.hives = {{"HKCU", ""}};
  KeyTree back;
  try {
    back = Apply(velreg::ImportRegedit(file, o));
  } catch (const velreg::FormatError&) {
    Fault();  // the export does not read back
  }
  // The edits name keys from the hive: Software\velreg is the tree.
  if (back.keys.size() != 1 || back.keys[0].keys.size() != 1) Fault();
  KeyTree got = std::move(back.keys[0].keys[0]);
  got.name = t.name;
  if (!(got == t)) Fault();
  return 0;
}
