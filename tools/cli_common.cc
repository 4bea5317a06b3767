// Shared helpers of the velreg tool (see cli_common.h).
#include "tools/cli_common.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unistd.h>

namespace velreg::tool {

namespace fs = std::filesystem;

// Gives the velreg commands their shared steps: opening and editing images, reading bounded input,
// parsing option arguments, and printing names, values and JSON. Errors detected here are thrown
// as Failure, which carries the exit code with the message, while the client's own errors get
// their code from ExitFor. The limits and the lock wait sit in the global g and are read at each
// use, so the command line must have set them before a command opens or reads anything. Edits pass
// through EditImage, which checks, loads, edits and writes in one call.
[[noreturn]] void Usage(const std::string& m) { throw Failure{kExitUsage, ERR_BAD_PARAMETER, m}; }
[[noreturn]] void NotFound(const std::string& m) { throw Failure{kExitNotFound, ERR_NOT_FOUND, m}; }
[[noreturn]] void Failed(const std::string& m) { throw Failure{kExitFailure, ERR_FAILED, m}; }

std::string CodeText(uint32_t code) {
  char hex[16];
  // The text takes 11 bytes with its terminator: "0x", eight digits and the null.
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return velreg::ResultName(code) + " (" + hex + ")";
}

// The one place that maps the client's error kinds to exit codes.
int ExitFor(const velreg::Error& e) {
  // The first match wins, so a class derived from another one tested here must come before its
  // base. A pointer cast gives null on a mismatch instead of throwing.
  if (dynamic_cast<const velreg::NotFoundError*>(&e)) return kExitNotFound;
  if (dynamic_cast<const velreg::DamagedError*>(&e)) return kExitDamaged;
  if (dynamic_cast<const velreg::LockedError*>(&e)) return kExitLocked;
  if (dynamic_cast<const velreg::StorageError*>(&e)) return kExitStorage;
  if (dynamic_cast<const velreg::ConflictError*>(&e)) return kExitConflict;
  if (dynamic_cast<const velreg::LimitError*>(&e)) return kExitLimit;
  return kExitFailure;
}

Globals g;

void RequireFile(const std::string& path) {
  if (velreg::IsRemoteStoreName(path)) return;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  // A path that leads nowhere, such as x.img/y where x.img is a plain file, is left to the exists
  // test below and exits 3. Other errors mean the system could not tell, and exit 6.
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
    const std::string why = ec == std::errc::too_many_symbolic_link_levels ? "a loop of symbolic links" : ec.message();
    throw Failure{kExitStorage, ERR_STORE_UNAVAILABLE, path + ": " + why};
  }
  if (!fs::exists(st)) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": no such image file"};
  if (!fs::is_regular_file(st)) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": not a regular file"};
}

namespace {

// Commands write once, explicitly, at their end: a command that fails has
// nothing written back behind its error.
velreg::OpenOptions Options(bool writable) {
  velreg::OpenOptions o;
  o.writable = writable;
  o.hash_names = g.hash_names;
  o.write_back = false;
  o.lock_wait_ms = g.lock_wait_ms;
  o.max_decoded_bytes = g.max_decoded;
  o.max_load_memory = g.max_load_memory;
  return o;
}

}  // namespace

Registry OpenImage(const std::string& path, bool writable) {
  RequireFile(path);
  return Registry::OpenFile(path, Options(writable));
}

Registry CreateImage(const std::string& path) {
  velreg::OpenOptions o = Options(true);
  o.create_new = true;
  o.replace_existing = true;  // create checks for an existing file itself (--force)
  return Registry::OpenFile(path, o);
}

Registry OpenOrCreateImage(const std::string& path) {
  velreg::OpenOptions o = Options(true);
  // There is no RequireFile here, as it would refuse the missing file this function is meant to
  // accept.
  o.create_if_missing = true;
  return Registry::OpenFile(path, o);
}

void EditImage(const std::string& command, const std::string& name, const std::function<void(Registry&)>& edit,
               bool create_if_missing) {
  if (!create_if_missing) RequireFile(name);
  velreg::OpenOptions o = Options(true);
  o.create_if_missing = create_if_missing;
  // The callback can run more than once, each time over a newly loaded image. Whatever it hands
  // back through captured variables must be assigned afresh, not added to, or the abandoned runs
  // would count too.
  const uint32_t tries = velreg::Update(name, edit, o);
  if (tries > 1) std::cerr << "velreg " << command << ": landed after " << tries << " tries\n";
}

