// etcd over TLS and with authentication, against real servers the tests
// start: certificates made here with openssl are verified (a wrong CA, a
// wrong host name or a missing client certificate is ERR_STORE_TLS, never
// plain http), and users whose roles allow reading but not writing read and
// are refused writes by name, with the image unchanged and the password in
// no message.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/velreg.h"
#include "etcd_server.h"
#include "etcd_tool.h"
#include "hostkit/hostkit.h"

namespace {

using namespace velreg_test;

constexpr char kEtcdctl[] = "/usr/bin/etcdctl";

// A folder of its own for one test, removed at the end.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& what)
      : path(fs::temp_directory_path() / ("velreg_" + what + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool Run(const std::string& command) { return std::system(("timeout 30 " + command + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and, signed by it, a server certificate for 127.0.0.1 only and a
// client certificate; a second CA that signed nothing of these.
bool MakeCertificates(const fs::path& d) {
  const std::string dir = Quote(d.string());
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto sign = [&](const std::string& name, const std::string& subject, const std::string& ext) {
    return Run("openssl req " + key + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
               ".csr -subj " + subject) &&
           Run("sh -c " + Quote("printf '" + ext + "\\n' > " + dir + "/" + name + ".ext")) &&
           Run("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " + dir +
               "/ca.key -CAcreateserial -out " + dir + "/" + name + ".pem -extfile " + dir + "/" + name + ".ext");
  };
  return Run("openssl req -x509 -days 2 " + key + " -keyout " + dir + "/ca.key -out " + dir +
             "/ca.pem -subj /CN=velreg-test-ca") &&
         Run("openssl req -x509 -days 2 " + key + " -keyout " + dir + "/other-ca.key -out " + dir +
             "/other-ca.pem -subj /CN=velreg-other-ca") &&
         sign("server", "/CN=etcd-test", "subjectAltName=IP:127.0.0.1") &&
         sign("client", "/CN=velreg-client", "extendedKeyUsage=clientAuth");
}

TEST(EtcdTls, CertificatesAreVerifiedAndAFailureIsNamedNeverPlainHttp) {
  if (!EtcdServer::Installed()) GTEST_SKIP() << "no " << kEtcdBinary;
  TempDir t("etcd_tls");
  ASSERT_TRUE(MakeCertificates(t.path)) << "openssl could not make the test certificates";
  const std::string d = t.path.string();
  const std::string client = "ca_file=" + d + "/ca.pem&cert_file=" + d + "/client.pem&key_file=" + d + "/client.key";
  EtcdServer server({"--client-cert-auth", "--trusted-ca-file", d + "/ca.pem"});
  server.UseTls(d + "/server.pem", d + "/server.key", client);
  ASSERT_TRUE(server.Start()) << Slurp(server.log());

  const std::string name = server.Name("app");
  ASSERT_EQ(Tool({"create", name}, t.path).rc, 0);
  ToolRun set = Tool({"set", name, "db", "host", "string", "db1.internal", "-c"}, t.path);
  ASSERT_EQ(set.rc, 0) << set.err;
  ToolRun get = Tool({"get", name, "db", "host"}, t.path);
  EXPECT_EQ(get.rc, 0) << get.err;
  EXPECT_EQ(get.out, "db1.internal\n");
  const std::vector<uint8_t> image = velreg::ReadStore(name);

  const std::string port = server.Endpoint().substr(server.Endpoint().find(':') + 1);
  const struct {
    const char* what;
    std::string name;
    const char* says;
    uint32_t code = hostkit::kHostErrStoreTls;
  } refused[] = {
      {"a CA that did not sign the server's certificate",
       "etcds://" + server.Endpoint() + "/app?ca_file=" + d + "/other-ca.pem&cert_file=" + d +
           "/client.pem&key_file=" + d + "/client.key",
       "certificate"},
      {"a host name the certificate does not name", "etcds://localhost:" + port + "/app?" + client, "certificate"},
      // The server drops the connection after the handshake (TLS 1.3).
      {"no client certificate for a server that asks for one",
       "etcds://" + server.Endpoint() + "/app?ca_file=" + d + "/ca.pem", "client certificate", hostkit::kHostErrStoreIo},
      {"a CA file that does not exist", "etcds://" + server.Endpoint() + "/app?ca_file=" + d + "/missing.pem", "ca_file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    try {
      velreg::ReadStore(c.name);
      ADD_FAILURE() << "read through " << c.name;
    } catch (const velreg::StorageError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    ToolRun r = Tool({"set", c.name, "db", "host", "string", "evil"}, t.path);
    EXPECT_EQ(r.rc, kExitStorage) << r.err;
    EXPECT_NE(r.err.find(velreg::ResultName(c.code)), std::string::npos) << r.err;
  }
  // A plain-http name reaches the https server and is refused: nothing is
  // read or written in the clear.
  ToolRun plain = Tool({"get", "etcd://" + server.Endpoint() + "/app", "db", "host"}, t.path);
  EXPECT_NE(plain.rc, 0);
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(velreg::ReadStore(name), image);
}

// etcdctl against `endpoint` as root (the test's own throwaway password).
bool Etcdctl(const std::string& endpoint, const std::string& args, bool as_root = true) {
  return Run(std::string("env ETCDCTL_API=3 ") + kEtcdctl + " --endpoints=" + endpoint +
             (as_root ? " --user=root:root-pw " : " ") + args);
}

TEST(EtcdAuth, AReaderReadsAndIsRefusedWritesByNameTheImageUnchangedAndNoPasswordShown) {
  if (!EtcdServer::Installed()) GTEST_SKIP() << "no " << kEtcdBinary;
  if (::access(kEtcdctl, X_OK) != 0) GTEST_SKIP() << "no " << kEtcdctl << " (scripts/setup.sh installs etcd-client)";
  TempDir t("etcd_auth");
  // Tokens live one second, so the renewal of an expired one is seen.
  EtcdServer server({"--auth-token-ttl", "1"});
  ASSERT_TRUE(server.Start()) << Slurp(server.log());
  const std::string ep = server.Endpoint();
  ASSERT_TRUE(Etcdctl(ep, "user add root --new-user-password=root-pw", false));
  ASSERT_TRUE(Etcdctl(ep, "role add root", false));
  ASSERT_TRUE(Etcdctl(ep, "user grant-role root root", false));
  for (const char* cmd : {"role add reader", "role grant-permission reader read app", "role add writer",
                          "role grant-permission writer readwrite app", "user add reader --new-user-password=r-Pw.1",
                          "user grant-role reader reader", "user add writer --new-user-password=w-Pw.2",
                          "user grant-role writer writer"})
    ASSERT_TRUE(Etcdctl(ep, cmd, false)) << cmd;
  ASSERT_TRUE(Etcdctl(ep, "auth enable", false));

  const std::string writer = server.Name("app", "user=writer&password_env=VELREG_TEST_WRITER_PW");
  const std::string pw_file = (t.path / "reader.pw").string();
  std::ofstream(pw_file) << "r-Pw.1\n";
  const std::string reader = server.Name("app", "user=reader&password_file=" + pw_file);
  ::setenv("VELREG_TEST_WRITER_PW", "w-Pw.2", 1);

  std::string all_err;
  auto tool = [&](const std::vector<std::string>& args) {
    ToolRun r = Tool(args, t.path);
    all_err += r.err;
    return r;
  };
  ASSERT_EQ(tool({"create", writer}).rc, 0) << all_err;
  ASSERT_EQ(tool({"set", writer, "db", "port", "dword", "5432", "-c"}).rc, 0) << all_err;
  const std::vector<uint8_t> image = velreg::ReadStore(writer);

  ToolRun got = tool({"get", reader, "db", "port"});
  EXPECT_EQ(got.rc, 0) << got.err;
  EXPECT_EQ(got.out, "5432\n");
  ToolRun refused = tool({"set", reader, "db", "port", "dword", "1"});
  EXPECT_EQ(refused.rc, kExitStorage) << refused.err;
  EXPECT_NE(refused.err.find("ERR_STORE_PERMISSION"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("user 'reader'"), std::string::npos) << refused.err;
  try {
    velreg::Update(reader, [](velreg::Registry& r) { r.root().set("x", D(1)); });
    ADD_FAILURE() << "the reader's write landed";
  } catch (const velreg::StorageError& e) {
    EXPECT_EQ(e.code(), hostkit::kHostErrStorePermission) << e.what();
  }
  EXPECT_EQ(velreg::ReadStore(writer), image);

  // Wrong or missing credentials are refused by name too.
  ::setenv("VELREG_TEST_BAD_PW", "not-it", 1);
  const struct {
    std::string name;
    const char* says;
  } bad[] = {
      {server.Name("app", "user=writer&password_env=VELREG_TEST_BAD_PW"), "refused user 'writer'"},
      {server.Name("app", "user=writer&password_env=VELREG_TEST_UNSET_PW"), "VELREG_TEST_UNSET_PW is not set"},
      {server.Name("app", "user=reader&password_file=" + (t.path / "none").string()), "password file"},
      {server.Name("app"), "name the user"},
  };
  for (const auto& c : bad) {
    ToolRun r = tool({"get", c.name, "db", "port"});
    EXPECT_EQ(r.rc, kExitStorage) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("ERR_STORE_PERMISSION"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }

  // A token that expired is renewed: this process's token is older than
  // its one-second life by the second read.
  EXPECT_EQ(velreg::ReadStore(writer), image);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(velreg::Update(writer, [](velreg::Registry& r) { r.root().open("db").set("port", D(6543)); }), 1u);
  EXPECT_EQ(Tool({"get", reader, "db", "port"}, t.path).out, "6543\n");

  for (const char* secret : {"r-Pw.1", "w-Pw.2", "not-it", "root-pw"})
    EXPECT_EQ(all_err.find(secret), std::string::npos) << "a password reached a message:\n" << all_err;
}

// A server in front of the endpoint that answers every request with the
// request itself (an echo service, a misconfigured proxy): the password it
// echoes back reaches no message.
TEST(EtcdAuth, AnAnswerThatEchoesTheRequestDoesNotShowThePassword) {
  uint16_t port = 0;
  const int listener = LoopbackListener(&port);
  ASSERT_GE(listener, 0);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) continue;
      std::string request;
      char buf[4096];
      for (int i = 0; i < 50; ++i) {  // the head and a short body, or 5 s
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) {
          if (request.find("\r\n\r\n") != std::string::npos) break;
          continue;
        }
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      const std::string body = request.substr(request.find("\r\n\r\n") + 4);
      const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nConnection: close\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  ::setenv("VELREG_TEST_ECHO_PW", "Echo\"pw-7", 1);
  const std::string name = "etcd://127.0.0.1:" + std::to_string(port) +
                           "/app?user=u&password_env=VELREG_TEST_ECHO_PW&timeout_ms=2000";
  std::string shown;
  try {
    velreg::ReadStore(name);
    ADD_FAILURE() << "read through an echo";
  } catch (const velreg::Error& e) {
    shown = e.what();
  }
  TempDir t("etcd_echo");
  shown += Tool({"get", name, "k", "v"}, t.path).err;
  stop = true;
  echo.join();
  ::close(listener);
  EXPECT_NE(shown.find("user 'u'"), std::string::npos) << shown;
  for (const char* secret : {"Echo\"pw-7", "Echo\\\"pw-7", "pw-7"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << "the password reached a message:\n" << shown;
}

}  // namespace
