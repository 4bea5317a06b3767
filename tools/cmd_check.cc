// velreg diff, check and info: comparing subtrees and examining images.
#include "tools/cli_common.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "tools/command_core.h"
#include "tools/image_check.h"

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;


}  // namespace

// Differences by key and value name, in the order of A's walk with B's extra
// entries after A's at each level. Names are matched through an index, so
// wide keys cost no quadratic search, and the walk keeps an explicit stack,
// so deep ones cost no recursion.
void Diff(const KeyTree& top_a, const KeyTree& top_b, std::vector<Difference>& out) {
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
    const auto in_b = index(b.values);
    const auto in_a = index(a.values);
    for (const auto& va : a.values) {
      const auto it = in_b.find(va.name);
      if (it == in_b.end()) out.push_back({Difference::kRemoved, path, true, va.name, &va.value, nullptr});
      else if (!(b.values[it->second].value == va.value))
        out.push_back({Difference::kChanged, path, true, va.name, &va.value, &b.values[it->second].value});
    }
    for (const auto& vb : b.values)
      if (!in_a.count(vb.name)) out.push_back({Difference::kAdded, path, true, vb.name, nullptr, &vb.value});
  };
  auto child = [&](const std::string& name) { return path.empty() ? name : path + "\\" + name; };
  compare_values(top_a, top_b);
  std::vector<Frame> stack;
  stack.push_back({&top_a, &top_b, index(top_b.keys), 0, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    path.resize(f.path_length);
    if (f.next == f.a->keys.size()) {
      const auto in_a = index(f.a->keys);
      for (const auto& kb : f.b->keys)
        if (!in_a.count(kb.name)) out.push_back({Difference::kAdded, child(kb.name), false, {}, nullptr, nullptr});
      stack.pop_back();
      continue;
    }
    const KeyTree& ka = f.a->keys[f.next++];
    path = child(ka.name);
    const auto it = f.b_keys.find(ka.name);
    if (it == f.b_keys.end()) {
      out.push_back({Difference::kRemoved, path, false, {}, nullptr, nullptr});
      continue;
    }
    const KeyTree& kb = f.b->keys[it->second];
    compare_values(ka, kb);
    stack.push_back({&ka, &kb, index(kb.keys), 0, path.size()});
  }
}

// "- \\app: name = string demo", "~ \\: top: short -7 -> short 8", "+ \\app\\extra".
std::string DiffLine(const Difference& d) {
  static const char kMark[] = {'-', '+', '~'};
  auto value_text = [](const Value& v) { return velreg::TypeName(v.type()) + " " + ShownValue(v); };
  std::string shown_key = "\\" + Escaped(d.key);
  std::string line = std::string(1, kMark[d.kind]) + " " + shown_key;
  if (!d.is_value) return line;
  line += ": " + ShownName(d.name);
  switch (d.kind) {
    case Difference::kRemoved: return line + " = " + value_text(*d.a);
    case Difference::kAdded: return line + " = " + value_text(*d.b);
    case Difference::kChanged: return line + ": " + value_text(*d.a) + " -> " + value_text(*d.b);
  }
  return line;
}

Json DiffJson(const Difference& d, const velreg::JsonValueOptions& o) {
  static const char* const kChange[] = {"removed", "added", "changed"};
  Json j;
  j["change"] = kChange[d.kind];
  j["key"] = velreg::NameToJson(d.key);
  if (!d.is_value) return j;
  j["value"] = velreg::NameToJson(d.name);
  if (d.a) j["a"] = velreg::ValueToJson({d.name, *d.a}, o);
  if (d.b) j["b"] = velreg::ValueToJson({d.name, *d.b}, o);
  return j;
}

// The report as one JSON object: the image's size, and either the tree's
// counts or the loader's refusal (layer, offset when known, reason).
Json InfoJson(const std::string& file, const velreg::tools::ImageReport& r) {
  Json j;
  j["file"] = file;
  j["ok"] = r.ok;
  if (!r.ok) {
    j["damaged_layer"] = r.damaged_layer;
    if (r.offset) j["offset"] = *r.offset;
    j["detail"] = r.detail;
  }
  if (!r.note.empty()) j["note"] = r.note;
  j["image_bytes"] = r.image_bytes;
  if (r.tree_loaded) {
    j["keys"] = r.keys;
    j["values"] = r.values;
    j["levels"] = r.levels;
  }
  return j;
}

