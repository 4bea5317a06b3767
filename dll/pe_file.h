// A reader for the few parts of a 32-bit Windows image (PE file) that a host
// looks at before it runs a module: the file header, the entry point, the
// data directories and one data resource. It works on the file's bytes, so
// it runs the module's code never and runs on any system.
//
//   std::vector<uint8_t> block;
//   std::string error;
//   if (!FindPeResource(file_bytes, kPeResourceData, 1, &block, &error)) ...
//
// Every offset and size read from the file is checked against the file's
// end before it is used; a malformed file gives false and a reason.
#ifndef VELREG_DLL_PE_FILE_H
#define VELREG_DLL_PE_FILE_H

#include <stdint.h>

#include <string>
#include <vector>

inline constexpr uint16_t kPeMachineI386 = 0x014C;
inline constexpr uint16_t kPeFileDll = 0x2000;  // file header characteristics bit
inline constexpr uint32_t kPeDirExport = 0;
inline constexpr uint32_t kPeDirImport = 1;
inline constexpr uint32_t kPeDirResource = 2;
inline constexpr uint32_t kPeDirTls = 9;
inline constexpr uint32_t kPeDirCount = 16;
inline constexpr uint32_t kPeResourceData = 10;  // resource type RCDATA

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeHeaders {
  uint16_t machine = 0;
  uint16_t characteristics = 0;
  uint32_t entry_rva = 0;
  uint32_t image_base = 0;
  PeDirectory dirs[kPeDirCount];
};

// Reads the file header and the 32-bit optional header.
bool ReadPeHeaders(const std::vector<uint8_t>& file, PeHeaders* out, std::string* error);

// Finds the COFF symbol `name` (an external symbol in a section) in the
// symbol table a linker leaves in an unstripped image, and gives its RVA.
// False, with a reason, when the image has no symbol table or no such
// symbol.
bool FindPeSymbol(const std::vector<uint8_t>& file, const std::string& name, uint32_t* rva,
                  std::string* error);

// Copies the data of resource (type, id), first language, into *out.
bool FindPeResource(const std::vector<uint8_t>& file, uint32_t type, uint32_t id,
                    std::vector<uint8_t>* out, std::string* error);

#endif  // VELREG_DLL_PE_FILE_H
