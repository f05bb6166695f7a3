// P2PTask on a hand-driven thread with real data channels over fake
// transport sessions: which ranges go to which peer, how the size fixes and
// clips them, the growth of a peer's range, re-queued tails, coverage as the
// completion rule (each byte reaches the caller once) and the abandon rules.
#include "client/p2p_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/scheduler.h"
#include "config/config.h"
#include "http/http_helper.h"

namespace vantor {
namespace client {
namespace {

using Range = P2PTask::Range;
const uint64_t kAll = ~0ULL;
const char kKeyid[] = "/v/a.mp4";

base::time::tick_t g_now = 1000000;
base::time::tick_t Now() { return g_now; }

// The task's owner: a thread that is never started, sessions kept in memory.
class FakeHost : public ITaskHost, public ISessionHost {
 public:
  FakeHost() : thread_("p2p_task_test") { thread_.SetClockForTest(&Now); }
  ~FakeHost() override { thread_.SetClockForTest(nullptr); }

  base::thread::TaskThread* TaskThread() override { return &thread_; }
  ISessionHost* SessionHost() override { return this; }
  void QueryPeer(const std::string& keyid) override { queries.push_back(keyid); }
  void ConnectPeer(const proto::tracker::PeerInfo& peer) override { greeted.push_back(peer.uid()); }
  void AddToPool(uint64_t uid) override { ++pool[uid]; }
  void RemoveFromPool(uint64_t uid) override { --pool[uid]; }
  bool ReadyForRange(const proto::tracker::PeerInfo& peer) override { return not_ready.count(peer.uid()) == 0; }
  uint64_t OwnUid() override { return 99; }
  std::string TransportStat() override { return "{}"; }

  bool CreateSession(uint64_t sid, uint64_t uid) override {
    sessions[sid].uid = uid;
    return true;
  }
  int WriteSession(uint64_t sid, const char* data, int len) override {
    auto it = sessions.find(sid);
    if (it == sessions.end()) return -1;
    it->second.request.append(data, static_cast<size_t>(len));
    return len;
  }
  int ReadSession(uint64_t sid, char* buf, int len) override {
    auto it = sessions.find(sid);
    if (it == sessions.end() || it->second.lost) return -1;
    auto& q = it->second.inbox;
    if (q.empty()) return 0;
    std::string m = q.front();
    if (static_cast<int>(m.size()) > len) m.resize(static_cast<size_t>(len));
    q.front().erase(0, m.size());
    if (q.front().empty()) q.pop_front();
    m.copy(buf, m.size());
    return static_cast<int>(m.size());
  }
  void DestroySession(uint64_t sid) override { sessions.erase(sid); }

  struct Session {
    uint64_t uid = 0;
    std::string request;
    std::deque<std::string> inbox;
    bool lost = false;
  };
  // The range session sid asks for.
  bool RequestOf(uint64_t sid, Range* range) {
    auto s = sessions.find(sid);
    if (s == sessions.end()) return false;
    const std::string& r = s->second.request;
    const size_t p = r.find("Range: bytes=");
    if (p == std::string::npos) return false;
    range->first = strtoull(r.c_str() + p + 13, nullptr, 10);
    range->second = strtoull(r.c_str() + r.find('-', p + 13) + 1, nullptr, 10);
    return true;
  }
  // An open session of a peer and the range it asks for.
  bool Request(uint64_t uid, uint64_t* sid, Range* range) {
    for (auto& s : sessions) {
      if (s.second.uid != uid) continue;
      const std::string& r = s.second.request;
      const size_t p = r.find("Range: bytes=");
      if (p == std::string::npos) continue;
      *sid = s.first;
      range->first = strtoull(r.c_str() + p + 13, nullptr, 10);
      range->second = strtoull(r.c_str() + r.find('-', p + 13) + 1, nullptr, 10);
      return true;
    }
    return false;
  }

  common::IScheduler thread_;
  std::vector<std::string> queries;
  std::vector<uint64_t> greeted;
  std::map<uint64_t, int> pool;
  std::set<uint64_t> not_ready;
  std::map<uint64_t, Session> sessions;
};

// What the caller's callbacks saw.
struct Sink {
  std::string data;
  std::vector<int> hits;  // deliveries per byte
  std::vector<uint64_t> sizes;
  std::vector<std::pair<int, std::string>> errors;

