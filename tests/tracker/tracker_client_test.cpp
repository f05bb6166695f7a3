// The download child's tracker session in one process: the real TCP layer and
// resolver threads carry it to a tracker played by the test on a loopback
// socket. The session's scheduler never runs as a thread: the test runs its
// due tasks against a clock it moves by hand, so back-off delays and answer
// waits are checked to the millisecond without waiting for them.
#include "tracker/tracker_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "network/tcp_layer.h"
#include "proto/pdu_header.h"
#include "testutil/fake_tracker.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace tracker {
namespace {

namespace pt = proto::tracker;
using test::FakeTracker;
using test::FrameOf;
using test::LogCapture;

const char kToken[] = "tok-5f1e9a8c2b7d40e3a9";
const uint64_t kMyUid = 4242;

pt::PeerInfo Peer(uint64_t uid) {
  pt::PeerInfo p;
  p.set_platform(1);
  p.set_uid(uid);
  p.set_nat_type(proto::nat::NATTYPE_FULLCONE);
  p.set_udp_host_ip("10.1.0." + std::to_string(uid % 250));
  p.set_udp_host_port(7000);
  p.set_udp_real_ip("198.51.100." + std::to_string(uid % 250));
  p.set_udp_real_port(40000);
  p.set_punch_ip("127.0.0.1");
  p.set_punch_port(13501);
  return p;
}

// One peer map per keyid named; uids of the peers of each map.
pt::QueryPeerResponse QueryAnswer(int errcode, const std::vector<std::pair<std::string, std::vector<uint64_t>>>& maps) {
  pt::QueryPeerResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pt::TRACKER_CMD_QUERY_PEER_RSP, 1, errcode);
  for (const auto& m : maps) {
    pt::FilePeerMap* map = rsp.add_file_peer_map();
    map->set_keyid(m.first);
    for (uint64_t uid : m.second) *map->add_peer_list() = Peer(uid);
    map->set_total_peer_num(static_cast<uint32_t>(m.second.size()) + 7);
  }
  return rsp;
}

struct Delivery {
  std::string keyid;
  std::vector<uint64_t> uids;
  bool operator==(const Delivery& o) const { return keyid == o.keyid && uids == o.uids; }
};
std::ostream& operator<<(std::ostream& os, const Delivery& d) {
  os << d.keyid << " [";
  for (uint64_t u : d.uids) os << u << " ";
  return os << "]";
}

class TrackerClientTest : public ::testing::Test, protected test::HandLoop {
 protected:
  TrackerClientTest() : HandLoop([this] { sched_.RunDueTasksForTest(); }, [this](int ms) { svc_.Poll(ms); }, 150) {}

