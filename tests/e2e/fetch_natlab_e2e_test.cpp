// vantor-fetch-range in the NAT lab (scripts/natlab): the local tracker and
// punch services on the lab's public network, a vantor-server node behind a
// router of one kind, the tool in a site of another. A node behind a
// port-restricted router is reached through a relayed punch request and
// serves the range; between two symmetric NATs nothing is relayed and the
// peer is reported unreachable.
#include <gtest/gtest.h>

#include <string>

#include "testutil/files.h"
#include "testutil/natlab.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace {

using test::ReadFile;

const char kKeyid[] = "/v/lab.mp4";

class FetchNatLab : public ::testing::Test {
 protected:
  // The services on the public side and a node holding content_ behind a
  // router of type, with NAT type nat; "" or why not. If its punch login
  // comes before its tracker login, it tells the punch service its uid at
  // its first punch keepalive: 2 s after that login instead of 30 s.
  std::string ServeNode(const std::string& type, int nat) {
    lab_.ServeTracker();
    lab_.ServePunch();
    lab_.SetEnv("VANTOR_TEST_PUNCH_KEEPALIVE_S", "2");
    return lab_.SiteWithNode(type, "node", nat, {{kKeyid, content_}});
  }

  // The shell command line that runs vantor-fetch-range in the lab's folder
  // with args, writing range.bin there.
  static std::string FetchCommand(const std::string& args) {
    return "cd \"$LAB\" && exec " + test::BinaryPath("tools/fetch_range/vantor-fetch-range") + " --keyid=" + kKeyid +
           " --out=range.bin --timeout=20 " + args;
  }

  const std::string content_ = test::RandomBytes(400000, 5);
  test::NatLab lab_;
};

TEST_F(FetchNatLab, PortRestrictedNodeIsReachedThroughARelay) {
  ASSERT_EQ("", ServeNode("portrestricted", 3));
  // The tool starts once the node has reported its cache and can be reached
  // through a relay (behind router 198.18.2.1).
  const int rc = lab_.RunShell("open",
                               test::NatLab::WaitForReportsCommand(1, 30) + "; " +
                                   test::NatLab::WaitForRelayReadyCommand("198.18.2.1", 45) + "; " +
                                   FetchCommand("--range=100-300000 --tracker=198.18.0.1:13500 --punch --nat=0"),
                               120000);
  const std::string out = lab_.Stdout() + lab_.Stderr();
  const std::string punch = lab_.PunchOutput();
  ASSERT_EQ(0, rc) << out << punch << lab_.TrackerOutput();
  const std::string want = content_.substr(100, 299901);
  EXPECT_TRUE(want == ReadFile(lab_.WorkDir() + "/range.bin"));
  EXPECT_EQ(test::Md5Hex(want), test::Field(out, "md5")) << out;
  // The tool asked for a relay and the service passed it to the node; the
  // answer came from the node's public address.
  EXPECT_NE(std::string::npos, punch.find("recv PUNCH_CMD_PUNCH_REQ(131077) from 198.18.1.2:")) << punch;
  EXPECT_NE(std::string::npos, punch.find("send PUNCH_CMD_PUNCH_RELAY_REQ(131079) to 198.18.2.1:")) << punch;
  EXPECT_NE(std::string::npos, out.find("connect: uid=1000001 198.18.2.1:")) << out;
}

TEST_F(FetchNatLab, SymmetricToSymmetricIsNotRelayedAndFails) {
  ASSERT_EQ("", ServeNode("symmetric", 4));
  // The peer named directly: its NAT type alone decides that no relay helps.
  const std::string peer = "--peer=4242@198.18.2.1:18000,nat=4,punch=198.18.0.1:13501";
  const int rc =
      lab_.RunShell("symmetric", "sleep 1 && " + FetchCommand("--range=0-9999 --uid=5555 --nat=4 " + peer), 60000);
  const std::string out = lab_.Stdout() + lab_.Stderr();
  const std::string punch = lab_.PunchOutput();
  EXPECT_EQ(2, rc) << out;
  EXPECT_NE(std::string::npos, out.find("connect: uid=4242 :0 errcode=-1")) << out;
  EXPECT_EQ(std::string::npos, punch.find("PUNCH_CMD_PUNCH_REQ")) << punch;
  EXPECT_EQ("", ReadFile(lab_.WorkDir() + "/range.bin"));
}

}  // namespace
}  // namespace vantor
