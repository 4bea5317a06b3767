// Windows registry editor files: parser (5.00 and REGEDIT4) and 5.00 writer.
// The value forms and type mapping are listed in formats.h.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <tuple>

#include <nlohmann/json.hpp>

#include "client/format_internal.h"
#include "client/formats.h"

namespace velreg {

using namespace format_detail;

namespace {

constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";

// Windows value type numbers as they appear in hex(N): (the whole table,
// with the types no code here names).
[[maybe_unused]] constexpr uint32_t kRegNone = 0, kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4,
                   kRegDwordBigEndian = 5, kRegLink = 6, kRegMultiSz = 7, kRegQword = 0xb;

// The names are string literals, so the pointer HiveName hands out stays valid for the life of the
// program.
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
  // Sizes are compared first, because std::equal reads as many characters from the second text as
  // the first one has. The casts matter since toupper must not be given a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// The hive's long name for a long or short spelling; null when unknown.
const char* HiveName(std::string_view name) {
  // Either spelling in any case yields the long name, so later comparisons see "hklm" and
  // "HKEY_LOCAL_MACHINE" as the same hive.
  for (const Hive& h : kHives)
    if (SameLetters(name, h.long_name) || SameLetters(name, h.short_name)) return h.long_name;
  return nullptr;
}

std::string_view Trim(std::string_view s) { return TrimLine(s); }

// Each byte from 0x80 up becomes two: 0xE9 turns into 0xC3 0xA9. No input can fail, which makes
// this the fallback for bytes that are not UTF-8.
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

// The 8-bit text data of a REGEDIT4 file as UTF-8.
std::string EightBitToUtf8(std::string_view s) { return IsValidUtf8(s) ? std::string(s) : Latin1ToUtf8(s); }

std::string HexNumber(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", n);
  return buf;
}

// ------------------------------------------------------ key name escapes

bool IsEscapeAt(std::string_view s, size_t i) {
  if (i + 3 > s.size() || s[i] != '%') return false;
  const std::string_view h = s.substr(i + 1, 2);
  return SameLetters(h, "2F") || h == "25";
}

// A Windows key name as a velreg key name: '/' as %2F, and a '%' that
// would read as an escape as %25.
std::string VelregKeyName(std::string_view windows) {
  std::string out;
  out.reserve(windows.size());
  for (size_t i = 0; i < windows.size(); ++i) {
    if (windows[i] == '/') out += "%2F";
    else if (IsEscapeAt(windows, i)) out += "%25";
    else out.push_back(windows[i]);
  }
  return out;
}

std::string WindowsKeyName(std::string_view velreg) {
  std::string out;
  out.reserve(velreg.size());
  for (size_t i = 0; i < velreg.size(); ++i) {
    if (IsEscapeAt(velreg, i)) {
      out.push_back(velreg[i + 1] == '2' && velreg[i + 2] == '5' ? '%' : '/');
      i += 2;
    } else {
      out.push_back(velreg[i]);
    }
  }
  // Only names an import makes have a form: another (a "%25" before
  // something that needs no escape, a "%2f" in lower case) would read back
  // as a different key, or as the same key as a sibling.
  if (VelregKeyName(out) != velreg)
    Fail("key name '" + std::string(velreg) + "' has no registry editor form: written as '" + out +
         "', it would read back as '" + VelregKeyName(out) + "'");
  return out;
}

// ------------------------------------------------------ value data

std::vector<uint8_t> Utf16Bytes(std::u16string_view units) {
  std::vector<uint8_t> b;
  b.reserve(units.size() * 2);
  for (char16_t u : units) {
    b.push_back(static_cast<uint8_t>(u & 0xFF));
    b.push_back(static_cast<uint8_t>(u >> 8));
  }
  return b;
}

// The 16-bit text of a text value (wstring as it is, string from UTF-8).
std::optional<std::u16string> TextUnits(const Value& v) {
  const TypeInfo* t = v.info();
  if (t && t->code == kTypeWstring) return v.as_wide_text();
  if (t && t->code == kTypeString) return Utf8ToUtf16(v.as_text());
  return std::nullopt;
}

// The bytes of `v` as Windows type `type`, or nullopt when the value's type
// does not fit that type. A byte block fits every type as its bytes; texts
// fit REG_SZ, REG_EXPAND_SZ (with their terminating zero) and REG_MULTI_SZ
// (each line a text, each with its zero, and a closing zero).
std::optional<std::vector<uint8_t>> WindowsBytes(uint32_t type, const Value& v) {
  const TypeInfo* t = v.info();
  if (t && t->code == kTypeBinary) return v.data();
  switch (type) {
    case kRegSz:
    case kRegExpandSz: {
      auto units = TextUnits(v);
      if (!units) return std::nullopt;
      units->push_back(u'\0');
      return Utf16Bytes(*units);
    }
    case kRegMultiSz: {
      auto units = TextUnits(v);
      if (!units) return std::nullopt;
      if (!units->empty()) {
        std::replace(units->begin(), units->end(), u'\n', u'\0');
        units->push_back(u'\0');
      }
      units->push_back(u'\0');
      return Utf16Bytes(*units);
    }
    case kRegDword:
    case kRegDwordBigEndian:
      if (!(t && t->code == kTypeDword && v.data().size() == 4)) return std::nullopt;
      if (type == kRegDword) return v.data();
      return std::vector<uint8_t>(v.data().rbegin(), v.data().rend());
    case kRegQword:
      if (!(t && t->code == kTypeQword && v.data().size() == 8)) return std::nullopt;
      return v.data();
    default:
      return std::nullopt;
  }
}

// The readable velreg value of Windows data, or nullopt for a type without
// one: texts as wstring (a multi-text's texts one per line), dwords (either
// byte order) and qwords as numbers, REG_BINARY as bytes. For 5.00 data the
// value is only given when WindowsBytes gives these very bytes back.
std::optional<Value> Readable(uint32_t type, const std::vector<uint8_t>& b, bool unicode) {
  std::optional<Value> v;
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegMultiSz: {
      std::u16string units;
      if (unicode) {
        if (b.size() % 2) return std::nullopt;
        units = Value(kTypeWstring, b).as_wide_text();
      } else {
        auto u = Utf8ToUtf16(EightBitToUtf8(std::string(b.begin(), b.end())));
        if (!u) return std::nullopt;
        units = std::move(*u);
      }
      // Drop the terminating zero (and a multi-text's closing one).
      if (units.empty() || units.back() != u'\0') return std::nullopt;
      units.pop_back();
      if (type == kRegMultiSz && !units.empty()) {
        if (units.back() != u'\0') return std::nullopt;
        units.pop_back();
        if (units.find(u'\n') != std::u16string::npos) return std::nullopt;
        std::replace(units.begin(), units.end(), u'\0', u'\n');
      }
      if (units.find(u'\0') != std::u16string::npos) return std::nullopt;
      // A text that has no UTF-8 form could not be written as a quoted text.
      if (type == kRegSz && !Utf16ToUtf8(units)) return std::nullopt;
      v = Value::WideText(units, kTypeWstring);
      if (!unicode) return v;
      break;
    }
    case kRegBinary: return Value::Bytes(b, kTypeBinary);
    case kRegDword:
    case kRegDwordBigEndian:
      if (b.size() != 4) return std::nullopt;
      v = Value(kTypeDword, type == kRegDword ? b : std::vector<uint8_t>(b.rbegin(), b.rend()));
      break;
    case kRegQword:
      if (b.size() != 8) return std::nullopt;
      v = Value(kTypeQword, b);
      break;
    default: return std::nullopt;
  }
  const auto back = WindowsBytes(type, *v);
  if (!back || *back != b) return std::nullopt;
  return v;
}

// Whether a value read back as Windows type `type` needs the type list to
// say so: every type but REG_SZ as a text, REG_DWORD as a dword, REG_QWORD
// as a qword and REG_BINARY as bytes.
bool NeedsTypeEntry(uint32_t type, const Value& v) {
  switch (type) {
    case kRegSz: return v.type() != kTypeWstring && v.type() != kTypeString;
    case kRegDword: return v.type() != kTypeDword;
    case kRegQword: return v.type() != kTypeQword;
    case kRegBinary: return v.type() != kTypeBinary;
    default: return true;
  }
}

// ------------------------------------------------------------------ parser

class RegeditParser {
 public:
  RegeditParser(std::string text, const RegeditOptions& o) : text_(std::move(text)), lines_(text_), options_(o) {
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

  // Every line is read; each refused one is noted and the file refused
  // whole at the end, so one run names every fault.
  RegeditImport Parse() {
    std::string line;
    bool header = false;
    bool in_key = false;      // after a key line (not a deletion)
    bool key_failed = false;  // the last key line was refused: its values are not judged
    std::string key;
    while (lines_.Next(line)) {
      line_no_ = lines_.line();
      const std::string_view l = Trim(line);
      if (l.empty() || l[0] == ';') continue;
      if (!header) {
        // Without its header the file is no registry editor file at all.
        if (l == kHeader5) unicode_ = true;
        else if (l == kHeader4) unicode_ = false;
        else Error("the first line must be '" + std::string(kHeader5) + "' or '" + std::string(kHeader4) + "'");
        header = true;
        continue;
      }
      try {
        if (l[0] == '[') {
          key_failed = true;
          if (l.back() != ']') Error("a key line must end with ']'");
          std::string_view path = l.substr(1, l.size() - 2);
          const bool deletion = !path.empty() && path[0] == '-';
          if (deletion) path.remove_prefix(1);
          key = MapKey(path);
          const size_t sep = path.find('\\');
          if (deletion && !options_.allow_hive_delete && (sep == std::string_view::npos || sep + 1 == path.size()))
            Error("[-" + std::string(path) + "] deletes a whole hive, and with it the key it is imported into" +
                  " (--allow-hive-delete allows it)");
          key_failed = false;
          out_.edits.push_back({deletion ? RegeditEdit::kDeleteKey : RegeditEdit::kKey, key, {}, {}});
          in_key = !deletion;
          continue;
        }
        if (key_failed) continue;
        if (!in_key) Error("a value line must follow a key line");
        ValueLine(l, key);
      } catch (const FormatError& e) {
        Note(e.what(), dynamic_cast<const FormatLimitError*>(&e) != nullptr);
      } catch (const Reported&) {
      }
    }
    if (!header) Fail("empty file: no registry editor header");
    if (!errors_.empty()) {
      // A file refused for limits alone is a limit refusal (exit 8 in the
      // tool); any other fault makes it a malformed file.
      std::string all = errors_[0];
      if (errors_.size() > 1) {
        all = std::to_string(errors_.size() + unreported_) + " lines refused, nothing imported:";
        for (const std::string& e : errors_) all += "\n  " + e;
        if (unreported_) all += "\n  ... and " + std::to_string(unreported_) + " more";
      }
      if (only_limits_) FailLimit(all);
      Fail(all);
    }
    return std::move(out_);
  }

 private:
  // A line refused for a fault already reported at an earlier line.
  struct Reported {};

  [[noreturn]] void Error(const std::string& what) const { Fail("line " + std::to_string(line_no_) + ": " + what); }
  [[noreturn]] void LimitError(const std::string& what) const {
    FailLimit("line " + std::to_string(line_no_) + ": " + what);
  }
  void CheckName(std::string_view name, const char* kind) const {
    if (const std::string why = WhyNameRefused(name, kind); !why.empty()) NameTooLong(name) ? LimitError(why) : Error(why);
  }

  void Note(std::string what, bool limit) {
    only_limits_ = only_limits_ && limit;
    if (errors_.size() < kMaxReportedLines) errors_.push_back(std::move(what));
    else ++unreported_;
  }

  // The velreg path of a key line's Windows path.
  std::string MapKey(std::string_view path) {
    const size_t sep = path.find('\\');
    const std::string_view hive_part = path.substr(0, sep);
    const std::string_view rest = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    const char* hive = HiveName(hive_part);
    if (!hive) Error("key [" + std::string(path) + "] does not start with a hive (HKEY_LOCAL_MACHINE, HKCU, ...)");
    std::string mapped;
    for (size_t i = 0; i < rest.size();) {
      const size_t end = std::min(rest.find('\\', i), rest.size());
      if (end == i) Error("key [" + std::string(path) + "] has an empty name in its path");
      CheckName(rest.substr(i, end - i), "key name");
      if (!mapped.empty()) mapped += '\\';
      mapped += VelregKeyName(rest.substr(i, end - i));
      i = end + 1;
    }
    std::string base;
    if (options_.strip_hive) {
      if (!first_hive_.empty() && first_hive_ != hive) {
        if (spans_reported_) throw Reported{};
        spans_reported_ = true;
        Error("the file spans hives " + first_hive_ + " and " + hive + ": map each with --hive");
      }
      first_hive_ = hive;
    } else {
      auto it = std::find_if(hive_map_.begin(), hive_map_.end(), [&](const auto& m) { return m.first == hive; });
      if (it == hive_map_.end()) {
        // Named once per hive: one --hive mends every line of it.
        if (std::find(unmapped_.begin(), unmapped_.end(), hive) != unmapped_.end()) throw Reported{};
        unmapped_.push_back(hive);
        Error(std::string("hive ") + hive + " is not mapped: name a key for it (--hive " + hive +
              "=KEY) or drop it (--strip-hive)");
      }
      base = it->second;
    }
    if (mapped.empty()) return base;
    return base.empty() ? mapped : base + "\\" + mapped;
  }

  // A quoted text at s[i] (s[i] == '"'): \\ and \" are escapes, any other
  // backslash stands for itself.
  std::string Unquote(std::string_view s, size_t& i) const {
    std::string out;
    ++i;
    while (i < s.size() && s[i] != '"') {
      // Skips the backslash only before another backslash or a quote, and the next line then
      // copies the escaped character. Both "C:\\dir" and "C:\dir" therefore read as C:\dir.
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
    // Text from a REGEDIT4 file has been converted from Latin-1 where needed before it gets here,
    // so this failure concerns 5.00 files.
    auto units = Utf8ToUtf16(s);
    if (!units) Error("the text is not valid UTF-8");
    if (units->find(u'\0') != std::u16string::npos) Error("a text cannot hold a zero character");
    return Value::WideText(*units, kTypeWstring);
  }

  // The value and type-list entry of hex(N): data.
  std::pair<Value, std::optional<uint32_t>> Typed(uint32_t type, std::vector<uint8_t> b) {
    if (options_.keep_unmappable) return {Plain(type, std::move(b)), std::nullopt};
    std::optional<Value> v = Readable(type, b, unicode_);
    Value value = v ? std::move(*v) : Value::Bytes(std::move(b), kTypeBinary);
    std::optional<uint32_t> entry;
    if (NeedsTypeEntry(type, value)) entry = type;
    return {std::move(value), entry};
  }

  // Without a type list: the plain velreg types, the rest as bytes.
  Value Plain(uint32_t type, std::vector<uint8_t> b) {
    switch (type) {
      case kRegSz: {
        if (unicode_ && b.size() % 2) Error("hex(1): needs whole 16-bit units");
        std::u16string units = unicode_ ? Value(kTypeWstring, b).as_wide_text()
                                        : *Utf8ToUtf16(EightBitToUtf8(std::string(b.begin(), b.end())));
        if (!units.empty() && units.back() == u'\0') units.pop_back();
        if (units.find(u'\0') != std::u16string::npos) Error("a text cannot hold a zero character");
        return Value::WideText(units, kTypeWstring);
      }
      case kRegBinary: return Value::Bytes(std::move(b), kTypeBinary);
      case kRegDword:
      case kRegDwordBigEndian:
        if (b.size() != 4) Error("a dword needs 4 bytes, not " + std::to_string(b.size()));
        if (type == kRegDwordBigEndian) std::reverse(b.begin(), b.end());
        return Value(kTypeDword, std::move(b));
      case kRegQword:
        if (b.size() != 8) Error("a qword needs 8 bytes, not " + std::to_string(b.size()));
        return Value(kTypeQword, std::move(b));
      default:
        ++out_.kept_as_bytes;
        return Value::Bytes(std::move(b), kTypeBinary);
    }
  }

  void ValueLine(std::string_view l, const std::string& key) {
    std::string name;
    size_t i = 0;
    if (l[0] == '@') i = 1;
    else if (l[0] == '"') name = Unquote(l, i);
    else Error("a value line must start with '\"' or '@'");
    if (!unicode_ && !IsValidUtf8(name)) name = Latin1ToUtf8(name);
    CheckName(name, "value name");
    if (!options_.keep_unmappable && name == kWindowsTypesName)
      Error("the value name '" + name + "' is the one velreg keeps the Windows types of a key's values under");
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    if (i >= l.size() || l[i] != '=') Error("'=' expected after the value name");
    const std::string_view rest = Trim(l.substr(i + 1));
    if (rest == "-") {
      out_.edits.push_back({RegeditEdit::kDeleteValue, key, name, {}});
      return;
    }
    Value v;
    std::optional<uint32_t> entry;
    if (!rest.empty() && rest[0] == '"') {
      size_t j = 0;
      std::string s = Unquote(rest, j);
      if (!Trim(rest.substr(j)).empty()) Error("unexpected text after the closing quote");
      if (!unicode_) s = EightBitToUtf8(s);
      v = WideFromUtf8(s);
    } else if (rest.size() >= 6 && SameLetters(rest.substr(0, 6), "dword:")) {
      const std::string_view d = Trim(rest.substr(6));
      uint32_t n = 0;
      auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), n, 16);
      if (d.empty() || d.size() > 8 || ec != std::errc() || end != d.data() + d.size())
        Error("dword: needs 1 to 8 hex digits");
      v = Value::Unsigned(kTypeDword, n);
    } else if (rest.size() >= 4 && SameLetters(rest.substr(0, 4), "hex:")) {
      v = Value::Bytes(Hex(rest.substr(4)), kTypeBinary);
    } else if (rest.size() >= 4 && SameLetters(rest.substr(0, 4), "hex(")) {
      const size_t close = rest.find("):");
      if (close == std::string_view::npos) Error("hex(N): expected");
      const std::string_view num = rest.substr(4, close - 4);
      uint32_t type = 0;
      auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), type, 16);
      if (num.empty() || ec != std::errc() || end != num.data() + num.size())
        Error("hex(" + std::string(num) + "): is not a type number");
      std::tie(v, entry) = Typed(type, Hex(rest.substr(close + 2)));
    } else {
      Error("unknown value form '" + std::string(rest.substr(0, 20)) + "'");
    }
    if (const std::string why = WhyTooLong(v); !why.empty()) LimitError(why);
    out_.edits.push_back({RegeditEdit::kValue, key, std::move(name), std::move(v), entry});
  }

  std::string text_;
  LineReader lines_;
  const RegeditOptions& options_;
  std::vector<std::pair<std::string, std::string>> hive_map_;  // long name -> key path
  std::string first_hive_;
  std::vector<std::string> unmapped_;  // hives already reported as unmapped
  bool spans_reported_ = false;
  bool unicode_ = true;
  size_t line_no_ = 0;  // first physical line of the current logical line
  std::vector<std::string> errors_;
  size_t unreported_ = 0;
  bool only_limits_ = true;  // every refused line so far was refused for a limit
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

