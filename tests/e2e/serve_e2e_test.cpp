// Serving peers end to end: the real vantor-server with a prepared cache and
// state file, and vantor-testpeer processes as downloading peers, all inside
// the test's private network namespace.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/node.h"
#include "testutil/sanitizer.h"

namespace vantor {
namespace test {
namespace {

const uint64_t kNodeUid = 4242;

// Runs one vantor-testpeer against the node.
PeerRun RunPeer(const std::vector<std::string>& args, int timeout_ms = 60000) {
  return RunTestPeer(kNodeUid, args, timeout_ms);
}

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    small_ = new std::string(RandomBytes(5000, 1));
    big_ = new std::string(RandomBytes(3 * 1024 * 1024 + 17, 2));
  }
  static void TearDownTestSuite() {
    delete small_;
    delete big_;
  }

  void SetUp() override {
    AddToCache("/v/small.mp4", *small_);
    AddToCache("/v/big-file.mp4", *big_);
    NodeState state;
    state.guid = "TESTNODE";
    state.uid = kNodeUid;
    state.token = "t";
    ASSERT_TRUE(server_.WriteState(state));
  }

  void StartServer() {
    ASSERT_EQ("", server_.Start({}, true));
    ASSERT_TRUE(server_.WaitForOutput("upload service is running")) << server_.Diagnostics();
  }

  void AddToCache(const std::string& keyid, const std::string& content) {
    ASSERT_EQ("", server_.AddFile(keyid, content));
  }

  static std::string Field(const std::string& out, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(name + ": ([^\\\\\n]*)"))) return "";
    return m[1];
  }

  static std::string* small_;
  static std::string* big_;
  Node server_;
};

std::string* ServeTest::small_ = nullptr;
std::string* ServeTest::big_ = nullptr;

TEST_F(ServeTest, HelloIsAnsweredThreeTimesOnlyForThisNode) {
  StartServer();
  PeerRun r = RunPeer({"--mode=hello", "--uid=1001"});
  EXPECT_EQ(r.rc, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("hello-req: series=(\\d+)")));
  std::string rsp = "hello-rsp: from 127.0.0.1:18000 series=" + m[1].str() + " src_uid=4242 remote_uid=1001 errcode=0";
  size_t count = 0;
  for (size_t p = r.out.find(rsp); p != std::string::npos; p = r.out.find(rsp, p + 1)) ++count;
  EXPECT_EQ(count, 3u) << r.out;
  EXPECT_EQ(server_.CountOutput("create upload channel(1001, 127.0.0.1:"), 1);

  // A hello for another node: no answer and no record.
  PeerRun other = RunTestPeer(999, {"--mode=hello", "--uid=1002"}, 10000);
  EXPECT_EQ(other.rc, 0);
  EXPECT_EQ(other.out.find("hello-rsp"), std::string::npos) << other.out;
  EXPECT_TRUE(server_.WaitForOutput("target_uid(999) is not match my uid(4242) !!!"));
  EXPECT_EQ(server_.CountOutput("create upload channel(1002"), 0);
}

TEST_F(ServeTest, KeepaliveAndByebyeAnswerWithBothUids) {
  StartServer();
  for (const char* mode : {"keepalive", "byebye"}) {
    PeerRun r = RunPeer({std::string("--mode=") + mode, "--uid=1003", "--timeout=5000"});
    EXPECT_EQ(r.rc, 0) << r.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(std::string(mode) + "-req: series=(\\d+)")));
    EXPECT_NE(r.out.find(std::string(mode) + "-rsp: from 127.0.0.1:18000 series=" + m[1].str() +
                         " src_uid=4242 remote_uid=1003 errcode=0"),
              std::string::npos)
        << r.out;
  }
  // neither creates a peer record
  EXPECT_EQ(server_.CountOutput("create upload channel(1003"), 0);
}

