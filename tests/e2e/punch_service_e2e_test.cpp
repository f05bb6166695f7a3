// vantor-punch-service from the outside: UDP sockets of the test play nodes
// and check what the node tests rely on: the observed address in login
// answers, the time-to-live in its output, the forwarding of punch requests
// to the node sought, and the relayed requests it sends on its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/punch.pb.h"
#include "server_process.h"

using vantor::e2e::BinaryPath;
using vantor::e2e::ServerProcess;
namespace pp = vantor::proto::punch;

namespace {

// One UDP socket on loopback speaking frames with the service.
class Node {
 public:
  Node() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Node() { close(fd_); }
  uint16_t port() const { return port_; }

  void SendRaw(const std::string& bytes, int ttl = 0) {
    if (ttl > 0) setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(13501);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)!sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void Send(int cmd, const google::protobuf::Message& msg) {
    std::string frame;
    ASSERT_EQ(0, vantor::proto::Pack(cmd, &msg, &frame));
    SendRaw(frame);
  }

  // The next datagram's command (0 on timeout, -1 for no frame) and payload.
  int Read(std::string* payload, int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return 0;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    size_t h = 0, pl = 0, t = 0;
    int cmd = n > 0 ? vantor::proto::Unpack(buf, static_cast<size_t>(n), &h, &pl, &t) : -1;
    if (cmd < 1) return -1;
    payload->assign(buf + h, pl);
    return cmd;
  }
  template <typename Msg>
  ::testing::AssertionResult Expect(int cmd, Msg* msg) {
    std::string payload;
    const int got = Read(&payload);
    if (got != cmd) return ::testing::AssertionFailure() << "got command " << got << ", wanted " << cmd;
    if (!msg->ParseFromString(payload)) return ::testing::AssertionFailure() << "payload does not parse";
    return ::testing::AssertionSuccess();
  }

