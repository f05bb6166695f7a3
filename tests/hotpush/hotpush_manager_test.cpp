#include "hotpush/hotpush_manager.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hotpush/cache_file_format.h"
#include "testutil/files.h"
#include "tracker/tracker_server.h"
#include "store_test_util.h"
#include "utility/file_utils.h"
#include "utility/path_utils.h"
#include "utility/string_utils.h"

namespace vantor {
namespace hotpush {
namespace {

using testutil::Exists;
using testutil::Header;
using testutil::LogCapture;
using testutil::Pattern;
using testutil::WriteRaw;

// ---------------------------------------------------------------------------
// Header layout and paths

TEST(CacheFileFormat, HeaderOfKnownKeyid) {
  // MD5("/a b") = 937f8c49ed3952555dd678270ae03c89 (md5sum).
  const unsigned char expected[kFileHeaderSize] = {0x01, 0x00, 0x00, 0x00, 0x93, 0x7f, 0x8c, 0x49, 0xed, 0x39,
                                                   0x52, 0x55, 0x5d, 0xd6, 0x78, 0x27, 0x0a, 0xe0, 0x3c, 0x89};
  unsigned char header[kFileHeaderSize];
  EncodeFileHeader("/a b", header);
  EXPECT_EQ(0, std::memcmp(expected, header, kFileHeaderSize));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(expected), kFileHeaderSize), Header("/a b"));
}

TEST(CacheFileFormat, DecodeStopsAtTheBufferEnd) {
  const std::string full = Header("/k", 0x04030201);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(full.data());
  FileHeader h;
  EXPECT_EQ(0, DecodeFileHeader(p, 3, &h));
  EXPECT_EQ(1, DecodeFileHeader(p, 4, &h));
  EXPECT_EQ(0x04030201u, h.version);  // little-endian
  EXPECT_EQ(1, DecodeFileHeader(p, 19, &h));
  EXPECT_EQ(2, DecodeFileHeader(p, 20, &h));
  EXPECT_FALSE(HeaderMatchesKeyid(h, "/k"));  // version is not 1

  const std::string good = Header("/k");
  ASSERT_EQ(2, DecodeFileHeader(reinterpret_cast<const unsigned char*>(good.data()), good.size(), &h));
  EXPECT_TRUE(HeaderMatchesKeyid(h, "/k"));
  EXPECT_FALSE(HeaderMatchesKeyid(h, "/k "));
  EXPECT_FALSE(HeaderMatchesKeyid(h, std::string("/k\0", 3)));
}

uint64_t Bkdr(const std::string& s) {
  uint64_t h = 0;
  for (unsigned char c : s) h = h * 131 + c;
  return h;
}

TEST(SavePath, DirectoryAndNameOfAKeyid) {
  EXPECT_EQ("/r/" + std::to_string(Bkdr("/a b") % 997) + "/%2Fa+b", HotpushManager::GetSavePath("/r", "/a b"));
  EXPECT_EQ("/r/" + std::to_string(Bkdr("/v.mp4") % 997) + "/%2Fv%2Emp4", HotpushManager::GetSavePath("/r", "/v.mp4"));
  // Every byte counts, a NUL too: "/a\0b" and "/a" never share a file.
  const std::string with_nul("/a\0b", 4);
  EXPECT_EQ("/r/" + std::to_string(Bkdr(with_nul) % 997) + "/%2Fa%00b", HotpushManager::GetSavePath("/r", with_nul));
  EXPECT_EQ("", HotpushManager::GetSavePath("/r", ""));
}

std::vector<std::string> HostileKeyids() {
  std::string dots;
  for (int i = 0; i < 20000; ++i) dots += "../";
  return {"../secret",
          "/../../secret",
          "../../secret",
          "/",
          "%2F",
          "%2Fa",
          "..",
          ".",
          std::string("\0", 1),
          std::string("/a\0", 3),
          std::string("/a\0/../../secret", 16),
          "/a/../a",
          "/a/",
          "a",
          "\\..\\secret",
          "\xff\xfe\r\n",
          dots,
          std::string(300, 'a'),
          std::string(70000, '/')};
}

TEST(SavePath, NoKeyidLeavesItsDataDirectory) {
  const std::string root = "/cache/root";
  for (const std::string& keyid : HostileKeyids()) {
    SCOPED_TRACE(testing::Message() << "keyid of " << keyid.size() << " bytes: " << keyid.substr(0, 40));
    const std::string path = HotpushManager::GetSavePath(root, keyid);
    ASSERT_EQ(0u, path.compare(0, root.size() + 1, root + "/"));
    const std::string rest = path.substr(root.size() + 1);
    const size_t slash = rest.find('/');
    ASSERT_NE(std::string::npos, slash);
    const std::string dir = rest.substr(0, slash);
    const std::string name = rest.substr(slash + 1);
    EXPECT_EQ(std::to_string(Bkdr(keyid) % 997), dir);
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(std::string::npos, name.find_first_not_of(
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+%"));
    // The load-time reverse mapping gives the keyid back, byte for byte.
    EXPECT_EQ(keyid, utility::URLDecode(name.c_str()));
  }
}

// ---------------------------------------------------------------------------
// A store on a temporary cache root, driven on the test's thread (the
// manager's thread is not running).

// Failure injection through the FileOps seam.
struct Fault {
  void Reset() {
    rename_errno = unlink_errno = pread_errno = pread_eintr = short_served = stat_errno = 0;
    pread_short = false;
    renames.clear();
    unlinks.clear();
    preads = 0;
  }
  int rename_errno = 0;      // non-zero: every rename fails with it
  int unlink_errno = 0;      // non-zero: every unlink fails with it
  int pread_errno = 0;       // non-zero: reads of content (offset >= 20) fail with it
  bool pread_short = false;  // content reads return half, then end of file
  int pread_eintr = 0;       // this many reads fail with EINTR first
  int short_served = 0;
  int stat_errno = 0;  // non-zero: every stat fails with it
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> unlinks;
  std::atomic<int> preads{0};
};
Fault g_fault;

int FaultRename(const char* from, const char* to) {
  g_fault.renames.emplace_back(from, to);
  if (g_fault.rename_errno != 0) {
    errno = g_fault.rename_errno;
    return -1;
  }
  return ::rename(from, to);
}
int FaultUnlink(const char* path) {
  g_fault.unlinks.emplace_back(path);
  if (g_fault.unlink_errno != 0) {
    errno = g_fault.unlink_errno;
    return -1;
  }
  return ::unlink(path);
}
int FaultStat(const char* path, struct stat* st) {
  if (g_fault.stat_errno != 0) {
    errno = g_fault.stat_errno;
    return -1;
  }
  return ::stat(path, st);
}
ssize_t FaultPread(int fd, void* buf, size_t count, off_t offset) {
  ++g_fault.preads;
  if (g_fault.pread_eintr > 0) {
    --g_fault.pread_eintr;
    errno = EINTR;
    return -1;
  }
  if (offset >= static_cast<off_t>(kFileHeaderSize)) {
    if (g_fault.pread_errno != 0) {
      errno = g_fault.pread_errno;
      return -1;
    }
    if (g_fault.pread_short) return g_fault.short_served++ == 0 ? ::pread(fd, buf, count / 2, offset) : 0;
  }
  return ::pread(fd, buf, count, offset);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    cache_ = tmp_.path() + "/cache";
    g_fault.Reset();
    LogCapture::Start();
    mgr_.SetCachePath(cache_);
    mgr_.SetMaxCacheSize(1ull << 30);
    mgr_.SetFileOpsForTest({FaultRename, FaultUnlink, FaultPread, FaultStat});
  }
  void TearDown() override { LogCapture::Stop(); }

  std::string PathOf(const std::string& keyid) { return HotpushManager::GetSavePath(cache_, keyid); }
  // A valid cache file of keyid at its own path.
  std::string PutCached(const std::string& keyid, const std::string& content) {
    const std::string path = PathOf(keyid);
    WriteRaw(path, Header(keyid) + content);
    return path;
  }
  int64_t Read(const std::string& keyid, uint64_t start, uint64_t end, std::string* out, uint64_t* filesize = nullptr) {
    std::vector<char> buf(end - start + 1);
    uint64_t size = 0;
    const int64_t rc = mgr_.ReadFile(keyid, start, end, buf.data(), buf.size(), size);
    if (rc > 0) out->assign(buf.data(), static_cast<size_t>(rc));
    if (filesize != nullptr) *filesize = size;
    return rc;
  }

  testutil::TempDir tmp_;
  std::string cache_;
  HotpushManager mgr_;
};

TEST_F(StoreTest, CreatesTheNumberedDataDirectories) {
  EXPECT_EQ(0, mgr_.CreateDataDirectory(cache_));
  for (int i = 0; i < kDataDirectoryNum; ++i) {
    ASSERT_TRUE(utility::DirectoryExists((cache_ + "/" + std::to_string(i)).c_str())) << i;
  }
  EXPECT_FALSE(Exists(cache_ + "/997"));
  EXPECT_FALSE(Exists(cache_ + "/00"));
}

TEST_F(StoreTest, LoadKeepsValidFilesAndDeletesTheRest) {
  struct Case {
    const char* what;
    std::string keyid;  // what the table should hold when loaded
    std::string path;
    std::string bytes;
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"21-byte file", "/one", PathOf("/one"), Header("/one") + "x", true},
      {"larger file", "/big", PathOf("/big"), Header("/big") + Pattern(1000), true},
      {"keyid with blank", "/a b", PathOf("/a b"), Header("/a b") + "ab", true},
      {"keyid with NUL", std::string("/n\0x", 4), PathOf(std::string("/n\0x", 4)),
       Header(std::string("/n\0x", 4)) + "n", true},
      {"header only (20 bytes)", "/h", PathOf("/h"), Header("/h"), false},
      {"empty file", "/e", PathOf("/e"), "", false},
      {"cut in the digest", "/c", PathOf("/c"), Header("/c").substr(0, 10), false},
      {"digest of another keyid", "/d", PathOf("/d"), Header("/other") + "abc", false},
      {"digest of the keyid cut at its NUL", std::string("/z\0y", 4), PathOf(std::string("/z\0y", 4)),
       Header("/z") + "abc", false},
      {"version 2", "/v", PathOf("/v"), Header("/v", 2) + "abc", false},
      {"version 1 big-endian", "/b", PathOf("/b"), Header("/b", 0x01000000) + "abc", false},
      {".tmp file", "/t", PathOf("/t") + ".tmp", Header("/t") + "abc", false},
      {".del file", "/x", PathOf("/x") + ".del", Header("/x") + "abc", false},
      {"foreign file at the root", "README", cache_ + "/README", "nothing to do with the cache\n", false},
  };
  for (const Case& c : cases) WriteRaw(c.path, c.bytes);

  EXPECT_EQ(0, mgr_.LoadAllFile(cache_));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.loaded, Exists(c.path));
    uint64_t size = 0;
    EXPECT_EQ(c.loaded, mgr_.HasCachedFile(c.keyid, &size));
    if (c.loaded) {
      EXPECT_EQ(c.bytes.size() - 20, size);
    }
  }
  EXPECT_EQ(4u, mgr_.GetTotalFiles());
  EXPECT_EQ(1u + 1000u + 2u + 1u, mgr_.GetTotalCacheSize());
  EXPECT_TRUE(LogCapture::Contains("is a tmp file, delete it"));
  EXPECT_TRUE(LogCapture::Contains("version(2) is not supported !!!"));
  EXPECT_TRUE(LogCapture::Contains("md5 check failed !!!"));
  EXPECT_TRUE(LogCapture::Contains("file(" + PathOf("/h") + ") is not a cache file, filesize: 20"));

  // Deletion went through ".del" and left nothing behind; the ".del" file
  // itself was moved to ".del.del" first.
  std::vector<std::string> left;
  utility::GetDirFiles(cache_, left, true);
  EXPECT_EQ(4u, left.size());
  const std::string del = PathOf("/x") + ".del";
  EXPECT_NE(g_fault.renames.end(),
            std::find(g_fault.renames.begin(), g_fault.renames.end(), std::make_pair(del, del + ".del")));
  EXPECT_NE(g_fault.unlinks.end(), std::find(g_fault.unlinks.begin(), g_fault.unlinks.end(), del + ".del"));
}

