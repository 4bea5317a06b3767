// Windows registry editor files: parser (5.00 and REGEDIT4) and 5.00 writer.
// The value forms and type mapping are listed in formats.h.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "client/format_internal.h"
#include "client/formats.h"

namespace velreg {

using namespace format_detail;

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// Windows value type numbers as they appear in hex(N):.
constexpr uint32_t kRegNone = 0, kRegSz = 1, kRegBinary = 3, kRegDword = 4, kRegDwordBigEndian = 5,
                   kRegQword = 0xb;

struct Hive {
  const char* long_name;
  const char* short_name;
};
constexpr Hive kHives[] = {
    {"HKEY_LOCAL_MACHINE", "HKLM"}, {"HKEY_CURRENT_USER", "HKCU"},   {"HKEY_CLASSES_ROOT", "HKCR"},
    {"HKEY_USERS", "HKU"},          {"HKEY_CURRENT_CONFIG", "HKCC"}, {"HKEY_PERFORMANCE_DATA", "HKPD"},
    {"HKEY_DYN_DATA", "HKDD"},
};

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The hive's long name for a long or short spelling; null when unknown.
const char* HiveName(std::string_view name) {
  for (const Hive& h : kHives)
    if (SameLetters(name, h.long_name) || SameLetters(name, h.short_name)) return h.long_name;
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Latin1ToUtf8(std::string_view s) {
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

class RegeditParser {
 public:
  RegeditParser(std::string text, const RegeditOptions& o) : text_(std::move(text)), options_(o) {
    for (const auto& [hive, key] : o.hives) {
      const char* name = HiveName(hive);
      if (!name) Fail("unknown hive '" + hive + "'");
      std::string path = key;
      std::replace(path.begin(), path.end(), '/', '\\');
      while (!path.empty() && path.front() == '\\') path.erase(0, 1);
      while (!path.empty() && path.back() == '\\') path.pop_back();
      hive_map_.emplace_back(name, path);
    }
  }

  RegeditImport Parse() {
    std::string line;
    bool header = false;
    bool in_key = false;  // after a key line (not a deletion)
    std::string key;
    while (NextLine(line)) {
      const std::string_view l = Trim(line);
      if (l.empty() || l[0] == ';') continue;
      if (!header) {
        if (l == kHeader5) unicode_ = true;
        else if (l == kHeader4) unicode_ = false;
        else Error("the first line must be '" + std::string(kHeader5) + "' or '" + std::string(kHeader4) + "'");
        header = true;
        continue;
      }
      if (l[0] == '[') {
        if (l.back() != ']') Error("a key line must end with ']'");
        std::string_view path = l.substr(1, l.size() - 2);
        const bool deletion = !path.empty() && path[0] == '-';
        if (deletion) path.remove_prefix(1);
        key = MapKey(path);
        const size_t sep = path.find('\\');
        if (deletion && !options_.allow_hive_delete && (sep == std::string_view::npos || sep + 1 == path.size()))
          Error("[-" + std::string(path) + "] deletes a whole hive, and with it the key it is imported into" +
                " (--allow-hive-delete allows it)");
        out_.edits.push_back({deletion ? RegeditEdit::kDeleteKey : RegeditEdit::kKey, key, {}, {}});
        in_key = !deletion;
        continue;
      }
      if (!in_key) Error("a value line must follow a key line");
      ValueLine(l, key);
    }
    if (!header) Fail("empty file: no registry editor header");
    return std::move(out_);
  }

 private:
  [[noreturn]] void Error(const std::string& what) const { Fail("line " + std::to_string(line_no_) + ": " + what); }
  [[noreturn]] void LimitError(const std::string& what) const {
    FailLimit("line " + std::to_string(line_no_) + ": " + what);
  }
  void CheckName(std::string_view name, const char* kind) const {
    if (const std::string why = WhyNameRefused(name, kind); !why.empty()) NameTooLong(name) ? LimitError(why) : Error(why);
  }

  // The velreg path of a key line's Windows path.
  std::string MapKey(std::string_view path) {
    const size_t sep = path.find('\\');
    const std::string_view hive_part = path.substr(0, sep);
    const std::string_view rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    const char* hive = HiveName(hive_part);
    if (!hive) Error("key [" + std::string(path) + "] does not start with a hive (HKEY_LOCAL_MACHINE, HKCU, ...)");
    for (size_t i = 0; i < rest.size();) {
      const size_t end = std::min(rest.find('\\', i), rest.size());
      if (end == i) Error("key [" + std::string(path) + "] has an empty name in its path");
      CheckName(rest.substr(i, end - i), "key name");
      i = end + 1;
    }
    if (rest.find('/') != std::string_view::npos)
      Error("key [" + std::string(path) + "] has a '/' in a name, which velreg reads as a separator");
    std::string base;
    if (options_.strip_hive) {
      if (!first_hive_.empty() && first_hive_ != hive)
        Error("the file spans hives " + first_hive_ + " and " + hive + ": map each with --hive");
      first_hive_ = hive;
    } else {
      auto it = std::find_if(hive_map_.begin(), hive_map_.end(), [&](const auto& m) { return m.first == hive; });
      if (it == hive_map_.end())
        Error(std::string("hive ") + hive + " is not mapped: name a key for it (--hive " + hive +
              "=KEY) or drop it (--strip-hive)");
      base = it->second;
    }
    if (rest.empty()) return base;
    return base.empty() ? std::string(rest) : base + "\\" + std::string(rest);
  }

  // One logical line: lines ending in a backslash outside quotes continue
  // on the next one, whose leading blanks are dropped.
  bool NextLine(std::string& out) {
    out.clear();
    if (pos_ >= text_.size()) return false;
    bool continued = false;
    while (pos_ < text_.size()) {
      size_t end = text_.find('\n', pos_);
      if (end == std::string::npos) end = text_.size();
      std::string_view phys(text_.data() + pos_, end - pos_);
      pos_ = end + 1;
      if (!continued) line_no_ = ++physical_;
      else ++physical_;
      phys = continued ? Trim(phys) : phys;
      const std::string_view t = Trim(phys);
      if (!t.empty() && t.back() == '\\' && t[0] != '[' && t[0] != ';' && EndsOutsideQuotes(t)) {
        out.append(t.substr(0, t.size() - 1));
        continued = true;
        continue;
      }
      out.append(phys);
      return true;
    }
    return true;
  }

  // A quoted text at s[i] (s[i] == '"'): \\ and \" are escapes, any other
  // backslash stands for itself.
  std::string Unquote(std::string_view s, size_t& i) const {
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) ++i;
      out.push_back(s[i++]);
    }
    if (i >= s.size()) Error("a text has no closing quote");
    ++i;
    return out;
  }

  std::vector<uint8_t> Hex(std::string_view hex) const {
    try {
      return FromHex(hex);
    } catch (const std::invalid_argument& e) {
      Error(e.what());
    }
  }

  // A text of the file's own encoding (UTF-8 after decoding) as a wstring.
  Value WideFromUtf8(const std::string& s) const {
    auto units = Utf8ToUtf16(s);
    if (!units) Error("the text is not valid UTF-8");
    if (units->find(u'\0') != std::u16string::npos) Error("a text cannot hold a zero character");
    return Value::WideText(*units, kTypeWstring);
  }

  Value Unmappable(uint32_t type, std::vector<uint8_t> bytes, const char* what) {
    if (!options_.keep_unmappable) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%x", type);
      Error(std::string("hex(") + buf + "): (" + what +
            ") has no velreg type; --keep-unmappable keeps such values as byte blocks");
    }
    ++out_.kept_as_bytes;
    return Value::Bytes(std::move(bytes), kTypeBinary);
  }

