// HotpushFile::P2PDownload against a scripted task: the task's callbacks are
// driven from the poll (as the scheduler's thread would), time by a hand
// clock. A fetch succeeds only with every byte delivered and written and the
// file exactly header + size; every other end (write failure, a size that
// changes, holes, a silent or missing task, a stop) leaves no file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "hotpush/hotpush_file.h"
#include "store_test_util.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Exists;
using testutil::Header;
using testutil::LogCapture;
using testutil::Pattern;

const char kKeyid[] = "/v/p2p.mp4";
const char kUrl[] = "http://cdn.example/v/p2p.mp4?t=1";

class HandClock : public IP2PClock {
 public:
  uint64_t NowMs() override { return now; }
  void SleepMs(uint32_t ms) override { now += ms; }
  uint64_t now = 100000;  // not 0: intervals are measured from the start
};

// A task whose life is a script run at each status query with the time
// since the fetch started; the script returns the status to report.
class ScriptedTasks : public IP2PTasks {
 public:
  explicit ScriptedTasks(HandClock* clock) : clock_(clock) {}

  int CreateTask(const std::string& url, int mode) override {
    EXPECT_EQ(kUrl, url);
    EXPECT_EQ(HotpushFile::kP2PTaskMode, mode);
    ++created;
    return 0;
  }
  int RunTask(const std::string& url, void* c, RecvCb r, FilesizeCb s, ErrorCb e) override {
    EXPECT_EQ(kUrl, url);
    caller = c;
    recv = r;
    size = s;
    error = e;
    start = clock_->NowMs();
    return 0;
  }
  int GetTaskStatus(const std::string&) override {
    EXPECT_FALSE(stopped) << "polled after the stop";
    return script(*this, clock_->NowMs() - start);
  }
  int GetTaskDebugInfo(const std::string&, std::string& text) override {
    text = "{\"status\":\"scripted\"}";
    return 0;
  }
  int StopTask(const std::string&) override {
    stopped = true;
    stopped_after = clock_->NowMs() - start;
    return 0;
  }
  int DestroyTask(const std::string&) override {
    EXPECT_TRUE(stopped) << "destroyed before it was stopped";
    destroyed = true;
    return 0;
  }

  int32_t Deliver(const std::string& content, uint64_t offset, uint64_t len) {
    return recv(caller, offset, content.data() + offset, len, 0);
  }

  std::function<int(ScriptedTasks&, uint64_t elapsed)> script;
  void* caller = nullptr;
  RecvCb recv = nullptr;
  FilesizeCb size = nullptr;
  ErrorCb error = nullptr;
  int created = 0;
  bool stopped = false;
  bool destroyed = false;
  uint64_t stopped_after = 0;

 private:
  HandClock* clock_;
  uint64_t start = 0;
};

class P2PDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    path_ = tmp_.path() + "/out.tmp";
    content_ = Pattern(300000, 7);
    LogCapture::Start();
  }
  void TearDown() override { LogCapture::Stop(); }

  testutil::TempDir tmp_;
  std::string path_;
  std::string content_;
  HandClock clock_;
  ScriptedTasks tasks_{&clock_};
};

TEST_F(P2PDownloadTest, RangesFromSeveralPeersMakeTheExactFile) {
  // Two peers: ranges out of order, one sent twice, one overlapping.
  tasks_.script = [this](ScriptedTasks& t, uint64_t elapsed) {
    const std::string& c = content_;
    switch (elapsed) {
      case 0:
        return 1;  // preparing: no peer yet
      case 1000:
        EXPECT_EQ(0, t.size(t.caller, c.size()));
        t.Deliver(c, 262144, c.size() - 262144);
        t.Deliver(c, 0, 131072);
        return 2;
      case 2000:
        t.Deliver(c, 0, 131072);
        t.Deliver(c, 131072, 65536);
        t.Deliver(c, 150000, 112144);
        return 3;
      default:
        ADD_FAILURE() << "polled at " << elapsed;
        return 5;
    }
  };
  HotpushFile file(kKeyid, kUrl, path_);
  EXPECT_EQ(0, file.P2PDownload(&tasks_, nullptr, &clock_)) << LogCapture::All();
  EXPECT_EQ(content_.size(), file.GetFileSize());
  EXPECT_TRUE(Header(kKeyid) + content_ == test::ReadFile(path_));
  EXPECT_EQ(1, tasks_.created);
  EXPECT_TRUE(tasks_.stopped);
  EXPECT_TRUE(tasks_.destroyed);
  EXPECT_TRUE(LogCapture::Contains(
      "file(http://cdn.example/v/p2p.mp4?t=1) download by P2P return, status: 3, elapse: 2000 ms"));
}

