// The punch session in one process: the real UDP service and resolver threads
// carry it to a punch server played by the test on a loopback UDP socket that
// reads each datagram with the IP time-to-live it arrived with. The session's
// scheduler is an upload service that never runs as a thread: the test runs
// its due tasks against a clock it moves by hand, so retry delays, keepalive
// intervals and the port-keeping period are checked to the millisecond, and
// the hello responses it sends when greeting a seeker are captured instead of
// reaching a socket.
#include "punch/punch_helper.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/upload_service.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "network/udp_service.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "proto/punch.pb.h"
#include "proto/tracker.pb.h"
#include "testutil/fake_tracker.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace punch {
namespace {

namespace pp = proto::punch;
using base::time::tick_t;
using test::FrameOf;
using test::HandLoop;
using test::Datagram;
using test::LogCapture;

const uint64_t kSelf = 4242;     // this node's uid from the tracker
const uint64_t kSeeker = 9001;   // the downloading peer's uid
const char kOuterIp[] = "203.0.113.9";
const uint32_t kOuterPort = 40001;

// The punch server's end: one UDP socket on loopback.
class FakePunchServer {
 public:
  uint16_t port() const { return udp_.port(); }

  void Poll(int wait_ms) {
    Datagram d;
    for (int wait = wait_ms; udp_.Receive(&d, wait); wait = 0) got_.push_back(d);
  }

  std::vector<Datagram> Of(int cmd) const {
    std::vector<Datagram> r;
    for (const Datagram& d : got_)
      if (d.cmd == cmd) r.push_back(d);
    return r;
  }
  std::vector<Datagram> Raw() const {
    std::vector<Datagram> r;
    for (const Datagram& d : got_)
      if (d.cmd == 0) r.push_back(d);
    return r;
  }

  // Sends to the node's UDP socket from another socket (this server's by
  // default).
  void SendTo(const std::string& bytes, test::UdpPeer* from = nullptr) {
    (from != nullptr ? from : &udp_)->SendTo(network::UdpService::GetInstance()->GetLocalPort(), bytes);
  }

 private:
  test::UdpPeer udp_;
  std::vector<Datagram> got_;
};

// Stands in for the upload service's default channel: keeps the hellos.
class CaptureSender : public network::IUdpChannel {
 public:
  struct Sent {
    std::string data;
    std::string ip;
    u_short port;
    tick_t at;
  };
  int Send(const char*, int, int, int) override { return -1; }
  int SendTo(const char* data, int len, const std::string& ip, u_short port, int, int) override {
    sent.push_back(Sent{std::string(data, static_cast<size_t>(len)), ip, port, HandLoop::now});
    return len;
  }
  void OnRecvFrom(socket_t, const char*, int, const std::string&, u_short) override {}
  void OnError(socket_t, int, int) override {}
  std::vector<Sent> sent;
};

pp::LoginResponse LoginAnswer(uint32_t series, int errcode, const std::string& ip = kOuterIp,
                              uint32_t port = kOuterPort) {
  pp::LoginResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_LOGIN_RSP, series, errcode);
  rsp.set_udp_real_ip(ip);
  rsp.set_udp_real_port(port);
  return rsp;
}

pp::KeepaliveResponse KeepaliveAnswer(uint32_t series, int errcode, uint32_t interval, bool with_interval = true,
                                      const std::string& ip = kOuterIp, uint32_t port = kOuterPort) {
  pp::KeepaliveResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_RSP, series, errcode);
  rsp.set_udp_real_ip(ip);
  rsp.set_udp_real_port(port);
  if (with_interval) rsp.set_keepalive_interval(interval);
  return rsp;
}

uint32_t SeriesOf(const Datagram& d) {
  pp::LoginRequest req;  // every request starts with its header; the rest is skipped
  EXPECT_TRUE(req.ParsePartialFromString(d.payload));
  return req.header().series_no();
}

class PunchHelperTest : public ::testing::Test, protected HandLoop {
 protected:
  PunchHelperTest() : HandLoop([this] { sched_.RunDueTasksForTest(); }, [this](int ms) { svc_.Poll(ms); }, 60) {}

