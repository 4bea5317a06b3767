// Whole-file access on Windows (the 32-bit test host runs under it). See
// file_io.h; links are not followed and files get the system's default
// security.
#include "hostkit/file_io.h"

#include <windows.h>

#include <errno.h>
#include <string.h>

namespace hostkit {

namespace {

// Many Windows codes fold into few errno values. A code without a case here, 0 included, becomes
// EIO, so a failure passed through Fail never ends up as sys_errno 0, which SystemError reads as
// no failure.
int ErrnoOf(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EBUSY;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

// The default argument is evaluated where Fail is called, so it must run before another Win32 call
// can change the last error. Callers that close a handle first save the code or pass a fixed one.
// The result is false, so a caller can return it directly.
bool Fail(SystemError* err, const char* step, DWORD e = ::GetLastError()) {
  if (err) {
    err->sys_errno = ErrnoOf(e);
    err->step = step;
  }
  return false;
}

// Both separators count: "a\b/c.vreg" gives "a\b", a bare "c.vreg" gives ".", and "\c.vreg" keeps
// its one leading separator.
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string SystemErrorText(int e) {
  const char* name = e == ENOENT ? "ENOENT" : e == EACCES ? "EACCES" : e == ENOSPC ? "ENOSPC"
                   : e == EBUSY ? "EBUSY" : e == ENAMETOOLONG ? "ENAMETOOLONG" : e == EFBIG ? "EFBIG" : "EIO";
  return std::string(::strerror(e)) + " (" + name + ")";
}

// The path comes back unchanged and the call cannot fail, which lets callers follow the same
// sequence as on POSIX.
bool ResolveImagePath(const std::string& path, std::string* out, SystemError*) {
  *out = path;
  return true;
}

bool ReadFileContents(const std::string& path, std::vector<uint8_t>* out, SystemError* err) {
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(err, "open the image");
  out->clear();
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(f, &size) || static_cast<uint64_t>(size.QuadPart) > kMaxReadFileBytes) {
    ::CloseHandle(f);
    return Fail(err, "read the image: it is larger than 2 GiB", ERROR_FILE_TOO_LARGE);
  }
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f, buf, sizeof buf, &n, nullptr)) {
      ok = Fail(err, "read the image");
      break;
    }
    if (n == 0) break;
    // The size check above holds for that moment; a file still growing is stopped here, before the
    // piece that would pass the bound is stored.
    if (out->size() + n > kMaxReadFileBytes) {
      ok = Fail(err, "read the image: it is larger than 2 GiB", ERROR_FILE_TOO_LARGE);
      break;
    }
    out->insert(out->end(), buf, buf + n);
  }
  ::CloseHandle(f);
  return ok;
}

bool OpenedFile::Open(const std::string& path, SystemError* err) {
  // Closing first means that a failed open leaves this object closed, not still reading the
  // earlier file.
  Close();
  // Shared for deletion, so a writer can still rename a new image over the
  // path while this one is read.
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(err, "open the image");
  LARGE_INTEGER file_size;
  if (!::GetFileSizeEx(f, &file_size) || static_cast<uint64_t>(file_size.QuadPart) > kMaxReadFileBytes) {
    ::CloseHandle(f);
    return Fail(err, "read the image: it is larger than 2 GiB", ERROR_FILE_TOO_LARGE);
  }
  // INVALID_HANDLE_VALUE is -1, the same value as kNoHandle, so is_open() works on the stored
  // handle without a separate flag.
  handle_ = reinterpret_cast<intptr_t>(f);
  return true;
}

bool OpenedFile::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* got, SystemError* err) {
  *got = 0;
  if (!is_open()) return Fail(err, "read the image", ERROR_INVALID_HANDLE);
  HANDLE f = reinterpret_cast<HANDLE>(handle_);
  uint32_t done = 0;
  // This test also keeps the signed cast below from turning a huge offset negative. An offset at
  // or past the bound, or a size of 0, succeeds with *got 0.
  if (offset < kMaxReadFileBytes && size > 0) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    // The position belongs to the handle, so it is set anew on every call and then advances with
    // each ReadFile. Two calls on one object must therefore not overlap.
    if (!::SetFilePointerEx(f, at, nullptr, FILE_BEGIN)) return Fail(err, "read the image");
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (done < size && offset + done < kMaxReadFileBytes) {
      // The last piece is cut at the bound: with an offset 100 bytes below it and a size of 4096,
      // left and want are 100, and the loop ends with *got 100.
      const uint64_t left = kMaxReadFileBytes - (offset + done);
      uint64_t want = size - done < left ? size - done : left;
      if (want > (1u << 20)) want = 1u << 20;
      DWORD n = 0;
      if (!::ReadFile(f, out + done, static_cast<DWORD>(want), &n, nullptr)) return Fail(err, "read the image");
      if (n == 0) break;
      done += n;
    }
  }
  *got = done;
  return true;
}

void OpenedFile::Close() {
  if (is_open()) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNoHandle;
}

bool FileContentsSize(const std::string& path, uint64_t* size, SystemError* err) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return Fail(err, "look at the image");
  *size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  return true;
}

