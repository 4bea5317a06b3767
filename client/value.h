/// @file
/// Typed values of the registry interface, as a client sees them.
///
/// A `Value` holds one value of any interface type: the interface type code
/// and the value's bytes in the form the interface passes them (integers
/// little-endian at the type's width, 8-bit texts as their bytes, wide texts
/// as UTF-16LE units, byte blocks as they are; texts without terminator).
///
/// @code
/// velreg::Value v = velreg::Value::Integer(velreg::kTypeDword, 42);
/// v.as_unsigned();                       // 42
/// velreg::TypeByName("longlong")->code;  // 19
/// @endcode
///
/// The type table lists every code the interface accepts for writing, with
/// the code it reports back on reading (a few codes are stored as another
/// type). Everything here is ordinary C++ with no module behind it, and
/// throws std::invalid_argument as documented per function.
#ifndef VELREG_CLIENT_VALUE_H
#define VELREG_CLIENT_VALUE_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velreg {

/// How a type's bytes are to be read.
enum class ValueKind {
  kUnsigned,  ///< little-endian unsigned integer of `width` bytes
  kSigned,    ///< little-endian two's complement integer of `width` bytes
  kBool,      ///< 4 bytes, nonzero meaning true
  kText,      ///< 8-bit text
  kWideText,  ///< 16-bit text
  kBytes,     ///< byte block
  kNone,      ///< a stored type without a value area
};

/// One entry of the type table: a type code of the interface and how its
/// values are held. The table (AllTypes) owns every entry; pointers to them
/// stay valid for the life of the program.
struct TypeInfo {
  uint32_t code;       ///< interface type code
  const char* name;    ///< name used by the tool and the export forms
  ValueKind kind;      ///< how the value's bytes are read
  uint32_t width;      ///< bytes of a fixed-width value; for blocks the minimum
  uint32_t reads_as;   ///< code reported when the value is read back; 0: none
  bool writable;       ///< accepted by the interface for writing, and offered by the client
};

// The interface type codes (the table gives each its name and kind).
inline constexpr uint32_t kTypeVoid = 1;       ///< no value area
inline constexpr uint32_t kTypeByte = 2;       ///< unsigned, 1 byte
inline constexpr uint32_t kTypeWord = 3;       ///< unsigned, 2 bytes
inline constexpr uint32_t kTypeDword = 4;      ///< unsigned, 4 bytes
inline constexpr uint32_t kTypeQword = 5;      ///< unsigned, 8 bytes
inline constexpr uint32_t kTypeBool = 6;       ///< truth value, 4 bytes
inline constexpr uint32_t kTypeChar = 7;       ///< one 8-bit character
inline constexpr uint32_t kTypeWchar = 8;      ///< one 16-bit character
inline constexpr uint32_t kTypeString = 9;     ///< 8-bit text
inline constexpr uint32_t kTypeWstring = 10;   ///< 16-bit text
inline constexpr uint32_t kTypeShort = 17;     ///< signed, 2 bytes
inline constexpr uint32_t kTypeLong = 18;      ///< signed, 4 bytes
inline constexpr uint32_t kTypeLonglong = 19;  ///< signed, 8 bytes
inline constexpr uint32_t kTypeBinary = 48;    ///< byte block

/// Every type in code order.
const std::vector<TypeInfo>& AllTypes();

/// The entry for a code, or null for a code the table does not hold.
const TypeInfo* TypeByCode(uint32_t code);

/// A type given as a name in any case ("dword", "DWORD") or a number ("4",
/// "0x4"); null when it is neither a known name nor a code of the table.
const TypeInfo* TypeByName(std::string_view name_or_number);

/// The table's name for a code, or the code in decimal for an unknown one.
std::string TypeName(uint32_t code);

/// One value of any interface type: its type code and its bytes, owned by
/// the Value. The factories check that the bytes fit the type; the plain
/// constructor takes them as they are (for values read from a registry).
class Value {
 public:
  /// An empty value of type 0.
  Value() = default;
  /// A value of `type` holding `data` as it is, unchecked.
  Value(uint32_t type, std::vector<uint8_t> data) : type_(type), data_(std::move(data)) {}

