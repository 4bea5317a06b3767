// The etcd store against a real etcd started by the tests on 127.0.0.1:
// no lost update between racing writers, the request limit, a server killed
// in the middle of a flush or restarted, unreachable servers, and `velreg
// watch` following a key and a file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/velreg.h"
#include "client/watch.h"
#include "etcd_server.h"
#include "etcd_tool.h"
#include "hostkit/etcd.h"
#include "hostkit/hostkit.h"

namespace {

namespace fs = std::filesystem;
using namespace velreg_test;
using Clock = std::chrono::steady_clock;

// One server for the tests that leave it running; its request limit is set
// low so an image above it is quick to make.
constexpr uint64_t kServerLimit = 65536;

class Etcd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!EtcdServer::Installed()) return;
    server_ = new EtcdServer({"--max-request-bytes", std::to_string(kServerLimit)});
    if (!server_->Start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!EtcdServer::Installed()) GTEST_SKIP() << "no " << velreg_test::kEtcdBinary << " (scripts/setup.sh installs etcd-server)";
    ASSERT_NE(server_, nullptr) << "etcd did not start";
    dir_ = fs::temp_directory_path() / ("velreg_etcd_test_" + std::to_string(::getpid()) + "_" + Key());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The test's name, as a key of its own and a folder name.
  static std::string Key() {
    std::string k = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : k)
      if (c == '/') c = '_';
    return k;
  }

  static EtcdServer* server_;
  fs::path dir_;
};

EtcdServer* Etcd::server_ = nullptr;

TEST_F(Etcd, RacingWritersOneWinsTheOtherGetsTheConflictAndNothingIsLost) {
  const std::string name = server_->Name(Key());
  {
    auto r = Create(name);
    r.root().set("base", D(1));
    r.flush(true);
  }
  auto a = Open(name);
  auto b = Open(name);
  a.root().set("from a", D(10));
  b.root().set("from b", D(20));
  a.flush(true);
  const std::vector<uint8_t> after_a = velreg::ReadStore(name);
  try {
    b.flush(true);
    FAIL() << "the second writer's flush succeeded over the first one's";
  } catch (const velreg::ConflictError& e) {
    EXPECT_EQ(e.code(), hostkit::kHostErrStoreConflict);
    EXPECT_NE(std::string(e.what()).find("changed since it was loaded"), std::string::npos) << e.what();
  }
  EXPECT_EQ(velreg::ReadStore(name), after_a) << "a refused flush changed the stored image";
  // Its own successful write is the new basis: the winner flushes again.
  a.root().set("from a", D(11));
  a.flush(true);
  // The loser reloads, repeats its change and wins now.
  b.reload();
  EXPECT_EQ(Dword(b, "from a"), 11u);
  b.root().set("from b", D(20));
  b.flush(true);
  auto check = Open(name);
  EXPECT_EQ(Dword(check, "base"), 1u);
  EXPECT_EQ(Dword(check, "from a"), 11u);
  EXPECT_EQ(Dword(check, "from b"), 20u);

  // The same change made twice (or a retry of a flush whose answer was
  // lost) finds its own bytes on the server: no conflict.
  auto d = Open(name);
  auto e2 = Open(name);
  d.root().set("same", D(5));
  e2.root().set("same", D(5));
  d.flush(true);
  e2.flush(true);
  // Both hold that version as their basis now: the next writer wins.
  e2.root().set("same", D(6));
  e2.flush(true);
  d.root().set("same", D(7));
  EXPECT_THROW(d.flush(true), velreg::ConflictError);

  // A key deleted under a loaded registry is a conflict too, not a silent
  // re-creation.
  auto c = Open(name);
  c.root().set("late", D(1));
  ASSERT_TRUE(hostkit::etcd::Delete(server_->Address(Key())).ok());
  EXPECT_THROW(c.flush(true), velreg::ConflictError);
  EXPECT_FALSE(velreg::StoreExists(name));
}