  static void SetUpTestSuite() {
    global::UdpLocalIP.Set("127.0.0.1");
    ASSERT_TRUE(network::UdpService::GetInstance()->Run());
    dns::DnsThread::GetInstance()->Run();
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.Enter("vantor_punch_"));  // the state file is written to the working directory
    global::ResetForTest();
    global::UserGuid.Set("punch-test-node");
    now = 1000000;
    sched_.SetClockForTest(&Clock);
    LogCapture::Start();
    MakeHelper("127.0.0.1");
  }

  void TearDown() override {
    helper_.reset();
    LogCapture::Stop();
    dir_.Leave();
  }

  void MakeHelper(const std::string& host) {
    helper_.reset(new PunchHelper(host, svc_.port()));
    helper_->AttachScheduler(&sched_);
    helper_->SetServerObserver([this](const std::string& ip, uint16_t port) {
      observed_.push_back(ip + ":" + std::to_string(port));
    });
    helper_->SetTrackerLoginQuery([this] { return tracker_logined_; });
  }

  size_t Logins() const { return svc_.Of(pp::PUNCH_CMD_LOGIN_REQ).size(); }
  size_t Keepalives() const { return svc_.Of(pp::PUNCH_CMD_KEEPALIVE_REQ).size(); }
  uint32_t LastSeries(int cmd) const { return SeriesOf(svc_.Of(cmd).back()); }

  void Answer(const google::protobuf::Message& msg, int cmd) { svc_.SendTo(FrameOf(cmd, msg)); }

  // Start, answer the login; the session is then logged in.
  void LogIn(const std::string& ip = kOuterIp, uint32_t port = kOuterPort) {
    helper_->Start();
    ASSERT_TRUE(Pump([&] { return Logins() >= 1; }));
    Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), 0, ip, port), pp::PUNCH_CMD_LOGIN_RSP);
    ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  }

  // The hello responses the upload service sent, decoded.
  std::vector<proto::peer::HelloResponse> Hellos(std::vector<CaptureSender::Sent>* sent = nullptr) const {
    std::vector<proto::peer::HelloResponse> r;
    for (const auto& s : capture_.sent) {
      size_t h = 0, p = 0, t = 0;
      if (proto::Unpack(s.data.data(), s.data.size(), &h, &p, &t) != proto::peer::PEER_CMD_HELLO_RSP) continue;
      proto::peer::HelloResponse rsp;
      EXPECT_TRUE(rsp.ParseFromString(s.data.substr(h, p)));
      r.push_back(rsp);
      if (sent != nullptr) sent->push_back(s);
    }
    return r;
  }

  test::TempWorkDir dir_;
  CaptureSender capture_;
  core::UploadService sched_{nullptr, &capture_};
  FakePunchServer svc_;
  std::unique_ptr<PunchHelper> helper_;
  std::vector<std::string> observed_;
  bool tracker_logined_ = false;  // what the tracker login query answers
};

TEST_F(PunchHelperTest, LoginStoresAndPersistsTheOuterAddressAndKeepsThePortOpen) {
  helper_->Start();
  ASSERT_TRUE(Pump([&] { return Logins() >= 1; }));
  EXPECT_EQ(PunchHelper::PunchStatus_Logining, helper_->GetStatus());
  EXPECT_EQ(PunchHelper::PunchStatus_Logining, helper_->GetStatusAnyThread());  // the copy monitoring reads
  const Datagram login = svc_.Of(pp::PUNCH_CMD_LOGIN_REQ)[0];
  pp::LoginRequest req;
  ASSERT_TRUE(req.ParseFromString(login.payload));
  EXPECT_EQ(static_cast<uint32_t>(pp::PUNCH_CMD_LOGIN_REQ), req.header().cmd());
  EXPECT_EQ(500201u, req.header().platform());
  EXPECT_EQ(64, login.ttl);  // framed datagrams leave with the socket's own time-to-live
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:" + std::to_string(svc_.port())}, observed_);
  EXPECT_EQ("127.0.0.1", helper_->GetServerIP());

  // An answer from any other address does not reach the session.
  test::UdpPeer other;
  svc_.SendTo(FrameOf(pp::PUNCH_CMD_LOGIN_RSP, LoginAnswer(req.header().series_no(), 0)), &other);
  Settle(150);
  EXPECT_FALSE(helper_->IsLogined());

  Answer(LoginAnswer(req.header().series_no(), 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  EXPECT_TRUE(LogCapture::Contains("[PUNCH] login punch server ok, outer ip: 203.0.113.9:40001"));
  EXPECT_EQ(kOuterIp, global::UdpRealIP.Get());
  EXPECT_EQ(kOuterPort, global::UdpRealPort.load());
  EXPECT_NE(std::string::npos, test::ReadFile(dir_.path() + "/user.ini").find("outer_ip=203.0.113.9\n"));

  // The same answer again finds no login outstanding and starts nothing.
  Answer(LoginAnswer(req.header().series_no(), 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("no login is outstanding"); }));

  // Port keeping: 9 unframed bytes with a time-to-live of 6, every 2 s from
  // 2 s after the login; one cycle only.
  Advance(1999);
  EXPECT_EQ(0u, svc_.Raw().size());
  Advance(1);
  ASSERT_TRUE(Pump([&] { return svc_.Raw().size() == 1; }));
  EXPECT_EQ("keepalive", svc_.Raw()[0].data);
  EXPECT_EQ(6, svc_.Raw()[0].ttl);
  for (int i = 2; i <= 14; ++i) {
    Advance(1999);
    EXPECT_EQ(static_cast<size_t>(i - 1), svc_.Raw().size());
    Advance(1);
    ASSERT_TRUE(Pump([&] { return svc_.Raw().size() == static_cast<size_t>(i); })) << i;
  }
  // The first keepalive 30 s after the login; the socket's time-to-live is
  // back to its own after the port-keeping sends.
  EXPECT_EQ(0u, Keepalives());
  Advance(2000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 1; }));
  EXPECT_EQ(64, svc_.Of(pp::PUNCH_CMD_KEEPALIVE_REQ)[0].ttl);
  Settle(100);
  EXPECT_EQ(15u, svc_.Raw().size());
}