  /// An integer (or bool) of the given type, cut to the type's width.
  /// Throws std::invalid_argument when the type is not an integer type or the
  /// number does not fit the width (signedness by the type).
  ///@{
  static Value Integer(uint32_t type, int64_t v);
  static Value Unsigned(uint32_t type, uint64_t v);
  ///@}
  /// A text of a text type, held in the type's own units: Text takes UTF-8
  /// for a wide type (refusing bytes that are not UTF-8), WideText converts to
  /// UTF-8 for an 8-bit type. A type that holds no text, a zero byte or unit,
  /// or a text the type cannot hold throws std::invalid_argument.
  ///@{
  static Value Text(std::string_view text, uint32_t type = kTypeString);
  static Value WideText(std::u16string_view text, uint32_t type = kTypeWstring);
  ///@}
  /// A value of `type` (binary unless given) holding `bytes` as they are;
  /// the type is not checked, so a registry's set() is what refuses bytes
  /// the type cannot take.
  static Value Bytes(std::vector<uint8_t> bytes, uint32_t type = kTypeBinary);

  /// The interface type code.
  uint32_t type() const { return type_; }
  /// The value's bytes, in the form the interface passes them.
  const std::vector<uint8_t>& data() const { return data_; }
  /// The entry of the type, or null for a code outside the table.
  const TypeInfo* info() const { return TypeByCode(type_); }

  /// Integer readings of the bytes (zero-extended or sign-extended by the
  /// type). Throw std::invalid_argument for a non-integer type.
  ///@{
  uint64_t as_unsigned() const;
  int64_t as_signed() const;
  ///@}
  /// True when the integer reading is nonzero; throws as as_unsigned().
  bool as_bool() const { return as_unsigned() != 0; }
  std::string as_text() const;          ///< 8-bit text bytes
  std::u16string as_wide_text() const;  ///< 16-bit units

  /// The same type and the same bytes.
  bool operator==(const Value& other) const = default;

 private:
  uint32_t type_ = 0;
  std::vector<uint8_t> data_;
};

// Text helpers shared by the formats and the tool.

/// The bytes as lowercase hex digits, two per byte, without separators.
std::string ToHex(const std::vector<uint8_t>& bytes);
/// Lowercase or uppercase hex digits, optionally separated by commas, spaces
/// or line breaks. Throws std::invalid_argument on anything else.
std::vector<uint8_t> FromHex(std::string_view hex);
/// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or
/// code points past U+10FFFF).
bool IsValidUtf8(std::string_view s);
/// UTF-16 to UTF-8; nullopt when the units hold an unpaired surrogate.
std::optional<std::string> Utf16ToUtf8(std::u16string_view units);
/// UTF-8 to UTF-16; nullopt when the bytes are not valid UTF-8.
std::optional<std::u16string> Utf8ToUtf16(std::string_view s);

/// A value shown as one line of text: numbers in decimal, bools as true or
/// false, texts as they are, byte blocks as hex.
std::string FormatValue(const Value& v);
/// The longest names and values an image holds (the image's tree stream
/// stores their lengths in 16 bits): key and value names and 8-bit texts up to
/// kMaxTextBytes bytes (without the terminator), wide texts up to
/// kMaxWideTextUnits units, byte blocks up to kMaxBlockBytes bytes.
inline constexpr size_t kMaxTextBytes = 0xFFFE;
/// The most units of a wide text (see kMaxTextBytes).
inline constexpr size_t kMaxWideTextUnits = 0x7FFF;
/// The most bytes of a byte block (see kMaxTextBytes).
inline constexpr size_t kMaxBlockBytes = 0xFFFF;

/// Why `v` does not fit an image ("a wide text of 40000 units; an image holds
/// at most 32767"), or empty when it fits.
std::string WhyTooLong(const Value& v);

/// The inverse of FormatValue for a type given by the user: numbers in
/// decimal or 0x hex, bools as true/false/1/0 only, char and wchar also as
/// the character itself ("A" or, for a digit, "'7'"), texts as UTF-8, blocks
/// as hex. Throws std::invalid_argument with a message saying what is wrong.
Value ParseValue(const TypeInfo& type, std::string_view text);

/// Why the client does not write values of type `t` (empty when it does):
/// "type dword29 is stored but its type cannot be read back, ...".
std::string WhyNotWritable(const TypeInfo& t);

}  // namespace velreg

#endif  // VELREG_CLIENT_VALUE_H
