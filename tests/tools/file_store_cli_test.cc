// The velreg tool and its file store under the conditions users and
// administrators meet: links, permissions, full disks, many writers at once
// and writers killed halfway. Every run is a real process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "hostkit/file_io.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOk = 0, kNotFound = 3, kLocked = 5, kStorage = 6;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  int rc;  // exit code, or -signal
  std::string out, err;
};

// Starts the tool with `args`, its output going to files named after `tag`
// in `dir`; a file size limit applies when given.
// `as_user`: the tool runs with that user and group id (from root).
pid_t Start(const fs::path& dir, const std::vector<std::string>& args, const std::string& tag,
            std::optional<rlim_t> file_size_limit = std::nullopt, std::optional<uid_t> as_user = std::nullopt) {
  const std::string out = (dir / (".out." + tag)).string(), err = (dir / (".err." + tag)).string();
  // Everything the child needs is made before the fork: tests fork from
  // several threads, and the child may not allocate.
  std::vector<char*> argv{const_cast<char*>(VELREG_CLI_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int n = ::open("/dev/null", O_RDONLY);
  if (o < 0 || e < 0 || n < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
  ::dup2(n, 0), ::dup2(o, 1), ::dup2(e, 2);
  if (file_size_limit) {
    struct rlimit r = {*file_size_limit, *file_size_limit};
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) ::_exit(126);
  ::execv(VELREG_CLI_PATH, argv.data());
  ::_exit(127);
}

Result Finish(const fs::path& dir, pid_t pid, const std::string& tag) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), Slurp(dir / (".out." + tag)),
           Slurp(dir / (".err." + tag))};
  fs::remove(dir / (".out." + tag));
  fs::remove(dir / (".err." + tag));
  return r;
}

class FileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velreg_store_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string P(const std::string& name) const { return (dir_ / name).string(); }
  Result Run(const std::vector<std::string>& args, std::optional<rlim_t> limit = std::nullopt) {
    return Finish(dir_, Start(dir_, args, "run", limit), "run");
  }
  // The names in the folder, output files aside.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string()[0] != '.') out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Image(const std::string& name) {
    const std::string img = P(name);
    EXPECT_EQ(Run({"create", img}).rc, kOk);
    EXPECT_EQ(Run({"set", img, "", "keep", "dword", "7"}).rc, kOk);
    return img;
  }

  fs::path dir_;
};

TEST_F(FileStore, AFolderTheUserMayNotWriteIsAPermissionErrorForWriters) {
  // The image lies in a folder the tool's user may read but not write, so
  // its lock file cannot be made. Root may write anywhere: the tool then runs
  // as an unprivileged user.
  const bool root = ::geteuid() == 0;
  const std::optional<uid_t> user = root ? std::optional<uid_t>(65534) : std::nullopt;  // nobody
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  const std::string img = (shared / "img.vreg").string();
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "keep", "dword", "7"}).rc, kOk);
  fs::remove(img + ".lock");
  ::chmod(dir_.c_str(), 0755);
  ::chmod(shared.c_str(), 0555);
  auto run = [&](const std::vector<std::string>& args) { return Finish(dir_, Start(dir_, args, "as", {}, user), "as"); };
  Result r = run({"set", img, "", "x", "dword", "1"});
  ::chmod(shared.c_str(), 0755);
  if (r.rc == 126) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("EACCES"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("ENOENT"), std::string::npos) << r.err;
  EXPECT_EQ(run({"get", img, "", "keep"}).out, "7\n");  // readers take no lock
}

