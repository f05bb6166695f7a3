// A node in P2P hotpush mode against real processes on loopback: serving
// vantor-server nodes holding the hot file, vantor-tracker-service as the
// tracker and hotpush service (it names the hot URL and hears the keyid
// reports), vantor-punch-service, and nginx as the content network for the
// HTTP fallback. The node's download child fetches the file from the serving
// nodes; the cache directory, the serving nodes' logs, nginx's access log and
// the service's output tell what happened. Faults: serving nodes that die or
// answer 404, a copy of another size, no peer, and the node or its child
// stopped or killed during a fetch.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/files.h"
#include "testutil/local_services.h"
#include "testutil/natlab.h"
#include "testutil/nginx.h"
#include "testutil/node.h"
#include "testutil/prom_text.h"

using vantor::test::AllOf;
using vantor::test::CacheHeader;
using vantor::test::CachePath;
using vantor::test::Exists;
using vantor::test::ListFiles;
using vantor::test::NatLab;
using vantor::test::NginxOrigin;
using vantor::test::Node;
using vantor::test::NodeState;
using vantor::test::ProcessGone;
using vantor::test::PromText;
using vantor::test::PunchService;
using vantor::test::ReadFile;
using vantor::test::TrackerService;
using vantor::test::WaitUntil;

namespace {

const char kKeyid[] = "/files/v/hot.mp4";
const char kSmallKeyid[] = "/files/v/small.mp4";

// No ".tmp" (or other half-done file) below root.
void ExpectNoTemporaryFile(const std::string& root) {
  for (const auto& f : ListFiles(root)) EXPECT_EQ(std::string::npos, f.find(".tmp")) << f;
}

class P2PHotpushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", origin_.Start());
    content_ = origin_.PutGeneratedFile("v/hot.mp4", 6 * 1024 * 1024 + 777, 11);
    ASSERT_FALSE(content_.empty());
    ASSERT_EQ("", punch_.Start());
  }

  void TearDown() override {
    // The child is this test's too, though the node started it.
    if (child_pid_ > 0 && !ProcessGone(child_pid_)) kill(child_pid_, SIGKILL);
    if (HasFailure()) {
      std::string text = "--- service:\n" + service_.Stdout() + node_.Diagnostics();
      for (size_t i = 0; i < serving_.size(); ++i) {
        text += "--- serving " + std::to_string(i) + ":\n" + serving_[i]->Stdout().substr(0, 20000);
      }
      text += "--- nginx:\n" + origin_.AccessLog();
      ADD_FAILURE() << text.substr(text.size() > 400000 ? text.size() - 400000 : 0);
    }
  }

  // The tracker and hotpush service, naming the hot URLs. The video answer
  // waits a little, so that the node's child has logged in to the tracker
  // before the first hot file is handed to it.
  void StartService(const std::vector<std::string>& hot_urls) {
    std::vector<std::string> args = {"--keepalive-interval=1", "--delay=video:5000"};
    for (const auto& url : hot_urls) args.push_back("--hot=" + url);
    ASSERT_EQ("", service_.Start(args));
  }

  // A serving node holding files (keyid -> content).
  Node* StartServing(const std::vector<std::pair<std::string, std::string>>& files) {
    serving_.emplace_back(new Node());
    Node* node = serving_.back().get();
    for (const auto& f : files) EXPECT_EQ("", node->AddFile(f.first, f.second));
    NodeState state;
    state.guid = "SERVING" + std::to_string(serving_.size());
    state.hotpush = NodeState::kNow;
    EXPECT_TRUE(node->WriteState(state));
    EXPECT_EQ("", node->Start({"--storage_total=200"}));
    return node;
  }

  // Waits until the service has had n keyid reports (one from each serving
  // node, soon after its login).
  void WaitForReports(int n) { ASSERT_TRUE(service_.WaitForReports(n, 30000)) << service_.Stdout(); }

  // The node in P2P hotpush mode (mode 2: peers only, 3: then HTTP).
  // guid empty: the node makes its identity at start.
  void StartP2PNode(int mode, const std::string& guid = "P2PNODE") {
    NodeState state;
    state.guid = guid;
    ASSERT_TRUE(node_.WriteState(state));
    ASSERT_EQ("", node_.StartUntil({"--storage_total=200", "--hotpush_mode=" + std::to_string(mode)},
                                   "vantor-client is running, pid: "));
    child_pid_ = node_.ChildPid();
    ASSERT_GT(child_pid_, 0);
  }

  // The node's own outcome for keyid: true when the file was cached.
  bool WaitForCached(const std::string& keyid, int timeout_ms) { return node_.WaitForCached(keyid, timeout_ms); }

  // The node's cache holds keyid's file exactly (header + content) and
  // nothing half-done.
  void ExpectCachedExactly(const std::string& keyid, const std::string& content) {
    const std::string path = node_.CachePathOf(keyid);
    EXPECT_TRUE(CacheHeader(keyid) + content == ReadFile(path)) << path;
    ExpectNoTemporaryFile(node_.CacheDir());
  }

  // How many serving nodes were asked for ranges of keyid.
  int NodesAsked(const std::string& keyid) {
    int n = 0;
    for (const auto& node : serving_) n += node->CountOutput("peer data req, keyid: " + keyid) > 0 ? 1 : 0;
    return n;
  }

  // Reports of the keyid from any node.
  int ReportsOf(const std::string& keyid) { return service_.ReportsOf(keyid); }

  // Starts one serving node and the P2P node, and freezes the serving node
  // as soon as it serves its first range: the child's fetch then hangs on a
  // silent peer.
  void StartAStalledFetch(int mode) {
    StartService({origin_.Url(kKeyid)});
    Node* peer = StartServing({{kKeyid, content_}});
    WaitForReports(1);
    StartP2PNode(mode);
    ASSERT_TRUE(WaitUntil([&] { return peer->CountOutput("peer data req, keyid: ") > 0; }, 60000))
        << peer->Stdout();
    ASSERT_TRUE(peer->Signal(SIGSTOP));
    stalled_ = peer;
  }

  NginxOrigin origin_;
  std::string content_;
  PunchService punch_;
  TrackerService service_;
  std::vector<std::unique_ptr<Node>> serving_;
  Node node_;
  pid_t child_pid_ = -1;
  Node* stalled_ = nullptr;
};

