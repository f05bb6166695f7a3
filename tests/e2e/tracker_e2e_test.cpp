// The node's tracker session against vantor-tracker-service, both as real
// processes: the order of requests on a connection, the persisted login, the
// back-off after refusals and lost connections, the answer timeout, and how
// the node treats frames it must not act on. The service's output (one line
// per frame, with its own timestamps) is the record of what the node did.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/local_services.h"
#include "testutil/node.h"

using vantor::test::IniValue;
using vantor::test::Node;
using vantor::test::TrackerService;
using vantor::test::WaitUntil;
using Event = vantor::test::ServiceEvent;

namespace {

class TrackerE2E : public ::testing::Test {
 protected:
  void StartService(const std::vector<std::string>& args = {}) { ASSERT_EQ("", service_.Start(args)); }

  void StartNode() { ASSERT_EQ("", node_.Start({"--log_level=0"})); }

  // The service's record of the node's tracker connections. Connections that
  // carried no tracker request (another client of the same port) are left out.
  std::vector<Event> Events() const {
    std::vector<Event> all = service_.Events();
    std::set<int> tracker_conns;
    for (const Event& e : all) {
      if (e.kind == "recv" && e.name.rfind("TRACKER_CMD_", 0) == 0) tracker_conns.insert(e.conn);
    }
    std::vector<Event> r;
    for (const Event& e : all) {
      if (tracker_conns.count(e.conn) != 0) r.push_back(e);
    }
    return r;
  }

  // Events of one kind and command (name may be "" for open/closed).
  std::vector<Event> Select(const std::string& kind, const std::string& name = "") const {
    std::vector<Event> r;
    for (const Event& e : Events()) {
      if (e.kind == kind && (name.empty() || e.name == name)) r.push_back(e);
    }
    return r;
  }

  bool WaitForCount(const std::string& kind, const std::string& name, size_t n, int timeout_ms) const {
    return WaitUntil([&] { return Select(kind, name).size() >= n; }, timeout_ms);
  }

  std::string NodeLogs() const { return node_.Logs(); }

  bool WaitForNodeLog(const std::string& text, int timeout_ms) const { return node_.WaitForLog(text, timeout_ms); }

  // No token the service handed out appears in the node's log files or in
  // what it printed.
  void ExpectNoTokenInNodeOutput() const {
    const std::string logs = NodeLogs();
    ASSERT_FALSE(logs.empty()) << "the node wrote no log";
    const std::string out = node_.Stdout() + node_.Stderr();
    int tokens = 0;
    for (const Event& e : Select("send", "TRACKER_CMD_LOGIN_RSP")) {
      const std::string token = e.kv.count("token") ? e.kv.at("token") : "";
      if (token.empty()) continue;
      ++tokens;
      EXPECT_EQ(logs.find(token), std::string::npos) << "token " << token << " in the node's log";
      EXPECT_EQ(out.find(token), std::string::npos) << "token " << token << " on the node's output";
    }
    EXPECT_GT(tokens, 0);
  }

  std::string Diagnostics() const {
    return "--- service:\n" + service_.Stdout() + service_.Stderr() + "--- node:\n" + NodeLogs() + node_.Stderr();
  }

  TrackerService service_;
  Node node_;
};

TEST_F(TrackerE2E, ConfigurationThenLoginOnEachConnectionThenAKeepaliveAndThePersistedLogin) {
  StartService();
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 15000)) << Diagnostics();

  // One connection: configuration update, login, keepalive, in that order.
  std::vector<Event> requests = Select("recv");
  ASSERT_GE(requests.size(), 3u) << Diagnostics();
  const Event& config = requests[0];
  const Event& login = requests[1];
  const Event& keepalive = requests[2];
  EXPECT_EQ(config.name, "TRACKER_CMD_CONFIG_UPDATE_REQ");
  EXPECT_EQ(login.name, "TRACKER_CMD_LOGIN_REQ");
  EXPECT_EQ(keepalive.name, "TRACKER_CMD_KEEPALIVE_REQ");
  EXPECT_EQ(config.conn, login.conn);
  EXPECT_EQ(login.conn, keepalive.conn);
  for (const Event* e : {&config, &login, &keepalive}) {
    EXPECT_EQ(e->kv.at("version"), "0") << e->name;
    EXPECT_EQ(e->kv.at("platform"), "500201") << e->name;
    EXPECT_EQ(e->kv.at("client_ver"), "1.0.3.57") << e->name;
  }
  EXPECT_LT(std::stoul(config.kv.at("series_no")), std::stoul(login.kv.at("series_no")));
  EXPECT_LT(std::stoul(login.kv.at("series_no")), std::stoul(keepalive.kv.at("series_no")));
  // Before the first login the node has neither uid nor token.
  EXPECT_EQ(config.kv.at("uid"), "0");
  EXPECT_EQ(config.kv.at("token_len"), "0");

  // The keepalive carries the login and where the node can be reached.
  std::vector<Event> answers = Select("send", "TRACKER_CMD_LOGIN_RSP");
  ASSERT_EQ(answers.size(), 1u);
  const std::string uid = answers[0].kv.at("uid");
  const std::string token = answers[0].kv.at("token");
  EXPECT_EQ(uid, "1000001");
  EXPECT_EQ(keepalive.kv.at("uid"), uid);
  EXPECT_EQ(keepalive.kv.at("token_len"), std::to_string(token.size()));
  EXPECT_EQ(keepalive.kv.at("udp_host_ip"), "127.0.0.1");
  EXPECT_EQ(keepalive.kv.at("udp_host_port"), "18000");
  EXPECT_EQ(keepalive.kv.at("nat_type"), "0");

  // The login is persisted; the identity sent is the one in the state file.
  std::string ini;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ini = node_.State();
        return IniValue(ini, "token") == token;
      },
      5000))
      << ini;
  EXPECT_EQ(IniValue(ini, "uid"), uid);
  EXPECT_FALSE(IniValue(ini, "guid").empty()) << ini;
  EXPECT_EQ(login.kv.at("device_id"), IniValue(ini, "guid"));

  // The connection stays: no second login while the session is healthy.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Select("recv", "TRACKER_CMD_LOGIN_REQ").size(), 1u) << Diagnostics();
  EXPECT_TRUE(Select("closed").empty()) << Diagnostics();
  ExpectNoTokenInNodeOutput();
}

