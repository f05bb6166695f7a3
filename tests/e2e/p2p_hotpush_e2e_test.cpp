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

#include "server_process.h"
#include "testutil/files.h"
#include "testutil/nginx.h"
#include "testutil/prom_text.h"

using vantor::e2e::AddToCache;
using vantor::e2e::BinaryPath;
using vantor::e2e::ServerProcess;
using vantor::test::Exists;
using vantor::test::NginxOrigin;
using vantor::test::AllOf;
using vantor::test::PromText;
using vantor::test::ReadFile;
using vantor::test::WaitForPage;

namespace {

const char kKeyid[] = "/files/v/hot.mp4";
const char kSmallKeyid[] = "/files/v/small.mp4";

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Where a keyid's cache file lies below root, worked out independently of
// the node: directory (h = h * 131 + byte, 64-bit) mod 997, name with
// letters and digits kept, a blank as "+" and other bytes as %XX.
std::string CachePath(const std::string& root, const std::string& keyid) {
  uint64_t h = 0;
  std::string name;
  for (unsigned char c : keyid) {
    h = h * 131 + c;
    if (isalnum(c)) {
      name += static_cast<char>(c);
    } else if (c == ' ') {
      name += '+';
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      name += hex;
    }
  }
  return root + "/" + std::to_string(h % 997) + "/" + name;
}

// The 20-byte cache file header of keyid: version 1, then MD5(keyid).
std::string Header(const std::string& keyid) {
  std::string h("\x01\x00\x00\x00", 4);
  const std::string hex = vantor::e2e::Md5Hex(keyid);
  for (size_t i = 0; i < hex.size(); i += 2) h += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return h;
}

void ListFiles(const std::string& root, std::set<std::string>* out) {
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ListFiles(path, out);
    } else {
      out->insert(path);
    }
  }
  closedir(d);
}

// True when pid has ended (a zombie counts as ended: its parent may be gone).
bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