  void LogIn(uint64_t uid, pp::LoginResponse* rsp) {
    pp::LoginRequest req;
    vantor::proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_LOGIN_REQ);
    req.mutable_header()->set_uid(uid);
    Send(pp::PUNCH_CMD_LOGIN_REQ, req);
    ASSERT_TRUE(Expect(pp::PUNCH_CMD_LOGIN_RSP, rsp));
    EXPECT_EQ(req.header().series_no(), rsp->header().series_no());
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

pp::PunchRequest PunchFor(uint64_t from, uint64_t target) {
  pp::PunchRequest req;
  vantor::proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_PUNCH_REQ);
  req.mutable_header()->set_uid(from);
  req.set_remote_platform(500201);
  req.set_remote_uid(target);
  req.set_remote_nat_type(vantor::proto::nat::NATTYPE_RESTRICTED);
  req.set_remote_udp_real_ip("127.0.0.1");
  req.set_remote_udp_real_port(1);
  req.set_my_uid(from);
  req.set_my_nat_type(vantor::proto::nat::NATTYPE_PORTRESTRICTED);
  req.set_my_udp_real_ip("10.9.9.9");  // what the seeker claims; the service uses what it sees
  req.set_my_udp_real_port(2);
  return req;
}

TEST(PunchServiceE2E, AnswersWithTheObservedAddressAndForwardsPunchRequestsToTheNodeSought) {
  ServerProcess svc;
  ASSERT_TRUE(svc.Start({"--keepalive-interval=7"}, BinaryPath("tools/punch_service/vantor-punch-service")));
  ASSERT_TRUE(svc.WaitForOutput("listening on 127.0.0.1:13501")) << svc.Stderr();
  Node sought, seeker;
  pp::LoginResponse login;
  sought.LogIn(11, &login);
  EXPECT_EQ(0, login.header().errcode());
  EXPECT_EQ("127.0.0.1", login.udp_real_ip());
  EXPECT_EQ(sought.port(), login.udp_real_port());
  seeker.LogIn(22, &login);
  EXPECT_EQ(seeker.port(), login.udp_real_port());

  pp::KeepaliveRequest ka;
  vantor::proto::BuildReqHeader(ka.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_REQ);
  sought.Send(pp::PUNCH_CMD_KEEPALIVE_REQ, ka);
  pp::KeepaliveResponse ka_rsp;
  ASSERT_TRUE(sought.Expect(pp::PUNCH_CMD_KEEPALIVE_RSP, &ka_rsp));
  EXPECT_EQ(7u, ka_rsp.keepalive_interval());
  EXPECT_EQ(sought.port(), ka_rsp.udp_real_port());

  seeker.Send(pp::PUNCH_CMD_PUNCH_REQ, PunchFor(22, 11));
  pp::PunchRelayRequest relayed;
  ASSERT_TRUE(sought.Expect(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
  EXPECT_EQ(11u, relayed.remote_uid());
  EXPECT_EQ(22u, relayed.my_uid());
  EXPECT_EQ("127.0.0.1", relayed.my_udp_real_ip());
  EXPECT_EQ(seeker.port(), relayed.my_udp_real_port());
  pp::PunchResponse answer;
  ASSERT_TRUE(seeker.Expect(pp::PUNCH_CMD_PUNCH_RSP, &answer));
  EXPECT_EQ(0, answer.header().errcode());
  EXPECT_EQ(sought.port(), answer.src_udp_real_port());

  // A uid nobody logged in with: refused, nothing forwarded.
  seeker.Send(pp::PUNCH_CMD_PUNCH_REQ, PunchFor(22, 33));
  ASSERT_TRUE(seeker.Expect(pp::PUNCH_CMD_PUNCH_RSP, &answer));
  EXPECT_NE(0, answer.header().errcode());
  std::string payload;
  EXPECT_EQ(0, sought.Read(&payload, 300));

  // Each datagram's line shows the time-to-live it arrived with.
  sought.SendRaw("keepalive", 6);
  const std::string raw_line = "recv KEEPALIVE_RAW from 127.0.0.1:" + std::to_string(sought.port()) + " ttl=6 len=9";
  EXPECT_TRUE(svc.WaitForOutput(raw_line, 3000)) << svc.Stdout();
  EXPECT_NE(std::string::npos,
            svc.Stdout().find("recv PUNCH_CMD_LOGIN_REQ(131073) from 127.0.0.1:" + std::to_string(seeker.port()) +
                              " ttl=64 "))
      << svc.Stdout();
  EXPECT_TRUE(svc.Signal(SIGTERM));
  EXPECT_EQ(0, svc.WaitExit());
}

TEST(PunchServiceE2E, SendsTheConfiguredRelayAfterALoginAndOnSigusr1) {
  ServerProcess svc;
  ASSERT_TRUE(svc.Start({"--relay-after-login=900@127.0.0.1:4000", "--relay-wrong-addr", "--ignore-keepalive"},
                        BinaryPath("tools/punch_service/vantor-punch-service")));
  ASSERT_TRUE(svc.WaitForOutput("listening on 127.0.0.1:13501")) << svc.Stderr();
  Node node;
  pp::LoginResponse login;
  node.LogIn(55, &login);
  pp::PunchRelayRequest relayed;
  ASSERT_TRUE(node.Expect(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
  EXPECT_EQ(55u, relayed.remote_uid());
  EXPECT_EQ("127.0.0.1", relayed.remote_udp_real_ip());
  EXPECT_EQ(node.port() + 1u, relayed.remote_udp_real_port());  // the wrong address asked for
  EXPECT_EQ(900u, relayed.my_uid());
  EXPECT_EQ(900u, relayed.header().uid());
  EXPECT_EQ("127.0.0.1", relayed.my_udp_real_ip());
  EXPECT_EQ(4000u, relayed.my_udp_real_port());

  // A keepalive carries the node's current uid; SIGUSR1 names it. The
  // keepalive itself is not answered.
  pp::KeepaliveRequest ka;
  vantor::proto::BuildReqHeader(ka.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_REQ);
  ka.mutable_header()->set_uid(56);
  node.Send(pp::PUNCH_CMD_KEEPALIVE_REQ, ka);
  ASSERT_TRUE(svc.WaitForOutput("withhold PUNCH_CMD_KEEPALIVE_RSP(131076)", 3000)) << svc.Stdout();
  ASSERT_TRUE(svc.Signal(SIGUSR1));
  ASSERT_TRUE(node.Expect(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
  EXPECT_EQ(56u, relayed.remote_uid());
}

TEST(PunchServiceE2E, HelpNamesEveryOptionAndBadOptionsAreRefused) {
  ServerProcess help;
  ASSERT_EQ(0, help.RunToExit({"--help"}, 5000, BinaryPath("tools/punch_service/vantor-punch-service")));
  for (const char* option :
       {"--bind=", "--port=", "--keepalive-interval=", "--ignore-login", "--ignore-keepalive", "--answer-keepalives=",
        "--login-errcode=", "--keepalive-errcode=", "--relay-after-login=", "--relay-wrong-uid", "--relay-wrong-addr",
        "--help"}) {
    EXPECT_NE(std::string::npos, help.Stdout().find(option)) << option;
  }
  for (const char* bad : {"--relay-after-login=900@localhost:4000", "--relay-after-login=0@127.0.0.1:4000",
                          "--port=70000", "--no-such-option"}) {
    ServerProcess svc;
    EXPECT_EQ(1, svc.RunToExit({bad}, 5000, BinaryPath("tools/punch_service/vantor-punch-service"))) << bad;
  }
}

}  // namespace
