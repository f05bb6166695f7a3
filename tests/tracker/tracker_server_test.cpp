// The daemon's tracker session in one process: the real TCP layer and
// resolver threads carry it to a tracker played by the test on a loopback
// socket, which reads the node's frames and answers them byte for byte. The
// session's scheduler never runs as a thread: the test runs its due tasks
// against a clock it moves by hand, so back-off delays, keepalive intervals
// and report timing are checked to the millisecond without waiting for them.
#include "tracker/tracker_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "network/tcp_layer.h"
#include "proto/pdu_header.h"
#include "testutil/fake_tracker.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace tracker {
namespace {

namespace pt = proto::tracker;
using base::time::tick_t;
using test::FakeTracker;
using test::FrameOf;
using test::LogCapture;

pt::KeepaliveResponse KeepaliveAnswer(uint32_t interval, bool with_interval = true) {
  pt::KeepaliveResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pt::TRACKER_CMD_KEEPALIVE_RSP, 1, 0);
  if (with_interval) rsp.set_keepalive_interval(interval);
  return rsp;
}

const char kToken[] = "tok-5f1e9a8c2b7d40e3a9";

class TrackerServerTest : public ::testing::Test, protected test::HandLoop {
 protected:
  TrackerServerTest() : HandLoop([this] { sched_.RunDueTasksForTest(); }, [this](int ms) { Serve(ms); }, 150) {}

  static void SetUpTestSuite() {
    network::TcpLayer::GetInstance()->Run();
    dns::DnsThread::GetInstance()->Run();
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.Enter("vantor_tracker_"));  // the state file is written to the working directory
    global::ResetForTest();
    global::UserGuid.Set("6c3d2f0e-guid-of-this-node");
    now = 1000000;
    sched_.SetClockForTest(&Clock);
    LogCapture::Start();
    tracker_.reset(new TrackerServer("127.0.0.1", svc_.port()));
    tracker_->AttachScheduler(&sched_);
  }

  void TearDown() override {
    tracker_.reset();
    LogCapture::Stop();
    dir_.Leave();
  }

  bool Got(int cmd, size_t n) { return svc_.Count(cmd) >= n; }

  // The tracker's side between runs; with answer_keepalives_ it answers
  // every keepalive (30 s), as a live tracker does.
  void Serve(int wait_ms) {
    svc_.Poll(wait_ms);
    while (answer_keepalives_ && svc_.connected() && answered_keepalives_ < svc_.Count(pt::TRACKER_CMD_KEEPALIVE_REQ)) {
      ++answered_keepalives_;
      svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(30)));
    }
  }

  // Names the tracker host resolves to from now on (the test's resolver);
  // counts the lookups.
  void UseResolver(const std::string& ip) {
    resolved_ip_ = ip;
    tracker_->SetResolverForTest([this](const std::string&) {
      ++lookups_;
      return std::vector<std::string>{resolved_ip_};
    });
  }

  std::string ReportAnswerFrame() const {
    pt::ReportResponse rsp;
    proto::BuildRspHeader(rsp.mutable_header(), pt::TRACKER_CMD_REPORT_RSP, 1, 0);
    return FrameOf(pt::TRACKER_CMD_REPORT_RSP, rsp);
  }

  // The added keyids of the nth report request.
  std::vector<std::string> ReportAdds(size_t nth) const {
    pt::ReportRequest req;
    EXPECT_TRUE(req.ParseFromString(svc_.Payloads(pt::TRACKER_CMD_REPORT_REQ).at(nth)));
    return std::vector<std::string>(req.increased_keyid_list().begin(), req.increased_keyid_list().end());
  }

  // Start, accept, answer the login; the session is then logged in.
  void LogIn(uint32_t keepalive_interval = 30) {
    tracker_->Start();
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 1); }));
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(keepalive_interval)));
    ASSERT_TRUE(Pump([&] { return LogCapture::Contains("keepalive rsp ok"); }));
  }

  // Every keyid of the report requests received so far, in order.
  std::vector<std::string> ReportedAdds() const {
    std::vector<std::string> all;
    for (const std::string& p : svc_.Payloads(pt::TRACKER_CMD_REPORT_REQ)) {
      pt::ReportRequest req;
      EXPECT_TRUE(req.ParseFromString(p));
      all.insert(all.end(), req.increased_keyid_list().begin(), req.increased_keyid_list().end());
    }
    return all;
  }

  test::TempWorkDir dir_;
  common::IScheduler sched_{"tracker-test"};
  FakeTracker svc_;
  std::unique_ptr<TrackerServer> tracker_;
  bool answer_keepalives_ = false;
  size_t answered_keepalives_ = 0;
  std::string resolved_ip_;
  int lookups_ = 0;
};

