// The hotpush client in one process: the real TCP layer and resolver threads
// carry it to a hotpush service played by the test on a loopback socket. The
// client's scheduler never runs as a thread: the test runs its due tasks
// against a clock it moves by hand, so the answer limit and the retry delay
// are checked to the millisecond without waiting for them.
#include "hotpush/hotpush_client.h"

#include <gtest/gtest.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_thread.h"
#include "global/global.h"
#include "network/tcp_layer.h"
#include "proto/pdu_header.h"
#include "testutil/fake_tracker.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace hotpush {
namespace {

namespace ph = proto::hotpush;
using test::FrameOf;
using test::LogCapture;

// The answer frame with the given hot and cool URLs.
std::string Answer(const std::vector<std::string>& hot, const std::vector<std::string>& cool = {},
                   int errcode = 0) {
  ph::GetVideoResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), ph::HOTPUSH_CMD_GET_VIDEO_RSP, 1, errcode);
  for (const std::string& url : hot) {
    ph::VideoInfo* v = rsp.add_hot_video_info();
    v->set_keyid("k");
    v->set_url(url);
  }
  for (const std::string& url : cool) {
    ph::VideoInfo* v = rsp.add_cool_video_info();
    v->set_keyid("k");
    v->set_url(url);
  }
  return FrameOf(ph::HOTPUSH_CMD_GET_VIDEO_RSP, rsp);
}

// A frame of another command with a payload that is no GetVideoResponse.
std::string OtherFrame(int cmd) {
  proto::header::ResponseHeader h;
  proto::BuildRspHeader(&h, cmd, 1, 0);
  return FrameOf(cmd, h);
}

class FakeOwner : public HotpushClient::Owner {
 public:
  uint64_t GetMaxCacheSize() override { return max; }
  uint64_t GetFreeCacheSize() override { return max > total ? max - total : 0; }
  uint64_t GetTotalFiles() override { return files; }
  uint64_t GetTotalCacheSize() override { return total; }
  void AddFile(std::string url) override { added.push_back(url); }
  void DelFile(std::string url) override { deleted.push_back(url); }

  uint64_t max = 10737418240ull;
  uint64_t total = 0;
  uint64_t files = 0;
  std::vector<std::string> added;
  std::vector<std::string> deleted;
};

class HotpushClientTest : public ::testing::Test, protected test::HandLoop {
 protected:
  HotpushClientTest() : HandLoop([this] { sched_.RunDueTasksForTest(); }, [this](int ms) { svc_.Poll(ms); }, 150) {}

  static void SetUpTestSuite() {
    // Captured for the whole process, from before the network threads
    // start (they log at any time); each test clears the lines.
    LogCapture::Start();
    network::TcpLayer::GetInstance()->Run();
    dns::DnsThread::GetInstance()->Run();
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.Enter("vantor_hpclient_"));  // the state file is written to the working directory
    global::ResetForTest();
    now = 5000000;
    sched_.SetClockForTest(&Clock);
    LogCapture::Clear();
    client_.reset(new HotpushClient(&sched_, &owner_, "127.0.0.1", svc_.port()));
  }

  void TearDown() override {
    client_.reset();
    dir_.Leave();
  }

  // Requests received so far, in order; the client sends nothing else.
  std::vector<ph::GetVideoRequest> Requests() const {
    std::vector<ph::GetVideoRequest> out;
    for (const test::Frame& f : svc_.frames()) {
      EXPECT_EQ(ph::HOTPUSH_CMD_GET_VIDEO_REQ, f.cmd);
      ph::GetVideoRequest req;
      EXPECT_TRUE(req.ParseFromString(f.payload));
      out.push_back(req);
    }
    return out;
  }

  // Start, accept, and receive the request.
  void Request(size_t nth = 1) {
    client_->Start();
    ASSERT_TRUE(Pump([&] { return Requests().size() >= nth; }));
    ASSERT_EQ(HotpushClient::Status_WaitAnswer, client_->GetStatus());
  }
  bool Answered() { return client_->GetStatus() == HotpushClient::Status_Idle; }

  test::TempWorkDir dir_;
  common::IScheduler sched_{"hotpush-test"};
  test::FakeTracker svc_;  // the hotpush service: the same framed stream
  FakeOwner owner_;
  std::unique_ptr<HotpushClient> client_;
};