  static int32_t OnRecv(void* caller, uint64_t offset, const char* data, uint64_t len, uint32_t check) {
    Sink* s = static_cast<Sink*>(caller);
    EXPECT_EQ(0u, check);
    if (s->data.size() < offset + len) {
      s->data.resize(offset + len);
      s->hits.resize(offset + len, 0);
    }
    s->data.replace(offset, len, data, len);
    for (uint64_t i = offset; i < offset + len; ++i) ++s->hits[i];
    return 0;
  }
  static int32_t OnSize(void* caller, uint64_t size) {
    static_cast<Sink*>(caller)->sizes.push_back(size);
    return 0;
  }
  static int32_t OnError(void* caller, int code, const char* text) {
    static_cast<Sink*>(caller)->errors.push_back({code, text});
    return 0;
  }
  uint64_t Delivered() const {
    uint64_t n = 0;
    for (int h : hits) n += h;
    return n;
  }
};

// A listed peer with an address of its own.
proto::tracker::PeerInfo PeerOf(uint64_t uid) {
  proto::tracker::PeerInfo p;
  p.set_platform(500201);
  p.set_uid(uid);
  p.set_nat_type(proto::nat::NATTYPE_PUBLIC);
  p.set_udp_host_ip("127.0.0.1");
  p.set_udp_host_port(static_cast<uint32_t>(18000 + uid));
  p.set_udp_real_ip("127.0.0.1");
  p.set_udp_real_port(static_cast<uint32_t>(18000 + uid));
  return p;
}

std::string Content(size_t n) {
  std::mt19937 gen(5);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

class P2PTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { task_.reset(new P2PTask(&host_, kKeyid, std::string("http://h") + kKeyid)); }
  void TearDown() override {
    host_.thread_.DeleteTask(task_.get());
    task_.reset();
  }

  task_info Info(uint64_t filesize, uint64_t start, uint64_t end) {
    task_info info = {};
    info.filesize = filesize;
    info.start = start;
    info.end = end;
    info.caller = &sink_;
    info.recv_cb = &Sink::OnRecv;
    info.filesize_cb = &Sink::OnSize;
    info.error_cb = &Sink::OnError;
    return info;
  }
  static proto::tracker::PeerInfo Peer(uint64_t uid) { return PeerOf(uid); }
  // Prepared, run with info, n peers listed and connected (uids 1..n).
  void Start(const task_info& info, int peers) {
    ASSERT_TRUE(task_->Prepare());
    ASSERT_TRUE(task_->Run(info));
    std::vector<proto::tracker::PeerInfo> list;
    for (int i = 1; i <= peers; ++i) list.push_back(Peer(static_cast<uint64_t>(i)));
    task_->OnPeerInfo(list);
    for (int i = 1; i <= peers; ++i) task_->OnPeerConnect(static_cast<uint64_t>(i), "127.0.0.1", 18000, 0);
  }
  // The session of peer uid's oldest busy channel (its ranges are asked in
  // order, so this is the one to answer first), or 0.
  uint64_t OldestSid(uint64_t uid) {
    DataChannel* best = nullptr;
    for (int which = 0; which < 2; ++which) {
      DataChannel* c = task_->Channel(uid, which);
      if (c == nullptr || !c->IsBusy()) continue;
      if (best == nullptr || c->RangeStartedAt() < best->RangeStartedAt() ||
          (c->RangeStartedAt() == best->RangeStartedAt() && c->RangeStart() < best->RangeStart())) {
        best = c;
      }
    }
    return best == nullptr ? 0 : best->GetSid();
  }
  bool Request(uint64_t uid, uint64_t* sid, Range* range) {
    *sid = OldestSid(uid);
    return *sid != 0 && host_.RequestOf(*sid, range);
  }
  // The range peer uid's oldest busy channel asks for, or (1, 0) when it
  // asks nothing.
  Range Asked(uint64_t uid) {
    uint64_t sid = 0;
    Range r(1, 0);
    Request(uid, &sid, &r);
    return r;
  }
  // Peer uid answers its request from content (a file of content's size):
  // the header and `bytes` bytes of the body (all by default).
  void Answer(uint64_t uid, const std::string& content, uint64_t bytes = kAll) {
    uint64_t sid = 0;
    Range r;
    ASSERT_TRUE(Request(uid, &sid, &r)) << uid;
    const uint64_t len = std::min(bytes, r.second - r.first + 1);
    host_.sessions[sid].inbox.push_back(
        http::HttpHelper::BuildSuccessHeader(sid, uid, kKeyid, r.first, r.second, content.size(), "1") +
        content.substr(r.first, len));
    task_->RecvNow();
  }
  void AnswerFailure(uint64_t uid, int code) {
    uint64_t sid = 0;
    Range r;
    ASSERT_TRUE(Request(uid, &sid, &r)) << uid;
    host_.sessions[sid].inbox.push_back(http::HttpHelper::BuildFailureHeader(sid, uid, code, "read file failed", "1"));
    task_->RecvNow();
  }
  void Lose(uint64_t uid) {
    uint64_t sid = 0;
    Range r;
    ASSERT_TRUE(Request(uid, &sid, &r)) << uid;
    host_.sessions[sid].lost = true;
    task_->RecvNow();
  }

  FakeHost host_;
  Sink sink_;
  std::unique_ptr<P2PTask> task_;
};

TEST_F(P2PTaskTest, RunValidatesTheRequest) {
  struct Case {
    uint64_t filesize, start, end;
    bool valid;
    uint64_t bytes_to_recv;
  } cases[] = {
      {0, 10, 5, false, 0},      {100, 0, 199, false, 0},  {100, 0, 99, true, 100},
      {100, 100, 100, false, 0}, {100, 0, kAll, true, 100}, {0, 0, kAll, true, 0},
      {0, 7, 7, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.filesize) + " " + std::to_string(c.start) + "-" + std::to_string(c.end));
    P2PTask task(&host_, kKeyid, kKeyid);
    task.Prepare();
    Sink sink;
    task_info info = Info(c.filesize, c.start, c.end);
    info.caller = &sink;
    EXPECT_EQ(c.valid, task.Run(info));
    EXPECT_EQ(c.valid ? P2PTask::Taskstatus_Running : P2PTask::Taskstatus_Failed, task.GetStatus());
    EXPECT_EQ(c.bytes_to_recv, task.bytes_to_recv());
    // An invalid request is told to the caller once, with its own code.
    if (c.valid) {
      EXPECT_TRUE(sink.errors.empty());
    } else {
      ASSERT_EQ(1u, sink.errors.size());
      EXPECT_EQ(P2PTask::TaskErrorCode_InvalidTaskInfo, sink.errors[0].first);
      EXPECT_EQ("invalid task info", sink.errors[0].second);
    }
    host_.thread_.DeleteTask(&task);
  }
}

// The first ranges three idle channels get at the first step.
TEST(P2PTaskRanges, FirstStepHandsOutClippedRanges) {
  struct Case {
    const char* name;
    uint64_t filesize, start, end;
    std::vector<Range> want;  // per peer 1..3; (1, 0): nothing
  } cases[] = {
      {"size unknown: one range at a time", 0, 0, kAll, {{0, 131071}, {1, 0}, {1, 0}}},
      {"small range, size unknown", 0, 100, 150, {{100, 150}, {1, 0}, {1, 0}}},
      {"known size, whole file", 300000, 0, kAll, {{0, 131071}, {131072, 262143}, {262144, 299999}}},
      {"the last wanted byte is handed out", 500000, 0, 131072, {{0, 131071}, {131072, 131072}, {1, 0}}},
      {"file under one block", 1000, 0, kAll, {{0, 999}, {1, 0}, {1, 0}}},
      {"end past the file is clipped", 1000, 0, 999, {{0, 999}, {1, 0}, {1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Sink sink;
    P2PTask task(&host, kKeyid, kKeyid);
    task_info info = {};
    info.filesize = c.filesize;
    info.start = c.start;
    info.end = c.end;
    info.caller = &sink;
    info.recv_cb = &Sink::OnRecv;
    ASSERT_TRUE(task.Run(info));
    std::vector<proto::tracker::PeerInfo> peers;
    for (uint64_t uid = 1; uid <= 3; ++uid) peers.push_back(PeerOf(uid));
    task.OnPeerInfo(peers);
    for (uint64_t uid = 1; uid <= 3; ++uid) task.OnPeerConnect(uid, "127.0.0.1", 18000, 0);
    ASSERT_TRUE(task.ScheduleNow());
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      uint64_t sid = 0;
      Range got(1, 0);
      host.Request(uid, &sid, &got);
      EXPECT_EQ(c.want[uid - 1], got) << "peer " << uid;
    }
    host.thread_.DeleteTask(&task);
  }
}

TEST_F(P2PTaskTest, WholeFileOfUnknownSizeLearnsTheSizeAndClipsTheRest) {
  const std::string file = Content(200000);
  Start(Info(0, 0, kAll), 2);
  ASSERT_TRUE(task_->ScheduleNow());
  EXPECT_EQ(Range(0, 131071), Asked(1));
  EXPECT_EQ(Range(1, 0), Asked(2));
  Answer(1, file);
  EXPECT_EQ(std::vector<uint64_t>{200000}, sink_.sizes);
  EXPECT_EQ(200000u, task_->bytes_to_recv());
  // The peer that finished goes on at once, up to the end of the file.
  EXPECT_EQ(Range(131072, 199999), Asked(1));
  ASSERT_TRUE(task_->ScheduleNow());
  EXPECT_EQ(Range(1, 0), Asked(2));  // nothing left to hand out, and nothing slow
  Answer(1, file);
  EXPECT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_TRUE(file == sink_.data);
  EXPECT_EQ(200000u, sink_.Delivered());
  EXPECT_EQ(200000u, task_->total_recvd());
}

TEST_F(P2PTaskTest, AFileUnderTheFirstBlockIsProbedWithOneByteAndCompletes) {
  // The serving node refuses a range past the end of the file (404), so the
  // size has to come from a range it can serve.
  const std::string file = Content(100 * 1024 + 7);
  Start(Info(0, 0, kAll), 1);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 131071), Asked(1));
  AnswerFailure(1, 404);
  // The peer's other channel asks for the first byte at once; the rest waits.
  ASSERT_EQ(Range(0, 0), Asked(1));
  EXPECT_EQ(std::set<Range>({Range(1, 131071)}), task_->failed_ranges());
  Answer(1, file);
  EXPECT_EQ(std::vector<uint64_t>{file.size()}, sink_.sizes);
  EXPECT_EQ(Range(1, file.size() - 1), Asked(1));  // the queued tail, clipped
  Answer(1, file);
  EXPECT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_TRUE(file == sink_.data);
  EXPECT_EQ(file.size(), sink_.Delivered());
}

TEST_F(P2PTaskTest, APeersRangeGrowsWithEachCompletedRange) {
  const std::string file = Content(2 * 1024 * 1024);
  Start(Info(file.size(), 0, kAll), 1);
  ASSERT_TRUE(task_->ScheduleNow());
  std::vector<uint64_t> lengths;
  while (task_->GetStatus() == P2PTask::Taskstatus_Running && lengths.size() < 10) {
    const Range r = Asked(1);
    ASSERT_LE(r.first, r.second);
    lengths.push_back(r.second - r.first + 1);
    Answer(1, file);
  }
  // Once the peer has completed a range, each next one is asked for on its
  // other channel while the one before delivers its last bytes, so the
  // sizes trail the completions by one range.
  EXPECT_EQ((std::vector<uint64_t>{131072, 262144, 262144, 524288, 917504}), lengths);
  EXPECT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_TRUE(file == sink_.data);
}

TEST_F(P2PTaskTest, AFailedRangesTailIsQueuedAndServedFirst) {
  const std::string file = Content(1024 * 1024);
  Start(Info(file.size(), 0, kAll), 2);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 131071), Asked(1));
  ASSERT_EQ(Range(131072, 262143), Asked(2));
  Answer(1, file, 2048);
  host_.not_ready.insert(1);  // peer 1 is being greeted again
  Lose(1);
  // Peer 2 is busy: the tail waits.
  EXPECT_EQ(std::set<Range>({Range(2048, 131071)}), task_->failed_ranges());
  Answer(2, file);
  EXPECT_EQ(Range(2048, 131071), Asked(2));
  EXPECT_TRUE(task_->failed_ranges().empty());
  Answer(2, file);
  EXPECT_TRUE(file.substr(0, 262144) == sink_.data.substr(0, 262144));
  for (size_t i = 0; i < 262144; ++i) ASSERT_EQ(1, sink_.hits[i]) << i;
}