TEST_F(TrackerServerTest, ConnectionSendsConfigUpdateThenLoginAndKeepsTheLogin) {
  global::UdpLocalIP.Set("10.0.0.5");
  global::UdpLocalPort = 7000;
  global::UdpRealIP.Set("198.51.100.7");
  global::UdpRealPort = 40001;
  global::NatType = 3;
  global::MaxUploadSpeed = 5 * 1048576;
  tracker_->SetPunchServer("127.0.0.1", 13501);
  LogIn();

  ASSERT_GE(svc_.frames().size(), 3u);
  EXPECT_EQ(pt::TRACKER_CMD_CONFIG_UPDATE_REQ, svc_.frames()[0].cmd);
  EXPECT_EQ(pt::TRACKER_CMD_LOGIN_REQ, svc_.frames()[1].cmd);
  pt::ConfigUpdateRequest config;
  ASSERT_TRUE(config.ParseFromString(svc_.frames()[0].payload));
  EXPECT_EQ(0, config.current_version());
  pt::LoginRequest login;
  ASSERT_TRUE(login.ParseFromString(svc_.frames()[1].payload));
  EXPECT_EQ("6c3d2f0e-guid-of-this-node", login.device_id());
  EXPECT_EQ(static_cast<uint32_t>(global::Platform.load()), login.header().platform());
  EXPECT_EQ(std::string(kServerVersion), login.header().client_ver());
  EXPECT_EQ(static_cast<uint32_t>(pt::TRACKER_CMD_LOGIN_REQ), login.header().cmd());
  EXPECT_GT(login.header().series_no(), config.header().series_no());

  // The login is kept: in memory for later headers, and in the state file.
  EXPECT_TRUE(tracker_->IsLogined());
  EXPECT_EQ(4242u, global::TrackerUid.load());
  const std::string state = test::ReadFile(dir_.path() + "/user.ini");
  EXPECT_NE(std::string::npos, state.find("uid=4242\n")) << state;
  EXPECT_NE(std::string::npos, state.find(std::string("token=") + kToken + "\n")) << state;

  pt::KeepaliveRequest ka;
  ASSERT_TRUE(ka.ParseFromString(svc_.Payloads(pt::TRACKER_CMD_KEEPALIVE_REQ)[0]));
  EXPECT_EQ(4242u, ka.header().uid());
  EXPECT_EQ(kToken, ka.header().token());
  EXPECT_GT(ka.header().series_no(), login.header().series_no());
  EXPECT_EQ("127.0.0.1", ka.punch_ip());
  EXPECT_EQ(13501u, ka.punch_port());
  EXPECT_EQ("10.0.0.5", ka.udp_host_ip());
  EXPECT_EQ(7000u, ka.udp_host_port());
  EXPECT_EQ("198.51.100.7", ka.udp_real_ip());
  EXPECT_EQ(40001u, ka.udp_real_port());
  EXPECT_EQ(proto::nat::NATTYPE_PORTRESTRICTED, ka.nat_type());
  EXPECT_EQ(5u * 1048576u, ka.max_upload_speed());
  EXPECT_EQ(0u, ka.udp_upload_speed());

  // The token is never logged whole; its masked form is.
  EXPECT_EQ(std::string::npos, LogCapture::All().find(kToken));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] login rsp ok, uid: 4242, token: (22 chars, ends \"a9\")"));

  // A second login answer with no login outstanding changes nothing.
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 777, "other-token-000000")));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("no login is outstanding"); }));
  EXPECT_EQ(4242u, global::TrackerUid.load());
}