  static void SetUpTestSuite() {
    network::TcpLayer::GetInstance()->Run();
    dns::DnsThread::GetInstance()->Run();
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.Enter("vantor_tclient_"));  // the login's state file is written to the working directory
    global::ResetForTest();
    global::UserGuid.Set("6c3d2f0e-guid-of-this-node");
    now = 1000000;
    sched_.SetClockForTest(&Clock);
    LogCapture::Start();
    Make("127.0.0.1", svc_.port());
  }

  void TearDown() override {
    client_.reset();
    LogCapture::Stop();
    dir_.Leave();
  }

  void Make(const std::string& host, uint16_t port) {
    client_.reset(new TrackerClient(host, port));
    client_->AttachScheduler(&sched_);
    client_->SetPeerInfoNotifier([this](const std::string& keyid, const std::vector<pt::PeerInfo>& peers) {
      Delivery d{keyid, {}};
      for (const pt::PeerInfo& p : peers) d.uids.push_back(p.uid());
      delivered_.push_back(d);
    });
    client_->SetTaskWaiting([this](const std::string& keyid) { return ended_.count(keyid) == 0; });
  }

  bool Got(int cmd, size_t n) { return svc_.Count(cmd) >= n; }

  void AnswerLogin() {
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, kMyUid, kToken)));
    ASSERT_TRUE(Pump([&] { return client_->Logined(); }));
  }
  void LogIn() {
    client_->Start();
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
    AnswerLogin();
  }

  void LoseFirstLogin(bool timeout) {
    client_->QueryPeer("/v/q.mp4", config::TrackerQueryPeerNum);
    client_->Start();
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
    if (timeout) {
      Advance(Tracker::kLoginTimeoutMs - 1);
      EXPECT_EQ(0, svc_.peer_closes());
      Advance(1);
      ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));
      EXPECT_TRUE(LogCapture::Contains("[TRACKER] login rsp timeout !!!"));
    } else {
      svc_.CloseConn();
      ASSERT_TRUE(Pump([] { return LogCapture::Contains("start again in 5000 ms"); }));
    }
    Settle(50);
    Advance(4999);
    EXPECT_EQ(1, svc_.accepted()) << "reconnected before the back-off";
    Advance(1);
    ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
    // Lost before its answer: a failed connect, retried from the name.
    EXPECT_EQ(2, LogCapture::Count("[TRACKER] create dns(127.0.0.1) request"));
    AnswerLogin();
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 1); }));
    EXPECT_EQ(std::vector<std::string>{"/v/q.mp4"}, QueriedKeyids());
  }

  std::vector<pt::QueryPeerRequest> Queries() const {
    std::vector<pt::QueryPeerRequest> out;
    for (const std::string& p : svc_.Payloads(pt::TRACKER_CMD_QUERY_PEER_REQ)) {
      pt::QueryPeerRequest req;
      EXPECT_TRUE(req.ParseFromString(p));
      out.push_back(req);
    }
    return out;
  }
  // The keyid of each query request, in arrival order; each carries one.
  std::vector<std::string> QueriedKeyids() const {
    std::vector<std::string> out;
    for (const pt::QueryPeerRequest& req : Queries()) {
      EXPECT_EQ(1, req.keyid_size());
      out.push_back(req.keyid_size() > 0 ? req.keyid(0) : "");
    }
    return out;
  }

  test::TempWorkDir dir_;
  common::IScheduler sched_{"tclient-test"};
  FakeTracker svc_;
  std::unique_ptr<TrackerClient> client_;
  std::vector<Delivery> delivered_;
  std::set<std::string> ended_;
};

TEST_F(TrackerClientTest, QueriesMadeBeforeTheLoginAreSentInOrderRightAfterIt) {
  global::NatType = 3;
  ended_.insert("/v/ended.mp4");
  for (const char* k : {"/v/a.mp4", "/v/b.mp4", "/v/a.mp4", "/v/ended.mp4", "/v/c.mp4"})
    EXPECT_EQ(0, client_->QueryPeer(k, config::TrackerQueryPeerNum));
  EXPECT_EQ(4u, client_->QueuedQueries());  // the duplicate is queued once
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] tracker is not logined now, add keyid(/v/a.mp4) to query list"));

  client_->Start();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
  Settle();
  EXPECT_EQ(0u, svc_.Count(pt::TRACKER_CMD_QUERY_PEER_REQ)) << "queries sent before the login was answered";
  // The task of /v/ended.mp4 stops waiting while the login is under way.
  AnswerLogin();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 3); }));
  Settle();
  EXPECT_EQ((std::vector<std::string>{"/v/a.mp4", "/v/b.mp4", "/v/c.mp4"}), QueriedKeyids());
  EXPECT_TRUE(LogCapture::Contains("no task waits for keyid(/v/ended.mp4) any more, query dropped"));
  pt::LoginRequest login;
  ASSERT_TRUE(login.ParseFromString(svc_.Payloads(pt::TRACKER_CMD_LOGIN_REQ)[0]));
  for (const pt::QueryPeerRequest& req : Queries()) {
    EXPECT_EQ(10u, req.peer_num());
    EXPECT_EQ(proto::nat::NATTYPE_PORTRESTRICTED, req.nat_type());
    EXPECT_EQ(kMyUid, req.header().uid());
    EXPECT_EQ(kToken, req.header().token());
    EXPECT_EQ(static_cast<uint32_t>(pt::TRACKER_CMD_QUERY_PEER_REQ), req.header().cmd());
    EXPECT_GT(req.header().series_no(), login.header().series_no());
  }
  EXPECT_EQ(0u, client_->QueuedQueries());
  EXPECT_EQ(3u, client_->OutstandingQueries());
  EXPECT_EQ(1, svc_.accepted());

  // All three are answered on this connection, in one segment; it is closed
  // after the last.
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(0, {{"/v/a.mp4", {1}}})) +
               FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(0, {{"/v/b.mp4", {2}}})));
  ASSERT_TRUE(Pump([&] { return delivered_.size() == 2; }));
  Settle();
  EXPECT_EQ(0, svc_.peer_closes());
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(0, {{"/v/c.mp4", {3}}})));
  ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));
  EXPECT_EQ((std::vector<Delivery>{{"/v/a.mp4", {1}}, {"/v/b.mp4", {2}}, {"/v/c.mp4", {3}}}), delivered_);
}