// Unanswered and refused logins take the same single retry path: the check
// 3 s after the request, then a new attempt after attempts x 5 s.
class PunchLoginRetryTest : public PunchHelperTest, public ::testing::WithParamInterface<int> {};

TEST_P(PunchLoginRetryTest, RetriesAfterFiveTenFifteenSecondsWithOneAttemptEach) {
  const int errcode = GetParam();  // 0: the login is never answered
  helper_->Start();
  for (size_t round = 1; round <= 3; ++round) {
    ASSERT_TRUE(Pump([&] { return Logins() == round; })) << round;
    if (errcode != 0) {
      Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), errcode), pp::PUNCH_CMD_LOGIN_RSP);
      ASSERT_TRUE(Pump([&] {
        return LogCapture::Count("[PUNCH] login punch server failed !!! errcode: " + std::to_string(errcode)) ==
               static_cast<int>(round);
      }));
      EXPECT_EQ(PunchHelper::PunchStatus_Nothing, helper_->GetStatus());
    }
    Advance(2999);
    EXPECT_FALSE(LogCapture::Contains("[PUNCH] start again in " + std::to_string(round * 5000)));
    Advance(1);
    ASSERT_TRUE(Pump([&] { return LogCapture::Contains("[PUNCH] start again in " + std::to_string(round * 5000)); }));
    Advance(round * 5000 - 1);
    EXPECT_EQ(round, Logins()) << "a login before the back-off, round " << round;
    Advance(1);
  }
  ASSERT_TRUE(Pump([&] { return Logins() == 4; }));
  Settle(150);
  EXPECT_EQ(4u, Logins());
  EXPECT_EQ(3, LogCapture::Count("[PUNCH] punch server login failed !!!"));
  EXPECT_EQ(4, LogCapture::Count("[PUNCH] dns return"));  // every attempt starts from the name
}

INSTANTIATE_TEST_SUITE_P(UnansweredAndRefused, PunchLoginRetryTest, ::testing::Values(0, 7));

TEST_F(PunchHelperTest, LateAndStaleLoginAnswersAreIgnoredAndStartNoSecondCycle) {
  helper_->Start();
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  const uint32_t first = LastSeries(pp::PUNCH_CMD_LOGIN_REQ);
  Advance(3000);  // the first attempt is given up
  Answer(LoginAnswer(first, 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("no login is outstanding"); }));
  EXPECT_FALSE(helper_->IsLogined());
  Advance(5000);
  ASSERT_TRUE(Pump([&] { return Logins() == 2; }));
  // Series numbers are not matched: while a login waits, an answer from the
  // server is its answer. Once logged in, a duplicate changes nothing.
  Answer(LoginAnswer(first, 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), 0), pp::PUNCH_CMD_LOGIN_RSP);  // duplicated
  ASSERT_TRUE(Pump([] { return LogCapture::Count("no login is outstanding") == 2; }));

  // One port-keeping datagram per 2 s and one keepalive per interval.
  for (int i = 0; i < 15; ++i) Advance(2000);
  EXPECT_EQ(15u, svc_.Raw().size());
  EXPECT_EQ(1u, Keepalives());
  EXPECT_EQ(1, LogCapture::Count("[PUNCH] login punch server ok"));
}

