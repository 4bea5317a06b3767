/// @file
/// The text forms of a registry subtree: JSON, the bracketed "reg" form and
/// Windows registry editor files.
///
/// All of them work on a `KeyTree`, a plain copy of a key with its values
/// and subkeys in the registry's own order; velreg::Key reads a key into one
/// and writes one back into a key (velreg.h).
///
/// @code
/// velreg::KeyTree t = velreg::Import(bytes, velreg::DetectFormat(bytes));  // JSON or reg
/// std::string json = velreg::ExportJson(t);
/// @endcode
///
/// **JSON form** (stable):
/// @verbatim
///   {"velreg": 1, "root": KEY}
///   KEY   = {"name": TEXT, "values": [VALUE, ...], "keys": [KEY, ...]}
///   VALUE = {"name": TEXT, "type": CODE, "value": ...}
/// @endverbatim
/// CODE is the interface type code. Integers are numbers, bools true/false
/// (a stored truth value other than 0 or 1 stays a number), texts strings,
/// byte blocks lowercase hex strings. A text that is not valid UTF-8 (8-bit)
/// or holds an unpaired surrogate (16-bit) is written as
/// `{"bytes_hex": HEX}` or `{"utf16le_hex": HEX}`; names use
/// `{"bytes_hex": HEX}`.
///
/// **Reg form**:
/// @verbatim
///   velreg registry export 1          header line
///   [root key\path\of\key]            one line per key, full path
///   "name"="text"                     8-bit text (type 9)
///   "name"=dword:0000002a             dword (type 4), 8 hex digits
///   "name"=hex(b):2a,00,00,00,00,00,00,00   qword (type 5), little-endian
///   "name"=hex:01,02,ff               byte block (type 48)
///   "name"=type(17):-5                every other type: decimal code, then a
///   "name"=type(10):"wide text"         number, a quoted text, or hex:BYTES
///   @=...                             the value with the empty name
/// @endverbatim
/// Quoted texts escape a backslash, a quote, LF, CR and tab, and write other
/// control bytes and bytes that are not valid UTF-8 as hex:
/// @verbatim
///   \\  \"  \n  \r  \t  \xHH
/// @endverbatim
/// Long hex lists continue on the next line
/// after a trailing backslash. ';' starts a comment line. A key line names
/// its key by its full path from the root key: `root key\a\b`, or
/// `\root key\a\b` as a key's full path is shown; a key line outside the
/// root key is refused with its line. An import therefore yields the root
/// key's tree, which the tool writes into the root key or the key --at names.
/// In a key line each name stands bare, or quoted as a text is ("a\nb"):
/// export quotes a name holding a control character, a byte that is not
/// valid UTF-8, a separator or a quote at its start, so no name can end a
/// line or pass for another key. A key whose full path would be longer than
/// kRegMaxFullPath bytes is written relative to the key line before it:
/// @verbatim
///   [>N\name]                        the key N levels below the root key on
///                                     the previous key line's path, then
///                                     down by the names given
/// @endverbatim
/// so an export grows with its content, never with the square of its depth;
/// the reg form caps no depth and no path length.
/// Import reads UTF-8 (with or without a byte-order mark) and UTF-16LE with a
/// byte-order mark, with LF or CR LF line ends.
///
/// Every function throws velreg::FormatError naming what is wrong (with the
/// line for reg input) and never returns a partial tree. None of them
/// recurses per key level, so any depth the registry holds can be written
/// and read back.
#ifndef VELREG_CLIENT_FORMATS_H
#define VELREG_CLIENT_FORMATS_H

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value.h"