TEST_F(TrackerClientTest, EachAnswerIsFilteredDeliveredAndClosesItsConnection) {
  LogIn();
  // An answer while nothing is asked is ignored and keeps the connection.
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(0, {{"/v/x.mp4", {7}}})));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("query peer rsp while no query is outstanding, ignored"); }));
  Settle();
  EXPECT_TRUE(delivered_.empty());
  EXPECT_EQ(0, svc_.peer_closes());

  struct Case {
    const char* name;
    int errcode;
    std::vector<std::pair<std::string, std::vector<uint64_t>>> maps;  // "" stands for the keyid asked
    std::vector<std::vector<uint64_t>> delivered;                       // lists handed on for the keyid asked
    const char* log;
  };
  const Case cases[] = {
      {"four peers, one of them the node", 0, {{"", {11, kMyUid, 12, 13}}}, {{11, 12, 13}},
       "'s peer(uid: 4242) is myself"},
      {"only the node itself", 0, {{"", {kMyUid}}}, {{}}, "return 1 peer, total peer num: 8"},
      {"no peers at all", 0, {{"", {}}}, {{}}, "return 0 peer, total peer num: 7"},
      {"token expired", 102, {{"", {11, 12}}}, {}, "[TRACKER] query peer rsp error !!! errcode: 102"},
      {"a keyid not asked", 0, {{"/v/other.mp4", {21, 22}}}, {}, "rsp for keyid(/v/other.mp4) not asked, dropped"},
      {"the keyid twice", 0, {{"", {31}}, {"", {32}}}, {{31}}, "rsp.file_peer_map_size(): 2"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const std::string keyid = "/v/case" + std::to_string(round) + ".mp4";
    delivered_.clear();
    client_->QueryPeer(keyid, config::TrackerQueryPeerNum);
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, static_cast<size_t>(round)); }));
    // The first query rides the login's connection, each later one a new
    // connection without a new login.
    EXPECT_EQ(round, svc_.accepted());
    EXPECT_EQ(keyid, QueriedKeyids().back());
    std::vector<std::pair<std::string, std::vector<uint64_t>>> maps = c.maps;
    for (auto& m : maps)
      if (m.first.empty()) m.first = keyid;
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(c.errcode, maps)));
    ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == round; })) << "connection left open";
    Settle(30);
    std::vector<Delivery> expected;
    for (const auto& uids : c.delivered) expected.push_back(Delivery{keyid, uids});
    EXPECT_EQ(expected, delivered_);
    EXPECT_TRUE(LogCapture::Contains(c.log)) << c.log;
    EXPECT_EQ(0u, client_->OutstandingQueries());
  }
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_LOGIN_REQ));
  EXPECT_TRUE(LogCapture::Contains(
      "[TRACKER] keyid(/v/case1.mp4)'s peer, uid: 11, inner ip: 10.1.0.11:7000, outer ip: 198.51.100.11:40000, nat: "
      "1, punch ip: 127.0.0.1:13501"));
}

// The first login is lost before its answer, by a close or by the login
// wait running out: the session connects again after the 5 s back-off, logs
// in and sends what was queued.
TEST_F(TrackerClientTest, LoginClosedBeforeItsAnswerStartsAgainAfterTheBackOff) { LoseFirstLogin(false); }

TEST_F(TrackerClientTest, LoginUnansweredStartsAgainAfterTheBackOff) { LoseFirstLogin(true); }

