// TaskScheduler on a hand-driven clock with a capturing UDP channel (and,
// for the cross-thread queries, on its own running thread): posted task
// calls, the peer query, status through stop and destroy, the session map
// behind the transport's send and notify callbacks, the wiring from a peer
// list to a range request leaving through the greeted peer's record, and the
// transport step's order against a node's end of the transport played in the
// same process (a second transport state).
#include "client/task_scheduler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "global/global.h"
#include "http/http_helper.h"
#include "knet/knet.h"
#include "knet/knet_internal.h"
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
  int cmd;  // < 1: a transport datagram
  std::string ip;
  u_short port;
  size_t len;
  std::string data;
};
class CaptureChannel : public network::IUdpChannel {
 public:
  int Send(const char*, int, int, int) override { return -1; }
  int SendTo(const char* data, int len, const std::string& ip, u_short port, int, int) override {
    size_t hdr = 0, pkt = 0, tail = 0;
    const int cmd = proto::Unpack(data, static_cast<size_t>(len), &hdr, &pkt, &tail);
    sent.push_back(Sent{cmd, ip, port, static_cast<size_t>(len), std::string(data, static_cast<size_t>(len))});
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

// The serving node's end of the transport: a second transport state in this
// process that takes what the scheduler sent to the peer and answers through
// out.
class NodeEnd {
 public:
  NodeEnd() : ctx_(knet_ctx_new()) {
    self_ = this;
    Use([] { knet_setup(&NodeEnd::Send, &NodeEnd::Notify, nullptr, 0); });
  }
  ~NodeEnd() {
    knet_ctx_free(ctx_);
    self_ = nullptr;
  }
  // Runs fn with the node's transport state current.
  template <typename F>
  void Use(F fn) {
    knet_ctx* prev = knet_ctx_use(ctx_);
    fn();
    knet_ctx_use(prev);
  }
  // The transport datagrams among sent; control frames are the scheduler's
  // peer connector talking to the node, not the transport.
  void Receive(const std::vector<Sent>& sent) {
    Use([&] {
      for (const Sent& d : sent) {
        if (d.cmd < 1) knet_recv_raw(d.data.data(), static_cast<int>(d.data.size()));
      }
    });
  }
  std::string Read(uint64_t sid) {
    std::string text;
    Use([&] {
      char buf[8192];
      for (int n; (n = knet_read(sid, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    });
    return text;
  }
  void Write(uint64_t sid, const std::string& bytes) {
    const int len = static_cast<int>(bytes.size());
    Use([&] { EXPECT_EQ(len, knet_write(sid, bytes.data(), len)); });
  }
  void Flush(uint32_t now) {
    Use([&] { knet_update_all(now); });
  }
  knet_session_view View(uint64_t sid) {
    knet_session_view v = {};
    Use([&] { EXPECT_EQ(0, knet_session_view_get(sid, &v)); });
    return v;
  }

  std::vector<uint64_t> sessions;  // in the order they were opened by the scheduler
  std::vector<std::string> out;    // datagrams not yet delivered

 private:
  static int Send(uint64_t, const char* data, int len) {
    self_->out.emplace_back(data, static_cast<size_t>(len));
    return len;
  }
  static void Notify(uint64_t sid, int code, const char*, int) {
    if (code == KNET_NOTIFY_NEW) self_->sessions.push_back(sid);
  }

  knet_ctx* ctx_;
  static inline NodeEnd* self_ = nullptr;
};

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

  // A running task for kUrl whose one peer (kNodeUid at kNodeIp:kNodePort) has
  // answered its greeting.
  static constexpr uint64_t kOwnUid = 5005;
  static constexpr uint64_t kNodeUid = 4242;
  static constexpr const char* kNodeIp = "127.0.0.7";
  static constexpr u_short kNodePort = 18000;
  void RunTaskWithGreetedPeer() {
    global::TrackerUid = kOwnUid;
    task_info info = {};
    info.end = ~0ULL;
    sched_->CreateTask(kUrl, TASK_MODE_P2P);
    sched_->RunTask(kUrl, info);
    proto::tracker::PeerInfo peer;
    peer.set_uid(kNodeUid);
    peer.set_nat_type(proto::nat::NATTYPE_PUBLIC);
    peer.set_udp_host_ip(kNodeIp);
    peer.set_udp_host_port(kNodePort);
    peer.set_udp_real_ip(kNodeIp);
    peer.set_udp_real_port(kNodePort);
    sched_->NotifyPeerInfo(kKeyid, {peer});
    sched_->RunDueTasksForTest();
    ASSERT_FALSE(channel_.sent.empty());
    EXPECT_EQ(pp::PEER_CMD_HELLO_REQ, channel_.sent[0].cmd);
    EXPECT_EQ(kNodeIp, channel_.sent[0].ip);

    // The peer answers from its address.
    pp::HelloResponse rsp;
    proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, 1, 0);
    rsp.set_src_uid(kNodeUid);
    rsp.set_remote_uid(kOwnUid);
    std::string frame;
    ASSERT_EQ(0, proto::Pack(pp::PEER_CMD_HELLO_RSP, &rsp, &frame));
    sched_->peer_manager()->OnUdpRecvFrom(-1, frame.data(), static_cast<int>(frame.size()), kNodeIp, kNodePort);
    sched_->RunDueTasksForTest();
  }
  // Moves the clock 50 ms at a time until the task's schedule step has
  // handed its channel the first range.
  void AdvanceToFirstRange() {
    const std::string line = std::string("[P2PTask] [") + kKeyid + "] peer(" + std::to_string(kNodeUid) +
                             ") start to download [0, 131071]";
    for (int i = 0; i < 40 && !Logged(line); ++i) Advance(50);
    ASSERT_TRUE(Logged(line));
  }
  std::vector<Sent> TakeTransport() {
    std::vector<Sent> out;
    for (Sent& d : channel_.sent) {
      if (d.cmd < 1) out.push_back(std::move(d));
    }
    channel_.sent.clear();
    return out;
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

// The request is written by the task's schedule step, outside the transport
// step: it leaves at once (the test never updates the transport itself),
// through the greeted peer's record.
TEST_F(TaskSchedulerTest, APeerListLeadsToAGreetingAndTheRangeRequestLeavesAtOnceThroughThePeersRecord) {
  RunTaskWithGreetedPeer();
  std::string debug;
  ASSERT_EQ(0, sched_->GetTaskDebugInfo(kUrl, debug));
  EXPECT_NE(std::string::npos, debug.find("\"connected_count\":1")) << debug;
  channel_.sent.clear();
  AdvanceToFirstRange();
  const std::vector<Sent> out = TakeTransport();
  ASSERT_FALSE(out.empty()) << "the request waits for the next transport step";
  for (const Sent& d : out) {
    EXPECT_EQ(kNodeIp, d.ip);
    EXPECT_EQ(kNodePort, d.port);
  }
  NodeEnd node;
  node.Receive(out);
  ASSERT_EQ(1u, node.sessions.size());
  EXPECT_EQ(0u, node.Read(node.sessions[0]).find("Get /v/clip.mp4 KNET/0.1\r\nRange: bytes=0-131071\r\n"));
  global::TrackerUid = 0;
}

// One transport step reads every channel before the transport acknowledges:
// what the node sent arrives unread, and the step's acknowledgement tells
// the node that all of it was taken and the receive window is open again.
// When a read completes the range, the next request leaves in the same step.
TEST_F(TaskSchedulerTest, TheTransportStepDrainsTheChannelsBeforeItAcknowledgesAndSendsTheNextRequestWithIt) {
  RunTaskWithGreetedPeer();
  channel_.sent.clear();
  AdvanceToFirstRange();
  NodeEnd node;
  node.Receive(TakeTransport());
  ASSERT_EQ(1u, node.sessions.size());
  const uint64_t sid = node.sessions[0];
  EXPECT_NE(std::string::npos, node.Read(sid).find("Range: bytes=0-131071"));
  P2PTask* task = sched_->GetTask(kUrl);
  ASSERT_NE(nullptr, task);

  // The node answers in two flushes, the header and half of the range, then
  // the rest; a transport step follows each.
  const uint64_t kFileSize = 1 << 20;
  const std::string answer =
      http::HttpHelper::BuildSuccessHeader(sid, kNodeUid, kKeyid, 0, 131071, kFileSize, kServerVersion) +
      std::string(131072, 'v');
  const size_t half = answer.size() - 65536;
  for (const std::string& part : {answer.substr(0, half), answer.substr(half)}) {
    SCOPED_TRACE(part.size() == half ? "first half" : "second half");
    node.Write(sid, part);
    g_now += 5;
    node.Flush(static_cast<uint32_t>(g_now));
    ASSERT_FALSE(node.out.empty());
    for (const std::string& d : node.out) {
      sched_->peer_manager()->OnUdpRecvFrom(-1, d.data(), static_cast<int>(d.size()), kNodeIp, kNodePort);
    }
    node.out.clear();
    ASSERT_GT(node.View(sid).nsnd_buf, 40u) << "the answer should be in flight, unacknowledged";

    g_now += 20;
    sched_->TransportStep(static_cast<uint32_t>(g_now));
    EXPECT_EQ(part.size() == half ? 65536u : 131072u, task->total_recvd());
    node.Receive(TakeTransport());
    if (part.size() == half) {
      const knet_session_view v = node.View(sid);
      EXPECT_EQ(0u, v.nsnd_buf) << "not everything was acknowledged";
      EXPECT_EQ(static_cast<uint32_t>(KNET_WND_RCV), v.rmt_wnd) << "the acknowledgement kept part of the window closed";
      EXPECT_EQ(1u, node.sessions.size());
    } else {
      ASSERT_EQ(2u, node.sessions.size()) << "the next request did not leave in the step";
      EXPECT_NE(std::string::npos, node.Read(node.sessions[1]).find("Range: bytes=131072-"));
    }
  }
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
