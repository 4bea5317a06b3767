// velreg export and import: subtrees to and from JSON, reg text and Windows
// registry editor files.
#include "tools/cli_common.h"
#include "tools/command_core.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>

namespace velreg::tool {
namespace {

namespace fs = std::filesystem;

// Case does not matter, so "RegEdit" matches too. An empty format gives false, so ReadImport has
// to test for emptiness itself before asking here.
bool IsRegeditName(const std::string& format) { return Lower(format) == "regedit"; }

// HIVE=KEY, as --hive takes it on export and import.
std::pair<std::string, std::string> HiveArgument(const std::string& h) {
  // The split is at the first '=', so the key part may contain more of them: "HKCU=a=b" gives
  // "HKCU" and "a=b".
  const size_t eq = h.find('=');
  if (eq == std::string::npos) Usage("--hive takes HIVE=KEY, not '" + h + "'");
  return {h.substr(0, eq), h.substr(eq + 1)};
}

int CmdExport(const std::string& file, const std::string& key, const std::string& format, const std::string& out,
              const RegeditFlags& rf) {
  // An output that is the image itself (a slip in a script) would replace
  // the image with its text.
  std::error_code ec;
  // equivalent compares the files themselves, not the spelling of their paths, so a relative path
  // or a link to the image is caught as well. With the error_code overload, an output that does
  // not exist yet throws nothing and the export goes on.
  if (!out.empty() && out != "-" && fs::equivalent(out, file, ec) && !ec)
    Failed("the output '" + out + "' is the image itself; export to another file");
  Registry reg = OpenImage(file, false);
  // The whole text is built before the output is touched, so a wrong option or a missing key
  // leaves an earlier output file as it was.
  const std::string text = ExportText(reg, key, format, rf);
  if (out.empty() || out == "-") std::cout << text;
  else velreg::ReplaceFile(out, text);
  return kExitOk;
}

int CmdImport(const std::string& file, const std::string& src, const std::string& format, const std::string& at,
              bool create, bool replace, const RegeditFlags& rf) {
  const std::string text = ReadInput(src, TextInputLimit(), kTextInputLimitName);
  // Decoding comes before EditImage: input that does not decode fails before the image is edited,
  // or created with --create.
  const ImportEdits in = ReadImport(text, src == "-" ? std::string("standard input") : src, format, rf);
  size_t kept = 0;
  // The count is assigned, not added up, so it describes one run of the edit even if the lambda
  // were run again.
  EditImage("import", file, [&](Registry& reg) { kept = ApplyImport(reg, in, at, replace); }, create);
  // Only registry editor input fills the edits this count comes from. The note goes to standard
  // error, apart from regular output.
  if (kept)
    std::cerr << "velreg import: note: " << kept << (kept == 1 ? " value" : " values")
              << " without a velreg type kept as byte blocks\n";
  return kExitOk;
}

}  // namespace

std::string ExportText(Registry& reg, const std::string& key, const std::string& format, const RegeditFlags& rf) {
  const bool regedit = IsRegeditName(format);
  // Only the options AddExport offers are checked; strip_hive and allow_hive_delete belong to
  // import and are ignored here.
  if (!regedit && (!rf.hives.empty() || !rf.windows_key.empty() || rf.keep_unmappable))
    Usage("--hive, --windows-key and --keep-unmappable are for registry editor files (--format regedit)");
  if (!rf.hives.empty() && !rf.windows_key.empty()) Usage("--hive and --windows-key exclude each other");
  // The regedit branch never reads f. kReg merely fills it, so that ParseFormat is not asked about
  // the name "regedit".
  const velreg::TextFormat f = regedit ? velreg::TextFormat::kReg : ParseFormat(format);
  Key k = OpenKey(reg, key);
  std::string text;
  if (regedit) {
    // Each --hive names the key (below KEY) a hive of the file is made from.
    std::vector<velreg::RegeditRoot> roots;
    for (const auto& h : rf.hives) {
      const auto [hive, at] = HiveArgument(h);
      const std::string name = velreg::RegeditHiveName(hive);
      if (name.empty()) Usage("--hive: unknown hive '" + hive + "'");
      const auto hive_key = k.find(KeyPath(at));
      if (!hive_key) NotFound("key '" + at + "' of --hive " + h + " not found below '" + key + "'");
      // Roots keep the order of the --hive options, and a hive named twice gives two entries here.
      roots.push_back({name, hive_key->read()});
    }
    if (roots.empty()) {
      // A Windows path: '\' separates, '/' belongs to a name.
      std::string windows = rf.windows_key;
      // A path given with --windows-key is used as it stands; KEY is appended only to the default.
      if (windows.empty()) {
        windows = "HKEY_CURRENT_USER\\Software\\velreg";
        std::string path = KeyPath(key);
        // A KeyPath result of "a/b" becomes "a\b", which makes the root
        // HKEY_CURRENT_USER\Software\velreg\a\b.
        std::replace(path.begin(), path.end(), '/', '\\');
        // For the root key the path is empty, and the test keeps a trailing backslash off the
        // default.
        if (!path.empty()) windows += "\\" + path;
      }
      roots.push_back({windows, k.read()});
    }
    text = velreg::ExportRegedit(roots, rf.keep_unmappable);
  } else {
    std::string path = k.full_path();
    // One leading backslash is dropped, so "\a\b" is handed to ExportReg as "a\b". ExportJson gets
    // no path at all.
    if (!path.empty() && path[0] == '\\') path.erase(0, 1);
    const KeyTree t = k.read();
    text = f == velreg::TextFormat::kJson ? velreg::ExportJson(t) : velreg::ExportReg(t, path);
  }
  return text;
}

ImportEdits ReadImport(const std::string& text, const std::string& shown, const std::string& format,
                       const RegeditFlags& rf) {
  ImportEdits out;
  // The registry editor options say what the file is meant to be: one that
  // does not decode is reported as such, not as a misplaced option.
  const bool regedit_options = !rf.hives.empty() || rf.strip_hive || rf.keep_unmappable || rf.allow_hive_delete;
  // A format that was given decides alone. Without one, any registry editor option settles it, and
  // only then is the text itself examined.
  out.regedit =
      format.empty() ? regedit_options || velreg::IsRegeditFile(text) : IsRegeditName(format);
  // This can fire only when another format was named, because with an empty format the options
  // have already set regedit.
  if (!out.regedit && regedit_options)
    Usage("--hive, --strip-hive, --keep-unmappable and --allow-hive-delete are for registry editor files");
  try {
    if (out.regedit) {
      velreg::RegeditOptions o;
      for (const auto& h : rf.hives) o.hives.push_back(HiveArgument(h));
      if (rf.strip_hive && !o.hives.empty()) Usage("--strip-hive and --hive exclude each other");
      o.strip_hive = rf.strip_hive;
      o.keep_unmappable = rf.keep_unmappable;
      o.allow_hive_delete = rf.allow_hive_delete;
      out.edits = velreg::ImportRegedit(text, o);
    } else {
      const velreg::TextFormat f = format.empty() ? velreg::DetectFormat(text) : ParseFormat(format);
      out.tree = velreg::Import(text, f);
    }
  } catch (const velreg::FormatLimitError& e) {
    // The limit error has its own handler, ahead of the general one, so it keeps its type while
    // gaining the name of the input.
    throw velreg::FormatLimitError(shown + ": " + e.what());
  } catch (const velreg::FormatError& e) {
    throw velreg::FormatError(shown + ": " + e.what());
  }
  return out;
}

// Runs inside EditImage's callback, on input already decoded by ReadImport. The return value is
// the number of values kept as byte blocks.
size_t ApplyImport(Registry& reg, const ImportEdits& in, const std::string& at, bool replace) {
  const Key k = OpenKey(reg, at, true);
  if (replace) {
    // The key's old contents go first; the file sees only the end result.
    // The type list goes before the values, so no deletion has one to update.
    if (k.find_value(std::string(velreg::kWindowsTypesName))) k.remove_value(std::string(velreg::kWindowsTypesName));
    // Values and subkeys are removed one by one, while the key itself stays and k remains usable
    // for the write below.
    for (const auto& v : k.values()) k.remove_value(v.name);
    for (const Key& c : k.subkeys()) k.remove(c.name());
  }
  // ReadImport filled either edits or tree, and in.regedit tells which.
  if (in.regedit) velreg::ApplyRegedit(k, in.edits);
  else k.write(in.tree);
  return in.edits.kept_as_bytes;
}

void AddExport(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, key, format, out;
    RegeditFlags regedit;
  };
  // The options write into these fields during parsing, after this function has returned. The
  // callback's copy of the pointer keeps them alive.
  auto a = std::make_shared<Args>();
  auto* exp = app.add_subcommand("export", "Write a subtree as JSON, reg text or a Windows registry editor file");
  exp->add_option("FILE", a->file, "Image file")->required();
  exp->add_option("KEY", a->key, "Key path (default: the root key)");
  exp->add_option("--format", a->format, "json (default), reg, or regedit (a Windows registry editor file)");
  exp->add_option("--windows-key", a->regedit.windows_key,
                  "regedit: Windows path of the exported key (default HKEY_CURRENT_USER\\Software\\velreg\\KEY)");
  exp->add_option("--hive", a->regedit.hives,
                  "regedit: HIVE=KEY writes the key KEY (below the exported key) as the hive HIVE (HKLM, HKCU, ...); "
                  "repeat it for several hives in one file");
  exp->add_flag("--keep-unmappable", a->regedit.keep_unmappable,
                "regedit: write values without a Windows type as hex: bytes instead of refusing");
  exp->add_option("-o,--output", a->out, "Output file (default: standard output)");
  // Parsing only stores the command in run, and the export happens when run is called. run is
  // captured by reference, so it must outlive the callback.
  exp->callback([a, &run] {
    // The default is filled in here because ExportText would pass an empty name on to ParseFormat.
    run = [a] { return CmdExport(a->file, a->key, a->format.empty() ? "json" : a->format, a->out, a->regedit); };
  });
}

