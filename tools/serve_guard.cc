/*
 * Runs a thread that lists the process's open descriptors every kPeriod, picks out the connections
 * on the server's port and shuts down those past the bounds of their phase. Request handlers
 * report phase changes through Set, and Check applies them. The two sides meet only in conns_,
 * which m_ guards and whose keys are the peer's address and port as text.
 */
#include "tools/serve_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velreg::tool {
namespace {

std::string PeerKey(const std::string& addr, int port) { return addr + " " + std::to_string(port); }

// The peer of a connected socket whose local port is `port`, as the
// requests name it; empty for any other descriptor.
std::string ServerPeer(int fd, int port) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) return "";
  int local_port = -1;
  if (local.ss_family == AF_INET) local_port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  if (local.ss_family == AF_INET6) local_port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local_port != port) return "";
  // A listening socket has the same local port but no peer, so it drops out here.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &p->sin_addr, text, sizeof text);
    return PeerKey(text, ntohs(p->sin_port));
  }
  if (peer.ss_family == AF_INET6) {
    const auto* p = reinterpret_cast<sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &p->sin6_addr, text, sizeof text);
    return PeerKey(text, ntohs(p->sin6_port));
  }
  return "";
}

uint64_t BytesReceived(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  // The kernel may fill in less of the structure than the header declares. The count is then 0,
  // and the time bounds still work.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  return info.tcpi_bytes_received;
}

}  // namespace

// thread_ is the last member declared, so the state Run uses exists before the thread starts.
ConnectionGuard::ConnectionGuard(int port) : port_(port), thread_([this] { Run(); }) {}

ConnectionGuard::~ConnectionGuard() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ConnectionGuard::Set(const std::string& addr, int port, Phase phase) {
  std::lock_guard<std::mutex> lock(m_);
  Conn& c = conns_[PeerKey(addr, port)];
  c.phase = phase;
  c.since = Clock::now();
  // No descriptor is known here, so the next check takes the byte count as the new base. If that
  // reads 5000, only bytes beyond 5000 count towards kHeadBytes.
  c.rebase = true;
}

void ConnectionGuard::HeadRead(const std::string& addr, int port, bool body_follows) {
  Set(addr, port, body_follows ? Phase::kBody : Phase::kBusy);
}
void ConnectionGuard::Busy(const std::string& addr, int port) { Set(addr, port, Phase::kBusy); }
// Waiting for the next request counts as head time, so a connection left idle longer than
// kHeadTime is shut down.
void ConnectionGuard::Answered(const std::string& addr, int port) { Set(addr, port, Phase::kHead); }

void ConnectionGuard::Run() {
  std::unique_lock<std::mutex> lock(m_);
  while (!stop_) {
    // Check locks m_ itself, and a std::mutex must not be locked twice by one thread.
    lock.unlock();
    Check();
    lock.lock();
    wake_.wait_for(lock, kPeriod, [this] { return stop_; });
  }
}

void ConnectionGuard::Check() {
  // Descriptors are looked at through a duplicate: one closed and reused
  // meanwhile names another peer and is left alone.
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      // Skips "." and "..", which are not numbers, and the descriptor of this directory listing.
      if (end != e->d_name && *end == '\0' && fd != ::dirfd(d)) fds.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
  }
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(m_);
  // Each entry is counted as missed first; finding its socket below sets the count back to 0.
  for (auto& [key, c] : conns_) ++c.missed;
  for (int fd : fds) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) continue;
    const std::string key = ServerPeer(dup, port_);
    if (!key.empty()) {
      auto [it, fresh] = conns_.try_emplace(key);
      Conn& c = it->second;
      if (fresh) {  // found before any request on it: all it received is head
        c.since = now;
        c.rebase = false;
      }
      c.missed = 0;
      const uint64_t bytes = BytesReceived(dup);
      if (c.rebase) {
        c.base_bytes = bytes;
        c.rebase = false;
      }
      // kBusy appears in neither test, so a running handler has no bound. If Set ran after `now`
      // was taken, the difference is negative and does not exceed the limit.
      const bool over = (c.phase == Phase::kHead && (now - c.since > kHeadTime || bytes - c.base_bytes > kHeadBytes)) ||
                        (c.phase == Phase::kBody && now - c.since > kBodyTime);
      // shutdown acts on the connection itself, so it works through the duplicate, and the
      // server's own descriptor stays open for the server to close.
      if (over) {
        ::shutdown(dup, SHUT_RDWR);
        conns_.erase(it);
      }
    }
    ::close(dup);
  }
  // A connection gone for two checks in a row is forgotten; one reported by
  // a handler but not found yet gets that long to appear.
  for (auto it = conns_.begin(); it != conns_.end();) it = it->second.missed >= 2 ? conns_.erase(it) : std::next(it);
}

}  // namespace velreg::tool
