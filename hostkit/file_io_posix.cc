// Whole-file access on POSIX systems (see file_io.h).
#include "hostkit/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace hostkit {

namespace {

bool Fail(SystemError* err, const char* step, int e = errno) {
  if (err) {
    err->sys_errno = e ? e : EIO;
    err->step = step;
  }
  return false;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

// The longest file name the image's directory takes (255 on the usual file
// systems).
size_t NameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : 255;
}

uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The image's file name followed by `suffix` and `reserve` more characters,
// shortened when that would pass the name limit: the name is cut and a hash
// of the whole name keeps names of different images apart.
std::string SideName(const std::string& resolved_path, const char* suffix, size_t reserve) {
  const std::string base = BaseOf(resolved_path);
  const size_t limit = NameMax(DirOf(resolved_path));
  const size_t tail = strlen(suffix) + reserve;
  if (base.size() + tail <= limit) return base + suffix;
  char hash[16];
  snprintf(hash, sizeof hash, "~%08x", Fnv1a(base));
  const size_t keep = limit > tail + 9 ? limit - tail - 9 : 0;
  return base.substr(0, keep) + hash + suffix;
}

// The mode a newly created file gets: 0666 less the process's umask. Read
// from /proc so the umask is never changed, not even for a moment.
mode_t NewFileMode() {
  mode_t mask = 022;
  if (FILE* f = ::fopen("/proc/self/status", "re")) {
    char line[256];
    while (::fgets(line, sizeof line, f)) {
      if (strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(strtoul(line + 6, nullptr, 8));
        break;
      }
    }
    ::fclose(f);
  }
  return 0666 & ~mask;
}

// A write past the file size limit raises SIGXFSZ, whose default action ends
// the process before the store can clean up; ignored, the write fails with
// EFBIG instead. A handler the application installed is left alone.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old;
    if (::sigaction(SIGXFSZ, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      ::sigaction(SIGXFSZ, &ign, nullptr);
    }
  });
}

}  // namespace

std::string SystemErrorText(int e) {
  const char* name = ::strerrorname_np(e);
  return std::string(::strerror(e)) + " (" + (name ? name : "errno " + std::to_string(e)) + ")";
}

bool ResolveImagePath(const std::string& path, std::string* out, SystemError* err) {
  std::string p = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == kMaxLinkHops) return Fail(err, "follow the symbolic links to the image", ELOOP);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(err, "read the symbolic link to the image");
    if (static_cast<size_t>(n) >= buf.size()) return Fail(err, "read the symbolic link to the image", ENAMETOOLONG);
    std::string target(buf.data(), static_cast<size_t>(n));
    p = !target.empty() && target[0] == '/' ? target : Join(DirOf(p), target);
  }
  *out = p;
  return true;
}

namespace {

// Opens a file for reading and checks its size against the read bound
// before a byte is read; the descriptor, or -1 with *err filled.
int OpenForReading(const std::string& path, struct stat* st, SystemError* err) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Fail(err, "open the image");
    return -1;
  }
  if (::fstat(fd, st) != 0) {
    const int e = errno;
    ::close(fd);
    Fail(err, "look at the image", e);
    return -1;
  }
  if (static_cast<uint64_t>(st->st_size) > kMaxReadFileBytes) {
    ::close(fd);
    Fail(err, "read the image: it is larger than 2 GiB", EFBIG);
    return -1;
  }
  return fd;
}

}  // namespace

bool ReadFileContents(const std::string& path, std::vector<uint8_t>* out, SystemError* err) {
  out->clear();
  struct stat st;
  const int fd = OpenForReading(path, &st, err);
  if (fd < 0) return false;
  out->reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Fail(err, "read the image", e);
    }
    if (n == 0) break;
    // A file that grows while it is read stays within the bound as well.
    if (out->size() + static_cast<size_t>(n) > kMaxReadFileBytes) {
      ::close(fd);
      return Fail(err, "read the image: it is larger than 2 GiB", EFBIG);
    }
    out->insert(out->end(), buf, buf + n);
  }
  ::close(fd);
  return true;
}

bool OpenedFile::Open(const std::string& path, SystemError* err) {
  Close();
  struct stat st;
  const int fd = OpenForReading(path, &st, err);
  if (fd < 0) return false;
  handle_ = fd;
  return true;
}

