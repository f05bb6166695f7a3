// The downloading side end to end: vantor-fetch-range against real
// vantor-server nodes holding the same cache file, found through the local
// tracker service or named directly, and against a node answering with a
// failure, onto a full disk, and with bad options; all inside the test's
// private network namespace.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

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

// A small file system of its own at dir, mounted in a mount namespace of
// this test process (and so of the tools it starts), private to it.
class SmallDisk {
 public:
  // "" when mounted, else why not.
  std::string Mount(const std::string& dir, const std::string& size) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("make / private: ") + strerror(errno);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::string("mkdir: ") + strerror(errno);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string("mount tmpfs: ") + strerror(errno);
    dir_ = dir;
    return "";
  }
  ~SmallDisk() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

TEST(FetchRangeE2E, HelpNamesTheOptions) {
  test::Process tool;
  tool.RunToExit({"--help"}, 10000, FetchBinary());
  const std::string text = tool.Stdout() + tool.Stderr();
  for (const char* opt : {"--keyid=KEYID", "--range=START-END", "--out=FILE", "--tracker=", "--peer=", "--timeout=S",
                          "seconds, fractions allowed"}) {
    EXPECT_NE(std::string::npos, text.find(opt)) << opt << "\n" << text;
  }
}

TEST(FetchRangeE2E, BadOptionValuesAreUsageErrors) {
  struct Case {
    const char* arg;
    const char* complaint;
  } cases[] = {
      {"--nat=-1", "bad --nat (0-5): -1"},      {"--nat=6", "bad --nat (0-5): 6"},
      {"--nat=2x", "bad --nat (0-5): 2x"},      {"--timeout=0", "bad --timeout"},
      {"--timeout=-2", "bad --timeout"},        {"--timeout=2s", "bad --timeout"},
      {"--timeout=nan", "bad --timeout"},       {"--timeout=1.5.2", "bad --timeout"},
  };
  for (const Case& c : cases) {
    test::Process tool;
    EXPECT_EQ(1, tool.RunToExit({"--keyid=/v/clip.mp4", "--range=0-99", "--out=range.bin",
                                 "--peer=4242@127.0.0.1:18555", c.arg},
                                10000, FetchBinary()))
        << c.arg;
    EXPECT_NE(std::string::npos, tool.Stderr().find(std::string("vantor-fetch-range: ") + c.complaint))
        << c.arg << "\n" << tool.Stderr();
    EXPECT_EQ("", tool.Stdout()) << c.arg;  // refused before anything ran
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

  // --timeout counts seconds, a fraction included: 2.5 s end the wait
  // before the third attempt, and not before 2.5 s.
  test::Process timed;
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(3, Fetch(timed, {"--keyid=" + std::string(kKeyid), "--range=0-99", "--peer=4242@127.0.0.1:18555",
                             "--timeout=2.5"},
                     &out))
      << out;
  const auto timed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t1).count();
  EXPECT_GE(timed_ms, 2500);
  EXPECT_NE(std::string::npos, out.find("result: timeout")) << out;
}

// A full disk is a failed range, never a complete one: on /dev/full every
// write fails, and on a 64 KiB file system the last kilobyte of a range one
// kilobyte larger meets the full disk only when the tool's buffer is flushed
// at the end.
TEST(FetchRangeE2E, AFullDiskIsAFailureWithTheReason) {
  test::Node node;
  ASSERT_EQ("", node.StartServing(4242, {{kKeyid, Clip()}}));
  test::Process tool;  // its working directory holds the small disk
  SmallDisk disk;
  const std::string why = disk.Mount(tool.WorkDir() + "/disk", "64k");
  const uint64_t want = 64 * 1024 + 1000;
  std::vector<std::string> outputs = {"/dev/full"};
  if (why.empty()) outputs.push_back(tool.WorkDir() + "/disk/range.bin");
  for (const std::string& path : outputs) {
    test::Process run;
    const int rc = run.RunToExit({"--keyid=" + std::string(kKeyid), "--range=0-" + std::to_string(want - 1),
                                  "--peer=4242@127.0.0.1:18000", "--uid=7779", "--out=" + path},
                                 60000, FetchBinary());
    const std::string out = run.Stdout() + run.Stderr();
    EXPECT_EQ(2, rc) << path << "\n" << out << node.LogText();
    EXPECT_EQ(std::string::npos, out.find("result: complete")) << out;
    EXPECT_NE(std::string::npos, out.find("result: failed: ")) << out;
    EXPECT_NE(std::string::npos, out.find(std::string(" failed: ") + strerror(ENOSPC))) << out;
  }
  if (!why.empty()) GTEST_SKIP() << "/dev/full only: no small file system of its own here: " << why;
  // What fitted stays, and it is less than the range.
  struct stat st;
  ASSERT_EQ(0, stat((tool.WorkDir() + "/disk/range.bin").c_str(), &st));
  EXPECT_LT(static_cast<uint64_t>(st.st_size), want);
  EXPECT_TRUE(Clip().substr(0, static_cast<size_t>(st.st_size)) == ReadFile(tool.WorkDir() + "/disk/range.bin"));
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
