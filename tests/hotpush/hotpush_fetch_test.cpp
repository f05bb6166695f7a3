// Hot files fetched over HTTP from a real nginx on loopback: the outcomes of
// one fetch (complete file, error status, no length, redirects, refused
// schemes, slow origin, full disk), and the manager's hot-file path around
// it (file moved into place and counted, failures leaving neither a file nor
// a count, HTTP after a failed P2P hand-off).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/task_info.h"
#include "global/global.h"
#include "hotpush/hotpush_file.h"
#include "hotpush/hotpush_manager.h"
#include "store_test_util.h"
#include "testutil/nginx.h"
#include "tracker/tracker_server.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Exists;
using testutil::Header;
using testutil::LogCapture;

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ("", origin_.Start());
    content_ = origin_.PutGeneratedFile("v/a.mp4", 150000, 3);
    ASSERT_EQ(150000u, content_.size());
    ASSERT_TRUE(origin_.PutFile("v/empty.mp4", ""));
    ASSERT_NE(nullptr, getcwd(old_cwd_, sizeof(old_cwd_)));
    ASSERT_EQ(0, chdir(tmp_.path().c_str()));  // the state file is written to the working directory
    global::ResetForTest();
    LogCapture::Start();
  }
  void TearDown() override {
    LogCapture::Stop();
    if (!tmpfs_.empty()) umount2(tmpfs_.c_str(), MNT_DETACH);
    global::ResetForTest();
    (void)!chdir(old_cwd_);
  }
  // A small file system of its own at dir, in a mount namespace of this
  // process; false (the test skips) where that cannot be had.
  bool MountTmpfs(const std::string& dir, const char* size) {
    if (!utility::CreateDirectory(dir.c_str())) return false;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    const std::string opts = std::string("size=") + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) return false;
    tmpfs_ = dir;
    return true;
  }

  testutil::TempDir tmp_;
  test::NginxOrigin origin_;
  std::string content_;
  std::string tmpfs_;
  char old_cwd_[4096];
};

TEST_F(FetchTest, OneFetchKeepsOnlyACompleteFile) {
  struct Case {
    const char* path;
    int rc;
  };
  const Case cases[] = {
      {"/files/v/a.mp4", 0},
      {"/redirect/v/a.mp4", 0},
      {"/missing", HotpushFile::kErrHttpStatus},
      {"/chunked/v/a.mp4", HotpushFile::kErrLength},
      // 200 with Content-Length: 0 has nothing to cache.
      {"/files/v/empty.mp4", HotpushFile::kErrEmpty},
      // A redirect may not leave http(s): libcurl refuses the file:// target.
      {"/redirect-file", CURLE_UNSUPPORTED_PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string out = tmp_.path() + "/out.tmp";
    HotpushFile file("/v/a.mp4", origin_.Url(c.path), out);
    EXPECT_EQ(c.rc, file.CurlDownload());
    if (c.rc == 0) {
      EXPECT_EQ(content_.size(), file.GetFileSize());
      EXPECT_TRUE(Header("/v/a.mp4") + content_ == test::ReadFile(out));
    } else {
      EXPECT_FALSE(Exists(out));
      EXPECT_EQ(0u, file.GetFileSize());
    }
  }
  EXPECT_TRUE(LogCapture::Contains("[/v/a.mp4] http code is error !!! httpcode: 404"));
  EXPECT_TRUE(LogCapture::Contains("[/v/a.mp4] write file failed !!! content_length: 18446744073709551615, received_: 150000"));
  EXPECT_TRUE(LogCapture::Contains("[/v/a.mp4] download ok, res: 0, httpcode: 200, content_length: 150000, filesize: 150000"));
  EXPECT_TRUE(LogCapture::Contains("[/v/a.mp4] empty body, nothing to cache !!! httpcode: 200"));
}

TEST_F(FetchTest, OtherSchemesAreRefusedBeforeFetching) {
  const std::string log_before = origin_.AccessLog();
  const std::string port = std::to_string(origin_.Port());
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "FILE:///etc/passwd",
                                                         "dict://127.0.0.1:" + port + "/x", "ftp://127.0.0.1/x",
                                                         // libcurl would fetch only the part before the NUL
                                                         std::string("http://127.0.0.1:" + port + "/files/v/a.mp4") +
                                                             '\0' + "x",
                                                         "http://127.0.0.1:" + port + "/files/v/a.mp4\r\nX: 1"}) {
    SCOPED_TRACE(url);
    const std::string out = tmp_.path() + "/out.tmp";
    HotpushFile file("/etc/passwd", url, out);
    EXPECT_EQ(HotpushFile::kErrRefused, file.CurlDownload());
    EXPECT_FALSE(Exists(out));
  }
  EXPECT_EQ(log_before, origin_.AccessLog());
}

