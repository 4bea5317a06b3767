// Helpers shared by the JSON and reg halves of the text forms; not part of
// the client API.
#ifndef VELREG_CLIENT_FORMAT_INTERNAL_H
#define VELREG_CLIENT_FORMAT_INTERNAL_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/formats.h"

namespace velreg::format_detail {

using K = ValueKind;

[[noreturn]] inline void Fail(const std::string& what) { throw FormatError(what); }

inline const TypeInfo& KnownType(const Value& v, const std::string& value_name) {
  const TypeInfo* t = v.info();
  if (!t || t->kind == K::kNone)
    Fail("value '" + value_name + "' has type " + TypeName(v.type()) + ", which has no export form");
  return *t;
}

inline void CheckWidth(const TypeInfo& t, const Value& v, const std::string& value_name) {
  const bool fixed = t.kind == K::kUnsigned || t.kind == K::kSigned || t.kind == K::kBool;
  if (fixed && v.data().size() != t.width)
    Fail("value '" + value_name + "' of type " + t.name + " holds " + std::to_string(v.data().size()) +
         " bytes instead of " + std::to_string(t.width));
}

// Comma-separated hex bytes, continued past 76 columns with ",\" and two
// blanks, so long byte blocks stay readable in a text editor. `column` is
// where the list starts on its line.
std::string HexList(const std::vector<uint8_t>& bytes, size_t column);

// Blanks at either end of a line (and the CR of a CR LF line end) dropped.
std::string_view TrimLine(std::string_view s);

// The logical lines of the reg and registry editor forms. A physical line
// ending in a backslash continues on the next one, whose leading blanks are
// dropped; key lines ('[') and comments (';') never continue. A backslash
// that ends a line inside a quoted text (a backslash in quotes escaping the
// character after it) is refused: texts cannot be continued, and reading it
// as a continuation would merge the next line into the text.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}
  // The next logical line, without its line end; false after the last.
  bool Next(std::string& out);
  // The first physical line of the last logical line, from 1.
  size_t line() const { return line_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 0;
  size_t physical_ = 0;
};

// Calls `visit(key, path)` for `tree` (at `path`) and then for every key
// below it, depth first, each subkey's path extending its parent's with
// "\\" and `key_name(name)`.
template <class Visit, class KeyName>
void ForEachKeyPath(const KeyTree& tree, std::string path, Visit visit, KeyName key_name) {
  visit(tree, path);
  WalkSubkeys(tree, path.size(), [&](const KeyTree& c, size_t parent_length, bool) {
    path.resize(parent_length);
    path += '\\';
    path += key_name(c.name);
    visit(c, path);
    return path.size();
  });
}

// Appends a key-line block per key of `tree`: "[path]" and one line per value
// made by `value_line`, subkey paths extending `path` with "\\name".
template <class ValueLine>
void AppendKeyBlocks(const KeyTree& tree, std::string path, std::string& out, ValueLine value_line) {
  ForEachKeyPath(
      tree, std::move(path),
      [&](const KeyTree& k, const std::string& p) {
        out += "\n[" + p + "]\n";
        for (const ValueEntry& e : k.values) out += value_line(e) + "\n";
      },
      [](const std::string& name) -> const std::string& { return name; });
}

}  // namespace velreg::format_detail

#endif  // VELREG_CLIENT_FORMAT_INTERNAL_H
