// Whole-file access behind hostkit's file stores: reading an image file
// whole and replacing it as a careful editor does. Each platform has its own
// file_io_*.cc; the store objects in stores.cc and the client use these calls
// and nothing else of the operating system's file interface.
//
//   std::vector<uint8_t> bytes;
//   hostkit::SystemError err;
//   if (!ReadFileContents("cfg.vreg", &bytes, &err)) { /* err.sys_errno */ }
//   if (!ReplaceFileContents("cfg.vreg", bytes, &err)) { /* old file kept */ }
//
// Replace. The new image goes to a temporary file in the directory of the
// image, is synced, and is renamed over the image; the directory is synced
// after. A reader therefore sees the old image or the new one, never a mix,
// and a failure at any step leaves the old image and no temporary file.
//   - A symbolic link is followed (up to kMaxLinkHops links): its target is
//     replaced and the link is kept.
//   - The new file keeps the old one's mode bits, and its owner and group
//     where the process may set them; a new image gets the mode the umask
//     gives a created file (0666 less the umask).
//   - An image file without any write permission bit is refused (EACCES),
//     not replaced, even for a process that could write it anyway.
//   - Temporary names are the image's name with ".tmp-XXXXXX" appended,
//     shortened (with a hash of the full name) to stay within the name limit
//     of the file system; TempPrefix() gives the part before the six random
//     characters, so a later writer holding the image's lock can find and
//     remove files left by a killed writer (RemoveStaleTemps).
//   - SIGXFSZ is ignored on the first replace when it is at its default
//     (which would kill the process), so the file size limit shows up as
//     EFBIG like a full disk shows up as ENOSPC.
//   - A replace breaks hard links: the other names keep the old image.
//
// Errors come back as a SystemError: errno (on Windows the nearest errno
// value) and the step that failed. None of the calls throws for an
// operating-system failure; std::bad_alloc from a vector may pass (the
// store's Guard turns it into ERR_NO_MEMORY). On Windows links are not
// followed and mode and owner are the system's defaults.
#ifndef VELREG_HOSTKIT_FILE_IO_H
#define VELREG_HOSTKIT_FILE_IO_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hostkit {

inline constexpr int kMaxLinkHops = 40;

struct SystemError {
  int sys_errno = 0;  // 0: no failure
  std::string step;   // what was being done: "write the temporary file"
  explicit operator bool() const { return sys_errno != 0; }
};

// "No space left on device (ENOSPC)".
std::string SystemErrorText(int sys_errno);

// The file a path names once symbolic links are followed; the path itself
// when it is no link (it need not exist). ELOOP past kMaxLinkHops.
bool ResolveImagePath(const std::string& path, std::string* out, SystemError* err);

// The most bytes a file store reads: its size is checked before a byte is
// read, so a huge (or sparse) file costs no memory.
inline constexpr uint64_t kMaxReadFileBytes = uint64_t{1} << 31;

// Reads the whole file into *out. False when it cannot be opened or read,
// or (EFBIG, before reading) when it holds more than kMaxReadFileBytes;
// *out then holds nothing useful.
bool ReadFileContents(const std::string& path, std::vector<uint8_t>* out, SystemError* err = nullptr);

// A file held open for reads in pieces. Every piece comes from the file the
// path named at Open, even when a writer renames a new image over the path
// meanwhile, so a load that reads its image piece by piece sees one image,
// never a mix of two (as a whole-file read does).
class OpenedFile {
 public:
  OpenedFile() = default;
  ~OpenedFile() { Close(); }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  // The same refusals as ReadFileContents, the 2 GiB bound included. A file
  // open already is closed first.
  bool Open(const std::string& path, SystemError* err = nullptr);
  // Reads up to `size` bytes from `offset` into `buffer`; *got receives how
  // many (fewer only where the file ends). Needs an open file.
  bool ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* got, SystemError* err = nullptr);
  void Close();
  bool is_open() const { return handle_ != kNoHandle; }

 private:
  static constexpr intptr_t kNoHandle = -1;  // also the platform's "no handle"
  intptr_t handle_ = kNoHandle;
};

// The file's size in bytes, without reading it. False when it cannot be
// looked at (ENOENT for a missing file).
bool FileContentsSize(const std::string& path, uint64_t* size, SystemError* err = nullptr);

// Replaces (or creates) the image at `path` (links followed) by the `size`
// bytes at `bytes`, as described above; on any failure the old file is left
// as it was.
bool ReplaceFileContents(const std::string& path, const uint8_t* bytes, size_t size, SystemError* err = nullptr);
inline bool ReplaceFileContents(const std::string& path, const std::vector<uint8_t>& bytes,
                                SystemError* err = nullptr) {
  return ReplaceFileContents(path, bytes.data(), bytes.size(), err);
}

// True when `path` names an existing regular file; otherwise *err says why
// (ENOENT: missing, EINVAL: not a regular file).
bool IsRegularFile(const std::string& path, SystemError* err = nullptr);

// Refuses an existing image that may not be replaced: no write permission
// bit, or not a regular file. A missing file passes.
bool CheckReplaceable(const std::string& resolved_path, SystemError* err);

// The start of the temporary names of the image at `resolved_path`, without
// its directory ("app.vreg.tmp-").
std::string TempPrefix(const std::string& resolved_path);

// Removes the temporary files of the image at `resolved_path` that a killed
// writer left; only a writer holding the image's lock may call it. Returns
// how many it removed.
int RemoveStaleTemps(const std::string& resolved_path);

// An exclusive advisory lock for one writer of an image, held from before
// the image is loaded to after its last replace, so two writers never both
// load, change and replace the same image (the second one's replace would
// undo the first one's change). Readers never take it: a replace is atomic,
// so they need not wait. The lock lives on a lock file beside the image (the
// image's name with ".lock", shortened like temporary names), which is made
// when missing and left in place: removing it safely is not possible while
// another writer may be waiting on it. It is an advisory lock of the whole
// file (flock, LockFileEx), which every velreg writer takes; it conflicts
// between open lock objects within one process too. On POSIX systems the
// lock file is opened without following links and refused when it is not a
// regular file; it is made with the image's owner and group (as far as the
// writer may give them) and read and write rights only for the classes of
// users that may write the image, so that a user who may only read the image
// cannot open the lock file to hold writers off.
class ImageLock {
 public:
  ImageLock() = default;
  ~ImageLock() { Release(); }
  ImageLock(const ImageLock&) = delete;
  ImageLock& operator=(const ImageLock&) = delete;

  // Takes the lock of the image at `resolved_path` (links already followed),
  // waiting up to `wait_ms` milliseconds while another writer holds it. A
  // wait that runs out fails with EWOULDBLOCK.
  bool Acquire(const std::string& resolved_path, uint32_t wait_ms, SystemError* err);
  void Release();
  bool held() const { return handle_ != -1; }

 private:
  intptr_t handle_ = -1;  // file descriptor or HANDLE of the lock file
};

// The lock file of the image at `resolved_path`.
std::string LockPath(const std::string& resolved_path);

}  // namespace hostkit

#endif  // VELREG_HOSTKIT_FILE_IO_H
