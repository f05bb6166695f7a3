// The control-plane outage drill: a node holding cached files loses its
// tracker, hotpush and punch services for two minutes and gets them back on
// another address, without a restart.
//
// The node knows its services by host name only (the VANTOR_*_HOST settings),
// and the names resolve through the test's own /etc/hosts (HostsFile): first to
// 127.0.0.2, where the services start, then, once the services have been down
// for two minutes, to 127.0.0.3, where they start again. Meanwhile the node's
// cache changes the way it changes in the field: a hot list answered just
// before the stop makes the node fetch four files from the origin (nginx, which
// stays up; the first file comes slowly, so every fetch ends after the stop),
// and the room they take makes the node evict idle files. Within the back-off
// ceiling (60 s) plus one cycle (the 5 s keepalive interval) of the restart the
// node must be logged in to both services again with its keepalives flowing,
// its port kept open towards the punch service, and the tracker service must
// have taken in every keyid the node holds and every removal, each exactly
// once. The same drill runs against a tracker that closes every connection
// 40 s after its login and against one that sends a garbage frame head once a
// minute; there a second change of the cache after the fault must be reported
// too.
//
// What the services printed is the record: the keyids come from the report
// lines of both tracker runs together (a real tracker keeps its directory
// across a restart; the local one keeps it in memory), counted only when the
// service answered them (AcceptedKeyids). The port-keeping datagrams of the
// outage, which reach no service, are counted by an nftables rule in the
// test's namespace.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/files.h"
#include "testutil/hosts_file.h"
#include "testutil/local_services.h"
#include "testutil/nginx.h"
#include "testutil/node.h"

namespace vantor {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;
using Tally = std::map<std::string, KeyidCount>;

const char kTrackerName[] = "tracker.vantor.test";
const char kHotpushName[] = "hotpush.vantor.test";
const char kPunchName[] = "punch.vantor.test";
const char kFirstIp[] = "127.0.0.2";
const char kSecondIp[] = "127.0.0.3";

// The drill's fixed times: the outage and the node's back-off ceiling are the
// real ones; the intervals are shortened (keepalives by the services' answers,
// reports, hotpush requests and the first punch keepalive by test settings).
const int kOutageS = 120;
const int kBackoffCeilingS = 60;
const int kKeepaliveS = 5;  // tracker and punch keepalives: the longest cycle here
const int kHotpushS = 5;
// Process starts and polling on a busy machine.
const int kSlackS = 2;
// Within this of the restart everything must be back: a connect or login
// attempt falls due within the back-off ceiling, and the first keepalive
// comes one interval after the login (the reports 2 s after it).
const int kRecoveryS = kBackoffCeilingS + kKeepaliveS + kSlackS;

// The cache: 1 MiB, evicted from 95 % (996,147 bytes) down. Six files of
// 100,000 bytes at start, idle for two hours; four hot files of 4,000 bytes
// (at 1 KiB/s, about 4 s) and 3 x 200,000 bytes take it to 1,203,000, so the
// eviction passes remove a0, a1 and a2 (lowest keyid first; the hot files
// were just written and are not idle). A fifth hot file after a fault takes
// it from 903,000 to 1,103,000: a3 and a4 go.
const size_t kCachedSize = 100000;
const int kCachedFiles = 6;
const size_t kSlowHotSize = 4000;
const size_t kHotSize = 200000;

std::string CachedKeyid(int i) { return "/v/a" + std::to_string(i) + ".mp4"; }

std::string TallyText(const Tally& tally) {
  std::string r;
  for (const auto& entry : tally) {
    r += "  " + entry.first + " adds=" + std::to_string(entry.second.adds) + " dels=" +
         std::to_string(entry.second.dels) + "\n";
  }
  return r.empty() ? "  (none)\n" : r;
}

Tally Sum(const Tally& a, const Tally& b) {
  Tally r = a;
  for (const auto& entry : b) {
    r[entry.first].adds += entry.second.adds;
    r[entry.first].dels += entry.second.dels;
  }
  return r;
}

// The output hook's rule that counts the node's port-keeping datagrams (9
// bytes to the punch port with a time-to-live of 6), in the test's own
// network namespace.
class PortKeepingCounter {
 public:
  ~PortKeepingCounter() {
    if (ok_) Nft("delete table inet vantor_drill");
  }
  bool Install() {
    ok_ = Nft("add table inet vantor_drill") &&
          Nft("add chain inet vantor_drill out '{ type filter hook output priority 0; }'") &&
          Nft("add rule inet vantor_drill out udp dport 13501 udp length 17 ip ttl 6 counter");
    return ok_;
  }
  // Datagrams counted so far; -1 when nft cannot be read.
  long Packets() const {
    FILE* p = popen("nft list chain inet vantor_drill out 2>&1", "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p) != nullptr) out += buf;
    pclose(p);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("counter packets (\\d+)"))) return -1;
    return std::stol(m[1]);
  }