TEST_F(TrackerServerTest, KeepaliveIntervalComesFromTheAnswersAndIsClamped) {
  LogIn(120);  // the answer to the first keepalive names 120 s
  // The keepalive already scheduled keeps the old 30 s; the one after it
  // comes 120 s after its predecessor.
  Advance(29999);
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_KEEPALIVE_REQ));
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 2); }));
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(0, false)));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive rsp ok, keepalive_interval: 0"); }));
  Advance(119999);
  EXPECT_EQ(2u, svc_.Count(pt::TRACKER_CMD_KEEPALIVE_REQ));
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 3); }));
  EXPECT_EQ(30u, tracker_->GetKeepaliveInterval());  // an absent interval reads as 30

  // An interval past any sane value is clamped to a day, not wrapped into a
  // negative delay that would flood the tracker.
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(4294967295u)));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive_interval: 4294967295"); }));
  EXPECT_EQ(86400u, tracker_->GetKeepaliveInterval());
  Advance(30000);  // the one scheduled before the answer
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 4); }));
  Advance(3600000);
  EXPECT_EQ(4u, svc_.Count(pt::TRACKER_CMD_KEEPALIVE_REQ));

  // An error answer leaves the interval and the login alone.
  pt::KeepaliveResponse refused = KeepaliveAnswer(5);
  refused.mutable_header()->set_errcode(101);
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, refused));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive rsp error !!! errcode: 101"); }));
  EXPECT_EQ(86400u, tracker_->GetKeepaliveInterval());
  EXPECT_TRUE(tracker_->IsLogined());
  EXPECT_EQ(1, svc_.accepted());
}

TEST_F(TrackerServerTest, ReportsTheBacklogInBatchesOneSecondApartThenEveryInterval) {
  std::vector<std::string> keyids;
  for (int i = 0; i < 2500; ++i) keyids.push_back("/video/" + std::to_string(100000 + i) + ".mp4");
  // Queued before the session is even started, as the cache does at load.
  tracker_->ReportKeyidList(keyids, {});
  tracker_->ReportAddKeyid("/late/add.mp4");
  tracker_->ReportDelKeyid("/late/add.mp4");
  LogIn();
  answer_keepalives_ = true;
  answered_keepalives_ = 1;

  Advance(59999);
  EXPECT_EQ(0u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
  const size_t expect_sizes[] = {1024, 1024, 453};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      Advance(999);
      EXPECT_EQ(i, svc_.Count(pt::TRACKER_CMD_REPORT_REQ)) << "batch " << i << " came early";
    }
    Advance(1);
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, i + 1); })) << "batch " << i;
    pt::ReportRequest req;
    ASSERT_TRUE(req.ParseFromString(svc_.Payloads(pt::TRACKER_CMD_REPORT_REQ)[i]));
    EXPECT_EQ(expect_sizes[i], static_cast<size_t>(req.increased_keyid_list_size()));
    // The added-then-deleted keyid travels in both lists of one request.
    EXPECT_EQ(i == 0 ? 1 : 0, req.decreased_keyid_list_size());
  }
  std::vector<std::string> expected = keyids;
  expected.push_back("/late/add.mp4");
  EXPECT_EQ(expected, ReportedAdds());

  Advance(59999);
  EXPECT_EQ(3u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
  Advance(1);
  EXPECT_TRUE(Pump([] { return LogCapture::Contains("no file changed, report next time"); }));
  EXPECT_EQ(3u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));

  pt::ReportResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pt::TRACKER_CMD_REPORT_RSP, 1, 0);
  rsp.add_increased_res_list(pt::INCR_RET_OK);
  rsp.add_increased_res_list(pt::INCR_RET_ERR_FORMAT);
  rsp.add_increased_res_list(pt::INCR_RET_OK);
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_REPORT_RSP, rsp));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("increased_res_list[2]: 0"); }));
  EXPECT_TRUE(LogCapture::Contains("report rsp ok, rsp.increased_res_list_size(): 3"));
  EXPECT_TRUE(LogCapture::Contains("increased_res_list[1]: 100"));
}