// check --json: the verdict, with the counts of an intact tree.
Json CheckJson(const std::string& file, const velreg::tools::ImageReport& r) {
  Json j;
  j["file"] = file;
  j["ok"] = r.ok;
  if (r.ok && r.tree_loaded) {
    j["keys"] = r.keys;
    j["values"] = r.values;
  } else if (!r.ok) {
    j["damaged_layer"] = r.damaged_layer;
    if (r.offset) j["offset"] = *r.offset;
    j["detail"] = r.detail;
  }
  if (!r.note.empty()) j["note"] = r.note;
  return j;
}

namespace {

// The two sides of a diff as given on the command line: an image each, and
// the key to compare in it (the root key unless given).
struct DiffSides {
  std::string a, key_a, b, key_b;
  JsonFlags json;
};

// diff A [--key K] B [--key K]: each --key names the key of the image before
// it. The older forms "A B" and "A KEY_A B KEY_B" stay; three plain
// arguments are refused, as telling a key from a file would take a look at
// the file system.
DiffSides ParseDiffArgs(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  std::vector<std::optional<std::string>> keys;
  bool any_key = false;
  JsonFlags json;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::optional<std::string> key;
    if (arg == "--key" || arg == "-k") {
      if (i + 1 == args.size()) Usage(arg + " needs a key path");
      key = args[++i];
    } else if (arg.rfind("--key=", 0) == 0) {
      key = arg.substr(6);
    } else if (arg == "--hash-names") {
      g.hash_names = true;
      continue;
    } else if (arg == "--json") {
      json.json = true;
      continue;
    } else if (arg == "--qword-strings") {
      json.qword_strings = true;
      continue;
    } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      Usage("unknown option '" + arg + "'");
    } else {
      files.push_back(arg);
      keys.emplace_back();
      continue;
    }
    if (files.empty()) Usage("--key must follow the image it belongs to");
    if (keys.back()) Usage("two keys for image '" + files.back() + "'");
    keys.back() = key;
    any_key = true;
  }
  if (files.size() == 4 && !any_key) return {files[0], files[1], files[2], files[3], json};
  if (files.size() == 3 && !any_key)
    Usage("three arguments are ambiguous: name a key with --key (diff A [--key K] B [--key K])");
  if (files.size() != 2) Usage("diff takes two images: diff A [--key K] B [--key K]");
  return {files[0], keys[0].value_or(""), files[1], keys[1].value_or(""), json};
}

int CmdDiff(const std::vector<std::string>& args) {
  const DiffSides s = ParseDiffArgs(args);
  Registry ra = OpenImage(s.a, false);
  Registry rb = OpenImage(s.b, false);
  KeyTree ta = OpenKey(ra, s.key_a).read();
  KeyTree tb = OpenKey(rb, s.key_b).read();
  std::vector<Difference> diffs;
  Diff(ta, tb, diffs);
  if (s.json.json) {
    Json doc;
    doc["differences"] = Json::array();
    for (const auto& d : diffs) doc["differences"].push_back(DiffJson(d, ValueOptions(s.json)));
    PrintJson(doc);
  } else {
    for (const auto& d : diffs) std::cout << DiffLine(d) << "\n";
  }
  return diffs.empty() ? kExitOk : kExitDiffer;
}

int CheckImage(const std::string& file, bool quiet, bool json);
int ShowInfo(const std::string& file, bool json);

// With --json, a check that cannot reach a verdict (no such file, a limit,
// out of memory) still prints its document, naming the error, before the
// error goes on to its message and exit code.
template <class Command>
int ReportingJsonErrors(const std::string& file, bool json, Command command) {
  auto print = [&](const std::string& error) {
    if (!json) return;
    Json j;
    j["file"] = file;
    j["ok"] = false;
    j["error"] = error;
    PrintJson(j);
  };
  try {
    return command();
  } catch (const Failure& f) {
    print(f.message);
    throw;
  } catch (const velreg::Error& e) {
    print(e.what());
    throw;
  } catch (const std::bad_alloc&) {
    print("out of memory");
    throw;
  }
}

