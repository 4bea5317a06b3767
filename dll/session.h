// One scripted session with the registry module, run the same way by the
// Windows test host (against velreg.dll, loaded by the system loader) and
// by its Linux counterpart (against the module libraries linked in), so
// that the two images it writes can be compared byte for byte.
//
//   SessionReport r = RunSession(entry, "session.vreg", [] { return std::string(); });
//   for (const std::string& f : r.failures) fprintf(stderr, "%s\n", f.c_str());
//
// The session, on one hostkit host: loads the module (reason 100) and checks
// its registration; lets `os_notifications` run (it makes or causes the
// operating system's own calls of the entry point, and returns a failure
// text or "") and checks that they made no host call; creates
// a writable registry object on a file store at `image_path` (replacing any
// file there), builds keys and writes a value of every type the interface
// reads back, plus a generated name; reads them back; copies subtrees
// through a second object in both directions; deletes by name, index and
// path; flushes, closes, reloads the file in a fresh object and compares
// the whole tree with what was there before the flush; closes everything,
// unloads the module (reason 101) and checks that no host block is left.
//
// Everything the session does is fixed (the time stamp behind generated
// value names included), so the image depends only on the module's code.
#ifndef VELREG_DLL_SESSION_H
#define VELREG_DLL_SESSION_H

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "velmar/host_api.h"

struct SessionReport {
  uint32_t checks = 0;                // checks made
  std::vector<std::string> failures;  // one line per failed check
  std::string tree;                   // the reloaded tree as text
};

SessionReport RunSession(ModuleEntryFn entry, const std::string& image_path,
                         const std::function<std::string()>& os_notifications);

#endif  // VELREG_DLL_SESSION_H