TEST_F(P2PTaskTest, ASecondFileSizeFailsTheTaskWithoutMixingCopies) {
  const std::string file = Content(1024 * 1024);
  const std::string other = Content(1024 * 1024 + 1);
  Start(Info(0, 0, kAll), 2);
  ASSERT_TRUE(task_->ScheduleNow());
  Answer(1, file);
  ASSERT_TRUE(task_->ScheduleNow());
  // 256 KiB would be peer 1's next; with 896 KiB left for two peers the
  // range is cut to a quarter of that.
  ASSERT_EQ(Range(131072, 360447), Asked(1));
  ASSERT_EQ(Range(360448, 491519), Asked(2));
  const uint64_t before = sink_.Delivered();
  Answer(2, other);
  EXPECT_EQ(P2PTask::Taskstatus_Failed, task_->GetStatus());
  EXPECT_EQ(before, sink_.Delivered());
  EXPECT_EQ(std::vector<uint64_t>{1024 * 1024}, sink_.sizes);
  ASSERT_EQ(1u, sink_.errors.size());
  EXPECT_EQ(P2PTask::TaskErrorCode_FileSizeMismatch, sink_.errors[0].first);
  EXPECT_EQ("file size mismatch", sink_.errors[0].second);
  // A task that ended keeps no session open.
  EXPECT_TRUE(host_.sessions.empty());
}