TEST_F(TrackerE2E, RefusedLoginsAreRetriedAfterFiveTenAndFifteenSeconds) {
  StartService({"--refuse-login=3"});
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 50000)) << Diagnostics();

  std::vector<Event> refusals = Select("send", "TRACKER_CMD_LOGIN_RSP");
  std::vector<Event> opens = Select("open");
  ASSERT_EQ(refusals.size(), 4u) << Diagnostics();
  ASSERT_EQ(opens.size(), 4u) << Diagnostics();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("refusal " + std::to_string(i + 1));
    EXPECT_EQ(refusals[i].kv.at("errcode"), "100");
    EXPECT_EQ(refusals[i].conn, opens[i].conn);
    // The node closes at once and comes back after its back-off.
    const double expected = 5.0 * (i + 1);
    const double gap = opens[i + 1].t - refusals[i].t;
    EXPECT_GE(gap, expected - 0.5) << Diagnostics();
    EXPECT_LE(gap, expected + 4.0) << Diagnostics();
  }
  EXPECT_EQ(refusals[3].kv.at("errcode"), "0");
  // Every refused connection was closed by the node before the next one.
  std::vector<Event> closes = Select("closed");
  ASSERT_GE(closes.size(), 3u) << Diagnostics();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(closes[i].conn, opens[i].conn);
    EXPECT_EQ(closes[i].rest, "(closed by peer)");
    EXPECT_LT(closes[i].t, opens[i + 1].t);
  }
  ExpectNoTokenInNodeOutput();
}

TEST_F(TrackerE2E, AServiceThatClosesRightAfterTheLoginSeesTheNodeBackAtOnce) {
  StartService({"--close-after=login"});
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_LOGIN_REQ", 3, 15000)) << Diagnostics();

  std::vector<Event> closes = Select("closed");
  std::vector<Event> opens = Select("open");
  ASSERT_GE(closes.size(), 2u);
  ASSERT_GE(opens.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(closes[i].conn, opens[i].conn);
    EXPECT_EQ(closes[i].rest, "(close-after TRACKER_CMD_LOGIN_REQ(65537))");
    const double gap = opens[i + 1].t - closes[i].t;
    EXPECT_GE(gap, 0.0);
    EXPECT_LE(gap, 2.5) << "a lost session after a login is retried without delay\n" << Diagnostics();
  }
  // The new connection starts again with a configuration update, which
  // carries the previous login, and logs in with the same identity.
  std::vector<Event> configs = Select("recv", "TRACKER_CMD_CONFIG_UPDATE_REQ");
  std::vector<Event> logins = Select("recv", "TRACKER_CMD_LOGIN_REQ");
  ASSERT_GE(configs.size(), 2u);
  EXPECT_EQ(configs[1].conn, opens[1].conn);
  EXPECT_EQ(configs[1].kv.at("uid"), "1000001");
  EXPECT_EQ(configs[1].kv.at("token_len"), "32");
  EXPECT_EQ(logins[1].conn, opens[1].conn);
  EXPECT_EQ(logins[1].kv.at("device_id"), logins[0].kv.at("device_id"));
  ExpectNoTokenInNodeOutput();
}