int CmdCheck(const std::string& file, bool quiet, bool json) {
  return ReportingJsonErrors(file, json, [&] { return CheckImage(file, quiet, json); });
}

int CmdInfo(const std::string& file, bool json) {
  return ReportingJsonErrors(file, json, [&] { return ShowInfo(file, json); });
}

int CheckImage(const std::string& file, bool quiet, bool json) {
  RequireFile(file);
  const auto r = velreg::tools::ExamineImage(ReadFile(file), g.max_decoded);
  if (json) {
    PrintJson(CheckJson(file, r));
    return r.ok ? kExitOk : kExitDamaged;
  }
  if (!r.ok) {
    std::cout << file << ": damaged: " << velreg::tools::DamageText(r) << "\n";
    return kExitDamaged;
  }
  if (!r.note.empty()) {
    std::cout << file << ": ok, but not a registry tree: " << r.note << "\n";
  } else if (!quiet) {
    std::cout << file << ": ok (" << r.keys << " keys, " << r.values << " values)\n";
  }
  return kExitOk;
}

int ShowInfo(const std::string& file, bool json) {
  RequireFile(file);
  const auto r = velreg::tools::ExamineImage(ReadFile(file), g.max_decoded);
  if (json) {
    PrintJson(InfoJson(file, r));
    return r.ok ? kExitOk : kExitDamaged;
  }
  auto line = [](const std::string& label, const std::string& text) {
    std::cout << Pad(label, 14) << text << "\n";
  };
  line("image", file + ", " + std::to_string(r.image_bytes) + " bytes");
  if (!r.ok) {
    line("refused by", velreg::tools::DamageText(r));
    std::cerr << "velreg info: " << file << ": damaged: " << velreg::tools::DamageText(r) << ": "
              << CodeText(ERR_BAD_STORE) << "\n";
    return kExitDamaged;
  }
  if (!r.note.empty()) {
    line("tree", "not a registry tree: " + r.note);
  } else {
    line("tree", std::to_string(r.keys) + " keys, " + std::to_string(r.values) + " values, " +
                     std::to_string(r.levels) + " levels");
  }
  return kExitOk;
}

}  // namespace

void AddDiff(CLI::App& app, Runner& run) {
  auto* diff = app.add_subcommand("diff", "Compare two subtrees: exit 0 identical, 2 different, 1 failed");
  // The arguments are read by ParseDiffArgs, as each --key belongs to the
  // image before it.
  diff->prefix_command();
  diff->fallthrough(false);  // the arguments stay with diff
  diff->footer(
      "Usage: velreg diff A [--key KEY] B [--key KEY] [--json [--qword-strings]]\n"
      "Each --key (-k) names the key of the image before it (default: the root key).\n"
      "The form A KEY_A B KEY_B is also accepted.");
  diff->callback([diff, &run] {
    const auto args = diff->remaining();
    run = [args] { return CmdDiff(args); };
  });
}

void AddCheck(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    bool quiet = false, json = false;
  };
  auto a = std::make_shared<Args>();
  auto* check = app.add_subcommand("check", "Verify an image: the loader's verdict, with the refusing layer, offset and reason");
  check->add_option("FILE", a->file, "Image file")->required();
  check->add_flag("-q,--quiet", a->quiet, "Print nothing for an intact image");
  check->add_flag("--json", a->json, "Print the result as JSON");
  check->callback([a, &run] { run = [a] { return CmdCheck(a->file, a->quiet, a->json); }; });
}

void AddInfo(CLI::App& app, Runner& run) {
  struct Args {
    std::string file;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  auto* info = app.add_subcommand("info", "Show an image's size and tree counts, or why the loader refuses it");
  info->add_option("FILE", a->file, "Image file")->required();
  info->add_flag("--json", a->json, "Print the report as JSON");
  info->callback([a, &run] { run = [a] { return CmdInfo(a->file, a->json); }; });
}

}  // namespace velreg::tool
