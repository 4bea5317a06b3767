// The velreg tool and its file store under the conditions users and
// administrators meet: links, permissions, full disks, many writers at once
// and writers killed halfway. Every run is a real process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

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
pid_t Start(const fs::path& dir, const std::vector<std::string>& args, const std::string& tag,
            std::optional<rlim_t> file_size_limit = std::nullopt) {
  const std::string out = (dir / (".out." + tag)).string(), err = (dir / (".err." + tag)).string();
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
  std::vector<char*> argv{const_cast<char*>(VELREG_CLI_PATH)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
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

}  // namespace
