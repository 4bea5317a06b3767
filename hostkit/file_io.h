// Whole-file access behind hostkit's file stores. A file store reads its
// file whole and replaces it whole, so these three calls are all it needs
// from the operating system; each platform has its own file_io_*.cc.
//
//   std::vector<uint8_t> bytes;
//   if (!ReadFileContents("cfg.vreg", &bytes)) { /* missing or unreadable */ }
//   if (!ReplaceFileContents("cfg.vreg", bytes)) { /* old file kept */ }
//
// None of them throws for an operating-system failure; std::bad_alloc from
// the vector may pass (the store's Guard turns it into ERR_NO_MEMORY).
#ifndef VELREG_HOSTKIT_FILE_IO_H
#define VELREG_HOSTKIT_FILE_IO_H

#include <stdint.h>

#include <string>
#include <vector>

namespace hostkit {

// Reads the whole file into *out. False when it cannot be opened or read;
// *out then holds nothing useful.
bool ReadFileContents(const std::string& path, std::vector<uint8_t>* out);

// Replaces the file at `path` by `bytes` (creating it when missing): the
// bytes go to a temporary file in the same directory, reach the disk, and
// the temporary file is renamed over the old one. On any failure the old
// file is left as it was and false is returned.
bool ReplaceFileContents(const std::string& path, const std::vector<uint8_t>& bytes);

// True when `path` names an existing regular file.
bool IsRegularFile(const std::string& path);

}  // namespace hostkit

#endif  // VELREG_HOSTKIT_FILE_IO_H