TEST_F(StoreTest, LoadFileResults) {
  const std::string good = PutCached("/g", "abc");
  const std::string tmp = PathOf("/t") + ".tmp";
  WriteRaw(tmp, Header("/t") + "abc");
  const std::string bad = PathOf("/bad");
  WriteRaw(bad, Header("/else") + "abc");

  EXPECT_EQ(-1, mgr_.LoadFile(tmp));
  EXPECT_EQ(-2, mgr_.LoadFile(bad));
  EXPECT_EQ(0, mgr_.LoadFile(good));
  EXPECT_EQ(0, mgr_.LoadFile(good));  // already present: not counted twice
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  EXPECT_EQ(3u, mgr_.GetTotalCacheSize());
  EXPECT_TRUE(mgr_.IsTempFile("abcd"));
  EXPECT_FALSE(mgr_.IsTempFile("abcde"));
}

// A valid cache file away from its keyid's path: moved there and loaded, or,
// when that path is taken or cannot be reached, deleted. It is never counted
// (and so announced) where reads and eviction cannot find it.
TEST_F(StoreTest, FileAwayFromItsPathIsMovedThereOrDeleted) {
  // Another data directory than keyid's own, and the file name keyid has.
  auto other_dir = [&](const std::string& keyid) {
    const std::string own_dir = utility::GetDirectory(PathOf(keyid).c_str());
    return cache_ + (own_dir == cache_ + "/5" ? "/6" : "/5");
  };
  auto name_of = [&](const std::string& keyid) {
    std::string name;
    utility::GetFileName(PathOf(keyid), name);
    return name;
  };
  // Alone in another data directory, and directly in the root: moved.
  const std::string moved = other_dir("/moved") + "/" + name_of("/moved");
  WriteRaw(moved, Header("/moved") + "123");
  const std::string at_root = cache_ + "/" + name_of("/root");
  WriteRaw(at_root, Header("/root") + "12");
  // Beside the file at its own path, whichever is listed first: the own one
  // stays, the other goes.
  const std::string own = PutCached("/dup", "12345");
  const std::string dup = other_dir("/dup") + "/" + name_of("/dup");
  WriteRaw(dup, Header("/dup") + "1234567");
  // Its own data directory is missing, so it cannot be moved: deleted.
  const std::string stray = other_dir("/stray") + "/" + name_of("/stray");
  WriteRaw(stray, Header("/stray") + "1");
  const std::string stray_dir = utility::GetDirectory(PathOf("/stray").c_str());
  ASSERT_NE(utility::GetDirectory(stray.c_str()), stray_dir);
  ASSERT_NE(0, access(stray_dir.c_str(), F_OK));
  for (const char* keyid : {"/moved", "/root"}) {
    ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(PathOf(keyid).c_str()).c_str()));
  }
  ASSERT_NE(0, access(stray_dir.c_str(), F_OK));

  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  for (const char* keyid : {"/moved", "/root", "/dup"}) {
    SCOPED_TRACE(keyid);
    EXPECT_TRUE(mgr_.HasCachedFile(keyid));
    std::string out;
    EXPECT_EQ(1, Read(keyid, 0, 0, &out));  // served from its own path
    EXPECT_EQ("1", out);
  }
  EXPECT_FALSE(Exists(moved));
  EXPECT_FALSE(Exists(at_root));
  EXPECT_EQ(Header("/moved") + "123", test::ReadFile(PathOf("/moved")));
  EXPECT_EQ(Header("/dup") + "12345", test::ReadFile(own));
  EXPECT_FALSE(Exists(dup));
  EXPECT_FALSE(mgr_.HasCachedFile("/stray"));
  EXPECT_FALSE(Exists(stray));
  EXPECT_EQ(3u, mgr_.GetTotalFiles());
  EXPECT_EQ(3u + 2u + 5u, mgr_.GetTotalCacheSize());
  EXPECT_TRUE(LogCapture::Contains("filepath(" + moved + ") moved to its place(" + PathOf("/moved") + ")"));
  EXPECT_TRUE(LogCapture::Contains("move file(" + stray + ") to its place(" + PathOf("/stray") + ") failed !!!"));

  // A second start finds everything in place and changes nothing.
  HotpushManager again;
  again.SetCachePath(cache_);
  ASSERT_EQ(0, again.LoadAllFile(cache_));
  EXPECT_EQ(3u, again.GetTotalFiles());
  EXPECT_EQ(10u, again.GetTotalCacheSize());
}

