// The downloading side end to end: vantor-fetch-range against real
// vantor-server nodes holding the same cache file, found through the local
// tracker service or named directly, and against a node answering with a
// failure; all inside the test's private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil/files.h"
#include "testutil/local_services.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace {

using test::Field;
using test::Md5Hex;
using test::ReadFile;

const char kKeyid[] = "/v/clip.mp4";

const std::string& Clip() {
  static const std::string clip = test::RandomBytes(2 * 1024 * 1024 + 333, 7);
  return clip;
}

std::string FetchBinary() { return test::BinaryPath("tools/fetch_range/vantor-fetch-range"); }

// Runs the tool in tool's directory to its end, writing range.bin there; its
// stdout and stderr.
int Fetch(test::Process& tool, std::vector<std::string> args, std::string* out) {
  args.push_back("--out=range.bin");
  const int rc = tool.RunToExit(args, 60000, FetchBinary());
  *out = tool.Stdout() + tool.Stderr();
  return rc;
}

TEST(FetchRangeE2E, HelpNamesTheOptions) {
  test::Process tool;
  tool.RunToExit({"--help"}, 10000, FetchBinary());
  const std::string text = tool.Stdout() + tool.Stderr();
  for (const char* opt : {"--keyid=KEYID", "--range=START-END", "--out=FILE", "--tracker=", "--peer="}) {
    EXPECT_NE(std::string::npos, text.find(opt)) << opt << "\n" << text;
  }
}

TEST(FetchRangeE2E, DirectConnectionToAnOpenNodeGivesTheRangeByteForByte) {
  test::Node node;
  ASSERT_EQ("", node.StartServing(4242, {{kKeyid, Clip()}}));
  struct Range {
    uint64_t start, end;
  };
  // Within one kilobyte, across many segments, and up to the file's last byte.
  for (Range r : {Range{0, 999}, Range{1000, 1300000}, Range{1024, 2 * 1024 * 1024 + 332}}) {
    test::Process tool;
    std::string out;
    const std::string range = std::to_string(r.start) + "-" + std::to_string(r.end);
    ASSERT_EQ(0, Fetch(tool, {"--keyid=" + std::string(kKeyid), "--range=" + range, "--peer=4242@127.0.0.1:18000",
                              "--uid=7777"},
                       &out))
        << out << node.LogText();
    const std::string want = Clip().substr(r.start, r.end - r.start + 1);
    const std::string got = ReadFile(tool.WorkDir() + "/range.bin");
    EXPECT_EQ(want.size(), got.size()) << range;
    EXPECT_TRUE(want == got) << range;
    EXPECT_EQ(std::to_string(want.size()), Field(out, "bytes")) << out;
    EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << out;
    EXPECT_NE(std::string::npos, out.find("Content-Range: bytes " + range + "/" + std::to_string(Clip().size())))
        << out;
  }
  // The node saw one greeting per run and the requests as written.
  EXPECT_GE(node.CountOutput("create upload channel(7777, 127.0.0.1:"), 1) << node.LogText();
}

TEST(FetchRangeE2E, ARangePastTheEndIsAFailureWithNoByteWritten) {
  test::Node node;
  ASSERT_EQ("", node.StartServing(4242, {{kKeyid, Clip()}}));
  test::Process tool;
  std::string out;
  const uint64_t size = Clip().size();
  EXPECT_EQ(2, Fetch(tool,
                     {"--keyid=" + std::string(kKeyid), "--range=" + std::to_string(size) + "-" +
                                                            std::to_string(size + 5000),
                      "--peer=4242@127.0.0.1:18000", "--uid=7778"},
                     &out))
      << out;
  EXPECT_EQ("0", Field(out, "bytes")) << out;
  EXPECT_EQ("", ReadFile(tool.WorkDir() + "/range.bin"));
}

TEST(FetchRangeE2E, APeerThatNeverAnswersIsReportedAfterThreeAttempts) {
  test::Process tool;
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(2, Fetch(tool, {"--keyid=" + std::string(kKeyid), "--range=0-99", "--peer=4242@127.0.0.1:18555"},
                     &out))
      << out;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 3000);
  EXPECT_NE(std::string::npos, out.find("connect: uid=4242 :0 errcode=-1")) << out;
  EXPECT_NE(std::string::npos, out.find("result: no peer answered")) << out;
}

TEST(FetchRangeE2E, PeersFoundThroughTheTrackerServeTheRange) {
  test::TrackerService tracker;
  ASSERT_EQ("", tracker.Start({"--keepalive-interval=1"}));
  test::Node node_a, node_b;
  ASSERT_EQ("", node_a.StartServing(4242, {{kKeyid, Clip()}}));
  ASSERT_EQ("", node_b.StartServing(4343, {{kKeyid, Clip()}}));
  // Both nodes have told their addresses and reported the clip.
  ASSERT_TRUE(tracker.WaitForReports(2)) << tracker.Output();
  test::Process tool;
  test::NodeState fetcher;
  fetcher.guid = "FETCHER";
  ASSERT_TRUE(test::WriteNodeState(tool.WorkDir(), fetcher));
  std::string out;
  const int rc = Fetch(
      tool, {"--keyid=" + std::string(kKeyid), "--range=5000-70000", "--tracker=127.0.0.1:13500", "--nat=0"}, &out);
  EXPECT_NE(std::string::npos, out.find("peers: 2")) << out;
  ASSERT_EQ(0, rc) << out << tracker.Output();
  EXPECT_TRUE(Clip().substr(5000, 65001) == ReadFile(tool.WorkDir() + "/range.bin"));
  EXPECT_EQ(Md5Hex(Clip().substr(5000, 65001)), Field(out, "md5"));
  // One query, for the keyid, with the usual count.
  EXPECT_EQ(1, tracker.CountOutput("recv TRACKER_CMD_QUERY_PEER_REQ")) << tracker.Output();
  EXPECT_EQ(1, tracker.CountOutput("keyids=" + std::string(kKeyid) + " nat_type=0 peer_num=10")) << tracker.Output();
}

}  // namespace
}  // namespace vantor