namespace velreg {

/// A named value, as a key lists it.
struct ValueEntry {
  std::string name;  ///< the value's name (empty: the key's unnamed value)
  Value value;       ///< its type and bytes
  /// The same name and the same value.
  bool operator==(const ValueEntry&) const = default;
};

/// A key with its values and subkeys. A tree may be as deep as the registry
/// holds it: copying, comparing and destroying one walk it with an explicit
/// stack, never by recursion per level.
struct KeyTree {
  /// A key named `name_` with the values and subkeys given.
  KeyTree(std::string name_ = {}, std::vector<ValueEntry> values_ = {}, std::vector<KeyTree> keys_ = {});
  /// A deep copy, made without recursion.
  KeyTree(const KeyTree& other);
  /// Takes over `other`'s contents.
  KeyTree(KeyTree&& other) noexcept = default;
  /// Replaces this tree by a deep copy of `other`.
  KeyTree& operator=(const KeyTree& other);
  /// Replaces this tree by `other`'s contents.
  KeyTree& operator=(KeyTree&& other) noexcept;
  /// Frees the subtree without recursion.
  ~KeyTree();

  /// The same names, values and subkeys in the same order, however deep.
  bool operator==(const KeyTree& other) const;

  std::string name;                ///< the key's own name
  std::vector<ValueEntry> values;  ///< its values in the registry's order
  std::vector<KeyTree> keys;       ///< its subkeys in the registry's order
};

/// Visits every key below `root`, depth first, each key before its subkeys,
/// with an explicit stack so that a deep tree costs no native stack.
/// `visit(key, parent_state, last)` sees each subkey with the state its parent
/// was given (`root_state` for the subkeys of `root`) and whether it is the
/// last subkey of that parent; what it returns is the state its own subkeys
/// are given.
template <class State, class Visit>
void WalkSubkeys(const KeyTree& root, State root_state, Visit visit) {
  struct Frame {
    const KeyTree* key;
    size_t next;
    State state;
  };
  std::vector<Frame> stack;
  stack.push_back({&root, 0, std::move(root_state)});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.key->keys.size()) {
      stack.pop_back();
      continue;
    }
    const KeyTree& c = f.key->keys[f.next++];
    State state = visit(c, static_cast<const State&>(f.state), f.next == f.key->keys.size());
    stack.push_back({&c, 0, std::move(state)});
  }
}

/// Exports deeper than this many key levels are written as compact JSON on
/// one line: indentation would make their size grow with the square of the
/// depth.
inline constexpr size_t kIndentedJsonDepth = 64;

/// Text with each byte below 0x20, 0x7F and each byte that is not part of a
/// valid UTF-8 sequence written as `\xHH` (`\n`, `\r` and `\t` by name);
/// valid multi-byte sequences are kept. With `escape_c1`, the C1 controls
/// U+0080..U+009F are written as `\u00HH` as well. Quotes and backslashes are
/// the caller's to escape.
std::string EscapeControls(std::string_view text, bool escape_c1);

/// Input that is not of its form, or a tree a form cannot hold; what() names
/// what is wrong (and the line, for line-based input).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;  ///< Made with its message.
};

/// A text or name longer than an image holds, or a file or path longer than
/// a form takes: what is wrong is a size limit, not the text's form.
class FormatLimitError : public FormatError {
 public:
  using FormatError::FormatError;  ///< Made with its message.
};

/// The two velreg text forms.
enum class TextFormat {
  kJson,  ///< the JSON form
  kReg,   ///< the bracketed reg form
};

/// The first line of a reg form file.
inline constexpr std::string_view kRegHeader = "velreg registry export 1";
/// Longest key path (in bytes, as the key line shows it) the reg form writes
/// in full; deeper keys get relative key lines.
inline constexpr size_t kRegMaxFullPath = 1024;

/// The tree in the JSON form: indented, or compact on one line when it is
/// deeper than kIndentedJsonDepth.
std::string ExportJson(const KeyTree& tree);
/// The tree a JSON form document holds (UTF-8, or UTF-16LE behind its
/// byte-order mark). Throws FormatError for anything that is not one.
KeyTree ImportJson(std::string_view text);

/// The tree in the reg form, its own key named by `key_path`.
/// `key_path` is the full path of the exported key as key lines show it
/// ("root key" or `root key\a\b`).
std::string ExportReg(const KeyTree& tree, std::string_view key_path);

/// The key whose full path every reg key line must lie in or below.
inline constexpr std::string_view kRegImportPoint = "root key";

/// The tree of the key at `import_point` (named as its last path part), with
/// every key line's key placed by its full path below it; intermediate keys
/// without a line of their own are made empty.
KeyTree ImportReg(std::string_view bytes, std::string_view import_point = kRegImportPoint);

