// The node's punch session against vantor-punch-service, both as real
// processes: the login and the outer address kept in ./user.ini, the
// port-keeping datagrams with their time-to-live of 6 beside framed datagrams
// with the socket's own and one cycle of them through a new login after missed
// keepalives, the back-off of unanswered and refused logins, and relayed punch
// requests, which the test answers as the seeker on a UDP socket of its own. The service's output (one
// line per datagram, with its own timestamps and the time-to-live each
// datagram arrived with) is the record of what the node did.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/pack.h"
#include "proto/peer.pb.h"
#include "testutil/local_services.h"
#include "testutil/node.h"
#include "testutil/udp_peer.h"

using vantor::test::IniValue;
using vantor::test::Node;
using vantor::test::PunchService;
using vantor::test::TrackerService;
using vantor::test::WaitUntil;
using Event = vantor::test::ServiceEvent;

namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class PunchE2E : public ::testing::Test {
 protected:
  void StartPunch(const std::vector<std::string>& args = {}) { ASSERT_EQ("", punch_.Start(args)); }
  void StartTracker() { ASSERT_EQ("", tracker_.Start()); }
  void StartNode() { ASSERT_EQ("", node_.Start({"--log_level=0"})); }

  std::vector<Event> Select(const std::string& kind, const std::string& name) const {
    return punch_.Select(kind, name);
  }
  bool WaitForCount(const std::string& kind, const std::string& name, size_t n, int timeout_ms) const {
    return punch_.WaitForCount(kind, name, n, timeout_ms);
  }

  std::string NodeLogs() const { return node_.Logs(); }
  std::string State() const { return node_.State(); }

  std::string Diagnostics() const {
    return "--- punch service:\n" + punch_.Stdout() + punch_.Stderr() + "--- node:\n" + NodeLogs() + node_.Stderr();
  }

  PunchService punch_;
  TrackerService tracker_;
  Node node_;
};

TEST_F(PunchE2E, LoginKeepsTheOuterAddressAndThePortOpenWithTtlSix) {
  StartPunch();
  StartNode();
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_LOGIN_RSP", 1, 10000)) << Diagnostics();
  const Event login = Select("recv", "PUNCH_CMD_LOGIN_REQ")[0];
  const Event answer = Select("send", "PUNCH_CMD_LOGIN_RSP")[0];
  EXPECT_EQ("64", login.kv.at("ttl"));
  EXPECT_EQ("1.0.3.57", login.kv.at("client_ver"));
  EXPECT_EQ(login.peer, answer.kv.at("udp_real_ip") + ":" + answer.kv.at("udp_real_port"));
  ASSERT_TRUE(WaitUntil([&] { return IniValue(State(), "outer_ip") == "127.0.0.1"; }, 5000)) << State();

  // The first keepalive comes after the default interval of 30 s; until
  // then the port is kept open every 2 s with 9 unframed bytes, TTL 6.
  ASSERT_TRUE(WaitForCount("recv", "PUNCH_CMD_KEEPALIVE_REQ", 1, 40000)) << Diagnostics();
  const Event keepalive = Select("recv", "PUNCH_CMD_KEEPALIVE_REQ")[0];
  EXPECT_NEAR(30.0, keepalive.t - answer.t, 1.5);
  EXPECT_EQ(login.peer, keepalive.peer);
  EXPECT_EQ("64", keepalive.kv.at("ttl")) << "the socket's time-to-live was not restored";
  std::vector<Event> raw;
  for (const Event& e : Select("recv", "KEEPALIVE_RAW")) {
    if (e.t < keepalive.t) raw.push_back(e);
  }
  ASSERT_GE(raw.size(), 14u) << Diagnostics();
  EXPECT_LE(raw.size(), 15u) << Diagnostics();
  EXPECT_NEAR(2.0, raw[0].t - answer.t, 0.7);
  for (size_t i = 0; i < raw.size(); ++i) {
    EXPECT_EQ("6", raw[i].kv.at("ttl")) << i;
    EXPECT_EQ("9", raw[i].kv.at("len")) << i;
    EXPECT_EQ(login.peer, raw[i].peer) << i;
    if (i > 0) {
      EXPECT_NEAR(2.0, raw[i].t - raw[i - 1].t, 0.7) << i;
    }
  }
  EXPECT_NE(std::string::npos, NodeLogs().find("[PUNCH] login punch server ok, outer ip: " + login.peer));
}

