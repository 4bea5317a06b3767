#include "client/value.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>

namespace velreg {

namespace {

using K = ValueKind;

// Codes with a common name carry it; the others are named by how they are
// stored and their code, so every name is unique and says what it holds.
const std::vector<TypeInfo> kTypes = {
    {1, "void", K::kNone, 0, 1, false},
    {2, "byte", K::kUnsigned, 1, 2, true},
    {3, "word", K::kUnsigned, 2, 3, true},
    {4, "dword", K::kUnsigned, 4, 4, true},
    {5, "qword", K::kUnsigned, 8, 5, true},
    {6, "bool", K::kBool, 4, 6, true},
    {7, "char", K::kSigned, 1, 7, true},
    {8, "wchar", K::kUnsigned, 2, 8, true},
    {9, "string", K::kText, 0, 9, true},
    {10, "wstring", K::kWideText, 0, 10, true},
    {11, "dword11", K::kUnsigned, 4, 4, true},
    {12, "dword12", K::kUnsigned, 4, 4, true},
    {13, "dword13", K::kUnsigned, 4, 13, true},
    {14, "dword14", K::kUnsigned, 4, 14, true},
    {15, "sbyte15", K::kSigned, 1, 2, true},
    {17, "short", K::kSigned, 2, 17, true},
    {18, "long", K::kSigned, 4, 18, true},
    {19, "longlong", K::kSigned, 8, 19, true},
    {20, "dword20", K::kUnsigned, 4, 4, true},
    {21, "dword21", K::kUnsigned, 4, 4, true},
    {22, "dword22", K::kUnsigned, 4, 4, true},
    {23, "dword23", K::kUnsigned, 4, 4, true},
    {24, "dword24", K::kUnsigned, 4, 4, true},
    {25, "dword25", K::kUnsigned, 4, 4, true},
    {26, "dword26", K::kUnsigned, 4, 4, true},
    {27, "dword27", K::kUnsigned, 4, 4, true},
    {28, "dword28", K::kUnsigned, 4, 4, true},
    // Stored, but read back with no type at all: a value of it could never
    // be exported again, so it is not offered for writing.
    {29, "dword29", K::kUnsigned, 4, 0, false},
    {30, "qword30", K::kUnsigned, 8, 30, true},
    {31, "dword31", K::kUnsigned, 4, 4, true},
    {32, "longlong32", K::kSigned, 8, 19, true},
    {48, "binary", K::kBytes, 0, 48, true},
    {49, "dword49", K::kUnsigned, 4, 4, true},
    {50, "dword50", K::kUnsigned, 4, 4, true},
    {51, "binary51", K::kBytes, 12, 48, true},
    {52, "binary52", K::kBytes, 12, 48, true},
    {53, "dword53", K::kUnsigned, 4, 4, true},
    {54, "dword54", K::kUnsigned, 4, 4, true},
};

// Accepts null, so a failed lookup can be passed straight in. Bool counts as an integer: it is
// stored as 4 little-endian bytes like a dword.
bool IsInteger(const TypeInfo* t) {
  return t && (t->kind == K::kUnsigned || t->kind == K::kSigned || t->kind == K::kBool);
}

// The gate in front of the integer factories and readers: an unknown code and a text or block type
// both throw here, so callers can use the entry's width and kind without a null test.
const TypeInfo& IntegerType(uint32_t type) {
  const TypeInfo* t = TypeByCode(type);
  if (!IsInteger(t)) throw std::invalid_argument("type " + TypeName(type) + " is not an integer type");
  return *t;
}

// Keeps the low `width` bytes and drops the rest without notice, so callers check the range first.
// 0x1234 at width 2 becomes 34 12. The width must not exceed 8, or the shift would pass the size
// of `v`.
std::vector<uint8_t> LittleEndian(uint64_t v, uint32_t width) {
  std::vector<uint8_t> out(width);
  for (uint32_t i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

// The whole text must be one number: trailing characters or a value too large for T give nullopt.
// The sign is taken off before the 0x test and put back afterwards, so "-0x10" is read as "-10" in
// base 16, giving -16. An unsigned T refuses "-5", because from_chars takes a minus only for
// signed types.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  int base = 10;
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A bare "0x" is too short for this test, stays in base 10 and fails below at the 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  // from_chars knows neither a leading '+' nor a 0x prefix, so it gets a rebuilt text without
  // them.
  std::string text = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

const std::vector<TypeInfo>& AllTypes() { return kTypes; }

const TypeInfo* TypeByCode(uint32_t code) {
  // Every value read or written looks its type up: codes below kCodes go
  // through a table built once, which keeps the list's first entry of a
  // code, as the search does.
  static constexpr uint32_t kCodes = 64;
  // Built on the first call; the language makes that initialisation safe between threads. The
  // pointers stay valid because the table is constant. Codes without an entry, such as 16 or 33 to
  // 47, stay null.
  static const auto by_code = [] {
    std::array<const TypeInfo*, kCodes> t{};
    for (const TypeInfo& e : kTypes)
      if (e.code < kCodes && t[e.code] == nullptr) t[e.code] = &e;
    return t;
  }();
  if (code < kCodes) return by_code[code];
  // Reached for codes of 64 and up. The table's highest code is 54, so this finds something only
  // once larger codes are added.
  for (const TypeInfo& t : kTypes)
    if (t.code == code) return &t;
  return nullptr;
}

// Compares without regard to case. The casts matter: tolower is undefined for a negative char,
// which a byte above 0x7F can be.
static bool SameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Names are tried before numbers. "LongLong" matches by name, while "0x13" parses to 19 and
// reaches the same entry through its code.
const TypeInfo* TypeByName(std::string_view name) {
  for (const TypeInfo& t : kTypes)
    if (SameLetters(name, t.name)) return &t;
  if (auto n = ParseNumber<uint32_t>(name)) return TypeByCode(*n);
  return nullptr;
}

std::string TypeName(uint32_t code) {
  const TypeInfo* t = TypeByCode(code);
  return t ? t->name : std::to_string(code);
}

// Signed types are checked on both sides here; for the others only the sign is, and Unsigned
// checks the upper bound.
Value Value::Integer(uint32_t type, int64_t v) {
  const TypeInfo& t = IntegerType(type);
  // Must come before the cast to unsigned: -1 would turn into 2^64-1, which a qword would accept.
  if (t.kind != K::kSigned && v < 0) throw std::invalid_argument(std::to_string(v) + " does not fit type " + t.name);
  if (t.kind == K::kSigned && t.width < 8) {
    // For a 2-byte type the limit is 32768, so -32768 to 32767 pass. Width 8 is left out because
    // every int64_t fits it.
    const int64_t lim = int64_t{1} << (8 * t.width - 1);
    if (v < -lim || v >= lim)
      throw std::invalid_argument(std::to_string(v) + " does not fit type " + t.name);
  }
  if (t.kind != K::kSigned) return Unsigned(type, static_cast<uint64_t>(v));
  return Value(type, LittleEndian(static_cast<uint64_t>(v), t.width));
}

Value Value::Unsigned(uint32_t type, uint64_t v) {
  const TypeInfo& t = IntegerType(type);
  // The width test comes first because shifting a 64-bit one by 64 is undefined. A 2-byte type
  // takes up to 65535.
  bool fits = t.width >= 8 || v < (uint64_t{1} << (8 * t.width));
  // A signed type loses the top bit, so that a large number cannot come back negative: a short
  // takes 32767 but not 32768.
  if (t.kind == K::kSigned) fits = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
                                   (t.width >= 8 || v < (uint64_t{1} << (8 * t.width - 1)));
  if (!fits) throw std::invalid_argument(std::to_string(v) + " does not fit type " + t.name);
  return Value(type, LittleEndian(v, t.width));
}

namespace {

const TypeInfo& TextType(uint32_t type) {
  const TypeInfo* t = TypeByCode(type);
  if (!t || (t->kind != ValueKind::kText && t->kind != ValueKind::kWideText))
    throw std::invalid_argument("type " + TypeName(type) + " holds no text (texts are string or wstring)");
  return *t;
}

}  // namespace

Value Value::Text(std::string_view text, uint32_t type) {
  if (TextType(type).kind == ValueKind::kWideText) {
    // The same text in the type's own units: 8-bit text bytes taken as
    // 16-bit units would be another text.
    const auto units = Utf8ToUtf16(text);
    if (!units) throw std::invalid_argument("a text for type " + TypeName(type) + " must be valid UTF-8");
    return WideText(*units, type);
  }
  if (text.find('\0') != std::string_view::npos) throw std::invalid_argument("a text cannot hold a zero byte");
  return Value(type, std::vector<uint8_t>(text.begin(), text.end()));
}

Value Value::WideText(std::u16string_view text, uint32_t type) {
  if (TextType(type).kind != ValueKind::kWideText) {
    const auto bytes = Utf16ToUtf8(text);
    if (!bytes) throw std::invalid_argument("a text for type " + TypeName(type) + " must not hold unpaired surrogates");
    return Text(*bytes, type);
  }
  if (text.find(u'\0') != std::u16string_view::npos) throw std::invalid_argument("a text cannot hold a zero unit");
  std::vector<uint8_t> out;
  out.reserve(text.size() * 2);
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return Value(type, std::move(out));
}

// Takes a block of any size; the minimum length of types such as binary51 is enforced in
// ParseValue, not here.
Value Value::Bytes(std::vector<uint8_t> bytes, uint32_t type) { return Value(type, std::move(bytes)); }

uint64_t Value::as_unsigned() const {
  // Called only for its throw on a non-integer type.
  IntegerType(type_);
  uint64_t v = 0;
  // The public constructor takes any number of bytes, so the length need not match the type's
  // width. Missing high bytes read as zero, bytes past the eighth are ignored, and an empty value
  // reads as 0.
  const size_t n = std::min<size_t>(data_.size(), 8);
  for (size_t i = 0; i < n; ++i) v |= uint64_t{data_[i]} << (8 * i);
  return v;
}

int64_t Value::as_signed() const {
  const TypeInfo& t = IntegerType(type_);
  uint64_t v = as_unsigned();
  const size_t n = std::min<size_t>(data_.size(), 8);
  // The sign bit is taken from the bytes present, not from the table's width. FE FF gives 0xFFFE
  // with bit 15 set, and filling the bits above makes it -2. The bounds on n keep both shifts in
  // range: with 0 bytes there is no sign bit, with 8 nothing to fill.
  if (t.kind == K::kSigned && n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);
  return static_cast<int64_t>(v);
}

std::string Value::as_text() const { return std::string(data_.begin(), data_.end()); }

std::u16string Value::as_wide_text() const {
  std::u16string out;
  // Written as i + 1 < size so that an empty value does not wrap around; an odd last byte is left
  // out.
  for (size_t i = 0; i + 1 < data_.size(); i += 2)
    out.push_back(static_cast<char16_t>(data_[i] | (data_[i + 1] << 8)));
  return out;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Holds the first digit of a pair until its second arrives; -1 means that no pair is open.
  int pending = -1;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else if (c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Blanks may fall inside a pair but a comma may not: "1 2" is the single byte 0x12, while
      // "1,2" throws.
      if (pending >= 0 && c == ',') throw std::invalid_argument("odd number of hex digits before ','");
      continue;
    } else {
      throw std::invalid_argument(std::string("not a hex digit: '") + c + "'");
    }
    if (pending < 0) {
      pending = d;
    } else {
      out.push_back(static_cast<uint8_t>(pending * 16 + d));
      pending = -1;
    }
  }
  if (pending >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or -1 for an invalid sequence (overlong forms and surrogates included).
long DecodeUtf8(std::string_view s, size_t& i) {
  // The caller makes sure i is inside s. On failure i stays where it was.
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int n;
  long cp;
  // n counts the continuation bytes that follow, and cp starts with the payload bits of the first.
  // E2 82 AC has n = 2 and grows from 0x2 through 0x82 to 0x20AC. A stray continuation byte
  // matches no pattern.
  if ((b0 & 0xE0) == 0xC0) n = 1, cp = b0 & 0x1F;
  else if ((b0 & 0xF0) == 0xE0) n = 2, cp = b0 & 0x0F;
  else if ((b0 & 0xF8) == 0xF0) n = 3, cp = b0 & 0x07;
  else return -1;
  // The last byte needed is s[i + n], so a sequence cut off by the end of the text is refused
  // before it is read.
  if (i + static_cast<size_t>(n) >= s.size()) return -1;
  for (int k = 1; k <= n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point that needs n continuation bytes. C0 80 decodes to 0, below 0x80, and
  // so is refused as overlong.
  static const long kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<size_t>(n) + 1;
  return cp;
}

}  // namespace

// An empty text is valid. The loop ends because each successful decode moves i forward by at least
// one byte.
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size())
    if (DecodeUtf8(s, i) < 0) return false;
  return true;
}

std::optional<std::u16string> Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  size_t i = 0;
  while (i < s.size()) {
    long cp = DecodeUtf8(s, i);
    if (cp < 0) return std::nullopt;
    if (cp >= 0x10000) {
      // Splits the 20 bits left after the subtraction into two halves: U+1F600 leaves 0xF600,
      // giving the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      // One unit is enough, and it cannot be half of a pair, since the decoder refuses surrogates.
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::optional<std::string> Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one; the length test keeps the look
      // ahead inside the text.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      // Steps over the low half, which would otherwise be met next as an unpaired surrogate.
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return std::nullopt;
    }
    // Picks the shortest form for each code point, the only one DecodeUtf8 accepts, so the result
    // converts back.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::string FormatValue(const Value& v) {
  const TypeInfo* t = v.info();
  // Without a table entry the bytes have no known reading, so they are shown raw. This covers type
  // 0, which a default Value has.
  if (!t) return "hex:" + ToHex(v.data());
  switch (t->kind) {
    case K::kUnsigned:
      return std::to_string(v.as_unsigned());
    case K::kSigned:
      return std::to_string(v.as_signed());
    case K::kBool:
      // A stored bool may hold more than 0 or 1; such a value is shown as its number, so 2 is not
      // passed off as "true".
      return v.as_unsigned() == 0 ? "false" : v.as_unsigned() == 1 ? "true" : std::to_string(v.as_unsigned());
    case K::kText:
      return v.as_text();
    case K::kWideText: {
      auto s = Utf16ToUtf8(v.as_wide_text());
      // Units with an unpaired surrogate have no UTF-8 form; the prefixed hex keeps every byte
      // visible.
      return s ? *s : "utf16le:" + ToHex(v.data());
    }
    case K::kBytes:
    case K::kNone:
      return ToHex(v.data());
  }
  return ToHex(v.data());
}

// The one character `text` holds, given bare or in single quotes ("A",
// "'7'"), for the character types; nullopt when it holds something else.
static std::optional<long> SingleCharacter(std::string_view text) {
  // Three bytes are the least a quoted character takes, so a lone ' stands for itself and ''' is a
  // quoted quote.
  if (text.size() >= 3 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
  if (text.empty()) return std::nullopt;
  size_t i = 0;
  const long cp = DecodeUtf8(text, i);
  // Something left after the first code point means more than one character, as in "AB".
  if (cp < 0 || i != text.size()) return std::nullopt;
  return cp;
}

// Only texts and blocks are measured; integers and unknown types give an empty answer. Wide texts
// are counted in units, half their bytes.
std::string WhyTooLong(const Value& v) {
  const TypeInfo* t = v.info();
  if (!t) return {};
  const size_t n = v.data().size();
  if (t->kind == K::kText && n > kMaxTextBytes)
    return "a text of " + std::to_string(n) + " bytes; an image holds at most " + std::to_string(kMaxTextBytes);
  if (t->kind == K::kWideText && n / 2 > kMaxWideTextUnits)
    return "a wide text of " + std::to_string(n / 2) + " units; an image holds at most " +
           std::to_string(kMaxWideTextUnits);
  if (t->kind == K::kBytes && n > kMaxBlockBytes)
    return "a byte block of " + std::to_string(n) + " bytes; an image holds at most " + std::to_string(kMaxBlockBytes);
  return {};
}

std::string WhyNotWritable(const TypeInfo& t) {
  if (t.writable) return {};
  // Separates a type that has data but no code to read back as, such as dword29, from void, which
  // has no data at all.
  if (t.kind != K::kNone && t.reads_as == 0)
    return std::string("type ") + t.name + " is stored but its type cannot be read back, so a value of it could "
           "never be exported; it is refused";
  return std::string("type ") + t.name + " holds no value";
}

// Does not look at `writable`: a dword29 parses, and the refusal comes from the separate check
// made before writing. Spaces around a number are not trimmed and make it invalid.
Value ParseValue(const TypeInfo& type, std::string_view text) {
  switch (type.kind) {
    case K::kBool:
      if (SameLetters(text, "true") || text == "1") return Value::Unsigned(type.code, 1);
      if (SameLetters(text, "false") || text == "0") return Value::Unsigned(type.code, 0);
      throw std::invalid_argument("'" + std::string(text) + "' is not a truth value (0, 1, true or false)");
    case K::kUnsigned:
    case K::kSigned: {
      // Negative numbers go through int64_t and the rest through uint64_t, so a qword can take
      // 18446744073709551615. A number that parses but does not fit the type throws in the
      // factory.
      if (!text.empty() && text[0] == '-') {
        if (auto n = ParseNumber<int64_t>(text)) return Value::Integer(type.code, *n);
      } else if (auto n = ParseNumber<uint64_t>(text)) {
        return Value::Unsigned(type.code, *n);
      }
      // A character type also takes the character itself: char one that
      // fits its byte (up to U+00FF), wchar one that fits a 16-bit unit.
      if (type.code == kTypeChar || type.code == kTypeWchar) {
        const auto cp = SingleCharacter(text);
        const long limit = type.code == kTypeChar ? 0xFF : 0xFFFF;
        if (cp && *cp <= limit) {
          if (type.code == kTypeWchar) return Value::Unsigned(type.code, static_cast<uint64_t>(*cp));
          // Stores the byte directly because char is signed: U+00E9 is 233, which Unsigned would
          // refuse as above 127.
          return Value(type.code, {static_cast<uint8_t>(*cp)});
        }
        // A single character that is too large gets its own message; everything else falls through
        // to "is not a number".
        if (cp) throw std::invalid_argument("'" + std::string(text) + "' does not fit type " + type.name);
      }
      throw std::invalid_argument("'" + std::string(text) + "' is not a number for type " + type.name);
    }
    case K::kText:
      return Value::Text(text, type.code);
    case K::kWideText: {
      auto units = Utf8ToUtf16(text);
      if (!units) throw std::invalid_argument("the text is not valid UTF-8");
      return Value::WideText(*units, type.code);
    }
    case K::kBytes: {
      std::string_view hex = text;
      // The prefix is optional; FormatValue puts it in front of values of unknown type.
      if (hex.substr(0, 4) == "hex:") hex.remove_prefix(4);
      std::vector<uint8_t> bytes = FromHex(hex);
      // The width is a minimum for blocks: binary51 needs 12 bytes or more, while binary has width
      // 0 and accepts an empty text.
      if (bytes.size() < type.width)
        throw std::invalid_argument(std::string("type ") + type.name + " holds at least " + std::to_string(type.width) +
                                    " bytes, not " + std::to_string(bytes.size()));
      return Value::Bytes(std::move(bytes), type.code);
    }
    case K::kNone:
      break;
  }
  throw std::invalid_argument(std::string("type ") + type.name + " takes no value");
}

}  // namespace velreg
