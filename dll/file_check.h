// What a host can learn about velreg.dll from the file alone, without
// running any of it: a 32-bit x86 DLL whose entry point is the module's
// entry (stdcall, three 4-byte arguments), with no export, import or
// thread-local directory, and the metadata block as RCDATA 1. Both the
// Windows test host and the Linux check (dll_file_check) run it, so the
// file is checked on every machine, whether or not it can run Windows code.
//
//   ModuleFileCheck c = CheckModuleFile(file_bytes);
//   for (const std::string& f : c.failures) report(f);
#ifndef VELREG_DLL_FILE_CHECK_H
#define VELREG_DLL_FILE_CHECK_H

#include <stdint.h>

#include <string>
#include <vector>

// The linker's name of the entry point: stdcall decoration, 12 bytes of
// arguments (module handle, reason, reserved).
inline constexpr char kModuleEntrySymbol[] = "_ModuleEntry@12";

struct ModuleFileCheck {
  uint32_t checks = 0;
  std::vector<std::string> failures;  // one line each; empty when the file is as expected
  std::vector<uint8_t> metadata;      // RCDATA 1, empty when it could not be read
};

ModuleFileCheck CheckModuleFile(const std::vector<uint8_t>& file);

// Reads a whole file; false when it cannot be read.
bool ReadModuleFile(const char* path, std::vector<uint8_t>* out);

#endif  // VELREG_DLL_FILE_CHECK_H
