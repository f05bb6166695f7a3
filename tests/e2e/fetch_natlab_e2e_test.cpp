// vantor-fetch-range in the NAT lab (scripts/natlab): the local tracker and
// punch services on the lab's public network, a vantor-server node behind a
// router of one kind, the tool in a site of another. A node behind a
// port-restricted router is reached through a relayed punch request and
// serves the range; between two symmetric NATs nothing is relayed and the
// peer is reported unreachable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "server_process.h"
#include "testutil/files.h"

using vantor::e2e::BinaryPath;
using vantor::e2e::Md5Hex;
using vantor::e2e::ServerProcess;
using vantor::test::ReadFile;

namespace {

const char kKeyid[] = "/v/lab.mp4";

std::string Natlab() { return std::string(VANTOR_SOURCE_DIR) + "/scripts/natlab"; }

std::string Field(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)" + name + ": ([^\n]*)"))) return "";
  return m[2];
}

class FetchNatLab : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 gen(5);
    content_.resize(400000);
    for (auto& c : content_) c = static_cast<char>(gen() & 0xFF);
  }

  // Prepares the node's folder (cache and state, NAT type nat) and the
  // tool's; returns the lab's shell command for the node.
  std::string PrepareNode(ServerProcess& lab, int nat) {
    const std::string dir = lab.WorkDir() + "/node";
    EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
    EXPECT_EQ("", vantor::e2e::AddToCache(dir, kKeyid, content_));
    std::ofstream ini(dir + "/user.ini");
    ini << "[*]\nguid=LABNODE\nplatform=500201\nnat=" << nat << "\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
    ini.close();
    return "cd '" + dir + "' && exec " + BinaryPath("src/server/vantor-server") +
           " --path=cache --storage_total=100 --nat=" + std::to_string(nat) + " > out.txt 2>&1";
  }

  std::vector<std::string> Services(ServerProcess& lab) {
    return {"--serve",
            "exec " + BinaryPath("tools/tracker_service/vantor-tracker-service") +
                " --bind=198.18.0.1 --keepalive-interval=5 > '" + lab.WorkDir() + "/tracker.out' 2>&1",
            "--serve",
            "exec " + BinaryPath("tools/punch_service/vantor-punch-service") + " --bind=198.18.0.1 > '" +
                lab.WorkDir() + "/punch.out' 2>&1"};
  }

  std::string content_;
};

TEST_F(FetchNatLab, PortRestrictedNodeIsReachedThroughARelay) {
  ServerProcess lab;
  std::vector<std::string> args = Services(lab);
  const std::string node = PrepareNode(lab, 3);
  // The tool starts once the node has reported its cache (a minute after
  // its login).
  const std::string tool = "cd '" + lab.WorkDir() + "' && until grep -q TRACKER_CMD_REPORT_REQ tracker.out 2>/dev/null; " +
                           "do sleep 0.2; done; exec " + BinaryPath("tools/fetch_range/vantor-fetch-range") +
                           " --keyid=" + kKeyid +
                           " --range=100-300000 --out=range.bin --tracker=198.18.0.1:13500 --punch --nat=0 --timeout=20000";
  for (const auto& a : std::vector<std::string>{"--site", "portrestricted", node, "open", "--", "/bin/sh", "-c", tool})
    args.push_back(a);
  ASSERT_TRUE(lab.Start(args, Natlab()));
  const int rc = lab.WaitExit(150000);
  const std::string out = lab.Stdout() + lab.Stderr();
  const std::string punch = ReadFile(lab.WorkDir() + "/punch.out");
  ASSERT_EQ(0, rc) << out << punch << ReadFile(lab.WorkDir() + "/tracker.out");
  const std::string want = content_.substr(100, 299901);
  EXPECT_TRUE(want == ReadFile(lab.WorkDir() + "/range.bin"));
  EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << out;
  // The tool asked for a relay and the service passed it to the node; the
  // answer came from the node's public address.
  EXPECT_NE(std::string::npos, punch.find("recv PUNCH_CMD_PUNCH_REQ(131077) from 198.18.1.2:")) << punch;
  EXPECT_NE(std::string::npos, punch.find("send PUNCH_CMD_PUNCH_RELAY_REQ(131079) to 198.18.2.1:")) << punch;
  EXPECT_NE(std::string::npos, out.find("connect: uid=1000001 198.18.2.1:")) << out;
}

TEST_F(FetchNatLab, SymmetricToSymmetricIsNotRelayedAndFails) {
  ServerProcess lab;
  std::vector<std::string> args = Services(lab);
  const std::string node = PrepareNode(lab, 4);
  // The peer named directly: its NAT type alone decides that no relay helps.
  const std::string tool = "cd '" + lab.WorkDir() + "' && sleep 1 && exec " +
                           BinaryPath("tools/fetch_range/vantor-fetch-range") + " --keyid=" + kKeyid +
                           " --range=0-9999 --out=range.bin --peer=4242@198.18.2.1:18000,nat=4,punch=198.18.0.1:13501" +
                           " --uid=5555 --nat=4 --timeout=20000";
  for (const auto& a : std::vector<std::string>{"--site", "symmetric", node, "symmetric", "--", "/bin/sh", "-c", tool})
    args.push_back(a);
  ASSERT_TRUE(lab.Start(args, Natlab()));
  const int rc = lab.WaitExit(60000);
  const std::string out = lab.Stdout() + lab.Stderr();
  const std::string punch = ReadFile(lab.WorkDir() + "/punch.out");
  EXPECT_EQ(2, rc) << out;
  EXPECT_NE(std::string::npos, out.find("connect: uid=4242 :0 errcode=-1")) << out;
  EXPECT_EQ(std::string::npos, punch.find("PUNCH_CMD_PUNCH_REQ")) << punch;
  EXPECT_EQ("", ReadFile(lab.WorkDir() + "/range.bin"));
}

}  // namespace
