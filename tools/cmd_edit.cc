// velreg create, set, rm and copy: the commands that change an image.
#include "tools/cli_common.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;

int CmdCreate(const std::string& file, bool force) {
  std::error_code ec;
  if (fs::exists(file, ec) && !force) Failed(file + ": already exists (--force replaces it)");
  Registry reg = CreateImage(file);
  reg.flush(true);
  std::cout << "created " << file << "\n";
  return kExitOk;
}

int CmdSet(const std::string& file, const std::string& key, const std::string& name, const std::string& type,
           const std::string& text, bool create) {
  const velreg::TypeInfo& t = ParseType(type);
  Value v;
  try {
    v = velreg::ParseValue(t, text);
  } catch (const std::invalid_argument& e) {
    Usage(std::string("bad value: ") + e.what());
  }
  Registry reg = OpenImage(file, true);
  Key k = OpenKey(reg, key, create);
  k.set(name, v, true);
  // An existing value keeps its stored type; say so when that happened.
  const auto back = k.find_value(name);
  if (back && back->type() != v.type() && back->type() != t.reads_as)
    std::cerr << "velreg set: note: value '" << name << "' keeps its stored type " << velreg::TypeName(back->type())
              << "\n";
  reg.flush(true);
  return kExitOk;
}

int CmdRm(const std::string& file, const std::string& key, const std::optional<std::string>& name) {
  Registry reg = OpenImage(file, true);
  Key k = OpenKey(reg, key);
  if (name) {
    if (!k.find_value(*name)) NotFound("value '" + *name + "' not found in key '" + key + "'");
    k.remove_value(*name);
  } else {
    reg.root().remove(KeyPath(key));
  }
  reg.flush(true);
  return kExitOk;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

int CmdCopy(const std::string& src, const std::string& src_key, const std::string& dst, const std::string& dst_key) {
  if (SameFile(src, dst)) {
    Registry reg = OpenImage(src, true);
    OpenKey(reg, src_key).copy_to(OpenKey(reg, dst_key, true));
    reg.flush(true);
    return kExitOk;
  }
  Registry from = OpenImage(src, false);
  Registry to = OpenImage(dst, true);
  OpenKey(from, src_key).copy_to(OpenKey(to, dst_key, true));
  to.flush(true);
  return kExitOk;
}

}  // namespace

void AddCreate(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    bool force = false;
  };
  auto a = std::make_shared<Args>();
  auto* create = app.add_subcommand("create", "Make a new image holding only the root key");
  create->add_option("FILE", a->file, "Image file")->required();
  create->add_flag("-f,--force", a->force, "Replace an existing file");
  create->callback([a, &run] { run = [a] { return CmdCreate(a->file, a->force); }; });
}

void AddSet(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, name, type, value;
    bool create = false;
  };
  auto a = std::make_shared<Args>();
  auto* set = app.add_subcommand("set", "Write one value (numbers, true/false, texts, hex for byte blocks)");
  set->add_option("FILE", a->file, "Image file")->required();
  set->add_option("KEY", a->key, "Key path")->required();
  set->add_option("NAME", a->name, "Value name")->required();
  set->add_option("TYPE", a->type, "Type name (dword, string, binary, ...) or type code")->required();
  set->add_option("VALUE", a->value, "The value")->required();
  set->add_flag("-c,--create", a->create, "Create the key when it does not exist");
  set->callback([a, &run] { run = [a] { return CmdSet(a->file, a->key, a->name, a->type, a->value, a->create); }; });
}

void AddRm(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
    std::optional<std::string> name;
  };
  auto a = std::make_shared<Args>();
  auto* rm = app.add_subcommand("rm", "Delete a value, or a key with its subtree when no NAME is given");
  rm->add_option("FILE", a->file, "Image file")->required();
  rm->add_option("KEY", a->key, "Key path")->required();
  rm->add_option("NAME", a->name, "Value name");
  rm->callback([a, &run] { run = [a] { return CmdRm(a->file, a->key, a->name); }; });
}

void AddCopy(CLI::App& app, Runner& run) {
  struct Args {
    std::string src, src_key, dst, dst_key;
  };
  auto a = std::make_shared<Args>();
  auto* copy = app.add_subcommand("copy", "Copy a key's values and subkeys into a key of another (or the same) image");
  copy->add_option("SRC", a->src, "Source image")->required();
  copy->add_option("SRC_KEY", a->src_key, "Source key")->required();
  copy->add_option("DST", a->dst, "Destination image")->required();
  copy->add_option("DST_KEY", a->dst_key, "Destination key (created when missing)")->required();
  copy->callback([a, &run] { run = [a] { return CmdCopy(a->src, a->src_key, a->dst, a->dst_key); }; });
}

}  // namespace velreg::tool
