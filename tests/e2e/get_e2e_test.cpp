// vantor-get end to end: the downloader over the client SDK against real
// vantor-server nodes found through the local tracker service, on loopback
// and in the NAT lab (scripts/natlab), and its failure, timeout, interrupt
// and usage paths; all inside the test's private network namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/local_services.h"
#include "testutil/natlab.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace {

using test::Field;
using test::Md5Hex;
using test::ReadFile;

const char kKeyid[] = "/movies/get-clip.mp4";

std::string GetBinary() { return test::BinaryPath("tools/get/vantor-get"); }

// How many lines of out match line (a regular expression).
long CountLines(const std::string& out, const std::string& line) {
  const std::regex re(line);
  return std::distance(std::sregex_iterator(out.begin(), out.end(), re), std::sregex_iterator());
}

class GetE2E : public ::testing::Test {
 protected:
  // Runs vantor-get to its end in tool's directory; its stdout and stderr.
  int Get(test::Process& tool, std::vector<std::string> args, std::string* out, int timeout_ms = 90000) {
    args.insert(args.begin(), {"--nat", "0", "--log", "get.log"});
    const int rc = tool.RunToExit(args, timeout_ms, GetBinary());
    *out = tool.Stdout() + tool.Stderr();
    return rc;
  }

  // Answers peer queries from the keyids nodes report.
  test::TrackerService tracker_;
};

