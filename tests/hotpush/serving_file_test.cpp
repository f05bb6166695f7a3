// The store's serving path: one descriptor per body, opened once, so that a
// file replaced or deleted while a peer downloads it is still served whole
// from the bytes it had when the body started; content reads go through the
// FileOps seam so that a disk error in the middle of a body can be injected.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_manager.h"
#include "store_test_util.h"
#include "utility/file_utils.h"
#include "utility/path_utils.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Header;
using testutil::LogCapture;
using testutil::Pattern;
using testutil::WriteRaw;

// Content reads (offset at or past the header) fail with content_errno once
// content_ok reads have been served; header reads fail with header_errno.
struct ReadFault {
  int content_ok = -1;  // -1: never fail
  int content_errno = 0;
  int header_errno = 0;
  int content_eintr = 0;  // this many content reads are interrupted first
  int reads = 0;
} g_read;

ssize_t FaultPread(int fd, void* buf, size_t count, off_t offset) {
  ++g_read.reads;
  if (offset < static_cast<off_t>(kFileHeaderSize)) {
    if (g_read.header_errno != 0) {
      errno = g_read.header_errno;
      return -1;
    }
  } else if (g_read.content_eintr > 0) {
    --g_read.content_eintr;
    errno = EINTR;
    return -1;
  } else if (g_read.content_ok >= 0) {
    if (g_read.content_ok == 0) {
      errno = g_read.content_errno;
      return -1;
    }
    --g_read.content_ok;
  }
  return ::pread(fd, buf, count, offset);
}

class ServingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cache_ = tmp_.path() + "/cache";
    g_read = ReadFault();
    LogCapture::Start();
    mgr_.SetCachePath(cache_);
    mgr_.SetFileOpsForTest({::rename, ::unlink, FaultPread});
  }
  void TearDown() override { LogCapture::Stop(); }

  std::string PathOf(const std::string& keyid) { return HotpushManager::GetSavePath(cache_, keyid); }
  std::string Put(const std::string& keyid, const std::string& content) {
    const std::string path = PathOf(keyid);
    WriteRaw(path, Header(keyid) + content);
    return path;
  }
  // The whole content, read piece by piece as a body is fed.
  std::string ReadBody(const ServingFile& f, uint64_t piece) {
    std::string out;
    std::vector<char> buf(piece);
    for (uint64_t at = 0; at < f.content_size; at += piece) {
      const uint64_t n = std::min<uint64_t>(piece, f.content_size - at);
      if (mgr_.ReadServing(f, at, buf.data(), n) != static_cast<int64_t>(n)) return "read failed";
      out.append(buf.data(), n);
    }
    return out;
  }

  testutil::TempDir tmp_;
  std::string cache_;
  HotpushManager mgr_;
};

TEST_F(ServingFileTest, OpensOnceAndReadsAnyRange) {
  const std::string content = Pattern(10000);
  Put("/v/a.mp4", content);
  ServingFile f;
  ASSERT_EQ(0, mgr_.OpenForServing("/v/a.mp4", &f));
  EXPECT_GE(f.fd, 0);
  EXPECT_EQ(kFileHeaderSize, f.content_offset);
  EXPECT_EQ(10000u, f.content_size);
  EXPECT_NE(0, fcntl(f.fd, F_GETFD) & FD_CLOEXEC);
  char buf[100];
  ASSERT_EQ(1, mgr_.ReadServing(f, 9999, buf, 1));
  EXPECT_EQ(content[9999], buf[0]);
  ASSERT_EQ(100, mgr_.ReadServing(f, 0, buf, 100));
  EXPECT_EQ(content.substr(0, 100), std::string(buf, 100));
  // Past the content: nothing is read.
  EXPECT_EQ(-1, mgr_.ReadServing(f, 9999, buf, 2));
  EXPECT_EQ(-1, mgr_.ReadServing(f, 10001, buf, 0));
  HotpushManager::CloseServing(&f);
  EXPECT_EQ(-1, f.fd);
  HotpushManager::CloseServing(&f);  // twice is harmless
}