TEST_F(StoreTest, ReadFileBounds) {
  const std::string content = Pattern(100);
  PutCached("/v/a.mp4", content);
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));

  struct Case {
    uint64_t start, end, buflen;
    int64_t rc;
  };
  const uint64_t kMax = UINT64_MAX;
  const Case cases[] = {
      {0, 0, 1, 1},       {99, 99, 1, 1},       {0, 99, 100, 100},  {10, 59, 50, 50},  {10, 59, 4096, 50},
      {0, 100, 101, -1},  {100, 100, 1, -1},    {99, 100, 2, -1},   {5, 4, 10, -1},    {10, 59, 49, -1},
      {0, kMax, 100, -1}, {0, kMax, kMax, -1},  {kMax, kMax, 1, -1}, {kMax - 1, kMax, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "start " << c.start << " end " << c.end << " buflen " << c.buflen);
    // The buffer holds min(buflen, 4096) bytes plus a guard; the call may only
    // write the range.
    std::vector<char> buf(4096 + 16, '#');
    uint64_t filesize = 12345;
    const int64_t rc = mgr_.ReadFile("/v/a.mp4", c.start, c.end, buf.data(), c.buflen, filesize);
    ASSERT_EQ(c.rc, rc);
    const size_t written = rc > 0 ? static_cast<size_t>(rc) : 0;
    if (rc > 0) {
      EXPECT_EQ(100u, filesize);
      EXPECT_EQ(content.substr(c.start, written), std::string(buf.data(), written));
    }
    EXPECT_EQ(std::string(buf.size() - written, '#'), std::string(buf.data() + written, buf.size() - written));
  }

  // A range past the end is refused once the file is measured; a short buffer
  // is refused before the file is touched.
  char buf[128];
  uint64_t filesize = 12345;
  EXPECT_EQ(-1, mgr_.ReadFile("/v/a.mp4", 0, 100, buf, sizeof(buf), filesize));
  EXPECT_EQ(100u, filesize);
  filesize = 12345;
  g_fault.preads = 0;
  EXPECT_EQ(-1, mgr_.ReadFile("/v/a.mp4", 0, 99, buf, 99, filesize));
  EXPECT_EQ(12345u, filesize);
  EXPECT_EQ(0, g_fault.preads);
  EXPECT_EQ(-1, mgr_.ReadFile("/v/a.mp4", 0, 0, nullptr, 1, filesize));
  EXPECT_EQ(-1, mgr_.ReadFile("/v/a.mp4", 0, 0, buf, 0, filesize));
  EXPECT_TRUE(LogCapture::Contains("start(0) or end(100) is bigger then filesize(100) !!! keyid: /v/a.mp4"));
  EXPECT_TRUE(LogCapture::Contains("buffer error !!!"));
}

