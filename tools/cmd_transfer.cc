// velreg export and import: subtrees to and from JSON and reg text.
#include "tools/cli_common.h"

#include <filesystem>
#include <iostream>
#include <memory>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;

int CmdExport(const std::string& file, const std::string& key, const std::string& format, const std::string& out) {
  const velreg::TextFormat f = ParseFormat(format);
  Registry reg = OpenImage(file, false);
  Key k = OpenKey(reg, key);
  const KeyTree t = k.read();
  std::string path = k.full_path();
  if (!path.empty() && path[0] == '\\') path.erase(0, 1);
  const std::string text = f == velreg::TextFormat::kJson ? velreg::ExportJson(t) : velreg::ExportReg(t, path);
  if (out.empty() || out == "-") std::cout << text;
  else velreg::ReplaceFile(out, text);
  return kExitOk;
}

int CmdImport(const std::string& file, const std::string& src, const std::string& format, const std::string& at,
              bool create, bool replace) {
  const std::string text = ReadInput(src);
  const velreg::TextFormat f = format.empty() ? velreg::DetectFormat(text) : ParseFormat(format);
  KeyTree t;
  try {
    t = velreg::Import(text, f);
  } catch (const velreg::FormatError& e) {
    throw velreg::FormatError((src == "-" ? std::string("standard input") : src) + ": " + e.what());
  }
  Registry reg = create ? OpenOrCreateImage(file) : OpenImage(file, true);
  const Key k = OpenKey(reg, at, true);
  if (replace) {
    // The key's old contents go first; the file sees only the end result.
    for (const auto& v : k.values()) k.remove_value(v.name);
    for (const Key& c : k.subkeys()) k.remove(c.name());
  }
  k.write(t);
  reg.flush(true);
  return kExitOk;
}

}  // namespace

void AddExport(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, format, out;
  };
  auto a = std::make_shared<Args>();
  auto* exp = app.add_subcommand("export", "Write a subtree as JSON or as reg text");
  exp->add_option("FILE", a->file, "Image file")->required();
  exp->add_option("KEY", a->key, "Key path (default: the root key)");
  exp->add_option("--format", a->format, "json (default) or reg");
  exp->add_option("-o,--output", a->out, "Output file (default: standard output)");
  exp->callback([a, &run] {
    run = [a] { return CmdExport(a->file, a->key, a->format.empty() ? "json" : a->format, a->out); };
  });
}

void AddImport(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, src, format, at;
    bool create = false, replace = false;
  };
  auto a = std::make_shared<Args>();
  auto* imp = app.add_subcommand("import", "Read JSON or reg text into an image (merging into what is there)");
  imp->add_option("FILE", a->file, "Image file")->required();
  imp->add_option("SRC", a->src, "JSON or reg file, UTF-8 or UTF-16LE with BOM; - for standard input")->required();
  imp->add_option("--format", a->format, "json or reg (default: by the file's first character)");
  imp->add_option("--at", a->at, "Key to import into (created when missing; default: the root key)");
  imp->add_flag("-c,--create", a->create, "Create the image when FILE does not exist");
  imp->add_flag("--replace", a->replace,
                "Make the key exactly the input: its values and subkeys not in the input are deleted");
  imp->callback([a, &run] {
    run = [a] { return CmdImport(a->file, a->src, a->format, a->at, a->create, a->replace); };
  });
}

}  // namespace velreg::tool
