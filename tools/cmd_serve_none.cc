// velreg serve where the tool was built without cpp-httplib: the command is
// listed and says why it cannot run.
#include "tools/cli_common.h"

namespace velreg::tool {

void AddServe(CLI::App& app, Runner& run) {
  auto* serve = app.add_subcommand("serve", "Edit an image in the browser (not in this build)");
  serve->allow_extras();
  serve->callback([&run] {
    run = [] () -> int { Failed("this velreg was built without the web editor (cpp-httplib was not found)"); };
  });
}

}  // namespace velreg::tool