TEST_F(TrackerServerTest, NoBatchIsLostWhenTheConnectionDropsMidBacklog) {
  std::vector<std::string> keyids;
  for (int i = 0; i < 2500; ++i) keyids.push_back("/v/" + std::to_string(i));
  tracker_->ReportKeyidList(keyids, {});
  LogIn();
  answer_keepalives_ = true;
  answered_keepalives_ = 1;
  Advance(60000);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 1); }));
  pt::ReportResponse ok;
  proto::BuildRspHeader(ok.mutable_header(), pt::TRACKER_CMD_REPORT_RSP, 1, 0);
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_REPORT_RSP, ok));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("report rsp ok"); }));

  // The tracker goes away while the next batch is due. Whether the session
  // notices the close first, fails to send, or sends into the dying
  // connection without an answer, that batch is reported after the next
  // login, first in line.
  svc_.CloseConn();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  now += 1000;
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
  const size_t second_connection = svc_.frames().size();
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
  ASSERT_TRUE(Pump([&] { return LogCapture::Count("[TRACKER] login rsp ok") == 2; }));
  Advance(60000);
  Advance(1000);
  auto adds_since = [&](size_t from) {
    std::vector<std::string> adds;
    for (size_t i = from; i < svc_.frames().size(); ++i) {
      if (svc_.frames()[i].cmd != pt::TRACKER_CMD_REPORT_REQ) continue;
      pt::ReportRequest req;
      EXPECT_TRUE(req.ParseFromString(svc_.frames()[i].payload));
      adds.insert(adds.end(), req.increased_keyid_list().begin(), req.increased_keyid_list().end());
    }
    return adds;
  };
  ASSERT_TRUE(Pump([&] { return adds_since(second_connection).size() >= 1476; }))
      << adds_since(second_connection).size() << "\n" << LogCapture::All();
  Advance(1000);
  Advance(60000);
  EXPECT_EQ(std::vector<std::string>(keyids.begin() + 1024, keyids.end()), adds_since(second_connection));
}

TEST_F(TrackerServerTest, RefusedLoginsBackOffFiveTenFifteenSecondsWithOneAttemptEach) {
  tracker_->Start();
  for (int round = 1; round <= 3; ++round) {
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, static_cast<size_t>(round)); })) << round;
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(100, 0, "")));
    // The refusal closes the connection; the close the session then sees
    // must not schedule a second attempt.
    ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == round; })) << round;
    Settle();
    EXPECT_EQ(Tracker::TrackerStatus_Idel, tracker_->GetStatus());
    EXPECT_EQ(Tracker::TrackerStatus_Idel, tracker_->GetStatusAnyThread());  // the copy monitoring reads
    Advance(static_cast<tick_t>(round) * 5000 - 1);
    Settle();
    EXPECT_EQ(round, svc_.accepted()) << "reconnected before the back-off, round " << round;
    Advance(1);
    ASSERT_TRUE(Pump([&] { return svc_.accepted() == round + 1; })) << round;
  }
  Settle();
  EXPECT_EQ(4, svc_.accepted());
  EXPECT_EQ(3, LogCapture::Count("[TRACKER] login rsp error !!! errcode: 100"));
  // Every attempt starts from the name.
  EXPECT_EQ(4, LogCapture::Count("[TRACKER] create dns(127.0.0.1) request"));
}

TEST_F(TrackerServerTest, LoginWithoutAnswerTimesOutAfterTenSeconds) {
  tracker_->Start();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
  Advance(9999);
  EXPECT_TRUE(svc_.connected());
  EXPECT_EQ(Tracker::TrackerStatus_Logining, tracker_->GetStatus());
  EXPECT_EQ(Tracker::TrackerStatus_Logining, tracker_->GetStatusAnyThread());  // the copy monitoring reads
  Advance(1);
  ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] login rsp timeout !!!"));
  Advance(5000);  // one attempt so far: 5 s
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
}

TEST_F(TrackerServerTest, ServerCloseAfterLoginReconnectsAtOnce) {
  LogIn();
  svc_.CloseConn();
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
  EXPECT_EQ(0u, tracker_->GetConnectTimes() - 1);  // the new attempt is the first since the login
}