TEST_F(P2PTaskTest, CoverageNotByteCountDecidesCompletion) {
  const std::string file = Content(262144);
  Start(Info(file.size(), 0, kAll), 2);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 131071), Asked(1));
  ASSERT_EQ(Range(131072, 262143), Asked(2));
  DataChannel* ch1 = task_->Channel(1);
  ASSERT_NE(nullptr, ch1);
  // The same block twice, and a block outside the channel's range.
  task_->OnPeerDataRecv(ch1, 0, file.data(), 131072);
  task_->OnPeerDataRecv(ch1, 0, file.data(), 131072);
  task_->OnPeerDataRecv(ch1, 131072, file.data() + 131072, 131072);
  EXPECT_EQ(131072u, task_->total_recvd());
  EXPECT_EQ(131072u, sink_.Delivered());
  EXPECT_EQ(P2PTask::Taskstatus_Running, task_->GetStatus());
  // Overlapping delivery: only the new bytes go on.
  task_->OnPeerDataRecv(ch1, 65536, file.data() + 65536, 65536);
  EXPECT_EQ(131072u, sink_.Delivered());
  Answer(2, file);
  EXPECT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_EQ(262144u, sink_.Delivered());
  EXPECT_TRUE(file == sink_.data);
}

TEST_F(P2PTaskTest, AnExpiredPeerRecordGetsNoRangeUntilGreetedAgain) {
  const std::string file = Content(1000);
  Start(Info(file.size(), 0, kAll), 1);
  host_.not_ready.insert(1);
  ASSERT_TRUE(task_->ScheduleNow());
  EXPECT_EQ(Range(1, 0), Asked(1));
  host_.not_ready.clear();
  task_->OnPeerConnect(1, "127.0.0.1", 18000, 0);
  ASSERT_TRUE(task_->ScheduleNow());
  EXPECT_EQ(Range(0, 999), Asked(1));
}

