// The reg text form of a key tree: writer and parser.
#include <algorithm>
#include <charconv>
#include <cstdio>

#include "client/format_internal.h"
#include "client/formats.h"

namespace velreg {

using namespace format_detail;

namespace {

// Quotes and backslashes escaped, then controls and stray bytes.
std::string QuoteText(std::string_view s) {
  std::string inner;
  inner.reserve(s.size());
  for (char c : s) {
    // A quote or backslash gets a backslash in front, so a"b\c becomes a\"b\\c. Unquote undoes
    // this one character at a time.
    if (c == '"' || c == '\\') inner.push_back('\\');
    inner.push_back(c);
  }
  // This pass has to come after the loop: the backslashes it brings in for control characters must
  // stay single, or Unquote would read them as literal backslashes.
  return "\"" + EscapeControls(inner, false) + "\"";
}

// A key name as a key line shows it: bare when the reader takes it back as
// it stands, else quoted as a text is. Quoted are names with controls or
// bytes that are not UTF-8 (a line break would end the key line and let the
// rest of the name pass for lines of its own), a quote at the start, or a
// separator.
std::string KeySegment(std::string_view name) {
  bool bare = !name.empty() && name[0] != '"' && IsValidUtf8(name);
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '\\' || c == '/') bare = false;
  return bare ? std::string(name) : QuoteText(name);
}

// Turns one value into the line that ParseValueLine reads back. String, dword, qword and binary
// have short forms of their own; the other types carry their code in a type(CODE): prefix,
// followed by a number, a quoted text or hex bytes.
std::string RegValueLine(const ValueEntry& e) {
  const Value& v = e.value;
  const TypeInfo& t = KnownType(v, e.name);
  CheckWidth(t, v, e.name);
  // An empty name marks the key's default value. It is written as a bare @ without quotes, and the
  // parser leaves the name empty when it meets one.
  std::string line = e.name.empty() ? "@=" : QuoteText(e.name) + "=";
  char buf[32];
  switch (t.code) {
    case kTypeString:
      return line + QuoteText(v.as_text());
    case kTypeDword:
      // The padding to eight digits is part of the form, because the parser refuses any other
      // length. The value 255 is written as dword:000000ff.
      std::snprintf(buf, sizeof buf, "dword:%08llx", static_cast<unsigned long long>(v.as_unsigned()));
      return line + buf;
    case kTypeQword:
      // The prefix goes onto the line before HexList runs, since that call is given the length
      // already used on the line.
      line += "hex(b):";
      return line + HexList(v.data(), line.size());
    case kTypeBinary:
      line += "hex:";
      return line + HexList(v.data(), line.size());
    default:
      break;
  }
  line += "type(" + std::to_string(t.code) + "):";
  switch (t.kind) {
    case K::kUnsigned:
    // A truth value is written as its stored number, so a stored 7 comes back as 7 instead of
    // being reduced to true.
    case K::kBool:
      return line + std::to_string(v.as_unsigned());
    case K::kSigned:
      return line + std::to_string(v.as_signed());
    case K::kText:
      return line + QuoteText(v.as_text());
    case K::kWideText:
      // Text that converts to UTF-8 is quoted. Units that do not convert, such as an unpaired
      // surrogate, fall through to the hex form so that their bytes are kept exactly.
      if (auto s = Utf16ToUtf8(v.as_wide_text())) return line + QuoteText(*s);
      [[fallthrough]];
    case K::kBytes:
    case K::kNone:
      line += "hex:";
      return line + HexList(v.data(), line.size());
  }
  return line;
}

class RegParser {
 public:
  explicit RegParser(std::string text) : text_(std::move(text)), lines_(text_) {}