// Ways a task can claim done while the file is not whole: each fails the
// fetch and removes the file.
TEST_F(P2PDownloadTest, DoneIsNotEnoughWithoutTheWholeFileOnDisk) {
  struct Case {
    const char* name;
    int write_fault;  // the nth write fails (two header writes come first)
    std::function<void(ScriptedTasks&, const std::string&, const std::string& path)> deliver;
  };
  const Case cases[] = {
      {"a data write fails", 4,
       [](ScriptedTasks& t, const std::string& c, const std::string&) {
         t.size(t.caller, c.size());
         t.Deliver(c, 0, 100000);
         EXPECT_EQ(-1, t.Deliver(c, 100000, 100000));  // the disk is full
         t.Deliver(c, 200000, 100000);
       }},
      {"the header write fails", 1,
       [](ScriptedTasks& t, const std::string& c, const std::string&) {
         EXPECT_EQ(-1, t.size(t.caller, c.size()));
         t.Deliver(c, 0, c.size());
       }},
      {"a range is missing, another came twice", 0,
       [](ScriptedTasks& t, const std::string& c, const std::string&) {
         t.size(t.caller, c.size());
         // As many bytes as the size arrive, and the file has its full
         // length, but 100000..200000 was never written.
         t.Deliver(c, 0, 100000);
         t.Deliver(c, 0, 100000);
         t.Deliver(c, 200000, 100000);
       }},
      {"a peer reports another size", 0,
       [](ScriptedTasks& t, const std::string& c, const std::string&) {
         t.size(t.caller, c.size());
         t.Deliver(c, 0, 200000);
         // A copy of another size: its report and its bytes past the end
         // are refused, and the range it was given stays a hole.
         EXPECT_EQ(-1, t.size(t.caller, c.size() + 1000));
         EXPECT_EQ(-1, t.Deliver(c + std::string(1000, 'x'), 200000, 101000));
       }},
      {"the file on disk is longer than header + size", 0,
       [](ScriptedTasks& t, const std::string& c, const std::string& path) {
         t.size(t.caller, c.size());
         t.Deliver(c, 0, c.size());
         ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(20 + c.size() + 5)));
       }},
      {"no size was ever reported", 0, [](ScriptedTasks&, const std::string&, const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTasks tasks(&clock_);
    const std::string path = path_;
    const std::string& content = content_;
    tasks.script = [&](ScriptedTasks& t, uint64_t) {
      c.deliver(t, content, path);
      return 3;
    };
    HotpushFile file(kKeyid, kUrl, path_);
    file.SetWriteFaultForTest(c.write_fault);
    EXPECT_EQ(HotpushFile::kErrP2P, file.P2PDownload(&tasks, nullptr, &clock_));
    EXPECT_FALSE(Exists(path_));
    EXPECT_TRUE(tasks.destroyed);
  }
}