TEST_F(P2PTaskTest, AbandonRulesReportTheirCodeAndText) {
  struct Case {
    const char* name;
    int peers;              // -1: no peer list arrives
    int failed_connects;    // of the listed peers
    int failing_ranges;     // failures in a row of peer 1's ranges
    int code;
    const char* text;
  } cases[] = {
      {"no peer list", -1, 0, 0, -1, "query peer failed"},
      {"empty peer list", 0, 0, 0, -2, "no peer found"},
      {"nobody answered", 2, 2, 0, -3, "no peer connected"},
      {"every connected peer failed", 1, 0, 3, -4, "all peer invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Sink sink;
    g_now = 1000000;
    {
      P2PTask task(&host, kKeyid, kKeyid);
      task.Prepare();
      task_info info = {};
      info.end = kAll;
      info.caller = &sink;
      info.error_cb = &Sink::OnError;
      ASSERT_TRUE(task.Run(info));
      if (c.peers >= 0) {
        std::vector<proto::tracker::PeerInfo> list;
        for (int i = 1; i <= c.peers; ++i) list.push_back(Peer(static_cast<uint64_t>(i)));
        task.OnPeerInfo(list);
        for (int i = 1; i <= c.peers; ++i) {
          const bool fails = i <= c.failed_connects;
          task.OnPeerConnect(static_cast<uint64_t>(i), fails ? "" : "127.0.0.1", 18000, fails ? -1 : 0);
        }
      }
      // The posted steps, one a second, for 30 s.
      for (int ms = 0; ms <= 30000 && task.GetStatus() == P2PTask::Taskstatus_Running; ms += 50) {
        host.thread_.RunDueTasksForTest();
        task.RecvNow();  // the owner's transport step
        if (c.failing_ranges > 0) {
          for (auto& s : host.sessions) {
            if (s.second.inbox.empty() && !s.second.request.empty()) {
              s.second.inbox.push_back(
                  http::HttpHelper::BuildFailureHeader(s.first, 1, 404, "read file failed", "1"));
            }
          }
        }
        g_now += 50;
      }
      EXPECT_EQ(P2PTask::Taskstatus_Failed, task.GetStatus());
      EXPECT_EQ(c.code, task.error_code());
      ASSERT_EQ(1u, sink.errors.size());
      EXPECT_EQ(c.code, sink.errors[0].first);
      EXPECT_EQ(c.text, sink.errors[0].second);
      host.thread_.DeleteTask(&task);
    }
  }
}

// Serving peers that misbehave, played on the fake sessions while the
// task's posted steps run against the test's clock.
enum class Serve { kHonest, kHeaderThenClose, kSilentAfterHeader, kTrickle };

class P2PTaskPeersTest : public P2PTaskTest {
 protected:
  struct Progress {
    uint64_t sent = 0;              // body bytes sent on the session
    base::time::tick_t last = 0;    // when the last piece went
    bool closed = false;
  };
  // Runs the task's steps every 50 ms for up to ms, each peer serving its
  // sessions from file the way its mode says; stops when the task ends.
  void Drive(const std::string& file, const std::map<uint64_t, Serve>& modes, int ms) {
    for (int t = 0; t <= ms && task_->GetStatus() == P2PTask::Taskstatus_Running; t += 50) {
      host_.thread_.RunDueTasksForTest();
      task_->RecvNow();  // the owner's transport step
      for (auto& entry : host_.sessions) {
        const uint64_t sid = entry.first;
        FakeHost::Session& session = entry.second;
        Range r;
        if (!host_.RequestOf(sid, &r)) continue;
        Progress& p = progress_[sid];
        if (p.closed) continue;
        const uint64_t length = r.second - r.first + 1;
        const std::string header =
            http::HttpHelper::BuildSuccessHeader(sid, session.uid, kKeyid, r.first, r.second, file.size(), "1");
        const bool first = p.last == 0;
        switch (modes.at(session.uid)) {
          case Serve::kHonest:
            if (first) session.inbox.push_back(header + file.substr(r.first, length));
            break;
          case Serve::kHeaderThenClose:
            if (first) {
              session.inbox.push_back(header);
            } else {
              session.lost = true;
              p.closed = true;
            }
            break;
          case Serve::kSilentAfterHeader:
            if (first) session.inbox.push_back(header);
            break;
          case Serve::kTrickle:
            if (first) {
              p.sent = std::min<uint64_t>(1000, length);
              session.inbox.push_back(header + file.substr(r.first, p.sent));
            } else if (g_now - p.last >= 2900 && p.sent < length) {
              const uint64_t n = std::min<uint64_t>(1372, length - p.sent);
              session.inbox.push_back(file.substr(r.first + p.sent, n));
              p.sent += n;
              p.last = g_now;
            }
            break;
        }
        if (first) p.last = g_now;
      }
      g_now += 50;
      waited_ms_ = t;
    }
  }
  std::map<uint64_t, Progress> progress_;
  int waited_ms_ = 0;
};

TEST_F(P2PTaskPeersTest, AnHonestPeerFinishesWhatHostilePeersHold) {
  const std::string file = Content(3 * 1024 * 1024 + 123);
  g_now = 1000000;
  Start(Info(0, 0, kAll), 4);
  Drive(file, {{1, Serve::kHonest}, {2, Serve::kTrickle}, {3, Serve::kHeaderThenClose},
               {4, Serve::kSilentAfterHeader}},
        60000);
  ASSERT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_TRUE(file == sink_.data);
  EXPECT_EQ(file.size(), sink_.Delivered());  // every byte once
  // Stalled ranges fail after 5 s without progress: the honest peer alone
  // would be done at once, so the wait is about one stall.
  EXPECT_LE(waited_ms_, 8000);
  EXPECT_TRUE(sink_.errors.empty());
}

TEST_F(P2PTaskPeersTest, HostilePeersOnlyEndTheTaskWithAllPeerInvalid) {
  struct Case {
    const char* name;
    std::map<uint64_t, Serve> modes;
  } cases[] = {
      {"trickle", {{1, Serve::kTrickle}}},
      {"header then close", {{1, Serve::kHeaderThenClose}}},
      {"silent after the header", {{1, Serve::kSilentAfterHeader}}},
      {"all three", {{1, Serve::kTrickle}, {2, Serve::kHeaderThenClose}, {3, Serve::kSilentAfterHeader}}},
  };
  const std::string file = Content(1024 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sink_ = Sink();
    progress_.clear();
    g_now = 1000000;
    Start(Info(0, 0, kAll), static_cast<int>(c.modes.size()));
    Drive(file, c.modes, 60000);
    EXPECT_EQ(P2PTask::Taskstatus_Failed, task_->GetStatus());
    ASSERT_EQ(1u, sink_.errors.size());
    EXPECT_EQ(P2PTask::TaskErrorCode_AllPeerInvalid, sink_.errors[0].first);
    for (const auto& m : c.modes) EXPECT_TRUE(task_->PeerDropped(m.first)) << m.first;
    // Three ranges of 5 s at most each, and the step that notices.
    EXPECT_LE(waited_ms_, 25000);
  }
}

TEST_F(P2PTaskPeersTest, AnIdlePeerTakesOverASlowPeersTailAndTheSlowRangeIsCancelled) {
  const std::string file = Content(600000);
  g_now = 1000000;
  Start(Info(file.size(), 0, kAll), 2);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 131071), Asked(1));
  ASSERT_EQ(Range(131072, 262143), Asked(2));
  // Peer 2 sends 40 KiB at once (progress, so no stall), then nothing more
  // for now; peer 1 serves the rest of the file.
  uint64_t slow_sid = 0;
  Range slow;
  ASSERT_TRUE(Request(2, &slow_sid, &slow));
  host_.sessions[slow_sid].inbox.push_back(http::HttpHelper::BuildSuccessHeader(
                                               slow_sid, 2, kKeyid, slow.first, slow.second, file.size(), "1") +
                                           file.substr(slow.first, 40960));
  task_->RecvNow();
  for (int i = 0; i < 10 && Asked(1).first <= Asked(1).second; ++i) Answer(1, file);
  EXPECT_EQ(P2PTask::Taskstatus_Running, task_->GetStatus());
  EXPECT_EQ(Range(1, 0), Asked(1));  // the range is young: no take-over yet
  g_now += 1500;
  ASSERT_TRUE(task_->ScheduleNow());
  EXPECT_EQ(Range(131072 + 40960, 262143), Asked(1));
  Answer(1, file);
  EXPECT_EQ(P2PTask::Taskstatus_Done, task_->GetStatus());
  EXPECT_TRUE(file == sink_.data);
  EXPECT_EQ(file.size(), sink_.Delivered());
  EXPECT_EQ(0u, host_.sessions.count(slow_sid));  // its session is closed
}