// Racing edits retry on their own: every writer's change lands, and the
// ones that met another writer's change say how many tries they took.
TEST_F(Etcd, RacingToolEditsAllLand) {
  for (int writers : {10, 50}) {
    const std::string name = server_->Name(Key() + std::to_string(writers));
    ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
    fs::remove(dir_ / "stderr");
    ASSERT_TRUE(RaceTool(
        writers, [&](int i) { return std::vector<std::string>{"set", name, "", "w" + std::to_string(i), "dword", std::to_string(i)}; },
        dir_))
        << Slurp(dir_ / "stderr");
    auto r = Open(name);
    EXPECT_EQ(r.root().value_count(), static_cast<uint32_t>(writers));
    for (int i = 0; i < writers; ++i) EXPECT_EQ(Dword(r, "w" + std::to_string(i)), static_cast<uint64_t>(i));
    const std::string err = Slurp(dir_ / "stderr");
    EXPECT_NE(err.find("landed after"), std::string::npos) << "no writer met another's change: " << err;
  }

  // Edits of one value: each lands in turn (one version per writer), and
  // the value left is one of theirs.
  const std::string name = server_->Name(Key() + "same");
  ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
  hostkit::etcd::Version before;
  ASSERT_TRUE(hostkit::etcd::Get(server_->Address(Key() + "same"), &before).ok());
  constexpr int kSame = 10;
  ASSERT_TRUE(RaceTool(
      kSame, [&](int i) { return std::vector<std::string>{"set", name, "", "same", "dword", std::to_string(100 + i)}; },
      dir_))
      << Slurp(dir_ / "stderr");
  auto r = Open(name);
  const uint64_t left = Dword(r, "same");
  EXPECT_GE(left, 100u);
  EXPECT_LT(left, 100u + kSame);
  std::vector<hostkit::etcd::Version> history;
  bool truncated = false;
  ASSERT_TRUE(hostkit::etcd::History(server_->Address(Key() + "same"), 1000, &history, &truncated).ok());
  size_t newer = 0;
  for (const auto& v : history) newer += v.mod_revision > before.mod_revision;
  EXPECT_EQ(newer, static_cast<size_t>(kSame));
}

TEST_F(Etcd, ImageAboveTheRequestLimitIsRefusedBeforeSending) {
  const std::string key = Key();
  {
    auto r = Create(server_->Name(key));
    r.root().set("small", D(1));
    r.flush(true);
  }
  const std::vector<uint8_t> before = velreg::ReadStore(server_->Name(key));
  // Incompressible bytes, so the image stays as large as the value.
  std::vector<uint8_t> big(60000);
  uint32_t x = 12345;
  for (auto& b : big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);

  struct Case {
    std::string options;     // in the store name
    std::string says;        // in the message
  } cases[] = {
      // The name's limit (as the server's default would be) is checked here.
      {"max_request_bytes=" + std::to_string(kServerLimit), "limit is " + std::to_string(kServerLimit) + " bytes"},
      // The name claims more than this server takes: the server refuses.
      {"max_request_bytes=10000000", "refused the request as too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto r = Open(server_->Name(key, c.options));
    r.root().set("big", velreg::Value(velreg::kTypeBinary, big));
    try {
      r.flush(true);
      FAIL() << "an image above the limit was stored";
    } catch (const velreg::Error& e) {
      EXPECT_EQ(e.code(), hostkit::kHostErrStoreLimit) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("--max-request-bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(velreg::ReadStore(server_->Name(key)), before);
  }
  // The tool says so with its own exit code.
  std::string hex;
  for (uint8_t b : big) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  fs::path json = dir_ / "big.json";
  std::ofstream(json) << R"({"velreg": 1, "root": {"name": "root key", "values": [{"name": "big", "type": 48, "value": ")"
                      << hex << R"("}], "keys": []}})";
  const ToolRun t = Tool({"import", server_->Name(key, "max_request_bytes=" + std::to_string(kServerLimit)), json.string()}, dir_);
  EXPECT_EQ(t.rc, kExitLimit) << t.err;
  EXPECT_NE(t.err.find("--max-request-bytes"), std::string::npos) << t.err;
}