std::string KeyPath(const std::string& path) {
  const size_t first = path.find_first_not_of("\\/");
  if (first == std::string::npos) return {};
  // Only the ends are trimmed: for "/a/b/" first is 1 and the last other character is at 3, so
  // substr(1, 3) gives "a/b". The second search cannot fail, as the first one found a character.
  return path.substr(first, path.find_last_not_of("\\/") - first + 1);
}

Key OpenKey(Registry& reg, const std::string& path, bool create) {
  const std::string p = KeyPath(path);
  if (!create) {
    auto k = reg.root().find(p);
    // The message quotes the path as the user typed it, not the trimmed form that was looked up.
    if (!k) NotFound("key '" + path + "' not found");
    return *k;
  }
  return reg.root().open(p, true);
}

bool ImageExists(const std::string& name) { return velreg::StoreExists(name); }

std::vector<uint8_t> ReadFile(const std::string& path) {
  if (velreg::IsRemoteStoreName(path)) return velreg::ReadStore(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": cannot be read"};
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": cannot be read"};
  // This comes before the buffer is allocated, so an oversized file costs no memory. A limit of 0
  // turns the test off.
  if (g.max_decoded != 0 && size > velreg::LongestImageWithin(g.max_decoded))
    throw Failure{kExitLimit, ERR_BAD_STORE,
                  path + ": " + std::to_string(size) + " bytes, longer than any image within the decoded-size limit of " +
                      velreg::LimitText(g.max_decoded) + " (--max-decoded raises it)"};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A file that shrank after its size was taken delivers fewer bytes than asked for; cutting to
  // gcount keeps the zeros of the unfilled buffer out of the result.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

uint32_t ParseByteSize(const std::string& text, const std::string& option) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    // Both text without leading digits and a number too large for 64 bits make stoull throw, and
    // end here.
    Usage(option + ": '" + text + "' is not a size");
  }
  const std::string unit = text.substr(used);
  unsigned shift = 0;
  if (unit == "K" || unit == "KiB") shift = 10;
  else if (unit == "M" || unit == "MiB") shift = 20;
  else if (unit == "G" || unit == "GiB") shift = 30;
  else if (!unit.empty()) Usage(option + ": '" + text + "' is not a size (bytes, or with K, M or G)");
  // Comparing against the shifted-down maximum keeps the shift below from overflowing. For G the
  // bound is 0xFFFFFFFF >> 30 = 3, so 3G passes as 3221225472 and 4G is refused.
  if (v > (0xFFFFFFFFull >> shift)) Usage(option + ": '" + text + "' is above 4 GiB");
  return static_cast<uint32_t>(v << shift);
}

std::string OptionFor(velreg::OpenLimit limit) {
  switch (limit) {
    case velreg::OpenLimit::kDecodedSize: return "--max-decoded";
    case velreg::OpenLimit::kLoadMemory: return "--max-load-memory";
    default: return {};
  }
}

// The product is 64 bits wide: a limit of 3G gives 12 GiB, which 32 bits could not hold. A limit
// of 0 stays 0, which ReadInput takes as no limit.
uint64_t TextInputLimit() { return uint64_t{g.max_decoded} * kTextInputPerDecoded; }

namespace {

[[noreturn]] void TooLong(const std::string& shown, const std::string& size, uint64_t max_bytes, const char* limit_name) {
  throw Failure{kExitLimit, ERR_BAD_PARAMETER,
                shown + ": " + size + ", above the limit of " + velreg::LimitText(max_bytes) + " " + limit_name};
}

// Reads `in` to its end, or to one byte past `max_bytes` (0: no limit).
std::string ReadBounded(std::istream& in, uint64_t max_bytes, const std::string& shown, const char* limit_name) {
  std::string text;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    // The last block is usually short and sets the stream's fail state, but gcount still tells how
    // much of it arrived, so it is appended before the loop tests the stream.
    text.append(buf, static_cast<size_t>(in.gcount()));
    // The length is tested once per block, so at most 64 KiB beyond the limit is ever held.
    if (max_bytes && text.size() > max_bytes) TooLong(shown, "more than " + std::to_string(max_bytes) + " bytes", max_bytes, limit_name);
  }
  // The loop ends on end of input and on a read error alike; only bad() tells them apart.
  if (in.bad()) Failed(shown + ": read error");
  return text;
}

}  // namespace

