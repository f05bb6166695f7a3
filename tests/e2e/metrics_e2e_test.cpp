// The metrics file of a running node, end to end: the real vantor-server
// serves ranges to vantor-testpeer processes inside the test's private
// network namespace, and every page it leaves on disk parses while its
// figures (served bytes, peers, data sessions, refusals) move; a stop leaves
// a last page. The file's path comes from the environment when set.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "server_process.h"
#include "testutil/files.h"
#include "testutil/prom_text.h"

namespace vantor {
namespace {

using e2e::BinaryPath;
using e2e::ServerProcess;
using test::PromText;

const uint64_t kNodeUid = 4242;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class MetricsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    small_ = RandomBytes(70000, 1);
    big_ = RandomBytes(2 * 1024 * 1024, 2);
    ASSERT_EQ("", e2e::AddToCache(node_.WorkDir(), "/v/small.mp4", small_));
    ASSERT_EQ("", e2e::AddToCache(node_.WorkDir(), "/v/big.mp4", big_));
    // Logged in before: the node answers requests addressed to this uid.
    std::ofstream ini(node_.WorkDir() + "/user.ini");
    ini << "[*]\nguid=METRICSNODE\nplatform=500201\nnat=0\nouter_ip=\nuid=" << kNodeUid << "\ntoken=t\nhotpush=0\n";
  }

  void StartNode() {
    ASSERT_TRUE(node_.Start({"--path=cache", "--storage_total=100", "--nat=0"}));
    ASSERT_TRUE(node_.WaitForOutput("upload service is running")) << node_.Stdout();
    ASSERT_TRUE(node_.WaitForOutput("total files: ")) << node_.Stdout();
  }

  int RunPeer(std::vector<std::string> args) {
    ServerProcess peer;
    args.insert(args.begin(), "--node-uid=" + std::to_string(kNodeUid));
    const int rc = peer.RunToExit(args, 60000, BinaryPath("tools/testpeer/vantor-testpeer"));
    last_peer_output_ = peer.Stdout() + peer.Stderr();
    return rc;
  }

  std::string small_, big_;
  std::string last_peer_output_;
  ServerProcess node_;
};

TEST_F(MetricsE2eTest, FiguresMoveAsTheNodeServesAndAStopLeavesALastPage) {
  StartNode();
  const std::string path = node_.WorkDir() + "/vantor.prom";  // beside the state file
  PromText page;
  ASSERT_EQ("", test::WaitForPage(path, 10000, [](const PromText&) { return true; }, &page));
  for (const char* name :
       {"vantor_uptime_seconds", "vantor_nat_type", "vantor_tracker_session_state", "vantor_punch_session_state",
        "vantor_cache_files", "vantor_cache_bytes", "vantor_cache_limit_bytes", "vantor_cache_fetched_files_total",
        "vantor_cache_fetch_failures_total", "vantor_cache_evictions_total", "vantor_peers", "vantor_data_sessions",
        "vantor_served_bytes_total", "vantor_refused_requests_total", "vantor_transport_retransmissions_total"}) {
    EXPECT_EQ(1u, page.Families().count(name)) << name;
  }
  EXPECT_EQ(0, page.Value("vantor_served_bytes_total"));
  EXPECT_EQ(0, page.Value("vantor_data_sessions"));
  EXPECT_EQ(0, page.Value("vantor_peers"));
  // The first page may come before the cache is loaded (the store loads it
  // on its own thread); the limit is known from the start.
  EXPECT_EQ(100.0 * 1048576, page.Value("vantor_cache_limit_bytes"));
  EXPECT_EQ(0, page.Value("vantor_nat_type"));
  EXPECT_EQ(0, page.Value("vantor_refused_requests_total", {{"reason", "not_found"}}));

  // One whole file served, one request refused.
  ASSERT_EQ(0, RunPeer({"--uid=7001", "--keyid=/v/small.mp4", "--range=0-" + std::to_string(small_.size() - 1)}))
      << last_peer_output_;
  EXPECT_EQ(2, RunPeer({"--uid=7002", "--keyid=/v/none.mp4", "--range=0-9", "--timeout=10000"})) << last_peer_output_;
  // Two peers that hold their sessions open while the next pages are
  // written: they never read, and send a copy of their request every 50 ms
  // for 30 s, so the node keeps hearing from them.
  ServerProcess holders;
  ASSERT_TRUE(holders.Start({"--node-uid=" + std::to_string(kNodeUid), "--uid=7100", "--peers=2",
                             "--keyid=/v/big.mp4", "--range=0-262143", "--stall", "--repeat=600",
                             "--timeout=30000"},
                            BinaryPath("tools/testpeer/vantor-testpeer")));
  const double small_size = static_cast<double>(small_.size());
  ASSERT_EQ("", test::WaitForPage(path, 25000,
                          [&](const PromText& p) {
                            return p.Value("vantor_served_bytes_total") > small_size &&
                                   p.Value("vantor_data_sessions") >= 2 && p.Value("vantor_peers") >= 4;
                          },
                          &page))
      << test::ReadFile(path);
  EXPECT_EQ(1, page.Value("vantor_refused_requests_total", {{"reason", "not_found"}}));
  EXPECT_EQ(0, page.Value("vantor_refused_requests_total", {{"reason", "bad_request"}}));
  EXPECT_EQ(2, page.Value("vantor_cache_files"));
  EXPECT_EQ(static_cast<double>(small_.size() + big_.size()), page.Value("vantor_cache_bytes"));
  EXPECT_GE(page.Value("vantor_uptime_seconds"), 1);
  const double served = page.Value("vantor_served_bytes_total");

  holders.Signal(SIGTERM);
  holders.WaitExit(10000);
  ASSERT_TRUE(node_.Signal(SIGTERM));
  EXPECT_EQ(0, node_.WaitExit(20000)) << node_.Stdout();
  // The last page is written during the stop and stays.
  const std::string text = test::ReadFile(path);
  ASSERT_EQ("", page.Parse(text)) << text;
  EXPECT_GE(page.Value("vantor_served_bytes_total"), served);
  EXPECT_EQ(1, page.Value("vantor_refused_requests_total", {{"reason", "not_found"}}));
  EXPECT_FALSE(test::Exists(path + ".tmp"));
  EXPECT_TRUE(node_.LogText().find("metrics writer join ok") != std::string::npos);
}

TEST_F(MetricsE2eTest, TheEnvironmentNamesTheFile) {
  const std::string dir = node_.WorkDir() + "/textfile";
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  // The node inherits the test's environment.
  setenv("VANTOR_METRICS_FILE", (dir + "/node.prom").c_str(), 1);
  StartNode();
  unsetenv("VANTOR_METRICS_FILE");
  PromText page;
  ASSERT_EQ("", test::WaitForPage(dir + "/node.prom", 10000, [](const PromText&) { return true; }, &page));
  EXPECT_EQ(100.0 * 1048576, page.Value("vantor_cache_limit_bytes"));
  EXPECT_FALSE(test::Exists(node_.WorkDir() + "/vantor.prom"));
  ASSERT_TRUE(node_.Signal(SIGTERM));
  EXPECT_EQ(0, node_.WaitExit(20000));
}

}  // namespace
}  // namespace vantor
