// A real etcd server for the tests: started on 127.0.0.1 on free ports with
// a data folder of its own, stopped (and its folder removed) when the object
// goes. Kill, pause and restart on the same ports and data serve the fault
// tests; UseTls serves https, and EtcdCluster starts several members of one
// cluster. Every wait is bounded.
#ifndef VELREG_TESTS_ETCD_ETCD_SERVER_H
#define VELREG_TESTS_ETCD_ETCD_SERVER_H

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hostkit/etcd.h"

namespace velreg_test {

inline constexpr char kEtcdBinary[] = "/usr/bin/etcd";

// A port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class EtcdServer {
 public:
  explicit EtcdServer(std::vector<std::string> extra_args = {}, std::string member = "t")
      : extra_(std::move(extra_args)), member_(std::move(member)) {
    static int serial = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("velreg_etcd_" + std::to_string(::getpid()) + "_" + std::to_string(++serial));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    client_port_ = FreePort();
    peer_port_ = FreePort();
  }
  ~EtcdServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  static bool Installed() { return ::access(kEtcdBinary, X_OK) == 0; }

  // Serves clients over https with this certificate and key; `options`
  // (ca_file=..., cert_file=...) go into every name of this server.
  void UseTls(const std::string& cert, const std::string& key, const std::string& options) {
    tls_ = true;
    extra_.insert(extra_.end(), {"--cert-file", cert, "--key-file", key});
    options_ = options;
  }
  // Joins the members of `initial_cluster` (NAME=PEER_URL,...) as member_.
  void JoinCluster(const std::string& initial_cluster) { initial_cluster_ = initial_cluster; }
  std::string PeerUrl() const { return "http://127.0.0.1:" + std::to_string(peer_port_); }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  const std::string& member() const { return member_; }

  // Starts the server and waits (up to 20 s) until it answers; false when it
  // did not come up (the log is in log()). A port found free can be taken by
  // another test's server before etcd binds it: then the server exits at
  // once, and it is started again on other ports, twice at most.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) NewPorts();
      if (Launch() && WaitReady()) return true;
      Stop();
    }
    return false;
  }

  // Other free ports and a fresh data folder, for a start that failed.
  void NewPorts() {
    client_port_ = FreePort();
    peer_port_ = FreePort();
    std::error_code ec;
    std::filesystem::remove_all(dir_ / "data", ec);
  }

  // Starts the process without waiting: members of a cluster answer only
  // once most of them run.
  bool Launch() {
    const std::string client = std::string(tls_ ? "https" : "http") + "://" + Endpoint();
    const std::string peer = PeerUrl();
    std::vector<std::string> args = {kEtcdBinary,
                                     "--name", member_,
                                     "--data-dir", (dir_ / "data").string(),
                                     "--listen-client-urls", client,
                                     "--advertise-client-urls", client,
                                     "--listen-peer-urls", peer,
                                     "--initial-advertise-peer-urls", peer,
                                     "--initial-cluster", initial_cluster_.empty() ? member_ + "=" + peer : initial_cluster_,
                                     "--log-level", "error"};
    args.insert(args.end(), extra_.begin(), extra_.end());
    const std::string log = this->log();
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  bool WaitReady() {
    if (pid_ <= 0) return false;
    hostkit::etcd::Address a = Address("ready-probe");
    a.connect_timeout_ms = 200;
    a.request_timeout_ms = 500;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      hostkit::etcd::Version v;
      if (hostkit::etcd::Get(a, &v).ok()) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // SIGTERM, then SIGKILL when it has not gone within 5 s.
  void Stop() { End(SIGTERM); }
  void Kill() { End(SIGKILL); }
  // Returns once every thread of the server has stopped: a stop signal only
  // takes hold when one of its threads runs, and until then the others may
  // still take requests.
  void Pause() {
    if (pid_ <= 0 || ::kill(pid_, SIGSTOP) != 0) return;
    int status = 0;
    while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
  }

  std::string Name(const std::string& key, const std::string& options = "") const {
    std::string all = options_;
    if (!options.empty()) all += (all.empty() ? "" : "&") + options;
    return std::string(tls_ ? "etcds://" : "etcd://") + Endpoint() + "/" + key + (all.empty() ? "" : "?" + all);
  }
  hostkit::etcd::Address Address(const std::string& key) const {
    hostkit::etcd::Address a;
    std::string why;
    hostkit::etcd::ParseName(Name(key), &a, &why);
    return a;
  }
  std::string log() const { return (dir_ / "etcd.log").string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  void End(int sig) {
    if (pid_ <= 0) return;
    // A paused server must run to see SIGTERM; SIGKILL ends it where it
    // stands, without letting it handle what is waiting on its sockets.
    if (sig != SIGKILL) ::kill(pid_, SIGCONT);
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  std::vector<std::string> extra_;
  std::string member_, initial_cluster_, options_;
  bool tls_ = false;
  std::filesystem::path dir_;
  uint16_t client_port_ = 0, peer_port_ = 0;
  pid_t pid_ = -1;
};

// Members of one etcd cluster on 127.0.0.1, started together.
class EtcdCluster {
 public:
  EtcdCluster(int members, const std::vector<std::string>& extra_args) {
    for (int i = 0; i < members; ++i)
      members_.push_back(std::make_unique<EtcdServer>(extra_args, "m" + std::to_string(i)));
    Join();
  }
  // As EtcdServer::Start, for all members: a member whose port was taken
  // exits, and the whole cluster starts again on other ports.
  bool Start() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt) {
        for (auto& m : members_) m->NewPorts();
        Join();
      }
      if (LaunchAll()) return true;
      for (auto& m : members_) m->Stop();
    }
    return false;
  }
  EtcdServer& operator[](size_t i) { return *members_[i]; }
  size_t size() const { return members_.size(); }
  // A name listing every member, first to last.
  std::string Name(const std::string& key, const std::string& options = "") const {
    std::string list;
    for (const auto& m : members_) list += (list.empty() ? "" : ",") + m->Endpoint();
    return "etcd://" + list + "/" + key + (options.empty() ? "" : "?" + options);
  }

 private:
  void Join() {
    std::string initial;
    for (const auto& m : members_) initial += (initial.empty() ? "" : ",") + m->member() + "=" + m->PeerUrl();
    for (auto& m : members_) m->JoinCluster(initial);
  }
  bool LaunchAll() {
    for (auto& m : members_)
      if (!m->Launch()) return false;
    for (auto& m : members_)
      if (!m->WaitReady()) return false;
    return true;
  }

  std::vector<std::unique_ptr<EtcdServer>> members_;
};

}  // namespace velreg_test

#endif  // VELREG_TESTS_ETCD_ETCD_SERVER_H
