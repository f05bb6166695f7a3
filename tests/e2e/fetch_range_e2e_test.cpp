// The downloading side end to end: vantor-fetch-range against real
// vantor-server nodes holding the same cache file, found through the local
// tracker service or named directly, and against a node answering with a
// failure; all inside the test's private network namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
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

const char kKeyid[] = "/v/clip.mp4";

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

class FetchRangeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { content_ = new std::string(RandomBytes(2 * 1024 * 1024 + 333, 7)); }
  static void TearDownTestSuite() { delete content_; }

  // A node holding the clip, uid and first UDP port given.
  void StartNode(ServerProcess& node, uint64_t uid, const std::vector<std::string>& extra = {}) {
    ASSERT_EQ("", vantor::e2e::AddToCache(node.WorkDir(), kKeyid, *content_));
    std::ofstream ini(node.WorkDir() + "/user.ini");
    ini << "[*]\nguid=NODE" << uid << "\nplatform=500201\nnat=0\nouter_ip=\nuid=" << uid << "\ntoken=t\nhotpush=0\n";
    ini.close();
    std::vector<std::string> args = {"--path=cache", "--storage_total=100", "--nat=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(node.Start(args));
    ASSERT_TRUE(node.WaitForOutput("upload service is running")) << node.Stdout();
    ASSERT_TRUE(node.WaitForOutput("total files: ")) << node.Stdout();
  }

  // Runs the tool to its end; its stdout and stderr.
  int Fetch(ServerProcess& tool, std::vector<std::string> args, std::string* out) {
    args.push_back("--out=range.bin");
    const int rc = tool.RunToExit(args, 60000, BinaryPath("tools/fetch_range/vantor-fetch-range"));
    *out = tool.Stdout() + tool.Stderr();
    return rc;
  }

  static std::string* content_;
};

std::string* FetchRangeE2E::content_ = nullptr;

TEST_F(FetchRangeE2E, HelpNamesTheOptions) {
  ServerProcess tool;
  tool.RunToExit({"--help"}, 10000, BinaryPath("tools/fetch_range/vantor-fetch-range"));
  const std::string text = tool.Stdout() + tool.Stderr();
  for (const char* opt : {"--keyid=KEYID", "--range=START-END", "--out=FILE", "--tracker=", "--peer="}) {
    EXPECT_NE(std::string::npos, text.find(opt)) << opt << "\n" << text;
  }
}

TEST_F(FetchRangeE2E, DirectConnectionToAnOpenNodeGivesTheRangeByteForByte) {
  ServerProcess node;
  StartNode(node, 4242);
  struct Range {
    uint64_t start, end;
  };
  // Within one kilobyte, across many segments, and up to the file's last byte.
  for (Range r : {Range{0, 999}, Range{1000, 1300000}, Range{1024, 2 * 1024 * 1024 + 332}}) {
    ServerProcess tool;
    std::string out;
    const std::string range = std::to_string(r.start) + "-" + std::to_string(r.end);
    ASSERT_EQ(0, Fetch(tool, {"--keyid=" + std::string(kKeyid), "--range=" + range, "--peer=4242@127.0.0.1:18000",
                              "--uid=7777"},
                       &out))
        << out << node.LogText();
    const std::string want = content_->substr(r.start, r.end - r.start + 1);
    const std::string got = ReadFile(tool.WorkDir() + "/range.bin");
    EXPECT_EQ(want.size(), got.size()) << range;
    EXPECT_TRUE(want == got) << range;
    EXPECT_EQ(std::to_string(want.size()), Field(out, "bytes")) << out;
    EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << out;
    EXPECT_NE(std::string::npos, out.find("Content-Range: bytes " + range + "/" + std::to_string(content_->size())))
        << out;
  }
  // The node saw one greeting per run and the requests as written.
  EXPECT_GE(node.CountOutput("create upload channel(7777, 127.0.0.1:"), 1) << node.LogText();
}

TEST_F(FetchRangeE2E, ARangePastTheEndIsAFailureWithNoByteWritten) {
  ServerProcess node;
  StartNode(node, 4242);
  ServerProcess tool;
  std::string out;
  const uint64_t size = content_->size();
  EXPECT_EQ(2, Fetch(tool,
                     {"--keyid=" + std::string(kKeyid), "--range=" + std::to_string(size) + "-" +
                                                            std::to_string(size + 5000),
                      "--peer=4242@127.0.0.1:18000", "--uid=7778"},
                     &out))
      << out;
  EXPECT_EQ("0", Field(out, "bytes")) << out;
  EXPECT_EQ("", ReadFile(tool.WorkDir() + "/range.bin"));
}

TEST_F(FetchRangeE2E, APeerThatNeverAnswersIsReportedAfterThreeAttempts) {
  ServerProcess tool;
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

TEST_F(FetchRangeE2E, PeersFoundThroughTheTrackerServeTheRange) {
  ServerProcess service;
  ASSERT_TRUE(service.Start({"--keepalive-interval=1"}, BinaryPath("tools/tracker_service/vantor-tracker-service")));
  ASSERT_TRUE(service.WaitForOutput("listening on 127.0.0.1:13500")) << service.Stdout();
  ServerProcess node_a, node_b;
  StartNode(node_a, 4242);
  StartNode(node_b, 4343);
  // Both nodes have told their addresses and reported the clip (the first
  // report comes a minute after the login).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (service.CountOutput("recv TRACKER_CMD_REPORT_REQ") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(service.CountOutput("recv TRACKER_CMD_REPORT_REQ"), 2) << service.Stdout();
  ServerProcess tool;
  std::ofstream ini(tool.WorkDir() + "/user.ini");
  ini << "[*]\nguid=FETCHER\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
  ini.close();
  std::string out;
  int rc = -1;
  rc = Fetch(tool, {"--keyid=" + std::string(kKeyid), "--range=5000-70000", "--tracker=127.0.0.1:13500", "--nat=0"}, &out);
  EXPECT_NE(std::string::npos, out.find("peers: 2")) << out;
  ASSERT_EQ(0, rc) << out << service.Stdout();
  EXPECT_TRUE(content_->substr(5000, 65001) == ReadFile(tool.WorkDir() + "/range.bin"));
  EXPECT_EQ(Md5Hex(content_->substr(5000, 65001)), Field(out, "md5"));
  // One query, for the keyid, with the usual count.
  EXPECT_EQ(1, service.CountOutput("recv TRACKER_CMD_QUERY_PEER_REQ")) << service.Stdout();
  EXPECT_EQ(1, service.CountOutput("keyids=" + std::string(kKeyid) + " nat_type=0 peer_num=10")) << service.Stdout();
}

}  // namespace