TEST_F(PunchE2E, ANewLoginThreeSecondsAfterTheThirdMissedKeepalive) {
  // The first keepalive is answered and names 1 s; the rest are not. The
  // interval before that is the test setting's 5 s (30 s by default, see
  // the test above).
  StartPunch({"--ignore-keepalive", "--answer-keepalives=1", "--keepalive-interval=1"});
  node_.SetEnv("VANTOR_TEST_PUNCH_KEEPALIVE_S", "5");
  StartNode();
  // Keepalives at 5 s (answered, naming 1 s) and 10 s (scheduled with the
  // old interval), then every second; the third miss (12 s) is judged at 15 s.
  ASSERT_TRUE(WaitForCount("recv", "PUNCH_CMD_LOGIN_REQ", 2, 30000)) << Diagnostics();
  const double login2 = Select("recv", "PUNCH_CMD_LOGIN_REQ")[1].t;
  std::vector<Event> keepalives;
  for (const Event& e : Select("recv", "PUNCH_CMD_KEEPALIVE_REQ")) {
    if (e.t < login2) keepalives.push_back(e);
  }
  // Keepalives go on every second while the misses are judged, 3 s after
  // each; the one at 62 s is the third miss, judged at 65 s, when the
  // keepalive of that second may already have gone.
  ASSERT_GE(keepalives.size(), 4u) << Diagnostics();
  EXPECT_LE(keepalives.size(), 7u) << Diagnostics();
  EXPECT_EQ(1u, Select("send", "PUNCH_CMD_KEEPALIVE_RSP").size());
  EXPECT_NEAR(5.0, keepalives[1].t - keepalives[0].t, 1.5);
  for (size_t i = 2; i < 4; ++i) EXPECT_NEAR(1.0, keepalives[i].t - keepalives[i - 1].t, 0.6) << i;
  EXPECT_NEAR(3.0, login2 - keepalives[3].t, 1.0) << Diagnostics();

  // The port is kept open on one cycle from the first login on: no pause
  // while the session logs in again, and no second cycle beside the first.
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_LOGIN_RSP", 2, 5000)) << Diagnostics();
  const double answer2 = Select("send", "PUNCH_CMD_LOGIN_RSP")[1].t;
  ASSERT_TRUE(WaitUntil(
      [&] {
        auto raw = Select("recv", "KEEPALIVE_RAW");
        return !raw.empty() && raw.back().t > answer2 + 5.0;
      },
      10000))
      << Diagnostics();
  const std::vector<Event> raw = Select("recv", "KEEPALIVE_RAW");
  ASSERT_GE(raw.size(), 8u) << Diagnostics();
  for (size_t i = 1; i < raw.size(); ++i) EXPECT_NEAR(2.0, raw[i].t - raw[i - 1].t, 0.5) << i << Diagnostics();
}

// Unanswered and refused logins: one attempt each, 3 s to notice, then the
// back-off of 5 s, then 10 s.
class PunchLoginBackOffE2E : public PunchE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(PunchLoginBackOffE2E, LoginsAreRetriedAtTheBackOffTimesWithoutDoubling) {
  StartPunch({GetParam()});
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "PUNCH_CMD_LOGIN_REQ", 3, 35000)) << Diagnostics();
  // Past where a doubled attempt would have come, before the next one.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::vector<Event> logins = Select("recv", "PUNCH_CMD_LOGIN_REQ");
  ASSERT_EQ(3u, logins.size()) << Diagnostics();
  EXPECT_NEAR(8.0, logins[1].t - logins[0].t, 1.0) << Diagnostics();
  EXPECT_NEAR(13.0, logins[2].t - logins[1].t, 1.0) << Diagnostics();
  const std::string logs = NodeLogs();
  EXPECT_NE(std::string::npos, logs.find("[PUNCH] start again in 5000 ms"));
  EXPECT_NE(std::string::npos, logs.find("[PUNCH] start again in 10000 ms"));
  if (std::string(GetParam()).find("errcode") != std::string::npos) {
    EXPECT_NE(std::string::npos, logs.find("[PUNCH] login punch server failed !!! errcode: 7"));
  }
  EXPECT_EQ("", IniValue(State(), "outer_ip"));
}

