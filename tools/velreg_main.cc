// velreg: create, examine, edit, check, export and import registry images.
//
// Every command works through the client API (client/velreg.h). A command
// that changes an image writes it once, at its very end, through the host's
// file store (temporary file and rename), so a command that fails leaves the
// file as it was. Exit codes are listed in tools/cli_common.h and in --help.
// The commands live in one file per group (cmd_*.cc); this file builds the
// command line and turns failures into messages and exit codes.
#include <cctype>
#include <iostream>
#include <new>
#include <string>

#include "tools/cli_common.h"

using namespace velreg::tool;

int main(int argc, char** argv) {
  CLI::App app{"velreg: create, examine, edit, check, export and import registry images", "velreg"};
  app.require_subcommand(1);
  // Usage errors name what was wrong on the command line; they carry no
  // module result code, as nothing reached the module.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    const std::string where = failed && failed->get_parent() ? "velreg " + failed->get_name() : "velreg";
    return where + ": " + std::string(e.what()) + "\nRun with --help for more information.\n";
  });
  app.footer(
      "Keys are paths below \"root key\" with \\ or / separators; an empty KEY is the root key.\n"
      "Exit codes: 0 success, 1 failure, 2 diff found differences, 3 file, key or value not found,\n"
      "4 damaged or truncated image, 5 image locked by another writer, 6 storage or system error\n"
      "(full disk, file size limit, permission, etcd unreachable...), 7 conflict (the stored image\n"
      "changed since it was loaded), 8 limit exceeded (--max-decoded, --max-load-memory, a value or name too long\n"
      "for an image, a key full), 64 usage error.");
  app.add_flag("--hash-names", g.hash_names, "Compare name hashes before names in lookups");
  double wait_seconds = 10;
  app.add_option("--wait", wait_seconds,
                 "Seconds a command that changes an image waits while another writer holds it (default 10), "
                 "then fails with exit code 5")
      ->check(CLI::Range(0.0, 86400.0));
  app.add_option_function<std::string>(
         "--max-decoded", [](const std::string& v) {
           try {
             g.max_decoded = ParseByteSize(v);
           } catch (const Failure& f) {
             throw CLI::ValidationError(f.message);
           }
         },
         "Refuse images that decode to more than SIZE bytes, and do not write one (K, M, G suffixes; 0: no "
         "limit; default " + velreg::LimitText(velreg::kDefaultMaxDecodedBytes) + ")")
      ->option_text("SIZE");
  app.add_option_function<std::string>(
         "--max-load-memory", [](const std::string& v) {
           try {
             g.max_load_memory = ParseByteSize(v, "--max-load-memory");
           } catch (const Failure& f) {
             throw CLI::ValidationError(f.message);
           }
         },
         "Refuse images whose load would take more than SIZE bytes of memory (K, M, G suffixes; 0: no limit; "
         "default " + velreg::LimitText(velreg::kDefaultMaxLoadMemory) + ")")
      ->option_text("SIZE");
  app.fallthrough();  // global options may also follow the command
  app.set_version_flag("-V,--version", "velreg " + std::string(kVersion));

  Runner run;
  AddCreate(app, run);
  AddLs(app, run);
  AddTree(app, run);
  AddGet(app, run);
  AddFind(app, run);
  AddSet(app, run);
  AddRm(app, run);
  AddMkkey(app, run);
  AddMv(app, run);
  AddCopy(app, run);
  AddApply(app, run);
  AddDiff(app, run);
  AddExport(app, run);
  AddImport(app, run);
  AddCheck(app, run);
  AddInfo(app, run);
  AddWatch(app, run);
  AddLog(app, run);
  AddServe(app, run);

  // CLI11 reports a word that is no command as a missing command, and an
  // unknown option after a missing argument as the missing argument; name
  // the offending token instead.
  auto known_option = [](const CLI::App* a, const std::string& arg) {
    const std::string name = arg.substr(0, arg.find('='));
    if (a->get_option_no_throw(name)) return true;
    // Bundled short flags ("-qt").
    if (name.size() > 2 && name[1] != '-') {
      for (size_t i = 1; i < name.size(); ++i)
        if (!a->get_option_no_throw(std::string("-") + name[i])) return false;
      return true;
    }
    return false;
  };
  auto is_option = [](const std::string& arg) {
    return arg.size() > 1 && arg[0] == '-' && !(std::isdigit(static_cast<unsigned char>(arg[1])) || arg[1] == '.');
  };
  CLI::App* chosen = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (!chosen) {
      if (is_option(arg)) {
        if (!known_option(&app, arg)) {
          std::cerr << "velreg: unknown option '" << arg << "'\nRun with --help for more information.\n";
          return kExitUsage;
        }
        // A global option's value ("--wait 5") is no command name.
        const CLI::Option* o = app.get_option_no_throw(arg.substr(0, arg.find('=')));
        if (o && arg.find('=') == std::string::npos && o->get_items_expected_min() > 0) ++i;
        continue;
      }
      try {
        chosen = app.get_subcommand(arg);
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "velreg: unknown command '" << arg << "'\nRun with --help for the list of commands.\n";
        return kExitUsage;
      }
      if (chosen->get_prefix_command()) break;  // reads its own arguments
      continue;
    }
    if (is_option(arg) && !known_option(chosen, arg) && !known_option(&app, arg)) {
      std::cerr << "velreg " << chosen->get_name() << ": unknown option '" << arg
                << "'\nRun with --help for more information.\n";
      return kExitUsage;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }
  g.lock_wait_ms = static_cast<uint32_t>(wait_seconds * 1000);
  const std::string command = app.get_subcommands().empty() ? "velreg" : app.get_subcommands()[0]->get_name();
  // diff keeps the compare convention: 1 for every failure but bad usage.
  auto exit_code = [&](int code) { return command == "diff" && code != kExitUsage ? kExitFailure : code; };
  auto report = [&](const std::string& message) { std::cerr << "velreg " << command << ": " << message << "\n"; };
  try {
    return run ? run() : kExitUsage;
  } catch (const Failure& f) {
    // Usage errors carry no result code; a code of 0 means the message
    // already names one.
    report(f.exit_code == kExitUsage || f.code == 0 ? f.message : f.message + ": " + CodeText(f.code));
    return exit_code(f.exit_code);
  } catch (const velreg::LimitError& e) {
    const std::string option = OptionFor(e.limit());
    report(std::string(e.what()) + (option.empty() ? "" : " (" + option + " raises it)"));
    return exit_code(ExitFor(e));
  } catch (const velreg::Error& e) {
    report(e.what());  // names the result code itself
    return exit_code(ExitFor(e));
  } catch (const velreg::FormatError& e) {
    // Text that cannot be read (import) or a value that has no text form
    // (export); a size limit exits as the image's limits do.
    report(std::string(e.what()) + ": " + CodeText(command == "import" ? ERR_BAD_PARAMETER : ERR_FAILED));
    return exit_code(dynamic_cast<const velreg::FormatLimitError*>(&e) ? kExitLimit : kExitFailure);
  } catch (const std::bad_alloc&) {
    report("out of memory: " + CodeText(ERR_NO_MEMORY));
    return exit_code(kExitFailure);
  } catch (const std::exception& e) {
    report(std::string(e.what()) + ": " + CodeText(ERR_FAILED));
    return exit_code(kExitFailure);
  }
}
