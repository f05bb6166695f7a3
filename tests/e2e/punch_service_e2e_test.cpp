// vantor-punch-service from the outside: UDP sockets of the test play nodes
// and check what the node tests rely on: the observed address in login
// answers, the time-to-live in its output, the forwarding of punch requests
// to the node sought, and the relayed requests it sends on its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "proto/pdu_header.h"
#include "proto/punch.pb.h"
#include "testutil/local_services.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

namespace pp = proto::punch;

// Logs the node of socket udp in as uid; the service's answer.
void LogIn(UdpPeer& udp, uint64_t uid, pp::LoginResponse* rsp) {
  pp::LoginRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_LOGIN_REQ);
  req.mutable_header()->set_uid(uid);
  ASSERT_TRUE(udp.SendFrame(PunchService::kPort, pp::PUNCH_CMD_LOGIN_REQ, req));
  ASSERT_EQ("", udp.ReceiveFrame(pp::PUNCH_CMD_LOGIN_RSP, rsp));
  EXPECT_EQ(req.header().series_no(), rsp->header().series_no());
}

pp::PunchRequest PunchFor(uint64_t from, uint64_t target) {
  pp::PunchRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_PUNCH_REQ);
  req.mutable_header()->set_uid(from);
  req.set_remote_platform(500201);
  req.set_remote_uid(target);
  req.set_remote_nat_type(proto::nat::NATTYPE_RESTRICTED);
  req.set_remote_udp_real_ip("127.0.0.1");
  req.set_remote_udp_real_port(1);
  req.set_my_uid(from);
  req.set_my_nat_type(proto::nat::NATTYPE_PORTRESTRICTED);
  req.set_my_udp_real_ip("10.9.9.9");  // what the seeker claims; the service uses what it sees
  req.set_my_udp_real_port(2);
  return req;
}

TEST(PunchServiceE2E, AnswersWithTheObservedAddressAndForwardsPunchRequestsToTheNodeSought) {
  PunchService svc;
  ASSERT_EQ("", svc.Start({"--keepalive-interval=7"}));
  UdpPeer sought, seeker;
  pp::LoginResponse login;
  LogIn(sought, 11, &login);
  EXPECT_EQ(0, login.header().errcode());
  EXPECT_EQ("127.0.0.1", login.udp_real_ip());
  EXPECT_EQ(sought.port(), login.udp_real_port());
  LogIn(seeker, 22, &login);
  EXPECT_EQ(seeker.port(), login.udp_real_port());

  pp::KeepaliveRequest ka;
  proto::BuildReqHeader(ka.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_REQ);
  ASSERT_TRUE(sought.SendFrame(PunchService::kPort, pp::PUNCH_CMD_KEEPALIVE_REQ, ka));
  pp::KeepaliveResponse ka_rsp;
  ASSERT_EQ("", sought.ReceiveFrame(pp::PUNCH_CMD_KEEPALIVE_RSP, &ka_rsp));
  EXPECT_EQ(7u, ka_rsp.keepalive_interval());
  EXPECT_EQ(sought.port(), ka_rsp.udp_real_port());

  ASSERT_TRUE(seeker.SendFrame(PunchService::kPort, pp::PUNCH_CMD_PUNCH_REQ, PunchFor(22, 11)));
  pp::PunchRelayRequest relayed;
  ASSERT_EQ("", sought.ReceiveFrame(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
  EXPECT_EQ(11u, relayed.remote_uid());
  EXPECT_EQ(22u, relayed.my_uid());
  EXPECT_EQ("127.0.0.1", relayed.my_udp_real_ip());
  EXPECT_EQ(seeker.port(), relayed.my_udp_real_port());
  pp::PunchResponse answer;
  ASSERT_EQ("", seeker.ReceiveFrame(pp::PUNCH_CMD_PUNCH_RSP, &answer));
  EXPECT_EQ(0, answer.header().errcode());
  EXPECT_EQ(sought.port(), answer.src_udp_real_port());

  // A uid nobody logged in with: refused, nothing forwarded.
  ASSERT_TRUE(seeker.SendFrame(PunchService::kPort, pp::PUNCH_CMD_PUNCH_REQ, PunchFor(22, 33)));
  ASSERT_EQ("", seeker.ReceiveFrame(pp::PUNCH_CMD_PUNCH_RSP, &answer));
  EXPECT_NE(0, answer.header().errcode());
  Datagram forwarded;
  EXPECT_FALSE(sought.Receive(&forwarded, 300));

  // Each datagram's line shows the time-to-live it arrived with.
  ASSERT_TRUE(sought.SendTo(PunchService::kPort, "keepalive", 6));
  const std::string raw_line = "recv KEEPALIVE_RAW from 127.0.0.1:" + std::to_string(sought.port()) + " ttl=6 len=9";
  EXPECT_TRUE(svc.WaitForOutput(raw_line, 3000)) << svc.Output();
  EXPECT_NE(std::string::npos,
            svc.Stdout().find("recv PUNCH_CMD_LOGIN_REQ(131073) from 127.0.0.1:" + std::to_string(seeker.port()) +
                              " ttl=64 "))
      << svc.Output();
  EXPECT_TRUE(svc.Signal(SIGTERM));
  EXPECT_EQ(0, svc.WaitExit());
}

TEST(PunchServiceE2E, SendsTheConfiguredRelayAfterALoginAndOnSigusr1) {
  PunchService svc;
  ASSERT_EQ("", svc.Start({"--relay-after-login=900@127.0.0.1:4000", "--relay-wrong-addr", "--ignore-keepalive"}));
  UdpPeer node;
  pp::LoginResponse login;
  LogIn(node, 55, &login);
  pp::PunchRelayRequest relayed;
  ASSERT_EQ("", node.ReceiveFrame(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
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
  proto::BuildReqHeader(ka.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_REQ);
  ka.mutable_header()->set_uid(56);
  ASSERT_TRUE(node.SendFrame(PunchService::kPort, pp::PUNCH_CMD_KEEPALIVE_REQ, ka));
  ASSERT_TRUE(svc.WaitForOutput("withhold PUNCH_CMD_KEEPALIVE_RSP(131076)", 3000)) << svc.Output();
  ASSERT_TRUE(svc.Signal(SIGUSR1));
  ASSERT_EQ("", node.ReceiveFrame(pp::PUNCH_CMD_PUNCH_RELAY_REQ, &relayed));
  EXPECT_EQ(56u, relayed.remote_uid());
}

TEST(PunchServiceE2E, HelpNamesEveryOptionAndBadOptionsAreRefused) {
  Process help;
  ASSERT_EQ(0, help.RunToExit({"--help"}, 5000, PunchService::Binary()));
  for (const char* option :
       {"--bind=", "--port=", "--keepalive-interval=", "--ignore-login", "--ignore-keepalive", "--answer-keepalives=",
        "--login-errcode=", "--keepalive-errcode=", "--relay-after-login=", "--relay-wrong-uid", "--relay-wrong-addr",
        "--help"}) {
    EXPECT_NE(std::string::npos, help.Stdout().find(option)) << option;
  }
  for (const char* bad : {"--relay-after-login=900@localhost:4000", "--relay-after-login=0@127.0.0.1:4000",
                          "--port=70000", "--no-such-option"}) {
    Process svc;
    EXPECT_EQ(1, svc.RunToExit({bad}, 5000, PunchService::Binary())) << bad;
  }
}

}  // namespace
}  // namespace test
}  // namespace vantor
