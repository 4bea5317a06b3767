// Whole-file access on Windows (the 32-bit test host runs under it).
#include "hostkit/file_io.h"

#include <windows.h>

namespace hostkit {

bool ReadFileContents(const std::string& path, std::vector<uint8_t>* out) {
  HANDLE f = ::CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  out->clear();
  uint8_t buf[65536];
  bool ok = true;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f, buf, sizeof buf, &n, nullptr)) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out->insert(out->end(), buf, buf + n);
  }
  ::CloseHandle(f);
  return ok;
}

// The temporary name carries the process id and a counter, and CREATE_NEW
// refuses a name that is already taken, so two writers never share one.
bool ReplaceFileContents(const std::string& path, const std::vector<uint8_t>& bytes) {
  static unsigned counter = 0;
  std::string tmp;
  HANDLE f = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && f == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = path + ".tmp-" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(++counter);
    f = ::CreateFileA(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (f == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (ok && left > 0) {
    DWORD chunk = left > (1u << 20) ? (1u << 20) : static_cast<DWORD>(left);
    DWORD written = 0;
    ok = ::WriteFile(f, p, chunk, &written, nullptr) && written == chunk;
    p += written;
    left -= written;
  }
  ok = ok && ::FlushFileBuffers(f);
  ok = ::CloseHandle(f) && ok;
  ok = ok && ::MoveFileExA(tmp.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!ok) ::DeleteFileA(tmp.c_str());
  return ok;
}

bool IsRegularFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesA(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

}  // namespace hostkit
