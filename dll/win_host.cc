// The Windows test host: reads velreg.dll's metadata resource from the file
// without running any of the module, loads the DLL with the system loader,
// drives it through the scripted session and unloads it.
//   win_host MODULE.dll IMAGE
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "dll/file_check.h"
#include "dll/pe_file.h"
#include "dll/session.h"

namespace {

std::vector<std::string> g_failures;
uint32_t g_checks = 0;

void Expect(bool ok, const std::string& what) {
  ++g_checks;
  if (!ok) g_failures.push_back(what);
}

// What a host can learn from the file alone (dll/file_check.h), then the
// same resource through the system's own functions.
void CheckFile(const char* path) {
  std::vector<uint8_t> file;
  Expect(ReadModuleFile(path, &file), std::string("read ") + path);
  const ModuleFileCheck c = CheckModuleFile(file);
  g_checks += c.checks;
  g_failures.insert(g_failures.end(), c.failures.begin(), c.failures.end());
  const std::vector<uint8_t>& block = c.metadata;
  if (block.empty()) return;

  // The system's own resource functions see the same block, again without
  // running the module.
  HMODULE data =
      ::LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  Expect(data != nullptr, "open the DLL as a data file");
  if (data == nullptr) return;
  HRSRC res = ::FindResourceA(data, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(kPeResourceData));
  const DWORD size = res ? ::SizeofResource(data, res) : 0;
  HGLOBAL loaded = res ? ::LoadResource(data, res) : nullptr;
  const void* bytes = loaded ? ::LockResource(loaded) : nullptr;
  Expect(bytes != nullptr && size == block.size() && memcmp(bytes, block.data(), size) == 0,
         "the system's resource functions give the same RCDATA 1");
  ::FreeLibrary(data);
}

DWORD WINAPI ThreadMain(LPVOID) { return 0; }

// A thread started and ended while the module is loaded: the loader calls
// the entry point with thread attach (2) and detach (3).
std::string StartAndEndThread() {
  HANDLE t = ::CreateThread(nullptr, 0, ThreadMain, nullptr, 0, nullptr);
  if (t == nullptr) return "CreateThread failed";
  ::WaitForSingleObject(t, INFINITE);
  ::CloseHandle(t);
  return std::string();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MODULE.dll IMAGE\n", argv[0]);
    return 2;
  }
  const char* dll = argv[1];
  CheckFile(dll);

  // Loading runs the entry point with process attach (1); unloading with
  // process detach (0).
  HMODULE module = ::LoadLibraryA(dll);
  Expect(module != nullptr,
         std::string("LoadLibrary ") + dll + " (error " + std::to_string(::GetLastError()) + ")");
  if (module != nullptr) {
    Expect(::GetProcAddress(module, "ModuleEntry") == nullptr, "the DLL exports nothing");
    const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    auto entry = reinterpret_cast<ModuleEntryFn>(const_cast<uint8_t*>(base) +
                                                 nt->OptionalHeader.AddressOfEntryPoint);

    const SessionReport r = RunSession(entry, argv[2], StartAndEndThread);
    g_checks += r.checks;
    g_failures.insert(g_failures.end(), r.failures.begin(), r.failures.end());
    Expect(::FreeLibrary(module) != 0, "FreeLibrary");
  }

  for (const std::string& f : g_failures) fprintf(stderr, "FAILED: %s\n", f.c_str());
  printf("Windows host: %u checks, %zu failed; image %s\n", g_checks, g_failures.size(), argv[2]);
  return g_failures.empty() ? 0 : 1;
}