 private:
  static bool Nft(const std::string& args) { return system(("nft " + args + " >/dev/null 2>&1").c_str()) == 0; }
  bool ok_ = false;
};

// How the tracker service of a variant strikes.
enum class Fault { kNone, kCloseAfterLogin, kGarbageFrame };

class OutageDrillE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // First: the mount namespace can only be entered while this process has
    // no other thread.
    ASSERT_EQ("", hosts_.Install(Names(kFirstIp)));
    ASSERT_TRUE(port_keeping_.Install()) << "nft could not set up the counting rule in the test's namespace";
    ASSERT_EQ("", origin_.Start());
    node_.SetEnv("VANTOR_TRACKER_HOST", kTrackerName);
    node_.SetEnv("VANTOR_HOTPUSH_HOST", kHotpushName);
    node_.SetEnv("VANTOR_PUNCH_HOST", kPunchName);
    node_.SetEnv("VANTOR_TEST_HOTPUSH_INTERVAL_S", std::to_string(kHotpushS));
    node_.SetEnv("VANTOR_TEST_PUNCH_KEEPALIVE_S", std::to_string(kKeepaliveS));
    hotlist_ = node_.WorkDir() + "/hotlist.txt";
    ASSERT_TRUE(WriteHotlist({}));
  }

  static std::map<std::string, std::string> Names(const std::string& ip) {
    return {{kTrackerName, ip}, {kHotpushName, ip}, {kPunchName, ip}};
  }

  std::vector<std::string> TrackerArgs(Fault fault) const {
    std::vector<std::string> args = {"--keepalive-interval=" + std::to_string(kKeepaliveS), "--print-keyids",
                                     "--hotlist=" + hotlist_};
    if (fault == Fault::kCloseAfterLogin) args.push_back("--close-after-login-ms=40000");
    if (fault == Fault::kGarbageFrame) args.push_back("--garbage-frame-every-ms=60000");
    return args;
  }
  std::vector<std::string> PunchArgs() const { return {"--keepalive-interval=" + std::to_string(kKeepaliveS)}; }

  bool WriteHotlist(const std::vector<std::string>& hot_urls) {
    std::ofstream out(hotlist_, std::ios::trunc);
    for (const auto& url : hot_urls) out << "hot " << url << "\n";
    out.close();
    return static_cast<bool>(out);
  }

  // A hot file at the origin: its URL; the keyid is the URL's path.
  std::string PutHot(const std::string& path, size_t size, uint32_t seed) {
    const std::string name = path.substr(path.find("/v/") + 1);
    EXPECT_EQ(origin_.PutGeneratedFile(name, size, seed).size(), size);
    return origin_.Url(path);
  }

  // Moves the access time of keyid's cache file two hours back: idle, so
  // eviction may take it.
  void MakeIdle(const std::string& keyid) {
    struct timespec times[2];
    times[0].tv_sec = time(nullptr) - 7200;
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    ASSERT_EQ(utimensat(AT_FDCWD, node_.CachePathOf(keyid).c_str(), times, 0), 0) << strerror(errno);
  }

  static bool WaitUntilTime(const std::function<bool()>& done, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return WaitUntil(done, static_cast<int>(std::max<long long>(left, 0)), 100);
  }

  // Events of one kind and name after time t (the service's own seconds).
  static std::vector<ServiceEvent> After(const ServiceProcess& s, const std::string& kind, const std::string& name,
                                         double t) {
    std::vector<ServiceEvent> r;
    for (const ServiceEvent& e : s.Select(kind, name)) {
      if (e.t > t) r.push_back(e);
    }
    return r;
  }
  // The time of the first answer of name with errcode 0 at t or later (the
  // services print milliseconds: an answer may share its time with what led
  // to it); -1 when none.
  static double FirstAccepted(const ServiceProcess& s, const std::string& name, double t) {
    for (const ServiceEvent& e : s.Select("send", name)) {
      if (e.t >= t && e.Get("errcode") == "0") return e.t;
    }
    return -1;
  }

  Tally AllAccepted() const { return Sum(first_tracker_.AcceptedKeyids(), second_tracker_.AcceptedKeyids()); }

  std::string Diagnostics() const {
    auto tail = [](const std::string& s) { return s.size() > 60000 ? s.substr(s.size() - 60000) : s; };
    return "--- accepted keyids, both tracker runs:\n" + TallyText(AllAccepted()) + "--- expected:\n" +
           TallyText(expected_) + "--- first tracker run:\n" + tail(first_tracker_.Output()) +
           "--- second tracker run:\n" + tail(second_tracker_.Output()) + "--- first punch run:\n" +
           tail(first_punch_.Output()) + "--- second punch run:\n" + tail(second_punch_.Output()) +
           "--- hosts:\n" + hosts_.Text() + tail(node_.Diagnostics());
  }

  void Run(Fault fault);

  HostsFile hosts_;
  PortKeepingCounter port_keeping_;
  NginxOrigin origin_;
  TrackerService first_tracker_;
  PunchService first_punch_;
  TrackerService second_tracker_;
  PunchService second_punch_;
  Node node_;
  std::string hotlist_;
  Tally expected_;  // what the tracker runs together must have accepted in the end
};

