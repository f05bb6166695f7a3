// vantor-get end to end: the downloader over the client SDK against real
// vantor-server nodes found through the local tracker service, on loopback
// and in the NAT lab (scripts/natlab), and its failure, timeout, interrupt
// and usage paths; all inside the test's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testutil/files.h"

using vantor::e2e::BinaryPath;
using vantor::e2e::Md5Hex;
using vantor::e2e::ServerProcess;
using vantor::test::ReadFile;

namespace {

const char kKeyid[] = "/movies/get-clip.mp4";

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

std::string Field(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)" + name + ": ([^\n]*)"))) return "";
  return m[2];
}

std::string GetBinary() { return BinaryPath("tools/get/vantor-get"); }

class GetE2E : public ::testing::Test {
 protected:
  // The tracker service, answering peer queries from the keyids nodes report.
  void StartTracker() {
    ASSERT_TRUE(tracker_.Start({"--keepalive-interval=1"},
                               BinaryPath("tools/tracker_service/vantor-tracker-service")));
    ASSERT_TRUE(tracker_.WaitForOutput("listening on 127.0.0.1:13500")) << tracker_.Stdout();
  }

  // An open node holding content under kKeyid.
  void StartNode(ServerProcess& node, uint64_t uid, const std::string& content) {
    ASSERT_EQ("", vantor::e2e::AddToCache(node.WorkDir(), kKeyid, content));
    std::ofstream ini(node.WorkDir() + "/user.ini");
    ini << "[*]\nguid=NODE" << uid << "\nplatform=500201\nnat=0\nouter_ip=\nuid=" << uid << "\ntoken=t\nhotpush=0\n";
    ini.close();
    ASSERT_TRUE(node.Start({"--path=cache", "--storage_total=100", "--nat=0"}));
    ASSERT_TRUE(node.WaitForOutput("upload service is running")) << node.Stdout();
    ASSERT_TRUE(node.WaitForOutput("total files: ")) << node.Stdout();
  }

