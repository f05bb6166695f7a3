// vantor-get against serving peers that take ranges and do not serve them:
// one slow after its header, one that sends its header and closes, one that
// sends its header and then nothing (HostilePeer in this process, listed by
// the local tracker service through --peer), beside a real node and on their
// own; and a tracker answer of 50,000 peers nobody listens for, beside a real
// node. All inside the test's private network namespace.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/hostile_peer.h"
#include "testutil/local_services.h"
#include "testutil/node.h"
#include "testutil/process.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

const char kKeyid[] = "/movies/hostile-get.mp4";

// Uids below the ones the tracker service gives at login (1000001 on), so
// that a downloader going through its peers in uid order meets these first.
const std::vector<HostilePeer::Identity> kStallingPeers = {
    {7001, 18300, HostilePeer::kSlowAfterHeader},
    {7002, 18301, HostilePeer::kHeaderOnlyClose},
    {7003, 18302, HostilePeer::kSilentAfterHeader},
};

// --peer options listing the stalling peers.
std::vector<std::string> ListStallingPeers() {
  std::vector<std::string> args;
  for (const auto& id : kStallingPeers) {
    args.push_back("--peer=" + std::to_string(id.uid) + "@127.0.0.1:" + std::to_string(id.port));
  }
  return args;
}

struct GetRun {
  int rc = -1;         // exit status; -1 when it had not ended within the limit
  double seconds = 0;  // from start to exit
  std::string out;     // standard output, then error
  std::string file;    // what it wrote
  std::string log;     // the SDK's log, for failure messages

  // What a failure message needs: the output and the log's last lines.
  std::string Diagnostics() const {
    return out + "\n--- get.log (end) ---\n" + (log.size() > 6000 ? log.substr(log.size() - 6000) : log);
  }
};

// Runs vantor-get for kKeyid in a folder of its own, for at most limit_ms.
GetRun Get(int limit_ms) {
  Process tool;
  GetRun run;
  const auto t0 = std::chrono::steady_clock::now();
  run.rc = tool.RunToExit({"--nat", "0", "--log", "get.log", "-o", "out.bin", kKeyid}, limit_ms,
                          BinaryPath("tools/get/vantor-get"));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.out = tool.Stdout() + tool.Stderr();
  run.file = ReadFile(tool.WorkDir() + "/out.bin");
  run.log = ReadFile(tool.WorkDir() + "/get.log");
  return run;
}

TEST(GetHostileE2E, StallingPeersCostAtMostFifteenSecondsBesideAnHonestNode) {
  const std::string content = RandomBytes(4 * 1024 * 1024 + 4321, 37);
  TrackerService tracker;
  std::vector<std::string> args = ListStallingPeers();
  args.push_back("--keepalive-interval=1");
  ASSERT_EQ("", tracker.Start(args));
  Node node;
  ASSERT_EQ("", node.StartServing(5101, {{kKeyid, content}}));
  ASSERT_TRUE(tracker.WaitForReports(1)) << tracker.Output();

  // The honest node alone: the listed peers are not up yet, so their
  // greetings go unanswered and every range goes to the node.
  const GetRun alone = Get(90000);
  ASSERT_EQ(0, alone.rc) << alone.Diagnostics();
  ASSERT_TRUE(alone.file == content) << alone.file.size() << " bytes";

  HostilePeer stalling(kKeyid, content, kStallingPeers);
  ASSERT_TRUE(stalling.Bound());
  const double bound = alone.seconds + 15;
  const GetRun mixed = Get(static_cast<int>((bound + 15) * 1000));
  EXPECT_EQ(0, mixed.rc) << "the honest node alone took " << alone.seconds << " s\n" << mixed.Diagnostics();
  EXPECT_TRUE(mixed.file == content) << mixed.file.size() << " bytes";
  EXPECT_EQ(Md5Hex(content), Field(mixed.out, "md5")) << mixed.out;
  EXPECT_LE(mixed.seconds, bound) << "the honest node alone took " << alone.seconds << " s";
  RecordProperty("honest_alone_ms", static_cast<int>(alone.seconds * 1000));
  RecordProperty("with_stallers_ms", static_cast<int>(mixed.seconds * 1000));
  // Each kind of staller was handed a range: otherwise this proves nothing.
  for (const auto& id : kStallingPeers) {
    EXPECT_GE(stalling.Requests(id.uid), 1) << HostilePeer::ModeName(id.mode);
  }
}

TEST(GetHostileE2E, StallingPeersAloneEndInTheTasksErrorWithinAMinute) {
  const std::string content = RandomBytes(2 * 1024 * 1024 + 99, 41);
  TrackerService tracker;
  std::vector<std::string> args = ListStallingPeers();
  args.push_back("--keepalive-interval=1");
  ASSERT_EQ("", tracker.Start(args));
  HostilePeer stalling(kKeyid, content, kStallingPeers);
  ASSERT_TRUE(stalling.Bound());

  const GetRun run = Get(65000);
  EXPECT_EQ(2, run.rc) << run.Diagnostics();
  EXPECT_LE(run.seconds, 60);
  RecordProperty("ended_after_ms", static_cast<int>(run.seconds * 1000));
  EXPECT_NE(std::string::npos, run.out.find("result: failed")) << run.out;
  EXPECT_NE(std::string::npos, run.out.find("all peer invalid (task error -4)")) << run.out;
  for (const auto& id : kStallingPeers) {
    EXPECT_GE(stalling.Requests(id.uid), 1) << HostilePeer::ModeName(id.mode);
  }
  // Whatever was written came from the file at its place (the slow peer's
  // bytes are right ones), or is a hole never written.
  bool only_right_bytes = run.file.size() <= content.size();
  for (size_t i = 0; only_right_bytes && i < run.file.size(); ++i) {
    only_right_bytes = run.file[i] == content[i] || run.file[i] == '\0';
  }
  EXPECT_TRUE(only_right_bytes);
}

