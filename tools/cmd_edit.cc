// velreg create, set, rm, mkkey, mv and copy: the commands that change an image.
#include "tools/cli_common.h"
#include "tools/edit_ops.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;

// Carries out the commands that change an image. Each Add function declares a subcommand's
// arguments and stores a runner, and the runner calls the matching Cmd function after parsing.
// Apart from create, which opens a fresh image and flushes it itself, the commands check what they
// can first and then hand EditImage a callback holding the change. That callback may run again
// over a reloaded image, so it works only on the Registry it is given and overwrites any result it
// passes out.
int CmdCreate(const std::string& file, bool force) {
  std::error_code ec;
  if ((velreg::IsRemoteStoreName(file) ? ImageExists(file) : fs::exists(file, ec)) && !force) Failed(file + ": already exists (--force replaces it)");
  Registry reg = CreateImage(file);
  reg.flush(true);
  std::cout << "created " << file << "\n";
  return kExitOk;
}

int CmdSet(const std::string& file, const std::string& key, const std::string& name, const std::string& type,
           const std::optional<std::string>& text, const std::string& from_file, bool create, bool retype) {
  // The two sides are equal when both sources are given or when neither is, and both cases are
  // refused.
  if (text.has_value() == !from_file.empty()) Usage("give either VALUE or --from-file");
  const velreg::TypeInfo& t = ParseType(type);
  // The value is built before the image is opened, so bad text or an oversized file fails without
  // touching it. It also lets a repeated edit reuse the value, where standard input could be read
  // only once.
  const Value v = from_file.empty() ? MakeValue(t, *text, false) : MakeValue(t, ReadInput(from_file, kMaxValueFileBytes, "for a value file"), true);
  std::optional<std::string> note;
  EditImage("set", file, [&](Registry& reg) { note = SetValue(reg, key, name, t, v, create, retype); });
  // Printed only after EditImage has returned, so a failed edit leaves no note about a change that
  // was not stored.
  if (note) std::cerr << "velreg set: note: " << *note << "\n";
  return kExitOk;
}

int CmdRm(const std::string& file, const std::string& key, const std::optional<std::string>& name, bool all) {
  // Comes before EditImage, so a refusal does not depend on the image being present or readable.
  CheckNotWholeTree(key, name, all);
  EditImage("rm", file, [&](Registry& reg) { Remove(reg, key, name, all); });
  return kExitOk;
}

int CmdMkkey(const std::string& file, const std::vector<std::string>& keys) {
  EditImage("mkkey", file, [&](Registry& reg) {
    // All the keys are made within one edit and written together, so a failure on a later key
    // leaves the earlier ones unwritten as well.
    for (const auto& k : keys) MakeKey(reg, k);
  });
  return kExitOk;
}

// Two paths move a key; a key and two names rename a value.
int CmdMv(const std::string& file, const std::vector<std::string>& args) {
  // The callback indexes args by this count, so it must be settled before the edit starts.
  if (args.size() != 2 && args.size() != 3) Usage("mv takes FROM TO (a key) or KEY NAME NEWNAME (a value)");
  EditImage("mv", file, [&](Registry& reg) {
    if (args.size() == 2) MoveKey(reg, args[0], args[1]);
    else RenameValue(reg, args[0], args[1], args[2]);
  });
  return kExitOk;
}

bool SameFile(const std::string& a, const std::string& b) {
  // Remote names are no paths, so they are compared as plain text; two spellings of one store
  // would count as different.
  if (velreg::IsRemoteStoreName(a) || velreg::IsRemoteStoreName(b)) return a == b;
  std::error_code ec;
  // Compares the files themselves, so a link or another spelling of the path still matches. When a
  // file is missing the result is false, and the opening calls in CmdCopy then report it.
  return fs::equivalent(a, b, ec);
}

