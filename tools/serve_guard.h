// A bound on what one connection of `velreg serve` may take before its
// request is whole. The HTTP library waits on each read alone, so without
// this a client that trickles a byte now and then (or sends one endless
// header line, which the library buffers whole) holds one of the server's
// threads, or its memory, for as long as it likes.
//
// The guard follows the server's connections among the process's sockets
// (those whose local port is the server's and that have a peer), keyed by
// the peer's address and port as the requests name them, and shuts down a
// connection that spends longer than kHeadTime or receives more than
// kHeadBytes while its request head is read, or longer than kBodyTime while
// a stated body arrives. While a handler runs and its answer is written
// (an event stream included) no bound applies. The handlers report each
// step: HeadRead (headers parsed), Busy (handler began), Answered (answer
// written; the connection may read its next request).
//
// Threads: the calls are safe from any thread; the guard's own thread
// checks the sockets every kPeriod and stops with the guard.
#ifndef VELREG_TOOLS_SERVE_GUARD_H
#define VELREG_TOOLS_SERVE_GUARD_H

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace velreg::tool {

class ConnectionGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kHeadTime = std::chrono::seconds(10);
  static constexpr uint64_t kHeadBytes = 1u << 20;
  static constexpr auto kBodyTime = std::chrono::seconds(60);
  static constexpr auto kPeriod = std::chrono::milliseconds(200);

  explicit ConnectionGuard(int port);
  ~ConnectionGuard();
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;

  // `peer_addr` and `peer_port` as the request names them.
  void HeadRead(const std::string& peer_addr, int peer_port, bool body_follows);
  void Busy(const std::string& peer_addr, int peer_port);
  void Answered(const std::string& peer_addr, int peer_port);

 private:
  enum class Phase { kHead, kBody, kBusy };
  struct Conn {
    Phase phase = Phase::kHead;
    Clock::time_point since;
    uint64_t base_bytes = 0;
    bool rebase = true;  // take base_bytes at the next check
    int missed = 0;      // checks that did not find the socket
  };
  void Set(const std::string& peer_addr, int peer_port, Phase phase);
  void Run();
  void Check();

  int port_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::map<std::string, Conn> conns_;
  std::thread thread_;
};

}  // namespace velreg::tool

#endif  // VELREG_TOOLS_SERVE_GUARD_H