TEST_F(P2PTaskTest, APeersNextRangeIsAskedForBeforeTheCurrentOneEnds) {
  const std::string file = Content(4 * 1024 * 1024);
  Start(Info(file.size(), 0, kAll), 1);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 131071), Asked(1));
  DataChannel* first = task_->Channel(1, 0);
  DataChannel* second = task_->Channel(1, 1);
  ASSERT_NE(nullptr, second);
  // A peer that has not completed a range yet gets one range at a time.
  Answer(1, file, 10240);
  EXPECT_FALSE(second->IsBusy());
  Answer(1, file);
  ASSERT_EQ(Range(131072, 393215), Asked(1));
  ASSERT_TRUE(first->IsBusy());
  EXPECT_FALSE(second->IsBusy());  // nothing delivered yet
  Answer(1, file, 10240);
  // Under kPrefetchBytes left and delivering: the other channel has the next.
  ASSERT_TRUE(second->IsBusy());
  EXPECT_EQ(393216u, second->RangeStart());
  EXPECT_TRUE(first->IsBusy());
}

TEST_F(P2PTaskTest, ALongPeerListIsCutToTheAskedNumberWithOnePeerPerAddress) {
  ASSERT_TRUE(task_->Prepare());
  ASSERT_TRUE(task_->Run(Info(0, 0, kAll)));
  std::vector<proto::tracker::PeerInfo> list;
  proto::tracker::PeerInfo twin = PeerOf(1);
  twin.set_uid(777);  // another uid at peer 1's address
  list.push_back(PeerOf(1));
  list.push_back(twin);
  for (uint64_t uid = 2; uid <= 50000; ++uid) list.push_back(PeerOf(uid));
  task_->OnPeerInfo(list);
  EXPECT_EQ(static_cast<size_t>(config::TrackerQueryPeerNum), host_.greeted.size());
  EXPECT_EQ(static_cast<size_t>(config::TrackerQueryPeerNum), task_->PoolSize());
  EXPECT_EQ(0u, std::count(host_.greeted.begin(), host_.greeted.end(), 777u));
  task_->OnPeerInfo({PeerOf(60000)});  // a later answer adds nobody either
  EXPECT_EQ(static_cast<size_t>(config::TrackerQueryPeerNum), host_.greeted.size());
}