TEST_F(PunchHelperTest, ThreeMissedKeepalivesLeadToANewLoginAtOnce) {
  LogIn();
  Advance(30000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 1; }));
  Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, 5), pp::PUNCH_CMD_KEEPALIVE_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[PUNCH] keepalive punch server ok"); }));
  EXPECT_EQ(5u, helper_->GetKeepaliveInterval());
  EXPECT_EQ(PunchHelper::PunchStatus_Logined, helper_->GetStatus());
  EXPECT_EQ(PunchHelper::PunchStatus_Logined, helper_->GetStatusAnyThread());  // the copy monitoring reads

  // Keepalives now every 5 s (the one already scheduled keeps its 30 s).
  Advance(30000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 2; }));  // at 60 s, unanswered
  EXPECT_EQ(PunchHelper::PunchStatus_Keepalive, helper_->GetStatus());
  EXPECT_EQ(PunchHelper::PunchStatus_Keepalive, helper_->GetStatusAnyThread());  // the copy monitoring reads
  Advance(5000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 3; }));  // at 65 s
  // An error answer still brings the address and interval, but is a miss.
  Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 101, 5, true, "198.51.100.20", 50000),
         pp::PUNCH_CMD_KEEPALIVE_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[PUNCH] keepalive punch server failed !!! errcode: 101"); }));
  EXPECT_EQ("198.51.100.20", global::UdpRealIP.Get());
  EXPECT_EQ(50000u, global::UdpRealPort.load());
  // Kept in memory only: the state file holds the login's address.
  EXPECT_NE(std::string::npos, test::ReadFile(dir_.path() + "/user.ini").find("outer_ip=203.0.113.9\n"));
  Advance(5000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 4; }));  // at 70 s
  EXPECT_TRUE(helper_->IsLogined());
  EXPECT_EQ(1u, Logins());
  Advance(2999);
  EXPECT_EQ(1u, Logins());
  Advance(1);  // 73 s: the third miss in a row
  ASSERT_TRUE(Pump([&] { return Logins() == 2; }));
  EXPECT_EQ(3, LogCapture::Count("[PUNCH] keepalive not answered"));
  EXPECT_TRUE(LogCapture::Contains("[PUNCH] keepalive punch server failed 3 times in a row !!! login again"));

  // The new login runs one cycle of each kind; the old ones are over. The
  // interval learnt before (5 s) still holds.
  const size_t raw_before = svc_.Raw().size();
  Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  for (int second = 1; second <= 10; ++second) {
    Advance(1000);
    if (second == 4) {
      EXPECT_EQ(4u, Keepalives());
    }
  }
  ASSERT_TRUE(Pump([&] { return Keepalives() == 6u; }));
  Settle(100);
  EXPECT_EQ(6u, Keepalives());
  EXPECT_EQ(raw_before + 5, svc_.Raw().size());
}

TEST_F(PunchHelperTest, KeepaliveIntervalFromTheAnswersIsClamped) {
  LogIn();
  struct Case {
    bool with_interval;
    uint32_t named;
    uint32_t used;
  } cases[] = {{true, 0, 30}, {false, 0, 30}, {true, 4294967295u, 86400}, {true, 7, 7}};
  Advance(30000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 1; }));
  for (const Case& c : cases) {
    Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, c.named, c.with_interval),
           pp::PUNCH_CMD_KEEPALIVE_RSP);
    const int before = LogCapture::Count("[PUNCH] keepalive punch server ok");
    ASSERT_TRUE(Pump([&] { return LogCapture::Count("[PUNCH] keepalive punch server ok") == before + 1; }));
    EXPECT_EQ(c.used, helper_->GetKeepaliveInterval()) << c.named;
  }
  // Interval 7 s: the one scheduled before (30 s) comes first, then every 7 s.
  Advance(30000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 2; }));
  Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, 4294967295u), pp::PUNCH_CMD_KEEPALIVE_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->GetKeepaliveInterval() == 86400u; }));
  Advance(7000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 3; }));
  // A day, not a negative delay: nothing more within the hour.
  Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, 4294967295u), pp::PUNCH_CMD_KEEPALIVE_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->GetStatus() == PunchHelper::PunchStatus_Logined; }));
  Advance(3600000);
  EXPECT_EQ(3u, Keepalives());
  EXPECT_TRUE(helper_->IsLogined());
}