std::string ReadInput(const std::string& path, uint64_t max_bytes, const char* limit_name) {
  if (path == "-") return ReadBounded(std::cin, max_bytes, "standard input", limit_name);
  std::ifstream in(path, std::ios::binary);
  if (!in) NotFound(path + ": cannot be read");
  std::error_code ec;
  // Pipes and devices have no size to check: they are read up to the limit.
  if (fs::is_regular_file(path, ec)) {
    const uintmax_t size = fs::file_size(path, ec);
    // Checking here lets the refusal name the exact size. If the size cannot be had, or the file
    // grows afterwards, the bounded read below still enforces the limit.
    if (!ec && max_bytes && size > max_bytes) TooLong(path, std::to_string(size) + " bytes", max_bytes, limit_name);
  }
  return ReadBounded(in, max_bytes, path, limit_name);
}

std::string Escaped(std::string_view text) { return velreg::EscapeControls(text, true); }

namespace {

std::string Quoted(const std::string& name) {
  std::string inner;
  for (char c : name) {
    // Quotes and backslashes are escaped before Escaped runs. In the other order, the backslash of
    // an escape such as \n would be doubled too.
    if (c == '"' || c == '\\') inner.push_back('\\');
    inner.push_back(c);
  }
  return "\"" + Escaped(inner) + "\"";
}

bool NeedsQuotes(const std::string& name) {
  if (name == "@" || name.empty()) return true;
  for (char c : name) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass for
    // control characters in the test below.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '"' || c == '\\') return true;
  }
  return Escaped(name) != name;
}

}  // namespace

std::string ShownName(const std::string& name) {
  // This must precede NeedsQuotes, which would show the empty name as "". A value really named @
  // is quoted, so the two stay distinct.
  if (name.empty()) return "@";
  return NeedsQuotes(name) ? Quoted(name) : name;
}

std::string ShownKeyName(const std::string& name) { return NeedsQuotes(name) ? Quoted(name) : name; }

std::string ShownValue(const velreg::Value& v) { return Escaped(velreg::FormatValue(v)); }

std::string Pad(std::string s, size_t width) {
  // Width counts bytes, and a longer text is returned uncut: "image" padded to 14 gains 9 blanks.
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

void AddJsonFlags(CLI::App* command, JsonFlags& flags) {
  // The parser keeps a reference to flags and writes to it during parsing, so the caller's object
  // must live until then.
  command->add_flag("--json", flags.json, "Print JSON (schema in the README)");
  command->add_flag("--qword-strings", flags.qword_strings,
                    "In JSON, give integers of the 8-byte types as decimal strings");
}

velreg::JsonValueOptions ValueOptions(const JsonFlags& flags) {
  velreg::JsonValueOptions o;
  o.type_names = true;
  o.qword_strings = flags.qword_strings;
  return o;
}

void PrintJson(const nlohmann::ordered_json& doc) { std::cout << doc.dump(2) << "\n"; }

const velreg::TypeInfo& ParseType(const std::string& name) {
  const velreg::TypeInfo* t = velreg::TypeByName(name);
  // A known type that cannot be written gets its own reason; kNone falls through to the list of
  // usable names.
  if (t && !t->writable && t->kind != velreg::ValueKind::kNone) Usage(velreg::WhyNotWritable(*t));
  if (!t || !t->writable) {
    std::string names;
    for (const auto& i : velreg::AllTypes())
      if (i.writable) names += std::string(names.empty() ? "" : ", ") + i.name;
    Usage("unknown type '" + name + "'; use a type code or one of: " + names);
  }
  return *t;
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

velreg::TextFormat ParseFormat(const std::string& f) {
  const std::string l = Lower(f);
  if (l == "json") return velreg::TextFormat::kJson;
  if (l == "reg") return velreg::TextFormat::kReg;
  Usage("unknown format '" + f + "' (json, reg or regedit)");
}

}  // namespace velreg::tool