TEST_F(TrackerClientTest, FailedNameLookupIsRetriedAndTheQueueWaits) {
  Make("no-such-host.invalid", svc_.port());
  client_->QueryPeer("/v/q.mp4", config::TrackerQueryPeerNum);
  client_->Start();
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[TRACKER] ip list is empty !!!"); }));
  Settle(50);
  Advance(4999);
  EXPECT_EQ(1, LogCapture::Count("[TRACKER] create dns(no-such-host.invalid) request"));
  Advance(1);
  ASSERT_TRUE(Pump([] { return LogCapture::Count("[TRACKER] ip list is empty !!!") == 2; }));
  EXPECT_EQ(2, LogCapture::Count("[TRACKER] create dns(no-such-host.invalid) request"));
  EXPECT_EQ(1u, client_->QueuedQueries());
}

TEST_F(TrackerClientTest, ConnectionLostAfterTheLoginIsMadeAgainByTheNextQuery) {
  LogIn();
  svc_.CloseConn();
  Settle();
  Advance(60000);
  EXPECT_EQ(1, svc_.accepted()) << "reconnected with nothing to ask";
  client_->QueryPeer("/v/after.mp4", config::TrackerQueryPeerNum);
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 1); }));
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_LOGIN_REQ));
}

TEST_F(TrackerClientTest, UnansweredQueryClosesTheConnectionAfterItsWait) {
  LogIn();
  client_->QueryPeer("/v/slow.mp4", config::TrackerQueryPeerNum);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 1); }));
  // Asked again while the first is outstanding: not sent twice.
  client_->QueryPeer("/v/slow.mp4", config::TrackerQueryPeerNum);
  Advance(TrackerClient::kQueryTimeoutMs - 1);
  EXPECT_EQ(0, svc_.peer_closes());
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_QUERY_PEER_REQ));
  Advance(1);
  ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));
  EXPECT_TRUE(LogCapture::Contains("query peer(/v/slow.mp4) rsp timeout !!!"));
  EXPECT_TRUE(delivered_.empty());
  // The next query connects again.
  client_->QueryPeer("/v/next.mp4", config::TrackerQueryPeerNum);
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 2); }));
}

// Every query opens a connection of its own; answered ones are no failed
// attempts, so a connection lost after many answers backs off 5 s, not more.
// That connection ended before its answer: the retry starts from the name
// and asks the lost query again.
TEST_F(TrackerClientTest, AnsweredQueriesDoNotGrowTheBackOff) {
  LogIn();
  for (int i = 1; i <= 4; ++i) {
    client_->QueryPeer("/v/ok" + std::to_string(i) + ".mp4", config::TrackerQueryPeerNum);
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, static_cast<size_t>(i)); }));
    svc_.SendRaw(
        FrameOf(pt::TRACKER_CMD_QUERY_PEER_RSP, QueryAnswer(0, {{"/v/ok" + std::to_string(i) + ".mp4", {11}}})));
    ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == i; }));
  }
  client_->QueryPeer("/v/lost.mp4", config::TrackerQueryPeerNum);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 5); }));
  svc_.CloseConn();
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[TRACKER] start again in "); }));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] start again in 5000 ms")) << "back-off grew with answered queries";
  Settle(50);
  EXPECT_EQ(1, LogCapture::Count("[TRACKER] create dns(127.0.0.1) request"));
  Advance(5000);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, 6); }));
  EXPECT_EQ("/v/lost.mp4", QueriedKeyids().back());
  EXPECT_EQ(2, LogCapture::Count("[TRACKER] create dns(127.0.0.1) request"));
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_LOGIN_REQ));
}

TEST_F(TrackerClientTest, QueueIsBounded) {
  std::vector<std::string> keyids;
  for (size_t i = 0; i < TrackerClient::kMaxQueuedQueries + 50; ++i) keyids.push_back("/v/" + std::to_string(i));
  for (const std::string& k : keyids) client_->QueryPeer(k, config::TrackerQueryPeerNum);
  EXPECT_EQ(TrackerClient::kMaxQueuedQueries, client_->QueuedQueries());
  EXPECT_EQ(50, LogCapture::Count("[TRACKER] query list full (1024)"));
  LogIn();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_QUERY_PEER_REQ, TrackerClient::kMaxQueuedQueries); }));
  Settle();
  EXPECT_EQ(std::vector<std::string>(keyids.begin(), keyids.begin() + TrackerClient::kMaxQueuedQueries),
            QueriedKeyids());
}

}  // namespace
}  // namespace tracker
}  // namespace vantor