TEST_F(TrackerE2E, ANodeStartedBeforeTheServiceLogsInOnceTheServiceIsUp) {
  StartNode();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  ASSERT_TRUE(node_.Running());
  StartService();
  // At this point the node's retry delay is at most 25 s.
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 45000)) << Diagnostics();
  std::vector<Event> answers = Select("send", "TRACKER_CMD_LOGIN_RSP");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kv.at("errcode"), "0");
  ASSERT_TRUE(WaitUntil([&] { return IniValue(node_.State(), "uid") == "1000001"; }, 5000));
  // Each refused connect was a failed connect: every attempt began with a
  // name lookup, so a tracker that had moved would have been found.
  const std::string logs = NodeLogs();
  auto count = [&](const std::string& text) {
    int n = 0;
    for (size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(count("[TRACKER] ConnectTracker, "), 3) << Diagnostics();
  EXPECT_EQ(count("[TRACKER] ConnectTracker, "), count("[TRACKER] create dns(")) << Diagnostics();
  EXPECT_EQ(count("[TRACKER] reconnect in "), 0) << Diagnostics();
}

TEST_F(TrackerE2E, AFrameWithARequestCommandIsLoggedAndSkippedAndTheStreamGoesOn) {
  StartService({"--odd-after=config", "--keepalive-interval=45"});
  StartNode();
  // The odd frame sits between the configuration and the login answers; the
  // login answer after it is still handled, and so is the keepalive answer.
  ASSERT_TRUE(WaitForNodeLog("[TRACKER] recv invalid cmd: 65539", 15000)) << Diagnostics();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 15000)) << Diagnostics();
  ASSERT_TRUE(WaitForNodeLog("keepalive rsp ok, keepalive_interval: 45", 10000)) << Diagnostics();
  EXPECT_EQ(Select("recv", "TRACKER_CMD_LOGIN_REQ").size(), 1u);
  EXPECT_TRUE(Select("closed").empty()) << Diagnostics();
}

TEST_F(TrackerE2E, AnUnknownEvenCommandIsLoggedAndTheSessionContinues) {
  StartService({"--unknown-after=config"});
  StartNode();
  ASSERT_TRUE(WaitForNodeLog("unknown cmd !!! cmd: 65600", 15000)) << Diagnostics();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 15000)) << Diagnostics();
  EXPECT_EQ(Select("recv", "TRACKER_CMD_LOGIN_REQ").size(), 1u);
  EXPECT_TRUE(Select("closed").empty()) << Diagnostics();
}

TEST_F(TrackerE2E, BytesThatAreNoFrameMakeTheNodeReconnectWithACleanBuffer) {
  StartService({"--garbage-after=keepalive"});
  StartNode();
  // Each connection: login, keepalive, garbage, close by the node. A second
  // connection that logs in and keepalives again shows that no byte of the
  // garbage survived into it.
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 2, 20000)) << Diagnostics();
  std::vector<Event> keepalives = Select("recv", "TRACKER_CMD_KEEPALIVE_REQ");
  std::vector<Event> closes = Select("closed");
  ASSERT_GE(closes.size(), 1u);
  EXPECT_EQ(closes[0].conn, keepalives[0].conn);
  EXPECT_EQ(closes[0].rest, "(closed by peer)");
  EXPECT_NE(keepalives[1].conn, keepalives[0].conn);
  std::vector<Event> answers = Select("send", "TRACKER_CMD_LOGIN_RSP");
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(keepalives[1].kv.at("uid"), answers[1].kv.at("uid"));
  EXPECT_TRUE(node_.Running());
  ExpectNoTokenInNodeOutput();
}

TEST_F(TrackerE2E, ALoginAnsweredLateButWithinTheBoundIsKept) {
  StartService({"--delay=login:3000"});
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_KEEPALIVE_REQ", 1, 15000)) << Diagnostics();
  EXPECT_EQ(Select("recv", "TRACKER_CMD_LOGIN_REQ").size(), 1u);
  EXPECT_TRUE(Select("closed").empty()) << Diagnostics();
}

TEST_F(TrackerE2E, AKeepaliveErrorIsLoggedAndLeadsToNoNewLogin) {
  StartService({"--keepalive-errcode=102"});
  StartNode();
  ASSERT_TRUE(WaitForNodeLog("keepalive rsp error !!! errcode: 102", 15000)) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(Select("recv", "TRACKER_CMD_LOGIN_REQ").size(), 1u) << Diagnostics();
  EXPECT_TRUE(Select("closed").empty()) << Diagnostics();
}

TEST_F(TrackerE2E, AnUnansweredLoginIsGivenUpAfterTenSecondsAndTriedAgain) {
  StartService({"--no-answer=login"});
  StartNode();
  ASSERT_TRUE(WaitForCount("recv", "TRACKER_CMD_LOGIN_REQ", 2, 40000)) << Diagnostics();
  std::vector<Event> logins = Select("recv", "TRACKER_CMD_LOGIN_REQ");
  std::vector<Event> closes = Select("closed");
  ASSERT_GE(closes.size(), 1u) << Diagnostics();
  EXPECT_EQ(closes[0].conn, logins[0].conn);
  EXPECT_EQ(closes[0].rest, "(closed by peer)");
  const double waited = closes[0].t - logins[0].t;
  EXPECT_GE(waited, 9.5) << Diagnostics();
  EXPECT_LE(waited, 14.0) << Diagnostics();
  EXPECT_NE(logins[1].conn, logins[0].conn);
  EXPECT_GT(logins[1].t, closes[0].t);
}

}  // namespace