TEST_F(PunchHelperTest, AnOuterAddressThatIsNoUnicastIpv4AddressIsNotStored) {
  LogIn("not-an-ip", 40001);
  EXPECT_TRUE(LogCapture::Contains("outer address from the punch server is invalid, not stored !!!"));
  EXPECT_EQ("", global::UdpRealIP.Get());
  EXPECT_EQ(0u, global::UdpRealPort.load());
  EXPECT_EQ(std::string::npos, test::ReadFile(dir_.path() + "/user.ini").find("outer_ip=not"));
  Advance(30000);
  ASSERT_TRUE(Pump([&] { return Keepalives() == 1; }));
  const struct {
    const char* ip;
    uint32_t port;
  } invalid[] = {{"203.0.113.9", 0},   {"203.0.113.9", 70000}, {"0.0.0.0", 4000}, {"224.0.0.1", 4000},
                 {"255.255.255.255", 4000}, {"203.0.113", 4000},   {"", 4000},        {"203.0.113.9 ", 4000}};
  for (const auto& c : invalid) {
    const int before = LogCapture::Count("not stored !!!");
    Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, 30, true, c.ip, c.port),
           pp::PUNCH_CMD_KEEPALIVE_RSP);
    ASSERT_TRUE(Pump([&] { return LogCapture::Count("not stored !!!") == before + 1; })) << c.ip << ":" << c.port;
    EXPECT_EQ("", global::UdpRealIP.Get()) << c.ip << ":" << c.port;
    EXPECT_EQ(0u, global::UdpRealPort.load()) << c.ip << ":" << c.port;
  }
  Answer(KeepaliveAnswer(LastSeries(pp::PUNCH_CMD_KEEPALIVE_REQ), 0, 30, true, "127.0.0.1", 65535),
         pp::PUNCH_CMD_KEEPALIVE_RSP);
  ASSERT_TRUE(Pump([&] { return global::UdpRealIP.Get() == "127.0.0.1"; }));
  EXPECT_EQ(65535u, global::UdpRealPort.load());
}

TEST_F(PunchHelperTest, FailedNameLookupIsRetriedAfterTheBackOff) {
  MakeHelper("no-such-host.invalid");
  helper_->Start();
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[PUNCH] ip list is empty !!!"); }));
  Settle();
  Advance(4999);
  EXPECT_EQ(1, LogCapture::Count("[PUNCH] ip list is empty !!!"));
  Advance(1);
  ASSERT_TRUE(Pump([] { return LogCapture::Count("[PUNCH] ip list is empty !!!") == 2; }));
  EXPECT_TRUE(LogCapture::Contains("[PUNCH] start again in 10000 ms"));
  EXPECT_EQ(0u, Logins());
}

pp::PunchRelayRequest Relay(uint64_t target_uid, const std::string& target_ip, uint32_t target_port,
                            const std::string& seeker_ip, uint32_t seeker_port, uint32_t series) {
  pp::PunchRelayRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  req.mutable_header()->set_uid(kSeeker);
  req.mutable_header()->set_series_no(series);
  req.set_remote_platform(500201);
  req.set_remote_uid(target_uid);
  req.set_remote_nat_type(proto::nat::NATTYPE_PORTRESTRICTED);
  req.set_remote_udp_real_ip(target_ip);
  req.set_remote_udp_real_port(target_port);
  req.set_my_uid(kSeeker);
  req.set_my_nat_type(proto::nat::NATTYPE_RESTRICTED);
  req.set_my_udp_real_ip(seeker_ip);
  req.set_my_udp_real_port(seeker_port);
  return req;
}

