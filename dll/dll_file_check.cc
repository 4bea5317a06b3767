// The Linux half of the DLL's checks: what a host sees in velreg.dll's file
// (dll/file_check.h), and its metadata block byte for byte against the one
// the Linux build of the module holds. Runs on any machine, including
// those that cannot execute 32-bit programs and so cannot run Wine.
//   dll_file_check velreg.dll
#include <stdio.h>
#include <string.h>

#include "dll/file_check.h"
#include "host/module.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s velreg.dll\n", argv[0]);
    return 2;
  }
  std::vector<uint8_t> file;
  if (!ReadModuleFile(argv[1], &file)) {
    fprintf(stderr, "FAILED: read %s\n", argv[1]);
    return 1;
  }
  ModuleFileCheck c = CheckModuleFile(file);
  ++c.checks;
  if (c.metadata.size() != MODULE_METADATA_SIZE ||
      memcmp(c.metadata.data(), kModuleMetadata, MODULE_METADATA_SIZE) != 0) {
    c.failures.push_back("RCDATA 1 equals the module's metadata block");
  }
  for (const std::string& f : c.failures) fprintf(stderr, "FAILED: %s\n", f.c_str());
  printf("velreg.dll file: %u checks, %zu failed\n", c.checks, c.failures.size());
  return c.failures.empty() ? 0 : 1;
}