void OutageDrillE2E::Run(Fault fault) {
  // --- Before: a node with six cached files, logged in and reported.
  for (int i = 0; i < kCachedFiles; ++i) {
    ASSERT_EQ("", node_.AddFile(CachedKeyid(i), RandomBytes(kCachedSize, 100 + i)));
    expected_[CachedKeyid(i)].adds = 1;
  }
  NodeState state;
  state.hotpush = 0;
  ASSERT_TRUE(node_.WriteState(state));
  ASSERT_EQ("", first_tracker_.StartOn(kFirstIp, TrackerArgs(fault)));
  ASSERT_EQ("", first_punch_.StartOn(kFirstIp, PunchArgs()));
  ASSERT_EQ("", node_.Start({"--storage_total=1", "--hotpush_mode=1"}, true)) << Diagnostics();
  const pid_t node_pid = node_.Pid();
  for (int i = 0; i < kCachedFiles; ++i) MakeIdle(CachedKeyid(i));
  ASSERT_TRUE(WaitUntil([&] { return first_tracker_.AcceptedKeyids() == expected_; }, 20000)) << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return FirstAccepted(first_punch_, "PUNCH_CMD_LOGIN_RSP", -1) >= 0; }, 20000))
      << Diagnostics();

  // --- The hot list that changes the cache during the outage, answered just
  // before the stop.
  const std::vector<std::string> hot = {PutHot("/slow/v/h0.mp4", kSlowHotSize, 1),
                                        PutHot("/files/v/h1.mp4", kHotSize, 2),
                                        PutHot("/files/v/h2.mp4", kHotSize, 3),
                                        PutHot("/files/v/h3.mp4", kHotSize, 4)};
  ASSERT_TRUE(WriteHotlist(hot));
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const ServiceEvent& e : first_tracker_.Select("send", "HOTPUSH_CMD_GET_VIDEO_RSP")) {
          if (e.Get("hot") == "4") return true;
        }
        return false;
      },
      30000, 10))
      << Diagnostics();
  EXPECT_EQ(first_tracker_.Stop(), 0);
  EXPECT_EQ(first_punch_.Stop(), 0);
  const Clock::time_point outage = Clock::now();
  const long port_kept_before = port_keeping_.Packets();

  // --- The outage: the node fetches the hot files and evicts to make room.
  for (const std::string& url : hot) {
    const std::string keyid = url.substr(url.find('/', strlen("http://")));
    EXPECT_TRUE(node_.WaitForCached(keyid, 60000)) << keyid << "\n" << Diagnostics();
    expected_[keyid].adds = 1;
  }
  for (int i = 0; i < 3; ++i) expected_[CachedKeyid(i)].dels = 1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < kCachedFiles; ++i) {
          if (Exists(node_.CachePathOf(CachedKeyid(i))) != (expected_[CachedKeyid(i)].dels == 0)) return false;
        }
        return true;
      },
      40000))
      << "the evictions of the outage are not a0-a2\n" << Diagnostics();
  std::this_thread::sleep_until(outage + std::chrono::seconds(kOutageS));
  const long port_kept_during = port_keeping_.Packets() - port_kept_before;
  // The changes were made while nobody listened: the first run took in only
  // the six files of the start.
  Tally at_start;
  for (int i = 0; i < kCachedFiles; ++i) at_start[CachedKeyid(i)].adds = 1;
  ASSERT_EQ(first_tracker_.AcceptedKeyids(), at_start) << Diagnostics();

  // --- The services again, at the address the names now resolve to.
  const Clock::time_point restart = Clock::now();
  ASSERT_EQ("", hosts_.Point(Names(kSecondIp)));
  ASSERT_EQ("", second_tracker_.StartOn(kSecondIp, TrackerArgs(fault)));
  ASSERT_EQ("", second_punch_.StartOn(kSecondIp, PunchArgs()));
  const Clock::time_point deadline = restart + std::chrono::seconds(kRecoveryS);
  WaitUntilTime(
      [&] {
        const double tracker_login = FirstAccepted(second_tracker_, "TRACKER_CMD_LOGIN_RSP", -1);
        const double punch_login = FirstAccepted(second_punch_, "PUNCH_CMD_LOGIN_RSP", -1);
        return AllAccepted() == expected_ && tracker_login >= 0 && punch_login >= 0 &&
               FirstAccepted(second_tracker_, "TRACKER_CMD_KEEPALIVE_RSP", tracker_login) >= 0 &&
               FirstAccepted(second_punch_, "PUNCH_CMD_KEEPALIVE_RSP", punch_login) >= 0;
      },
      deadline);
  const double tracker_login = FirstAccepted(second_tracker_, "TRACKER_CMD_LOGIN_RSP", -1);
  const double punch_login = FirstAccepted(second_punch_, "PUNCH_CMD_LOGIN_RSP", -1);
  const int within = kRecoveryS;
  EXPECT_GE(tracker_login, 0) << "no tracker login within " << within << " s of the restart\n" << Diagnostics();
  EXPECT_GE(punch_login, 0) << "no punch login within " << within << " s of the restart\n" << Diagnostics();
  EXPECT_GE(FirstAccepted(second_tracker_, "TRACKER_CMD_KEEPALIVE_RSP", tracker_login), 0)
      << "no tracker keepalive answered within " << within << " s of the restart";
  EXPECT_GE(FirstAccepted(second_punch_, "PUNCH_CMD_KEEPALIVE_RSP", punch_login), 0)
      << "no punch keepalive answered within " << within << " s of the restart";
  EXPECT_EQ(AllAccepted(), expected_) << "the keyids taken in within " << within << " s of the restart\n"
                                      << Diagnostics();
  // The port was kept open through the outage, towards whatever address the
  // punch name had: one 9-byte datagram every 2 s, on one cycle.
  EXPECT_GE(port_kept_during, kOutageS / 2 - 10) << "port-keeping datagrams during the outage";
  EXPECT_LE(port_kept_during, kOutageS / 2 + 5) << "port-keeping datagrams during the outage";
  if (tracker_login < 0 || punch_login < 0) return;

  // --- The keepalives flow, each on one cycle, and the port is kept open
  // towards the new address from the node's one UDP port.
  const double window = 4 * kKeepaliveS;
  ASSERT_TRUE(WaitUntil([&] { return !After(second_tracker_, "recv", "", tracker_login + window).empty(); },
                        (static_cast<int>(window) + kKeepaliveS + kSlackS) * 1000))
      << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return !After(second_punch_, "recv", "", punch_login + window).empty(); },
                        (static_cast<int>(window) + kKeepaliveS + kSlackS) * 1000))
      << Diagnostics();
  auto count_between = [](const ServiceProcess& s, const std::string& kind, const std::string& name, double from,
                          double to) {
    size_t n = 0;
    for (const ServiceEvent& e : s.Select(kind, name)) n += e.t > from && e.t <= to ? 1 : 0;
    return n;
  };
  const size_t tracker_keepalives =
      count_between(second_tracker_, "send", "TRACKER_CMD_KEEPALIVE_RSP", tracker_login, tracker_login + window);
  const size_t punch_keepalives =
      count_between(second_punch_, "send", "PUNCH_CMD_KEEPALIVE_RSP", punch_login, punch_login + window);
  const size_t port_kept =
      count_between(second_punch_, "recv", "KEEPALIVE_RAW", punch_login, punch_login + window);
  // One keepalive at the login, then one per interval: 4 or 5 in the window.
  EXPECT_GE(tracker_keepalives, 3u) << Diagnostics();
  EXPECT_LE(tracker_keepalives, 6u) << "more than one keepalive cycle\n" << Diagnostics();
  EXPECT_GE(punch_keepalives, 3u) << Diagnostics();
  EXPECT_LE(punch_keepalives, 5u) << "more than one keepalive cycle\n" << Diagnostics();
  EXPECT_GE(port_kept, static_cast<size_t>(window / 2 - 2)) << Diagnostics();
  EXPECT_LE(port_kept, static_cast<size_t>(window / 2 + 1)) << "more than one port-keeping cycle\n" << Diagnostics();
  const std::string punch_from = second_punch_.Select("recv", "PUNCH_CMD_LOGIN_REQ").front().peer;
  for (const ServiceEvent& e : After(second_punch_, "recv", "KEEPALIVE_RAW", punch_login)) {
    EXPECT_EQ(e.peer, punch_from) << "port keeping from another port than the login";
  }

  if (fault != Fault::kNone) {
    // --- The fault strikes the new session (40 s or 60 s after its login);
    // the cache changes once more and the change still reaches the tracker.
    const int strike_s = fault == Fault::kCloseAfterLogin ? 40 : 60;
    double struck = -1;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const ServiceEvent& e : second_tracker_.Events()) {
            const bool strike = fault == Fault::kCloseAfterLogin
                                    ? e.kind == "closed" && e.rest.find("close-after-login") != std::string::npos
                                    : e.kind == "send" && e.name == "GARBAGE_FRAME";
            if (strike) {
              struck = e.t;
              return true;
            }
          }
          return false;
        },
        (strike_s + kSlackS) * 1000))
        << Diagnostics();
    ASSERT_TRUE(WriteHotlist({hot[0], hot[1], hot[2], hot[3], PutHot("/files/v/h4.mp4", kHotSize, 5)}));
    expected_["/files/v/h4.mp4"].adds = 1;
    expected_[CachedKeyid(3)].dels = 1;
    expected_[CachedKeyid(4)].dels = 1;
    // Three keepalive intervals without a frame at most to notice the dead
    // connection, the next hotpush request, the fetch, an eviction pass (10 s
    // apart) and a report cycle.
    const int bound_s = 3 * kKeepaliveS + 3 * kHotpushS + 10 + 2 + 2 * kSlackS;
    EXPECT_TRUE(WaitUntil([&] { return AllAccepted() == expected_; }, bound_s * 1000))
        << "the change after the fault was not taken in within " << bound_s << " s\n" << Diagnostics();
    const double relogin = FirstAccepted(second_tracker_, "TRACKER_CMD_LOGIN_RSP", struck);
    EXPECT_GE(relogin, 0) << "no login after the fault\n" << Diagnostics();
    EXPECT_TRUE(WaitUntil([&] { return FirstAccepted(second_tracker_, "TRACKER_CMD_KEEPALIVE_RSP", relogin) >= 0; },
                          (kKeepaliveS + kSlackS) * 1000))
        << "no keepalive answered after the new login\n" << Diagnostics();
  }

  // Exactly once each, also after everything above; and the same node
  // process all along.
  EXPECT_EQ(AllAccepted(), expected_) << Diagnostics();
  EXPECT_TRUE(node_.Running());
  EXPECT_EQ(node_.Pid(), node_pid);
  EXPECT_EQ(node_.CountOutput("vantor-server is running"), 1);
}

TEST_F(OutageDrillE2E, ServicesBackOnANewAddress) { Run(Fault::kNone); }

TEST_F(OutageDrillE2E, ServicesBackOnANewAddressWithATrackerClosingEachConnection40sAfterLogin) {
  Run(Fault::kCloseAfterLogin);
}

TEST_F(OutageDrillE2E, ServicesBackOnANewAddressWithATrackerSendingAGarbageFrameEveryMinute) {
  Run(Fault::kGarbageFrame);
}

}  // namespace
}  // namespace test
}  // namespace vantor