// Counts, in the test's own namespace, the UDP datagrams that leave for
// 127.0.0.0/8 other than 127.0.0.1 (where every program of the test
// listens), and the distinct destinations (address and port) among them: an
// nftables counter and a set the rule adds each destination to.
class GreetingCounter {
 public:
  GreetingCounter() {
    ok_ = Nft("add table inet vantor_greet") &&
          Nft("add set inet vantor_greet seen '{ type ipv4_addr . inet_service; size 65535; flags dynamic; }'") &&
          Nft("add counter inet vantor_greet datagrams") &&
          Nft("add chain inet vantor_greet out '{ type filter hook output priority 0; }'") &&
          Nft("add rule inet vantor_greet out ip daddr 127.0.0.0/8 ip daddr != 127.0.0.1 meta l4proto udp "
              "counter name datagrams add @seen '{ ip daddr . udp dport }'");
  }
  ~GreetingCounter() { Nft("delete table inet vantor_greet"); }
  bool ok() const { return ok_; }
  void Reset() {
    Nft("flush set inet vantor_greet seen");
    Nft("reset counter inet vantor_greet datagrams");
  }
  // Distinct destinations so far; -1 when nft cannot be read.
  long Destinations() const { return Count("list set inet vantor_greet seen", "\"concat\""); }
  long Datagrams() const {
    const std::string out = Read("list counter inet vantor_greet datagrams");
    const size_t at = out.find("\"packets\": ");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 11);
  }

 private:
  static bool Nft(const std::string& args) { return system(("nft " + args + " 2>&1").c_str()) == 0; }
  static std::string Read(const std::string& args) {
    std::string out;
    FILE* p = popen(("nft -j " + args).c_str(), "r");
    if (p == nullptr) return out;
    char buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    return pclose(p) == 0 ? out : std::string();
  }
  static long Count(const std::string& args, const std::string& needle) {
    const std::string out = Read(args);
    if (out.empty()) return -1;
    long n = 0;
    for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  bool ok_ = false;
};

TEST(GetHostileE2E, ATrackerAnswerOf50000PeersIsGreetedOnlyUpToTheCountAskedFor) {
  const std::string content = RandomBytes(2 * 1024 * 1024 + 777, 43);
  TrackerService tracker;
  ASSERT_EQ("", tracker.Start({"--keepalive-interval=1", "--fill-peers=50000"}));
  Node node;
  ASSERT_EQ("", node.StartServing(5101, {{kKeyid, content}}));
  ASSERT_TRUE(tracker.WaitForReports(1)) << tracker.Output();

  GreetingCounter counter;
  ASSERT_TRUE(counter.ok()) << "nft could not set up the counter in the test's namespace";
  {  // The counter sees a datagram to a synthetic peer's address.
    UdpPeer probe;
    ASSERT_TRUE(probe.SendTo("127.0.1.1", 9, "probe"));
    ASSERT_EQ(1, counter.Destinations());
    ASSERT_EQ(1, counter.Datagrams());
    counter.Reset();
    ASSERT_EQ(0, counter.Destinations());
  }

  const GetRun run = Get(120000);
  EXPECT_EQ(0, run.rc) << run.Diagnostics();
  EXPECT_TRUE(run.file == content) << run.file.size() << " bytes";
  EXPECT_EQ(Md5Hex(content), Field(run.out, "md5")) << run.out;

  // What the queries asked for, and that the flood went out in the answers.
  long asked = 0;
  const std::vector<ServiceEvent> queries = tracker.Select("recv", "TRACKER_CMD_QUERY_PEER_REQ");
  for (const ServiceEvent& q : queries) asked += atol(q.Get("peer_num").c_str());
  ASSERT_FALSE(queries.empty()) << tracker.Output();
  ASSERT_GT(asked, 0) << tracker.Output();
  EXPECT_EQ(queries.size(), tracker.Select("send", "TRACKER_CMD_QUERY_PEER_RSP").size());
  EXPECT_EQ("50000", tracker.Select("send", "TRACKER_CMD_QUERY_PEER_RSP").at(0).Get("filled"));
  // The honest node is one of the peers greeted; the synthetic ones greeted
  // besides it stay within what was asked for.
  const long greeted = counter.Destinations();
  ASSERT_GE(greeted, 0) << "nft could not be read";
  RecordProperty("synthetic_peers_greeted", static_cast<int>(greeted));
  RecordProperty("datagrams_to_them", static_cast<int>(counter.Datagrams()));
  RecordProperty("peers_asked_for", static_cast<int>(asked));
  EXPECT_LE(greeted + 1, asked) << greeted << " synthetic peers greeted (" << counter.Datagrams()
                                << " datagrams) where " << queries.size() << " queries asked for " << asked;
}

}  // namespace
}  // namespace test
}  // namespace vantor