TEST_F(P2PTaskTest, ARangeStartingPastTheEndFailsWithItsOwnCode) {
  const std::string file = Content(5000);
  Start(Info(0, 9000, kAll), 1);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(9000, 9000 + 131071), Asked(1));
  AnswerFailure(1, 404);
  ASSERT_EQ(Range(9000, 9000), Asked(1));  // one byte at the start
  AnswerFailure(1, 404);
  ASSERT_TRUE(task_->ScheduleNow());
  ASSERT_EQ(Range(0, 0), Asked(1));  // then one byte at 0, to learn the size
  Answer(1, file);
  EXPECT_EQ(P2PTask::Taskstatus_Failed, task_->GetStatus());
  EXPECT_EQ(std::vector<uint64_t>{5000}, sink_.sizes);
  ASSERT_EQ(1u, sink_.errors.size());
  EXPECT_EQ(P2PTask::TaskErrorCode_StartPastEnd, sink_.errors[0].first);
  EXPECT_EQ("range starts past the end of the file", sink_.errors[0].second);
  EXPECT_EQ(0u, sink_.Delivered());
}

TEST_F(P2PTaskTest, TheQueryIsAbandonedAfterTheTenthStepNotBefore) {
  g_now = 1000000;
  ASSERT_TRUE(task_->Prepare());
  ASSERT_TRUE(task_->Run(Info(0, 0, kAll)));
  EXPECT_EQ(std::vector<std::string>{kKeyid}, host_.queries);
  for (int step = 1; step <= 10; ++step) {
    host_.thread_.RunDueTasksForTest();
    ASSERT_EQ(P2PTask::Taskstatus_Running, task_->GetStatus()) << step;
    g_now += 1000;
  }
  host_.thread_.RunDueTasksForTest();
  EXPECT_EQ(P2PTask::Taskstatus_Failed, task_->GetStatus());
  EXPECT_EQ(1u, sink_.errors.size());
}