/// Windows registry editor files ("Windows Registry Editor Version 5.00" in
/// UTF-16LE with a byte-order mark, or "REGEDIT4" in 8-bit text), both ways.
///
/// Import reads key lines `[HIVE\path]`, key deletions `[-HIVE\path]`, value
/// lines "name"=... and @=..., value deletions "name"=-, comments (;) and
/// blank lines, hex lists continued after a trailing backslash, with LF or
/// CR LF line ends. Value forms and the values they become:
///   "text", hex(1):   REG_SZ                 -> wstring (10)
///   dword:, hex(4):   REG_DWORD              -> dword (4)
///   hex(b):           REG_QWORD              -> qword (5)
///   hex:, hex(3):     REG_BINARY             -> binary (48)
///   hex(2):           REG_EXPAND_SZ          -> wstring (10), its text      *
///   hex(7):           REG_MULTI_SZ           -> wstring (10), its texts one
///                                               per line (joined by LF)      *
///   hex(5):           REG_DWORD_BIG_ENDIAN   -> dword (4), the same number  *
///   hex(0):, hex(6):, hex(8):..hex(a):, any other hex(N):
///                     REG_NONE, REG_LINK, resource lists, numbered types
///                                            -> binary (48), the bytes      *
/// Data a readable value would not give back byte for byte (a REG_SZ without
/// its terminating zero, a dword of 3 bytes, a multi-text with an empty text
/// last...) becomes binary (48) holding the bytes, also marked *. Each value
/// marked * is listed in its key's type list: the value named
/// kWindowsTypesName, a string (9) holding a JSON object of value name ->
/// Windows type number ({"Path": 2}), which the import keeps up to date
/// (RegeditEdit::windows_type) and the export reads, so every value goes back
/// with its own type and bytes. With `keep_unmappable` no type list is kept:
/// hex(2):, hex(7):, hex(0): and the other types without a plain velreg
/// type become binary, hex(5): a dword, and data that does not fit its type
/// is refused; these are counted.
/// Texts of 5.00 files are UTF-16LE, those of REGEDIT4 files 8-bit (UTF-8,
/// or Latin-1 when not valid UTF-8).
///
/// Key names: a '/' in a Windows key name ("Content Type\text/html") would
/// separate velreg keys, so it is kept as "%2F" in the velreg name, and a '%'
/// that would otherwise read as such an escape ("%2F", "%25") as "%25"; the
/// export turns "%2F" and "%25" back, and refuses a name no Windows name
/// imports as (a "%25" that escapes nothing, a "%2f" in lower case).
///
/// Hive prefixes: each key line starts with a hive, by its long or short name
/// (HKEY_LOCAL_MACHINE or HKLM, HKEY_CURRENT_USER or HKCU, HKEY_CLASSES_ROOT
/// or HKCR, HKEY_USERS or HKU, HKEY_CURRENT_CONFIG or HKCC), in any case.
/// `hives` maps a hive to a velreg key path (relative to the import point;
/// "" for the import point itself); `strip_hive` drops the prefix instead.
/// Without a mapping a key line is refused; a file that spans hives needs
/// every hive it names mapped (strip_hive takes one hive only).
/// A deletion of a hive itself ([-HKCU]) would empty the key the hive is
/// mapped to: refused with its line unless `allow_hive_delete`.
///
/// A file with faults is refused whole, with every refused line named in
/// one message (up to kMaxReportedLines of them).
struct RegeditOptions {
  std::vector<std::pair<std::string, std::string>> hives;  ///< hive name -> key path
  bool strip_hive = false;         ///< drop the hive prefix of every key line (one hive only)
  bool keep_unmappable = false;    ///< keep types without a velreg type as binary, no type list
  bool allow_hive_delete = false;  ///< accept the deletion of a whole hive
};

/// The name of a key's type list value (see ImportRegedit).
inline constexpr std::string_view kWindowsTypesName = "(windows-types)";
/// The most refused lines one FormatError message names.
inline constexpr size_t kMaxReportedLines = 100;