// NAME@REV reads the image as it was then, wherever a store name is taken,
// and never writes; `velreg log` lists the versions kept with their
// changes; a revision compacted away is a named error.
TEST_F(Etcd, PastVersionsReadByRevisionListedByLogAndCompactionNamed) {
  const std::string name = server_->Name(Key());
  auto revision = [&] {
    hostkit::etcd::Version v;
    EXPECT_TRUE(hostkit::etcd::Get(server_->Address(Key()), &v).ok());
    return std::to_string(v.mod_revision);
  };
  ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
  ASSERT_EQ(Tool({"set", name, "app", "n", "dword", "1", "-c"}, dir_).rc, 0);
  const std::string r1 = revision();
  const std::string export1 = Tool({"export", name}, dir_).out;
  ASSERT_EQ(Tool({"set", name, "app", "n", "dword", "2"}, dir_).rc, 0);
  const std::string r2 = revision();
  ASSERT_EQ(Tool({"set", name, "app", "s", "string", "hi"}, dir_).rc, 0);
  const std::string r3 = revision();
  const std::vector<uint8_t> now = velreg::ReadStore(name);

  EXPECT_EQ(Tool({"get", name + "@" + r1, "app", "n"}, dir_).out, "1\n");
  EXPECT_EQ(Tool({"get", name + "@" + r2, "app", "n"}, dir_).out, "2\n");
  EXPECT_EQ(Tool({"tree", name + "@" + r2}, dir_).out.find("\"s\""), std::string::npos);
  EXPECT_EQ(Tool({"export", name + "@" + r1}, dir_).out, export1);
  EXPECT_EQ(Tool({"diff", name + "@" + r1, name}, dir_).out, "~ \\app: n: dword 1 -> dword 2\n+ \\app: s = string hi\n");
  ToolRun write = Tool({"set", name + "@" + r1, "app", "n", "dword", "9"}, dir_);
  EXPECT_EQ(write.rc, kExitStorage) << write.err;
  EXPECT_NE(write.err.find("ERR_STORE_PERMISSION"), std::string::npos) << write.err;
  EXPECT_EQ(velreg::ReadStore(name), now);
  // The web editor on a past version reads only: --writable is refused up
  // front instead of serving a page whose every edit would fail.
  ToolRun serve = Tool({"serve", name + "@" + r1, "--writable"}, dir_);
  EXPECT_EQ(serve.rc, 64) << serve.err;
  EXPECT_NE(serve.err.find("names a past version, which reads only"), std::string::npos) << serve.err;

  ToolRun log = Tool({"log", name, "--json"}, dir_);
  ASSERT_EQ(log.rc, 0) << log.err;
  const auto doc = nlohmann::json::parse(log.out);
  std::vector<std::string> revisions, changes;
  for (const auto& v : doc) {
    revisions.push_back(std::to_string(v["revision"].get<int64_t>()));
    std::string c;
    if (v.contains("differences") && v["differences"].is_array())
      for (const auto& d : v["differences"]) c += d["change"].get<std::string>() + " " + d.value("value", "") + ";";
    changes.push_back(c);
  }
  ASSERT_EQ(revisions.size(), 4u) << log.out;  // three edits and the creation
  EXPECT_EQ(std::vector<std::string>(revisions.begin(), revisions.begin() + 3), (std::vector<std::string>{r3, r2, r1}));
  EXPECT_EQ(changes[0], "added s;");
  EXPECT_EQ(changes[1], "changed n;");

  if (::access("/usr/bin/etcdctl", X_OK) != 0) GTEST_SKIP() << "no etcdctl to compact with";
  ASSERT_EQ(std::system(("ETCDCTL_API=3 timeout 10 /usr/bin/etcdctl --endpoints=" + server_->Endpoint() + " compact " + r3 +
                         " >/dev/null")
                            .c_str()),
            0);
  ToolRun gone = Tool({"get", name + "@" + r1, "app", "n"}, dir_);
  EXPECT_NE(gone.rc, 0);
  EXPECT_NE(gone.err.find("ERR_STORE_COMPACTED"), std::string::npos) << gone.err;
  EXPECT_EQ(gone.out, "");
  ToolRun kept = Tool({"log", name, "--json"}, dir_);
  EXPECT_EQ(kept.rc, 0) << kept.err;
  EXPECT_EQ(nlohmann::json::parse(kept.out).size(), 1u) << kept.out;
  EXPECT_EQ(Tool({"get", name + "@" + r3, "app", "s"}, dir_).out, "hi\n");
}