TEST_F(ServingFileTest, ABodyKeepsTheBytesItStartedWith) {
  const std::string old_content = Pattern(300000, 1);
  const std::string new_content = Pattern(500000, 2);
  struct Case {
    const char* what;
    bool replace;  // else delete
  } cases[] = {{"replaced by rename while served", true}, {"deleted while served", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put("/v/b.mp4", old_content);
    ServingFile f;
    ASSERT_EQ(0, mgr_.OpenForServing("/v/b.mp4", &f));
    std::vector<char> first(65536);
    ASSERT_EQ(65536, mgr_.ReadServing(f, 0, first.data(), first.size()));
    if (c.replace) {
      // As the cache tool and a re-fetch do: a new file renamed over the path.
      WriteRaw(path + ".tmp", Header("/v/b.mp4") + new_content);
      ASSERT_EQ(0, ::rename((path + ".tmp").c_str(), path.c_str()));
    } else {
      ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    EXPECT_EQ(old_content.size(), f.content_size);
    const std::string body = std::string(first.data(), first.size()) + ReadBody(f, 65536).substr(65536);
    EXPECT_TRUE(body == old_content) << "the body mixes two versions of the file";
    HotpushManager::CloseServing(&f);
  }
  // A body started after the replacement serves the new file.
  Put("/v/b.mp4", new_content);
  ServingFile f;
  ASSERT_EQ(0, mgr_.OpenForServing("/v/b.mp4", &f));
  EXPECT_TRUE(ReadBody(f, 100000) == new_content);
  HotpushManager::CloseServing(&f);
}

TEST_F(ServingFileTest, DiskErrorInTheMiddleOfABody) {
  Put("/v/c.mp4", Pattern(4000));
  ServingFile f;
  ASSERT_EQ(0, mgr_.OpenForServing("/v/c.mp4", &f));
  char buf[1000];
  g_read.content_ok = 2;
  g_read.content_errno = EIO;
  EXPECT_EQ(1000, mgr_.ReadServing(f, 0, buf, 1000));
  EXPECT_EQ(1000, mgr_.ReadServing(f, 1000, buf, 1000));
  EXPECT_EQ(-1, mgr_.ReadServing(f, 2000, buf, 1000));
  EXPECT_TRUE(LogCapture::Contains("serving read failed !!! fd: " + std::to_string(f.fd) +
                                   ", offset: 2000, bytes_to_read: 1000, readed: 0, errno: 5"));
  // Interrupted reads are retried, not taken for failures.
  g_read.content_ok = -1;
  g_read.content_eintr = 3;
  EXPECT_EQ(1000, mgr_.ReadServing(f, 3000, buf, 1000));
  EXPECT_EQ(0, g_read.content_eintr);
  HotpushManager::CloseServing(&f);
}

TEST_F(ServingFileTest, RefusesWhatIsNotTheKeyidsCacheFileAndLeavesNothingOpen) {
  Put("/ok", "content");
  WriteRaw(PathOf("/other-digest"), Header("/someone-else") + "content");
  WriteRaw(PathOf("/version2"), Header("/version2", 2) + "content");
  WriteRaw(PathOf("/header-only"), Header("/header-only"));
  WriteRaw(PathOf("/short"), Header("/short").substr(0, 10));
  WriteRaw(tmp_.path() + "/target", Header("/link") + "content");
  for (const char* keyid : {"/dir", "/link"}) {
    ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(PathOf(keyid).c_str()).c_str()));
  }
  ASSERT_EQ(0, ::mkdir(PathOf("/dir").c_str(), 0755));
  ASSERT_EQ(0, ::symlink((tmp_.path() + "/target").c_str(), PathOf("/link").c_str()));
  Put("/unreadable-header", "content");

  const int fds = test::OpenDescriptors();
  const char* refused[] = {"/missing", "", "/other-digest", "/version2", "/header-only", "/short", "/dir", "/link"};
  for (const char* keyid : refused) {
    ServingFile f;
    EXPECT_EQ(-1, mgr_.OpenForServing(keyid, &f)) << keyid;
    EXPECT_EQ(-1, f.fd) << keyid;
  }
  g_read.header_errno = EIO;
  ServingFile f;
  EXPECT_EQ(-1, mgr_.OpenForServing("/unreadable-header", &f));
  EXPECT_TRUE(LogCapture::Contains("is not a cache file of keyid(/unreadable-header) !!! readed: 0, errno: 5"));
  EXPECT_EQ(fds, test::OpenDescriptors());
  g_read.header_errno = 0;
  ASSERT_EQ(0, mgr_.OpenForServing("/ok", &f));
  HotpushManager::CloseServing(&f);
  EXPECT_EQ(fds, test::OpenDescriptors());
}

TEST_F(ServingFileTest, OpeningMarksTheRecordRead) {
  Put("/v/d.mp4", "content");
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  CacheFile* record = mgr_.GetCacheFile("/v/d.mp4");
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(0, record->last_read);
  const time_t before = time(nullptr);
  ServingFile f;
  ASSERT_EQ(0, mgr_.OpenForServing("/v/d.mp4", &f));
  EXPECT_GE(record->last_read, before);
  HotpushManager::CloseServing(&f);
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