// The cast keeps the bytes of multi-byte UTF-8 characters, all 0x80 or above, from counting as
// negative and so as controls.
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

// One value's line. `windows_type` is the key's type-list entry for it, if
// any. A value without a registry editor form throws FormatError.
std::string ValueLine(const ValueEntry& e, std::optional<uint32_t> windows_type, bool keep_unmappable) {
  const Value& v = e.value;
  std::string line = e.name.empty() ? "@=" : Escape(e.name) + "=";
  if (windows_type && *windows_type != kRegSz && *windows_type != kRegDword && *windows_type != kRegQword &&
      !(*windows_type == kRegBinary && v.type() == kTypeBinary)) {
    if (auto bytes = WindowsBytes(*windows_type, v)) {
      line += "hex(" + HexNumber(*windows_type) + "):";
      return line + HexList(*bytes, line.size());
    }
  }
  const TypeInfo* t = v.info();
  if (windows_type && (*windows_type == kRegSz || *windows_type == kRegDword || *windows_type == kRegQword) &&
      t && t->code == kTypeBinary) {
    line += "hex(" + HexNumber(*windows_type) + "):";
    return line + HexList(v.data(), line.size());
  }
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
    line += "hex(1):";
    return line + HexList(*WindowsBytes(kRegSz, Value::Text(text)), line.size());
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
    Fail("value '" + e.name + "' has type " + TypeName(v.type()) + ", which has no registry editor type");
  line += "hex:";
  return line + HexList(v.data(), line.size());
}