TEST_F(Etcd, UnreachableServerFailsWithANamedErrorWithinTheTimeout) {
  // A port nothing listens on, and one that accepts connections but never
  // answers.
  uint16_t silent_port = 0;
  const int silent = LoopbackListener(&silent_port);
  ASSERT_GE(silent, 0);
  const std::string silent_name = "etcd://127.0.0.1:" + std::to_string(silent_port) + "/k?timeout_ms=700";
  const std::string closed_name = "etcd://127.0.0.1:" + std::to_string(velreg_test::FreePort()) + "/k";
  struct Case {
    std::string name, says;
  } cases[] = {{closed_name, "cannot reach etcd"}, {silent_name, "did not answer in time"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    const ToolRun ls = Tool({"ls", c.name}, dir_);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ls.rc, kExitStorage) << ls.err;
    EXPECT_NE(ls.err.find(c.says), std::string::npos) << ls.err;
    EXPECT_NE(ls.err.find("ERR_STORE_IO"), std::string::npos) << ls.err;
    const ToolRun watch = Tool({"watch", c.name, "--timeout", "10"}, dir_);
    EXPECT_EQ(watch.rc, kExitStorage) << watch.err;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
  ::close(silent);
}

// Its own server: killed in the middle of a flush, then restarted.
// A watch open across server restarts reports every version once, in
// order; versions compacted away while it was reconnecting are reported as
// skipped and the current one stands in for them.
TEST(EtcdFaults, WatchAcrossRestartsSeesEachVersionOnceAndGoesOnAfterACompaction) {
  if (!EtcdServer::Installed()) GTEST_SKIP() << "no etcd";
  EtcdServer server;
  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  const hostkit::etcd::Address a = server.Address("w");
  int64_t at = 0;
  std::vector<int64_t> written;
  auto write = [&](uint32_t n) {
    const std::vector<uint8_t> bytes(16, static_cast<uint8_t>(n));
    ASSERT_TRUE(hostkit::etcd::PutIfUnchanged(a, bytes, at, &at).ok());
    written.push_back(at);
  };
  write(1);
  std::mutex m;
  std::vector<int64_t> seen;
  std::vector<std::string> notices;
  std::atomic<bool> stop{false}, started{false};
  velreg::WatchHandlers h;
  h.on_start = [&](const velreg::StoreVersion&) { started = true; };
  h.on_change = [&](const velreg::StoreVersion& v) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(v.revision);
  };
  h.on_notice = [&](const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    notices.push_back(text);
  };
  h.stop = [&] { return stop.load(); };
  h.reconnect_ms = 2000;  // room to restart, write and compact before it reconnects
  std::thread watcher([&] { velreg::WatchStore(server.Name("w"), h); });
  auto wait_for = [&](size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline) {
      {
        std::lock_guard<std::mutex> g(m);
        if (seen.size() >= count) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  write(2);
  write(3);
  wait_for(2);
  // Restarted under the open watch: the versions written meanwhile arrive
  // after it reconnects.
  server.Stop();
  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  write(4);
  write(5);
  wait_for(4);
  std::vector<int64_t> expected(written.begin() + 1, written.end());
  bool compacted = false;
  if (::access("/usr/bin/etcdctl", X_OK) == 0) {
    server.Stop();
    ASSERT_TRUE(server.Start()) << Slurp(server.log());
    write(6);
    write(7);
    ASSERT_EQ(std::system(("ETCDCTL_API=3 timeout 10 /usr/bin/etcdctl --endpoints=" + server.Endpoint() +
                           " compact " + std::to_string(at) + " >/dev/null")
                              .c_str()),
              0);
    compacted = true;
    expected.push_back(written.back());  // 6 was compacted away: 7 stands in
    wait_for(expected.size());
    write(8);
    expected.push_back(written.back());
    wait_for(expected.size());
  }
  stop = true;
  watcher.join();
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(seen, expected);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]) << "revision repeated or out of order";
  if (compacted) {
    bool said = false;
    for (const auto& n : notices) said |= n.find("compacted") != std::string::npos;
    EXPECT_TRUE(said) << "the compaction went unreported";
  }
}

