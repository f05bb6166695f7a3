// StunClient on real sockets inside the test's network namespace: against
// coturn on loopback, against a server that never answers (Join while a
// detection runs) and with unusable server settings.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "global/global.h"
#include "testutil/coturn.h"
#include "stun/stun_client.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace stun {
namespace {

using test::LogCapture;

const uint32_t kLoopback = 0x7F000001;

class StunClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantor-stun-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    old_cwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // the state file is written here
    // Reset before and after each test so the NAT type and outer IP set by one test cannot leak
    // into the next.
    global::ResetForTest();
    LogCapture::Start();
  }
  void TearDown() override {
    LogCapture::Stop();
    global::ResetForTest();
    ASSERT_EQ(chdir(old_cwd_.c_str()), 0);
    unlink((dir_ + "/user.ini").c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_;
  std::string old_cwd_;
};

TEST_F(StunClientTest, OpenOnLoopbackAgainstCoturnIsStoredAndPersisted) {
  test::Coturn coturn;
  // Two addresses let coturn answer change requests from another address, which is what makes a
  // loopback node read as open.
  ASSERT_EQ(coturn.Start({"127.0.0.1", "127.0.0.2"}), "");
  StunClient client("127.0.0.1");
  ASSERT_TRUE(client.Run());
  // Waiting for the thread's own exit line before Join lets the detection finish by itself; a Join
  // during detection stops it instead, as JoinStopsADetectionInProgress shows.
  ASSERT_TRUE(LogCapture::WaitFor("[StunClient] stun thread is exit !!!", 10000));
  client.Join();
  EXPECT_EQ(client.NatType(), eNatType_None);
  EXPECT_EQ(client.MyAddress().addr, kLoopback);
  EXPECT_NE(client.MyAddress().port, 0);
  EXPECT_EQ(global::NatType.load(), 0);
  EXPECT_EQ(global::UdpRealIP.Get(), "127.0.0.1");
  EXPECT_TRUE(LogCapture::Contains("[StunClient] NAT类型为0"));
  EXPECT_TRUE(LogCapture::Contains("[StunClient] my address is 127.0.0.1, nat is 0"));
  const std::string state = test::ReadFile(dir_ + "/user.ini");
  EXPECT_NE(state.find("\nnat=0\n"), std::string::npos) << state;
  EXPECT_NE(state.find("\nouter_ip=127.0.0.1\n"), std::string::npos) << state;
}

TEST_F(StunClientTest, SingleAddressServerDoesNotReadAsOpen) {
  // coturn with one address answers change requests with an error response;
  // counting that as an answer would make this node "open".
  test::Coturn coturn;
  ASSERT_EQ(coturn.Start({"127.0.0.1"}), "");
  StunClient client("127.0.0.1:3478");
  StunAddress4 mine = {0, 0};
  eNatType nat = eNatType_Unknown;
  EXPECT_EQ(client.NatTest("127.0.0.1:3478", mine, nat), 0);
  EXPECT_EQ(nat, eNatType_Symmetric);  // not NAT-ed, but nothing from another address gets in
  EXPECT_EQ(mine.addr, kLoopback);
}

TEST_F(StunClientTest, JoinStopsADetectionInProgress) {
  // A server that takes the requests and never answers.
  test::UdpPeer silent(3478);
  ASSERT_TRUE(silent.ok());
  // A known outer IP set beforehand shows that a stopped detection leaves it untouched.
  global::UdpRealIP.Set("192.0.2.7");

  StunClient client("127.0.0.1");
  ASSERT_TRUE(client.Run());
  // Join is called only once a request has reached the server, so it stops a detection that has
  // really begun.
  ASSERT_TRUE(silent.WaitReadable(5000)) << "no request reached the server";
  client.Join();

  EXPECT_TRUE(LogCapture::Contains("[StunClient] detection stopped before its end"));
  EXPECT_FALSE(LogCapture::Contains("Blocked or could not reach STUN server"));
  EXPECT_TRUE(LogCapture::Contains("[StunClient] stun thread is exit !!!"));
  // The type stays 5, the value left when no type was found, and no state file is written: a
  // stopped detection is not reported as blocked.
  EXPECT_EQ(global::NatType.load(), 5);
  EXPECT_EQ(global::UdpRealIP.Get(), "192.0.2.7");
  EXPECT_FALSE(test::Exists(dir_ + "/user.ini"));
}

TEST_F(StunClientTest, ServerNames) {
  struct Case {
    const char* text;
    bool usable;
    const char* host;
    uint16_t port;
  };
  // Accepted ports run from 1024 to 65534; an empty host, an empty port after the colon, a port
  // outside that range or one too long to fit makes the name unusable, while a name without a
  // colon takes port 3478.
  const Case cases[] = {
      {"stun.example", true, "stun.example", 3478},
      {"10.1.2.3:3479", true, "10.1.2.3", 3479},
      {"h:1024", true, "h", 1024},
      {"h:65534", true, "h", 65534},
      {"h:abc", true, "h", 3478},  // not a number: the default port
      {"h:99", false, "", 0},
      {"h:1023", false, "", 0},
      {"h:65535", false, "", 0},
      {"h:70000", false, "", 0},
      {"h:99999999999999999999", false, "", 0},
      {"h:", false, "", 0},
      {":3478", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(StunClient::ParseServerName(c.text, &host, &port), c.usable) << c.text;
    if (c.usable) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
}

TEST_F(StunClientTest, UnusableServerLeavesTheTypeUnknown) {
  // Two ports outside the accepted range and a name under the .invalid domain, which never
  // resolves.
  for (const char* server : {"127.0.0.1:99", "127.0.0.1:70000", "no-such-host.invalid"}) {
    // Cleared each round so the log check applies to this server only.
    LogCapture::Clear();
    StunClient client(server);
    StunAddress4 mine = {0, 0};
    eNatType nat = eNatType_None;
    EXPECT_EQ(client.NatTest(server, mine, nat), -1) << server;
    EXPECT_EQ(nat, eNatType_Unknown) << server;
    EXPECT_EQ(mine.addr, 0u) << server;
    EXPECT_TRUE(LogCapture::Contains("[StunClient] Blocked or could not reach STUN server, 无法连接到server")) << server;
  }
  // A failed NatTest leaves the global type at 5.
  EXPECT_EQ(global::NatType.load(), 5);
}

}  // namespace
}  // namespace stun
}  // namespace vantor
