// The scripted session against the module libraries linked into this
// program: writes the image the Windows test host's image must equal.
//   dll_session_linux IMAGE
#include <stdio.h>

#include "dll/session.h"
#include "host/module.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s IMAGE\n", argv[0]);
    return 2;
  }
  // What the operating system's loader does around a Windows DLL: process
  // and thread notifications with an instance handle and a reserved word.
  // The module must answer 1 and touch neither.
  auto os_notifications = []() -> std::string {
    int instance = 0;
    for (uint32_t reason : {1u, 2u, 3u, 0u}) {
      if (ModuleEntry(reinterpret_cast<HostRoot*>(&instance), reason, nullptr) != 1)
        return "reason " + std::to_string(reason) + " did not answer 1";
    }
    return std::string();
  };
  const SessionReport r = RunSession(ModuleEntry, argv[1], os_notifications);
  for (const std::string& f : r.failures) fprintf(stderr, "FAILED: %s\n", f.c_str());
  printf("session on Linux: %u checks, %zu failed; image %s\n", r.checks, r.failures.size(),
         argv[1]);
  return r.failures.empty() ? 0 : 1;
}