TEST_F(StoreTest, ReadFileServesTheFileAtTheKeyidsPathEvenWithoutARecord) {
  const std::string path = PutCached("/late", "late content");
  std::string out;
  // On disk at the right path but not loaded yet (the cache is still
  // loading): served all the same.
  EXPECT_EQ(4, Read("/late", 5, 8, &out));
  EXPECT_EQ("cont", out);
  ASSERT_EQ(0, mgr_.LoadFile(path));
  EXPECT_EQ(4, Read("/late", 0, 3, &out));
  EXPECT_EQ("late", out);
  // In the table but gone from disk.
  ASSERT_EQ(0, unlink(path.c_str()));
  EXPECT_EQ(-1, Read("/late", 0, 3, &out));
  EXPECT_TRUE(LogCapture::Contains("open failed !!! errno: 2"));
}

TEST_F(StoreTest, HostileKeyidsNeverReachOutsideTheCache) {
  // Files in the cache format outside the cache root, where a naive join of
  // root, directory and keyid would land.
  PutCached("/a", "A content");
  // A keyid that reads like a path, fetched legitimately: it stays a file
  // inside one data directory.
  const std::string dotted = PutCached("/../../../outside", "own content");
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  ASSERT_EQ(2u, mgr_.GetTotalFiles());
  const std::vector<std::string> planted = {tmp_.path() + "/secret", cache_ + "/secret", cache_ + "/0/secret",
                                            cache_ + "/0/a"};
  for (const std::string& p : planted) WriteRaw(p, Header("../secret") + "SECRET");

  std::string out;
  ASSERT_EQ(9, Read("/a", 0, 8, &out));
  EXPECT_EQ("A content", out);
  ASSERT_EQ(11, Read("/../../../outside", 0, 10, &out));
  EXPECT_EQ("own content", out);
  EXPECT_EQ(cache_ + "/", utility::GetDirectory(utility::GetDirectory(dotted.c_str()).c_str()) + "/");

  for (const std::string& keyid : HostileKeyids()) {
    SCOPED_TRACE(testing::Message() << "keyid of " << keyid.size() << " bytes: " << keyid.substr(0, 40));
    char buf[64];
    std::memset(buf, '#', sizeof(buf));
    uint64_t filesize = 777;
    EXPECT_EQ(-1, mgr_.ReadFile(keyid, 0, 5, buf, sizeof(buf), filesize));
    EXPECT_EQ(777u, filesize);
    EXPECT_EQ(std::string(sizeof(buf), '#'), std::string(buf, sizeof(buf)));
  }
  for (const std::string& p : planted) EXPECT_EQ(Header("../secret") + "SECRET", test::ReadFile(p));
  // The log names the encoded path, never the raw keyid.
  EXPECT_TRUE(LogCapture::Contains("%2Fa%00%2F%2E%2E%2F%2E%2E%2Fsecret) open failed !!!"));
}