  // Nodes report their keyids a minute after their login.
  void WaitForReports(int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (tracker_.CountOutput("recv TRACKER_CMD_REPORT_REQ") < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GE(tracker_.CountOutput("recv TRACKER_CMD_REPORT_REQ"), n) << tracker_.Stdout();
  }

  // Runs vantor-get to its end in tool's directory; its stdout and stderr.
  int Get(ServerProcess& tool, std::vector<std::string> args, std::string* out, int timeout_ms = 90000) {
    args.insert(args.begin(), {"--nat", "0", "--log", "get.log"});
    const int rc = tool.RunToExit(args, timeout_ms, GetBinary());
    *out = tool.Stdout() + tool.Stderr();
    return rc;
  }

  ServerProcess tracker_;
};

TEST_F(GetE2E, DownloadsFromNodesFoundThroughTheTracker) {
  // Not a multiple of any range size, so the last range is a short one.
  const std::string content = RandomBytes(3 * 1024 * 1024 + 4321, 11);
  StartTracker();
  ServerProcess node_a, node_b;
  StartNode(node_a, 5101, content);
  StartNode(node_b, 5202, content);
  WaitForReports(2);

  {  // The whole file, checked against the right MD5.
    ServerProcess tool;
    std::string out;
    ASSERT_EQ(0, Get(tool, {"-o", "whole.bin", "--md5", Md5Hex(content), kKeyid}, &out))
        << out << ReadFile(tool.WorkDir() + "/get.log");
    const std::string got = ReadFile(tool.WorkDir() + "/whole.bin");
    EXPECT_EQ(content.size(), got.size());
    EXPECT_TRUE(content == got);
    EXPECT_EQ(std::to_string(content.size()), Field(out, "bytes")) << out;
    EXPECT_EQ(Md5Hex(content), Field(out, "md5")) << out;
    EXPECT_NE(std::string::npos, out.find("progress: ")) << out;  // plain lines when not on a terminal
    // Both nodes (uids the tracker gave them) are listed, connected, with
    // their share of the bytes.
    const std::regex node_line("\npeer: uid=[0-9]+ 127\\.0\\.0\\.1:1800[01] connected ");
    EXPECT_EQ(2, std::distance(std::sregex_iterator(out.begin(), out.end(), node_line), std::sregex_iterator()))
        << out;
  }
  {  // A URL names the file by its path; a wrong MD5 is its own status, the file kept.
    ServerProcess tool;
    std::string out;
    const std::string wrong(32, '0');
    EXPECT_EQ(4, Get(tool, {"-o", "whole.bin", "--md5", wrong, "http://cdn.example.org" + std::string(kKeyid) + "?t=9"},
                     &out))
        << out;
    EXPECT_TRUE(content == ReadFile(tool.WorkDir() + "/whole.bin"));
    EXPECT_NE(std::string::npos, out.find("result: md5 mismatch")) << out;
  }
  // Ranges: inside the first block, across block borders, and one whose end
  // is past the end of the file (cut to the file's last byte).
  struct Range {
    uint64_t a, b;
  };
  for (Range r : {Range{10, 99}, Range{100000, 1500000}, Range{content.size() - 5000, content.size() + 100000}}) {
    ServerProcess tool;
    std::string out;
    const std::string range = std::to_string(r.a) + "-" + std::to_string(r.b);
    ASSERT_EQ(0, Get(tool, {"--range", range, "-o", "part.bin", kKeyid}, &out))
        << range << "\n" << out << ReadFile(tool.WorkDir() + "/get.log");
    const std::string want = content.substr(r.a, r.b - r.a + 1);
    const std::string got = ReadFile(tool.WorkDir() + "/part.bin");
    EXPECT_EQ(want.size(), got.size()) << range;
    EXPECT_TRUE(want == got) << range;
    EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << range;
  }
}

// In the NAT lab: the tracker and punch services on the public side, an open
// node and one behind a port-restricted router; vantor-get behind a
// restricted router reaches the second through a relayed punch request and
// downloads from both, without and with --md5.
TEST_F(GetE2E, DownloadsInTheNatLabThroughAPunchRelay) {
  const std::string content = RandomBytes(2 * 1024 * 1024 + 999, 23);
  ServerProcess lab;
  const std::string dir = lab.WorkDir();
  std::vector<std::string> args = {
      "--serve",
      "exec " + BinaryPath("tools/tracker_service/vantor-tracker-service") +
          " --bind=198.18.0.1 --keepalive-interval=5 > '" + dir + "/tracker.out' 2>&1",
      "--serve",
      "exec " + BinaryPath("tools/punch_service/vantor-punch-service") + " --bind=198.18.0.1 > '" + dir +
          "/punch.out' 2>&1"};
  int n = 0;
  for (const auto& site : std::vector<std::pair<std::string, int>>{{"open", 0}, {"portrestricted", 3}}) {
    const std::string node = dir + "/node" + std::to_string(++n);
    ASSERT_EQ(0, mkdir(node.c_str(), 0755));
    ASSERT_EQ("", vantor::e2e::AddToCache(node, kKeyid, content));
    std::ofstream(node + "/user.ini") << "[*]\nguid=LABNODE" << n << "\nplatform=500201\nnat=" << site.second
                                      << "\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
    args.insert(args.end(), {"--site", site.first,
                             "cd '" + node + "' && exec " + BinaryPath("src/server/vantor-server") +
                                 " --path=cache --storage_total=100 --nat=" + std::to_string(site.second) +
                                 " > out.txt 2>&1"});
  }
  // vantor-get starts once both nodes have reported the file (a minute
  // after their login); each run's status goes to rc.txt.
  const std::string get = "'" + GetBinary() + "' --nat 2 --timeout 60";
  const std::string tool =
      "cd '" + dir + "' && until [ \"$(grep -c TRACKER_CMD_REPORT_REQ tracker.out 2>/dev/null)\" -ge 2 ] 2>/dev/null; " +
      "do sleep 0.2; done; " + get + " --log get1.log -o plain.bin " + kKeyid + " > get1.txt 2>&1; echo $? > rc.txt; " +
      get + " --log get2.log --md5 " + Md5Hex(content) + " -o checked.bin http://cdn.example.org" + kKeyid +
      " > get2.txt 2>&1; echo $? >> rc.txt";
  args.insert(args.end(), {"restricted", "--", "/bin/sh", "-c", tool});
  ASSERT_TRUE(lab.Start(args, std::string(VANTOR_SOURCE_DIR) + "/scripts/natlab"));
  ASSERT_EQ(0, lab.WaitExit(200000)) << lab.Stdout() << lab.Stderr();
  const std::string out1 = ReadFile(dir + "/get1.txt"), out2 = ReadFile(dir + "/get2.txt");
  const std::string diag = out1 + out2 + ReadFile(dir + "/get1.log");
  EXPECT_EQ("0\n0\n", ReadFile(dir + "/rc.txt")) << diag;
  EXPECT_TRUE(content == ReadFile(dir + "/plain.bin")) << diag;
  EXPECT_TRUE(content == ReadFile(dir + "/checked.bin")) << diag;
  EXPECT_NE(std::string::npos, out2.find("md5 ok")) << out2;
  // Both nodes were connected, the port-restricted one after a relay.
  const std::regex connected("\npeer: uid=[0-9]+ [0-9.]+:[0-9]+ connected ");
  EXPECT_EQ(2, std::distance(std::sregex_iterator(out1.begin(), out1.end(), connected), std::sregex_iterator()))
      << out1;
  const std::string punch = ReadFile(dir + "/punch.out");
  EXPECT_NE(std::string::npos, punch.find("send PUNCH_CMD_PUNCH_RELAY_REQ(131079) to 198.18.3.1:")) << punch;
}

TEST_F(GetE2E, NoPeerHoldingTheKeyidIsAFailureWithTheTasksReason) {
  StartTracker();
  ServerProcess tool;
  std::string out;
  EXPECT_EQ(2, Get(tool, {"-o", "none.bin", "/movies/nobody-has-this.mp4"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no peer found (task error -2)")) << out;
  EXPECT_EQ("0", Field(out, "bytes")) << out;
  EXPECT_EQ("", ReadFile(tool.WorkDir() + "/none.bin"));
}

TEST_F(GetE2E, TimeoutEndsTheWaitForAnAbsentTracker) {
  ServerProcess tool;
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(3, Get(tool, {"--timeout", "2", "-o", "x.bin", kKeyid}, &out)) << out;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(s, 2);
  EXPECT_LT(s, 9);  // well before the task's own 10 s limit on the peer query
  EXPECT_NE(std::string::npos, out.find("result: timeout")) << out;
}

TEST_F(GetE2E, InterruptStopsCleanlyAndKeepsTheOutput) {
  for (int sig : {SIGINT, SIGTERM}) {
    ServerProcess tool;
    ASSERT_TRUE(tool.Start({"--nat", "0", "-o", "kept.bin", kKeyid}, GetBinary()));
    // No tracker runs: the task is still waiting for its peer list.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(tool.Signal(sig));
    EXPECT_EQ(sig == SIGINT ? 130 : 143, tool.WaitExit(8000)) << tool.Stdout() << tool.Stderr();
    EXPECT_NE(std::string::npos, tool.Stdout().find("result: interrupted")) << tool.Stdout();
    EXPECT_EQ(0, access((tool.WorkDir() + "/kept.bin").c_str(), F_OK));
  }
}

TEST_F(GetE2E, UsageErrorsAndHelp) {
  {
    ServerProcess tool;
    EXPECT_EQ(0, tool.RunToExit({"--help"}, 10000, GetBinary()));
    const std::string text = tool.Stdout();
    for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                          "--range A-B", "-o, --output FILE", "--md5 HEX", "--timeout S", "VANTOR_TRACKER_HOST",
                          "130"}) {
      EXPECT_NE(std::string::npos, text.find(s)) << s << "\n" << text;
    }
  }
  const std::vector<std::vector<std::string>> bad = {
      {},                                          // no keyid
      {"/a.mp4", "/b.mp4"},                        // two
      {"--range", "9-3", "/a.mp4"},                // backwards
      {"--range", "x-3", "/a.mp4"},                // not a number
      {"--md5", "abc", "/a.mp4"},                  // short digest
      {"--timeout", "-1", "/a.mp4"},               // negative
      {"--nat", "6", "/a.mp4"},                    // no such NAT type
      {"--bogus", "/a.mp4"},                       // unknown option
      {"cdn.example.org/a.mp4"},                   // neither keyid nor URL
      {"/movies/"},                                // no file name to write to
  };
  for (const auto& args : bad) {
    ServerProcess tool;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(1, tool.RunToExit(args, 10000, GetBinary())) << joined << tool.Stderr();
    EXPECT_NE(std::string::npos, tool.Stderr().find("vantor-get: ")) << joined;
  }
}

}  // namespace