TEST_F(GetE2E, DownloadsFromNodesFoundThroughTheTracker) {
  // Not a multiple of any range size, so the last range is a short one.
  const std::string content = test::RandomBytes(3 * 1024 * 1024 + 4321, 11);
  ASSERT_EQ("", tracker_.Start({"--keepalive-interval=1"}));
  test::Node node_a, node_b;
  ASSERT_EQ("", node_a.StartServing(5101, {{kKeyid, content}}));
  ASSERT_EQ("", node_b.StartServing(5202, {{kKeyid, content}}));
  ASSERT_TRUE(tracker_.WaitForReports(2)) << tracker_.Output();

  {  // The whole file, checked against the right MD5.
    test::Process tool;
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
    EXPECT_EQ(2, CountLines(out, "\npeer: uid=[0-9]+ 127\\.0\\.0\\.1:1800[01] connected ")) << out;
  }
  {  // A URL names the file by its path; a wrong MD5 is its own status, the file kept.
    test::Process tool;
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
    test::Process tool;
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
  {  // A range that starts past the end: every node refuses it, and the size the SDK learnt is told.
    test::Process tool;
    std::string out;
    const std::string range = std::to_string(content.size() + 10) + "-" + std::to_string(content.size() + 100);
    EXPECT_EQ(2, Get(tool, {"--range", range, "-o", "past.bin", kKeyid}, &out))
        << out << ReadFile(tool.WorkDir() + "/get.log");
    EXPECT_NE(std::string::npos, out.find("vantor-get: every node refused the range " + range +
                                          ": it starts past the end of the file (" +
                                          std::to_string(content.size()) + " bytes)"))
        << out;
    EXPECT_NE(std::string::npos, out.find("(task error -7)")) << out;
    EXPECT_EQ("0", Field(out, "bytes")) << out;
    EXPECT_EQ("", ReadFile(tool.WorkDir() + "/past.bin"));
  }
}

// In the NAT lab: the tracker and punch services on the public side, an open
// node and one behind a port-restricted router; vantor-get behind a
// restricted router reaches the second through a relayed punch request and
// downloads from both, without and with --md5.
TEST_F(GetE2E, DownloadsInTheNatLabThroughAPunchRelay) {
  const std::string content = test::RandomBytes(2 * 1024 * 1024 + 999, 23);
  test::NatLab lab;
  lab.ServeTracker();
  lab.ServePunch();
  // A node whose punch login comes before its tracker login tells the punch
  // service its uid at its first punch keepalive: 2 s after that login
  // instead of 30 s.
  lab.SetEnv("VANTOR_TEST_PUNCH_KEEPALIVE_S", "2");
  ASSERT_EQ("", lab.SiteWithNode("open", "node1", 0, {{kKeyid, content}}));
  ASSERT_EQ("", lab.SiteWithNode("portrestricted", "node2", 3, {{kKeyid, content}}));
  // vantor-get starts once both nodes have reported the file and the
  // port-restricted one (behind router 198.18.3.1) can be reached through a
  // relay; each run's status goes to rc.txt.
  const std::string get = "'" + GetBinary() + "' --nat 2 --timeout 60";
  const std::string tool = test::NatLab::WaitForReportsCommand(2, 30) + "; " +
                           test::NatLab::WaitForRelayReadyCommand("198.18.3.1", 45) + "; cd \"$LAB\" && " + get +
                           " --log get1.log -o plain.bin " + kKeyid + " > get1.txt 2>&1; echo $? > rc.txt; " + get +
                           " --log get2.log --md5 " + Md5Hex(content) + " -o checked.bin http://cdn.example.org" +
                           kKeyid + " > get2.txt 2>&1; echo $? >> rc.txt";
  ASSERT_EQ(0, lab.RunShell("restricted", tool, 150000)) << lab.Stdout() << lab.Stderr() << lab.TrackerOutput();
  const std::string dir = lab.WorkDir();
  const std::string out1 = ReadFile(dir + "/get1.txt"), out2 = ReadFile(dir + "/get2.txt");
  const std::string diag = out1 + out2 + ReadFile(dir + "/get1.log");
  EXPECT_EQ("0\n0\n", ReadFile(dir + "/rc.txt")) << diag;
  EXPECT_TRUE(content == ReadFile(dir + "/plain.bin")) << diag;
  EXPECT_TRUE(content == ReadFile(dir + "/checked.bin")) << diag;
  EXPECT_NE(std::string::npos, out2.find("md5 ok")) << out2;
  // Both nodes were connected, the port-restricted one after a relay.
  EXPECT_EQ(2, CountLines(out1, "\npeer: uid=[0-9]+ [0-9.]+:[0-9]+ connected ")) << out1;
  const std::string punch = lab.PunchOutput();
  EXPECT_NE(std::string::npos, punch.find("send PUNCH_CMD_PUNCH_RELAY_REQ(131079) to 198.18.3.1:")) << punch;
}

TEST_F(GetE2E, NoPeerHoldingTheKeyidIsAFailureWithTheTasksReason) {
  ASSERT_EQ("", tracker_.Start({"--keepalive-interval=1"}));
  test::Process tool;
  std::string out;
  EXPECT_EQ(2, Get(tool, {"-o", "none.bin", "/movies/nobody-has-this.mp4"}, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("no peer found (task error -2)")) << out;
  EXPECT_EQ("0", Field(out, "bytes")) << out;
  EXPECT_EQ("", ReadFile(tool.WorkDir() + "/none.bin"));
}

TEST_F(GetE2E, TimeoutEndsTheWaitForAnAbsentTracker) {
  test::Process tool;
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  // Seconds, a fraction included.
  EXPECT_EQ(3, Get(tool, {"--timeout", "2.5", "-o", "x.bin", kKeyid}, &out)) << out;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 2500);
  EXPECT_LT(ms, 9000);  // well before the task's own 10 s limit on the peer query
  EXPECT_NE(std::string::npos, out.find("result: timeout: no complete file after --timeout 2.5 s")) << out;
}

TEST_F(GetE2E, InterruptStopsCleanlyAndKeepsTheOutput) {
  for (int sig : {SIGINT, SIGTERM}) {
    test::Process tool;
    ASSERT_TRUE(tool.Start({"--nat", "0", "-o", "kept.bin", kKeyid}, GetBinary()));
    // No tracker runs: the task is still waiting for its peer list when
    // the first progress line comes.
    ASSERT_TRUE(test::WaitUntil([&] { return tool.Stderr().find("progress: ") != std::string::npos; }, 10000))
        << tool.Stderr();
    ASSERT_TRUE(tool.Signal(sig));
    EXPECT_EQ(sig == SIGINT ? 130 : 143, tool.WaitExit(8000)) << tool.Stdout() << tool.Stderr();
    EXPECT_NE(std::string::npos, tool.Stdout().find("result: interrupted")) << tool.Stdout();
    EXPECT_EQ(0, access((tool.WorkDir() + "/kept.bin").c_str(), F_OK));
  }
}

TEST_F(GetE2E, UsageErrorsAndHelp) {
  {
    test::Process tool;
    EXPECT_EQ(0, tool.RunToExit({"--help"}, 10000, GetBinary()));
    const std::string text = tool.Stdout();
    for (const char* s : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "EXAMPLES",
                          "--range A-B", "-o, --output FILE", "--md5 HEX", "--timeout S", "fractions allowed",
                          "-7 the range starts past the end", "VANTOR_TRACKER_HOST", "130"}) {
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
      {"--timeout", "2,5", "/a.mp4"},              // not a number of seconds
      {"--stall", "1e3", "/a.mp4"},                // nor this
      {"--nat", "6", "/a.mp4"},                    // no such NAT type
      {"--bogus", "/a.mp4"},                       // unknown option
      {"cdn.example.org/a.mp4"},                   // neither keyid nor URL
      {"/movies/"},                                // no file name to write to
  };
  for (const auto& args : bad) {
    test::Process tool;
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(1, tool.RunToExit(args, 10000, GetBinary())) << joined << tool.Stderr();
    EXPECT_NE(std::string::npos, tool.Stderr().find("vantor-get: ")) << joined;
  }
}

}  // namespace
}  // namespace vantor
