// The file store's replace as a user and an administrator meet it: links,
// permissions, ownership, read-only files, long names and leftovers of
// killed writers.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostkit/file_io.h"

namespace {

namespace fs = std::filesystem;
using hostkit::ReplaceFileContents;
using hostkit::SystemError;

// Runs the file replacement and its helpers on real files, in a new folder for each test. A test
// lays out an image with its links, mode or neighbours, replaces it, and then checks what a user
// would find. Besides the contents, several tests compare the full list of entries, which is how a
// forgotten temporary file shows up.
std::string Slurp(const std::string& path) {
  // A file that can't be opened reads as an empty string, so a missing image fails the comparison
  // instead of throwing.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hostkit_files_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // Bare names from all levels, so a temporary left in a subfolder is seen as well. They are
    // sorted because directory order is unspecified.
    for (const auto& e : fs::recursive_directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static mode_t Mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(Files, ReplaceThroughSymlinksReplacesTheTargetAndKeepsTheLinks) {
  fs::create_directory(P("real"));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next step.
  std::ofstream(P("real/target.vreg")) << "old";
  fs::create_symlink("real/target.vreg", P("hop.vreg"));  // relative, into another folder
  fs::create_symlink(P("hop.vreg"), P("link.vreg"));      // absolute, to another link
  SystemError err;
  ASSERT_TRUE(ReplaceFileContents(P("link.vreg"), Bytes("new"), &err)) << err.step;
  EXPECT_TRUE(fs::is_symlink(P("link.vreg")));
  EXPECT_TRUE(fs::is_symlink(P("hop.vreg")));
  EXPECT_EQ(Slurp(P("real/target.vreg")), "new");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"hop.vreg", "link.vreg", "real", "target.vreg"}));

  // A dangling link gets its target made; a loop of links is refused.
  fs::create_symlink("made.vreg", P("dangling.vreg"));
  ASSERT_TRUE(ReplaceFileContents(P("dangling.vreg"), Bytes("x"), &err));
  EXPECT_EQ(Slurp(P("made.vreg")), "x");
  fs::create_symlink("loop2", P("loop1"));
  fs::create_symlink("loop1", P("loop2"));
  EXPECT_FALSE(ReplaceFileContents(P("loop1"), Bytes("x"), &err));
  EXPECT_EQ(err.sys_errno, ELOOP);
}

TEST_F(Files, ReplaceKeepsModeOwnerAndGroupAndNewFilesFollowTheUmask) {
  const std::string img = P("img.vreg");
  std::ofstream(img) << "old";
  // Set explicitly because creation is subject to the umask. Under a umask of 022 a file merely
  // created anew would get 0644 and lose the group's write bit.
  ASSERT_EQ(::chmod(img.c_str(), 0664), 0);
  // Giving a file away needs privilege; without it the owner stays ours.
  const bool privileged = ::geteuid() == 0;
  // As root, the ids differ from root's own 0, so a replacement that simply took the writer's ids
  // would be noticed.
  const uid_t uid = privileged ? 1234 : ::geteuid();
  const gid_t gid = privileged ? 50 : ::getegid();
  ASSERT_EQ(::chown(img.c_str(), uid, gid), 0);
  SystemError err;
  ASSERT_TRUE(ReplaceFileContents(img, Bytes("new"), &err)) << err.step;
  struct stat st {};
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);

  // The umask belongs to the whole process, so it is put back before the assertion, which could
  // leave the test early. A new file gets 0666 without the bits of 027, which is 0640.
  const mode_t old_mask = ::umask(027);
  const bool made = ReplaceFileContents(P("fresh.vreg"), Bytes("x"), &err);
  ::umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_EQ(Mode(P("fresh.vreg")), 0640u);
}

TEST_F(Files, ReadOnlyImageIsRefusedAndKept) {
  const std::string img = P("img.vreg");
  std::ofstream(img) << "old";
  ASSERT_EQ(::chmod(img.c_str(), 0444), 0);
  SystemError err;
  EXPECT_FALSE(hostkit::CheckReplaceable(img, &err));
  EXPECT_FALSE(ReplaceFileContents(img, Bytes("new"), &err));
  // Expected for root too, whom the system would let write, so the refusal has to rest on the mode
  // bits.
  EXPECT_EQ(err.sys_errno, EACCES);
  EXPECT_EQ(Slurp(img), "old");
  EXPECT_EQ(Entries(), (std::vector<std::string>{"img.vreg"}));
}

TEST_F(Files, LongNamesKeepTheirTemporaryNamesWithinTheLimit) {
  // 250 and 255 bytes: the plain temporary name would pass the limit.
  for (size_t length : {250u, 255u}) {
    // The five bytes of ".vreg" are taken off first: 245 n's and the ending make 250.
    const std::string name(length - 5, 'n');
    const std::string img = P(name + ".vreg");
    std::ofstream(img) << "old";
    const std::string prefix = hostkit::TempPrefix(img);
    // Six more characters follow the prefix in a temporary's name, and the sum must fit in 255
    // bytes.
    EXPECT_LE(prefix.size() + 6, 255u);
    SystemError err;
    ASSERT_TRUE(ReplaceFileContents(img, Bytes("new"), &err)) << length << ": " << err.step;
    EXPECT_EQ(Slurp(img), "new");
    fs::remove(img);
  }
  // Two long names that differ only past the cut get different prefixes.
  EXPECT_NE(hostkit::TempPrefix(P(std::string(250, 'a') + "1")), hostkit::TempPrefix(P(std::string(250, 'a') + "2")));
}

TEST_F(Files, StaleTemporariesOfOneImageAreRemovedAndNothingElse) {
  const std::string img = P("img.vreg");
  std::ofstream(img) << "image";
  const std::string prefix = hostkit::TempPrefix(img);
  for (const char* rest : {"abc123", "ZZZZZZ"}) std::ofstream(P(prefix + rest)) << "torn";
  // Look-alikes that belong to someone else stay.
  for (const char* other : {"img.vreg.tmp-short", "other.vreg.tmp-abc123", "img.vreg.bak"}) std::ofstream(P(other)) << "x";
  // Counts just the two made from the prefix with six more characters. The tail "short" has five,
  // and the other two names belong to another image and a backup.
  EXPECT_EQ(hostkit::RemoveStaleTemps(img), 2);
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"img.vreg", "img.vreg.bak", "img.vreg.tmp-short", "other.vreg.tmp-abc123"}));
}

}  // namespace
