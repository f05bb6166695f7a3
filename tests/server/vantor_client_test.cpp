// The download child's loop on a socket pair, with a scripted task in place
// of the client scheduler: a request is answered with the file on disk (and
// the url and path as they came), failures with -1; a short record, a bad
// marker or a closed pair end the child; a stop ends a wait and a fetch.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/time/timer.h"
#include "common/task_info.h"
#include "hotpush/cache_file_format.h"
#include "server/vantor_client.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace {

using test::LogCapture;

// Each task delivers content_ whole and ends done, or ends with status_.
class FakeTasks : public hotpush::IP2PTasks {
 public:
  int CreateTask(const std::string&, int) override { return 0; }
  int RunTask(const std::string& url, void* caller, RecvCb recv, FilesizeCb size, ErrorCb) override {
    last_url = url;
    ++runs;
    caller_ = caller;
    sized_ = false;
    recv_ = recv;
    size_ = size;
    return 0;
  }
  int GetTaskStatus(const std::string&) override {
    if (status_ != kStatusDone) {
      // A running task whose size is known: its file exists meanwhile.
      if (size_on_run_ && !sized_) sized_ = size_(caller_, content_.size()) == 0;
      return status_;
    }
    size_(caller_, content_.size());
    recv_(caller_, 0, content_.data(), content_.size(), 0);
    return kStatusDone;
  }
  int GetTaskDebugInfo(const std::string&, std::string&) override { return 0; }
  int StopTask(const std::string&) override { return 0; }
  int DestroyTask(const std::string&) override { return 0; }

  std::string content_ = std::string(70000, 'c');
  std::atomic<int> status_{kStatusDone};
  std::string last_url;
  std::atomic<int> runs{0};
  bool size_on_run_ = false;

 private:
  bool sized_ = false;
  void* caller_ = nullptr;
  RecvCb recv_ = nullptr;
  FilesizeCb size_ = nullptr;
};

class ChildLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_));
    char tmpl[] = "/tmp/vantor_child_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    capture_.Clear();
  }
  void TearDown() override {
    if (child_.joinable()) {
      exit_ = true;
      child_.join();
    }
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
    (void)!std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void StartChild() {
    child_ = std::thread([this] {
      VantorClient client(&exit_, fds_[0]);
      client.SetTasks(&tasks_);
      client.Run();
      ended_ = true;
    });
  }
  // A request as the server makes it: an id, room for a gigabyte, a minute
  // to answer.
  TASK_INFO Request(const std::string& url, const std::string& path) {
    TASK_INFO req;
    std::memcpy(req.url, url.data(), url.size());
    std::memcpy(req.path, path.data(), path.size());
    req.request_id = ++last_id_;
    req.filesize = 1ull << 30;
    req.deadline_ms = static_cast<uint32_t>(base::time::GetUpTimeMS() + 60000);
    return req;
  }
  bool ReadReply(TASK_INFO* reply) {
    size_t got = 0;
    char* out = reinterpret_cast<char*>(reply);
    while (got < sizeof(*reply)) {
      const ssize_t n = read(fds_[1], out + got, sizeof(*reply) - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends the record in two parts with a pause between them, as a stream
  // may deliver it, and reads the reply.
  bool Exchange(const TASK_INFO& req, TASK_INFO* reply) {
    const char* p = reinterpret_cast<const char*>(&req);
    if (write(fds_[1], p, 100) != 100) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (write(fds_[1], p + 100, sizeof(req) - 100) != static_cast<ssize_t>(sizeof(req) - 100)) return false;
    return ReadReply(reply);
  }
  void ExpectSameRequest(const TASK_INFO& req, const TASK_INFO& reply) {
    EXPECT_EQ(req.magic, reply.magic);
    EXPECT_EQ(req.request_id, reply.request_id);
    EXPECT_EQ(req.deadline_ms, reply.deadline_ms);
    EXPECT_EQ(0, std::memcmp(req.url, reply.url, sizeof(req.url)));
    EXPECT_EQ(0, std::memcmp(req.path, reply.path, sizeof(req.path)));
  }

  LogCapture capture_;
  int fds_[2] = {-1, -1};
  std::string dir_;
  std::atomic<bool> exit_{false};
  std::atomic<bool> ended_{false};
  FakeTasks tasks_;
  std::thread child_;
  uint32_t last_id_ = 0;
};

TEST_F(ChildLoopTest, RequestsAreAnsweredWithWhatIsOnDisk) {
  StartChild();
  const std::string path = dir_ + "/a.tmp";
  const TASK_INFO ok_req = Request("http://cdn/v/a.mp4?x=1", path);
  TASK_INFO reply;
  ASSERT_TRUE(Exchange(ok_req, &reply));
  EXPECT_EQ(kTaskStatusOk, reply.status);
  EXPECT_EQ(tasks_.content_.size(), reply.filesize);
  ExpectSameRequest(ok_req, reply);
  unsigned char header[hotpush::kFileHeaderSize];
  hotpush::EncodeFileHeader("/v/a.mp4", header);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(header), sizeof(header)) + tasks_.content_ ==
              test::ReadFile(path));
  EXPECT_TRUE(capture_.Contains("download file /v/a.mp4 by p2p ok, filesize: 70000"));

  // A failed task, and a URL without a keyid: -1, size 0, no file.
  struct Failure {
    const char* url;
    int task_status;
  };
  for (const Failure& f : {Failure{"http://cdn/v/b.mp4", 5}, Failure{"no-keyid", 3}}) {
    SCOPED_TRACE(f.url);
    tasks_.status_ = f.task_status;
    const TASK_INFO req = Request(f.url, dir_ + "/b.tmp");
    ASSERT_TRUE(Exchange(req, &reply));
    EXPECT_EQ(kTaskStatusFailed, reply.status);
    EXPECT_EQ(0u, reply.filesize);
    ExpectSameRequest(req, reply);
    EXPECT_FALSE(test::Exists(dir_ + "/b.tmp"));
  }
  EXPECT_TRUE(capture_.Contains("get url keyid failed !!! url: no-keyid"));
  EXPECT_EQ(2, tasks_.runs);  // the URL without a keyid never became a task
  EXPECT_EQ("http://cdn/v/b.mp4", tasks_.last_url);

  // The server goes away: the child ends.
  close(fds_[1]);
  fds_[1] = -1;
  child_.join();
  EXPECT_TRUE(ended_);
}

TEST_F(ChildLoopTest, ABadRecordEndsTheChildWithoutAReply) {
  struct Case {
    const char* name;
    size_t bytes;
    uint32_t magic;
    const char* log;
  };
  const Case cases[] = {
      {"short record, then the pair closes", 543, kTaskInfoMagic,
       "recv error !!! received: 543, sizeof(TASK_INFO): 544"},
      {"wrong marker", 544, 0, "task_info check failed !!!"},
      {"the pair closes", 0, kTaskInfoMagic, "recv error !!! received: 0, sizeof(TASK_INFO): 544"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    TASK_INFO req = Request("http://cdn/v/a.mp4", dir_ + "/a.tmp");
    req.magic = c.magic;
    ASSERT_EQ(static_cast<ssize_t>(c.bytes), write(fds[1], &req, c.bytes));
    if (c.bytes < sizeof(req)) shutdown(fds[1], SHUT_WR);
    VantorClient client(&exit_, fds[0]);
    client.SetTasks(&tasks_);
    EXPECT_EQ(0, client.Run());
    EXPECT_TRUE(capture_.Contains(c.log));
    struct pollfd pfd = {fds[1], POLLIN, 0};
    EXPECT_EQ(0, poll(&pfd, 1, 0)) << "a reply was written";
    close(fds[0]);
    close(fds[1]);
  }
  EXPECT_EQ(0, tasks_.runs);
}

TEST_F(ChildLoopTest, StopEndsTheWaitAndTheFetch) {
  // While idle.
  StartChild();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  exit_ = true;
  child_.join();
  EXPECT_TRUE(ended_);

  // During a fetch that never ends by itself: the request gets -1.
  exit_ = false;
  ended_ = false;
  tasks_.status_ = 2;
  StartChild();
  const TASK_INFO req = Request("http://cdn/v/c.mp4", dir_ + "/c.tmp");
  ASSERT_EQ(static_cast<ssize_t>(sizeof(req)), write(fds_[1], &req, sizeof(req)));
  while (tasks_.runs == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  exit_ = true;
  TASK_INFO reply;
  ASSERT_EQ(static_cast<ssize_t>(sizeof(reply)), read(fds_[1], &reply, sizeof(reply)));
  EXPECT_EQ(kTaskStatusFailed, reply.status);
  ExpectSameRequest(req, reply);
  child_.join();
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(capture_.Contains("p2p download abandoned !!! reason: stop requested"));
}

// What the record allows: a request taken up after its deadline, one with
// no room, a size above its room, and a name someone else's file already
// holds are answered -1 without writing or removing anything.
TEST_F(ChildLoopTest, RequestsAreFetchedOnlyWithinTheirDeadlineRoomAndOwnFile) {
  StartChild();
  struct Case {
    const char* name;
    std::function<void(TASK_INFO&)> edit;
    const char* existing;  // content already at the path, or null
    int runs;              // tasks the request starts
    const char* log;
  };
  const Case cases[] = {
      {"past its deadline",
       [](TASK_INFO& r) { r.deadline_ms = static_cast<uint32_t>(base::time::GetUpTimeMS() - 1); }, nullptr, 0,
       "is past its deadline by "},
      {"no room", [](TASK_INFO& r) { r.filesize = 0; }, nullptr, 0, "has no room, not started !!!"},
      {"size above the room", [](TASK_INFO& r) { r.filesize = 69999; }, nullptr, 1,
       "filesize is not acceptable !!! filesize: 70000"},
      {"the name is taken", [](TASK_INFO&) {}, "the node's own bytes", 1, "create file("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    const int runs = tasks_.runs;
    const std::string path = dir_ + "/d.p2p7.tmp";
    if (c.existing != nullptr) {
      FILE* f = std::fopen(path.c_str(), "wb");
      ASSERT_NE(nullptr, f);
      std::fputs(c.existing, f);
      std::fclose(f);
    }
    TASK_INFO req = Request("http://cdn/v/d.mp4", path);
    c.edit(req);
    TASK_INFO reply;
    ASSERT_TRUE(Exchange(req, &reply));
    EXPECT_EQ(kTaskStatusFailed, reply.status);
    EXPECT_EQ(0u, reply.filesize);
    ExpectSameRequest(req, reply);
    EXPECT_EQ(c.runs, tasks_.runs - runs);
    EXPECT_TRUE(capture_.Contains(c.log)) << c.log;
    if (c.existing != nullptr) {
      EXPECT_EQ(c.existing, test::ReadFile(path));
      unlink(path.c_str());
    } else {
      EXPECT_FALSE(test::Exists(path));
    }
  }
}

// A fetch that never ends by itself is ended by a cancel of its own request
// (one for another request is dropped) or by its deadline, and is answered
// -1 with its file removed; the child then serves the next request.
TEST_F(ChildLoopTest, CancelOrDeadlineEndsARunningFetch) {
  tasks_.status_ = 2;
  tasks_.size_on_run_ = true;
  StartChild();
  const std::string path = dir_ + "/e.p2p1.tmp";
  struct Case {
    const char* name;
    int deadline_ms;
    bool cancel;
    const char* reason;
  };
  const Case cases[] = {
      {"cancel", 60000, true, "cancelled"},
      {"deadline", 1500, false, "time limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture_.Clear();
    const int runs = tasks_.runs;
    TASK_INFO req = Request("http://cdn/v/e.mp4", path);
    req.deadline_ms = static_cast<uint32_t>(base::time::GetUpTimeMS() + c.deadline_ms);
    ASSERT_EQ(static_cast<ssize_t>(sizeof(req)), write(fds_[1], &req, sizeof(req)));
    while (tasks_.runs == runs || !test::Exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint64_t sent_at = base::time::GetUpTimeMS();
    if (c.cancel) {
      TASK_INFO other = req;
      other.status = kTaskStatusCancel;
      other.request_id = req.request_id + 100;
      ASSERT_EQ(static_cast<ssize_t>(sizeof(other)), write(fds_[1], &other, sizeof(other)));
      TASK_INFO cancel = req;
      cancel.status = kTaskStatusCancel;
      ASSERT_EQ(static_cast<ssize_t>(sizeof(cancel)), write(fds_[1], &cancel, sizeof(cancel)));
    }
    TASK_INFO reply;
    ASSERT_TRUE(ReadReply(&reply));
    EXPECT_EQ(kTaskStatusFailed, reply.status);
    ExpectSameRequest(req, reply);
    EXPECT_LT(base::time::GetUpTimeMS() - sent_at, 3000u);
    EXPECT_FALSE(test::Exists(path));
    EXPECT_TRUE(capture_.Contains(std::string("p2p download abandoned !!! reason: ") + c.reason)) << capture_.All();
    EXPECT_EQ(c.cancel, capture_.Contains("cancel of request " + std::to_string(req.request_id + 100) +
                                          ", which is not running, dropped"));
  }
  // Still serving.
  tasks_.status_ = hotpush::IP2PTasks::kStatusDone;
  TASK_INFO reply;
  ASSERT_TRUE(Exchange(Request("http://cdn/v/f.mp4", dir_ + "/f.p2p3.tmp"), &reply));
  EXPECT_EQ(kTaskStatusOk, reply.status);
}

}  // namespace
}  // namespace vantor
