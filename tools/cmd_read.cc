// velreg ls, tree and get: the commands that show a key's contents.
#include "tools/cli_common.h"
#include "tools/command_core.h"

#include <fnmatch.h>

#include <algorithm>
#include <optional>
#include <filesystem>
#include <iostream>
#include <memory>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Answers questions about one image without changing it: list a key, draw its subtree, print one
// value, search below a key. Each Add function registers a subcommand whose parse callback only
// stores a closure in the runner; when that closure is run later, it calls the matching Cmd
// function, whose result is the exit code. The Cmd functions open the image without write access,
// find the key, then print either text or JSON. LsJson, FindMatchJson and FindMatches stand
// outside the unnamed namespace because the web server's API builds its answers with them too.
int CmdLs(const std::string& file, const std::string& key, const JsonFlags& jf) {
  Registry reg = OpenImage(file, false);
  if (jf.json) {
    PrintJson(LsJson(reg, key, ValueOptions(jf)));
    return kExitOk;
  }
  Key k = OpenKey(reg, key);
  const auto subkeys = k.subkeys();
  const auto values = k.values();
  for (const Key& c : subkeys) std::cout << ShownKeyName(c.name()) << "\\\n";
  size_t w = 0;
  // The width is taken from the shown form of the name, since that is what gets printed and it may
  // be longer than the stored one.
  for (const auto& v : values) w = std::max(w, ShownName(v.name).size());
  for (const auto& v : values)
    std::cout << Pad(ShownName(v.name), w) << "  " << Pad(velreg::TypeName(v.value.type()), 8) << "  "
              << ShownValue(v.value) << "\n";
  return kExitOk;
}

// Keys deeper than this are drawn at its indentation, marked with their
// level: the drawing of a deep chain would otherwise grow with the square of
// its depth.
constexpr size_t kDrawnLevels = 64;

// Draws the subtree below the (already shown) top key, values before
// subkeys, in one visit of the subtree (no copy of it is made), with one
// prefix buffer cut back per level.
void DrawTree(const Key& top, std::ostream& out) {
  std::string prefix;
  struct Level {
    size_t prefix_length;  // of the lines below this key
    uint32_t keys_left;    // its subkeys not drawn yet
  };
  std::vector<Level> levels;  // the drawn key's ancestors and itself
  uint32_t values_left = 0;
  top.visit(
      [&](const Key& k, size_t depth) {
        // Drops the levels of branches already finished, so the last entry is this key's parent.
        // At depth 0 nothing is left and the top key becomes the first entry.
        levels.resize(depth);
        if (depth > 0) {
          Level& parent = levels.back();
          // With two subkeys the count goes 2 to 1 (not last), then 1 to 0 (last). Testing for
          // zero first keeps the unsigned count from wrapping if more keys arrive than were
          // counted.
          const bool last = parent.keys_left == 0 || --parent.keys_left == 0;
          const size_t level = depth + 1;  // the top key is level 1
          // A sibling's subtree may have lengthened the prefix. The length is stored rather than
          // computed from the depth because the two indents differ in bytes: "│" takes three in
          // UTF-8, a space one.
          prefix.resize(parent.prefix_length);
          out << prefix << (last ? "└── " : "├── ") << ShownKeyName(k.name());
          if (level > kDrawnLevels) out << "  (level " << level << ")";
          out << "\n";
          // A key at level 64 still indents its children; one at level 65 does not, so level 66 is
          // drawn in the same column as level 65.
          if (level <= kDrawnLevels) prefix += last ? "    " : "│   ";
        }
        // Must follow the change to the prefix: the length saved here is the one this key's own
        // subkeys are cut back to.
        levels.push_back(Level{prefix.size(), k.subkey_count()});
        // One counter is enough for all levels, because a key's values are visited before its
        // subkeys and so before the next key overwrites it.
        values_left = k.value_count();
      },
      [&](const velreg::ValueView& v) {
        // The last value gets the closing corner only if no subkeys follow. With one value and two
        // subkeys, values_left reaches 0 but keys_left is still 2, so the branch stays open.
        const bool last = (values_left == 0 || --values_left == 0) && levels.back().keys_left == 0;
        out << prefix << (last ? "└── " : "├── ") << ShownName(std::string(v.name)) << ": "
            << velreg::TypeName(v.type) << " = " << ShownValue(v.value()) << "\n";
      });
}

int CmdTree(const std::string& file, const std::string& key, const JsonFlags& jf) {
  Registry reg = OpenImage(file, false);
  const Key top = OpenKey(reg, key);
  if (jf.json) {
    // Unlike the drawing, this reads the whole subtree into memory before anything is printed.
    std::cout << velreg::ExportJson(top.read(), ValueOptions(jf));
    return kExitOk;
  }
  std::cout << Escaped(top.name()) << "\n";  // the top line names the key itself
  DrawTree(top, std::cout);
  return kExitOk;
}

