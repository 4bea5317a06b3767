// Shared pieces of the velreg tool: exit codes, the failure record the
// commands throw, image and key opening, file helpers and argument parsing.
// Each command group (cmd_*.cc) registers its subcommands through the Add*
// functions below; velreg_main.cc builds the application and maps failures
// to exit codes in one place.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/formats.h"
#include "client/json_value.h"
#include "client/velreg.h"
#include "velmar/host_api.h"

namespace velreg::tool {

inline constexpr const char* kVersion = VELREG_VERSION;  // the project's version, from CMake

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // anything else that went wrong
constexpr int kExitDiffer = 2;    // diff: the subtrees differ
constexpr int kExitNotFound = 3;  // a file, key or value does not exist
constexpr int kExitDamaged = 4;   // the image is damaged or truncated
constexpr int kExitLocked = 5;    // another writer held the image's lock too long
constexpr int kExitStorage = 6;   // the system refused a file operation (ENOSPC, EFBIG, EACCES...),
                                  // or an etcd server was unreachable, silent or refused
constexpr int kExitConflict = 7;  // the stored image changed since it was loaded
constexpr int kExitLimit = 8;     // a limit was exceeded (decoded-size limit, an image above the
                                  // server's request limit)
constexpr int kExitUsage = 64;    // bad arguments

// An error the tool reports itself: its exit code, the result code it is
// reported under, and what went wrong.
struct Failure {
  int exit_code;
  uint32_t code;
  std::string message;
};

[[noreturn]] void Usage(const std::string& m);
[[noreturn]] void NotFound(const std::string& m);
[[noreturn]] void Failed(const std::string& m);

// "ERR_NOT_FOUND (0x8000D002)"
std::string CodeText(uint32_t code);
int ExitFor(const velreg::Error& e);

struct Globals {
  bool hash_names = false;
  uint32_t lock_wait_ms = 10000;  // --wait: how long a writer waits for another
  uint32_t max_decoded = velreg::kDefaultMaxDecodedBytes;  // --max-decoded; 0: none
  uint64_t max_load_memory = velreg::kDefaultMaxLoadMemory;  // --max-load-memory; 0: none
};
extern Globals g;

// Files must exist as regular files (a missing file exits 3, one the system
// cannot reach, such as a loop of symbolic links, exits 6); an etcd name is
// checked when it is opened.
void RequireFile(const std::string& path);
// Whether a file or etcd key holds an image.
bool ImageExists(const std::string& name);
Registry OpenImage(const std::string& path, bool writable);
Registry CreateImage(const std::string& path);
// Writable; a fresh image when the file does not exist (decided under the
// image's writer lock, so two creators cannot both start fresh).
Registry OpenOrCreateImage(const std::string& path);

// The editing commands' load, edit and write: `edit` runs over the image
// opened writable (made when missing, with `create_if_missing`) and the
// result is written once. On an etcd store, when another writer's change
// came first, the current image is loaded and `edit` runs again
// (velreg::Update); "velreg COMMAND: landed after N tries" on standard
// error says when it took more than one.
void EditImage(const std::string& command, const std::string& name, const std::function<void(Registry&)>& edit,
               bool create_if_missing = false);

// A key path as the user gives it: separators at either end are dropped, so
// "\\a\\b" (as diff shows a path) and "a/b/" name the key a\\b.
std::string KeyPath(const std::string& path);
// A key path given by the user, relative to the root key.
Key OpenKey(Registry& reg, const std::string& path, bool create = false);

// The bytes of an image file or etcd key.
// Files are size-checked against the decoded-size limit before they are
// read (a longer one is refused, exit 8).
std::vector<uint8_t> ReadFile(const std::string& path);
// "64M", "1G", "4096": the argument of a size option (--max-decoded,
// --max-load-memory) in bytes (0: no limit); usage errors name `option`.
uint32_t ParseByteSize(const std::string& text, const std::string& option = "--max-decoded");
// The option of the tool that raises an open limit, for messages.
std::string OptionFor(velreg::OpenLimit limit);
// The whole of a file, or of standard input for "-", refused (exit 8) when
// longer than `max_bytes` (0: no limit): a file's size is checked before it
// is read, standard input is read no further than the limit. `limit_name`
// ends the refusal: "for a text input (--max-decoded raises it)".
std::string ReadInput(const std::string& path, uint64_t max_bytes, const char* limit_name);
inline constexpr const char* kTextInputLimitName = "for a text input (--max-decoded raises it)";
// The longest text file import and apply read: kTextInputPerDecoded times
// the decoded-size limit (a text form of a tree is a few times longer than
// the tree's image holds it); none without that limit.
inline constexpr uint64_t kTextInputPerDecoded = 4;
uint64_t TextInputLimit();
// The longest file set --from-file reads: far above any value an image holds
// (a wide text of kMaxWideTextUnits units is at most 3 bytes a unit in UTF-8).
inline constexpr uint64_t kMaxValueFileBytes = 1u << 20;

// Human output: control characters (and bytes that are not UTF-8) are
// escaped (\n, \t, \xHH, \u0085), so nothing a value holds reaches the
// terminal as a control sequence.
std::string Escaped(std::string_view text);
// A value or key name for human output: bare when that is unambiguous; in
// double quotes (with \" and \\ escaped) when it is empty-looking, holds
// blanks, quotes, backslashes or control characters, or is "@"; the empty
// value name is shown as @.
std::string ShownName(const std::string& name);
std::string ShownKeyName(const std::string& name);
// A value as one line of human output.
std::string ShownValue(const velreg::Value& v);

// --json and --qword-strings, for the commands that print JSON.
struct JsonFlags {
  bool json = false;
  bool qword_strings = false;
};
void AddJsonFlags(CLI::App* command, JsonFlags& flags);
velreg::JsonValueOptions ValueOptions(const JsonFlags& flags);
// Prints a JSON document (indented, one trailing newline).
void PrintJson(const nlohmann::ordered_json& doc);
std::string Pad(std::string s, size_t width);

const velreg::TypeInfo& ParseType(const std::string& name);
std::string Lower(std::string s);
// A --format value, in any case.
velreg::TextFormat ParseFormat(const std::string& f);

// The command chosen on the command line, run after parsing succeeded.
using Runner = std::function<int()>;

// One registration function per subcommand, called in the order --help lists
// them.
void AddCreate(CLI::App& app, Runner& run);  // cmd_edit.cc
void AddSet(CLI::App& app, Runner& run);
void AddRm(CLI::App& app, Runner& run);
void AddMkkey(CLI::App& app, Runner& run);
void AddMv(CLI::App& app, Runner& run);
void AddCopy(CLI::App& app, Runner& run);
void AddApply(CLI::App& app, Runner& run);  // cmd_apply.cc
void AddLs(CLI::App& app, Runner& run);  // cmd_read.cc
void AddTree(CLI::App& app, Runner& run);
void AddGet(CLI::App& app, Runner& run);
void AddFind(CLI::App& app, Runner& run);
void AddExport(CLI::App& app, Runner& run);  // cmd_transfer.cc
void AddImport(CLI::App& app, Runner& run);
void AddDiff(CLI::App& app, Runner& run);  // cmd_check.cc
void AddCheck(CLI::App& app, Runner& run);
void AddInfo(CLI::App& app, Runner& run);
void AddWatch(CLI::App& app, Runner& run);  // cmd_watch.cc
void AddServe(CLI::App& app, Runner& run);  // cmd_serve.cc
void AddLog(CLI::App& app, Runner& run);

}  // namespace velreg::tool
