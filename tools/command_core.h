// The working parts of commands that `velreg serve` runs too, so the web
// editor's answers are the commands' own: the same JSON documents, the same
// edits, the same refusals. Each throws what its command throws (Failure,
// velreg::Error, velreg::FormatError).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tools/cli_common.h"
#include "tools/image_check.h"

namespace velreg::tool {

// ls --json: {"key": PATH, "keys": [NAME...], "values": [VALUE...]} for the
// key at `path` (as the user gave it).
nlohmann::ordered_json LsJson(Registry& reg, const std::string& path, const velreg::JsonValueOptions& o);

struct FindOptions {
  std::string pattern, key;
  bool glob = false, ignore_case = false;
  bool keys = false, names = false, texts = false;  // none given: all three
  JsonFlags json;
};
// Every match below o.key in walk order: the key's path from the root key,
// the value's name (null for a key match) and what matched ("key", "name",
// "text").
void FindMatches(Registry& reg, const FindOptions& o,
                 const std::function<void(const std::string& key, const std::string* value, const char* what)>& report);
// One match as find --json lists it.
nlohmann::ordered_json FindMatchJson(const std::string& key, const std::string* value, const char* what);

// info --json and check --json of an examined image; `store` names it.
nlohmann::ordered_json InfoJson(const std::string& store, const velreg::tools::ImageReport& r);
nlohmann::ordered_json CheckJson(const std::string& store, const velreg::tools::ImageReport& r);

// Windows registry editor file options of export and import.
struct RegeditFlags {
  std::vector<std::string> hives;  // HIVE=KEY
  bool strip_hive = false;
  bool keep_unmappable = false;
  bool allow_hive_delete = false;  // import: a deletion of a hive ([-HKCU]) empties its key
  std::string windows_key;  // export: the Windows path of the exported key
};

// export: the text of the key at `key` in `format` (json, reg or regedit).
std::string ExportText(Registry& reg, const std::string& key, const std::string& format, const RegeditFlags& rf);

// import, in two steps: the file read into edits (every refusal before the
// image is opened; `shown` names the source in messages), then the edits
// made in an open registry below `at` (replacing its contents with
// `replace`). Returns the values kept as byte blocks.
struct ImportEdits {
  bool regedit = false;
  KeyTree tree;
  velreg::RegeditImport edits;
};
ImportEdits ReadImport(const std::string& text, const std::string& shown, const std::string& format,
                       const RegeditFlags& rf);
size_t ApplyImport(Registry& reg, const ImportEdits& in, const std::string& at, bool replace);

}  // namespace velreg::tool
