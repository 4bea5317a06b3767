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
[[noreturn]] inline void FailLimit(const std::string& what) { throw FormatLimitError(what); }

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

// Why a key or value name read from a file cannot be stored ("" when it
// can): a NUL would cut it short in the registry, where it would name
// another key or value; a longer name than an image holds would fail the
// write without saying where it came from (a size limit, which
// NameTooLong tells apart). `kind` is "key name" or "value name".
// NameTooLong tells the two apart.
inline bool NameTooLong(std::string_view name) { return name.size() > kMaxTextBytes; }
inline std::string WhyNameRefused(std::string_view name, const char* kind) {
  if (name.find('\0') != std::string_view::npos) return std::string("the ") + kind + " holds a NUL character";
  if (name.size() > kMaxTextBytes)
    return std::string("a ") + kind + " of " + std::to_string(name.size()) + " bytes; an image holds names of at most " +
           std::to_string(kMaxTextBytes) + " bytes";
  return {};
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

// Appends a key-line block per key of `tree`: a key line and one line per
// value made by `value_line`. `root_path` is the tree's own key as its key
// line shows it. A subkey's shown path extends its parent's with "\\" and
// `segment(parent_path, name)`, the name as a key line shows it (which may
// refuse it); `key_line(path, parent_depth, shown_name)` gives the text
// between the brackets of a subkey's line, `parent_depth` counting the
// levels of the parent below the tree's own key plus `root_depth`.
template <class Segment, class KeyLine, class ValueLine>
void AppendKeyBlocks(const KeyTree& tree, const std::string& root_path, size_t root_depth, std::string& out,
                     Segment segment, KeyLine key_line, ValueLine value_line) {
  auto values = [&](const KeyTree& k) {
    for (const ValueEntry& e : k.values) {
      out += value_line(e);
      out += '\n';
    }
  };
  out += "\n[" + root_path + "]\n";
  values(tree);
  struct Level {
    size_t path_length;
    size_t depth;
  };
  std::string path = root_path;
  WalkSubkeys(tree, Level{path.size(), root_depth}, [&](const KeyTree& c, const Level& parent, bool) {
    path.resize(parent.path_length);
    const std::string shown = segment(std::string_view(path), c.name);
    path += '\\';
    path += shown;
    out += "\n[";
    out += key_line(std::string_view(path), parent.depth, std::string_view(shown));
    out += "]\n";
    values(c);
    return Level{path.size(), parent.depth + 1};
  });
}

}  // namespace velreg::format_detail

#endif  // VELREG_CLIENT_FORMAT_INTERNAL_H