TEST_F(FileStore, AReaderInAFolderItMayWriteLeavesNoLockOfItsOwn) {
  // A user who may write the folder but only read the image is refused
  // before the lock file is made: a lock file it owned would let it hold
  // the image's writers off.
  const bool root = ::geteuid() == 0;
  if (!root) GTEST_SKIP() << "needs a second user";
  const fs::path shared = dir_ / "shared";
  fs::create_directories(shared);
  const std::string img = (shared / "img.vreg").string();
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  fs::remove(img + ".lock");
  ::chmod(dir_.c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  ::chmod(img.c_str(), 0644);
  auto run = [&](const std::vector<std::string>& args) {
    return Finish(dir_, Start(dir_, args, "as", {}, uid_t{65534}), "as");
  };
  Result r = run({"set", img, "", "x", "dword", "1"});
  if (r.rc == 126) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("EACCES"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(img + ".lock"));
  ::chmod(shared.c_str(), 0755);
}

TEST_F(FileStore, SystemRefusalsExitSixNameTheErrorAndKeepTheImage) {
  const std::string img = Image("img.vreg");
  const std::string before = Slurp(img);
  // 10,000 bytes that do not compress: the image passes a 4 KiB file size limit.
  std::string big;
  uint32_t x = 1;
  for (int i = 0; i < 20000; ++i) big += "0123456789abcdef"[(x = x * 1103515245u + 12345u) >> 28];

  Result r = Run({"set", img, "", "big", "binary", big}, 4096);
  EXPECT_EQ(r.rc, kStorage) << r.err;  // not killed by SIGXFSZ
  EXPECT_NE(r.err.find("EFBIG"), std::string::npos) << r.err;

  ::chmod(img.c_str(), 0444);
  r = Run({"set", img, "", "x", "dword", "1"});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("EACCES"), std::string::npos) << r.err;
  ::chmod(img.c_str(), 0644);

  EXPECT_EQ(Slurp(img), before);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"img.vreg", "img.vreg.lock"}));
  EXPECT_EQ(Run({"get", img, "", "keep"}).out, "7\n");
  EXPECT_EQ(Run({"ls", P("missing.vreg")}).rc, kNotFound);
}