  Value Typed(uint32_t type, std::vector<uint8_t> b) {
    switch (type) {
      case kRegSz: {
        std::string text;
        if (unicode_) {
          if (b.size() % 2) Error("hex(1): needs whole 16-bit units");
          std::u16string units = Value(kTypeWstring, b).as_wide_text();
          if (!units.empty() && units.back() == u'\0') units.pop_back();
          if (units.find(u'\0') != std::u16string::npos) Error("a text cannot hold a zero character");
          return Value::WideText(units, kTypeWstring);
        }
        text.assign(b.begin(), b.end());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        return WideFromUtf8(IsValidUtf8(text) ? text : Latin1ToUtf8(text));
      }
      case kRegBinary:
        return Value::Bytes(std::move(b), kTypeBinary);
      case kRegDword:
      case kRegDwordBigEndian: {
        if (b.size() != 4) Error("a dword needs 4 bytes, not " + std::to_string(b.size()));
        if (type == kRegDwordBigEndian) std::reverse(b.begin(), b.end());
        return Value(kTypeDword, std::move(b));
      }
      case kRegQword:
        if (b.size() != 8) Error("a qword needs 8 bytes, not " + std::to_string(b.size()));
        return Value(kTypeQword, std::move(b));
      case kRegNone: return Unmappable(type, std::move(b), "REG_NONE");
      case 2: return Unmappable(type, std::move(b), "REG_EXPAND_SZ");
      case 6: return Unmappable(type, std::move(b), "REG_LINK");
      case 7: return Unmappable(type, std::move(b), "REG_MULTI_SZ");
      case 8: return Unmappable(type, std::move(b), "REG_RESOURCE_LIST");
      case 9: return Unmappable(type, std::move(b), "REG_FULL_RESOURCE_DESCRIPTOR");
      case 10: return Unmappable(type, std::move(b), "REG_RESOURCE_REQUIREMENTS_LIST");
      default: return Unmappable(type, std::move(b), "a type without a name");
    }
  }