TEST_F(TrackerServerTest, StreamIsSplitIntoFramesAndBadInputEndsTheConnection) {
  LogIn();
  // Two answers in one segment, then one answer split over three.
  std::string two = FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(41)) +
                    FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(42));
  svc_.SendRaw(two);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive_interval: 42"); }));
  EXPECT_EQ(1, LogCapture::Count("keepalive_interval: 41"));
  std::string split = FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(43));
  svc_.SendRaw(split.substr(0, 3));
  Settle(50);
  svc_.SendRaw(split.substr(3, 20));
  Settle(50);
  EXPECT_FALSE(LogCapture::Contains("keepalive_interval: 43"));
  svc_.SendRaw(split.substr(23));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive_interval: 43"); }));

  // Frames the session does not answer to are skipped by their length (a
  // request number, 0, one past INT_MAX, an unknown answer); what follows is
  // still handled on the same connection.
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_KEEPALIVE_REQ, KeepaliveAnswer(1)) + FrameOf(0, KeepaliveAnswer(1)) +
               FrameOf(-1, KeepaliveAnswer(1)) + FrameOf(65600, KeepaliveAnswer(1)) +
               FrameOf(pt::TRACKER_CMD_KEEPALIVE_RSP, KeepaliveAnswer(44)));
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("keepalive_interval: 44"); }));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] recv invalid cmd: 65539"));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] recv frame of unknown cmd 0, skipped"));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] recv frame of unknown cmd 4294967295, skipped"));
  EXPECT_TRUE(LogCapture::Contains("unknown cmd !!! cmd: 65600"));
  EXPECT_FALSE(LogCapture::Contains("recv invalid frame"));
  EXPECT_EQ(1, svc_.accepted());
  EXPECT_EQ(44u, tracker_->GetKeepaliveInterval());

  // Bytes that are no frame end the connection; the next one starts clean
  // and works.
  svc_.SendRaw(std::string("\xff\xfe garbage that is not a frame at all, long enough to be looked at", 66));
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
  EXPECT_TRUE(LogCapture::Contains("[TRACKER] recv invalid frame !!!"));
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 2); }));
  EXPECT_TRUE(tracker_->IsLogined());
}

TEST_F(TrackerServerTest, UnreachableTrackerIsRetriedWithGrowingBackOff) {
  // Nothing listens on the port: each connect is refused.
  uint16_t port = 0;
  {
    FakeTracker gone;
    port = gone.port();
  }
  tracker_.reset(new TrackerServer("127.0.0.1", port));
  tracker_->AttachScheduler(&sched_);
  tracker_->Start();
  // A refused connect shows as an error of the new connection; either way
  // the attempt ends and the next one waits attempts x 5 s.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    ASSERT_TRUE(Pump([&] {
      return LogCapture::Contains(" in " + std::to_string(attempt * 5000) + " ms, attempts: " + std::to_string(attempt));
    })) << attempt << LogCapture::All();
    Settle(50);
    EXPECT_EQ(static_cast<size_t>(attempt), tracker_->GetConnectTimes());
    EXPECT_EQ(attempt, LogCapture::Count("[TRACKER] ConnectTracker, 127.0.0.1:" + std::to_string(port)));
    Advance(static_cast<tick_t>(attempt) * 5000 - 1);
    EXPECT_EQ(attempt, LogCapture::Count("[TRACKER] ConnectTracker, 127.0.0.1:" + std::to_string(port)));
    Advance(1);
  }
}

TEST_F(TrackerServerTest, FailedNameLookupIsRetriedAfterTheBackOff) {
  tracker_.reset(new TrackerServer("no-such-host.invalid", svc_.port()));
  tracker_->AttachScheduler(&sched_);
  tracker_->Start();
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[TRACKER] ip list is empty !!!"); }));
  Settle(50);
  Advance(4999);
  EXPECT_EQ(1, LogCapture::Count("[TRACKER] create dns(no-such-host.invalid) request"));
  Advance(1);
  ASSERT_TRUE(Pump([] { return LogCapture::Count("[TRACKER] ip list is empty !!!") == 2; }));
  EXPECT_TRUE(LogCapture::Contains("start again in 10000 ms"));
}