bool OpenedFile::ReadAt(uint64_t offset, void* buffer, uint32_t size, uint32_t* got, SystemError* err) {
  *got = 0;
  if (!is_open()) return Fail(err, "read the image", EBADF);
  const int fd = static_cast<int>(handle_);
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  // Both bounds below 2 GiB: a file that grows while it is read stays
  // within the bound as well.
  while (done < size && offset + done < kMaxReadFileBytes) {
    const uint64_t left = kMaxReadFileBytes - (offset + done);
    const size_t want = size - done < left ? size - done : static_cast<size_t>(left);
    const ssize_t n = ::pread(fd, out + done, want, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(err, "read the image");
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *got = done;
  return true;
}

void OpenedFile::Close() {
  if (is_open()) ::close(static_cast<int>(handle_));
  handle_ = kNoHandle;
}

bool FileContentsSize(const std::string& path, uint64_t* size, SystemError* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(err, "look at the image");
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool CheckReplaceable(const std::string& resolved_path, SystemError* err) {
  struct stat st;
  if (::stat(resolved_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    return Fail(err, "look at the image");
  }
  if (!S_ISREG(st.st_mode)) return Fail(err, "replace the image: not a regular file", EINVAL);
  // A file without write permission is kept even where the directory would
  // allow a rename over it, and even for a process that may write anything.
  if ((st.st_mode & 0222) == 0 || ::access(resolved_path.c_str(), W_OK) != 0)
    return Fail(err, "replace the image: the file is read-only", EACCES);
  return true;
}

std::string TempPrefix(const std::string& resolved_path) { return SideName(resolved_path, ".tmp-", 6); }

int RemoveStaleTemps(const std::string& resolved_path) {
  const std::string dir = DirOf(resolved_path);
  const std::string prefix = TempPrefix(resolved_path);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    const size_t n = strlen(e->d_name);
    if (n == prefix.size() + 6 && strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) stale.emplace_back(e->d_name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : stale)
    if (::unlink(Join(dir, name).c_str()) == 0) ++removed;
  return removed;
}

bool ReplaceFileContents(const std::string& path, const uint8_t* bytes, size_t size, SystemError* err) {
  IgnoreFileSizeSignal();
  std::string target;
  if (!ResolveImagePath(path, &target, err)) return false;
  if (!CheckReplaceable(target, err)) return false;
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;

  const std::string dir = DirOf(target);
  std::string tmpl = Join(dir, TempPrefix(target) + "XXXXXX");
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());  // mode 0600 until the final mode is set
  if (fd < 0) return Fail(err, "create the temporary file");
  auto abandon = [&](const char* step) {
    const int e = errno;
    ::close(fd);
    ::unlink(name.data());
    return Fail(err, step, e);
  };
  if (!WriteAll(fd, bytes, size)) return abandon("write the temporary file");
  if (existed) {
    // Owner and group first: changing them may clear set-id mode bits. A
    // process that may not give the file away keeps at least the group when
    // it belongs to it; otherwise the new file is the writer's.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return abandon("set the mode of the temporary file");
  } else if (::fchmod(fd, NewFileMode()) != 0) {
    return abandon("set the mode of the temporary file");
  }
  if (::fsync(fd) != 0) return abandon("sync the temporary file");
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(name.data());
    return Fail(err, "close the temporary file", e);
  }
  if (::rename(name.data(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(name.data());
    return Fail(err, "rename the temporary file over the image", e);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

std::string LockPath(const std::string& resolved_path) {
  return Join(DirOf(resolved_path), SideName(resolved_path, ".lock", 0));
}

namespace {

// The mode of an image's lock file: read and write for its owner and for
// each class of users (group, others) that may write the image, nothing for
// the others.
// A reader of the image can then not open the lock file at all, so it
// cannot take the lock and hold every writer off.
mode_t LockModeFor(mode_t image_mode) {
  mode_t m = S_IRUSR | S_IWUSR;
  if (image_mode & S_IWUSR) m |= S_IRUSR | S_IWUSR;
  if (image_mode & S_IWGRP) m |= S_IRGRP | S_IWGRP;
  if (image_mode & S_IWOTH) m |= S_IROTH | S_IWOTH;
  return m;
}

}  // namespace

bool ImageLock::Acquire(const std::string& resolved_path, uint32_t wait_ms, SystemError* err) {
  Release();
  const std::string path = LockPath(resolved_path);
  struct stat image;
  const bool have_image = ::stat(resolved_path.c_str(), &image) == 0;
  const mode_t mode = LockModeFor(have_image ? image.st_mode : NewFileMode());
  // Never through a link: a link planted as the lock file would have the
  // writer create or lock a file elsewhere, with the writer's rights. Made
  // with no rights and given its mode once it is the image's.
  int fd = -1;
  bool made = false;
  // A lock file removed between the two opens is made again.
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    made = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;
    // A lock file made by another user may not be writable; a lock on a
    // descriptor open for reading is just as exclusive. Not blocking, so a
    // pipe planted as the lock file cannot stall the open.
    fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) break;
  }
  if (made) {
    if (have_image && ::fchown(fd, image.st_uid, image.st_gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), image.st_gid);
    if (::fchmod(fd, mode) != 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return Fail(err, "set the mode of the image's lock file", e);
    }
  }
  if (fd < 0) {
    if (errno == ELOOP) return Fail(err, "open the image's lock file: it is a symbolic link", ELOOP);
    return Fail(err, "open the image's lock file");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(err, "open the image's lock file", e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(err, "open the image's lock file: not a regular file", EINVAL);
  }
  // A hard link planted as the lock file is another file's: the writer
  // would lock it and narrow its mode below.
  if (st.st_nlink != 1) {
    ::close(fd);
    return Fail(err, "open the image's lock file: it has other links", EMLINK);
  }
  // A lock file left by an older writer may be open to readers: its owner
  // narrows it to the image's writers.
  if ((st.st_mode & 07777 & ~mode) && st.st_uid == ::geteuid()) (void)::fchmod(fd, mode);
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  long pause_us = 1000;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int e = errno;
      ::close(fd);
      return Fail(err, "lock the image", e);
    }
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited_ms >= wait_ms) {
      ::close(fd);
      return Fail(err, "wait for another writer to release the image's lock", EWOULDBLOCK);
    }
    // Short pauses first, so a writer queued behind a quick command starts
    // soon; longer ones later, so a long wait costs little.
    ::usleep(static_cast<useconds_t>(pause_us));
    if (pause_us < 20000) pause_us += pause_us / 2;
  }
  handle_ = fd;
  return true;
}

void ImageLock::Release() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));  // drops the lock
  handle_ = -1;
}

bool IsRegularFile(const std::string& path, SystemError* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(err, "open the image");
  if (!S_ISREG(st.st_mode)) return Fail(err, "open the image: not a regular file", EINVAL);
  return true;
}

}  // namespace hostkit