// Appends the key blocks of one root, noting each value it cannot write.
void AppendRoot(const RegeditRoot& root, bool keep_unmappable, std::string& out, std::vector<std::string>& refused,
                size_t& unreported) {
  const KeyTree* top = &root.tree;
  std::string path = root.windows_path;
  // A whole hive: its value-less single-subkey keys at the top are named by
  // their subkeys' lines alone.
  if (path.find('\\') == std::string::npos) {
    while (top->values.empty() && top->keys.size() == 1) {
      top = &top->keys[0];
      path += "\\" + WindowsKeyName(top->name);
    }
  }
  ForEachKeyPath(
      *top, std::move(path),
      [&](const KeyTree& k, const std::string& p) {
        std::map<std::string, uint32_t> types;
        const ValueEntry* list = nullptr;
        for (const ValueEntry& e : k.values)
          if (!list && e.name == kWindowsTypesName) list = &e;
        if (list) {
          try {
            if (list->value.type() != kTypeString) Fail("not a string");
            types = ParseWindowsTypes(list->value.as_text());
          } catch (const FormatError& e) {
            Fail("[" + p + "]: the value '" + std::string(kWindowsTypesName) +
                 "' does not hold a list of Windows types (" + e.what() + "); delete it to export the key");
          }
        }
        CheckKeyPath(p);
        out += "\n[" + p + "]\n";
        for (const ValueEntry& e : k.values) {
          if (&e == list) continue;
          // A quoted name has no escape for a line break: the rest of the
          // name would read as a line of its own.
          if (e.name.find_first_of("\r\n") != std::string::npos)
            Fail("value '" + EscapeControls(e.name, true) +
                 "' has a line break in its name, which a registry editor file cannot hold");
          const auto it = types.find(e.name);
          try {
            out += ValueLine(e, it == types.end() ? std::nullopt : std::optional<uint32_t>(it->second),
                             keep_unmappable) +
                   "\n";
          } catch (const FormatError& x) {
            if (refused.size() < kMaxReportedLines) refused.push_back("[" + p + "]: " + x.what());
            else ++unreported;
          }
        }
      },
      [](const std::string& name) { return WindowsKeyName(name); });
}

}  // namespace

