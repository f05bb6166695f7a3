// vantor-server's NAT type detection from the outside: against coturn on
// loopback, with a NAT type given on the command line, with an unusable STUN
// port, and behind each kind of router of the NAT lab (scripts/natlab).
#include <gtest/gtest.h>

#include <signal.h>

#include <ostream>
#include <string>
#include <vector>

#include "testutil/coturn.h"
#include "testutil/files.h"
#include "testutil/natlab.h"
#include "testutil/node.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

const char kStunDone[] = "[StunClient] stun thread is exit !!!";
const char kBlocked[] = "[StunClient] Blocked or could not reach STUN server, 无法连接到server";

// The node as the NAT lab runs it, without --nat, in the lab's folder.
std::vector<std::string> LabNodeCommand() {
  return {BinaryPath("src/server/vantor-server"), "--path=cache", "--storage_total=10", "--log=log"};
}

std::string State(const Process& p) { return ReadFile(p.WorkDir() + "/user.ini"); }

// Stops the node (or the lab around it) with SIGTERM; its exit status, and
// that the node joined the STUN client on its way out.
void StopCleanly(Process& p) {
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.WaitExit(20000), 0) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("stun client join ok"), std::string::npos);
}

TEST(StunE2E, OpenOnLoopbackAgainstCoturn) {
  Coturn coturn;
  ASSERT_EQ(coturn.Start({"127.0.0.1", "127.0.0.2"}), "");
  Node p;
  p.DetectNat();
  ASSERT_EQ("", p.Start());
  ASSERT_TRUE(p.WaitForOutput(kStunDone, 20000)) << p.Stdout();
  EXPECT_NE(p.Stdout().find("[StunClient] my address is 127.0.0.1, nat is 0"), std::string::npos) << p.Stdout();
  const std::string state = p.State();
  EXPECT_NE(state.find("\nnat=0\n"), std::string::npos) << state;
  EXPECT_NE(state.find("\nouter_ip=127.0.0.1\n"), std::string::npos) << state;
  StopCleanly(p);
}

// A listener on the STUN port: with --nat=3 nothing arrives while the node
// starts and runs past the time a detection takes; without it, requests do.
TEST(StunE2E, GivenNatTypeSendsNothingToTheStunPort) {
  struct Case {
    std::vector<std::string> extra;
    bool expect_requests;
  };
  const Case cases[] = {{{"--nat=3"}, false}, {{}, true}};
  for (const auto& c : cases) {
    UdpPeer stun(3478);
    ASSERT_TRUE(stun.ok());
    Node p;
    p.DetectNat();
    ASSERT_EQ("", p.StartUntil(c.extra, "upload service is running"));
    // A whole detection against a silent server lasts about a second.
    EXPECT_EQ(stun.WaitReadable(2500), c.expect_requests) << (c.extra.empty() ? "no --nat" : c.extra[0]);
    if (!c.expect_requests) {
      EXPECT_EQ(p.Stdout().find("[StunClient]"), std::string::npos) << p.Stdout();
      EXPECT_NE(p.State().find("\nnat=3\n"), std::string::npos) << p.State();
    }
    StopCleanly(p);
  }
}

TEST(StunE2E, UnusableStunPortLeavesTheTypeUnknown) {
  Node p;
  p.DetectNat();
  p.SetEnv("VANTOR_STUN_HOST", "127.0.0.1:99");
  ASSERT_EQ("", p.Start());
  ASSERT_TRUE(p.WaitForOutput(kStunDone, 20000)) << p.Stdout();
  EXPECT_NE(p.Stdout().find("stun server \"127.0.0.1:99\" is not usable"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find(kBlocked), std::string::npos) << p.Stdout();
  EXPECT_NE(p.State().find("\nnat=5\n"), std::string::npos) << p.State();
  EXPECT_NE(p.State().find("\nouter_ip=\n"), std::string::npos) << p.State();
  StopCleanly(p);
}

// The node inside a NAT lab site, the STUN server on the lab's public
// addresses.
struct LabCase {
  const char* type;
  int nat;              // 5: nothing found
  const char* outer_ip;  // the public address the node must report
};

void PrintTo(const LabCase& c, std::ostream* os) { *os << c.type; }

class StunNatLab : public ::testing::TestWithParam<LabCase> {};

TEST_P(StunNatLab, DetectsTheSitesNatType) {
  const LabCase& c = GetParam();
  NatLab p;
  ASSERT_TRUE(p.StartLab(c.type, LabNodeCommand()));
  ASSERT_TRUE(p.WaitForOutput(kStunDone, 40000)) << p.Stdout() << p.Stderr();
  const std::string state = State(p);
  EXPECT_NE(state.find("\nnat=" + std::to_string(c.nat) + "\n"), std::string::npos) << state;
  EXPECT_NE(state.find(std::string("\nouter_ip=") + c.outer_ip + "\n"), std::string::npos) << state;
  if (c.nat == 5) {
    EXPECT_NE(p.Stdout().find(kBlocked), std::string::npos) << p.Stdout();
  } else {
    const std::string line = std::string("[StunClient] my address is ") + c.outer_ip + ", nat is " + std::to_string(c.nat);
    EXPECT_NE(p.Stdout().find(line), std::string::npos) << p.Stdout();
  }
  StopCleanly(p);
}

// Two sites at once, each behind its own router: each node finds its own
// router's type and public address.
TEST(StunNatLabSites, EachSiteFindsItsOwnType) {
  NatLab p;
  p.Site("symmetric", "mkdir -p peer && cd peer && exec " + BinaryPath("src/server/vantor-server") +
                          " --path=cache --storage_total=10 --log=log");
  ASSERT_TRUE(p.StartLab("fullcone", LabNodeCommand()));
  // Both nodes write to the lab's standard output: wait until both have
  // ended their detection (and saved what they found).
  WaitUntil([&] { return p.CountOutput(kStunDone) >= 2; }, 40000, 10);
  ASSERT_EQ(p.CountOutput(kStunDone), 2) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find("[StunClient] my address is 198.18.2.1, nat is 4"), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stdout().find("[StunClient] my address is 198.18.1.1, nat is 1"), std::string::npos) << p.Stdout();
  EXPECT_NE(State(p).find("\nnat=1\n"), std::string::npos) << State(p);
  const std::string peer_state = ReadFile(p.WorkDir() + "/peer/user.ini");
  EXPECT_NE(peer_state.find("\nnat=4\n"), std::string::npos) << peer_state;
  EXPECT_NE(peer_state.find("\nouter_ip=198.18.2.1\n"), std::string::npos) << peer_state;
  StopCleanly(p);
}

INSTANTIATE_TEST_SUITE_P(Types, StunNatLab,
                         ::testing::Values(LabCase{"open", 0, "198.18.1.2"}, LabCase{"fullcone", 1, "198.18.1.1"},
                                           LabCase{"restricted", 2, "198.18.1.1"},
                                           LabCase{"portrestricted", 3, "198.18.1.1"},
                                           LabCase{"symmetric", 4, "198.18.1.1"},
                                           LabCase{"firewall", 4, "198.18.1.2"}, LabCase{"blocked", 5, ""}),
                         [](const ::testing::TestParamInfo<LabCase>& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace test
}  // namespace vantor