// Every fetch ends: the poll gives up at the exact bound, never earlier.
TEST_F(P2PDownloadTest, SilentMissingOrStoppedTasksEndAtTheirBound) {
  std::atomic<bool> stop{false};
  struct Case {
    const char* name;
    std::function<int(ScriptedTasks&, const std::string&, uint64_t)> script;
    uint64_t ends_after;
    const char* reason;
  };
  const Case cases[] = {
      // A byte at 5 s and none after: 60 s later it ends (not at 64 s).
      {"no new byte for 60 s",
       [](ScriptedTasks& t, const std::string& c, uint64_t elapsed) {
         if (elapsed == 0) t.size(t.caller, c.size());
         if (elapsed == 5000) t.Deliver(c, 0, 1);
         if (elapsed == 30000) t.Deliver(c, 0, 1);  // a repeat is no progress
         return 2;
       },
       65000, "no new byte"},
      // Bytes trickle in every 59 s: each one restarts the bound.
      {"a trickle keeps it alive until it stops",
       [](ScriptedTasks& t, const std::string& c, uint64_t elapsed) {
         if (elapsed == 0) t.size(t.caller, c.size());
         if (elapsed % 59000 == 0 && elapsed <= 118000) t.Deliver(c, elapsed / 59000, 1);
         return 2;
       },
       178000, "no new byte"},
      {"the task never exists",
       [](ScriptedTasks&, const std::string&, uint64_t) { return IP2PTasks::kStatusNone; }, 10000, "no task"},
      // Missing for 9 s, then running: the bound counts only unbroken absence.
      {"the task disappears later",
       [](ScriptedTasks&, const std::string&, uint64_t elapsed) {
         return elapsed < 9000 || elapsed >= 20000 ? IP2PTasks::kStatusNone : 2;
       },
       30000, "no task"},
      {"the node stops",
       [&stop](ScriptedTasks&, const std::string&, uint64_t elapsed) {
         if (elapsed == 3000) stop = true;
         return 2;
       },
       3000, "stop requested"},
      {"the task fails", [](ScriptedTasks&, const std::string&, uint64_t elapsed) { return elapsed < 4000 ? 2 : 5; },
       4000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stop = false;
    LogCapture::Clear();
    ScriptedTasks tasks(&clock_);
    const std::string& content = content_;
    tasks.script = [&](ScriptedTasks& t, uint64_t elapsed) { return c.script(t, content, elapsed); };
    HotpushFile file(kKeyid, kUrl, path_);
    EXPECT_EQ(HotpushFile::kErrP2P, file.P2PDownload(&tasks, &stop, &clock_));
    EXPECT_EQ(c.ends_after, tasks.stopped_after);
    EXPECT_TRUE(tasks.destroyed);
    EXPECT_FALSE(Exists(path_));
    if (c.reason != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(std::string("p2p download abandoned !!! reason: ") + c.reason));
    }
  }
}

// The owner's bounds: the time limit ends the fetch at that exact time (not
// at the next whole second), the abort check at the poll after it turns
// true; the file the fetch created is removed.
TEST_F(P2PDownloadTest, TimeLimitAndAbortCheckEndAFetchThatGoesOn) {
  struct Case {
    const char* name;
    uint64_t limit_ms;
    uint64_t abort_at;  // elapsed ms from which the check says abort (0: never)
    uint64_t ends_after;
    const char* reason;
  };
  const Case cases[] = {
      {"time limit", 2500, 0, 2500, "time limit"},
      {"abort check", 0, 3000, 3000, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Clear();
    ScriptedTasks tasks(&clock_);
    const std::string& content = content_;
    tasks.script = [&](ScriptedTasks& t, uint64_t elapsed) {
      if (elapsed == 0) t.size(t.caller, content.size());
      t.Deliver(content, elapsed / 100, 1);  // always a new byte: no other bound applies
      return 2;
    };
    struct Abort {
      HandClock* clock;
      uint64_t from;
    } abort = {&clock_, c.abort_at == 0 ? UINT64_MAX : clock_.now + c.abort_at};
    HotpushFile file(kKeyid, kUrl, path_);
    file.SetTimeLimitMs(c.limit_ms);
    file.SetAbortCheck([](void* arg) {
      const Abort* a = static_cast<const Abort*>(arg);
      return a->clock->now >= a->from;
    }, &abort);
    EXPECT_EQ(HotpushFile::kErrP2P, file.P2PDownload(&tasks, nullptr, &clock_));
    EXPECT_EQ(c.ends_after, tasks.stopped_after);
    EXPECT_FALSE(Exists(path_));
    EXPECT_TRUE(LogCapture::Contains(std::string("p2p download abandoned !!! reason: ") + c.reason));
  }
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