/// One change a regedit file asks for, in file order. Key paths are velreg
/// paths with '\' separators relative to the import point ("" is the
/// import point itself).
struct RegeditEdit {
  /// What the edit does.
  enum Kind {
    kKey,          ///< make the key (a key line)
    kDeleteKey,    ///< delete the key with its subtree
    kValue,        ///< set the value
    kDeleteValue,  ///< delete the value
  } kind;          ///< what the edit does
  std::string key;   ///< the key's path relative to the import point
  std::string name;  ///< kValue, kDeleteValue
  Value value;       ///< kValue
  /// kValue: the Windows type the key's type list records for the value;
  /// none when the value's own type says it (the entry is then dropped).
  std::optional<uint32_t> windows_type = std::nullopt;
};

/// What ImportRegedit reads from a file: its edits, for ApplyRegedit.
struct RegeditImport {
  std::vector<RegeditEdit> edits;  ///< every edit in file order
  size_t kept_as_bytes = 0;  ///< values kept as binary under keep_unmappable
};

/// True when the file starts with a registry editor header (after any
/// byte-order mark and blank lines).
bool IsRegeditFile(std::string_view bytes);
/// The edits a registry editor file asks for, read as RegeditOptions
/// describes. Throws FormatError naming every
/// refused line; nothing is returned from a file with a fault.
RegeditImport ImportRegedit(std::string_view bytes, const RegeditOptions& options = {});

/// Longest key path, in bytes of UTF-8, a registry editor file is written
/// with: the Windows registry caps key paths, and every key line holds its
/// key's full path, so the cap also bounds an export by its content.
inline constexpr size_t kRegeditMaxKeyPath = 4096;

/// The long name of a hive given by its long or short name in any case
/// ("hkcu" -> "HKEY_CURRENT_USER"); empty for an unknown one.
std::string RegeditHiveName(std::string_view name);

/// A key's type list (the value named kWindowsTypesName) as text: a JSON
/// object of value names -> Windows type numbers.
std::string WindowsTypesText(const std::map<std::string, uint32_t>& types);
/// The type list a text holds. Throws FormatError for a text that is not a
/// JSON object of names -> numbers.
std::map<std::string, uint32_t> ParseWindowsTypes(std::string_view text);

/// One exported key: the Windows path its key line names
/// ("HKEY_CURRENT_USER\Software\app"), and its tree. A root that is a hive
/// alone ("HKEY_LOCAL_MACHINE") leaves out the keys at its top that hold no
/// values and one subkey each: a file of that hive never names them, and
/// importing their subkeys makes them again.
struct RegeditRoot {
  std::string windows_path;  ///< the key line's path, starting with a hive
  KeyTree tree;              ///< the key with its values and subkeys
};

/// A 5.00 file (UTF-16LE with byte-order mark, CR LF) of every root in turn.
/// wstring and string become REG_SZ (texts with line breaks or other
/// control characters hex(1):), dword dword:, qword hex(b):, binary hex:;
/// a value the key's type list names goes back as hex(N): of that type (an
/// entry whose type no longer fits the value, after a retype, is ignored),
/// and the type list itself is not written. Other types have no registry
/// editor type: refused, every such value named in one message, or with
/// `keep_unmappable` written as hex: of their stored bytes. A key or value
/// name with a line break has no form in the file and a key path longer
/// than kRegeditMaxKeyPath is refused, each naming the key or value.
std::string ExportRegedit(const std::vector<RegeditRoot>& roots, bool keep_unmappable = false);
/// The same for one root: `tree` named as `windows_path`.
std::string ExportRegedit(const KeyTree& tree, std::string_view windows_path, bool keep_unmappable = false);

/// Turns a text file's bytes into UTF-8: drops a UTF-8 byte-order mark,
/// converts UTF-16LE behind its byte-order mark.
std::string DecodeTextFile(std::string_view bytes);

/// The form of a file by its first non-blank character ('{' is JSON).
TextFormat DetectFormat(std::string_view bytes);
/// The tree a file of the form `format` holds (ImportJson or ImportReg).
KeyTree Import(std::string_view bytes, TextFormat format);

}  // namespace velreg

#endif  // VELREG_CLIENT_FORMATS_H