  void ValueLine(std::string_view l, const std::string& key) {
    std::string name;
    size_t i = 0;
    if (l[0] == '@') i = 1;
    else if (l[0] == '"') name = Unquote(l, i);
    else Error("a value line must start with '\"' or '@'");
    CheckName(name, "value name");
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i >= l.size() || l[i] != '=') Error("'=' expected after the value name");
    const std::string_view rest = Trim(l.substr(i + 1));
    if (rest == "-") {
      out_.edits.push_back({RegeditEdit::kDeleteValue, key, name, {}});
      return;
    }
    Value v;
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      std::string s = Unquote(rest, j);
      if (!Trim(rest.substr(j)).empty()) Error("unexpected text after the closing quote");
      if (!unicode_ && !IsValidUtf8(s)) s = Latin1ToUtf8(s);
      v = WideFromUtf8(s);
    } else if (rest.size() >= 6 && SameLetters(rest.substr(0, 6), "dword:")) {
      const std::string_view d = Trim(rest.substr(6));
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n, 16);
      if (d.empty() || d.size() > 8 || ec != std::errc() || end != d.data() + d.size())
        Error("dword: needs 1 to 8 hex digits");
      v = Value::Unsigned(kTypeDword, n);
    } else if (rest.size() >= 4 && SameLetters(rest.substr(0, 4), "hex:")) {
      v = Typed(kRegBinary, Hex(rest.substr(4)));
    } else if (rest.size() >= 4 && SameLetters(rest.substr(0, 4), "hex(")) {
      const size_t close = rest.find("):");
      if (close == std::string_view::npos) Error("hex(N): expected");
      const std::string_view num = rest.substr(4, close - 4);
      uint32_t type = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), type, 16);
      if (num.empty() || ec != std::errc() || end != num.data() + num.size())
        Error("hex(" + std::string(num) + "): is not a type number");
      v = Typed(type, Hex(rest.substr(close + 2)));
    } else {
      Error("unknown value form '" + std::string(rest.substr(0, 20)) + "'");
    }
    if (const std::string why = WhyTooLong(v); !why.empty()) LimitError(why);
    out_.edits.push_back({RegeditEdit::kValue, key, std::move(name), std::move(v)});
  }

  std::string text_;
  const RegeditOptions& options_;
  std::vector<std::pair<std::string, std::string>> hive_map_;  // long name -> key path
  std::string first_hive_;
  bool unicode_ = true;
  size_t pos_ = 0;
  size_t line_no_ = 0;   // first physical line of the current logical line
  size_t physical_ = 0;  // physical lines read
  RegeditImport out_;
};

// ------------------------------------------------------------------ writer