TEST_F(P2PHotpushE2E, SeveralNodesServeTheHotFilesByteForByte) {
  // A file of many ranges and one smaller than the first range.
  const std::string small = origin_.PutGeneratedFile("v/small.mp4", 100 * 1024, 12);
  StartService({origin_.Url(kKeyid), origin_.Url(kSmallKeyid)});
  for (int i = 0; i < 3; ++i) StartServing({{kKeyid, content_}, {kSmallKeyid, small}});
  WaitForReports(3);
  StartP2PNode(2);
  ASSERT_TRUE(WaitForCached(kKeyid, 120000));
  ASSERT_TRUE(WaitForCached(kSmallKeyid, 60000));
  ExpectCachedExactly(kKeyid, content_);
  ExpectCachedExactly(kSmallKeyid, small);
  EXPECT_GE(NodesAsked(kKeyid), 2);
  // Nothing came from the content network.
  EXPECT_EQ(0, origin_.RequestCount("/files/v/hot.mp4"));
  EXPECT_EQ(0, origin_.RequestCount("/files/v/small.mp4"));
  // The metrics files: the node counts two fetches from peers, and the
  // serving nodes together served at least both files.
  PromText page;
  EXPECT_EQ("", node_.WaitForMetrics(25000,
                            AllOf({{"vantor_cache_fetched_files_total", {{"method", "p2p"}}, 2},
                                   {"vantor_cache_fetched_files_total", {{"method", "http"}}, 0},
                                   {"vantor_cache_files", {}, 2}}),
                            &page));
  EXPECT_EQ("", serving_[0]->WaitForMetrics(25000,
                            [&](const PromText&) {
                              double served = 0;
                              for (const auto& node : serving_) {
                                PromText p;
                                if (!p.Parse(ReadFile(node->WorkDir() + "/vantor.prom")).empty()) return false;
                                served += p.Value("vantor_served_bytes_total");
                              }
                              return served >= static_cast<double>(content_.size() + small.size());
                            },
                            &page));
  // The node tells the tracker it holds the files now.
  EXPECT_TRUE(WaitUntil([&] { return ReportsOf(kKeyid) >= 4 && ReportsOf(kSmallKeyid) >= 4; }, 30000));
}

