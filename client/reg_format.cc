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
    if (c == '"' || c == '\\') inner.push_back('\\');
    inner.push_back(c);
  }
  return "\"" + EscapeControls(inner, false) + "\"";
}

std::string RegValueLine(const ValueEntry& e) {
  const Value& v = e.value;
  const TypeInfo& t = KnownType(v, e.name);
  CheckWidth(t, v, e.name);
  std::string line = e.name.empty() ? "@=" : QuoteText(e.name) + "=";
  char buf[32];
  switch (t.code) {
    case kTypeString:
      return line + QuoteText(v.as_text());
    case kTypeDword:
      std::snprintf(buf, sizeof buf, "dword:%08llx", static_cast<unsigned long long>(v.as_unsigned()));
      return line + buf;
    case kTypeQword:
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
    case K::kBool:
      return line + std::to_string(v.as_unsigned());
    case K::kSigned:
      return line + std::to_string(v.as_signed());
    case K::kText:
      return line + QuoteText(v.as_text());
    case K::kWideText:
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
    const std::string base = NormaliseKeyPath(import_point);
    KeyTree root;
    root.name = base.substr(base.rfind('\\') == std::string::npos ? 0 : base.rfind('\\') + 1);
    chain_.assign(1, {&root, 0});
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
        const std::string shown(l.substr(1, close - 1));
        if (shown.find('\0') != std::string::npos) Error("a key line holds a NUL character");
        const std::string path = NormaliseKeyPath(shown);
        key_seen = true;
        if (path == base) {
          chain_.resize(1);
          chain_path_.clear();
          current = &root;
          continue;
        }
        if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '\\')
          Error("key [" + shown + "] lies outside the import point [" + base + "]");
        current = Descend(path.substr(base.size() + 1), shown);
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
  // '/' read as '\', and one leading separator dropped: "\root key\a", as
  // a key's full path is shown, names the same key as "root key\a".
  static std::string NormaliseKeyPath(std::string_view shown) {
    std::string path(shown);
    std::replace(path.begin(), path.end(), '/', '\\');
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    return path;
  }

  [[noreturn]] void Error(const std::string& what) const {
    Fail(line_no_ ? "line " + std::to_string(line_no_) + ": " + what : what);
  }

  // The key at `rel` (a path below the import point), made when missing. Key
  // lines mostly extend or share a prefix with the previous one, so the walk
  // starts from the deepest key the two paths share rather than from the
  // top: a deep tree is read in time proportional to its text.
  KeyTree* Descend(const std::string& rel, const std::string& full) {
    size_t common = 0;
    const size_t limit = std::min(rel.size(), chain_path_.size());
    while (common < limit && rel[common] == chain_path_[common]) ++common;
    // Keep the levels whose names lie wholly inside the shared part.
    while (chain_.size() > 1) {
      const size_t end = chain_.back().end;
      if (end <= common && (end == rel.size() || rel[end] == '\\')) break;
      chain_.pop_back();
    }
    KeyTree* current = chain_.back().key;
    size_t pos = chain_.size() > 1 ? chain_.back().end + 1 : 0;
    while (pos <= rel.size()) {
      size_t next = rel.find('\\', pos);
      if (next == std::string::npos) next = rel.size();
      const std::string_view seg(rel.data() + pos, next - pos);
      if (seg.empty()) Error("key [" + full + "] has an empty name in its path");
      auto it = std::find_if(current->keys.begin(), current->keys.end(),
                             [&](const KeyTree& c) { return c.name == seg; });
      if (it == current->keys.end()) {
        current->keys.push_back(KeyTree{std::string(seg), {}, {}});
        current = &current->keys.back();
      } else {
        current = &*it;
      }
      chain_.push_back({current, next});
      pos = next + 1;
    }
    chain_path_ = rel;
    return current;
  }

  static std::string_view Trim(std::string_view s) { return TrimLine(s); }

  // Reads a quoted text at s[i] (s[i] == '"'), advancing i past it.
  std::string Unquote(std::string_view s, size_t& i) const {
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

  Value Integer(const TypeInfo& t, std::string_view digits, int base) const {
    std::string d(digits);
    try {
      // A stored truth value may be any number (the form writes it as one).
      if (base == 10 && t.kind == K::kBool) return Value(t.code, ParseValue(*TypeByCode(kTypeDword), d).data());
      if (base == 10) return ParseValue(t, d);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v, base);
      if (d.empty() || ec != std::errc() || end != d.data() + d.size()) Error("'" + d + "' is not a hex number");
      return Value::Unsigned(t.code, v);
    } catch (const std::invalid_argument& e) {
      Error(e.what());
    }
  }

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
      // A NUL would cut the name short in the registry: another value.
      if (e.name.find('\0') != std::string::npos) Error("the value name holds a NUL character");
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
    key.values.push_back(std::move(e));
  }

  // The keys along the last key line's path: each with the end of its name
  // in `chain_path_` (the first, the import point, has none).
  struct Level {
    KeyTree* key;
    size_t end;
  };
  std::vector<Level> chain_;
  std::string chain_path_;

  std::string text_;
  LineReader lines_;
  size_t line_no_ = 0;
};

}  // namespace

std::string ExportReg(const KeyTree& tree, std::string_view key_path) {
  std::string out(kRegHeader);
  out += "\n";
  AppendKeyBlocks(tree, std::string(key_path), out, RegValueLine);
  return out;
}

KeyTree ImportReg(std::string_view bytes, std::string_view import_point) {
  return RegParser(DecodeTextFile(bytes)).Parse(import_point);
}

}  // namespace velreg
