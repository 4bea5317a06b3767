#include "client/formats.h"

#include "client/format_internal.h"

#include <cstdio>


namespace velreg {

KeyTree::KeyTree(std::string name_, std::vector<ValueEntry> values_, std::vector<KeyTree> keys_)
    : name(std::move(name_)), values(std::move(values_)), keys(std::move(keys_)) {}

// Each pair is a source key and its copy, whose name and values are already set; taking a pair off
// the stack only fills in its subkeys.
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
  // The copy is complete before anything here changes, so a failed allocation leaves the old tree
  // as it was.
  if (this != &other) *this = KeyTree(other);
  return *this;
}

KeyTree& KeyTree::operator=(KeyTree&& other) noexcept {
  if (this != &other) {
    // The old subkeys go first, so that `other` may lie inside them.
    std::vector<KeyTree> old = std::move(keys);
    // Moving a vector hands over its buffer, so a subkey referred to by `other` keeps its address
    // and lives until `old` is destroyed at the end of this block.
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
    // Moved-from subkeys are still elements of the list; clearing it lets the destructor of `k`
    // return early.
    k.keys.clear();
  }
}

bool KeyTree::operator==(const KeyTree& other) const {
  std::vector<std::pair<const KeyTree*, const KeyTree*>> stack{{this, &other}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    // Counts are compared before the pairs are pushed, so index i exists on both sides.
    if (a->name != b->name || a->values != b->values || a->keys.size() != b->keys.size()) return false;
    for (size_t i = 0; i < a->keys.size(); ++i) stack.emplace_back(&a->keys[i], &b->keys[i]);
  }
  return true;
}

using namespace format_detail;

std::string format_detail::HexList(const std::vector<uint8_t>& bytes, size_t column) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
    column += 2;
    if (i + 1 < bytes.size()) {
      out.push_back(',');
      ++column;
      // A continued line starts at column 2 and each byte with its comma takes 3, so it breaks
      // after 25 bytes, at column 77. The last byte has no comma and leaves no dangling
      // continuation.
      if (column >= 76) {
        out += "\\\n  ";
        column = 2;
      }
    }
  }
  return out;
}

std::string_view format_detail::TrimLine(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

namespace {

// Whether line `t` ends inside double quotes, a backslash inside quotes
// escaping the character after it (so a final backslash there ends inside).
bool EndsInsideQuotes(std::string_view t) {
  bool in = false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (in && t[i] == '\\') {
      if (++i == t.size()) return true;
      continue;
    }
    if (t[i] == '"') in = !in;
  }
  return in;
}

}  // namespace

bool format_detail::LineReader::Next(std::string& out) {
  out.clear();
  if (pos_ >= text_.size()) return false;
  bool continued = false;
  while (pos_ < text_.size()) {
    size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string_view phys = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    ++physical_;
    if (!continued) line_ = physical_;
    if (!phys.empty() && phys.back() == '\r') phys.remove_suffix(1);
    if (continued) phys = TrimLine(phys);
    const std::string_view t = TrimLine(phys);
    if (t.empty() || t.back() != '\\' || t[0] == '[' || t[0] == ';') {
      out.append(phys);
      return true;
    }
    // Each piece starts outside quotes: one that ended inside is refused.
    if (EndsInsideQuotes(t))
      Fail("line " + std::to_string(physical_) +
           ": a backslash ends the line inside a quoted text; a text cannot continue on the next line");
    out.append(t.substr(0, t.size() - 1));
    continued = true;
  }
  return true;
}

std::string EscapeControls(std::string_view text, bool escape_c1) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  char buf[16];
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (c >= 0x80) {
      // A stray continuation byte gets length 1 and is escaped. In a broken sequence only the
      // first byte is escaped and the scan resumes at the next one, so C3 41 becomes \xc3A.
      const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (n > 1 && i + n <= text.size() && IsValidUtf8(text.substr(i, n))) {
        // C1 controls (U+0080..U+009F) act on terminals as well.
        if (escape_c1 && n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
          out += buf;
        } else {
          out.append(text.substr(i, n));
        }
        i += n;
        continue;
      }
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  return out;
}

std::string DecodeTextFile(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return std::string(bytes.substr(3));
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
    if (bytes.size() % 2) Fail("a UTF-16LE file must hold whole 16-bit units");
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) | (static_cast<uint8_t>(bytes[i + 1]) << 8)));
    auto s = Utf16ToUtf8(units);
    if (!s) {
      // Named by its line, as every other fault of a text file is.
      size_t line = 1;
      for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u == u'\n') ++line;
        const bool high = u >= 0xD800 && u < 0xDC00, low = u >= 0xDC00 && u < 0xE000;
        if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
          ++i;
          continue;
        }
        if (high || low) break;
      }
      Fail("line " + std::to_string(line) + ": the UTF-16LE file holds an unpaired surrogate");
    }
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
  // An empty or all-blank file counts as reg.
  return TextFormat::kReg;
}

KeyTree Import(std::string_view bytes, TextFormat format) {
  return format == TextFormat::kJson ? ImportJson(bytes) : ImportReg(bytes);
}

}  // namespace velreg
