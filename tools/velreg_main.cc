// velreg: create, inspect, edit, check, export and import registry images.
//
// Every command works through the client API (client/velreg.h). A command
// that changes an image writes it once, at its very end, through the host's
// file store (temporary file and rename), so a command that fails leaves the
// file as it was. Exit codes are listed in kExit* below and in --help.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <unistd.h>

#include "client/formats.h"
#include "client/velreg.h"
#include "velmar/host_api.h"
#include "tools/image_check.h"

namespace {

namespace fs = std::filesystem;
using velreg::Key;
using velreg::KeyTree;
using velreg::Registry;
using velreg::Value;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;   // anything else that went wrong
constexpr int kExitDiffer = 2;    // diff: the subtrees differ
constexpr int kExitNotFound = 3;  // a file, key or value does not exist
constexpr int kExitDamaged = 4;   // the image is damaged or truncated
constexpr int kExitUsage = 64;    // bad arguments

// An error the tool reports itself: its exit code, the result code it is
// reported under, and what went wrong.
struct Failure {
  int exit_code;
  uint32_t code;
  std::string message;
};

[[noreturn]] void Usage(const std::string& m) { throw Failure{kExitUsage, ERR_BAD_PARAMETER, m}; }
[[noreturn]] void NotFound(const std::string& m) { throw Failure{kExitNotFound, ERR_NOT_FOUND, m}; }
[[noreturn]] void Failed(const std::string& m) { throw Failure{kExitFailure, ERR_FAILED, m}; }

// "ERR_NOT_FOUND (0x8000D002)"
std::string CodeText(uint32_t code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08X", code);
  return velreg::ResultName(code) + " (" + hex + ")";
}

int ExitFor(const velreg::Error& e) {
  switch (e.code()) {
    case ERR_NOT_FOUND:
    case ERR_OUT_OF_RANGE:
    case ERR_STORE_UNAVAILABLE:
      return kExitNotFound;
    case ERR_BAD_STORE:
    case ERR_READ_INCOMPLETE:
      return kExitDamaged;
    default:
      return kExitFailure;
  }
}

struct Globals {
  bool hash_names = false;
};
Globals g;

void RequireFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": no such image file"};
}

Registry OpenImage(const std::string& path, bool writable) {
  RequireFile(path);
  velreg::OpenOptions o;
  o.writable = writable;
  o.hash_names = g.hash_names;
  return Registry::OpenFile(path, o);
}

Registry CreateImage(const std::string& path) {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  o.hash_names = g.hash_names;
  return Registry::OpenFile(path, o);
}

// A key path as the user gives it: separators at either end are dropped, so
// "\\a\\b" (as diff shows a path) and "a/b/" name the key a\\b.
std::string KeyPath(const std::string& path) {
  const size_t first = path.find_first_not_of("\\/");
  if (first == std::string::npos) return {};
  return path.substr(first, path.find_last_not_of("\\/") - first + 1);
}

// A key path given by the user, relative to the root key.
Key OpenKey(Registry& reg, const std::string& path, bool create = false) {
  const std::string p = KeyPath(path);
  if (!create) {
    auto k = reg.root().find(p);
    if (!k) NotFound("key '" + path + "' not found");
    return *k;
  }
  return reg.root().open(p, true);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{kExitNotFound, ERR_STORE_UNAVAILABLE, path + ": cannot be read"};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadInput(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) NotFound(path + ": cannot be read");
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) Failed(path + ": read error");
  return text;
}

// Writes `text` to `path` through a temporary file in the same directory and
// a rename, so the old file stays whole when anything fails.
void WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      Failed(path + ": cannot be written");
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    Failed(path + ": cannot be replaced");
  }
}

std::string ShownName(const std::string& name) { return name.empty() ? "@" : name; }

std::string Pad(std::string s, size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s;
}

