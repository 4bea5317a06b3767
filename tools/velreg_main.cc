// velreg: create, inspect, edit, check, export and import registry images.
//
// Every command works through the client API (client/velreg.h). A command
// that changes an image writes it once, at its very end, through the host's
// file store (temporary file and rename), so a command that fails leaves the
// file as it was. Exit codes are listed in tools/cli_common.h and in --help.
// The commands live in one file per group (cmd_*.cc); this file builds the
// command line and turns failures into messages and exit codes.
#include <iostream>
#include <new>
#include <string>

#include "tools/cli_common.h"

using namespace velreg::tool;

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

  Runner run;
  AddCreate(app, run);
  AddLs(app, run);
  AddTree(app, run);
  AddGet(app, run);
  AddSet(app, run);
  AddRm(app, run);
  AddCopy(app, run);
  AddDiff(app, run);
  AddExport(app, run);
  AddImport(app, run);
  AddCheck(app, run);
  AddInfo(app, run);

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