TEST_F(HotpushClientTest, RequestCarriesTheCacheFiguresAndTheAnswerQueuesEveryFile) {
  global::NatType = 3;
  owner_.total = 1000;
  owner_.files = 2;
  Request();
  const ph::GetVideoRequest req = Requests()[0];
  EXPECT_EQ(static_cast<uint32_t>(ph::HOTPUSH_CMD_GET_VIDEO_REQ), req.header().cmd());
  EXPECT_EQ(10737418240ull, req.disk_total());
  EXPECT_EQ(10737418240ull - 1000, req.disk_free());
  EXPECT_EQ(0u, req.mem_total());
  EXPECT_EQ(0u, req.mem_free());
  EXPECT_EQ("", req.cpu_info());
  EXPECT_EQ(2u, req.res_count());
  EXPECT_EQ(1000u, req.res_size());
  EXPECT_EQ(3, req.nat_type());
  EXPECT_FALSE(req.has_province());
  EXPECT_TRUE(LogCapture::Contains("ConnectServer, 127.0.0.1:" + std::to_string(svc_.port())));

  const time_t before = time(nullptr);
  svc_.SendRaw(Answer({"http://h/a.mp4", "http://h/b.mp4?x=1", "http://h/c.mp4"},
                      {"http://h/d.mp4", "http://h/e.mp4", "http://h/f.mp4", "http://h/g.mp4", "http://h/h.mp4"}));
  ASSERT_TRUE(Pump([&] { return owner_.deleted.size() == 5; }));
  EXPECT_EQ((std::vector<std::string>{"http://h/a.mp4", "http://h/b.mp4?x=1", "http://h/c.mp4"}), owner_.added);
  EXPECT_EQ("http://h/h.mp4", owner_.deleted[4]);
  EXPECT_TRUE(LogCapture::Contains("get video rsp ok, hot_video_info_size: 3, cool_video_info_size: 5"));
  EXPECT_GE(global::HotpushTimestamp.load(), before);
  // The client closes the connection itself, and schedules nothing more.
  ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));
  EXPECT_TRUE(Answered());
  EXPECT_FALSE(client_->RetryPending());
}

TEST_F(HotpushClientTest, AnswerFoundWhateverTheChunksAndFramesAroundIt) {
  const std::string answer = Answer({"http://h/1.mp4", "http://h/2.mp4"});
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // sent one after the other, each pumped
  };
  const std::vector<Case> cases = {
      {"split in three", {answer.substr(0, 3), answer.substr(3, 20), answer.substr(23)}},
      {"stray response first, merged", {OtherFrame(ph::HOTPUSH_CMD_GET_VIDEO_RSP + 2) + answer}},
      {"stray response alone, then the answer", {OtherFrame(65540), answer}},
      {"request frame first, merged and split", {OtherFrame(262147) + answer.substr(0, 10), answer.substr(10)}},
  };
  size_t nth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.added.clear();
    Request(++nth);
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      svc_.SendRaw(c.chunks[i]);
      Settle(60);
      if (i + 1 < c.chunks.size()) {
        EXPECT_FALSE(Answered()) << "after chunk " << i;
      }
    }
    ASSERT_TRUE(Pump([&] { return owner_.added.size() == 2; }));
    Settle(60);
    EXPECT_EQ((std::vector<std::string>{"http://h/1.mp4", "http://h/2.mp4"}), owner_.added);
    EXPECT_TRUE(Answered());
    EXPECT_FALSE(client_->RetryPending());
  }
}

TEST_F(HotpushClientTest, ErrorAnswerQueuesNothingButCountsAsAnswered) {
  global::HotpushTimestamp = 0;
  Request();
  svc_.SendRaw(Answer({"http://h/a.mp4"}, {"http://h/b.mp4"}, 102));
  ASSERT_TRUE(Pump([&] { return Answered(); }));
  Settle(60);
  EXPECT_TRUE(owner_.added.empty());
  EXPECT_TRUE(owner_.deleted.empty());
  EXPECT_TRUE(LogCapture::Contains("get video rsp error !!! errcode: 102"));
  EXPECT_NE(0, global::HotpushTimestamp.load());
  EXPECT_FALSE(client_->RetryPending());
}

TEST_F(HotpushClientTest, CloseRightAfterTheAnswerIsIgnored) {
  Request();
  svc_.SendRaw(Answer({"http://h/a.mp4"}));
  svc_.CloseConn();
  ASSERT_TRUE(Pump([&] { return owner_.added.size() == 1; }));
  Settle(100);
  EXPECT_TRUE(Answered());
  EXPECT_FALSE(client_->RetryPending());
  Advance(HotpushClient::kRetryDelayMs);
  EXPECT_EQ(1, svc_.accepted());
}

TEST_F(HotpushClientTest, NoAnswerWithinThirtySecondsFailsAndRetriesTenMinutesLater) {
  Request();
  Advance(HotpushClient::kAnswerTimeoutMs - 1);
  EXPECT_EQ(HotpushClient::Status_WaitAnswer, client_->GetStatus());
  EXPECT_FALSE(client_->RetryPending());
  Advance(1);
  EXPECT_TRUE(Answered());
  EXPECT_TRUE(client_->RetryPending());
  EXPECT_TRUE(LogCapture::Contains("close socket"));
  ASSERT_TRUE(Pump([&] { return svc_.peer_closes() == 1; }));

  Advance(HotpushClient::kRetryDelayMs - 1);
  EXPECT_EQ(1u, Requests().size());
  Advance(1);
  ASSERT_TRUE(Pump([&] { return Requests().size() == 2; }));
  EXPECT_EQ(2, svc_.accepted());
  // A late answer on the second connection is taken as usual.
  svc_.SendRaw(Answer({"http://h/a.mp4"}));
  ASSERT_TRUE(Pump([&] { return owner_.added.size() == 1; }));
  EXPECT_FALSE(client_->RetryPending());
}