TEST_F(P2PHotpushE2E, NodesThatDieOrAnswer404DoNotSpoilTheFile) {
  content_ = origin_.PutGeneratedFile("v/hot.mp4", 40 * 1024 * 1024 + 5, 13);
  StartService({origin_.Url(kKeyid)});
  for (int i = 0; i < 4; ++i) StartServing({{kKeyid, content_}});
  WaitForReports(4);
  // Node 2 lost its file after reporting it: it answers 404.
  const std::string lost = serving_[2]->CachePathOf(kKeyid);
  ASSERT_EQ(0, unlink(lost.c_str())) << lost;
  StartP2PNode(2);
  // Node 3 dies after serving its first range.
  ASSERT_TRUE(WaitUntil([&] { return serving_[3]->CountOutput("peer data req, keyid: ") > 0; }, 60000));
  ASSERT_TRUE(serving_[3]->Signal(SIGKILL));
  ASSERT_TRUE(WaitForCached(kKeyid, 180000));
  ExpectCachedExactly(kKeyid, content_);
  EXPECT_GE(serving_[2]->CountOutput("read file failed"), 1) << serving_[2]->Stdout();
  EXPECT_EQ(0, origin_.RequestCount("/files/v/hot.mp4"));
}

TEST_F(P2PHotpushE2E, ACopyOfAnotherSizeIsNeverMixedIntoTheCache) {
  StartService({origin_.Url(kKeyid)});
  std::string other = content_;
  other.append(1000, 'x');
  for (char& c : other) c = static_cast<char>(c ^ 0x5A);
  StartServing({{kKeyid, content_}});
  StartServing({{kKeyid, other}});
  StartServing({{kKeyid, content_}});
  WaitForReports(3);
  StartP2PNode(3);
  ASSERT_TRUE(WaitForCached(kKeyid, 180000));
  // Whichever way it came (the peers of one size or the HTTP fallback), the
  // cache holds the origin's file and nothing of the other copy.
  ExpectCachedExactly(kKeyid, content_);
}

TEST_F(P2PHotpushE2E, NoPeerFallsBackToHttp) {
  StartService({origin_.Url(kKeyid)});
  StartP2PNode(3, "");
  ASSERT_TRUE(WaitForCached(kKeyid, 90000));
  ExpectCachedExactly(kKeyid, content_);
  EXPECT_EQ(1, node_.CountOutput("task " + std::string(kKeyid) + " download error !!! status: -1"));
  EXPECT_EQ(1, node_.CountOutput("download file " + std::string(kKeyid) + " by curl ok"));
  EXPECT_EQ(1, origin_.RequestCount("/files/v/hot.mp4"));
  PromText page;
  EXPECT_EQ("", node_.WaitForMetrics(25000,
                            AllOf({{"vantor_cache_fetch_failures_total", {{"method", "p2p"}}, 1},
                                   {"vantor_cache_fetched_files_total", {{"method", "p2p"}}, 0},
                                   {"vantor_cache_fetched_files_total", {{"method", "http"}}, 1}}),
                            &page));

  // The identity made at the start was saved before the child started: the
  // node and its child logged in as one device, the one in the state file.
  std::smatch m;
  const std::string state = node_.State();
  ASSERT_TRUE(std::regex_search(state, m, std::regex("guid=([0-9A-F]{32})\n"))) << state;
  const std::string guid = m[1];
  std::set<std::string> devices;
  int logins = 0;
  const std::string out = service_.Stdout();
  const std::regex login_re("recv TRACKER_CMD_LOGIN_REQ[^\n]* device_id=([^\n ]*)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), login_re); it != std::sregex_iterator(); ++it) {
    devices.insert((*it)[1]);
    ++logins;
  }
  EXPECT_GE(logins, 2) << out;
  EXPECT_EQ(std::set<std::string>{guid}, devices) << out;

  // Each process logs in to the punch service from its own UDP port.
  std::set<std::string> ports;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string punch = punch_.Stdout();
        const std::regex re("recv PUNCH_CMD_LOGIN_REQ\\(\\d+\\) from 127\\.0\\.0\\.1:(\\d+)");
        ports.clear();
        for (auto it = std::sregex_iterator(punch.begin(), punch.end(), re); it != std::sregex_iterator(); ++it) {
          ports.insert((*it)[1]);
        }
        return ports.size() >= 2;
      },
      20000))
      << punch_.Stdout();
}

TEST_F(P2PHotpushE2E, SigtermDuringAFetchStopsTheNodeAndItsChild) {
  StartAStalledFetch(2);
  ASSERT_TRUE(node_.Signal(SIGTERM));
  EXPECT_EQ(0, node_.WaitExit(15000)) << node_.Stdout();
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child_pid_); }, 15000));
  EXPECT_EQ(1, node_.CountOutput("vantor-client is exit normal"));
  EXPECT_EQ(1, node_.CountOutput("vantor-server is exit normal"));
  // Neither process left a half file behind it.
  EXPECT_FALSE(Exists(node_.CachePathOf(kKeyid)));
  EXPECT_FALSE(Exists(node_.CachePathOf(kKeyid) + ".tmp"));
}