TEST_F(FileStore, WritesThroughALinkReplaceItsTargetWithModeAndGroupKept) {
  const std::string img = Image("target.vreg");
  ::chmod(img.c_str(), 0664);
  fs::create_symlink("target.vreg", P("link.vreg"));
  ASSERT_EQ(Run({"set", P("link.vreg"), "", "via", "string", "link"}).rc, kOk);
  EXPECT_TRUE(fs::is_symlink(P("link.vreg")));
  EXPECT_EQ(Run({"get", img, "", "via"}).out, "link\n");
  struct stat st {};
  ::stat(img.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  // The writer lock sits beside the target too.
  EXPECT_EQ(Entries(), (std::vector<std::string>{"link.vreg", "target.vreg", "target.vreg.lock"}));
}

TEST_F(FileStore, FortyParallelWritersAllLandWhileAReaderNeverFails) {
  // 32 sets and 8 imports at once, each adding its own value, as separate
  // processes; a reader loop runs beside them the whole time.
  constexpr int kWriters = 40;
  const std::string img = Image("conc.vreg");
  for (int i = 0; i < kWriters; i += 5)
    std::ofstream(P("in" + std::to_string(i) + ".reg"))
        << "velreg registry export 1\n[root key\\conc]\n\"v" << i << "\"=dword:0000" << std::hex << 0x1000 + i << "\n";
  std::atomic<bool> writing{true};
  int reads = 0, failed_reads = 0;
  std::string read_error;
  std::thread reader([&] {
    while (writing) {
      const std::string tag = "reader";
      Result r = Finish(dir_, Start(dir_, {"check", "-q", img}, tag), tag);
      ++reads;
      if (r.rc != kOk) ++failed_reads, read_error = r.out + r.err;
    }
  });
  const auto start = std::chrono::steady_clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < kWriters; ++i) {
    const std::string n = std::to_string(i);
    std::vector<std::string> args = i % 5 == 0 ? std::vector<std::string>{"--wait", "120", "import", img, P("in" + n + ".reg")}
                                               : std::vector<std::string>{"--wait", "120", "set", "-c", img, "conc", "v" + n, "dword", std::to_string(0x1000 + i)};
    pids.push_back(Start(dir_, args, "w" + n));
  }
  int failed_writers = 0;
  for (int i = 0; i < kWriters; ++i) {
    Result r = Finish(dir_, pids[i], "w" + std::to_string(i));
    if (r.rc != kOk) ++failed_writers, ADD_FAILURE() << "writer " << i << ": " << r.rc << " " << r.err;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writing = false;
  reader.join();
  EXPECT_EQ(failed_writers, 0);
  EXPECT_EQ(failed_reads, 0) << read_error;
  EXPECT_GT(reads, 0);
  for (int i = 0; i < kWriters; ++i)
    EXPECT_EQ(Run({"get", img, "conc", "v" + std::to_string(i)}).out, std::to_string(0x1000 + i) + "\n") << i;
  std::printf("[ figures  ] %d writers in %.2f s, all present; %d reads beside them, %d failed\n", kWriters, seconds,
              reads, failed_reads);
}

TEST_F(FileStore, WriterWaitsForTheLockThenFailsWithExitFiveWhileReadersGoOn) {
  const std::string img = Image("img.vreg");
  const std::string before = Slurp(img);
  hostkit::ImageLock held;  // another writer at work
  hostkit::SystemError err;
  ASSERT_TRUE(held.Acquire(img, 0, &err));
  const auto start = std::chrono::steady_clock::now();
  Result r = Run({"--wait", "0.3", "set", img, "", "x", "dword", "1"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(r.rc, kLocked) << r.err;
  EXPECT_NE(r.err.find("another writer"), std::string::npos) << r.err;
  EXPECT_EQ(Run({"get", img, "", "keep"}).out, "7\n");  // readers do not wait
  held.Release();
  EXPECT_EQ(Slurp(img), before);
  EXPECT_EQ(Run({"--wait", "0", "set", img, "", "x", "dword", "1"}).rc, kOk);
}

// The lock file of a shared folder: a link or a pipe planted in its place is
// refused before anything is made or written, and the file a writer makes is
// open only to those who may write the image, so a reader cannot hold it.
TEST_F(FileStore, LockFileIsNeverALinkAndOpensOnlyToTheImagesWriters) {
  const std::string img = Image("img.vreg");
  const std::string before = Slurp(img);
  const std::string lock = P("img.vreg.lock");
  fs::remove(lock);
  fs::create_symlink("planted", lock);  // dangling: a writer following it would make "planted"
  Result r = Run({"set", img, "", "x", "dword", "1"});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("symbolic link"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(P("planted")));
  fs::remove(lock);
  ASSERT_EQ(::mkfifo(lock.c_str(), 0666), 0);
  r = Run({"set", img, "", "x", "dword", "1"});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(img), before);
  fs::remove(lock);
  // A hard link to another file: the writer would lock that file and
  // narrow its mode to the lock's.
  std::ofstream(P("other")) << "kept";
  ::chmod(P("other").c_str(), 0644);
  ::chmod(img.c_str(), 0600);
  fs::create_hard_link(P("other"), lock);
  r = Run({"set", img, "", "x", "dword", "1"});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("has other links"), std::string::npos) << r.err;
  struct stat other {};
  ASSERT_EQ(::stat(P("other").c_str(), &other), 0);
  EXPECT_EQ(other.st_mode & 07777, 0644u);
  EXPECT_EQ(Slurp(img), before);
  fs::remove(lock);

  struct Case {
    mode_t image, lock;
  } cases[] = {{0644, 0600}, {0664, 0660}, {0666, 0666}, {0600, 0600}};
  for (const Case& c : cases) {
    ::chmod(img.c_str(), c.image);
    fs::remove(lock);
    ASSERT_EQ(Run({"set", img, "", "x", "dword", "2"}).rc, kOk);
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lock) << std::oct << c.image;
  }
  // A lock file an older writer left open to every reader is narrowed by
  // its owner's next write.
  ::chmod(img.c_str(), 0644);
  ::chmod(lock.c_str(), 0644);
  ASSERT_EQ(Run({"set", img, "", "x", "dword", "3"}).rc, kOk);
  struct stat st {};
  ::stat(lock.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(FileStore, ALoopOfLinksIsReportedAsOne) {
  fs::create_symlink("loop.vreg", P("loop.vreg"));
  Result r = Run({"ls", P("loop.vreg")});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("a loop of symbolic links"), std::string::npos) << r.err;
  r = Run({"set", P("loop.vreg"), "", "x", "dword", "1"});
  EXPECT_EQ(r.rc, kStorage) << r.err;
}

TEST_F(FileStore, TemporariesOfKilledWritersGoWithTheNextWriterAndLongNamesWork) {
  const std::string img = Image("img.vreg");
  const std::string prefix = hostkit::TempPrefix(img);
  for (const char* rest : {"a1b2c3", "XyZ789"}) std::ofstream(P(prefix + rest)) << "torn image";
  EXPECT_EQ(Run({"ls", img}).rc, kOk);  // readers leave them alone
  EXPECT_EQ(Entries().size(), 4u);
  EXPECT_EQ(Run({"set", img, "", "x", "dword", "1"}).rc, kOk);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"img.vreg", "img.vreg.lock"}));

  // 250 bytes of name: the plain temporary and lock names would pass the
  // file system's limit.
  const std::string long_img = Image(std::string(245, 'n') + ".vreg");
  EXPECT_EQ(Run({"set", long_img, "", "y", "dword", "2"}).rc, kOk);
  EXPECT_EQ(Run({"get", long_img, "", "y"}).out, "2\n");
}