INSTANTIATE_TEST_SUITE_P(IgnoredAndRefused, PunchLoginBackOffE2E,
                         ::testing::Values("--ignore-login", "--login-errcode=7"));

// The seeker: a UDP socket of the test that counts the hello responses it
// receives.
class Seeker {
 public:
  uint16_t port() const { return socket_.port(); }

  // Reads for up to wait_ms; keeps each hello response with its arrival.
  void Read(int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      vantor::test::Datagram d;
      if (left <= 0 || !socket_.Receive(&d, left)) return;
      vantor::proto::peer::HelloResponse rsp;
      if (d.cmd != vantor::proto::peer::PEER_CMD_HELLO_RSP) {
        ++others;
      } else if (rsp.ParseFromString(d.payload)) {
        hellos.push_back(rsp);
        arrivals.push_back(std::chrono::steady_clock::now());
      }
    }
  }

  std::vector<vantor::proto::peer::HelloResponse> hellos;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  int others = 0;

 private:
  vantor::test::UdpPeer socket_;
};

struct RelayCase {
  const char* option;  // "" for a request that names this node rightly
  size_t hellos;
  const char* node_log;
};

class PunchRelayE2E : public PunchE2E, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(PunchRelayE2E, ARelayedRequestIsGreetedThreeTimesOnlyWhenItNamesThisNode) {
  const RelayCase& c = GetParam();
  const uint64_t kSeekerUid = 777001;
  Seeker seeker;
  StartTracker();
  std::vector<std::string> args = {"--relay-after-login=" + std::to_string(kSeekerUid) + "@127.0.0.1:" +
                                   std::to_string(seeker.port())};
  if (c.option[0] != '\0') args.push_back(c.option);
  StartPunch(args);

  // First run: the node's first punch login usually carries no uid yet, so
  // the request sent after it names uid 0, which never matches.
  StartNode();
  ASSERT_TRUE(WaitUntil([&] { return IniValue(State(), "uid") != "" && IniValue(State(), "uid") != "0"; }, 15000))
      << Diagnostics();
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_PUNCH_RELAY_REQ", 1, 5000)) << Diagnostics();
  seeker.Read(1500);
  if (Select("send", "PUNCH_CMD_PUNCH_RELAY_REQ")[0].kv.at("remote_uid") == "0") {
    EXPECT_TRUE(seeker.hellos.empty());
    // Dropped before the tracker login, or after it for naming uid 0.
    const std::string logs = NodeLogs();
    EXPECT_TRUE(logs.find("[PUNCH] punch relay req while not logged in, dropped") != std::string::npos ||
                logs.find("[PUNCH] target_uid(0) is not match my uid(" + IniValue(State(), "uid") + ")") !=
                    std::string::npos)
        << Diagnostics();
  }  // else the tracker login came first; the second run shows the rest
  seeker.hellos.clear();
  seeker.arrivals.clear();
  const std::string uid = IniValue(State(), "uid");
  // The tracker keepalive names the punch server the node logged in to.
  EXPECT_TRUE(WaitUntil(
      [&] { return tracker_.Stdout().find(" punch_ip=127.0.0.1 punch_port=13501 ") != std::string::npos; }, 5000))
      << tracker_.Stdout();
  ASSERT_TRUE(node_.Signal(SIGTERM));
  ASSERT_EQ(0, node_.WaitExit(15000)) << Diagnostics();