TEST_F(P2PTaskTest, PoolUidsAreRegisteredOnceAndRemovedWithTheTask) {
  Start(Info(0, 0, kAll), 2);
  task_->OnPeerInfo({Peer(1), Peer(3)});  // a second answer: only the new peer is greeted
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3}), host_.greeted);
  EXPECT_EQ(1, host_.pool[1]);
  host_.thread_.DeleteTask(task_.get());
  task_.reset();
  EXPECT_EQ(0, host_.pool[1]);
  EXPECT_EQ(0, host_.pool[2]);
  EXPECT_EQ(0, host_.pool[3]);
}

TEST_F(P2PTaskTest, TextsCarryTheStatusAndThePeers) {
  Start(Info(1000, 0, kAll), 1);
  std::string debug, stat;
  task_->GetDebugInfo(debug);
  task_->GetStatInfo(stat);
  EXPECT_EQ(
      "{\"filesize\":1000,\"start\":0,\"end\":999,\"status\":2,\"peer_count\":1,\"connected_count\":1,"
      "\"peer_info\":[{\"uid\":1, \"ip\":\"127.0.0.1:18000\", \"received_bytes\":0 }],\"knet_info\":{}}",
      debug);
  EXPECT_EQ(
      "{\"http://h/v/a.mp4\":{\"sdk_version\":\"1.0.3.22\",\"filesize\":1000,\"start\":0,\"end\":999,\"status\":2,"
      "\"peer_info\":[{\"uid\":1, \"nat\":0, \"ip\":\"127.0.0.1\", \"port\":18001, \"connected\":1, "
      "\"received_bytes\":0 }]}}",
      stat);
}

}  // namespace
}  // namespace client
}  // namespace vantor