// The tracker's name moves to another address while the node cannot reach
// the old one: every refused connect is a failed connect, whose retry looks
// the name up again, so the node finds the tracker at its new address.
TEST_F(TrackerServerTest, RefusedConnectsLookTheNameUpAgainAndFindTheMovedTracker) {
  UseResolver("127.0.0.2");  // nothing listens there: refused
  tracker_->Start();
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("start again in 5000 ms"); })) << LogCapture::All();
  Advance(5000);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("start again in 10000 ms"); })) << LogCapture::All();
  EXPECT_EQ(2, lookups_);
  resolved_ip_ = "127.0.0.1";  // the name now points at the tracker
  Advance(9999);
  EXPECT_EQ(2, lookups_);
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 1); }));
  EXPECT_EQ(3, lookups_);
  const std::string port = std::to_string(svc_.port());
  EXPECT_EQ(2, LogCapture::Count("[TRACKER] ConnectTracker, 127.0.0.2:" + port));
  EXPECT_EQ(1, LogCapture::Count("[TRACKER] ConnectTracker, 127.0.0.1:" + port));
  EXPECT_EQ(2, LogCapture::Count("[TRACKER] connect failed !!! errcode: 4357"));
  EXPECT_FALSE(LogCapture::Contains("[TRACKER] connect ok, errcode: 0\n")) << "a refused connect counted as made";
}

// However a connection ends before its login answer, the next attempt starts
// with a name lookup; a connection lost after its login is made again on the
// address at hand, at once.
TEST_F(TrackerServerTest, ConnectionEndedBeforeTheLoginAnswerIsAFailedConnect) {
  struct Case {
    const char* name;
    std::function<void()> end;  // ends the connection while its login waits
  };
  const Case cases[] = {
      {"closed by the tracker", [&] { svc_.CloseConn(); }},
      {"bytes that are no frame", [&] { svc_.SendRaw(std::string(30, '\x07')); }},
      {"login unanswered", [&] { Advance(Tracker::kLoginTimeoutMs); }},
  };
  UseResolver("127.0.0.1");
  tracker_->Start();
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, static_cast<size_t>(round)); }));
    EXPECT_EQ(round, lookups_);
    c.end();
    ASSERT_TRUE(Pump([&] {
      return LogCapture::Count("[TRACKER] connection failed before any answer") == round;
    })) << LogCapture::All();
    Settle(50);
    Advance(static_cast<tick_t>(round) * 5000);
  }
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 4); }));
  EXPECT_EQ(4, lookups_);
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_KEEPALIVE_REQ, 1); }));
  svc_.CloseConn();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 5); }));
  EXPECT_EQ(4, lookups_) << "a connection that worked was made again with a lookup";
}

// Reports go out while every connection lasts 40 s, less than the report
// interval: the one report cycle of the session is not restarted by the
// logins, and a run that falls due between connections waits for the next
// login and goes at once.
TEST_F(TrackerServerTest, ReportsGoOutWhileConnectionsLastLessThanTheInterval) {
  tracker_->ReportKeyidList({"/v/1.mp4", "/v/2.mp4"}, {});
  answer_keepalives_ = true;
  LogIn();
  auto relogin = [&](size_t logins) {
    svc_.CloseConn();
    ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, logins); }));
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
    ASSERT_TRUE(Pump([&] { return LogCapture::Count("[TRACKER] login rsp ok") == static_cast<int>(logins); }));
  };
  Advance(40000);
  relogin(2);
  Advance(19999);
  EXPECT_EQ(0u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
  Advance(1);  // 60 s after the first login, on the second connection
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 1); }));
  EXPECT_EQ((std::vector<std::string>{"/v/1.mp4", "/v/2.mp4"}), ReportAdds(0));
  svc_.SendRaw(ReportAnswerFrame());
  Advance(20000);
  relogin(3);

  // The next run (120 s) falls due while the fourth login waits for its
  // answer: it runs as soon as that answer comes.
  tracker_->ReportAddKeyid("/v/3.mp4");
  Advance(39000);
  svc_.CloseConn();
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 4); }));
  Advance(1000);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("tracker is not logined, report at the next login"); }));
  EXPECT_EQ(1u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
  svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 2); }));
  EXPECT_EQ(std::vector<std::string>{"/v/3.mp4"}, ReportAdds(1));
  // One cycle: the next run is one interval later, not one per login.
  tracker_->ReportAddKeyid("/v/4.mp4");
  Advance(59999);
  EXPECT_EQ(2u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 3); }));
  Settle();
  EXPECT_EQ(3u, svc_.Count(pt::TRACKER_CMD_REPORT_REQ));
}