std::string RegeditHiveName(std::string_view name) {
  const char* h = HiveName(name);
  return h ? h : "";
}

std::string WindowsTypesText(const std::map<std::string, uint32_t>& types) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, type] : types) j[name] = type;
  return j.dump();
}

std::map<std::string, uint32_t> ParseWindowsTypes(std::string_view text) {
  std::map<std::string, uint32_t> types;
  try {
    const auto j = nlohmann::json::parse(text);
    if (!j.is_object()) Fail("not a JSON object");
    for (const auto& [name, type] : j.items()) {
      if (!type.is_number_unsigned() || type.get<uint64_t>() > UINT32_MAX)
        Fail("the type of '" + name + "' is not a Windows type number");
      types[name] = type.get<uint32_t>();
    }
  } catch (const nlohmann::json::exception& e) {
    Fail(e.what());
  }
  return types;
}

bool IsRegeditFile(std::string_view bytes) {
  std::string text;
  try {
    // The start of the file is enough to find a header. The length is rounded down to an even
    // number so that a UTF-16 unit is not cut in half.
    text = DecodeTextFile(bytes.substr(0, std::min<size_t>(bytes.size(), 512) & ~size_t{1}));
  } catch (const FormatError&) {
    // Undecodable input only means that this is some other kind of file, so the caller gets an
    // answer instead of an exception.
    return false;
  }
  // Leading blank lines are skipped. For text that is all blanks the search finds nothing, and the
  // size is used instead so that the view is empty.
  const std::string_view t = Trim(std::string_view(text).substr(text.find_first_not_of(" \t\r\n") == std::string::npos
                                                                    ? text.size()
                                                                    : text.find_first_not_of(" \t\r\n")));
  return t.substr(0, kHeader5.size()) == kHeader5 || t.substr(0, kHeader4.size()) == kHeader4;
}

RegeditImport ImportRegedit(std::string_view bytes, const RegeditOptions& options) {
  return RegeditParser(DecodeTextFile(bytes), options).Parse();
}

std::string ExportRegedit(const std::vector<RegeditRoot>& roots, bool keep_unmappable) {
  std::string out = std::string(kHeader5) + "\n";
  std::vector<std::string> refused;
  size_t unreported = 0;
  for (const RegeditRoot& r : roots) AppendRoot(r, keep_unmappable, out, refused, unreported);
  if (refused.size() == 1) Fail(refused[0] + " (--keep-unmappable writes its bytes as hex:)");
  if (!refused.empty()) {
    std::string all = std::to_string(refused.size() + unreported) +
                      " values have no registry editor form (--keep-unmappable writes their bytes as hex:):";
    for (const std::string& e : refused) all += "\n  " + e;
    if (unreported) all += "\n  ... and " + std::to_string(unreported) + " more";
    Fail(all);
  }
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

std::string ExportRegedit(const KeyTree& tree, std::string_view windows_path, bool keep_unmappable) {
  return ExportRegedit({RegeditRoot{std::string(windows_path), tree}}, keep_unmappable);
}

}  // namespace velreg