TEST_F(StoreTest, FreeCacheSizeAtTheLimit) {
  PutCached("/f", Pattern(100));
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  struct Case {
    uint64_t max, free;
  };
  for (const Case& c : {Case{0, 0}, Case{99, 0}, Case{100, 0}, Case{101, 1}, Case{1000, 900}}) {
    SCOPED_TRACE(c.max);
    mgr_.SetMaxCacheSize(c.max);
    EXPECT_EQ(c.max, mgr_.GetMaxCacheSize());
    EXPECT_EQ(c.free, mgr_.GetFreeCacheSize());
    EXPECT_EQ(c.free != 0, mgr_.CanDownloadFile());
  }
  EXPECT_EQ(100u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
}

TEST_F(StoreTest, DeleteFileThatCannotBeRenamedStays) {
  const std::string path = PutCached("/keep", "abc");
  g_fault.rename_errno = EACCES;
  EXPECT_EQ(-1, mgr_.DeleteFile(path));
  EXPECT_TRUE(Exists(path));
  EXPECT_FALSE(Exists(path + ".del"));
  EXPECT_TRUE(g_fault.unlinks.empty());
  EXPECT_TRUE(LogCapture::Contains("rename file(" + path + ") to " + path +
                                   ".del failed !!! errno: 13, errmsg: Permission denied"));
}

TEST_F(StoreTest, DeletionCutShortIsFinishedAtTheNextStart) {
  const std::string path = PutCached("/gone", "abc");
  g_fault.unlink_errno = EIO;
  EXPECT_EQ(-1, mgr_.DeleteFile(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(path + ".del"));
  EXPECT_TRUE(LogCapture::Contains("unlink file(" + path + ".del) failed !!! errno: 5"));

  g_fault.unlink_errno = 0;
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  EXPECT_FALSE(Exists(path + ".del"));
  EXPECT_FALSE(Exists(path + ".del.del"));
  EXPECT_EQ(0u, mgr_.GetTotalFiles());
}

TEST_F(StoreTest, ReadFileDiskErrors) {
  const std::string content = Pattern(600);
  PutCached("/r", content);
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  struct Case {
    const char* what;
    int err;
    bool short_read;
    int eintr;
    int64_t rc;
  };
  const Case cases[] = {
      {"I/O error", EIO, false, 0, -1},
      {"file ends early", 0, true, 0, -1},
      {"interrupted reads are retried", 0, false, 3, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fault.pread_errno = c.err;
    g_fault.pread_short = c.short_read;
    g_fault.pread_eintr = c.eintr;
    g_fault.short_served = 0;
    std::string out;
    ASSERT_EQ(c.rc, Read("/r", 50, 549, &out));
    if (c.rc > 0) {
      EXPECT_EQ(content.substr(50, 500), out);
    }
  }
  EXPECT_TRUE(LogCapture::Contains("read failed !!! bytes_to_read: 500, readed: 0, errno: 5"));
  EXPECT_TRUE(LogCapture::Contains("read failed !!! bytes_to_read: 500, readed: 250"));
}

TEST_F(StoreTest, UnreadableHeaderRejectsTheFile) {
  const std::string path = PutCached("/h", "abc");
  g_fault.pread_eintr = 1;  // retried
  ASSERT_EQ(0, mgr_.LoadFile(path));
  const std::string other = PutCached("/i", "abc");
  mgr_.SetFileOpsForTest({FaultRename, FaultUnlink, [](int, void*, size_t, off_t) -> ssize_t {
                            errno = EIO;
                            return -1;
                          }});
  EXPECT_EQ(-2, mgr_.LoadFile(other));
  EXPECT_TRUE(LogCapture::Contains("read file(" + other + ") version failed !!! errno: 5"));
}

TEST_F(StoreTest, SymbolicLinkIsNotACacheFile) {
  const std::string real = tmp_.path() + "/elsewhere";
  WriteRaw(real, Header("/l") + "outside the cache");
  const std::string link = PathOf("/l");
  ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(link.c_str()).c_str()));
  ASSERT_EQ(0, symlink(real.c_str(), link.c_str()));
  mgr_.LoadAllFile(cache_);
  EXPECT_FALSE(mgr_.HasCachedFile("/l"));
  EXPECT_FALSE(Exists(link));
  EXPECT_EQ(Header("/l") + "outside the cache", test::ReadFile(real));  // the target is left alone
}

// Links below the root are never followed: the walk does not descend into a
// linked directory, so nothing outside the cache is loaded or deleted. The
// link itself, a foreign entry inside the cache, is removed.
TEST_F(StoreTest, LoadNeverFollowsALinkOutOfTheCacheOrIntoItAgain) {
  const std::string outside = tmp_.path() + "/outside";
  const std::string notes = outside + "/notes.txt";
  // A valid cache file of its own name would be loaded if the walk went there.
  const std::string valid_outside = outside + "/%2Fout";
  WriteRaw(notes, "the operator's notes\n");
  WriteRaw(valid_outside, Header("/out") + "abc");
  WriteRaw(outside + "/sub/x.tmp", "temporary elsewhere");
  const std::string inside = PutCached("/in", "abcd");
  const std::string inside_dir = utility::GetDirectory(inside.c_str());

  struct Link {
    const char* what;
    std::string link;
    std::string target;
  };
  const std::vector<Link> links = {
      {"link at the root to a directory outside", cache_ + "/ext", outside},
      {"link in a data directory to a directory outside", cache_ + "/5/ext", outside},
      {"relative link up and out", cache_ + "/6/up", "../.."},
      {"link to a data directory of the cache", cache_ + "/7/alias", inside_dir},
      {"link to a file outside", cache_ + "/8/%2Fout", valid_outside},
      {"dangling link", cache_ + "/9/gone", tmp_.path() + "/nothing"},
  };
  for (const Link& l : links) {
    ASSERT_TRUE(utility::CreateDirectory(utility::GetDirectory(l.link.c_str()).c_str()));
    ASSERT_EQ(0, symlink(l.target.c_str(), l.link.c_str())) << l.what;
  }

  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));

  EXPECT_EQ("the operator's notes\n", test::ReadFile(notes));
  EXPECT_EQ(Header("/out") + "abc", test::ReadFile(valid_outside));
  EXPECT_EQ("temporary elsewhere", test::ReadFile(outside + "/sub/x.tmp"));
  EXPECT_EQ(Header("/in") + "abcd", test::ReadFile(inside));
  EXPECT_FALSE(mgr_.HasCachedFile("/out"));
  EXPECT_TRUE(mgr_.HasCachedFile("/in"));
  EXPECT_EQ(1u, mgr_.GetTotalFiles());  // the data directory is not walked twice
  EXPECT_EQ(4u, mgr_.GetTotalCacheSize());
  for (const Link& l : links) {
    SCOPED_TRACE(l.what);
    EXPECT_FALSE(Exists(l.link));
    EXPECT_TRUE(LogCapture::Contains("cache entry(" + l.link + ") is a symbolic link"));
  }
  // Nothing outside the cache was renamed or unlinked.
  for (const auto& r : g_fault.renames) EXPECT_EQ(0u, r.first.rfind(cache_ + "/", 0)) << r.first;
  for (const auto& u : g_fault.unlinks) EXPECT_EQ(0u, u.rfind(cache_ + "/", 0)) << u;
}