// The value's bytes as stored: integers little-endian at their width, byte
// blocks as they are, texts in UTF-8; nothing added.
std::string RawBytes(const Value& v) {
  const velreg::TypeInfo* t = v.info();
  // Only wide text is converted. A type without a TypeInfo falls through to the plain copy below,
  // as do numbers, blocks and narrow texts.
  if (t && t->kind == velreg::ValueKind::kWideText) {
    auto s = velreg::Utf16ToUtf8(v.as_wide_text());
    if (!s) Failed("the text holds an unpaired surrogate and has no UTF-8 form (get --json gives its units)");
    return *s;
  }
  return std::string(v.data().begin(), v.data().end());
}

int CmdGet(const std::string& file, const std::string& key, const std::string& name, bool show_type, bool raw,
           const JsonFlags& jf) {
  // Checked before the image is opened, so a wrong combination of flags is reported even when the
  // file is missing.
  if (raw && (jf.json || show_type)) Usage("--raw cannot be combined with --json or --type");
  Registry reg = OpenImage(file, false);
  auto v = OpenKey(reg, key).find_value(name);
  if (!v) NotFound("value '" + name + "' not found in key '" + key + "'");
  if (jf.json) {
    PrintJson(velreg::ValueToJson({name, *v}, ValueOptions(jf)));
    return kExitOk;
  }
  if (raw) {
    const std::string bytes = RawBytes(*v);
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Output may still sit in the buffer, where a full disk goes unnoticed. Flushing first lets
    // the check below see the error, so a cut-off value does not exit with success.
    std::cout.flush();
    if (!std::cout) Failed("standard output: write error");
    return kExitOk;
  }
  if (show_type) std::cout << velreg::TypeName(v->type()) << " ";
  std::cout << ShownValue(*v) << "\n";
  return kExitOk;
}

// Walks the subtree with an explicit stack and reports, in walk order, each
// key whose name matches and each value whose name or text matches (once,
// with what matched). Paths are from the root key.
int CmdFind(const std::string& file, const FindOptions& o) {
  Registry reg = OpenImage(file, false);
  Json found = Json::array();
  size_t count = 0;
  // A null value means the key itself matched. Text lines go out as matches arrive, while JSON
  // matches are collected, since they form one document.
  FindMatches(reg, o, [&](const std::string& path, const std::string* value, const char* what) {
    ++count;
    if (o.json.json) found.push_back(FindMatchJson(path, value, what));
    else if (value) std::cout << "\\" << Escaped(path) << ": " << ShownName(*value) << "\n";
    else std::cout << "\\" << Escaped(path) << "\n";
  });
  if (o.json.json) {
    Json doc;
    doc["matches"] = std::move(found);
    PrintJson(doc);
  }
  // JSON output with no match is still a complete document with an empty array; only the exit code
  // tells the difference.
  return count ? kExitOk : kExitNotFound;
}

}  // namespace

void AddLs(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
    JsonFlags json;
  };
  // The options keep references to these fields and fill them at parse time, after this function
  // has returned. The callback's copy of the pointer keeps them alive, and the closure put in run
  // takes its own.
  auto a = std::make_shared<Args>();
  auto* ls = app.add_subcommand("ls", "List a key's subkeys (name\\) and values (name, type, value)");
  ls->add_option("FILE", a->file, "Image file")->required();
  ls->add_option("KEY", a->key, "Key path (default: the root key)");
  AddJsonFlags(ls, a->json);
  ls->callback([a, &run] { run = [a] { return CmdLs(a->file, a->key, a->json); }; });
}

void AddTree(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
    JsonFlags json;
  };
  auto a = std::make_shared<Args>();
  auto* tree = app.add_subcommand("tree", "Draw a key's subtree with its values");
  tree->add_option("FILE", a->file, "Image file")->required();
  tree->add_option("KEY", a->key, "Key path (default: the root key)");
  AddJsonFlags(tree, a->json);
  tree->callback([a, &run] { run = [a] { return CmdTree(a->file, a->key, a->json); }; });
}

void AddGet(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, name;
    bool show_type = false, raw = false;
    JsonFlags json;
  };
  auto a = std::make_shared<Args>();
  auto* get = app.add_subcommand("get", "Print one value");
  get->add_option("FILE", a->file, "Image file")->required();
  get->add_option("KEY", a->key, "Key path")->required();
  get->add_option("NAME", a->name, "Value name")->required();
  get->add_flag("-t,--type", a->show_type, "Print the type name before the value");
  get->add_flag("--raw", a->raw, "Write the value's bytes as stored, texts in UTF-8, with no newline");
  AddJsonFlags(get, a->json);
  get->callback([a, &run] {
    run = [a] { return CmdGet(a->file, a->key, a->name, a->show_type, a->raw, a->json); };
  });
}

