// A store name listing the three members of a real etcd cluster the tests
// start on 127.0.0.1: every member holds the same image, a stopped member
// is passed over within the timeout, a leader killed while writers flush
// leaves every write landed once or failed by name and the image whole, and
// a cluster without quorum fails by name within the timeout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/velreg.h"
#include "etcd_server.h"
#include "etcd_tool.h"
#include "hostkit/etcd.h"
#include "hostkit/hostkit.h"

namespace {

using namespace velreg_test;
using Clock = std::chrono::steady_clock;

// Quick elections, so a killed leader is replaced in well under a second.
const std::vector<std::string> kFastElections = {"--heartbeat-interval", "50", "--election-timeout", "500"};
// Each member is given this long per request before the next is asked.
constexpr char kTimeouts[] = "timeout_ms=1500&connect_timeout_ms=500";

class EtcdCluster3 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!EtcdServer::Installed()) GTEST_SKIP() << "no " << kEtcdBinary;
    cluster_ = std::make_unique<EtcdCluster>(3, kFastElections);
    ASSERT_TRUE(cluster_->Start()) << Slurp((*cluster_)[0].log());
    dir_ = fs::temp_directory_path() / ("velreg_etcd_cluster_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    cluster_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The member that leads now, from etcdctl's status of each; -1 when
  // etcdctl is missing or none says it leads.
  int Leader() {
    for (size_t i = 0; i < cluster_->size(); ++i) {
      const fs::path out = dir_ / "status.json";
      const std::string cmd = "ETCDCTL_API=3 timeout 10 /usr/bin/etcdctl --endpoints=" + (*cluster_)[i].Endpoint() +
                              " endpoint status -w json >" + Quote(out.string()) + " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) continue;
      auto j = nlohmann::json::parse(Slurp(out), nullptr, false);
      if (!j.is_array() || j.empty()) continue;
      const auto& st = j[0]["Status"];
      if (st.is_object() && st["header"]["member_id"] == st["leader"]) return static_cast<int>(i);
    }
    return -1;
  }

  std::unique_ptr<EtcdCluster> cluster_;
  fs::path dir_;
};

TEST_F(EtcdCluster3, EveryMemberHoldsTheSameImage) {
  const std::string name = cluster_->Name("app", kTimeouts);
  ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
  ASSERT_EQ(Tool({"set", name, "db", "host", "string", "db1.internal", "-c"}, dir_).rc, 0);
  const std::vector<uint8_t> image = velreg::ReadStore(name);
  for (size_t i = 0; i < cluster_->size(); ++i) {
    EXPECT_EQ(velreg::ReadStore((*cluster_)[i].Name("app")), image) << "member " << i;
    EXPECT_EQ(Tool({"get", (*cluster_)[i].Name("app"), "db", "host"}, dir_).out, "db1.internal\n");
  }
}

TEST_F(EtcdCluster3, AStoppedMemberIsPassedOverWithinTheTimeout) {
  const std::string name = cluster_->Name("app", kTimeouts);
  ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
  // The first member named stops answering but keeps its connections open.
  (*cluster_)[0].Pause();
  for (int i = 0; i < 2; ++i) {
    const auto start = Clock::now();
    ToolRun r = Tool({"set", name, "", "v" + std::to_string(i), "dword", std::to_string(i)}, dir_);
    EXPECT_EQ(r.rc, 0) << r.err;
    // One timeout at the stopped member for the read, at most one more for
    // the write, then the others answer.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2 * 1500 + 2000));
  }
  ToolRun r = Tool({"ls", name}, dir_);
  EXPECT_EQ(r.rc, 0) << r.err;
  for (int i = 0; i < 2; ++i) EXPECT_NE(r.out.find("v" + std::to_string(i)), std::string::npos) << r.out;
  (*cluster_)[0].Stop();
}

TEST_F(EtcdCluster3, LeaderKilledDuringFlushesEachWriteLandsOnceOrFailsByName) {
  const std::string name = cluster_->Name("app", kTimeouts);
  {
    auto r = Create(name);
    r.root().set("n", D(0));
    // Some bulk that does not compress, so that a flush takes long enough
    // to be cut.
    uint32_t x = 1;
    for (int part = 0; part < 5; ++part) {
      std::vector<uint8_t> bulk(60000);
      for (auto& b : bulk) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
      r.root().set("bulk" + std::to_string(part), velreg::Value::Bytes(std::move(bulk)));
    }
    r.flush(true);
  }
  const int leader = Leader();
  std::atomic<bool> done{false};
  std::vector<uint32_t> landed;
  std::vector<std::string> failures;
  std::thread writer([&] {
    for (uint32_t i = 1; i <= 40 && !done; ++i) {
      try {
        velreg::Update(name, [&](velreg::Registry& r) { r.root().set("n", D(i)); });
        landed.push_back(i);
      } catch (const velreg::Error& e) {
        failures.push_back(e.code_name() + ": " + e.what());
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  (*cluster_)[leader >= 0 ? static_cast<size_t>(leader) : 0].Kill();
  writer.join();
  done = true;

  for (const auto& f : failures)
    EXPECT_TRUE(f.rfind("ERR_STORE_IO", 0) == 0 || f.rfind("ERR_STORE_CONFLICT", 0) == 0) << f;
  ASSERT_FALSE(landed.empty());
  // Every version the cluster kept loads, and no write is there twice.
  std::vector<hostkit::etcd::Version> history;
  bool truncated = false;
  hostkit::etcd::Address a;
  std::string why;
  ASSERT_TRUE(hostkit::etcd::ParseName(name, &a, &why)) << why;
  ASSERT_TRUE(hostkit::etcd::History(a, 1000, &history, &truncated).ok());
  std::multiset<uint64_t> seen;
  for (const auto& v : history) {
    velreg::Registry r = velreg::Registry::FromImage(v.value);
    seen.insert(r.root().get("n").as_unsigned());
  }
  for (uint64_t n : seen) EXPECT_EQ(seen.count(n), 1u) << "write " << n << " landed twice";
  for (uint32_t n : landed) EXPECT_EQ(seen.count(n), 1u) << "write " << n << " reported landed but is not there";
  auto r = Open(name);
  EXPECT_EQ(Dword(r, "n"), landed.back());
}

TEST_F(EtcdCluster3, WithoutQuorumRequestsFailByNameWithinTheTimeout) {
  const std::string name = cluster_->Name("app", kTimeouts);
  ASSERT_EQ(Tool({"create", name}, dir_).rc, 0);
  (*cluster_)[1].Kill();
  (*cluster_)[2].Kill();
  const auto start = Clock::now();
  ToolRun r = Tool({"set", name, "", "v", "dword", "1"}, dir_);
  EXPECT_EQ(r.rc, kExitStorage) << r.err;
  EXPECT_NE(r.err.find("ERR_STORE_IO"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no member of the etcd cluster"), std::string::npos) << r.err;
  // Each member's timeout at most, never a hang.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3 * 1500 + 3000));
}

}  // namespace