// A writer killed at a random moment of its command (most of which is the
// flush of a large image) leaves an image that loads and holds either the
// state before the command or the state after it.
TEST_F(FileStore, SigkillDuringWritesLeavesTheOldOrTheNewImage) {
  constexpr int kTrials = 60;
  const std::string img = P("big.vreg");
  {
    std::ofstream json(P("big.json"));
    json << R"({"velreg": 1, "root": {"name": "root key", "values": [], "keys": [)";
    for (int k = 0; k < 200; ++k) {
      json << (k ? "," : "") << R"({"name": "k)" << k << R"(", "keys": [], "values": [)";
      for (int v = 0; v < 20; ++v)
        json << (v ? "," : "") << R"({"name": "v)" << v << R"(", "type": 9, "value": "text )" << k * 7919 + v * 104729 << R"("})";
      json << "]}";
    }
    json << "]}}";
  }
  ASSERT_EQ(Run({"import", "-c", img, P("big.json")}).rc, kOk);
  auto values = [&] {
    Result r = Run({"check", img});
    EXPECT_EQ(r.rc, kOk) << r.out << r.err;
    const size_t at = r.out.find("keys, ");
    return at == std::string::npos ? -1L : std::stol(r.out.substr(at + 6));
  };
  long expected = values();
  // How long an uninterrupted write takes, to spread the kills over it.
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(Run({"set", img, "", "probe", "dword", "1"}).rc, kOk);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ++expected;
  std::mt19937 rng(20261223);
  std::uniform_int_distribution<int64_t> delay(0, static_cast<int64_t>(span.count()) * 3 / 2);
  int old_state = 0, new_state = 0, leftovers = 0;
  for (int i = 0; i < kTrials; ++i) {
    const std::string tag = "kill";
    pid_t pid = Start(dir_, {"set", img, "", "t" + std::to_string(i), "dword", std::to_string(i)}, tag);
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(pid, SIGKILL);
    Finish(dir_, pid, tag);
    for (const auto& name : Entries()) leftovers += name.rfind(hostkit::TempPrefix(img), 0) == 0;
    const long now = values();
    const bool landed = Run({"get", img, "", "t" + std::to_string(i)}).rc == kOk;
    if (landed) ++expected;
    EXPECT_EQ(now, expected) << "trial " << i;
    (landed ? new_state : old_state)++;
  }
  // The next writer clears what the killed ones left.
  ASSERT_EQ(Run({"set", img, "", "after", "dword", "1"}).rc, kOk);
  EXPECT_EQ(Entries(), (std::vector<std::string>{"big.json", "big.vreg", "big.vreg.lock"}));
  std::printf("[ figures  ] %d kills over %ld us writes: %d left the old image, %d the new one, "
              "%d temporary files seen before the next writer\n",
              kTrials, static_cast<long>(span.count()), old_state, new_state, leftovers);
}

// A full disk: a small tmpfs where the test may mount one (the file size
// limit test above covers the rest).
TEST_F(FileStore, FullDiskExitsSixNamingEnospcAndKeepsTheImage) {
  const std::string mnt = P("small");
  fs::create_directory(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt};
  const std::string img = mnt + "/img.vreg";
  ASSERT_EQ(Run({"create", img}).rc, kOk);
  ASSERT_EQ(Run({"set", img, "", "keep", "dword", "7"}).rc, kOk);
  const std::string before = Slurp(img);
  {  // leave about 16 KiB free
    std::ofstream fill(mnt + "/fill", std::ios::binary);
    const std::string block(4096, 'x');
    for (int i = 0; i < 60; ++i) fill << block;
  }
  std::string big;
  uint32_t x = 3;
  for (int i = 0; i < 80000; ++i) big += "0123456789abcdef"[(x = x * 1103515245u + 12345u) >> 28];
  Result r = Run({"set", img, "", "big", "binary", big});
  EXPECT_EQ(r.rc, kStorage) << r.err;
  EXPECT_NE(r.err.find("ENOSPC"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(img), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mnt)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fill", "img.vreg", "img.vreg.lock"}));
}

}  // namespace
