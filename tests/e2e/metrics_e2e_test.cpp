// The metrics file of a running node, end to end: the real vantor-server
// serves ranges to vantor-testpeer processes inside the test's private
// network namespace, and every page it leaves on disk parses while its
// figures (served bytes, peers, data sessions, refusals) move; a stop leaves
// a last page. The file's path comes from the environment when set.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/node.h"
#include "testutil/process.h"
#include "testutil/prom_text.h"

namespace vantor {
namespace {

using test::PromText;

const uint64_t kNodeUid = 4242;

bool AnyPage(const PromText&) { return true; }

class MetricsE2eTest : public ::testing::Test {
 protected:
  // Logged in before: the node answers requests addressed to its uid.
  std::string StartNode() {
    return node_.StartServing(kNodeUid, {{"/v/small.mp4", small_}, {"/v/big.mp4", big_}});
  }

  const std::string small_ = test::RandomBytes(70000, 1);
  const std::string big_ = test::RandomBytes(2 * 1024 * 1024, 2);
  test::Node node_;
};

TEST_F(MetricsE2eTest, FiguresMoveAsTheNodeServesAndAStopLeavesALastPage) {
  ASSERT_EQ("", StartNode());
  const std::string path = node_.MetricsPath();  // beside the state file
  PromText page;
  ASSERT_EQ("", node_.WaitForMetrics(10000, AnyPage, &page));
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
  const std::string whole = "--range=0-" + std::to_string(small_.size() - 1);
  test::PeerRun run = test::RunTestPeer(kNodeUid, {"--uid=7001", "--keyid=/v/small.mp4", whole});
  ASSERT_EQ(0, run.rc) << run.out;
  run = test::RunTestPeer(kNodeUid, {"--uid=7002", "--keyid=/v/none.mp4", "--range=0-9", "--timeout=10000"});
  EXPECT_EQ(2, run.rc) << run.out;
  // Two peers that hold their sessions open while the next pages are
  // written: they never read, and send a copy of their request every 50 ms
  // for 30 s, so the node keeps hearing from them.
  test::Process holders;
  ASSERT_TRUE(holders.Start({"--node-uid=" + std::to_string(kNodeUid), "--uid=7100", "--peers=2",
                             "--keyid=/v/big.mp4", "--range=0-262143", "--stall", "--repeat=600",
                             "--timeout=30000"},
                            test::BinaryPath("tools/testpeer/vantor-testpeer")));
  const double small_size = static_cast<double>(small_.size());
  // The node rewrites the page every 10 s.
  ASSERT_EQ("", node_.WaitForMetrics(25000,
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

  holders.Stop();
  EXPECT_EQ(0, node_.Stop(20000)) << node_.Stdout();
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
  node_.SetEnv("VANTOR_METRICS_FILE", dir + "/node.prom");
  ASSERT_EQ("", StartNode());
  PromText page;
  ASSERT_EQ("", test::WaitForPage(dir + "/node.prom", 10000, AnyPage, &page));
  EXPECT_EQ(100.0 * 1048576, page.Value("vantor_cache_limit_bytes"));
  EXPECT_FALSE(test::Exists(node_.MetricsPath()));
  EXPECT_EQ(0, node_.Stop(20000));
}

}  // namespace
}  // namespace vantor