const velreg::TypeInfo& ParseType(const std::string& name) {
  const velreg::TypeInfo* t = velreg::TypeByName(name);
  if (!t || !t->writable) {
    std::string names;
    for (const auto& i : velreg::AllTypes())
      if (i.writable) names += std::string(names.empty() ? "" : ", ") + i.name;
    Usage("unknown type '" + name + "'; use a type code or one of: " + names);
  }
  return *t;
}

velreg::TextFormat ParseFormat(const std::string& f) {
  if (f == "json") return velreg::TextFormat::kJson;
  if (f == "reg") return velreg::TextFormat::kReg;
  Usage("unknown format '" + f + "' (json or reg)");
}

// ------------------------------------------------------------------ commands

int CmdCreate(const std::string& file, bool force) {
  std::error_code ec;
  if (fs::exists(file, ec) && !force) Failed(file + ": already exists (--force replaces it)");
  Registry reg = CreateImage(file);
  reg.flush(true);
  std::cout << "created " << file << "\n";
  return kExitOk;
}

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

// Differences between two subtrees, by key and value name, as lines
// "- path" (only in A), "+ path" (only in B), "~ path" (changed); paths are
// relative to the compared keys ("\\" for those keys themselves). Names are
// matched through an index, so wide keys cost no quadratic search, and the
// walk keeps an explicit stack, so deep ones cost no recursion.
void Diff(const KeyTree& top_a, const KeyTree& top_b, std::vector<std::string>& out) {
  auto value_text = [](const Value& v) { return velreg::TypeName(v.type()) + " " + velreg::FormatValue(v); };
  // The first entry of each name, as the registry's lookup finds it.
  auto index = [](const auto& list) {
    std::unordered_map<std::string_view, size_t> by_name;
    for (size_t i = 0; i < list.size(); ++i) by_name.emplace(list[i].name, i);
    return by_name;
  };
  struct Frame {
    const KeyTree* a;
    const KeyTree* b;
    std::unordered_map<std::string_view, size_t> b_keys;
    size_t next;  // next subkey of a
    size_t path_length;
  };
  std::string path;
  auto compare_values = [&](const KeyTree& a, const KeyTree& b) {
    const std::string key_shown = path.empty() ? "\\" : path;
    const auto in_b = index(b.values);
    const auto in_a = index(a.values);
    for (const auto& va : a.values) {
      const std::string where = key_shown + ": " + ShownName(va.name);
      const auto it = in_b.find(va.name);
      if (it == in_b.end()) out.push_back("- " + where + " = " + value_text(va.value));
      else if (!(b.values[it->second].value == va.value))
        out.push_back("~ " + where + ": " + value_text(va.value) + " -> " + value_text(b.values[it->second].value));
    }
    for (const auto& vb : b.values)
      if (!in_a.count(vb.name)) out.push_back("+ " + key_shown + ": " + ShownName(vb.name) + " = " + value_text(vb.value));
  };
  compare_values(top_a, top_b);
  std::vector<Frame> stack;
  stack.push_back({&top_a, &top_b, index(top_b.keys), 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    path.resize(f.path_length);
    if (f.next == f.a->keys.size()) {
      const auto in_a = index(f.a->keys);
      for (const auto& kb : f.b->keys)
        if (!in_a.count(kb.name)) out.push_back("+ " + path + "\\" + kb.name);
      stack.pop_back();
      continue;
    }
    const KeyTree& ka = f.a->keys[f.next++];
    path += "\\" + ka.name;
    const auto it = f.b_keys.find(ka.name);
    if (it == f.b_keys.end()) {
      out.push_back("- " + path);
      continue;
    }
    const KeyTree& kb = f.b->keys[it->second];
    compare_values(ka, kb);
    stack.push_back({&ka, &kb, index(kb.keys), 0, path.size()});
  }
}

int CmdDiff(const std::vector<std::string>& args) {
  std::string a, ka, b, kb;
  std::error_code ec;
  if (args.size() == 2) {
    a = args[0], b = args[1];
  } else if (args.size() == 4) {
    a = args[0], ka = args[1], b = args[2], kb = args[3];
  } else if (fs::is_regular_file(args[1], ec)) {  // A B KEY
    a = args[0], b = args[1], kb = args[2];
  } else {  // A KEY B
    a = args[0], ka = args[1], b = args[2];
  }
  Registry ra = OpenImage(a, false);
  Registry rb = OpenImage(b, false);
  KeyTree ta = OpenKey(ra, ka).read();
  KeyTree tb = OpenKey(rb, kb).read();
  std::vector<std::string> lines;
  Diff(ta, tb, lines);
  for (const auto& l : lines) std::cout << l << "\n";
  return lines.empty() ? kExitOk : kExitDiffer;
}

int CmdExport(const std::string& file, const std::string& key, const std::string& format, const std::string& out) {
  const velreg::TextFormat f = ParseFormat(format);
  Registry reg = OpenImage(file, false);
  Key k = OpenKey(reg, key);
  const KeyTree t = k.read();
  std::string path = k.full_path();
  if (!path.empty() && path[0] == '\\') path.erase(0, 1);
  const std::string text = f == velreg::TextFormat::kJson ? velreg::ExportJson(t) : velreg::ExportReg(t, path);
  if (out.empty() || out == "-") std::cout << text;
  else WriteFileAtomically(out, text);
  return kExitOk;
}

int CmdImport(const std::string& file, const std::string& src, const std::string& format, const std::string& at,
              bool create) {
  const std::string text = ReadInput(src);
  const velreg::TextFormat f = format.empty() ? velreg::DetectFormat(text) : ParseFormat(format);
  KeyTree t;
  try {
    t = velreg::Import(text, f);
  } catch (const velreg::FormatError& e) {
    throw velreg::FormatError((src == "-" ? std::string("standard input") : src) + ": " + e.what());
  }
  std::error_code ec;
  Registry reg = create && !fs::exists(file, ec) ? CreateImage(file) : OpenImage(file, true);
  OpenKey(reg, at, true).write(t);
  reg.flush(true);
  return kExitOk;
}

std::string Ratio(uint64_t a, uint64_t b) {
  if (b == 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f:1", static_cast<double>(a) / static_cast<double>(b));
  return buf;
}

void PrintLayers(const std::string& file, const velreg::tools::ImageReport& r) {
  auto line = [](const std::string& label, const std::string& text) {
    std::cout << Pad(label, 14) << text << "\n";
  };
  line("image", file + ", " + std::to_string(r.image_bytes) + " bytes");
  if (r.header_bytes) line("image header", std::to_string(r.header_bytes) + " bytes, name length " + std::to_string(r.name_length));
  if (r.scrambled_bytes) line("scrambling", "8-byte header, " + std::to_string(r.scrambled_bytes) + " bytes scrambled");
  if (r.checksum_blocks)
    line("checksums", std::to_string(r.checksum_blocks) + (r.checksum_blocks == 1 ? " block" : " blocks") + " of up to " + std::to_string(r.checksum_block_size) +
                          " bytes, " + std::to_string(r.compressed_bytes) + " payload bytes" +
                          (r.trailing_bytes ? ", " + std::to_string(r.trailing_bytes) + " trailing bytes" : ""));
  if (r.decoded_bytes)
    line("compression", "window " + std::to_string(r.compress_window) + ", " + std::to_string(r.compressed_bytes) +
                            " -> " + std::to_string(r.decoded_bytes) + " bytes, ratio " +
                            Ratio(r.decoded_bytes, r.compressed_bytes));
  if (r.stream_blocks)
    line("tree stream", "version " + std::to_string(r.stream_version) + ", " + std::to_string(r.stream_blocks) +
                            (r.stream_blocks == 1 ? " check block of " : " check blocks of ") + std::to_string(r.stream_block_size) + " bytes, " +
                            std::to_string(r.stream_bytes) + " bytes");
  if (r.tree_loaded)
    line("tree", std::to_string(r.keys) + " keys, " + std::to_string(r.values) + " values, " +
                     std::to_string(r.levels) + " levels");
}

int CmdCheck(const std::string& file, bool quiet) {
  RequireFile(file);
  const auto r = velreg::tools::InspectImage(ReadFile(file));
  if (!r.ok) {
    std::cout << file << ": damaged: " << r.damaged_layer << ": " << r.detail << "\n";
    return kExitDamaged;
  }
  if (!quiet) std::cout << file << ": ok (" << r.keys << " keys, " << r.values << " values)\n";
  return kExitOk;
}

int CmdInfo(const std::string& file) {
  RequireFile(file);
  const auto r = velreg::tools::InspectImage(ReadFile(file));
  PrintLayers(file, r);
  if (!r.ok) {
    std::cerr << "velreg info: " << file << ": damaged: " << r.damaged_layer << ": " << r.detail << ": "
              << CodeText(ERR_BAD_STORE) << "\n";
    return kExitDamaged;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"velreg: create, inspect, edit, check, export and import registry images", "velreg"};
  app.require_subcommand(1);
  app.failure_message([](const CLI::App*, const CLI::Error& e) {
    return "velreg: " + std::string(e.what()) + ": " + CodeText(ERR_BAD_PARAMETER) +
           "\nRun with --help for more information.\n";
  });
  app.footer(
      "Keys are paths below \"root key\" with \\ or / separators; an empty KEY is the root key.\n"
      "Exit codes: 0 success, 1 failure, 2 diff found differences, 3 file, key or value not found,\n"
      "4 damaged or truncated image, 64 usage error.");
  app.add_flag("--hash-names", g.hash_names, "Compare name hashes before names in lookups");
  app.set_version_flag("--version", "velreg 0.1.0");

  std::string file, file2, key, key2, name, type, value, exp_format, imp_format, out, at;
  std::optional<std::string> opt_name;
  std::vector<std::string> diff_args;
  bool flag = false, flag2 = false;
  std::function<int()> run;

  auto* create = app.add_subcommand("create", "Make a new image holding only the root key");
  create->add_option("FILE", file, "Image file")->required();
  create->add_flag("-f,--force", flag, "Replace an existing file");
  create->callback([&] { run = [&] { return CmdCreate(file, flag); }; });

  auto* ls = app.add_subcommand("ls", "List a key's subkeys (name\\) and values (name, type, value)");
  ls->add_option("FILE", file, "Image file")->required();
  ls->add_option("KEY", key, "Key path (default: the root key)");
  ls->callback([&] { run = [&] { return CmdLs(file, key); }; });

  auto* tree = app.add_subcommand("tree", "Draw a key's subtree with its values");
  tree->add_option("FILE", file, "Image file")->required();
  tree->add_option("KEY", key, "Key path (default: the root key)");
  tree->callback([&] { run = [&] { return CmdTree(file, key); }; });

  auto* get = app.add_subcommand("get", "Print one value");
  get->add_option("FILE", file, "Image file")->required();
  get->add_option("KEY", key, "Key path")->required();
  get->add_option("NAME", name, "Value name")->required();
  get->add_flag("-t,--type", flag, "Print the type name before the value");
  get->callback([&] { run = [&] { return CmdGet(file, key, name, flag); }; });

  auto* set = app.add_subcommand("set", "Write one value (numbers, true/false, texts, hex for byte blocks)");
  set->add_option("FILE", file, "Image file")->required();
  set->add_option("KEY", key, "Key path")->required();
  set->add_option("NAME", name, "Value name")->required();
  set->add_option("TYPE", type, "Type name (dword, string, binary, ...) or type code")->required();
  set->add_option("VALUE", value, "The value")->required();
  set->add_flag("-c,--create", flag, "Create the key when it does not exist");
  set->callback([&] { run = [&] { return CmdSet(file, key, name, type, value, flag); }; });

  auto* rm = app.add_subcommand("rm", "Delete a value, or a key with its subtree when no NAME is given");
  rm->add_option("FILE", file, "Image file")->required();
  rm->add_option("KEY", key, "Key path")->required();
  rm->add_option("NAME", opt_name, "Value name");
  rm->callback([&] { run = [&] { return CmdRm(file, key, opt_name); }; });

  auto* copy = app.add_subcommand("copy", "Copy a key's values and subkeys into a key of another (or the same) image");
  copy->add_option("SRC", file, "Source image")->required();
  copy->add_option("SRC_KEY", key, "Source key")->required();
  copy->add_option("DST", file2, "Destination image")->required();
  copy->add_option("DST_KEY", key2, "Destination key (created when missing)")->required();
  copy->callback([&] { run = [&] { return CmdCopy(file, key, file2, key2); }; });

  auto* diff = app.add_subcommand("diff", "Compare two subtrees: exit 0 identical, 2 different, 1 failed");
  diff->add_option("ARGS", diff_args, "A [KEY] B [KEY]; with three arguments the middle one is B when it is a file")
      ->required()
      ->expected(2, 4);
  diff->callback([&] { run = [&] { return CmdDiff(diff_args); }; });

  auto* exp = app.add_subcommand("export", "Write a subtree as JSON or as reg text");
  exp->add_option("FILE", file, "Image file")->required();
  exp->add_option("KEY", key, "Key path (default: the root key)");
  exp->add_option("--format", exp_format, "json (default) or reg");
  exp->add_option("-o,--output", out, "Output file (default: standard output)");
  exp->callback([&] { run = [&] { return CmdExport(file, key, exp_format.empty() ? "json" : exp_format, out); }; });

  auto* imp = app.add_subcommand("import", "Read JSON or reg text into an image (merging into what is there)");
  imp->add_option("FILE", file, "Image file")->required();
  imp->add_option("SRC", file2, "JSON or reg file, UTF-8 or UTF-16LE with BOM; - for standard input")->required();
  imp->add_option("--format", imp_format, "json or reg (default: by the file's first character)");
  imp->add_option("--at", at, "Key to import into (created when missing; default: the root key)");
  imp->add_flag("-c,--create", flag, "Create the image when FILE does not exist");
  imp->callback([&] { run = [&] { return CmdImport(file, file2, imp_format, at, flag); }; });

  auto* check = app.add_subcommand("check", "Verify an image and name the damaged layer");
  check->add_option("FILE", file, "Image file")->required();
  check->add_flag("-q,--quiet", flag2, "Print nothing for an intact image");
  check->callback([&] { run = [&] { return CmdCheck(file, flag2); }; });

  auto* info = app.add_subcommand("info", "Show an image's layers, sizes, compression ratio and tree counts");
  info->add_option("FILE", file, "Image file")->required();
  info->callback([&] { run = [&] { return CmdInfo(file); }; });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  const std::string command = app.get_subcommands().empty() ? "velreg" : app.get_subcommands()[0]->get_name();
  // diff keeps the compare convention: 1 for every failure but bad usage.
  auto exit_code = [&](int code) { return command == "diff" && code != kExitUsage ? kExitFailure : code; };
  auto report = [&](const std::string& message) { std::cerr << "velreg " << command << ": " << message << "\n"; };
  try {
    return run ? run() : kExitUsage;
  } catch (const Failure& f) {
    report(f.message + ": " + CodeText(f.code));
    return exit_code(f.exit_code);
  } catch (const velreg::Error& e) {
    report(e.what());  // names the result code itself
    return exit_code(ExitFor(e));
  } catch (const velreg::FormatError& e) {
    // Text that cannot be read (import) or a value that has no text form
    // (export).
    report(std::string(e.what()) + ": " + CodeText(command == "import" ? ERR_BAD_PARAMETER : ERR_FAILED));
    return exit_code(kExitFailure);
  } catch (const std::bad_alloc&) {
    report("out of memory: " + CodeText(ERR_NO_MEMORY));
    return exit_code(kExitFailure);
  } catch (const std::exception& e) {
    report(std::string(e.what()) + ": " + CodeText(ERR_FAILED));
    return exit_code(kExitFailure);
  }
}