// A report answer settles only a batch sent on its own connection: a stray
// one that comes before the next login leaves the batch the lost connection
// owed, which is reported again.
TEST_F(TrackerServerTest, ReportAnswerWithNoBatchOutstandingSettlesNothing) {
  tracker_->ReportKeyidList({"/v/a.mp4", "/v/b.mp4"}, {});
  answer_keepalives_ = true;
  LogIn();
  // With nothing sent yet.
  svc_.SendRaw(ReportAnswerFrame());
  ASSERT_TRUE(Pump([] { return LogCapture::Count("report rsp while no batch is outstanding, ignored") == 1; }));
  Advance(60000);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 1); }));
  svc_.CloseConn();  // the batch is owed
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
  svc_.SendRaw(ReportAnswerFrame() +
               FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
  ASSERT_TRUE(Pump([] { return LogCapture::Count("[TRACKER] login rsp ok") == 2; }));
  EXPECT_EQ(2, LogCapture::Count("report rsp while no batch is outstanding, ignored"));
  EXPECT_FALSE(LogCapture::Contains("report rsp ok"));
  Advance(60000);
  ASSERT_TRUE(Pump([&] { return Got(pt::TRACKER_CMD_REPORT_REQ, 2); }));
  EXPECT_EQ((std::vector<std::string>{"/v/a.mp4", "/v/b.mp4"}), ReportAdds(1));
  svc_.SendRaw(ReportAnswerFrame());
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("report rsp ok"); }));
}

// A header is judged as soon as its 24 bytes are in: a wrong start byte or a
// length outside [25, 4 MiB] ends the connection without waiting for a body
// that may never come.
TEST_F(TrackerServerTest, WrongHeaderEndsTheConnectionAsSoonAsItIsBuffered) {
  auto header = [](uint8_t start, uint32_t len) {
    std::string h(proto::kFrameHeadSize, '\0');
    h[0] = static_cast<char>(start);
    proto::pdu_protocol_header fields;
    fields.cmd = pt::TRACKER_CMD_KEEPALIVE_RSP;
    fields.len = len;
    proto::EncodePduHeader(fields, &h[0]);
    return h;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* why;
  };
  const Case cases[] = {
      {"start byte 0xAA, length 100000", header(0xAA, 100000), "wrong start byte"},
      {"length below a frame's overhead", header(proto::kFrameStartByte, 24), "wrong length"},
      {"length above 4 MiB", header(proto::kFrameStartByte, 4194305), "wrong length"},
  };
  answer_keepalives_ = true;
  LogIn();
  answered_keepalives_ = 1;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    svc_.SendRaw(c.bytes);
    ASSERT_TRUE(Pump([&] { return svc_.accepted() == round + 1 && Got(pt::TRACKER_CMD_LOGIN_REQ, round + 1); }));
    EXPECT_TRUE(LogCapture::Contains(std::string("[TRACKER] recv invalid frame !!! ") + c.why + ", buffered: 24"));
    svc_.SendRaw(FrameOf(pt::TRACKER_CMD_LOGIN_RSP, FakeTracker::LoginAnswer(0, 4242, kToken)));
    ASSERT_TRUE(Pump([&] { return LogCapture::Count("keepalive rsp ok") == round + 1; }));
  }
}

// A tracker that goes quiet while the connection stays up: after three
// keepalive intervals without a frame of any kind the node connects again.
// Every frame counts, one it skips too.
TEST_F(TrackerServerTest, SilenceForThreeKeepaliveIntervalsReconnects) {
  LogIn();  // the login and the first keepalive answered at 0, no answer after
  Advance(50000);
  svc_.SendRaw(FrameOf(0, KeepaliveAnswer(1)));  // command 0: skipped, but heard
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[TRACKER] recv frame of unknown cmd 0, skipped"); }));
  Advance(40000);  // 90 s after the answers, 40 s after the last frame
  Advance(49999);
  EXPECT_EQ(1, svc_.accepted());
  EXPECT_EQ(0, svc_.peer_closes());
  Advance(1);
  ASSERT_TRUE(Pump([&] { return svc_.accepted() == 2 && Got(pt::TRACKER_CMD_LOGIN_REQ, 2); }));
  EXPECT_TRUE(LogCapture::Contains("no frame from the tracker in 90000 ms (3 keepalive intervals), reconnect !!!"));
}

}  // namespace
}  // namespace tracker
}  // namespace vantor