Json LsJson(Registry& reg, const std::string& key, const velreg::JsonValueOptions& o) {
  Key k = OpenKey(reg, key);
  Json doc;
  std::string path = KeyPath(key);
  std::replace(path.begin(), path.end(), '/', '\\');
  doc["key"] = velreg::NameToJson(path);
  doc["keys"] = Json::array();
  for (const Key& c : k.subkeys()) doc["keys"].push_back(velreg::NameToJson(c.name()));
  doc["values"] = Json::array();
  // One entry per value, in the order of values(): the server's /api/ls adds sizes to these
  // entries by index.
  for (const auto& v : k.values()) doc["values"].push_back(velreg::ValueToJson(v, o));
  return doc;
}

Json FindMatchJson(const std::string& key, const std::string* value, const char* what) {
  Json j;
  j["key"] = velreg::NameToJson(key);
  // Left out, not set to null, when the key itself matched.
  if (value) j["value"] = velreg::NameToJson(*value);
  j["matched"] = what;
  return j;
}

// Reads the subtree into memory, then walks that copy. The value name handed to report points into
// the copy and the path is a local of the loop, so a callback must copy whatever it keeps.
void FindMatches(Registry& reg, const FindOptions& o,
                 const std::function<void(const std::string&, const std::string*, const char*)>& report) {
  // Naming no kind to search means searching all three.
  const bool all = !o.keys && !o.names && !o.texts;
  const std::string needle = o.ignore_case ? Lower(o.pattern) : o.pattern;
  auto matches = [&](const std::string& s) {
    // Without FNM_PATHNAME, * also matches slashes. An error from fnmatch counts as no match.
    if (o.glob) return ::fnmatch(o.pattern.c_str(), s.c_str(), o.ignore_case ? FNM_CASEFOLD : 0) == 0;
    return (o.ignore_case ? Lower(s) : s).find(needle) != std::string::npos;
  };
  // Gives nothing for values that are not text, and for wide text that has no UTF-8 form, so the
  // search passes over them instead of failing as get --raw does.
  auto text_of = [](const Value& v) -> std::optional<std::string> {
    const velreg::TypeInfo* t = v.info();
    if (!t) return std::nullopt;
    if (t->kind == velreg::ValueKind::kText) return v.as_text();
    if (t->kind == velreg::ValueKind::kWideText) return velreg::Utf16ToUtf8(v.as_wide_text());
    return std::nullopt;
  };
  const KeyTree top = OpenKey(reg, o.key).read();
  std::vector<std::pair<const KeyTree*, std::string>> stack{{&top, KeyPath(o.key)}};
  std::replace(stack.back().second.begin(), stack.back().second.end(), '/', '\\');
  while (!stack.empty()) {
    // Moved out before the pop, which destroys the stack entry.
    auto [k, path] = std::move(stack.back());
    stack.pop_back();
    // The key the search starts from is not matched by name, but its values are searched.
    if (k != &top && (all || o.keys) && matches(k->name)) report(path, nullptr, "key");
    for (const auto& v : k->values) {
      // A name match takes precedence: the text is then not tested, so a value "port" holding
      // "port 80" is reported once, as "name".
      if ((all || o.names) && matches(v.name)) {
        report(path, &v.name, "name");
      } else if (all || o.texts) {
        const auto text = text_of(v.value);
        if (text && matches(*text)) report(path, &v.name, "text");
      }
    }
    // Pushed in reverse so that the first subkey is popped first: for A and B, A's whole subtree
    // is walked before B. The loop form also copes with zero subkeys, where an unsigned index must
    // not go below 0. An empty path is the root's, and its subkeys get no leading backslash.
    for (size_t i = k->keys.size(); i-- > 0;)
      stack.emplace_back(&k->keys[i], path.empty() ? k->keys[i].name : path + "\\" + k->keys[i].name);
  }
}

}  // namespace velreg::tool

namespace velreg::tool {

void AddFind(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    FindOptions o;
  };
  auto a = std::make_shared<Args>();
  auto* find = app.add_subcommand("find", "Find keys, value names and texts holding a substring or matching a glob");
  find->add_option("FILE", a->file, "Image file")->required();
  find->add_option("PATTERN", a->o.pattern, "Substring (or glob with --glob)")->required();
  find->add_option("-k,--key", a->o.key, "Search below this key (default: the root key)");
  find->add_flag("-g,--glob", a->o.glob, "PATTERN is a glob (* ? [...]) matched against the whole name or text");
  find->add_flag("-i,--ignore-case", a->o.ignore_case, "Ignore the case of ASCII letters");
  // These three flags add up: --keys with --names searches both and leaves texts out.
  find->add_flag("--keys", a->o.keys, "Search key names");
  find->add_flag("--names", a->o.names, "Search value names");
  find->add_flag("--texts", a->o.texts, "Search text values (default: keys, names and texts)");
  AddJsonFlags(find, a->o.json);
  find->footer("Prints \\KEY for a key, \\KEY: NAME for a value (as diff shows them); exit 3 when nothing matched.");
  find->callback([a, &run] { run = [a] { return CmdFind(a->file, a->o); }; });
}

}  // namespace velreg::tool