TEST(EtcdFaults, ServerKilledDuringAFlushKeepsThePreviousImageAndARestartKeepsIt) {
  if (!EtcdServer::Installed()) GTEST_SKIP() << "no etcd";
  EtcdServer server;
  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  const std::string name = server.Name("cfg", "timeout_ms=5000");
  {
    auto r = Create(name);
    r.root().set("version", D(1));
    r.flush(true);
  }
  const std::vector<uint8_t> v1 = velreg::ReadStore(name);

  // A clean restart keeps the image.
  server.Stop();
  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  EXPECT_EQ(velreg::ReadStore(name), v1);

  auto r = Open(name);
  r.root().set("version", D(2));
  // The server stops answering with the flush on its way, and dies.
  server.Pause();
  std::string error;
  uint32_t code = 0;
  std::thread flusher([&] {
    try {
      r.flush(true);
    } catch (const velreg::Error& e) {
      code = e.code();
      error = e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.Kill();
  flusher.join();
  EXPECT_EQ(code, hostkit::kHostErrStoreIo) << error;
  EXPECT_NE(error.find("etcd at 127.0.0.1:"), std::string::npos) << error;

  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  EXPECT_EQ(velreg::ReadStore(name), v1);
  // The change is still in memory and reaches the server once it is back.
  r.flush(true);
  auto check = Open(name);
  EXPECT_EQ(Dword(check, "version"), 2u);
}

// A child process with its standard output and error read through pipes.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      std::vector<std::string> copy = args;
      std::vector<char*> argv;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
  }

  // Reads until `text` has appeared in standard output (or error), or the
  // time is up; true when it appeared.
  bool WaitFor(const std::string& text, bool in_err = false, int seconds = 15) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while ((in_err ? err_ : out_).find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      if (!Pump(100)) return (in_err ? err_ : out_).find(text) != std::string::npos;
    }
    return true;
  }
  // Waits (bounded) for the exit; its exit code, or -1.
  int Wait(int seconds = 15) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (Clock::now() < deadline) {
      Pump(50);
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        while (Pump(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Reads what is there within `ms`; false once both pipes are closed.
  bool Pump(int ms) {
    pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(p, 2, ms) <= 0) return out_fd_ >= 0 || err_fd_ >= 0;
    char buf[4096];
    bool open = false;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd_ : err_fd_;
      if (fd < 0) continue;
      if (p[i].revents & (POLLIN | POLLHUP)) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
        if (n == 0) {
          ::close(fd);
          fd = -1;
          continue;
        }
      }
      open = true;
    }
    return open;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Writes raw bytes as the store's next version, as another program would.
void WriteRaw(const std::string& store, const std::vector<uint8_t>& bytes) {
  if (velreg::IsRemoteStoreName(store)) {
    hostkit::etcd::Address a;
    std::string why;
    ASSERT_TRUE(hostkit::etcd::ParseName(store, &a, &why)) << why;
    hostkit::etcd::Version v;
    ASSERT_TRUE(hostkit::etcd::Get(a, &v).ok());
    ASSERT_TRUE(hostkit::etcd::PutIfUnchanged(a, bytes, v.mod_revision, nullptr).ok());
    return;
  }
  const std::string tmp = store + ".new";
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  fs::rename(tmp, store);
}

class EtcdWatch : public Etcd, public ::testing::WithParamInterface<bool> {
 protected:
  // An etcd key or an image file in the test's folder.
  std::string Store() {
    return GetParam() ? server_->Name(Key()) : (dir_ / "watched.vreg").string();
  }
};

TEST_P(EtcdWatch, SeesEachChangeFromAnotherProcessAndGoesOnAfterADamagedVersion) {
  const std::string store = Store();
  ASSERT_EQ(Tool({"create", store}, dir_).rc, 0);
  Child watch({VELREG_CLI_PATH, "watch", store, "--count", "4", "--timeout", "30"});
  ASSERT_TRUE(watch.WaitFor("velreg watch: watching", /*in_err=*/true)) << watch.err();

  // Each change waits until the previous one was seen: a file is read when
  // its directory reports the rename, so quicker writes may arrive together.
  ASSERT_EQ(Tool({"set", store, "", "a", "dword", "1"}, dir_).rc, 0);
  ASSERT_TRUE(watch.WaitFor("+ \\: a = dword 1")) << watch.out() << watch.err();
  ASSERT_EQ(Tool({"set", "-c", store, "net", "port", "word", "8443"}, dir_).rc, 0);
  ASSERT_TRUE(watch.WaitFor("+ \\net")) << watch.out();

  // A damaged version is reported; the next one is compared with the last
  // intact one.
  std::vector<uint8_t> good = velreg::ReadStore(store);
  std::vector<uint8_t> bad = good;
  bad[bad.size() / 2] ^= 0x55;
  WriteRaw(store, bad);
  ASSERT_TRUE(watch.WaitFor(": damaged: ")) << watch.out();
  {
    velreg::OpenOptions o;
    o.writable = true;
    auto r = velreg::Registry::FromImage(good, o);
    r.root().set("a", D(2));
    good = r.image();
  }
  WriteRaw(store, good);
  EXPECT_EQ(watch.Wait(), 0) << watch.err();
  const std::string& out = watch.out();
  EXPECT_NE(out.find("~ \\: a: dword 1 -> dword 2"), std::string::npos) << out;
  EXPECT_EQ(out.find("- \\net"), std::string::npos) << "compared with the damaged version: " << out;
  const char* label = GetParam() ? "== revision " : "== change ";
  size_t versions = 0;
  for (size_t at = out.find(label); at != std::string::npos; at = out.find(label, at + 1)) ++versions;
  EXPECT_EQ(versions, 4u) << out;
}

TEST_P(EtcdWatch, AKeysWatchShowsNothingOfChangesOutsideIt) {
  const std::string store = Store();
  ASSERT_EQ(Tool({"create", "-f", store}, dir_).rc, 0);
  ASSERT_EQ(Tool({"mkkey", store, "app", "other"}, dir_).rc, 0);
  Child watch({VELREG_CLI_PATH, "watch", store, "app", "--count", "1", "--timeout", "30"});
  ASSERT_TRUE(watch.WaitFor("velreg watch: watching", /*in_err=*/true)) << watch.err();
  ASSERT_EQ(Tool({"set", store, "other", "x", "dword", "1"}, dir_).rc, 0);
  ASSERT_EQ(Tool({"set", store, "", "top", "dword", "1"}, dir_).rc, 0);
  ASSERT_EQ(Tool({"set", store, "app", "port", "word", "8443"}, dir_).rc, 0);
  EXPECT_EQ(watch.Wait(), 0) << watch.err();
  // One version printed, the one that changed the watched key.
  const std::string& out = watch.out();
  EXPECT_EQ(out.find("== "), out.rfind("== ")) << out;
  EXPECT_NE(out.find("+ \\: port = word 8443"), std::string::npos) << out;
  EXPECT_EQ(out.find("top"), std::string::npos) << out;
}

TEST_P(EtcdWatch, EndsCleanlyOnSigintAndSigterm) {
  const std::string store = Store();
  ASSERT_EQ(Tool({"create", "-f", store}, dir_).rc, 0);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Child watch({VELREG_CLI_PATH, "watch", store, "--json"});
    ASSERT_TRUE(watch.WaitFor("velreg watch: watching", true)) << watch.err();
    ASSERT_EQ(Tool({"set", store, "", "n", "dword", std::to_string(sig)}, dir_).rc, 0);
    ASSERT_TRUE(watch.WaitFor("\"differences\":[{\"change\":\"added\",\"key\":\"\",\"value\":\"n\"")) << watch.out();
    const auto start = Clock::now();
    watch.Signal(sig);
    EXPECT_EQ(watch.Wait(5), 0) << watch.err();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    ASSERT_EQ(Tool({"rm", store, "", "n"}, dir_).rc, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, EtcdWatch, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "EtcdKey" : "File"; });

}  // namespace
