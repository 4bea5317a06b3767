// velreg apply: many edits against one loaded image, written by one flush
// (the script's form is in tools/apply_script.h).
#include <iostream>
#include <memory>

#include "tools/apply_script.h"
#include "tools/cli_common.h"

namespace velreg::tool {
namespace {

// Runs a whole script of edits as one edit of an image. AddApply binds the arguments and stores a
// runner, which calls CmdApply once parsing is done. The script is read in full before EditImage
// starts, since standard input could not be read again if the edit has to be repeated. The count
// is assigned on each run, so the message gives that of the run that landed.
int CmdApply(const std::string& file, const std::string& script) {
  const std::string text = ReadInput(script, TextInputLimit(), kTextInputLimitName);
  size_t applied = 0;
  EditImage("apply", file, [&](Registry& reg) { applied = ApplyScript(reg, text); });
  std::cerr << "velreg apply: " << applied << (applied == 1 ? " edit" : " edits") << " applied\n";
  return kExitOk;
}

}  // namespace

void AddApply(CLI::App& app, Runner& run) {
  struct Args {
    std::string file, script;
  };
  // Parsing happens after AddApply has returned, so the callback and the runner share ownership of
  // the arguments.
  auto a = std::make_shared<Args>();
  auto* apply = app.add_subcommand("apply", "Apply a script of edits in one load and one write, all or nothing");
  apply->add_option("FILE", a->file, "Image file")->required();
  apply->add_option("SCRIPT", a->script, "Edits, one per line (- for standard input)")->required();
  apply->footer(
      "Lines: set [-c] [--retype] KEY NAME TYPE VALUE | rm [--all] KEY [NAME] | mkkey KEY | mv FROM TO | mv KEY NAME NEWNAME | copy FROM TO\n"
      "Words split at blanks; \"...\" (with \\\" \\\\ \\n \\t \\xHH) or '...' quote; # starts a comment line.");
  apply->callback([a, &run] { run = [a] { return CmdApply(a->file, a->script); }; });
}

}  // namespace velreg::tool