class P2PHotpushE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ("", origin_.Start());
    content_ = origin_.PutGeneratedFile("v/hot.mp4", 6 * 1024 * 1024 + 777, 11);
    ASSERT_FALSE(content_.empty());
    ASSERT_TRUE(punch_.Start({}, BinaryPath("tools/punch_service/vantor-punch-service")));
  }

  void TearDown() override {
    // The child is this test's too, though the node started it.
    if (child_pid_ > 0 && !ProcessGone(child_pid_)) kill(child_pid_, SIGKILL);
    if (HasFailure()) {
      std::string text = "--- service:\n" + service_.Stdout() + "--- node:\n" + node_.Stdout() + node_.Stderr();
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
    ASSERT_TRUE(service_.Start(args, BinaryPath("tools/tracker_service/vantor-tracker-service")));
    ASSERT_TRUE(service_.WaitForOutput("listening on 127.0.0.1:13500")) << service_.Stdout() << service_.Stderr();
  }

  // A serving node holding files (keyid -> content).
  ServerProcess* StartServing(const std::vector<std::pair<std::string, std::string>>& files) {
    serving_.emplace_back(new ServerProcess());
    ServerProcess* node = serving_.back().get();
    const int n = static_cast<int>(serving_.size());
    for (const auto& f : files) EXPECT_EQ("", AddToCache(node->WorkDir(), f.first, f.second));
    std::ofstream(node->WorkDir() + "/user.ini")
        << "[*]\nguid=SERVING" << n << "\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush="
        << time(nullptr) << "\n";
    EXPECT_TRUE(node->Start({"--path=cache", "--storage_total=200", "--nat=0", "--log_level=1"}));
    EXPECT_TRUE(node->WaitForOutput("upload service is running")) << node->Stdout();
    return node;
  }

  // Waits until the service has had n keyid reports (a minute after each
  // node's login).
  void WaitForReports(int n) {
    ASSERT_TRUE(WaitUntil([&] { return service_.CountOutput("recv TRACKER_CMD_REPORT_REQ") >= n; }, 120000))
        << service_.Stdout();
  }

  // The node in P2P hotpush mode (mode 2: peers only, 3: then HTTP).
  // guid empty: the node makes its identity at start.
  void StartP2PNode(int mode, const std::string& guid = "P2PNODE") {
    std::ofstream(node_.WorkDir() + "/user.ini")
        << "[*]\nguid=" << guid << "\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
    cache_ = node_.WorkDir() + "/cache";
    ASSERT_TRUE(node_.Start({"--path=cache", "--storage_total=200", "--nat=0", "--log_level=1",
                             "--hotpush_mode=" + std::to_string(mode)}));
    ASSERT_TRUE(node_.WaitForOutput("vantor-client is running, pid: ")) << node_.Stdout();
    std::smatch m;
    const std::string out = node_.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("vantor-client is running, pid: (\\d+)")));
    child_pid_ = static_cast<pid_t>(std::stol(m[1]));
  }

  // The node's own outcome for keyid: true when the file was cached.
  bool WaitForCached(const std::string& keyid, int timeout_ms) {
    return WaitUntil([&] { return node_.CountOutput("download file " + keyid + " ok, total_cache_size") > 0; },
                     timeout_ms);
  }

  // The node's cache holds keyid's file exactly (header + content) and
  // nothing half-done.
  void ExpectCachedExactly(const std::string& keyid, const std::string& content) {
    const std::string path = CachePath(cache_, keyid);
    EXPECT_TRUE(Header(keyid) + content == ReadFile(path)) << path;
    std::set<std::string> files;
    ListFiles(cache_, &files);
    for (const auto& f : files) EXPECT_EQ(std::string::npos, f.find(".tmp")) << f;
  }

  // How many serving nodes were asked for ranges of keyid.
  int NodesAsked(const std::string& keyid) {
    int n = 0;
    for (const auto& node : serving_) n += node->CountOutput("peer data req, keyid: " + keyid) > 0 ? 1 : 0;
    return n;
  }

  // Reports of the keyid from any node.
  int ReportsOf(const std::string& keyid) {
    int n = 0;
    std::istringstream in(service_.Stdout());
    std::string line;
    while (std::getline(in, line)) {
      if (line.find("recv TRACKER_CMD_REPORT_REQ") != std::string::npos && line.find(keyid) != std::string::npos) ++n;
    }
    return n;
  }

  // Starts one serving node and the P2P node, and freezes the serving node
  // as soon as it serves its first range: the child's fetch then hangs on a
  // silent peer.
  void StartAStalledFetch(int mode) {
    StartService({origin_.Url(kKeyid)});
    ServerProcess* peer = StartServing({{kKeyid, content_}});
    WaitForReports(1);
    StartP2PNode(mode);
    ASSERT_TRUE(WaitUntil([&] { return peer->CountOutput("peer data req, keyid: ") > 0; }, 60000))
        << peer->Stdout();
    ASSERT_TRUE(peer->Signal(SIGSTOP));
    stalled_ = peer;
  }

  NginxOrigin origin_;
  std::string content_;
  ServerProcess punch_;
  ServerProcess service_;
  std::vector<std::unique_ptr<ServerProcess>> serving_;
  ServerProcess node_;
  std::string cache_;
  pid_t child_pid_ = -1;
  ServerProcess* stalled_ = nullptr;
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
  EXPECT_EQ("", WaitForPage(node_.WorkDir() + "/vantor.prom", 25000,
                            AllOf({{"vantor_cache_fetched_files_total", {{"method", "p2p"}}, 2},
                                   {"vantor_cache_fetched_files_total", {{"method", "http"}}, 0},
                                   {"vantor_cache_files", {}, 2}}),
                            &page));
  EXPECT_EQ("", WaitForPage(serving_[0]->WorkDir() + "/vantor.prom", 25000,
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
  // The node tells the tracker it holds the files now (its first report
  // comes a minute after its login).
  EXPECT_TRUE(WaitUntil([&] { return ReportsOf(kKeyid) >= 4 && ReportsOf(kSmallKeyid) >= 4; }, 90000));
}

TEST_F(P2PHotpushE2E, NodesThatDieOrAnswer404DoNotSpoilTheFile) {
  content_ = origin_.PutGeneratedFile("v/hot.mp4", 40 * 1024 * 1024 + 5, 13);
  StartService({origin_.Url(kKeyid)});
  for (int i = 0; i < 4; ++i) StartServing({{kKeyid, content_}});
  WaitForReports(4);
  // Node 2 lost its file after reporting it: it answers 404.
  const std::string lost = CachePath(serving_[2]->WorkDir() + "/cache", kKeyid);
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
  EXPECT_EQ("", WaitForPage(node_.WorkDir() + "/vantor.prom", 25000,
                            AllOf({{"vantor_cache_fetch_failures_total", {{"method", "p2p"}}, 1},
                                   {"vantor_cache_fetched_files_total", {{"method", "p2p"}}, 0},
                                   {"vantor_cache_fetched_files_total", {{"method", "http"}}, 1}}),
                            &page));

  // The identity made at the start was saved before the child started: the
  // node and its child logged in as one device, the one in the state file.
  std::smatch m;
  const std::string state = ReadFile(node_.WorkDir() + "/user.ini");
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
  EXPECT_FALSE(Exists(CachePath(cache_, kKeyid)));
  EXPECT_FALSE(Exists(CachePath(cache_, kKeyid) + ".tmp"));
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
  ServerProcess lab;
  const std::string dir = lab.WorkDir();
  const std::string keyid = "/files/v/lab.mp4";
  const std::string url = "http://198.18.0.1:8080" + keyid;  // never fetched: mode 2
  std::string content(5 * 1024 * 1024 + 99, '\0');
  uint32_t x = 2463534242u;
  for (char& c : content) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  const std::string server = BinaryPath("src/server/vantor-server");
  // A serving node's folder and command line.
  auto serving = [&](const std::string& name, int nat) {
    const std::string d = dir + "/" + name;
    EXPECT_EQ(0, mkdir(d.c_str(), 0755));
    EXPECT_EQ(0, mkdir((d + "/log").c_str(), 0755));  // a node logs only into an existing folder
    EXPECT_EQ("", AddToCache(d, keyid, content));
    std::ofstream(d + "/user.ini") << "[*]\nguid=" << name << "\nplatform=500201\nnat=" << nat
                                   << "\nouter_ip=\nuid=0\ntoken=\nhotpush=" << time(nullptr) << "\n";
    return "cd '" + d + "' && exec " + server + " --path=cache --storage_total=100 --log_level=1 --nat=" +
           std::to_string(nat) + " > out.txt 2>&1";
  };
  ASSERT_EQ(0, mkdir((dir + "/p2p").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir + "/p2p/log").c_str(), 0755));
  std::ofstream(dir + "/p2p/user.ini")
      << "[*]\nguid=P2PNODE\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
  // Once the three nodes have reported the file: the P2P node runs until
  // the file is cached and the node has reported it too (or a bound).
  const std::string node =
      "cd '" + dir + "/p2p' && "
      "n=0; until [ \"$(grep -c 'recv TRACKER_CMD_REPORT_REQ' ../tracker.out 2>/dev/null)\" -ge 3 ]; do "
      "sleep 0.2; n=$((n+1)); [ $n -lt 600 ] || exit 3; done; " +
      server + " --path=cache --storage_total=100 --log_level=1 --nat=0 --hotpush_mode=2 > out.txt 2>&1 & pid=$!; "
      "n=0; until grep -q 'download file " + keyid + " ok, total_cache_size' out.txt; do "
      "sleep 0.2; n=$((n+1)); [ $n -lt 900 ] || break; done; "
      "n=0; until [ \"$(grep 'recv TRACKER_CMD_REPORT_REQ' ../tracker.out | grep -c '" + keyid + "')\" -ge 4 ]; do "
      "sleep 0.2; n=$((n+1)); [ $n -lt 600 ] || break; done; "
      "kill -TERM $pid; wait $pid";
  std::vector<std::string> args = {
      "--serve",
      "exec " + BinaryPath("tools/tracker_service/vantor-tracker-service") +
          " --bind=198.18.0.1 --keepalive-interval=5 --delay=video:5000 --hot=" + url + " > '" + dir +
          "/tracker.out' 2>&1",
      "--serve",
      "exec " + BinaryPath("tools/punch_service/vantor-punch-service") + " --bind=198.18.0.1 > '" + dir +
          "/punch.out' 2>&1",
      "--site", "open", serving("a", 0),
      "--site", "open", serving("b", 0),
      "--site", "portrestricted", serving("c", 3),
      "open", "--", "/bin/sh", "-c", node};
  ASSERT_TRUE(lab.Start(args, std::string(VANTOR_SOURCE_DIR) + "/scripts/natlab"));
  const int rc = lab.WaitExit(470000);
  const std::string out = ReadFile(dir + "/p2p/out.txt");
  const std::string tracker = ReadFile(dir + "/tracker.out");
  ASSERT_EQ(0, rc) << lab.Stdout() << lab.Stderr() << tracker
                   << out.substr(out.size() > 200000 ? out.size() - 200000 : 0);
  const std::string cache = dir + "/p2p/cache";
  EXPECT_TRUE(Header(keyid) + content == ReadFile(CachePath(cache, keyid)));
  std::set<std::string> files;
  ListFiles(cache, &files);
  for (const auto& f : files) EXPECT_EQ(std::string::npos, f.find(".tmp")) << f;
  int asked = 0;
  for (const char* name : {"a", "b", "c"}) {
    asked += ReadFile(dir + "/" + name + "/out.txt").find("peer data req, keyid: " + keyid) != std::string::npos;
  }
  EXPECT_GE(asked, 2) << out;
  // Reported by the three serving nodes and then by the P2P node.
  int reports = 0;
  std::istringstream lines(tracker);
  std::string line;
  while (std::getline(lines, line)) {
    reports += line.find("recv TRACKER_CMD_REPORT_REQ") != std::string::npos && line.find(keyid) != std::string::npos;
  }
  EXPECT_GE(reports, 4) << tracker;
  EXPECT_NE(std::string::npos, out.find("vantor-client is exit normal")) << out;
}

}  // namespace