TEST_F(ServeTest, RangesMatchTheCacheByteForByte) {
  StartServer();
  struct Case {
    const char* keyid;
    const std::string* content;
    uint64_t start, end;
  } cases[] = {
      {"/v/small.mp4", small_, 0, 0},
      {"/v/small.mp4", small_, 0, 999},
      {"/v/small.mp4", small_, 2000, 2999},
      {"/v/small.mp4", small_, 4999, 4999},
      {"/v/small.mp4", small_, 0, 4999},
      {"/v/big-file.mp4", big_, 0, big_->size() - 1},
      {"/v/big-file.mp4", big_, 1000000, 1000000 + 300000},
  };
  uint64_t uid = 2000;
  for (const auto& c : cases) {
    std::string range = std::to_string(c.start) + "-" + std::to_string(c.end);
    PeerRun r = RunPeer({"--uid=" + std::to_string(uid++), std::string("--keyid=") + c.keyid, "--range=" + range});
    ASSERT_EQ(r.rc, 0) << range << "\n" << r.out;
    std::string expected = c.content->substr(c.start, c.end - c.start + 1);
    EXPECT_EQ(Field(r.out, "status"), "206");
    EXPECT_EQ(Field(r.out, "bytes"), std::to_string(expected.size()));
    EXPECT_EQ(Field(r.out, "md5"), Md5Hex(expected)) << range;
    EXPECT_EQ(Field(r.out, "Content-Length"), std::to_string(expected.size()));
    EXPECT_EQ(Field(r.out, "Content-Range"), "bytes " + range + "/" + std::to_string(c.content->size()));
    EXPECT_EQ(Field(r.out, "Uid"), "4242");
    EXPECT_EQ(Field(r.out, "Keyid"), c.keyid);
    EXPECT_EQ(Field(r.out, "Ver"), "1.0.3.57");
  }
}

TEST_F(ServeTest, RangeBeyondTheFileAndUnknownOrHostileKeyidsGet404) {
  StartServer();
  const std::vector<std::string> keyids = {
      "/v/small.mp4",  // with a range past its end
      "/v/missing.mp4", "/../../etc/passwd", "/", "%2Fv%2Fsmall.mp4", "/v/../v/small.mp4",
      "/" + std::string(1200, 'k'),  // its file name would be too long for the file system
  };
  uint64_t uid = 3000;
  for (const auto& keyid : keyids) {
    std::string range = keyid == "/v/small.mp4" ? "4000-5000" : "0-10";
    PeerRun r = RunPeer({"--uid=" + std::to_string(uid++), "--keyid=" + keyid, "--range=" + range, "--timeout=5000"});
    std::string shown = keyid.substr(0, 40);
    EXPECT_EQ(r.rc, 2) << shown;
    EXPECT_EQ(Field(r.out, "status"), "404") << shown;
    EXPECT_EQ(Field(r.out, "ErrMsg"), "read file failed") << shown;
    EXPECT_EQ(Field(r.out, "bytes"), "0");
  }
  // A NUL inside the request ends the text the header is read from: the
  // request is refused before it reaches the cache.
  PeerRun nul = RunPeer({"--uid=3998", "--keyid=/v/small.mp4\\0/../../x", "--range=0-10", "--timeout=3000"});
  EXPECT_NE(nul.rc, 0);
  EXPECT_EQ(nul.out.find("status: 206"), std::string::npos);
  // A request longer than one transport segment arrives in pieces, each
  // checked on its own: refused, and the node stays up.
  PeerRun r = RunPeer({"--uid=3999", "--keyid=/" + std::string(5000, 'k'), "--range=0-10", "--timeout=5000"});
  EXPECT_EQ(r.rc, 2);
  EXPECT_EQ(Field(r.out, "status").substr(0, 1), "4");
  EXPECT_TRUE(server_.Running());
}