  // Every key line names its key from the import point down, whatever the
  // lines before it said; the tree returned is the import point's key.
  KeyTree Parse(std::string_view import_point) {
    bool header_seen = false;
    bool key_seen = false;
    base_ = SplitPlain(import_point);
    KeyTree root;
    root.name = base_.empty() ? std::string() : base_.back();
    chain_.assign(1, &root);
    KeyTree* current = nullptr;
    std::string line;
    while (lines_.Next(line)) {
      line_no_ = lines_.line();
      std::string_view l = Trim(line);
      if (l.empty() || l[0] == ';') continue;
      if (!header_seen) {
        if (l != kRegHeader) Error("the first line must be '" + std::string(kRegHeader) + "'");
        header_seen = true;
        continue;
      }
      if (l[0] == '[') {
        const size_t close = l.rfind(']');
        if (close == std::string_view::npos || Trim(l.substr(close + 1)).size() != 0)
          Error("a key line must end with ']'");
        const std::string_view shown = l.substr(1, close - 1);
        std::vector<std::string> names = KeyLineNames(shown);
        size_t keep = 0;  // levels of the chain the line starts from
        size_t first = 0;  // first name below them
        if (!names.empty() && IsRelative(names[0])) {
          if (!key_seen) Error("a relative key line [" + std::string(shown) + "] before the first key line");
          const std::string_view digits = std::string_view(names[0]).substr(1);
          size_t depth = 0;
          auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), depth);
          if (ec != std::errc() || end != digits.data() + digits.size() || depth >= chain_.size())
            Error("key line [" + std::string(shown) + "] starts " + std::string(digits) +
                  " levels down, deeper than the key line before it (" + std::to_string(chain_.size() - 1) + ")");
          keep = depth + 1;
          first = 1;
        } else {
          if (names.size() < base_.size() || !std::equal(base_.begin(), base_.end(), names.begin()))
            Error("key [" + std::string(shown) + "] lies outside the import point [" + std::string(import_point) + "]");
          keep = 1;
          first = base_.size();
        }
        key_seen = true;
        current = Descend(names, keep, first);
        continue;
      }
      if (!current) Error("a value line before the first key line");
      ParseValueLine(l, *current);
    }
    if (!header_seen) Error("empty file: no '" + std::string(kRegHeader) + "' line");
    if (!key_seen) Error("no key line");
    return root;
  }

 private:
  // The names of a path without quotes (the import point).
  static std::vector<std::string> SplitPlain(std::string_view path) {
    std::vector<std::string> out;
    if (!path.empty() && (path[0] == '\\' || path[0] == '/')) path.remove_prefix(1);
    for (size_t i = 0; i <= path.size();) {
      const size_t end = std::min(path.find_first_of("\\/", i), path.size());
      out.emplace_back(path.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }

  static bool IsRelative(const std::string& first) {
    return first.size() > 1 && first[0] == '>' &&
           std::all_of(first.begin() + 1, first.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  // The names of a key line, each bare (up to the next '\' or '/') or
  // quoted; one leading separator is dropped: "\root key\a", as a key's
  // full path is shown, names the same key as "root key\a".
  std::vector<std::string> KeyLineNames(std::string_view shown) const {
    std::vector<std::string> names;
    size_t i = 0;
    if (!shown.empty() && (shown[0] == '\\' || shown[0] == '/')) ++i;
    while (true) {
      std::string name;
      if (i < shown.size() && shown[i] == '"') {
        name = Unquote(shown, i);
        if (i < shown.size() && shown[i] != '\\' && shown[i] != '/')
          Error("key [" + std::string(shown) + "]: a separator must follow a quoted name");
        if (name.find_first_of("\\/") != std::string::npos)
          Error("key [" + std::string(shown) + "] has a name holding a separator");
      } else {
        const size_t end = std::min(shown.find_first_of("\\/", i), shown.size());
        name.assign(shown.substr(i, end - i));
        i = end;
      }
      if (name.empty()) Error("key [" + std::string(shown) + "] has an empty name in its path");
      CheckName(name, "key name");
      names.push_back(std::move(name));
      if (i >= shown.size()) break;
      ++i;  // the separator
    }
    return names;
  }

  [[noreturn]] void Error(const std::string& what) const {
    // Line numbers start at 1, and zero means nothing has been read. An empty text is therefore
    // reported without a line prefix.
    Fail(line_no_ ? "line " + std::to_string(line_no_) + ": " + what : what);
  }
  [[noreturn]] void LimitError(const std::string& what) const {
    FailLimit("line " + std::to_string(line_no_) + ": " + what);
  }
  void CheckName(const std::string& name, const char* kind) const {
    if (const std::string why = WhyNameRefused(name, kind); !why.empty()) NameTooLong(name) ? LimitError(why) : Error(why);
  }

  // The key named by `names[first..]` below the first `keep` levels of the
  // previous key line's chain, made when missing. Key lines mostly extend
  // or share a prefix with the previous one, so the walk keeps the levels
  // the two lines share rather than starting from the top: a deep tree is
  // read in time proportional to its text.
  KeyTree* Descend(const std::vector<std::string>& names, size_t keep, size_t first) {
    size_t level = keep;
    while (level < chain_.size() && first + level - keep < names.size() &&
           chain_[level]->name == names[first + level - keep])
      ++level;
    chain_.resize(level);
    KeyTree* current = chain_.back();
    for (size_t n = first + level - keep; n < names.size(); ++n) {
      const std::string& seg = names[n];
      auto it = std::find_if(current->keys.begin(), current->keys.end(),
                             [&](const KeyTree& c) { return c.name == seg; });
      if (it == current->keys.end()) {
        current->keys.push_back(KeyTree{seg, {}, {}});
        current = &current->keys.back();
      } else {
        current = &*it;
      }
      chain_.push_back(current);
    }
    return current;
  }

  static std::string_view Trim(std::string_view s) { return TrimLine(s); }

  // Reads a quoted text at s[i] (s[i] == '"'), advancing i past it.
  std::string Unquote(std::string_view s, size_t& i) const {
    // Index i is left just past the closing quote so that the caller can check what follows. An
    // escaped quote is consumed together with its backslash and so does not end the text.
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i >= s.size()) Error("a text ends inside an escape");
      char e = s[i++];
      switch (e) {
        case '\\': out.push_back('\\'); break;
        case '"': out.push_back('"'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'x': {
          if (i + 2 > s.size()) Error("\\x needs two hex digits");
          auto b = FromHexOrFail(s.substr(i, 2));
          // The byte count is checked as well, in case two characters pass FromHex without making
          // exactly one byte. For example, \x41 gives 'A'.
          if (b.size() != 1) Error("\\x needs two hex digits");
          out.push_back(static_cast<char>(b[0]));
          i += 2;
          break;
        }
        default: Error(std::string("unknown escape '\\") + e + "'");
      }
    }
    if (i >= s.size()) Error("a text has no closing quote");
    ++i;
    return out;
  }

  std::vector<uint8_t> FromHexOrFail(std::string_view hex) const {
    try {
      return FromHex(hex);
    } catch (const std::invalid_argument& e) {
      Error(e.what());
    }
  }

  // Decimal digits go through ParseValue under the type's own rules, while hex digits are read
  // here. Either failure is reported with the line number.
  Value Integer(const TypeInfo& t, std::string_view digits, int base) const {
    std::string d(digits);
    try {
      // A stored truth value may be any number (the form writes it as one).
      if (base == 10 && t.kind == K::kBool) return Value(t.code, ParseValue(*TypeByCode(kTypeDword), d).data());
      if (base == 10) return ParseValue(t, d);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
      // Comparing the end pointer rejects input that is only partly a number: for "0x000012" the
      // reading stops at the 'x'.
      if (d.empty() || ec != std::errc() || end != d.data() + d.size()) Error("'" + d + "' is not a hex number");
      return Value::Unsigned(t.code, v);
    } catch (const std::invalid_argument& e) {
      Error(e.what());
    }
  }

  // Checks raw bytes against the type before building the value: fixed-size numbers need their
  // exact width, and wide text an even count. Both text kinds are rebuilt through their text
  // constructors, whose exceptions become line errors.
  Value FromRaw(const TypeInfo& t, std::vector<uint8_t> raw) const {
    const bool fixed = t.kind == K::kUnsigned || t.kind == K::kSigned || t.kind == K::kBool;
    if (fixed && raw.size() != t.width)
      Error(std::string("type ") + t.name + " needs " + std::to_string(t.width) + " bytes, not " +
            std::to_string(raw.size()));
    if (t.kind == K::kWideText && raw.size() % 2) Error("a wide text needs whole 16-bit units");
    try {
      if (t.kind == K::kText) return Value::Text(Value::Bytes(raw).as_text(), t.code);
      if (t.kind == K::kWideText) return Value::WideText(Value(kTypeWstring, raw).as_wide_text(), t.code);
    } catch (const std::invalid_argument& e) {
      Error(e.what());
    }
    return Value(t.code, std::move(raw));
  }

  void ParseValueLine(std::string_view l, KeyTree& key) const {
    ValueEntry e;
    size_t i = 0;
    if (l[0] == '@') {
      i = 1;
    } else if (l[0] == '"') {
      e.name = Unquote(l, i);
      CheckName(e.name, "value name");
    } else {
      Error("a value line must start with '\"' or '@'");
    }
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i >= l.size() || l[i] != '=') Error("'=' expected after the value name");
    ++i;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    std::string_view rest = l.substr(i);
    auto text_value = [&](const TypeInfo& t, std::string_view r) -> Value {
      size_t j = 0;
      std::string s = Unquote(r, j);
      if (Trim(r.substr(j)).size()) Error("unexpected text after the closing quote");
      try {
        return ParseValue(t, s);
      } catch (const std::invalid_argument& ex) {
        Error(ex.what());
      }
    };
    if (!rest.empty() && rest[0] == '"') {
      e.value = text_value(*TypeByCode(kTypeString), rest);
    } else if (rest.substr(0, 6) == "dword:") {
      std::string_view d = Trim(rest.substr(6));
      if (d.size() != 8) Error("dword: needs 8 hex digits");
      e.value = Integer(*TypeByCode(kTypeDword), d, 16);
    } else if (rest.substr(0, 7) == "hex(b):") {
      e.value = FromRaw(*TypeByCode(kTypeQword), FromHexOrFail(rest.substr(7)));
    } else if (rest.substr(0, 4) == "hex:") {
      e.value = FromRaw(*TypeByCode(kTypeBinary), FromHexOrFail(rest.substr(4)));
    } else if (rest.substr(0, 5) == "type(") {
      const size_t close = rest.find("):");
      if (close == std::string_view::npos) Error("type(CODE): expected");
      uint32_t code = 0;
      std::string_view num = rest.substr(5, close - 5);
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), code);
      const TypeInfo* t = ec == std::errc() && end == num.data() + num.size() ? TypeByCode(code) : nullptr;
      if (!t || t->kind == K::kNone) Error("unknown type code '" + std::string(num) + "'");
      if (!t->writable) Error(WhyNotWritable(*t));
      std::string_view v = Trim(rest.substr(close + 2));
      if (v.substr(0, 4) == "hex:") e.value = FromRaw(*t, FromHexOrFail(v.substr(4)));
      else if (!v.empty() && v[0] == '"') {
        if (t->kind != K::kText && t->kind != K::kWideText) Error(std::string("type ") + t->name + " takes no text");
        e.value = text_value(*t, v);
      } else if (t->kind == K::kUnsigned || t->kind == K::kSigned || t->kind == K::kBool) {
        e.value = Integer(*t, v, 10);
      } else {
        Error(std::string("type ") + t->name + " needs a quoted text or hex:");
      }
    } else if (rest.substr(0, 4) == "hex(") {
      Error("unsupported value form '" + std::string(rest.substr(0, rest.find(':'))) + "'");
    } else {
      Error("unknown value form '" + std::string(rest.substr(0, 20)) + "'");
    }
    if (const std::string why = WhyTooLong(e.value); !why.empty()) LimitError(why);
    key.values.push_back(std::move(e));
  }

  // The names of the import point, and the keys along the last key line's
  // path from the import point down.
  std::vector<std::string> base_;
  std::vector<KeyTree*> chain_;

  std::string text_;
  LineReader lines_;
  size_t line_no_ = 0;
};

}  // namespace

std::string ExportReg(const KeyTree& tree, std::string_view key_path) {
  std::string out(kRegHeader);
  out += "\n";
  if (!key_path.empty() && key_path[0] == '\\') key_path.remove_prefix(1);
  std::string root;
  size_t depth = 0;
  for (size_t i = 0; i <= key_path.size(); ++depth) {
    const size_t end = std::min(key_path.find('\\', i), key_path.size());
    if (i) root += '\\';
    root += KeySegment(key_path.substr(i, end - i));
    i = end + 1;
  }
  AppendKeyBlocks(
      tree, root, depth - 1, out, [](std::string_view, const std::string& name) { return KeySegment(name); },
      [](std::string_view path, size_t parent_depth, std::string_view shown) {
        if (path.size() <= kRegMaxFullPath) return std::string(path);
        return ">" + std::to_string(parent_depth) + "\\" + std::string(shown);
      },
      RegValueLine);
  return out;
}

KeyTree ImportReg(std::string_view bytes, std::string_view import_point) {
  // The parser is a temporary that owns the decoded text. The returned tree holds its own strings
  // and does not depend on it.
  return RegParser(DecodeTextFile(bytes)).Parse(import_point);
}

}  // namespace velreg
