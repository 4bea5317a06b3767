// What the etcd tests share: running the velreg tool (one run, or many at
// once) and opening registries on a store name.
#ifndef VELREG_TESTS_ETCD_ETCD_TOOL_H
#define VELREG_TESTS_ETCD_ETCD_TOOL_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "client/velreg.h"

namespace velreg_test {

namespace fs = std::filesystem;

inline constexpr int kExitStorage = 6, kExitConflict = 7, kExitLimit = 8;

// A socket listening on a free port of 127.0.0.1 (*port), or -1.
inline int LoopbackListener(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(at.sin_port);
  return fd;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct ToolRun {
  int rc;
  std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the velreg tool with `args` (bounded by `timeout` 30 s in the shell).
inline ToolRun Tool(const std::vector<std::string>& args, const fs::path& dir) {
  std::string cmd = "timeout 30 " + Quote(VELREG_CLI_PATH);
  for (const auto& a : args) cmd += " " + Quote(a);
  const fs::path out = dir / ".out", err = dir / ".err";
  cmd += " </dev/null >" + Quote(out.string()) + " 2>" + Quote(err.string());
  const int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
}

inline velreg::Registry Open(const std::string& name) {
  velreg::OpenOptions o;
  o.writable = true;
  return velreg::Registry::OpenFile(name, o);
}

inline velreg::Registry Create(const std::string& name) {
  velreg::OpenOptions o;
  o.writable = true;
  o.create_new = true;
  return velreg::Registry::OpenFile(name, o);
}

inline uint64_t Dword(velreg::Registry& r, const std::string& name) {
  return r.root().get(name).as_unsigned();
}

inline velreg::Value D(uint32_t v) { return velreg::Value::Unsigned(velreg::kTypeDword, v); }

// Starts `writers` tool runs at once, writer i running `command(i)`, and
// waits for all; true when every one exited 0. Their standard error is
// gathered in dir/stderr.
inline bool RaceTool(int writers, const std::function<std::vector<std::string>(int)>& command, const fs::path& dir) {
  std::string script;
  for (int i = 0; i < writers; ++i) {
    script += Quote(VELREG_CLI_PATH);
    for (const auto& a : command(i)) script += " " + Quote(a);
    script += " 2>>" + Quote((dir / "stderr").string()) + " & ";
  }
  script += "fail=0; for j in $(jobs -p); do wait $j || fail=1; done; exit $fail";
  const int status = std::system(("timeout 120 bash -c " + Quote(script)).c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace velreg_test

#endif  // VELREG_TESTS_ETCD_ETCD_TOOL_H
