// TaskScheduler on a hand-driven clock with a capturing UDP channel (and,
// for the cross-thread queries, on its own running thread): posted task
// calls, the peer query, status through stop and destroy, the session map
// behind the transport's send and notify callbacks, and the wiring from a
// peer list to a range request leaving through the greeted peer's record.
#include "client/task_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/global.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "network/udp_channel.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"

namespace vantor {
namespace client {
namespace {

namespace pp = proto::peer;
const char kUrl[] = "http://cdn.example/v/clip.mp4?t=1";
const char kKeyid[] = "/v/clip.mp4";

base::time::tick_t g_now = 1000000;
base::time::tick_t Clock() { return g_now; }
uint32_t KnetClock(void*) { return static_cast<uint32_t>(g_now); }

std::mutex g_log_mutex;
std::vector<std::string> g_log;  // guarded by g_log_mutex
void Capture(int, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(text);
}
bool Logged(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& l : g_log) {
    if (l == line) return true;
  }
  return false;
}

struct Sent {
  int cmd;
  std::string ip;
  u_short port;
  size_t len;
};
class CaptureChannel : public network::IUdpChannel {
 public:
  int Send(const char*, int, int, int) override { return -1; }
  int SendTo(const char* data, int len, const std::string& ip, u_short port, int, int) override {
    size_t hdr = 0, pkt = 0, tail = 0;
    const int cmd = proto::Unpack(data, static_cast<size_t>(len), &hdr, &pkt, &tail);
    sent.push_back(Sent{cmd, ip, port, static_cast<size_t>(len)});
    return len;
  }
  void OnRecvFrom(socket_t, const char*, int, const std::string&, u_short) override {}
  void OnError(socket_t, int, int) override {}
  std::vector<Sent> sent;
};

int32_t CountError(void* caller, int, const char*) {
  ++*static_cast<int*>(caller);
  return 0;
}

class TaskSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000000;
    {
      std::lock_guard<std::mutex> lock(g_log_mutex);
      g_log.clear();
    }
    log::Logger::SetLogLevel(0);
    log::Logger::SetLogFunc(&Capture);
    sched_.reset(new TaskScheduler(&channel_));
    sched_->SetClockForTest(&Clock);
    knet_set_clock(&KnetClock, nullptr);
    sched_->SetPeerQuery([this](const std::string& keyid) { queries_.push_back(keyid); });
  }
  void TearDown() override {
    sched_.reset();
    knet_set_clock(nullptr, nullptr);
    knet_exit();
    log::Logger::SetLogFunc(nullptr);
  }
  void Advance(int ms) {
    for (int t = 0; t < ms; t += 50) {
      g_now += 50;
      sched_->RunDueTasksForTest();
    }
  }

  CaptureChannel channel_;
  std::unique_ptr<TaskScheduler> sched_;
  std::vector<std::string> queries_;
};

TEST_F(TaskSchedulerTest, CreateTwiceMakesOneTaskAndOneQuery) {
  sched_->CreateTask(kUrl, TASK_MODE_P2P);
  // Another host and query, the same path: the same task.
  sched_->CreateTask("http://other/v/clip.mp4", TASK_MODE_P2SP);
  EXPECT_EQ(-1, sched_->GetTaskStatus(kUrl));  // the creation is still queued
  sched_->RunDueTasksForTest();
  EXPECT_EQ(1u, sched_->TaskCount());
  EXPECT_EQ(std::vector<std::string>{kKeyid}, queries_);
  EXPECT_EQ(P2PTask::Taskstatus_Preparing, sched_->GetTaskStatus(kUrl));
  EXPECT_EQ(P2PTask::Taskstatus_Preparing, sched_->GetTaskStatus(kKeyid));
  EXPECT_TRUE(Logged(std::string("[TaskScheduler] create task[") + kKeyid + "], url: " + kUrl));
  // A URL without a keyid names no task.
  sched_->CreateTask("not a url", TASK_MODE_P2P);
  sched_->RunDueTasksForTest();
  EXPECT_EQ(1u, sched_->TaskCount());
}