int CmdCopy(const std::string& src, const std::string& src_key, const std::string& dst, const std::string& dst_key) {
  // Within one image, source and destination keys are taken from the same loaded Registry, so a
  // single load and a single write cover both.
  if (SameFile(src, dst)) {
    EditImage("copy", src, [&](Registry& reg) { CopyKey(reg, src_key, dst_key); });
    return kExitOk;
  }
  // The source is loaded once, read-only and outside the callback, so a repeated edit copies the
  // same content into the reloaded destination.
  Registry from = OpenImage(src, false);
  // The source key is looked up before the destination key is created, so a missing source fails
  // first. Only the destination key is created on demand; the destination image must already
  // exist.
  EditImage("copy", dst, [&](Registry& to) { OpenKey(from, src_key).copy_to(OpenKey(to, dst_key, true)); });
  return kExitOk;
}

}  // namespace

void AddCreate(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    bool force = false;
  };
  // The parser writes into Args after this function has returned. The shared pointer, copied into
  // the callback and then the runner, keeps it alive until the command has run; run is captured by
  // reference and must outlive parsing.
  auto a = std::make_shared<Args>();
  auto* create = app.add_subcommand("create", "Make a new image holding only the root key");
  create->add_option("FILE", a->file, "Image file")->required();
  create->add_flag("-f,--force", a->force, "Replace an existing file");
  create->callback([a, &run] { run = [a] { return CmdCreate(a->file, a->force); }; });
}

void AddSet(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, name, type, from_file;
    std::optional<std::string> value;
    bool create = false, retype = false;
  };
  auto a = std::make_shared<Args>();
  auto* set = app.add_subcommand("set", "Write one value (numbers, true/false, texts, hex for byte blocks)");
  set->add_option("FILE", a->file, "Image file")->required();
  set->add_option("KEY", a->key, "Key path")->required();
  set->add_option("NAME", a->name, "Value name")->required();
  set->add_option("TYPE", a->type, "Type name (dword, string, binary, ...; any case) or type code")->required();
  // Not marked as required, because --from-file may take its place; CmdSet enforces that exactly
  // one is given.
  set->add_option("VALUE", a->value, "The value (or --from-file)");
  set->add_option("--from-file", a->from_file,
                  "Take the value from a file (- for standard input): byte blocks and texts as they are");
  set->add_flag("-c,--create", a->create, "Create the key when it does not exist");
  set->add_flag("--retype", a->retype, "Replace an existing value of another type, in its place among the key's values");
  set->callback([a, &run] {
    run = [a] { return CmdSet(a->file, a->key, a->name, a->type, a->value, a->from_file, a->create, a->retype); };
  });
}

void AddMkkey(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    std::vector<std::string> keys;
  };
  auto a = std::make_shared<Args>();
  auto* mk = app.add_subcommand("mkkey", "Make keys (and any missing keys above them); existing keys are kept");
  mk->add_option("FILE", a->file, "Image file")->required();
  // Bound to a vector, so one call can name several keys.
  mk->add_option("KEY", a->keys, "Key paths")->required();
  mk->callback([a, &run] { run = [a] { return CmdMkkey(a->file, a->keys); }; });
}

void AddMv(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    std::vector<std::string> args;
  };
  auto a = std::make_shared<Args>();
  auto* mv = app.add_subcommand(
      "mv", "Rename or move a key with its subtree (FROM TO), or rename a value in its place (KEY NAME NEWNAME)");
  mv->add_option("FILE", a->file, "Image file")->required();
  mv->add_option("ARGS", a->args, "FROM TO: key to move and its new path (must not exist); KEY NAME NEWNAME: "
                                  "value to rename and its new name (must not exist)")
      ->required()
      ->expected(2, 3);
  mv->callback([a, &run] { run = [a] { return CmdMv(a->file, a->args); }; });
}

void AddRm(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key;
    std::optional<std::string> name;
    bool all = false;
  };
  auto a = std::make_shared<Args>();
  auto* rm = app.add_subcommand(
      "rm", "Delete a value, or a key with its subtree when no NAME is given; the root key's whole tree (KEY \"\") "
            "only with --all");
  rm->add_option("FILE", a->file, "Image file")->required();
  rm->add_option("KEY", a->key, "Key path")->required();
  // Left unset when absent, which is how Remove is told to delete the key instead of one value.
  rm->add_option("NAME", a->name, "Value name");
  rm->add_flag("--all", a->all, "Allow KEY \"\" without NAME: delete everything below the root key");
  rm->callback([a, &run] { run = [a] { return CmdRm(a->file, a->key, a->name, a->all); }; });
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