TEST_F(PunchHelperTest, RelayedRequestIsGreetedThreeTimesAndConfirmedOnlyWhenItIsForThisNode) {
  // Before any login: a request naming uid 0 and no address matches nothing.
  helper_->Start();
  ASSERT_TRUE(Pump([&] { return Logins() == 1; }));
  Answer(Relay(0, "", 0, "127.0.0.1", 30000, 1), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("punch relay req while not logged in, dropped"); }));
  Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  // Logged in to the punch server but not to the tracker (uid 0).
  Answer(Relay(0, kOuterIp, kOuterPort, "127.0.0.1", 30000, 2), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([] { return LogCapture::Count("punch relay req while not logged in, dropped") == 2; }));
  global::TrackerUid = kSelf;
  tracker_logined_ = true;

  const struct {
    const char* what;
    uint64_t uid;
    const char* ip;
    uint32_t port;
    const char* seeker_ip;
    uint32_t seeker_port;
    const char* log;
  } refused[] = {
      {"another uid", kSelf + 1, kOuterIp, kOuterPort, "127.0.0.1", 30000, "is not match my uid(4242)"},
      {"another port", kSelf, kOuterIp, kOuterPort + 1, "127.0.0.1", 30000,
       "[PUNCH] remote ip(203.0.113.9:40002) is not match my ip(203.0.113.9:40001)"},
      {"another address", kSelf, "203.0.113.10", kOuterPort, "127.0.0.1", 30000, "is not match my ip"},
      {"seeker 0.0.0.0", kSelf, kOuterIp, kOuterPort, "0.0.0.0", 30000, "is not a unicast ipv4 address"},
      {"seeker multicast", kSelf, kOuterIp, kOuterPort, "239.1.2.3", 30000, "is not a unicast ipv4 address"},
      {"seeker broadcast", kSelf, kOuterIp, kOuterPort, "255.255.255.255", 30000, "is not a unicast ipv4 address"},
      {"seeker port 0", kSelf, kOuterIp, kOuterPort, "127.0.0.1", 0, "is not a unicast ipv4 address"},
      {"seeker port above 65535", kSelf, kOuterIp, kOuterPort, "127.0.0.1", 65536 + 30000,
       "is not a unicast ipv4 address"},
      {"seeker name", kSelf, kOuterIp, kOuterPort, "localhost", 30000, "is not a unicast ipv4 address"},
  };
  for (const auto& c : refused) {
    const int before = LogCapture::Count(c.log);
    Answer(Relay(c.uid, c.ip, c.port, c.seeker_ip, c.seeker_port, 10), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
    ASSERT_TRUE(Pump([&] { return LogCapture::Count(c.log) == before + 1; })) << c.what;
  }
  for (int i = 0; i < 3; ++i) Advance(500);
  EXPECT_TRUE(Hellos().empty());
  EXPECT_TRUE(svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).empty());
  EXPECT_EQ(0u, sched_.PeerCount());

  // For this node: three hellos to the seeker at 0, 500 and 1000 ms, and the
  // confirmation to the server.
  const tick_t t0 = now;
  pp::PunchRelayRequest good = Relay(kSelf, kOuterIp, kOuterPort, "127.0.0.1", 30000, 77);
  good.set_keyid("/v/clip.mp4");
  Answer(good, pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size() == 1; }));
  Advance(499);
  Advance(1);
  Advance(500);
  std::vector<CaptureSender::Sent> sent;
  std::vector<proto::peer::HelloResponse> hellos = Hellos(&sent);
  ASSERT_EQ(3u, hellos.size());
  const tick_t expect_at[] = {0, 500, 1000};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ("127.0.0.1", sent[i].ip);
    EXPECT_EQ(30000, sent[i].port);
    EXPECT_EQ(expect_at[i], sent[i].at - t0);
    EXPECT_EQ(kSelf, hellos[i].src_uid());
    EXPECT_EQ(kSeeker, hellos[i].remote_uid());
    EXPECT_EQ(77u, hellos[i].header().series_no());
  }
  ASSERT_NE(nullptr, sched_.FindPeer(kSeeker));
  pp::PunchRelayResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP)[0].payload));
  EXPECT_EQ(77u, rsp.header().series_no());
  EXPECT_EQ(0, rsp.header().errcode());
  EXPECT_EQ(static_cast<uint32_t>(pp::PUNCH_CMD_PUNCH_RELAY_RSP), rsp.header().cmd());
  EXPECT_EQ(kSelf, rsp.remote_uid());
  EXPECT_EQ(kSeeker, rsp.src_uid());
  EXPECT_EQ("127.0.0.1", rsp.src_udp_real_ip());
  EXPECT_EQ(30000u, rsp.src_udp_real_port());
  EXPECT_EQ("/v/clip.mp4", rsp.keyid());
  EXPECT_TRUE(LogCapture::Contains("[PUNCH] recv punch relay req, src_uid: 9001, ip: 127.0.0.1:30000, series no: 77"));

  // Of two requests for one seeker within a second only the first is
  // greeted; a second later it is greeted again.
  Answer(good, pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  Answer(good, pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size() == 3; }));
  Advance(1000);
  EXPECT_EQ(6u, Hellos().size());
  Answer(good, pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size() == 4; }));
  Advance(1000);
  EXPECT_EQ(9u, Hellos().size());

  // A flood naming many seekers greets at most a few of them per second.
  for (uint32_t p = 31000; p < 31040; ++p) {
    Answer(Relay(kSelf, kOuterIp, kOuterPort, "127.0.0.1", p, 90), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  }
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size() == 44; }));
  Advance(1000);
  EXPECT_EQ(9u + 3u * PunchHelper::kMaxGreetingsPerWindow, Hellos().size());
}