TEST_F(ServeTest, EveryRefusalOfABadRequest) {
  StartServer();
  const std::string sid = "77";
  struct Case {
    std::string request;
    const char* errmsg;  // nullptr: the node must not answer
  } cases[] = {
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=0-9\\r\\nUid: %UID%\\r\\n\\r\\n", "sid is not found"},
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=0-9\\r\\nUid: %UID%\\r\\nSid: 78\\r\\n\\r\\n", "sid is not not match"},
      {"Range: bytes=0-9\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n\\r\\n", "target is not found"},
      {"Get /v/small.mp4 KNET/0.1\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n\\r\\n", "missing range"},
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: 0-9\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n\\r\\n", "missing range"},
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=100\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n\\r\\n", "range error"},
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=9-3\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n\\r\\n", "range error"},
      // 2^64 to 2^64 + 9: not bytes 0 to 9
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=18446744073709551616-18446744073709551625\\r\\nUid: %UID%\\r\\n"
       "Sid: 77\\r\\n\\r\\n",
       "range error"},
      // No "Uid:": the refusal has no peer record to leave through.
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=0-9\\r\\nSid: 77\\r\\n\\r\\n", nullptr},
      // No final empty line: not a request yet.
      {"Get /v/small.mp4 KNET/0.1\\r\\nRange: bytes=0-9\\r\\nUid: %UID%\\r\\nSid: 77\\r\\n", nullptr},
  };
  uint64_t uid = 4000;
  for (auto& c : cases) {
    std::string request = std::regex_replace(c.request, std::regex("%UID%"), std::to_string(uid));
    PeerRun r = RunPeer({"--mode=raw", "--uid=" + std::to_string(uid), "--sid=" + sid, "--request=" + request,
                            "--timeout=" + std::string(c.errmsg ? "8000" : "3000")});
    ++uid;
    if (c.errmsg != nullptr) {
      EXPECT_EQ(r.rc, 2) << request << "\n" << r.out;
      EXPECT_EQ(Field(r.out, "status"), "400") << request;
      EXPECT_EQ(Field(r.out, "ErrMsg"), c.errmsg) << request;
      EXPECT_EQ(Field(r.out, "Sid"), sid);
      EXPECT_EQ(Field(r.out, "Uid"), "4242");
    } else {
      EXPECT_EQ(r.rc, 3) << request << "\n" << r.out;
      EXPECT_NE(r.out.find("result: timeout"), std::string::npos) << r.out;
    }
  }
  EXPECT_GE(server_.CountOutput("uid is not found !!!"), 1);
}

TEST_F(ServeTest, APeerThatNeverGreetedGetsNothing) {
  StartServer();
  PeerRun r = RunPeer({"--no-hello", "--uid=5000", "--keyid=/v/small.mp4", "--range=0-99", "--timeout=4000"});
  EXPECT_EQ(r.rc, 3) << r.out;
  EXPECT_EQ(r.out.find("status:"), std::string::npos);
  EXPECT_GE(server_.CountOutput("'s upload channel is not found !!!"), 1);
  // Its session idles out on the node.
  EXPECT_TRUE(server_.WaitForOutput("del session: ", 8000));
}

TEST_F(ServeTest, SeveralPeersDownloadAtOnce) {
  StartServer();
  std::vector<std::thread> threads;
  std::vector<PeerRun> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      results[static_cast<size_t>(i)] =
          RunPeer({"--uid=" + std::to_string(6000 + i * 10), "--peers=3", "--keyid=/v/big-file.mp4",
                   "--range=0-" + std::to_string(big_->size() - 1)},
                  120000);
    });
  }
  for (auto& t : threads) t.join();
  std::string md5 = Md5Hex(*big_);
  for (const auto& r : results) {
    EXPECT_EQ(r.rc, 0) << r.out;
    size_t count = 0;
    for (size_t p = r.out.find("md5: " + md5); p != std::string::npos; p = r.out.find("md5: " + md5, p + 1)) ++count;
    EXPECT_EQ(count, 3u) << r.out;
  }
}

TEST_F(ServeTest, AHugeRangeKeepsMemoryFlat) {
  // A sparse 5 GiB cache file: a real header, then zeros.
  AddToCache("/v/huge.mp4", "x");
  ASSERT_EQ(truncate(server_.CachePathOf("/v/huge.mp4").c_str(), 20 + (5LL << 30)), 0);
  StartServer();
  long before = server_.RssKiB();
  ASSERT_GT(before, 0);
  std::thread peer([] {
    RunPeer({"--uid=7000", "--keyid=/v/huge.mp4", "--range=0-4294967295", "--out=/dev/null", "--timeout=6000"});
  });
  long peak = before;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    long rss = server_.RssKiB();
    if (rss > peak) peak = rss;
  }
  peer.join();
  EXPECT_TRUE(server_.Running());
  EXPECT_NE(server_.Stdout().find("Content-Length: 4294967296"), std::string::npos);
  // The node holds at most a few MiB of unsent body for the session.
#if !defined(__SANITIZE_THREAD__)  // its shadow memory grows with every page the node touches
  EXPECT_LT(peak - before, 32 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
#endif
}