bool CheckReplaceable(const std::string& path, SystemError* err) {
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  // A missing file passes, since the replace will create it. A missing directory reports
  // ERROR_PATH_NOT_FOUND instead and is refused here, before a temporary file is tried.
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND ? true : Fail(err, "look at the image", e);
  }
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE))
    return Fail(err, "replace the image: not a regular file", ERROR_ACCESS_DENIED);
  if (attrs & FILE_ATTRIBUTE_READONLY) return Fail(err, "replace the image: the file is read-only", ERROR_ACCESS_DENIED);
  return true;
}

std::string TempPrefix(const std::string& path) { return BaseOf(path) + ".tmp-"; }

int RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirOf(path);
  const std::string prefix = TempPrefix(path);
  WIN32_FIND_DATAA found;
  HANDLE h = ::FindFirstFileA((dir + "\\" + prefix + "??????").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int removed = 0;
  do {
    // The wildcard can match names with fewer than six trailing characters, so the exact length is
    // checked before deleting. For "app.vreg" the prefix has 13 characters and a stale name has
    // 19.
    if (strlen(found.cFileName) == prefix.size() + 6 &&
        ::DeleteFileA((dir + "\\" + found.cFileName).c_str()))
      ++removed;
  } while (::FindNextFileA(h, &found));
  ::FindClose(h);
  return removed;
}

// CREATE_NEW refuses a name that is already taken, so two writers never
// share a temporary file.
bool ReplaceFileContents(const std::string& path, const uint8_t* bytes, size_t size, SystemError* err) {
  if (!CheckReplaceable(path, err)) return false;
  static unsigned counter = 0;
  const std::string stem = DirOf(path) + "\\" + TempPrefix(path);
  std::string tmp;
  HANDLE f = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && f == INVALID_HANDLE_VALUE; ++attempt) {
    char suffix[16];
    // Process id, counter and tick count are mixed so that writers rarely try the same name. The
    // mask and "%06x" give exactly six characters, the length RemoveStaleTemps looks for; changing
    // one means changing the other.
    const unsigned v = (::GetCurrentProcessId() * 2654435761u) ^ (++counter * 40503u) ^ ::GetTickCount();
    snprintf(suffix, sizeof suffix, "%06x", v & 0xFFFFFFu);
    tmp = stem + suffix;
    f = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    // A taken name leads to another attempt, up to 100; other errors would not go away with a new
    // name, so they end the loop at once.
    if (f == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return Fail(err, "create the temporary file");
  }
  if (f == INVALID_HANDLE_VALUE) return Fail(err, "create the temporary file", ERROR_FILE_EXISTS);
  const char* step = nullptr;
  DWORD code = 0;
  const uint8_t* p = bytes;
  size_t left = size;
  // WriteFile takes a 32-bit count, so the image goes out in pieces of at most 1 MiB: 2.5 MiB
  // takes three writes. An empty image skips the loop and still replaces the old file.
  while (!step && left > 0) {
    DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!::WriteFile(f, p, chunk, &written, nullptr) || written != chunk) step = "write the temporary file";
    p += written;
    left -= written;
  }
  if (!step && !::FlushFileBuffers(f)) step = "sync the temporary file";
  // The code is saved before CloseHandle and DeleteFileA can overwrite it. From here on, the first
  // failed step is the one reported.
  if (step) code = ::GetLastError();
  if (!::CloseHandle(f) && !step) step = "close the temporary file", code = ::GetLastError();
  // The temporary file was opened without sharing, so it must be closed before this rename can
  // work. Write-through makes the call wait until the move has reached the disk.
  if (!step && !::MoveFileExA(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    step = "rename the temporary file over the image", code = ::GetLastError();
  if (!step) return true;
  ::DeleteFileA(tmp.c_str());
  return Fail(err, step, code);
}

std::string LockPath(const std::string& path) { return path + ".lock"; }

bool ImageLock::Acquire(const std::string& resolved_path, uint32_t wait_ms, SystemError* err) {
  Release();
  // Full sharing lets a second writer open the lock file too and wait at LockFileEx, instead of
  // failing here with a sharing violation.
  HANDLE f = ::CreateFileA(LockPath(resolved_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return Fail(err, "open the image's lock file");
  const DWORD start = ::GetTickCount();
  for (;;) {
    OVERLAPPED at = {};
    // Writers exclude each other by locking the same single byte at offset 0. The range may lie
    // past the end of the file, so an empty lock file is enough.
    if (::LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) break;
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      ::CloseHandle(f);
      return Fail(err, "lock the image", e);
    }
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. With wait_ms 0 the lock is tried once and the call fails without sleeping.
    if (::GetTickCount() - start >= wait_ms) {
      ::CloseHandle(f);
      // Filled in directly, because ErrnoOf has no case that yields EWOULDBLOCK.
      if (err) *err = {EWOULDBLOCK, "wait for another writer to release the image's lock"};
      return false;
    }
    ::Sleep(10);
  }
  handle_ = reinterpret_cast<intptr_t>(f);
  return true;
}

void ImageLock::Release() {
  if (handle_ == -1) return;
  ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // drops the lock
  handle_ = -1;
}

bool IsRegularFile(const std::string& path, SystemError* err) {
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(err, "open the image");
  if (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) {
    if (err) *err = {EINVAL, "open the image: not a regular file"};
    return false;
  }
  return true;
}

}  // namespace hostkit