TEST_F(TaskSchedulerTest, AStoppedTaskReadsStoppedAndRunsNoMoreStepsUntilDestroyed) {
  int errors = 0;
  task_info info = {};
  info.end = ~0ULL;
  info.caller = &errors;
  info.error_cb = &CountError;
  sched_->CreateTask(kUrl, TASK_MODE_P2P);
  sched_->RunTask(kUrl, info);
  sched_->RunDueTasksForTest();
  EXPECT_EQ(P2PTask::Taskstatus_Running, sched_->GetTaskStatus(kUrl));
  sched_->StopTask(kUrl);
  sched_->RunDueTasksForTest();
  EXPECT_EQ(P2PTask::Taskstatus_Stoped, sched_->GetTaskStatus(kUrl));
  // Without a peer list the query would be abandoned after ten steps; the
  // stop removed the steps.
  Advance(20000);
  // Nor does a late empty peer list fail it.
  sched_->NotifyPeerInfo(kKeyid, {});
  sched_->RunDueTasksForTest();
  EXPECT_EQ(0, errors);
  EXPECT_EQ(P2PTask::Taskstatus_Stoped, sched_->GetTaskStatus(kUrl));
  std::string text;
  EXPECT_EQ(0, sched_->GetTaskDebugInfo(kUrl, text));
  EXPECT_NE(std::string::npos, text.find("\"status\":4")) << text;
  sched_->DestroyTask(kUrl);
  sched_->RunDueTasksForTest();
  EXPECT_EQ(-1, sched_->GetTaskStatus(kUrl));
  EXPECT_EQ(-1, sched_->GetTaskStatInfo(kUrl, text));
  EXPECT_EQ(0u, sched_->TaskCount());
}

TEST_F(TaskSchedulerTest, ARunForAUrlWithoutTaskIsDroppedAndAPeerListForNoTaskToo) {
  task_info info = {};
  info.end = ~0ULL;
  sched_->RunTask(kUrl, info);
  sched_->NotifyPeerInfo(kKeyid, {});
  sched_->RunDueTasksForTest();
  EXPECT_EQ(0u, sched_->TaskCount());
  EXPECT_EQ(-1, sched_->GetTaskStatus(kUrl));
}

TEST_F(TaskSchedulerTest, TransportSendNeedsAKnownSessionAndAPeerRecord) {
  EXPECT_EQ(-1, TaskScheduler::KnetSend(77, "x", 1));
  EXPECT_TRUE(Logged("[KnetSend] uid is not found !!! sid: 77"));
  sched_->AddPeerSession(77, 4242);
  EXPECT_EQ(-1, TaskScheduler::KnetSend(77, "x", 1));
  EXPECT_TRUE(Logged("[KnetSend] channel is not found !!! uid: 4242"));
  EXPECT_TRUE(channel_.sent.empty());
}

TEST_F(TaskSchedulerTest, CloseAndErrorNotificationsRemoveTheSession) {
  sched_->AddPeerSession(5, 77);
  sched_->AddPeerSession(6, 78);
  sched_->AddPeerSession(7, 79);
  EXPECT_TRUE(Logged("add session: 5"));
  TaskScheduler::KnetNotify(5, KNET_NOTIFY_CLOSE, nullptr, 0);
  TaskScheduler::KnetNotify(6, KNET_NOTIFY_ERROR, nullptr, 0);
  TaskScheduler::KnetNotify(7, KNET_NOTIFY_NEW, nullptr, 0);
  TaskScheduler::KnetNotify(7, 9, nullptr, 0);
  EXPECT_EQ(77u, sched_->GetSessionUid(5));  // posted, not run yet
  sched_->RunDueTasksForTest();
  EXPECT_EQ(0u, sched_->GetSessionUid(5));
  EXPECT_EQ(0u, sched_->GetSessionUid(6));
  EXPECT_EQ(79u, sched_->GetSessionUid(7));
  EXPECT_TRUE(Logged("del session: 5"));
  EXPECT_TRUE(Logged("[KnetNotify] sid: 5, code: 2, data_len 0"));
  EXPECT_TRUE(Logged("[KnetNotify] sid: 7, unkonwn code: 9"));
}

