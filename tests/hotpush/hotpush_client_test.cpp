// The hotpush client in one process: the real TCP layer and resolver threads
// carry it to a hotpush service played by the test on a loopback socket. The
// client's scheduler never runs as a thread: the test runs its due tasks
// against a clock it moves by hand, so the answer limit and the retry delay
// are checked to the millisecond without waiting for them.
#include "hotpush/hotpush_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dns/dns_thread.h"
#include "global/global.h"
#include "network/tcp_layer.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace hotpush {
namespace {

namespace ph = proto::hotpush;
using base::time::tick_t;
using test::LogCapture;

tick_t g_now = 0;
tick_t Clock() { return g_now; }

// The service's end: one listening socket, one accepted connection at a time.
class FakeService {
 public:
  FakeService() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    EXPECT_EQ(0, listen(listen_fd_, 8));
    socklen_t len = sizeof(a);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeService() {
    CloseConn();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int peer_closes() const { return peer_closes_; }
  // Stops listening: later connects are refused.
  void StopListening() {
    close(listen_fd_);
    listen_fd_ = -1;
  }

  void Poll(int wait_ms) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) <= 0) return;
    if (listen_fd_ >= 0 && (fds[0].revents & POLLIN)) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        CloseConn();
        conn_fd_ = fd;
        ++accepted_;
        buf_.clear();
      }
    }
    if (conn_fd_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char chunk[65536];
      const ssize_t n = recv(conn_fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        Split();
      } else if (n == 0) {
        CloseConn();
        ++peer_closes_;
      }
    }
  }

  // Requests received so far, in order.
  std::vector<ph::GetVideoRequest> requests;

  void SendRaw(const std::string& bytes) {
    if (conn_fd_ >= 0) (void)!send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  void CloseConn() {
    if (conn_fd_ >= 0) close(conn_fd_);
    conn_fd_ = -1;
  }

 private:
  void Split() {
    for (;;) {
      size_t h = 0, p = 0, t = 0;
      const int cmd = proto::Unpack(buf_.data(), buf_.size(), &h, &p, &t);
      if (cmd < 0) return;
      EXPECT_EQ(ph::HOTPUSH_CMD_GET_VIDEO_REQ, cmd);
      ph::GetVideoRequest req;
      EXPECT_TRUE(req.ParseFromString(buf_.substr(h, p)));
      requests.push_back(req);
      buf_.erase(0, h + p + t);
    }
  }

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
  int peer_closes_ = 0;
  std::string buf_;
};

std::string FrameOf(int cmd, const google::protobuf::Message& msg) {
  std::string out;
  EXPECT_EQ(0, proto::Pack(cmd, &msg, &out));
  return out;
}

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

class HotpushClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    network::TcpLayer::GetInstance()->Run();
    dns::DnsThread::GetInstance()->Run();
  }

  void SetUp() override {
    char tmpl[] = "/tmp/vantor_hpclient_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
    ASSERT_EQ(0, chdir(dir_.c_str()));  // the state file is written to the working directory
    global::ResetForTest();
    g_now = 5000000;
    sched_.SetClockForTest(&Clock);
    LogCapture::Start();
    client_.reset(new HotpushClient(&sched_, &owner_, "127.0.0.1", svc_.port()));
  }

  void TearDown() override {
    client_.reset();
    LogCapture::Stop();
    (void)!chdir(old_cwd_);
    (void)!system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs the client's due tasks and serves the socket until done() holds
  // (false after two seconds of real time).
  bool Pump(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until) {
      sched_.RunDueTasksForTest();
      if (done()) return true;
      svc_.Poll(5);
    }
    sched_.RunDueTasksForTest();
    return done();
  }
  // Runs for a while of real time without moving the clock.
  void Settle(int ms = 150) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      sched_.RunDueTasksForTest();
      svc_.Poll(5);
    }
  }
  void Advance(tick_t ms) {
    g_now += ms;
    Settle(30);
  }
  // Start, accept, and receive the request.
  void Request(size_t nth = 1) {
    client_->Start();
    ASSERT_TRUE(Pump([&] { return svc_.requests.size() >= nth; }));
    ASSERT_EQ(HotpushClient::Status_WaitAnswer, client_->GetStatus());
  }
  bool Answered() { return client_->GetStatus() == HotpushClient::Status_Idle; }

  std::string dir_;
  char old_cwd_[4096];
  common::IScheduler sched_{"hotpush-test"};
  FakeService svc_;
  FakeOwner owner_;
  std::unique_ptr<HotpushClient> client_;
};

TEST_F(HotpushClientTest, RequestCarriesTheCacheFiguresAndTheAnswerQueuesEveryFile) {
  global::NatType = 3;
  owner_.total = 1000;
  owner_.files = 2;
  Request();
  const ph::GetVideoRequest& req = svc_.requests[0];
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
  EXPECT_EQ(1u, svc_.requests.size());
  Advance(1);
  ASSERT_TRUE(Pump([&] { return svc_.requests.size() == 2; }));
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

}  // namespace
}  // namespace hotpush
}  // namespace vantor