TEST_F(HotpushClientTest, ServiceClosingBeforeTheAnswerIsAFailure) {
  Request();
  svc_.CloseConn();
  ASSERT_TRUE(Pump([&] { return client_->RetryPending(); }));
  EXPECT_TRUE(LogCapture::Contains("socket is closed, closed_by_server: true"));
  EXPECT_TRUE(owner_.added.empty());
}

TEST_F(HotpushClientTest, OutageKeepsOneRetryPending) {
  svc_.StopListening();
  client_->Start();
  ASSERT_TRUE(Pump([&] { return client_->RetryPending(); }));
  // Hourly starts during the outage add no retry of their own.
  for (int hour = 0; hour < 3; ++hour) {
    client_->Start();
    ASSERT_TRUE(Pump([&] { return LogCapture::Count("a retry is pending already") == hour + 1; }));
  }
  EXPECT_EQ(1, LogCapture::Count("start again in 600 secs"));
  const int attempts = LogCapture::Count("ConnectServer, ");
  EXPECT_EQ(4, attempts);
  // Each refused connect is a failed connect (no request is tried on it),
  // and each start looks the name up again.
  EXPECT_EQ(attempts, LogCapture::Count("connect failed !!! errcode: 4357"));
  EXPECT_FALSE(LogCapture::Contains("connect ok"));
  EXPECT_EQ(attempts, LogCapture::Count("create dns(127.0.0.1) request"));
  Advance(HotpushClient::kRetryDelayMs);
  ASSERT_TRUE(Pump([&] { return LogCapture::Count("ConnectServer, ") == attempts + 1; }));
  Settle(100);
  EXPECT_EQ(attempts + 1, LogCapture::Count("ConnectServer, "));
  EXPECT_TRUE(client_->RetryPending());  // that one failed too: one new retry
  EXPECT_EQ(2, LogCapture::Count("start again in 600 secs"));
}

TEST_F(HotpushClientTest, StartDuringAnExchangeIsIgnored) {
  Request();
  client_->Start();
  Settle(60);
  EXPECT_TRUE(LogCapture::Contains("an exchange is under way"));
  EXPECT_EQ(1, svc_.accepted());
  svc_.SendRaw(Answer({"http://h/a.mp4"}));
  ASSERT_TRUE(Pump([&] { return owner_.added.size() == 1; }));
}

TEST_F(HotpushClientTest, HotListIsBoundedAndEachKeyidTakenOnce) {
  std::vector<std::string> hot;
  hot.push_back("http://h/dup.mp4");
  hot.push_back("http://mirror/dup.mp4?sig=2");  // the same keyid from another host
  hot.push_back("http://h/" + std::string(HotpushClient::kMaxUrlLength, 'x'));
  for (size_t i = 0; i < HotpushClient::kMaxHotFiles + 100; ++i) hot.push_back("http://h/f" + std::to_string(i));
  Request();
  svc_.SendRaw(Answer(hot));
  ASSERT_TRUE(Pump([&] { return owner_.added.size() >= HotpushClient::kMaxHotFiles; }));
  Settle(60);
  ASSERT_EQ(HotpushClient::kMaxHotFiles, owner_.added.size());
  EXPECT_EQ("http://h/dup.mp4", owner_.added[0]);
  EXPECT_EQ("http://h/f0", owner_.added[1]);
  EXPECT_EQ("http://h/f" + std::to_string(HotpushClient::kMaxHotFiles - 2), owner_.added.back());
}

// A NUL would cut the URL libcurl fetches while the keyid keeps every byte:
// the content of http://h/a.mp4 stored as /a.mp4<NUL>/b.mp4. Such entries,
// and any with another control byte, are dropped with a line each.
TEST_F(HotpushClientTest, UrlsWithControlBytesAreDropped) {
  const std::string with_nul = std::string("http://h/a.mp4") + '\0' + "/b.mp4";
  Request();
  svc_.SendRaw(Answer({with_nul, "http://h/t\tab.mp4", "http://h/del\x7f.mp4", "http://h/ok.mp4",
                       "http://h/crlf.mp4\r\nX: 1"},
                      {with_nul, "http://h/cool.mp4"}));
  ASSERT_TRUE(Pump([&] { return !owner_.added.empty() && !owner_.deleted.empty(); }));
  Settle(60);
  EXPECT_EQ(std::vector<std::string>{"http://h/ok.mp4"}, owner_.added);
  EXPECT_EQ(std::vector<std::string>{"http://h/cool.mp4"}, owner_.deleted);
  EXPECT_TRUE(LogCapture::Contains("hot url has a control byte, dropped !!! byte: 0x00 at 14, url: http://h/a.mp4"));
  EXPECT_TRUE(LogCapture::Contains("hot url has a control byte, dropped !!! byte: 0x09 at 10"));
  EXPECT_TRUE(LogCapture::Contains("hot url has a control byte, dropped !!! byte: 0x7F at 12"));
  EXPECT_TRUE(LogCapture::Contains("hot url has a control byte, dropped !!! byte: 0x0D at 17"));
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
