// velreg ls, tree and get: the commands that show a key's contents.
#include "tools/cli_common.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

int CmdLs(const std::string& file, const std::string& key, const JsonFlags& jf) {
  Registry reg = OpenImage(file, false);
  Key k = OpenKey(reg, key);
  const auto subkeys = k.subkeys();
  const auto values = k.values();
  if (jf.json) {
    Json doc;
    doc["key"] = velreg::NameToJson(KeyPath(key));
    doc["keys"] = Json::array();
    for (const Key& c : subkeys) doc["keys"].push_back(velreg::NameToJson(c.name()));
    doc["values"] = Json::array();
    for (const auto& v : values) doc["values"].push_back(velreg::ValueToJson(v, ValueOptions(jf)));
    PrintJson(doc);
    return kExitOk;
  }
  for (const Key& c : subkeys) std::cout << ShownKeyName(c.name()) << "\\\n";
  size_t w = 0;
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
// subkeys, with an explicit stack and one prefix buffer cut back per level.
void DrawTree(const KeyTree& top, std::ostream& out) {
  struct Frame {
    const KeyTree* key;
    size_t next;           // next subkey to draw
    size_t prefix_length;  // of the lines below this key
    size_t level;          // the top key is level 1
  };
  std::string prefix;
  auto draw_values = [&](const KeyTree& k) {
    for (size_t i = 0; i < k.values.size(); ++i) {
      const bool last = i + 1 == k.values.size() && k.keys.empty();
      const auto& v = k.values[i];
      out << prefix << (last ? "└── " : "├── ") << ShownName(v.name) << ": " << velreg::TypeName(v.value.type())
          << " = " << ShownValue(v.value) << "\n";
    }
  };
  draw_values(top);
  std::vector<Frame> stack{{&top, 0, 0, 1}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.key->keys.size()) {
      stack.pop_back();
      continue;
    }
    const KeyTree& c = f.key->keys[f.next++];
    const bool last = f.next == f.key->keys.size();
    const size_t level = f.level + 1;
    prefix.resize(f.prefix_length);
    out << prefix << (last ? "└── " : "├── ") << ShownKeyName(c.name);
    if (level > kDrawnLevels) out << "  (level " << level << ")";
    out << "\n";
    if (level <= kDrawnLevels) prefix += last ? "    " : "│   ";
    draw_values(c);
    stack.push_back({&c, 0, prefix.size(), level});
  }
}

int CmdTree(const std::string& file, const std::string& key, const JsonFlags& jf) {
  Registry reg = OpenImage(file, false);
  KeyTree t = OpenKey(reg, key).read();
  if (jf.json) {
    std::cout << velreg::ExportJson(t, ValueOptions(jf));
    return kExitOk;
  }
  std::cout << Escaped(t.name) << "\n";  // the top line names the key itself
  DrawTree(t, std::cout);
  return kExitOk;
}

// The value's bytes as stored: integers little-endian at their width, byte
// blocks as they are, texts in UTF-8; nothing added.
std::string RawBytes(const Value& v) {
  const velreg::TypeInfo* t = v.info();
  if (t && t->kind == velreg::ValueKind::kWideText) {
    auto s = velreg::Utf16ToUtf8(v.as_wide_text());
    if (!s) Failed("the text holds an unpaired surrogate and has no UTF-8 form (get --json gives its units)");
    return *s;
  }
  return std::string(v.data().begin(), v.data().end());
}

int CmdGet(const std::string& file, const std::string& key, const std::string& name, bool show_type, bool raw,
           const JsonFlags& jf) {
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
    std::cout.flush();
    if (!std::cout) Failed("standard output: write error");
    return kExitOk;
  }
  if (show_type) std::cout << velreg::TypeName(v->type()) << " ";
  std::cout << ShownValue(*v) << "\n";
  return kExitOk;
}

}  // namespace

void AddLs(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
    JsonFlags json;
  };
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

}  // namespace velreg::tool
