// velreg ls, tree and get: the commands that show a key's contents.
#include "tools/cli_common.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;

int CmdLs(const std::string& file, const std::string& key) {
  Registry reg = OpenImage(file, false);
  Key k = OpenKey(reg, key);
  for (const Key& c : k.subkeys()) std::cout << c.name() << "\\\n";
  auto values = k.values();
  size_t w = 0;
  for (const auto& v : values) w = std::max(w, ShownName(v.name).size());
  for (const auto& v : values)
    std::cout << Pad(ShownName(v.name), w) << "  " << Pad(velreg::TypeName(v.value.type()), 8) << "  "
              << velreg::FormatValue(v.value) << "\n";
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
          << " = " << velreg::FormatValue(v.value) << "\n";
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
    out << prefix << (last ? "└── " : "├── ") << c.name;
    if (level > kDrawnLevels) out << "  (level " << level << ")";
    out << "\n";
    if (level <= kDrawnLevels) prefix += last ? "    " : "│   ";
    draw_values(c);
    stack.push_back({&c, 0, prefix.size(), level});
  }
}

int CmdTree(const std::string& file, const std::string& key) {
  Registry reg = OpenImage(file, false);
  KeyTree t = OpenKey(reg, key).read();
  std::cout << t.name << "\n";
  DrawTree(t, std::cout);
  return kExitOk;
}

int CmdGet(const std::string& file, const std::string& key, const std::string& name, bool show_type) {
  Registry reg = OpenImage(file, false);
  auto v = OpenKey(reg, key).find_value(name);
  if (!v) NotFound("value '" + name + "' not found in key '" + key + "'");
  if (show_type) std::cout << velreg::TypeName(v->type()) << " ";
  std::cout << velreg::FormatValue(*v) << "\n";
  return kExitOk;
}

}  // namespace

void AddLs(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
  };
  auto a = std::make_shared<Args>();
  auto* ls = app.add_subcommand("ls", "List a key's subkeys (name\\) and values (name, type, value)");
  ls->add_option("FILE", a->file, "Image file")->required();
  ls->add_option("KEY", a->key, "Key path (default: the root key)");
  ls->callback([a, &run] { run = [a] { return CmdLs(a->file, a->key); }; });
}

void AddTree(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
  };
  auto a = std::make_shared<Args>();
  auto* tree = app.add_subcommand("tree", "Draw a key's subtree with its values");
  tree->add_option("FILE", a->file, "Image file")->required();
  tree->add_option("KEY", a->key, "Key path (default: the root key)");
  tree->callback([a, &run] { run = [a] { return CmdTree(a->file, a->key); }; });
}

void AddGet(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, name;
    bool show_type = false;
  };
  auto a = std::make_shared<Args>();
  auto* get = app.add_subcommand("get", "Print one value");
  get->add_option("FILE", a->file, "Image file")->required();
  get->add_option("KEY", a->key, "Key path")->required();
  get->add_option("NAME", a->name, "Value name")->required();
  get->add_flag("-t,--type", a->show_type, "Print the type name before the value");
  get->callback([a, &run] { run = [a] { return CmdGet(a->file, a->key, a->name, a->show_type); }; });
}

}  // namespace velreg::tool
