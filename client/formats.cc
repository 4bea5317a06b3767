#include "client/formats.h"

#include "client/format_internal.h"


namespace velreg {

KeyTree::KeyTree(std::string name_, std::vector<ValueEntry> values_, std::vector<KeyTree> keys_)
    : name(std::move(name_)), values(std::move(values_)), keys(std::move(keys_)) {}

KeyTree::KeyTree(const KeyTree& other) : name(other.name), values(other.values) {
  std::vector<std::pair<const KeyTree*, KeyTree*>> stack{{&other, this}};
  while (!stack.empty()) {
    auto [from, to] = stack.back();
    stack.pop_back();
    // Sized once, so the pointers pushed below stay valid.
    to->keys.resize(from->keys.size());
    for (size_t i = 0; i < from->keys.size(); ++i) {
      to->keys[i].name = from->keys[i].name;
      to->keys[i].values = from->keys[i].values;
      stack.emplace_back(&from->keys[i], &to->keys[i]);
    }
  }
}

KeyTree& KeyTree::operator=(const KeyTree& other) {
  if (this != &other) *this = KeyTree(other);
  return *this;
}

KeyTree& KeyTree::operator=(KeyTree&& other) noexcept {
  if (this != &other) {
    // The old subkeys go first, so that `other` may lie inside them.
    std::vector<KeyTree> old = std::move(keys);
    name = std::move(other.name);
    values = std::move(other.values);
    keys = std::move(other.keys);
  }
  return *this;
}

KeyTree::~KeyTree() {
  // Subkeys are taken out level by level, so each destructor below meets a
  // key whose own subkey list is already empty.
  if (keys.empty()) return;
  std::vector<KeyTree> pending = std::move(keys);
  while (!pending.empty()) {
    KeyTree k = std::move(pending.back());
    pending.pop_back();
    for (KeyTree& c : k.keys) pending.push_back(std::move(c));
    k.keys.clear();
  }
}

bool KeyTree::operator==(const KeyTree& other) const {
  std::vector<std::pair<const KeyTree*, const KeyTree*>> stack{{this, &other}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a->name != b->name || a->values != b->values || a->keys.size() != b->keys.size()) return false;
    for (size_t i = 0; i < a->keys.size(); ++i) stack.emplace_back(&a->keys[i], &b->keys[i]);
  }
  return true;
}

using namespace format_detail;

std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    if (bytes.size() % 2) Fail("a UTF-16LE file must hold whole 16-bit units");
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    auto s = Utf16ToUtf8(units);
    if (!s) Fail("the UTF-16LE file holds an unpaired surrogate");
    return *s;
  }
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") Fail("UTF-16 big-endian files are not supported");
  return std::string(bytes);
}

TextFormat DetectFormat(std::string_view bytes) {
  const std::string text = DecodeTextFile(bytes);
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    return c == '{' ? TextFormat::kJson : TextFormat::kReg;
  }
  return TextFormat::kReg;
}

KeyTree Import(std::string_view bytes, TextFormat format) {
  return format == TextFormat::kJson ? ImportJson(bytes) : ImportReg(bytes);
}

}  // namespace velreg