// A file whose ".del" name would pass the file-system limit (255 bytes) is
// unlinked directly, at load and at eviction alike.
TEST_F(StoreTest, FileWithTheLongestNamesCanBeDeleted) {
  for (size_t len : {250u, 251u, 252u, 253u, 254u, 255u}) {
    SCOPED_TRACE(len);
    g_fault.Reset();
    const std::string keyid = "/" + std::string(len - 3, 'L');  // "%2F" + L...
    const std::string path = PathOf(keyid);
    std::string name;
    utility::GetFileName(path, name);
    ASSERT_EQ(len, name.size());

    WriteRaw(path, Header("/another") + "abc");  // rejected at load
    EXPECT_EQ(-2, mgr_.LoadFile(path));
    EXPECT_FALSE(Exists(path));
    EXPECT_FALSE(Exists(path + ".del"));

    WriteRaw(path, Header(keyid) + "abc");  // loaded, later evicted
    EXPECT_EQ(0, mgr_.LoadFile(path));
    EXPECT_EQ(0, mgr_.DeleteFile(path));
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(LogCapture::Contains("delete file(" + path + ") ok"));
    // Names that leave room for ".del" still go through the rename.
    EXPECT_EQ(len + 4 <= 255, !g_fault.renames.empty());
  }
  // A file system with a shorter limit refuses the rename: unlinked directly.
  g_fault.Reset();
  const std::string path = PutCached("/short", "abc");
  g_fault.rename_errno = ENAMETOOLONG;
  EXPECT_EQ(0, mgr_.DeleteFile(path));
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(std::vector<std::string>{path}, g_fault.unlinks);
}

// ---------------------------------------------------------------------------
// Eviction, driven with an explicit clock and access times set by hand.