TEST_F(P2PHotpushE2E, AKilledChildMakesTheNodeFallBackToHttpAtOnce) {
  StartAStalledFetch(3);
  ASSERT_EQ(0, kill(child_pid_, SIGKILL));
  // Well before the child's own bounds (60 s without a byte) would end it.
  ASSERT_TRUE(WaitForCached(kKeyid, 20000));
  ExpectCachedExactly(kKeyid, content_);
  EXPECT_EQ(1, origin_.RequestCount("/files/v/hot.mp4"));
  EXPECT_TRUE(node_.Running());
}

TEST_F(P2PHotpushE2E, AKilledNodeTakesItsChildWithIt) {
  StartAStalledFetch(2);
  ASSERT_TRUE(node_.Signal(SIGKILL));
  node_.WaitExit(5000);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(child_pid_); }, 15000));
  EXPECT_EQ(1, node_.CountOutput("vantor-client is exit normal"));
}

// The NAT lab (scripts/natlab): the tracker and punch services on the lab's
// public network, three serving nodes in sites of their own (two with public
// addresses, one behind a port-restricted router, reached only through a
// relayed punch), and the P2P node in an open site. The node's run is a
// script in the lab; what it left is checked here.
TEST(P2PHotpushNatLab, ThreeNodesOneBehindAPortRestrictedNatServeTheHotFile) {
  NatLab lab;
  const std::string keyid = "/files/v/lab.mp4";
  const std::string url = "http://198.18.0.1:8080" + keyid;  // never fetched: mode 2
  const std::string content = vantor::test::RandomBytes(5 * 1024 * 1024 + 99, 17);
  lab.ServeTracker({"--keepalive-interval=5", "--delay=video:5000", "--hot=" + url});
  lab.ServePunch();
  for (const auto& site : std::vector<std::pair<std::string, int>>{{"a", 0}, {"b", 0}, {"c", 3}}) {
    NodeState state;
    state.guid = site.first;
    state.nat = site.second;
    state.hotpush = NodeState::kNow;
    ASSERT_EQ("", lab.PrepareNode(site.first, state, {{keyid, content}}));
    lab.Site(site.second == 3 ? "portrestricted" : "open", lab.NodeCommand(site.first, site.second));
  }
  NodeState p2p;
  p2p.guid = "P2PNODE";
  ASSERT_EQ("", lab.PrepareNode("p2p", p2p, {}));
  // Once the three nodes have reported the file: the P2P node runs until
  // the file is cached and the node has reported it too (or a bound).
  const std::string node =
      "cd \"$LAB/p2p\" && " + NatLab::WaitForReportsCommand(3) + "; " + vantor::test::BinaryPath("src/server/vantor-server") +
      " --path=cache --storage_total=100 --log_level=1 --nat=0 --hotpush_mode=2 > out.txt 2>&1 & pid=$!; "
      "n=0; until grep -q 'download file " + keyid + " ok, total_cache_size' out.txt; do "
      "sleep 0.2; n=$((n+1)); [ $n -lt 900 ] || break; done; "
      "n=0; until [ \"$(grep 'recv TRACKER_CMD_REPORT_REQ' \"$LAB/tracker.out\" | grep -c '" + keyid + "')\" -ge 4 ]; do "
      "sleep 0.2; n=$((n+1)); [ $n -lt 300 ] || break; done; "
      "kill -TERM $pid; wait $pid";
  const int rc = lab.RunShell("open", node, 300000);
  const std::string out = lab.NodeOutput("p2p");
  ASSERT_EQ(0, rc) << lab.Stdout() << lab.Stderr() << lab.TrackerOutput()
                   << out.substr(out.size() > 200000 ? out.size() - 200000 : 0);
  const std::string cache = lab.WorkDir() + "/p2p/cache";
  EXPECT_TRUE(CacheHeader(keyid) + content == ReadFile(CachePath(cache, keyid)));
  ExpectNoTemporaryFile(cache);
  int asked = 0;
  for (const char* name : {"a", "b", "c"}) {
    asked += lab.NodeOutput(name).find("peer data req, keyid: " + keyid) != std::string::npos;
  }
  EXPECT_GE(asked, 2) << out;
  // Reported by the three serving nodes and then by the P2P node.
  EXPECT_GE(lab.ReportsOf(keyid), 4) << lab.TrackerOutput();
  EXPECT_NE(std::string::npos, out.find("vantor-client is exit normal")) << out;
}

}  // namespace
