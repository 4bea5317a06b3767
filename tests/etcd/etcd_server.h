// A real etcd server for the tests: started on 127.0.0.1 on free ports with
// a data folder of its own, stopped (and its folder removed) when the object
// goes. Kill, pause and restart on the same ports and data serve the fault
// tests. Every wait is bounded.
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
  explicit EtcdServer(std::vector<std::string> extra_args = {}) : extra_(std::move(extra_args)) {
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

  // Starts the server and waits (up to 20 s) until it answers; false when it
  // did not come up (the log is in log()).
  bool Start() {
    const std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
    const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
    std::vector<std::string> args = {kEtcdBinary,
                                     "--name", "t",
                                     "--data-dir", (dir_ / "data").string(),
                                     "--listen-client-urls", client,
                                     "--advertise-client-urls", client,
                                     "--listen-peer-urls", peer,
                                     "--initial-advertise-peer-urls", peer,
                                     "--initial-cluster", "t=" + peer,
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
    if (pid_ < 0) return false;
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
    return "etcd://127.0.0.1:" + std::to_string(client_port_) + "/" + key + (options.empty() ? "" : "?" + options);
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
  std::filesystem::path dir_;
  uint16_t client_port_ = 0, peer_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace velreg_test

#endif  // VELREG_TESTS_ETCD_ETCD_SERVER_H
