// The hotpush cycle on the manager, driven by hand on the test's thread: the
// hourly gate, hot files fetched through a download child played by the test
// on a socket pair (so the fetch needs no network), the accounting around
// fetches, and the hand-off records themselves.
#include "hotpush/hotpush_manager.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/task_info.h"
#include "global/global.h"
#include "hotpush/hotpush_file.h"
#include "store_test_util.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Exists;
using testutil::Header;
using testutil::LogCapture;
using testutil::Pattern;
using testutil::WriteRaw;

TEST(HotpushGate, WaitAfterTheLastAnswer) {
  const int64_t now = 1700000000;
  struct Case {
    int64_t last;
    int64_t wait;
  };
  for (const Case& c : {Case{0, 0}, Case{now - 1200, 2410}, Case{now - 3599, 11}, Case{now - 3600, 0},
                        Case{now, 3610}, Case{now + 10, 3610}, Case{now + 1000000000000ll, 3610},
                        Case{INT64_MIN, 0}, Case{INT64_MAX, 3610}}) {
    SCOPED_TRACE(testing::Message() << "last answer " << c.last);
    EXPECT_EQ(c.wait, HotpushManager::HotpushWaitSeconds(now, c.last));
  }
}

// Writes one whole record to fd.
void WriteRecord(int fd, const TASK_INFO& r) {
  ASSERT_EQ(static_cast<ssize_t>(sizeof(r)), write(fd, &r, sizeof(r)));
}