// A file replaced in the cache while a peer downloads it: the peer gets the
// old file whole (its body was started from it) or a refusal, never a body
// that switches from one version to the other part-way.
TEST_F(ServeTest, AFileReplacedDuringADownloadIsServedWholeFromOneVersion) {
  // Large enough that the download lasts well beyond the replacement.
  const std::string old_content = RandomBytes(12 * 1024 * 1024, 3);
  const std::string new_content = RandomBytes(12 * 1024 * 1024 + 1000, 4);
  AddToCache("/v/replaced.mp4", old_content);
  StartServer();
  const std::string range = "0-" + std::to_string(old_content.size() - 1);
  PeerRun r;
  std::thread peer([&] {
    r = RunPeer({"--uid=8000", "--keyid=/v/replaced.mp4", "--range=" + range, "--out=/dev/null"}, 120000);
  });
  // Replaced as soon as the body has started.
  const bool started = server_.WaitForOutput("Keyid: /v/replaced.mp4", 30000);
  AddToCache("/v/replaced.mp4", new_content);
  peer.join();
  ASSERT_TRUE(started) << server_.Stdout();
  const std::string status = Field(r.out, "status");
  if (status == "206") {
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(Field(r.out, "md5"), Md5Hex(old_content)) << "the body is not the old file whole";
  } else {
    EXPECT_NE(r.rc, 0) << r.out;
  }
  EXPECT_NE(Field(r.out, "md5"), Md5Hex(new_content.substr(0, old_content.size())));
  // A download that starts now gets the new file.
  PeerRun again = RunPeer({"--uid=8001", "--keyid=/v/replaced.mp4", "--range=0-" +
                              std::to_string(new_content.size() - 1), "--out=/dev/null"}, 120000);
  EXPECT_EQ(again.rc, 0) << again.out;
  EXPECT_EQ(Field(again.out, "md5"), Md5Hex(new_content));
  EXPECT_TRUE(server_.Running());
}

// Peers that never read what the node sends: one that keeps asking for 256
// KiB pieces, and 200 that each ask for a whole file while announcing a
// receive window of 0. The node holds a bounded backlog for them, and a peer
// that does read still downloads meanwhile.
TEST_F(ServeTest, PeersThatNeverReadHoldBoundedMemory) {
  {
    // Freed segments would otherwise stay in the sanitizer's quarantine and
    // count as held.
    NoQuarantineForChildren no_quarantine;
    StartServer();
  }
  const long before = server_.RssKiB();
  ASSERT_GT(before, 0);
  long peak = before;
  auto watch = [&](std::thread& t) {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      peak = std::max(peak, server_.RssKiB());
    }
    t.join();
  };
  std::thread greedy([] {
    RunPeer({"--uid=9000", "--keyid=/v/big-file.mp4", "--range=0-262143", "--stall", "--repeat=150", "--timeout=9000"});
  });
  watch(greedy);
  [[maybe_unused]] const long one = peak - before;
  // It is read again only while its backlog is under its allowance.
  EXPECT_LE(server_.CountOutput("peer data req"), 10);
#if !defined(__SANITIZE_THREAD__)  // its shadow memory grows with every page the node touches
  EXPECT_LT(one, 16 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
#endif

  const std::string whole = "--range=0-" + std::to_string(big_->size() - 1);
  PeerRun fair;
  std::thread crowd([&] {
    RunPeer({"--uid=10000", "--peers=200", "--keyid=/v/big-file.mp4", whole, "--stall", "--timeout=9000"});
  });
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // once the crowd holds its share
    fair = RunPeer({"--uid=9500", "--keyid=/v/big-file.mp4", whole, "--timeout=30000"});
  });
  watch(crowd);
  reader.join();
  EXPECT_TRUE(server_.Running());
  // The budget (32 MiB of body) and what the transport keeps per segment.
#if !defined(__SANITIZE_THREAD__)  // its shadow memory grows with every page the node touches
  EXPECT_LT(peak - before, 96 * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
#endif
  EXPECT_EQ(fair.rc, 0) << fair.out;
  EXPECT_EQ(Field(fair.out, "md5"), Md5Hex(*big_));
}

}  // namespace
}  // namespace test
}  // namespace vantor