// A uid is no tracker login: one loaded from the state file is there before
// the tracker was ever reached in this run. A relayed request that names this
// node's uid and outer address greets the seeker and is confirmed only while
// the tracker session says it is logged in at that moment, and without a
// query to ask not at all.
TEST_F(PunchHelperTest, RelayedRequestIsActedOnOnlyWhileTheTrackerIsLoggedInNow) {
  global::TrackerUid = kSelf;  // as user.ini gives it at start
  LogIn();
  const pp::PunchRelayRequest req = Relay(kSelf, kOuterIp, kOuterPort, "127.0.0.1", 30000, 5);
  const std::string dropped = "[PUNCH] punch relay req while not logged in, dropped, tracker: ";
  const struct {
    const char* what;
    int query;  // 0: none installed, 1: not logged in, 2: logged in
    size_t hellos;
    size_t confirms;
    const char* log;
  } steps[] = {
      {"tracker never reached", 1, 0, 0, "not logined, uid: 4242"},
      {"tracker logged in", 2, 3, 1, nullptr},
      {"tracker connection lost", 1, 3, 1, "not logined, uid: 4242"},
      {"no query", 0, 3, 1, "unknown, uid: 4242"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    tracker_logined_ = s.query == 2;
    if (s.query == 0) helper_->SetTrackerLoginQuery(nullptr);
    const int drops = LogCapture::Count(dropped);
    const int greeted = LogCapture::Count("[PUNCH] recv punch relay req, src_uid: 9001");
    Answer(req, pp::PUNCH_CMD_PUNCH_RELAY_REQ);
    ASSERT_TRUE(Pump([&] {
      return LogCapture::Count(dropped) > drops || LogCapture::Count("[PUNCH] recv punch relay req, src_uid") > greeted;
    }));
    if (s.log != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(dropped + s.log));
    }
    Advance(1000);  // every hello of a greeting is out, and the seeker may be greeted again
    Settle(100);
    EXPECT_EQ(s.hellos, Hellos().size());
    EXPECT_EQ(s.confirms, svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size());
    EXPECT_EQ(s.hellos > 0 ? 1u : 0u, sched_.PeerCount());
  }
}

// The seeker address in a relayed request is a claim; the address a hello
// came from is not. A relay naming a peer that greeted this node from its own
// address greets the claimed address but leaves the peer's record alone.
TEST_F(PunchHelperTest, ARelayNamingAPeerThatGreetedFromElsewhereLeavesItsRecord) {
  global::TrackerUid = kSelf;
  tracker_logined_ = true;
  LogIn();
  proto::peer::HelloRequest hello;
  proto::BuildReqHeader(hello.mutable_header(), proto::peer::PEER_CMD_HELLO_REQ);
  hello.mutable_header()->set_uid(kSeeker);
  hello.set_remote_uid(kSelf);
  const std::string frame = FrameOf(proto::peer::PEER_CMD_HELLO_REQ, hello);
  sched_.OnUdpRecvFrom(-1, frame.data(), static_cast<int>(frame.size()), "127.0.0.1", 29000);
  ASSERT_TRUE(Pump([&] { return sched_.FindPeer(kSeeker) != nullptr; }));

  Answer(Relay(kSelf, kOuterIp, kOuterPort, "127.0.0.1", 30000, 6), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_RELAY_RSP).size() == 1; }));
  Advance(1000);
  std::vector<CaptureSender::Sent> sent;
  Hellos(&sent);
  size_t to_claimed = 0;
  for (const auto& h : sent) to_claimed += h.port == 30000 ? 1 : 0;
  EXPECT_EQ(3u, to_claimed);
  const core::PeerChannel* rec = sched_.FindPeer(kSeeker);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(29000, rec->GetRemotePort());
}

// Port keeping does not wait for the punch server: through three missed
// keepalives, the new login and its unanswered retries, one datagram leaves
// every 2 s, and the login that finally succeeds starts no second cycle.
TEST_F(PunchHelperTest, PortKeepingGoesOnEveryTwoSecondsThroughAnOutageAndItsLogins) {
  LogIn();
  // Keepalives at 30, 60 and 90 s go unanswered; the third miss, judged at
  // 93 s, starts logins 5, 10 and 15 s after each unanswered one (later here,
  // as the clock moves in steps of 2 s); only the fifth login is answered.
  size_t periods = 0;
  while (Logins() < 5 && periods < 90) {
    ++periods;
    Advance(1999);
    EXPECT_EQ(periods - 1, svc_.Raw().size()) << "at " << periods * 2 << " s";
    Advance(1);
    ASSERT_TRUE(Pump([&] { return svc_.Raw().size() == periods; })) << "at " << periods * 2 << " s";
    Settle(50);  // a login started by this step
    if (periods == 60) {
      EXPECT_EQ(4u, Logins());  // the first one and three unanswered
      EXPECT_FALSE(helper_->IsLogined());
    }
  }
  ASSERT_EQ(5u, Logins());
  EXPECT_GT(periods, 60u);
  Answer(LoginAnswer(LastSeries(pp::PUNCH_CMD_LOGIN_REQ), 0), pp::PUNCH_CMD_LOGIN_RSP);
  ASSERT_TRUE(Pump([&] { return helper_->IsLogined(); }));
  for (size_t i = 1; i <= 10; ++i) {
    Advance(2000);
    ASSERT_TRUE(Pump([&] { return svc_.Raw().size() >= periods + i; }));
  }
  Settle(100);
  EXPECT_EQ(periods + 10, svc_.Raw().size()) << "a second cycle beside the first";
  for (const Datagram& d : svc_.Raw()) {
    EXPECT_EQ("keepalive", d.data);
    EXPECT_EQ(6, d.ttl);
  }
}