// The download child's end of a socket pair. Serve runs a script on its own
// thread once the first request has arrived.
class FakeChild {
 public:
  FakeChild() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_)); }
  ~FakeChild() {
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  int server_fd() const { return fds_[1]; }
  int child_fd() const { return fds_[0]; }
  void Serve(std::function<void(int fd, TASK_INFO req)> script) {
    thread_ = std::thread([this, script] {
      TASK_INFO req;
      size_t got = 0;
      while (got < sizeof(req)) {
        const ssize_t n = read(fds_[0], reinterpret_cast<char*>(&req) + got, sizeof(req) - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      ++requests;
      script(fds_[0], req);
    });
  }
  // True when a request is waiting unread at the child's end.
  bool RequestWaiting() {
    pollfd p = {fds_[0], POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  void CloseChildEnd() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  // Ends a script still waiting for a request (the node's end writes no
  // more) and waits for its thread, so the test may go on alone.
  void Finish() {
    shutdown(fds_[1], SHUT_WR);
    if (thread_.joinable()) thread_.join();
  }
  std::atomic<int> requests{0};

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

// Reads one whole record from fd; false at the end of the stream.
bool ReadRecord(int fd, TASK_INFO* r) {
  size_t got = 0;
  while (got < sizeof(*r)) {
    const ssize_t n = read(fd, reinterpret_cast<char*>(r) + got, sizeof(*r) - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The child's work for a good fetch: the file at the request's path, then
// the reply with its size.
void WriteFileAndReply(int fd, TASK_INFO req, const std::string& keyid, size_t size) {
  WriteRaw(req.path, Header(keyid) + Pattern(size));
  req.status = kTaskStatusOk;
  req.filesize = size;
  WriteRecord(fd, req);
}

class CycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cache_ = tmp_.path() + "/cache";
    ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
    ASSERT_EQ(0, chdir(tmp_.path().c_str()));  // the state file is written to the working directory
    global::ResetForTest();
    LogCapture::Start();
    mgr_.SetCachePath(cache_);
    mgr_.SetMaxCacheSize(1ull << 30);
    ASSERT_TRUE(utility::CreateDirectory(cache_.c_str()));  // data directories come with the files
  }
  void TearDown() override {
    LogCapture::Stop();
    global::ResetForTest();
    (void)!chdir(old_cwd_);
  }
  std::string PathOf(const std::string& keyid) { return HotpushManager::GetSavePath(cache_, keyid); }
  // P2P fetches only, through child.
  void UseChild(FakeChild& child) {
    global::HotpushMode = global::HotpushModeP2P;
    global::NotifyFd = child.server_fd();
  }

  testutil::TempDir tmp_;
  std::string cache_;
  char old_cwd_[4096];
  HotpushManager mgr_;
};

TEST_F(CycleTest, HourlyStepAsksOnlyOnceTheHourIsOverAndTheCacheHasRoom) {
  const time_t now = 1700000000;
  global::HotpushTimestamp = now - 1200;
  EXPECT_EQ(2410, mgr_.HotpushStep(now));
  EXPECT_TRUE(LogCapture::Contains("hotpush will start in 2410 secs"));
  EXPECT_FALSE(LogCapture::Contains("start to get hotpush file"));
  EXPECT_EQ(HotpushClient::Status_Idle, mgr_.GetHotpushClient()->GetStatus());

  global::HotpushTimestamp = 0;
  EXPECT_EQ(3600, mgr_.HotpushStep(now));
  EXPECT_TRUE(LogCapture::Contains("start to get hotpush file, total_cache_size: "));
  EXPECT_TRUE(LogCapture::Contains("hotpush will start in 3600 secs"));
  EXPECT_EQ(HotpushClient::Status_Resolving, mgr_.GetHotpushClient()->GetStatus());

  // A full cache asks nothing but keeps the cycle going.
  HotpushManager full;
  full.SetMaxCacheSize(0);
  LogCapture::Clear();
  EXPECT_EQ(3600, full.HotpushStep(now));
  EXPECT_FALSE(LogCapture::Contains("start to get hotpush file"));
  EXPECT_EQ(HotpushClient::Status_Idle, full.GetHotpushClient()->GetStatus());
}

TEST_F(CycleTest, ASavedTimeAheadOfTheClockCountsAsNowAndTheRequestComesOneCycleLater) {
  const time_t now = 1700000000;
  global::HotpushTimestamp = now + 365 * 24 * 3600;  // saved by a clock a year ahead
  EXPECT_EQ(3610, mgr_.HotpushStep(now));
  EXPECT_TRUE(LogCapture::Contains("is ahead of the clock"));
  EXPECT_EQ(now, global::HotpushTimestamp.load());
  EXPECT_EQ(HotpushClient::Status_Idle, mgr_.GetHotpushClient()->GetStatus());
  // One cycle later, on a clock that never reached the saved time.
  EXPECT_EQ(3600, mgr_.HotpushStep(now + 3610));
  EXPECT_EQ(HotpushClient::Status_Resolving, mgr_.GetHotpushClient()->GetStatus());
}

base::time::tick_t g_tick = 0;
base::time::tick_t TestTick() { return g_tick; }

TEST_F(CycleTest, StartLoadsReportsAsksAndEvictsTenSecondsLater) {
  const std::string path = PathOf("/old");
  WriteRaw(path, Header("/old") + Pattern(100));
  mgr_.SetMaxCacheSize(100);  // full: no request, and the idle file is evicted
  global::HotpushTimestamp = time(nullptr) - 1200;
  g_tick = 1000000;
  mgr_.SetClockForTest(&TestTick);

  mgr_.OnStart();
  const int loaded = LogCapture::IndexOf("total files: 1");
  const int reported = LogCapture::IndexOf("report all file, count: 1");
  const int step = LogCapture::IndexOf("hotpush will start in ");
  EXPECT_TRUE(loaded >= 0 && loaded < reported && reported < step) << LogCapture::All();
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  // Last read two hours ago (set after the load, which reads the header).
  struct timespec times[2] = {{time(nullptr) - 7200, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));

  g_tick += 9999;
  mgr_.RunDueTasksForTest();
  EXPECT_TRUE(mgr_.HasCachedFile("/old"));
  g_tick += 1;
  mgr_.RunDueTasksForTest();
  EXPECT_FALSE(mgr_.HasCachedFile("/old"));
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(LogCapture::Contains("delete no upload file(/old), last_upload_time: "));

  // The hourly step comes back once the wait it computed is over (the
  // hour since the last answer, on the wall clock, plus 10 s).
  const int steps = LogCapture::Count("hotpush will start in ");
  g_tick += 2390 * 1000;  // 10 s are gone already; a second or two of slack for the wall clock
  mgr_.RunDueTasksForTest();
  EXPECT_EQ(steps, LogCapture::Count("hotpush will start in "));
  EXPECT_FALSE(LogCapture::Contains("start to get hotpush file"));
  global::HotpushTimestamp = 0;  // as if the hour were over by the wall clock too
  g_tick += 30 * 1000;
  mgr_.RunDueTasksForTest();
  EXPECT_TRUE(LogCapture::Contains("start to get hotpush file, total_cache_size: "));
  EXPECT_EQ(1, LogCapture::Count("hotpush will start in 3600 secs"));
  EXPECT_EQ(HotpushClient::Status_Resolving, mgr_.GetHotpushClient()->GetStatus());
}

TEST_F(CycleTest, HotFileFetchedThroughTheChildIsMovedInPlaceAndCounted) {
  FakeChild child;
  UseChild(child);
  child.Serve([](int fd, TASK_INFO req) { WriteFileAndReply(fd, req, "/v/a.mp4", 1000); });
  mgr_.AddFile("http://cdn/v/a.mp4?sig=1");
  EXPECT_EQ(1, child.requests.load());
  uint64_t size = 0;
  EXPECT_TRUE(mgr_.HasCachedFile("/v/a.mp4", &size));
  EXPECT_EQ(1000u, size);
  EXPECT_EQ(1000u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  EXPECT_EQ(1020u, HotpushManager::GetFileSize(PathOf("/v/a.mp4"), true));
  EXPECT_FALSE(Exists(PathOf("/v/a.mp4") + ".tmp"));
  EXPECT_TRUE(LogCapture::Contains("download file /v/a.mp4 by p2p ok, filesize: "));
  EXPECT_TRUE(LogCapture::Contains("download file /v/a.mp4 ok, total_cache_size: "));

  // Listed again: cached, nothing asked of the child.
  mgr_.AddFile("http://other/v/a.mp4");
  EXPECT_TRUE(LogCapture::Contains("file http://other/v/a.mp4 is cached"));
  EXPECT_FALSE(child.RequestWaiting());
  EXPECT_EQ(1000u, mgr_.GetTotalCacheSize());
}

TEST_F(CycleTest, FailedFetchLeavesNoFileAndNoCountAndIsReplacedNextTime) {
  struct Case {
    const char* name;
    std::function<void(int, TASK_INFO)> child;
  };
  const std::vector<Case> cases = {
      {"child fails",
       [](int fd, TASK_INFO req) {
         req.status = kTaskStatusFailed;
         WriteRecord(fd, req);
       }},
      {"file shorter than reported",
       [](int fd, TASK_INFO req) {
         WriteRaw(req.path, Header("/v/b.mp4") + Pattern(900));
         req.status = kTaskStatusOk;
         req.filesize = 1000;
         WriteRecord(fd, req);
       }},
      {"file of another keyid", [](int fd, TASK_INFO req) { WriteFileAndReply(fd, req, "/v/other.mp4", 1000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Clear();
    FakeChild child;
    UseChild(child);
    child.Serve(c.child);
    mgr_.AddFile("http://cdn/v/b.mp4");
    EXPECT_FALSE(mgr_.HasCachedFile("/v/b.mp4"));
    EXPECT_EQ(0u, mgr_.GetTotalCacheSize());
    EXPECT_EQ(0u, mgr_.GetTotalFiles());
    EXPECT_FALSE(Exists(PathOf("/v/b.mp4") + ".tmp"));
    EXPECT_FALSE(Exists(PathOf("/v/b.mp4")));
    EXPECT_TRUE(LogCapture::Contains("download file /v/b.mp4 by p2p failed !!!"));
  }
  // The failed record is replaced when the file is listed again.
  FakeChild child;
  UseChild(child);
  child.Serve([](int fd, TASK_INFO req) { WriteFileAndReply(fd, req, "/v/b.mp4", 1000); });
  mgr_.AddFile("http://cdn/v/b.mp4");
  EXPECT_TRUE(LogCapture::Contains("file http://cdn/v/b.mp4 is in cache_map, but status = 3, detete it"));
  EXPECT_TRUE(mgr_.HasCachedFile("/v/b.mp4"));
  EXPECT_EQ(1000u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
}

TEST_F(CycleTest, HotFilesRefusedBeforeAnyFetch) {
  FakeChild child;
  UseChild(child);
  struct Case {
    std::string url;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "url is not http or https, refused !!! url: file:///etc/passwd"},
      {"gopher://127.0.0.1:6379/x", "url is not http or https, refused !!! url: gopher://127.0.0.1:6379/x"},
      {"dict://h/x", "url is not http or https, refused"},
      {"no-scheme", "get url keyid failed !!! url: no-scheme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    mgr_.AddFile(c.url);
    EXPECT_TRUE(LogCapture::Contains(c.line));
  }
  // No room in the cache, then no room on the disk.
  mgr_.SetMaxCacheSize(0);
  mgr_.AddFile("http://cdn/v/c.mp4");
  EXPECT_TRUE(LogCapture::Contains("can not download file http://cdn/v/c.mp4, total_cache_size("));
  mgr_.SetMaxCacheSize(1ull << 30);
  mgr_.SetDiskReserveForTest(UINT64_MAX);
  mgr_.AddFile("http://cdn/v/c.mp4");
  EXPECT_TRUE(LogCapture::Contains("disk is nearly full, file http://cdn/v/c.mp4 not fetched !!!"));

  EXPECT_FALSE(child.RequestWaiting());
  EXPECT_EQ(0u, mgr_.GetTotalFiles());
  EXPECT_EQ(nullptr, mgr_.GetCacheFile("/v/c.mp4"));
  EXPECT_EQ(nullptr, mgr_.GetCacheFile("/etc/passwd"));
}

TEST_F(CycleTest, CoolFileIsOnlyLogged) {
  const std::string path = PathOf("/v/d.mp4");
  WriteRaw(path, Header("/v/d.mp4") + Pattern(10));
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  mgr_.DelFile("http://cdn/v/d.mp4");
  EXPECT_TRUE(LogCapture::Contains("delete url http://cdn/v/d.mp4"));
  EXPECT_TRUE(mgr_.HasCachedFile("/v/d.mp4"));
  EXPECT_TRUE(Exists(path));
}

TEST_F(CycleTest, ModeDecidesTheFetcher) {
  // P2P only without a child: nothing to fetch with.
  global::HotpushMode = global::HotpushModeP2P;
  global::NotifyFd = -1;
  uint64_t size = 0;
  EXPECT_EQ(-1, mgr_.Download("/v/e.mp4", "http://cdn/v/e.mp4", PathOf("/v/e.mp4") + ".tmp", &size));
  // HTTP only never asks the child, even when one runs.
  FakeChild child;
  global::HotpushMode = global::HotpushModeHTTP;
  global::NotifyFd = child.server_fd();
  EXPECT_NE(0, mgr_.Download("/v/e.mp4", "file:///etc/passwd", PathOf("/v/e.mp4") + ".tmp", &size));
  EXPECT_FALSE(child.RequestWaiting());
  EXPECT_FALSE(Exists(PathOf("/v/e.mp4") + ".tmp"));
}

TEST_F(CycleTest, FailedFetchRecordDroppedByEvictionWithoutUncounting) {
  const std::string path = PathOf("/a");
  WriteRaw(path, Header("/a") + Pattern(100));
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  global::HotpushMode = global::HotpushModeP2P;  // and no child: the fetch fails
  mgr_.AddFile("http://cdn/z");
  ASSERT_NE(nullptr, mgr_.GetCacheFile("/z"));
  EXPECT_EQ(CacheStatus_Error, mgr_.GetCacheFile("/z")->status);
  mgr_.SetMaxCacheSize(1);
  EXPECT_EQ(1, mgr_.EvictNouploadFiles(time(nullptr)));  // /a was just written: it stays
  EXPECT_EQ(nullptr, mgr_.GetCacheFile("/z"));
  EXPECT_TRUE(mgr_.HasCachedFile("/a"));
  EXPECT_EQ(100u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
}

// ---------------------------------------------------------------------------
// The P2P task's callbacks writing a file

TEST_F(CycleTest, P2PRangesLandAtTheirContentOffsets) {
  const std::string path = tmp_.path() + "/p2p.tmp";
  const std::string content = Pattern(200000, 9);
  {
    HotpushFile file("/v/p.mp4", "http://cdn/v/p.mp4", path);
    // Data before any size report has nowhere to go.
    EXPECT_EQ(0, HotpushFile::OnP2PRecvData(&file, 0, content.data(), 10, 0));
    EXPECT_FALSE(Exists(path));
    ASSERT_EQ(0, HotpushFile::OnP2PFilesize(&file, content.size()));
    EXPECT_EQ(0, HotpushFile::OnP2PFilesize(&file, content.size()));
    EXPECT_EQ(-1, HotpushFile::OnP2PFilesize(&file, content.size() - 1));
    EXPECT_TRUE(LogCapture::Contains("filesize is not match !!! _this->filesize_(200000) != filesize(199999)"));
    // Out of order, from several peers; one range past the size is refused.
    EXPECT_EQ(68928, HotpushFile::OnP2PRecvData(&file, 131072, content.data() + 131072, 68928, 0));
    EXPECT_EQ(-1, HotpushFile::OnP2PRecvData(&file, 199990, content.data(), 11, 0));
    EXPECT_EQ(-1, HotpushFile::OnP2PRecvData(&file, UINT64_MAX, content.data(), 2, 0));
    EXPECT_EQ(131072, HotpushFile::OnP2PRecvData(&file, 0, content.data(), 131072, 0));
    EXPECT_EQ(0, HotpushFile::OnP2PError(&file, 5, "no peer"));
    EXPECT_EQ(200000u, file.GetFileSize());
  }
  std::string bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) bytes.append(buf, n);
  std::fclose(f);
  EXPECT_TRUE(bytes == Header("/v/p.mp4") + content);
  EXPECT_TRUE(LogCapture::Contains("[http://cdn/v/p.mp4] donwload finish, received_: 200000, filesize_: 200000"));
}

// ---------------------------------------------------------------------------
// The hand-off records

TEST_F(CycleTest, ChildReplyIsReadWholeAndMustMatchTheRequest) {
  const std::string url = "http://cdn/v/f.mp4";
  const std::string path = PathOf("/v/f.mp4") + ".tmp";
  struct Case {
    const char* name;
    std::function<void(int, TASK_INFO)> child;
    int rc;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"good reply", [](int fd, TASK_INFO req) { WriteFileAndReply(fd, req, "/v/f.mp4", 64); }, 0,
       "download file /v/f.mp4 by p2p ok, filesize: 64"},
      {"stale reply of another request first",
       [](int fd, TASK_INFO req) {
         TASK_INFO stale;
         std::strcpy(stale.url, "http://cdn/v/old.mp4");
         stale.status = kTaskStatusOk;
         WriteRecord(fd, stale);
         WriteFileAndReply(fd, req, "/v/f.mp4", 64);
       },
       0, "discard a reply of another request !!! magic: "},
      {"reply without the marker first",
       [](int fd, TASK_INFO req) {
         TASK_INFO bad = req;
         bad.magic = 0;
         WriteRecord(fd, bad);
         WriteFileAndReply(fd, req, "/v/f.mp4", 64);
       },
       0, "discard a reply of another request !!! magic: 0"},
      {"reply in two pieces",
       [](int fd, TASK_INFO req) {
         WriteRaw(req.path, Header("/v/f.mp4") + Pattern(64));
         req.status = kTaskStatusOk;
         req.filesize = 64;
         ASSERT_EQ(100, write(fd, &req, 100));
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         ASSERT_EQ(444, write(fd, reinterpret_cast<char*>(&req) + 100, 444));
       },
       0, "download file /v/f.mp4 by p2p ok, filesize: 64"},
      {"failure reply",
       [](int fd, TASK_INFO req) {
         req.status = kTaskStatusFailed;
         WriteRecord(fd, req);
       },
       -1, "task /v/f.mp4 download error !!! status: -1"},
      {"half a reply, then the child ends",
       [](int fd, TASK_INFO req) { ASSERT_EQ(300, write(fd, &req, 300)); }, -1, "read fd("},
      {"no reply at all", [](int, TASK_INFO) {}, -1, "reply timeout !!!"},
  };
  mgr_.SetP2PReplyTimeoutForTest(300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Clear();
    FakeChild child;
    child.Serve([&child, &c](int fd, TASK_INFO req) {
      EXPECT_TRUE(req.CheckOK());
      EXPECT_EQ(0, req.status);
      c.child(fd, req);
      // Ending with a hang-up, except where the wait itself must expire.
      if (std::string(c.name) != "no reply at all") child.CloseChildEnd();
    });
    uint64_t size = 0;
    EXPECT_EQ(c.rc, mgr_.DownloadByP2P(child.server_fd(), "/v/f.mp4", url, path, size));
    EXPECT_EQ(c.rc == 0 ? 64u : 0u, size);
    EXPECT_TRUE(LogCapture::Contains(c.line)) << LogCapture::All();
  }
  // A path the record cannot hold whole is never handed off.
  FakeChild child;
  uint64_t size = 0;
  EXPECT_EQ(-1, mgr_.DownloadByP2P(child.server_fd(), "/k", url, std::string(300, 'p'), size));
  EXPECT_FALSE(child.RequestWaiting());
}

// A child that answers only after the node stopped waiting: the node
// cancels, hands nothing more to it until it has answered, never takes the
// late file (which has a name of its own, not the node's), removes it with
// the late answer, and the next request gets a new name.
TEST_F(CycleTest, LateChildNeverSharesAFileAndNothingQueuesBehindIt) {
  FakeChild child;
  UseChild(child);
  mgr_.SetP2PReplyTimeoutForTest(300);
  std::atomic<bool> release{false};
  std::atomic<bool> replied{false};
  TASK_INFO first;
  TASK_INFO cancel;
  TASK_INFO second;
  child.Serve([&](int fd, TASK_INFO req) {
    first = req;
    ASSERT_TRUE(ReadRecord(fd, &cancel));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // What a late child wrote before: a file of zeros at the named path.
    WriteRaw(req.path, Header("/v/h1.mp4") + std::string(1000, '\0'));
    req.status = kTaskStatusOk;
    req.filesize = 1000;
    WriteRecord(fd, req);
    replied = true;
    ASSERT_TRUE(ReadRecord(fd, &second));
    WriteFileAndReply(fd, second, "/v/h1.mp4", 1000);
  });
  mgr_.AddFile("http://cdn/v/h1.mp4");
  EXPECT_FALSE(mgr_.HasCachedFile("/v/h1.mp4"));
  EXPECT_TRUE(LogCapture::Contains("request 1 unanswered, cancel sent")) << LogCapture::All();
  mgr_.AddFile("http://cdn/v/h2.mp4");
  EXPECT_TRUE(LogCapture::Contains("download child busy or gone, file /v/h2.mp4 not handed off !!!"));
  EXPECT_EQ(1, child.requests.load());

  release = true;
  while (!replied) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  mgr_.AddFile("http://cdn/v/h1.mp4");
  EXPECT_TRUE(LogCapture::Contains("late reply of request 1 discarded, status: 2"));
  uint64_t size = 0;
  EXPECT_TRUE(mgr_.HasCachedFile("/v/h1.mp4", &size));
  EXPECT_EQ(1000u, size);
  EXPECT_TRUE(vantor::test::ReadFile(PathOf("/v/h1.mp4")) == Header("/v/h1.mp4") + Pattern(1000));
  EXPECT_EQ(1000u, mgr_.GetTotalCacheSize());

  EXPECT_EQ(kTaskStatusCancel, cancel.status);
  EXPECT_EQ(first.request_id, cancel.request_id);
  EXPECT_NE(first.request_id, second.request_id);
  const std::string node_tmp = PathOf("/v/h1.mp4") + ".tmp";
  EXPECT_NE(node_tmp, std::string(first.path));
  EXPECT_NE(std::string(first.path), std::string(second.path));
  EXPECT_FALSE(Exists(first.path));
  EXPECT_FALSE(Exists(second.path));
  EXPECT_FALSE(Exists(node_tmp));
}

// A child that is alive but reads nothing: one request and its cancel reach
// it, every later fetch goes on without it, and a write to a pair with no
// room ends at the deadline instead of blocking the manager.
TEST_F(CycleTest, AChildThatDoesNotReadNeverBlocksTheManager) {
  FakeChild child;
  UseChild(child);
  mgr_.SetP2PReplyTimeoutForTest(300);
  for (int i = 0; i < 50; ++i) mgr_.AddFile("http://cdn/v/n" + std::to_string(i) + ".mp4");
  int unread = 0;
  ASSERT_EQ(0, ioctl(child.child_fd(), FIONREAD, &unread));
  EXPECT_EQ(static_cast<int>(2 * sizeof(TASK_INFO)), unread);
  EXPECT_EQ(49, LogCapture::Count("not handed off !!!"));

  FakeChild full;
  const int flags = fcntl(full.server_fd(), F_GETFL);
  ASSERT_EQ(0, fcntl(full.server_fd(), F_SETFL, flags | O_NONBLOCK));
  const std::string junk(4096, 'j');
  while (write(full.server_fd(), junk.data(), junk.size()) > 0) {
  }
  ASSERT_EQ(0, fcntl(full.server_fd(), F_SETFL, flags));
  uint64_t size = 0;
  EXPECT_EQ(-1, mgr_.DownloadByP2P(full.server_fd(), "/v/w.mp4", "http://cdn/v/w.mp4", PathOf("/v/w.mp4") + ".tmp",
                                   size));
  EXPECT_TRUE(LogCapture::Contains("write fd(" + std::to_string(full.server_fd()) + ") timeout !!!"));
}

// The request carries the most the child may write: the disk's free space
// less the reserve, and the cache's room; with no room nothing is handed
// off, and a reply above the limit is not taken.
TEST_F(CycleTest, RequestCarriesTheRoomAndALargerReplyIsRefused) {
  mgr_.SetMaxCacheSize(5000);
  struct Case {
    const char* name;
    uint64_t reserve;
    size_t reply_size;  // what the child claims and writes
    bool requested;
    const char* log;
  };
  const Case cases[] = {
      {"within the room", 4ull << 20, 5000, true, "download file /v/r.mp4 by p2p ok, filesize: 5000"},
      {"above the room", 4ull << 20, 5001, true, "reply does not match its file !!! filesize: 5001, limit: 5000"},
      {"disk at its reserve", UINT64_MAX, 0, false, "no room for task /v/r.mp4, not handed off !!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Clear();
    mgr_.SetDiskReserveForTest(c.reserve);
    FakeChild child;
    uint64_t limit = 0;
    child.Serve([&](int fd, TASK_INFO req) {
      limit = req.filesize;
      WriteFileAndReply(fd, req, "/v/r.mp4", c.reply_size);
    });
    uint64_t size = 0;
    const int rc = mgr_.DownloadByP2P(child.server_fd(), "/v/r.mp4", "http://cdn/v/r.mp4", PathOf("/v/r.mp4") + ".tmp",
                                      size);
    child.Finish();
    EXPECT_EQ(c.requested && c.reply_size <= 5000 ? 0 : -1, rc);
    EXPECT_TRUE(LogCapture::Contains(c.log)) << LogCapture::All();
    if (c.requested) {
      EXPECT_EQ(5000u, limit);
    } else {
      EXPECT_EQ(0, child.requests.load());
    }
    unlink((PathOf("/v/r.mp4") + ".tmp").c_str());
  }
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