TEST_F(TaskSchedulerTest, APeerListLeadsToAGreetingAndTheRangeRequestLeavesThroughThePeersRecord) {
  global::TrackerUid = 5005;
  task_info info = {};
  info.end = ~0ULL;
  sched_->CreateTask(kUrl, TASK_MODE_P2P);
  sched_->RunTask(kUrl, info);
  proto::tracker::PeerInfo peer;
  peer.set_uid(4242);
  peer.set_nat_type(proto::nat::NATTYPE_PUBLIC);
  peer.set_udp_host_ip("127.0.0.7");
  peer.set_udp_host_port(18000);
  peer.set_udp_real_ip("127.0.0.7");
  peer.set_udp_real_port(18000);
  sched_->NotifyPeerInfo(kKeyid, {peer});
  sched_->RunDueTasksForTest();
  ASSERT_FALSE(channel_.sent.empty());
  EXPECT_EQ(pp::PEER_CMD_HELLO_REQ, channel_.sent[0].cmd);
  EXPECT_EQ("127.0.0.7", channel_.sent[0].ip);

  // The peer answers from its address.
  pp::HelloResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, 1, 0);
  rsp.set_src_uid(4242);
  rsp.set_remote_uid(5005);
  std::string frame;
  ASSERT_EQ(0, proto::Pack(pp::PEER_CMD_HELLO_RSP, &rsp, &frame));
  sched_->peer_manager()->OnUdpRecvFrom(-1, frame.data(), static_cast<int>(frame.size()), "127.0.0.7", 18000);
  sched_->RunDueTasksForTest();
  Advance(1000);  // the next step hands the channel its first range
  std::string debug;
  ASSERT_EQ(0, sched_->GetTaskDebugInfo(kUrl, debug));
  EXPECT_NE(std::string::npos, debug.find("\"connected_count\":1")) << debug;

  // The request's segments go out to the peer's recorded address.
  channel_.sent.clear();
  knet_update_clock();
  ASSERT_FALSE(channel_.sent.empty());
  EXPECT_EQ("127.0.0.7", channel_.sent[0].ip);
  EXPECT_EQ(18000, channel_.sent[0].port);
  EXPECT_TRUE(Logged("[P2PTask] [/v/clip.mp4] peer(4242) start to download [0, 131071]"));
  global::TrackerUid = 0;
}

// The queries from another thread while the scheduler runs, and the fence
// that vantor_stop_task waits on.
TEST(TaskSchedulerThread, QueriesAreAnsweredOnTheThreadAndWaitIdleCoversStopAndDestroy) {
  CaptureChannel channel;
  TaskScheduler sched(&channel);
  std::vector<std::string> queries;
  sched.SetPeerQuery([&queries](const std::string& keyid) { queries.push_back(keyid); });
  sched.Run();
  sched.CreateTask(kUrl, TASK_MODE_P2P);
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (status == -1 && std::chrono::steady_clock::now() < until) {
    status = sched.GetTaskStatus(kUrl);
  }
  EXPECT_EQ(P2PTask::Taskstatus_Preparing, status);
  std::string text;
  EXPECT_EQ(0, sched.GetTaskStatInfo(kUrl, text));
  EXPECT_NE(std::string::npos, text.find(kUrl)) << text;
  sched.StopTask(kUrl);
  sched.DestroyTask(kUrl);
  sched.WaitIdle();
  EXPECT_EQ(-1, sched.GetTaskStatus(kUrl));
  sched.Join(INFINITE);
  EXPECT_EQ(std::vector<std::string>{kKeyid}, queries);
  // After the stop the queries are answered here, and nothing waits.
  EXPECT_EQ(-1, sched.GetTaskStatus(kUrl));
  sched.WaitIdle();
}

}  // namespace
}  // namespace client
}  // namespace vantor