TEST_F(PunchHelperTest, DatagramsThatAreNoFrameOrNoAnswerOfThisSessionAreDropped) {
  LogIn();
  svc_.SendTo("keepalive");
  svc_.SendTo(std::string(40, '\x04'));
  ASSERT_TRUE(Pump([] { return LogCapture::Count("[PUNCH] recv unknown packet !!!") == 2; }));
  pp::LogoutResponse logout;
  proto::BuildRspHeader(logout.mutable_header(), pp::PUNCH_CMD_LOGOUT_RSP, 1, 0);
  Answer(logout, pp::PUNCH_CMD_LOGOUT_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[PUNCH] punch client recv unsupported cmd: 131082"); }));
  pp::PunchResponse punch_rsp;
  proto::BuildRspHeader(punch_rsp.mutable_header(), pp::PUNCH_CMD_PUNCH_RSP, 1, 3);
  punch_rsp.set_remote_uid(1);
  punch_rsp.set_src_udp_real_ip("127.0.0.1");
  punch_rsp.set_src_udp_real_port(1);
  punch_rsp.set_src_uid(1);
  Answer(punch_rsp, pp::PUNCH_CMD_PUNCH_RSP);
  ASSERT_TRUE(Pump([] { return LogCapture::Contains("[PUNCH] punch rsp errcode: 3"); }));
  // A keepalive answer whose payload does not parse changes nothing.
  svc_.SendTo(FrameOf(pp::PUNCH_CMD_KEEPALIVE_RSP, logout));
  Settle(150);
  EXPECT_EQ(30u, helper_->GetKeepaliveInterval());
  EXPECT_FALSE(LogCapture::Contains("[PUNCH] keepalive punch server ok"));
  EXPECT_TRUE(helper_->IsLogined());
}

TEST_F(PunchHelperTest, PunchRequestGoesToThePeersPunchServer) {
  global::TrackerUid = kSelf;
  global::NatType = 3;
  global::UdpRealIP.Set(kOuterIp);
  global::UdpRealPort = kOuterPort;
  proto::tracker::PeerInfo peer;
  peer.set_platform(500202);
  peer.set_uid(777);
  peer.set_nat_type(proto::nat::NATTYPE_RESTRICTED);
  peer.set_udp_host_ip("10.0.0.7");
  peer.set_udp_host_port(18000);
  peer.set_udp_real_ip("198.51.100.77");
  peer.set_udp_real_port(18001);
  peer.set_punch_ip("127.0.0.1");
  peer.set_punch_port(svc_.port());
  EXPECT_GT(helper_->PunchRelay(peer), 0);  // no login needed
  ASSERT_TRUE(Pump([&] { return svc_.Of(pp::PUNCH_CMD_PUNCH_REQ).size() == 1; }));
  pp::PunchRequest req;
  ASSERT_TRUE(req.ParseFromString(svc_.Of(pp::PUNCH_CMD_PUNCH_REQ)[0].payload));
  EXPECT_EQ(777u, req.remote_uid());
  EXPECT_EQ(500202u, req.remote_platform());
  EXPECT_EQ("198.51.100.77", req.remote_udp_real_ip());
  EXPECT_EQ(18001u, req.remote_udp_real_port());
  EXPECT_EQ(proto::nat::NATTYPE_RESTRICTED, req.remote_nat_type());
  EXPECT_EQ(kSelf, req.my_uid());
  EXPECT_EQ(kSelf, req.header().uid());
  EXPECT_EQ(proto::nat::NATTYPE_PORTRESTRICTED, req.my_nat_type());
  EXPECT_EQ(kOuterIp, req.my_udp_real_ip());
  EXPECT_EQ(kOuterPort, req.my_udp_real_port());
  EXPECT_FALSE(req.has_keyid());
  // A peer record without a usable punch address sends nothing.
  peer.set_punch_ip("0.0.0.0");
  EXPECT_EQ(-1, helper_->PunchRelay(peer));
  peer.set_punch_ip("127.0.0.1");
  peer.set_punch_port(0);
  EXPECT_EQ(-1, helper_->PunchRelay(peer));
  Settle(100);
  EXPECT_EQ(1u, svc_.Of(pp::PUNCH_CMD_PUNCH_REQ).size());
}

}  // namespace
}  // namespace punch
}  // namespace vantor