class EvictTest : public StoreTest {
 protected:
  // Sets the file's access time, keeping its modification time.
  void SetAtime(const std::string& path, time_t atime) {
    struct timespec times[2];
    times[0].tv_sec = atime;
    times[0].tv_nsec = 0;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_OMIT;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0)) << strerror(errno);
  }
  // Loads files of the given sizes, all last read at atime.
  void Load(const std::vector<std::pair<std::string, size_t>>& files, time_t atime) {
    std::vector<std::string> paths;
    for (const auto& f : files) paths.push_back(PutCached(f.first, Pattern(f.second)));
    ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
    for (const auto& p : paths) SetAtime(p, atime);
  }
  time_t now_ = time(nullptr);
};

TEST_F(EvictTest, RunsFromNinetyFivePercentOfTheMaximum) {
  struct Case {
    size_t size;
    uint64_t max;
    bool evicted;
  };
  int n = 0;
  for (const Case& c : {Case{950, 1000, true}, Case{949, 1000, false}, Case{1, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.size << " of " << c.max);
    const std::string root = cache_ + "_" + std::to_string(n++);
    HotpushManager mgr;
    mgr.SetCachePath(root);
    const std::string path = HotpushManager::GetSavePath(root, "/x");
    WriteRaw(path, Header("/x") + Pattern(c.size));
    ASSERT_EQ(0, mgr.LoadAllFile(root));
    SetAtime(path, now_ - 7200);
    mgr.SetMaxCacheSize(c.max);
    EXPECT_EQ(c.evicted ? 1 : 0, mgr.EvictNouploadFiles(now_));
    EXPECT_EQ(!c.evicted, mgr.HasCachedFile("/x"));
    EXPECT_EQ(!c.evicted, Exists(path));
    EXPECT_EQ(c.evicted ? 0u : c.size, mgr.GetTotalCacheSize());
    EXPECT_EQ(c.evicted ? 0u : 1u, mgr.GetTotalFiles());
  }
}

TEST_F(EvictTest, WalksInKeyidOrderAndStopsBelowTheThreshold) {
  Load({{"/b", 100}, {"/a", 100}, {"/c", 100}}, now_ - 7200);
  mgr_.SetMaxCacheSize(300);  // threshold 285: one eviction brings 300 to 200
  EXPECT_EQ(1, mgr_.EvictNouploadFiles(now_));
  EXPECT_FALSE(mgr_.HasCachedFile("/a"));
  EXPECT_FALSE(Exists(PathOf("/a")));
  EXPECT_FALSE(Exists(PathOf("/a") + ".del"));
  EXPECT_TRUE(mgr_.HasCachedFile("/b"));
  EXPECT_TRUE(mgr_.HasCachedFile("/c"));
  EXPECT_EQ(200u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(2u, mgr_.GetTotalFiles());
  EXPECT_TRUE(LogCapture::Contains("delete no upload file(/a), last_upload_time: "));
  EXPECT_TRUE(LogCapture::Contains("delete cache(/a), filesize: 100, total_cache_size: "));
}

TEST_F(EvictTest, LoadingTheCacheDoesNotCountAsARead) {
  // A restart meets files last read two hours ago (changed since, as a
  // relatime mount has it: status change after the last access). Checking
  // their headers at load must not make them look read just now.
  const std::string path = PutCached("/old", Pattern(100));
  SetAtime(path, now_ - 7200);
  ASSERT_EQ(0, mgr_.LoadAllFile(cache_));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(now_ - 7200, st.st_atime);
  mgr_.SetMaxCacheSize(100);
  EXPECT_EQ(1, mgr_.EvictNouploadFiles(now_));
  EXPECT_FALSE(mgr_.HasCachedFile("/old"));
}

TEST_F(EvictTest, FilesReadWithinTheHourStay) {
  Load({{"/idle", 10}, {"/recent", 10}, {"/served", 10}}, now_ - 7200);
  SetAtime(PathOf("/recent"), now_ - 3600);  // exactly an hour: not more
  // Served through ReadFile, though the file system kept the old access time.
  std::string out;
  ASSERT_EQ(5, Read("/served", 0, 4, &out));
  SetAtime(PathOf("/served"), now_ - 7200);

  mgr_.SetMaxCacheSize(1);  // far above the threshold: only idleness protects
  EXPECT_EQ(1, mgr_.EvictNouploadFiles(now_));
  EXPECT_FALSE(mgr_.HasCachedFile("/idle"));
  EXPECT_TRUE(mgr_.HasCachedFile("/recent"));
  EXPECT_TRUE(mgr_.HasCachedFile("/served"));

  struct stat st = {};
  st.st_atime = now_ - 3601;
  EXPECT_TRUE(mgr_.IsFileExpired(now_, st));
  st.st_atime = now_ - 3600;
  EXPECT_FALSE(mgr_.IsFileExpired(now_, st));
}

TEST_F(EvictTest, RecordWhoseFileVanishedIsDroppedAndUncounted) {
  Load({{"/lost", 40}, {"/kept", 10}}, now_);
  ASSERT_EQ(0, unlink(PathOf("/lost").c_str()));
  mgr_.SetMaxCacheSize(1);
  EXPECT_EQ(1, mgr_.EvictNouploadFiles(now_));
  EXPECT_FALSE(mgr_.HasCachedFile("/lost"));
  EXPECT_TRUE(mgr_.HasCachedFile("/kept"));
  EXPECT_EQ(10u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(1u, mgr_.GetTotalFiles());
  EXPECT_TRUE(LogCapture::Contains("stat file(/lost) failed !!! errno: 2, delete it"));
  EXPECT_EQ(0u, mgr_.GetCounters().evictions);  // nothing was deleted to make room
}

// Only ENOENT says the file is gone. Any other stat failure leaves the file
// where it may still be served: record, count and announcement stay until a
// pass can look at it.
TEST_F(EvictTest, FileThatCannotBeLookedAtStays) {
  Load({{"/a", 100}, {"/b", 100}}, now_ - 7200);
  mgr_.SetMaxCacheSize(1);
  tracker::TrackerServer* tracker = tracker::TrackerServer::GetInstance();
  const size_t dels_before = tracker->PendingDels();
  for (const int err : {EACCES, EIO, ELOOP}) {
    SCOPED_TRACE(strerror(err));
    g_fault.stat_errno = err;
    EXPECT_EQ(0, mgr_.EvictNouploadFiles(now_));
    EXPECT_TRUE(mgr_.HasCachedFile("/a"));
    EXPECT_TRUE(mgr_.HasCachedFile("/b"));
    EXPECT_TRUE(Exists(PathOf("/a")));
    EXPECT_EQ(200u, mgr_.GetTotalCacheSize());
    EXPECT_EQ(2u, mgr_.GetTotalFiles());
    EXPECT_EQ(dels_before, tracker->PendingDels());
    EXPECT_TRUE(LogCapture::Contains("stat file(/a) failed !!! errno: " + std::to_string(err) + ", errmsg: " +
                                     strerror(err) + ", kept"));
  }
  g_fault.stat_errno = 0;
  EXPECT_EQ(2, mgr_.EvictNouploadFiles(now_));
  EXPECT_EQ(0u, mgr_.GetTotalFiles());
  EXPECT_EQ(dels_before + 2, tracker->PendingDels());
  EXPECT_FALSE(Exists(PathOf("/a")));
}

TEST_F(EvictTest, FileThatCannotBeDeletedStaysCounted) {
  Load({{"/a", 100}, {"/b", 100}}, now_ - 7200);
  mgr_.SetMaxCacheSize(1);
  g_fault.rename_errno = EACCES;
  EXPECT_EQ(0, mgr_.EvictNouploadFiles(now_));
  EXPECT_TRUE(mgr_.HasCachedFile("/a"));
  EXPECT_TRUE(mgr_.HasCachedFile("/b"));
  EXPECT_EQ(200u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(2u, mgr_.GetTotalFiles());
  EXPECT_EQ(0u, mgr_.GetCounters().evictions);
  // Once the files can go, they go and are uncounted.
  g_fault.rename_errno = 0;
  EXPECT_EQ(2, mgr_.EvictNouploadFiles(now_));
  EXPECT_EQ(0u, mgr_.GetTotalCacheSize());
  EXPECT_EQ(2u, mgr_.GetCounters().evictions);
  EXPECT_EQ(0u, mgr_.GetTotalFiles());
  EXPECT_FALSE(Exists(PathOf("/a")));
}

// ---------------------------------------------------------------------------
// The manager's own thread: start sequence, and ranged reads from another
// thread while the table changes.

TEST_F(StoreTest, StartLoadsTheCacheOnItsThreadWhileAnotherThreadReads) {
  const std::string a = Pattern(4096, 1);
  const std::string b = Pattern(4096, 2);
  PutCached("/a", a);
  PutCached("/b", b);
  WriteRaw(PathOf("/c") + ".tmp", Header("/c") + "partial");
  mgr_.SetMaxCacheSize(0);  // every idle file may go
  mgr_.SetFileOpsForTest({::rename, ::unlink, ::pread});

  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    std::vector<char> buf(1024);
    for (int i = 0; !stop; ++i) {
      const std::string& keyid = (i % 2) == 0 ? "/a" : "/b";
      const std::string& content = (i % 2) == 0 ? a : b;
      const uint64_t start = static_cast<uint64_t>(i * 97) % 3000;
      uint64_t filesize = 0;
      const int64_t rc = mgr_.ReadFile(keyid, start, start + 1023, buf.data(), buf.size(), filesize);
      if (rc == 1024) {
        ++served;
        if (filesize != 4096 || std::string(buf.data(), 1024) != content.substr(start, 1024)) ++wrong;
      } else if (rc != -1) {
        ++wrong;
      }
    }
  });

  ASSERT_TRUE(mgr_.Run());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mgr_.GetTotalFiles() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(2u, mgr_.GetTotalFiles());
  while (served < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Two hours on, nothing has been read for an hour: both files go.
  mgr_.PostTask(base::thread::Bind(&mgr_, &HotpushManager::EvictNouploadFiles, time(nullptr) + 7200), 0);
  while (mgr_.GetTotalFiles() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  reader.join();
  mgr_.Join(static_cast<uint32_t>(INFINITE));

  EXPECT_EQ(0u, mgr_.GetTotalFiles());
  EXPECT_GE(served.load(), 50);
  EXPECT_EQ(0, wrong.load());
  EXPECT_TRUE(utility::DirectoryExists((cache_ + "/996").c_str()));
  EXPECT_FALSE(Exists(PathOf("/c") + ".tmp"));
  EXPECT_FALSE(Exists(PathOf("/a")));
}

}  // namespace
}  // namespace hotpush
}  // namespace vantor