void AddImport(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, src, format, at;
    bool create = false, replace = false;
    RegeditFlags regedit;
  };
  // Shared for the same reason as in AddExport: the parser's options and the stored command both
  // use it later.
  auto a = std::make_shared<Args>();
  auto* imp = app.add_subcommand("import", "Read JSON, reg text or a Windows registry editor file into an image (merging into what is there)");
  imp->add_option("FILE", a->file, "Image file")->required();
  imp->add_option("SRC", a->src, "JSON, reg or registry editor file, UTF-8 or UTF-16LE with BOM; - for standard input")->required();
  imp->add_option("--format", a->format, "json, reg or regedit (default: by the file's first line)");
  imp->add_option("--hive", a->regedit.hives,
                  "regedit: HIVE=KEY places a hive (HKEY_LOCAL_MACHINE, HKLM, HKCU, ...) at KEY below --at");
  imp->add_flag("--strip-hive", a->regedit.strip_hive, "regedit: drop the hive prefix (one hive per file)");
  imp->add_flag("--keep-unmappable", a->regedit.keep_unmappable,
                "regedit: keep values without a velreg type as byte blocks instead of refusing");
  imp->add_flag("--allow-hive-delete", a->regedit.allow_hive_delete,
                "regedit: let a deletion of a whole hive ([-HKCU]) empty the key the hive is mapped to");
  imp->add_option("--at", a->at, "Key to import into (created when missing; default: the root key)");
  imp->add_flag("-c,--create", a->create, "Create the image when FILE does not exist");
  imp->add_flag("--replace", a->replace,
                "Make the key exactly the input: its values and subkeys not in the input are deleted");
  imp->callback([a, &run] {
    // An empty format is passed on unchanged, unlike in export, since ReadImport takes it as the
    // request to detect the format.
    run = [a] { return CmdImport(a->file, a->src, a->format, a->at, a->create, a->replace, a->regedit); };
  });
}

}  // namespace velreg::tool