std::string Escape(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A key path longer than a registry editor file takes, or one that cannot
// stand in a key line, is refused naming the key.
void CheckKeyPath(std::string_view path) {
  if (path.find_first_of("\r\n") != std::string_view::npos)
    Fail("key '" + EscapeControls(path, true) + "' has a line break in its name, which a registry editor file cannot hold");
  if (path.size() > kRegeditMaxKeyPath)
    FailLimit("key '" + EscapeControls(path.substr(0, 64), true) + "...' has a path of " + std::to_string(path.size()) +
         " bytes; a registry editor file takes key paths of at most " + std::to_string(kRegeditMaxKeyPath) +
         " bytes (the JSON and reg forms take any depth)");
}

std::string ValueLine(const ValueEntry& e, bool keep_unmappable) {
  // A quoted name has no escape for a line break: the rest of the name would
  // read as a line of its own.
  if (e.name.find_first_of("\r\n") != std::string::npos)
    Fail("value '" + EscapeControls(e.name, true) +
         "' has a line break in its name, which a registry editor file cannot hold");
  const Value& v = e.value;
  std::string line = e.name.empty() ? "@=" : Escape(e.name) + "=";
  const TypeInfo* t = v.info();
  bool is_text = false;
  std::string text;
  if (t && t->code == kTypeWstring) {
    auto s = Utf16ToUtf8(v.as_wide_text());
    if (!s && !keep_unmappable) Fail("value '" + e.name + "' holds an unpaired surrogate");
    is_text = s.has_value();
    if (s) text = std::move(*s);
  } else if (t && t->code == kTypeString) {
    text = v.as_text();
    is_text = IsValidUtf8(text);
    if (!is_text && !keep_unmappable) Fail("value '" + e.name + "' is not valid UTF-8 and has no REG_SZ form");
  }
  if (is_text) {
    if (!HasControl(text)) return line + Escape(text);
    // Line breaks and other controls have no quoted form: UTF-16LE units
    // with their terminating zero.
    std::vector<uint8_t> units = Value::WideText(*Utf8ToUtf16(text)).data();
    units.push_back(0);
    units.push_back(0);
    line += "hex(1):";
    return line + HexList(units, line.size());
  }
  if (t && t->code == kTypeDword && v.data().size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08llx", static_cast<unsigned long long>(v.as_unsigned()));
    return line + buf;
  }
  if (t && t->code == kTypeQword && v.data().size() == 8) {
    line += "hex(b):";
    return line + HexList(v.data(), line.size());
  }
  if (!(t && t->code == kTypeBinary) && !keep_unmappable)
    Fail("value '" + e.name + "' has type " + TypeName(v.type()) +
         ", which has no registry editor type (--keep-unmappable writes its bytes as hex:)");
  line += "hex:";
  return line + HexList(v.data(), line.size());
}

}  // namespace

bool IsRegeditFile(std::string_view bytes) {
  std::string text;
  try {
    text = DecodeTextFile(bytes.substr(0, std::min<size_t>(bytes.size(), 512) & ~size_t{1}));
  } catch (const FormatError&) {
    return false;
  }
  const std::string_view t = Trim(std::string_view(text).substr(text.find_first_not_of(" \t\r\n") == std::string::npos
                                                                    ? text.size()
                                                                    : text.find_first_not_of(" \t\r\n")));
  return t.substr(0, kHeader5.size()) == kHeader5 || t.substr(0, kHeader4.size()) == kHeader4;
}

RegeditImport ImportRegedit(std::string_view bytes, const RegeditOptions& options) {
  return RegeditParser(DecodeTextFile(bytes), options).Parse();
}

std::string ExportRegedit(const KeyTree& tree, std::string_view windows_path, bool keep_unmappable) {
  std::string out = std::string(kHeader5) + "\n";
  CheckKeyPath(windows_path);
  AppendKeyBlocks(
      tree, std::string(windows_path), 0, out,
      [](std::string_view parent, const std::string& name) {
        if (name.find_first_of("\r\n") != std::string::npos)
          Fail("key '" + EscapeControls(std::string(parent) + "\\" + name, true) +
               "' has a line break in its name, which a registry editor file cannot hold");
        return name;
      },
      [](std::string_view path, size_t, std::string_view) {
        CheckKeyPath(path);
        return std::string(path);
      },
      [&](const ValueEntry& e) { return ValueLine(e, keep_unmappable); });
  out += "\n";
  // UTF-16LE with a byte-order mark and CR LF line ends.
  std::string crlf;
  crlf.reserve(out.size() + out.size() / 16);
  for (char c : out) {
    if (c == '\n') crlf.push_back('\r');
    crlf.push_back(c);
  }
  const auto units = Utf8ToUtf16(crlf);
  if (!units) Fail("a key or value name is not valid UTF-8");
  std::string bytes = "\xFF\xFE";
  bytes.reserve(2 + units->size() * 2);
  for (char16_t u : *units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

}  // namespace velreg