TEST_F(FetchTest, SlowOriginFailsAtTheTransferTimeout) {
  origin_.PutGeneratedFile("v/slow.mp4", 30000, 4);  // 30 s at 1 KiB/s
  const std::string out = tmp_.path() + "/out.tmp";
  HotpushFile file("/v/slow.mp4", origin_.Url("/slow/v/slow.mp4"), out);
  EXPECT_EQ(CURLE_OPERATION_TIMEDOUT, file.CurlDownload());
  EXPECT_FALSE(Exists(out));

  // A node that stops does not wait for the timeout.
  HotpushFile stopped("/v/slow.mp4", origin_.Url("/slow/v/slow.mp4"), out);
  int checks = 0;
  stopped.SetAbortCheck([](void* n) { return ++*static_cast<int*>(n) > 2; }, &checks);
  EXPECT_EQ(CURLE_ABORTED_BY_CALLBACK, stopped.CurlDownload());
  EXPECT_GT(checks, 2);
  EXPECT_FALSE(Exists(out));
}

TEST_F(FetchTest, FullDiskLeavesNoPartialFileAndNoCount) {
  const std::string root = tmp_.path() + "/small";
  if (!MountTmpfs(root, "1m")) GTEST_SKIP() << "no tmpfs in a mount namespace here";
  origin_.PutGeneratedFile("v/big.mp4", 3 << 20, 5);

  // The fetch alone runs into the end of the disk.
  HotpushFile file("/v/big.mp4", origin_.Url("/files/v/big.mp4"), root + "/big.tmp");
  EXPECT_EQ(CURLE_WRITE_ERROR, file.CurlDownload());
  EXPECT_FALSE(Exists(root + "/big.tmp"));
  EXPECT_TRUE(LogCapture::Contains("[/v/big.mp4] write file failed !!! written: "));

  // Through the manager: no partial file, nothing counted, and the space is
  // there for the next file.
  HotpushManager mgr;
  mgr.SetCachePath(root + "/cache");
  mgr.SetMaxCacheSize(1ull << 30);
  mgr.SetDiskReserveForTest(0);
  ASSERT_TRUE(utility::CreateDirectory((root + "/cache").c_str()));
  const std::string path = HotpushManager::GetSavePath(root + "/cache", "/files/v/big.mp4");
  ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(path.c_str()).c_str()));
  mgr.AddFile(origin_.Url("/files/v/big.mp4"));
  EXPECT_EQ(0u, mgr.GetTotalCacheSize());
  EXPECT_EQ(0u, mgr.GetTotalFiles());
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_FALSE(Exists(path));
  EXPECT_FALSE(mgr.HasCachedFile("/files/v/big.mp4"));

  const std::string small = HotpushManager::GetSavePath(root + "/cache", "/files/v/a.mp4");
  ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(small.c_str()).c_str()));
  mgr.AddFile(origin_.Url("/files/v/a.mp4"));
  EXPECT_TRUE(mgr.HasCachedFile("/files/v/a.mp4"));
  EXPECT_EQ(content_.size(), mgr.GetTotalCacheSize());

  // Below the reserve no fetch starts at all.
  mgr.SetDiskReserveForTest(4ull << 20);
  const int asked = origin_.RequestCount("/files/v/big.mp4");
  mgr.AddFile(origin_.Url("/files/v/big.mp4"));
  EXPECT_TRUE(LogCapture::Contains("disk is nearly full, file "));
  EXPECT_EQ(asked, origin_.RequestCount("/files/v/big.mp4"));
}

// The keyid of the origin's /files/v/a.mp4: the URL's path.
const char kKeyid[] = "/files/v/a.mp4";
const char kEmptyKeyid[] = "/files/v/empty.mp4";

class ManagerFetchTest : public FetchTest {
 protected:
  void SetUp() override {
    FetchTest::SetUp();
    cache_ = tmp_.path() + "/cache";
    mgr_.SetCachePath(cache_);
    mgr_.SetMaxCacheSize(1ull << 30);
    for (const char* keyid : {kKeyid, kEmptyKeyid, "/missing"}) {
      ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(PathOf(keyid).c_str()).c_str()));
    }
  }
  std::string PathOf(const std::string& keyid) { return HotpushManager::GetSavePath(cache_, keyid); }

  std::string cache_;
  HotpushManager mgr_;
};

