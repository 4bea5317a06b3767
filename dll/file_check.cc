#include "dll/file_check.h"

#include <stdio.h>

#include "dll/metadata_check.h"
#include "dll/pe_file.h"
#include "host/module.h"

ModuleFileCheck CheckModuleFile(const std::vector<uint8_t>& file) {
  ModuleFileCheck c;
  auto expect = [&c](bool ok, const std::string& what) {
    ++c.checks;
    if (!ok) c.failures.push_back(what);
  };
  PeHeaders h;
  std::string error;
  if (!ReadPeHeaders(file, &h, &error)) {
    expect(false, "PE headers: " + error);
    return c;
  }
  expect(h.machine == kPeMachineI386, "the file is a 32-bit x86 image");
  expect((h.characteristics & kPeFileDll) != 0, "the file is a DLL");
  expect(h.entry_rva != 0, "the file has an entry point");
  for (const auto& [dir, what] : {std::pair{kPeDirExport, "export"}, std::pair{kPeDirImport, "import"},
                                  std::pair{kPeDirTls, "thread-local storage"}}) {
    expect(h.dirs[dir].rva == 0 && h.dirs[dir].size == 0,
           std::string("the file has no ") + what + " directory");
  }
  uint32_t entry = 0;
  const bool found = FindPeSymbol(file, kModuleEntrySymbol, &entry, &error);
  expect(found, std::string(kModuleEntrySymbol) + " in the symbol table: " + error);
  if (found) {
    expect(entry == h.entry_rva, std::string("the entry point is ") + kModuleEntrySymbol +
                                     " (stdcall, 12 bytes of arguments)");
  }
  if (!FindPeResource(file, kPeResourceData, 1, &c.metadata, &error)) {
    expect(false, "RCDATA 1: " + error);
    return c;
  }
  for (const std::string& p : CheckModuleMetadata(c.metadata)) expect(false, "metadata: " + p);
  std::string size_check = "RCDATA 1 is ";
  size_check += std::to_string(MODULE_METADATA_SIZE);
  size_check += " bytes";
  expect(c.metadata.size() == MODULE_METADATA_SIZE, size_check);
  return c;
}

bool ReadModuleFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
  const bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}
