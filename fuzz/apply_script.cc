// Fuzz target for velreg apply's edit scripts, run against a small
// in-memory registry. A script may fail only as the tool reports a failure
// (a Failure naming its line); what a script that succeeds leaves must
// read, export and read back as the same tree.
#include <cstdint>
#include <string_view>

#include "client/formats.h"
#include "client/velreg.h"
#include "tools/apply_script.h"

namespace {

// Each line may copy a subtree into itself, doubling the tree: few lines
// keep a run short.
constexpr size_t kMaxInput = 1024;
constexpr size_t kMaxLines = 12;

[[noreturn]] void Fault() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines > kMaxLines) return 0;
  velreg::OpenOptions o;
  o.writable = true;
  velreg::Registry reg = velreg::Registry::InMemory(o);
  velreg::Key app = reg.root().open("app\\window", true);
  app.set("width", velreg::Value::Unsigned(velreg::kTypeDword, 1280));
  reg.root().set("name", velreg::Value::Text("demo"));
  try {
    (void)velreg::tool::ApplyScript(reg, text);
  } catch (const velreg::tool::Failure& f) {
    // Every failure names its line. The tool writes nothing after one, so
    // what the lines before it left is not looked at.
    if (f.message.compare(0, 5, "line ") != 0) Fault();
    return 0;
  }
  const velreg::KeyTree t = reg.root().read();
  if (!(velreg::ImportJson(velreg::ExportJson(t)) == t)) Fault();
  return 0;
}