  // Second run, same working directory: once logged in to the tracker again
  // (the uid in the state file alone does not count) and to the punch
  // service, the service relays the request once more.
  StartNode();
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_PUNCH_RELAY_REQ", 2, 10000)) << Diagnostics();
  ASSERT_TRUE(WaitUntil([&] { return Count(NodeLogs(), "[TRACKER] login rsp ok") == 2; }, 10000)) << Diagnostics();
  seeker.Read(1500);  // the greeting of the first relay, if the tracker login came before it
  seeker.hellos.clear();
  seeker.arrivals.clear();
  ASSERT_TRUE(punch_.Signal(SIGUSR1));
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_PUNCH_RELAY_REQ", 3, 5000)) << Diagnostics();
  const Event relay = Select("send", "PUNCH_CMD_PUNCH_RELAY_REQ")[2];
  EXPECT_EQ(std::to_string(kSeekerUid), relay.kv.at("my_uid"));
  if (c.hellos > 0) {
    EXPECT_EQ(uid, relay.kv.at("remote_uid"));
  }
  seeker.Read(c.hellos > 0 ? 3000 : 2500);
  ASSERT_EQ(c.hellos, seeker.hellos.size()) << Diagnostics();
  EXPECT_EQ(0, seeker.others);
  if (c.hellos > 0) {
    for (const auto& h : seeker.hellos) {
      EXPECT_EQ(kSeekerUid, h.remote_uid());
      EXPECT_EQ(uid, std::to_string(h.src_uid()));
      EXPECT_EQ(relay.kv.at("series_no"), std::to_string(h.header().series_no()));
    }
    const double spread =
        std::chrono::duration<double>(seeker.arrivals.back() - seeker.arrivals.front()).count();
    EXPECT_NEAR(1.0, spread, 0.5);
    // Earlier relays may have been confirmed as well: this one's answer
    // carries its series number.
    Event confirm;
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (const Event& e : Select("recv", "PUNCH_CMD_PUNCH_RELAY_RSP")) {
            if (e.kv.at("series_no") == relay.kv.at("series_no")) confirm = e;
          }
          return !confirm.kv.empty();
        },
        3000))
        << Diagnostics();
    EXPECT_LT(confirm.t - relay.t, 1.0);
    EXPECT_EQ(uid, confirm.kv.at("remote_uid"));
    EXPECT_EQ(std::to_string(kSeekerUid), confirm.kv.at("src_uid"));
    EXPECT_EQ("127.0.0.1", confirm.kv.at("src_udp_real_ip"));
    EXPECT_EQ(std::to_string(seeker.port()), confirm.kv.at("src_udp_real_port"));
    EXPECT_EQ(relay.kv.at("series_no"), confirm.kv.at("series_no"));
    EXPECT_EQ("64", confirm.kv.at("ttl"));
  } else {
    EXPECT_TRUE(Select("recv", "PUNCH_CMD_PUNCH_RELAY_RSP").empty()) << Diagnostics();
  }
  EXPECT_NE(std::string::npos, NodeLogs().find(c.node_log)) << Diagnostics();
}

// The uid in the state file is no tracker login. A node that never reaches
// the tracker in this run is sent a relayed request naming that uid and its
// outer address: not one datagram reaches the address the request names, and
// the punch service gets no confirmation.
TEST_F(PunchE2E, ARelayedRequestGreetsNobodyWhileTheTrackerWasNeverReached) {
  Seeker seeker;
  vantor::test::NodeState state;
  state.guid = "RELAYNODE42";
  state.uid = 42;
  state.token = "t";
  ASSERT_TRUE(node_.WriteState(state));
  StartPunch({"--relay-after-login=777003@127.0.0.1:" + std::to_string(seeker.port())});
  StartNode();  // no tracker listens in this namespace
  ASSERT_TRUE(WaitForCount("send", "PUNCH_CMD_PUNCH_RELAY_REQ", 1, 10000)) << Diagnostics();
  EXPECT_EQ("42", Select("send", "PUNCH_CMD_PUNCH_RELAY_REQ")[0].kv.at("remote_uid"));
  // Past the last of the three hellos a greeting would send.
  seeker.Read(2500);
  EXPECT_EQ(0u, seeker.hellos.size()) << Diagnostics();
  EXPECT_EQ(0, seeker.others) << Diagnostics();
  EXPECT_TRUE(Select("recv", "PUNCH_CMD_PUNCH_RELAY_RSP").empty()) << Diagnostics();
  EXPECT_NE(std::string::npos,
            NodeLogs().find("[PUNCH] punch relay req while not logged in, dropped, tracker: not logined, uid: 42,"))
      << Diagnostics();
}

std::string RelayCaseName(const ::testing::TestParamInfo<RelayCase>& info) {
  static const char* const kNames[] = {"ForThisNode", "WrongUid", "WrongAddress"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(RightAndWrong, PunchRelayE2E,
                         ::testing::Values(RelayCase{"", 3, "[PUNCH] recv punch relay req, src_uid: 777001"},
                                           RelayCase{"--relay-wrong-uid", 0, "is not match my uid"},
                                           RelayCase{"--relay-wrong-addr", 0, "is not match my ip"}),
                         RelayCaseName);

}  // namespace