TEST_F(ManagerFetchTest, HotFileOverHttpIsMovedInPlaceCountedAndServed) {
  mgr_.AddFile(origin_.Url("/files/v/a.mp4"));
  uint64_t size = 0;
  ASSERT_TRUE(mgr_.HasCachedFile(kKeyid, &size));
  EXPECT_EQ(content_.size(), size);
  EXPECT_EQ(content_.size(), mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  EXPECT_FALSE(Exists(PathOf(kKeyid) + ".tmp"));
  std::string buf(100, '\0');
  uint64_t filesize = 0;
  ASSERT_EQ(100, mgr_.ReadFile(kKeyid, 1000, 1099, &buf[0], buf.size(), filesize));
  EXPECT_EQ(content_.substr(1000, 100), buf);
  EXPECT_TRUE(LogCapture::Contains("download file /files/v/a.mp4 by curl ok, filesize: "));
  EXPECT_TRUE(LogCapture::Contains("download file /files/v/a.mp4 ok, total_cache_size: "));

  // An error status leaves no file and no count, and a failed record.
  mgr_.AddFile(origin_.Url("/missing"));
  ASSERT_NE(nullptr, mgr_.GetCacheFile("/missing"));
  EXPECT_EQ(CacheStatus_Error, mgr_.GetCacheFile("/missing")->status);
  EXPECT_FALSE(Exists(PathOf("/missing") + ".tmp"));
  EXPECT_EQ(content_.size(), mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  EXPECT_TRUE(LogCapture::Contains("download file /missing by curl failed !!!"));
  const HotpushCounters c = mgr_.GetCounters();
  EXPECT_EQ(1u, c.fetched_http);
  EXPECT_EQ(1u, c.failed_http);
  EXPECT_EQ(0u, c.fetched_p2p + c.failed_p2p);
}

TEST_F(ManagerFetchTest, EmptyBodyIsAFailedFetchAndIsTriedAgain) {
  tracker::TrackerServer* tracker = tracker::TrackerServer::GetInstance();
  const size_t adds_before = tracker->PendingAdds();
  const std::string url = origin_.Url("/files/v/empty.mp4");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    mgr_.AddFile(url);
    ASSERT_NE(nullptr, mgr_.GetCacheFile(kEmptyKeyid));
    EXPECT_EQ(CacheStatus_Error, mgr_.GetCacheFile(kEmptyKeyid)->status);
    EXPECT_FALSE(mgr_.HasCachedFile(kEmptyKeyid));
    EXPECT_FALSE(Exists(PathOf(kEmptyKeyid)));
    EXPECT_FALSE(Exists(PathOf(kEmptyKeyid) + ".tmp"));
    EXPECT_EQ(0u, mgr_.GetTotalFiles());
    EXPECT_EQ(0u, mgr_.GetTotalCacheSize());
    EXPECT_EQ(adds_before, tracker->PendingAdds());
    // A failed record does not stop the next hot list from fetching it.
    // nginx logs the request a moment after the headers (all of it) went out.
    for (int i = 0; i < 200 && origin_.RequestCount("/files/v/empty.mp4") < round; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(round, origin_.RequestCount("/files/v/empty.mp4"));
  }
  EXPECT_EQ(2u, mgr_.GetCounters().failed_http);
  EXPECT_TRUE(LogCapture::Contains("download file /files/v/empty.mp4 by curl failed !!!"));
}

TEST_F(ManagerFetchTest, HttpAfterAFailedP2PHandOff) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  std::thread child([&] {
    TASK_INFO req;
    if (read(fds[0], &req, sizeof(req)) != static_cast<ssize_t>(sizeof(req))) return;
    req.status = kTaskStatusFailed;
    (void)!write(fds[0], &req, sizeof(req));
  });
  global::HotpushMode = global::HotpushModeHTTP | global::HotpushModeP2P;
  global::NotifyFd = fds[1];
  mgr_.AddFile(origin_.Url("/files/v/a.mp4"));
  child.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_TRUE(LogCapture::Contains("download file /files/v/a.mp4 by p2p failed !!!"));
  EXPECT_TRUE(mgr_.HasCachedFile(kKeyid));
  EXPECT_TRUE(Header(kKeyid) + content_ == test::ReadFile(PathOf(kKeyid)));
  EXPECT_EQ(1, origin_.RequestCount("/files/v/a.mp4"));
  // Each method's outcome is counted under its own name.
  const HotpushCounters c = mgr_.GetCounters();
  EXPECT_EQ(1u, c.failed_p2p);
  EXPECT_EQ(0u, c.fetched_p2p);
  EXPECT_EQ(1u, c.fetched_http);
  EXPECT_EQ(0u, c.failed_http);
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
