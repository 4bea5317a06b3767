// velreg diff, check and info: comparing subtrees and examining images.
#include "tools/cli_common.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "tools/command_core.h"
#include "tools/image_check.h"
#include "tools/subtree_diff.h"

namespace velreg::tool {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

// The report as one JSON object: the image's size, and either the tree's
// counts or the loader's refusal (layer, offset when known, file offset where
// the layer's offset maps to one, reason).
Json InfoJson(const std::string& file, const velreg::tools::ImageReport& r) {
  Json j;
  j["file"] = file;
  j["ok"] = r.ok;
  if (!r.ok) {
    j["damaged_layer"] = r.damaged_layer;
    if (r.offset) j["offset"] = *r.offset;
    if (r.file_offset) j["file_offset"] = *r.file_offset;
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
    if (r.file_offset) j["file_offset"] = *r.file_offset;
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
  const auto r = velreg::tools::ExamineImage(ReadFile(file), g.max_decoded, g.max_load_memory);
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
  const auto r = velreg::tools::ExamineImage(ReadFile(file), g.max_decoded, g.max_load_memory);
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
