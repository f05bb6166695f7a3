// The node's hot content cache against real processes: vantor-tracker-service
// plays the hotpush service (and the tracker that hears the node's keyid
// reports), nginx plays the content network. What the service printed is the
// record of what the node asked and reported; nginx's access log tells which
// files were fetched; the cache directory shows what the node left on disk.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "testutil/files.h"
#include "testutil/local_services.h"
#include "testutil/nginx.h"
#include "testutil/node.h"
#include "testutil/prom_text.h"

using vantor::test::AllOf;
using vantor::test::CachePath;
using vantor::test::Exists;
using vantor::test::Md5Hex;
using vantor::test::NginxOrigin;
using vantor::test::Node;
using vantor::test::NodeState;
using vantor::test::ReadFile;
using vantor::test::ServiceEvent;
using vantor::test::TrackerService;
using vantor::test::WaitUntil;

namespace {

std::string Join(const std::set<std::string>& s) {
  std::string r;
  for (const auto& x : s) r += x + "\n";
  return r;
}

class HotpushE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(origin_.Start(), ""); }

  void StartService(const std::vector<std::string>& args) { ASSERT_EQ("", service_.Start(args)); }

  void StartNode(const std::string& storage_mib = "100", const std::string& path = "cache") {
    cache_ = node_.WorkDir() + "/" + path;
    ASSERT_EQ("", node_.Start({"--path=" + path, "--storage_total=" + storage_mib, "--hotpush_mode=1"}))
        << Diagnostics();
  }

  // The state file with the hotpush answer time set to `hotpush`.
  void WriteState(long long hotpush) {
    NodeState state;
    state.hotpush = hotpush;
    ASSERT_TRUE(node_.WriteState(state));
  }

  std::vector<ServiceEvent> Select(const std::string& kind, const std::string& name) const {
    return service_.Select(kind, name);
  }

  std::set<std::string> CacheFiles() const { return vantor::test::ListFiles(cache_); }

  std::string Diagnostics() const {
    return "--- service:\n" + service_.Output() + node_.Diagnostics() + "--- nginx:\n" + origin_.AccessLog();
  }

  NginxOrigin origin_;
  TrackerService service_;
  Node node_;
  std::string cache_;
};

TEST_F(HotpushE2E, AFreshNodeAsksAtOnceWithItsCacheFiguresAndKeepsTheAnswerTime) {
  ASSERT_EQ(node_.AddFile("/v/one.mp4", std::string(1000, 'a')), "");
  ASSERT_EQ(node_.AddFile("/v/two.mp4", std::string(500, 'b')), "");
  StartService({});
  const time_t before = time(nullptr);
  StartNode("100");
  // "At once": long before any hourly step could have come.
  ASSERT_TRUE(service_.WaitForCount("send", "HOTPUSH_CMD_GET_VIDEO_RSP", 1, 10000)) << Diagnostics();
  const ServiceEvent req = Select("recv", "HOTPUSH_CMD_GET_VIDEO_REQ")[0];
  EXPECT_EQ(req.Get("disk_total"), "104857600");
  EXPECT_EQ(req.Get("disk_free"), std::to_string(104857600 - 1500));
  EXPECT_EQ(req.Get("res_count"), "2");
  EXPECT_EQ(req.Get("res_size"), "1500");
  EXPECT_EQ(req.Get("nat_type"), "0");
  EXPECT_EQ(req.Get("mem_total"), "0");
  EXPECT_EQ(req.Get("mem_free"), "0");
  EXPECT_EQ(req.Get("cpu_info"), "");
  EXPECT_EQ(req.Get("platform"), "500201");
  EXPECT_EQ(Select("recv", "HOTPUSH_CMD_GET_VIDEO_REQ").size(), 1u);

  // The parsed answer moves the persisted answer time to now.
  ASSERT_TRUE(node_.WaitForOutput("get video rsp ok, hot_video_info_size: 0, cool_video_info_size: 0")) << Diagnostics();
  long long saved = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::smatch m;
        const std::string ini = ReadFile(node_.WorkDir() + "/user.ini");
        if (!std::regex_search(ini, m, std::regex("(^|\n)hotpush=(\\d+)"))) return false;
        saved = std::stoll(m[2]);
        return saved != 0;
      },
      5000))
      << ReadFile(node_.WorkDir() + "/user.ini");
  EXPECT_GE(saved, static_cast<long long>(before));
  EXPECT_LE(saved, static_cast<long long>(time(nullptr)));
  EXPECT_TRUE(node_.WaitForOutput("hotpush will start in 3600 secs")) << Diagnostics();
}

// The hourly step shortened by its test setting: the node asks again on
// its own, and says at start that it runs with a test setting.
TEST_F(HotpushE2E, AShortenedHotpushIntervalAsksAgainAndIsShownAtStart) {
  StartService({});
  node_.SetEnv("VANTOR_TEST_HOTPUSH_INTERVAL_S", "2");
  StartNode();
  ASSERT_TRUE(service_.WaitForCount("recv", "HOTPUSH_CMD_GET_VIDEO_REQ", 2, 30000)) << Diagnostics();
  EXPECT_GE(node_.CountOutput("hotpush will start in 2 secs"), 1) << Diagnostics();
  EXPECT_EQ(node_.CountOutput("test settings in effect, not for production: VANTOR_TEST_REPORT_INTERVAL_MS=2000 "
                              "VANTOR_TEST_HOTPUSH_INTERVAL_S=2"),
            1)
      << Diagnostics();
}

TEST_F(HotpushE2E, AHotUrlEndsAsACacheFileAndIsReportedToTheTracker) {
  const std::string content = origin_.PutGeneratedFile("v/hot.mp4", 300000, 3);
  ASSERT_FALSE(content.empty());
  StartService({"--hot=" + origin_.Url("/files/v/hot.mp4")});
  StartNode();
  const std::string keyid = "/files/v/hot.mp4";
  ASSERT_TRUE(node_.WaitForOutput("download file " + keyid + " ok", 20000)) << Diagnostics();

  const std::string path = CachePath(cache_, keyid);
  EXPECT_EQ(CacheFiles(), std::set<std::string>{path}) << "no .tmp or other file may stay";
  const std::string file = ReadFile(path);
  ASSERT_EQ(file.size(), 20 + content.size());
  EXPECT_EQ(file.substr(0, 4), std::string("\x01\x00\x00\x00", 4));
  std::string digest_hex;
  for (int i = 4; i < 20; ++i) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(file[i]));
    digest_hex += hex;
  }
  EXPECT_EQ(digest_hex, Md5Hex(keyid));
  EXPECT_TRUE(file.compare(20, std::string::npos, content) == 0) << "the body differs from what nginx served";
  EXPECT_EQ(origin_.RequestCount("/files/v/hot.mp4"), 1);

  // The tracker hears of it with the next keyid report.
  ASSERT_TRUE(service_.WaitForReportedAdd(keyid, 30000)) << Diagnostics();
  EXPECT_EQ(service_.ReportedAdds(), 1);
}

TEST_F(HotpushE2E, ASecondHotListWithTheSameUrlFetchesNothingMore) {
  origin_.PutGeneratedFile("v/again.mp4", 50000, 4);
  const std::string url = origin_.Url("/files/v/again.mp4");
  StartService({"--hot=" + url});
  StartNode();
  ASSERT_TRUE(node_.WaitForOutput("download file /files/v/again.mp4 ok", 20000)) << Diagnostics();
  ASSERT_TRUE(node_.Signal(SIGTERM));
  ASSERT_EQ(node_.WaitExit(20000), 0) << Diagnostics();

  // The next start asks again at once (the answer time is cleared) and gets
  // the same list.
  WriteState(0);
  StartNode();
  ASSERT_TRUE(service_.WaitForCount("send", "HOTPUSH_CMD_GET_VIDEO_RSP", 2, 10000)) << Diagnostics();
  ASSERT_TRUE(node_.WaitForOutput("file " + url + " is cached", 10000)) << Diagnostics();
  EXPECT_EQ(Select("recv", "HOTPUSH_CMD_GET_VIDEO_REQ")[1].Get("res_count"), "1");
  EXPECT_EQ(origin_.RequestCount("/files/v/again.mp4"), 1) << origin_.AccessLog();
  EXPECT_EQ(node_.CountOutput("start to download by curl"), 0) << Diagnostics();
}

TEST_F(HotpushE2E, ACoolUrlIsLoggedAndItsFileStaysUntilEvictionTakesIt) {
  // A file that fills the 1 MiB cache past its 95 % mark: every eviction pass
  // looks at it, and only its idle time decides.
  origin_.PutGeneratedFile("v/cool.mp4", 1000000, 5);
  const std::string url = origin_.Url("/files/v/cool.mp4");
  const std::string keyid = "/files/v/cool.mp4";
  StartService({"--hot=" + url, "--cool=" + url});
  StartNode("1");
  ASSERT_TRUE(node_.WaitForOutput("download file " + keyid + " ok", 20000)) << Diagnostics();
  ASSERT_TRUE(node_.WaitForOutput("delete url " + url, 5000)) << Diagnostics();
  const std::string path = CachePath(cache_, keyid);

  // An eviction pass runs with the file read or written just now: it stays.
  ASSERT_TRUE(node_.WaitForOutput("start delete no upload file", 20000)) << Diagnostics();
  EXPECT_TRUE(Exists(path));
  EXPECT_EQ(node_.CountOutput("delete no upload file("), 0) << Diagnostics();

  // Idle for two hours: the next pass evicts it and the tracker hears so.
  struct timespec times[2];
  times[0].tv_sec = time(nullptr) - 7200;
  times[0].tv_nsec = 0;
  times[1].tv_sec = 0;
  times[1].tv_nsec = UTIME_OMIT;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << strerror(errno);
  ASSERT_TRUE(node_.WaitForOutput("delete no upload file(" + keyid + ")", 20000)) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(path); }, 2000));
  EXPECT_TRUE(CacheFiles().empty()) << Join(CacheFiles());
  // The metrics file counts the fetch and the eviction.
  vantor::test::PromText page;
  EXPECT_EQ(node_.WaitForMetrics(25000,
                        AllOf({{"vantor_cache_fetched_files_total", {{"method", "http"}}, 1},
                               {"vantor_cache_fetch_failures_total", {{"method", "http"}}, 0},
                               {"vantor_cache_evictions_total", {}, 1},
                               {"vantor_cache_files", {}, 0},
                               {"vantor_cache_bytes", {}, 0}}),
                        &page),
            "");
  ASSERT_TRUE(service_.WaitForReportedDel(keyid, 30000)) << Diagnostics();
}

TEST_F(HotpushE2E, ARestartTwentyMinutesAfterAnAnswerWaitsTheRestOfTheHour) {
  StartService({});
  WriteState(static_cast<long long>(time(nullptr)) - 1200);
  StartNode();
  int wait = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string out = node_.Stdout();
        std::smatch m;
        if (!std::regex_search(out, m, std::regex("hotpush will start in (\\d+) secs"))) return false;
        wait = std::stoi(m[1]);
        return true;
      },
      10000))
      << Diagnostics();
  // 3600 + 10 - 1200, less the seconds the start itself took.
  EXPECT_LE(wait, 2410);
  EXPECT_GE(wait, 2400);
  // Nothing is asked meanwhile, though the service is there and the tracker
  // session uses it.
  ASSERT_TRUE(service_.WaitForCount("recv", "TRACKER_CMD_LOGIN_REQ", 1, 15000)) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_TRUE(Select("recv", "HOTPUSH_CMD_GET_VIDEO_REQ").empty()) << Diagnostics();
}

// A hot URL the node must not take, followed in the same list by a good one
// whose report shows that the bad one was neither kept nor announced.
class HotpushRejectE2E : public HotpushE2E {
 protected:
  // path: on the origin, or a whole URL when it has "://"; keyid: what the
  // URL stands for; log_line: what the node says about it.
  void ExpectRejected(const std::string& path, const std::string& keyid, const std::string& log_line) {
    origin_.PutGeneratedFile("v/bad.mp4", 64 * 1024, 6);
    origin_.PutGeneratedFile("v/control.mp4", 2000, 7);
    const std::string bad_url = path.find("://") != std::string::npos ? path : origin_.Url(path);
    const std::string control_keyid = "/files/v/control.mp4";
    StartService({"--hot=" + bad_url, "--hot=" + origin_.Url(control_keyid)});
    StartNode();
    ASSERT_TRUE(node_.WaitForOutput(log_line, 30000)) << Diagnostics();
    ASSERT_TRUE(node_.WaitForOutput("download file " + control_keyid + " ok", 30000)) << Diagnostics();
    EXPECT_EQ(node_.CountOutput("download file " + keyid + " ok"), 0) << Diagnostics();
    EXPECT_EQ(CacheFiles(), std::set<std::string>{CachePath(cache_, control_keyid)}) << Join(CacheFiles());

    ASSERT_TRUE(service_.WaitForReportedAdd(control_keyid, 30000)) << Diagnostics();
    EXPECT_EQ(service_.ReportedAdds(), 1) << Diagnostics();
  }
};

TEST_F(HotpushRejectE2E, NotFound) {
  ExpectRejected("/missing", "/missing", "[/missing] http code is error !!! httpcode: 404");
  // One fetch failed, one made it whole; nothing went over P2P.
  vantor::test::PromText page;
  EXPECT_EQ(node_.WaitForMetrics(25000,
                        AllOf({{"vantor_cache_fetched_files_total", {{"method", "http"}}, 1},
                               {"vantor_cache_fetch_failures_total", {{"method", "http"}}, 1},
                               {"vantor_cache_fetched_files_total", {{"method", "p2p"}}, 0},
                               {"vantor_cache_fetch_failures_total", {{"method", "p2p"}}, 0},
                               {"vantor_cache_files", {}, 1},
                               {"vantor_cache_bytes", {}, 2000}}),
                        &page),
            "");
}

TEST_F(HotpushRejectE2E, ChunkedWithoutLength) {
  ExpectRejected("/chunked/v/bad.mp4", "/chunked/v/bad.mp4", "download file /chunked/v/bad.mp4 by curl failed !!!");
}

TEST_F(HotpushRejectE2E, RedirectToAFileUrl) {
  ExpectRejected("/redirect-file", "/redirect-file", "download file /redirect-file by curl failed !!!");
}

TEST_F(HotpushRejectE2E, SlowerThanTheTransferTimeout) {
  ExpectRejected("/slow/v/bad.mp4", "/slow/v/bad.mp4", "[/slow/v/bad.mp4] curl perform failed !!! res: 28");
}

TEST_F(HotpushRejectE2E, AFileUrl) {
  ExpectRejected("file:///etc/passwd", "/etc/passwd", "url is not http or https, refused !!! url: file:///etc/passwd");
}

// The cache on a small tmpfs of its own, mounted in a mount namespace of this
// test process (and so of the node it starts); unmounted when it ends.
class SmallDisk {
 public:
  // "" when mounted, else why not.
  std::string Mount(const std::string& dir, const std::string& size) {
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
    // Nothing mounted here may show outside this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("make / private: ") + strerror(errno);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::string("mkdir: ") + strerror(errno);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return std::string("mount tmpfs: ") + strerror(errno);
    dir_ = dir;
    return "";
  }
  ~SmallDisk() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

 private:
  std::string dir_;
};

// Writes to path until the file system is full; the bytes written.
uint64_t FillDisk(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  std::string block(64 * 1024, 'f');
  uint64_t total = 0;
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = write(fd, block.data(), block.size());
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  close(fd);
  return total;
}

TEST_F(HotpushE2E, ADiskThatFillsDuringAFetchLeavesNoPartialFileAndTheAccountingUnchanged) {
  SmallDisk disk;
  const std::string why = disk.Mount(node_.WorkDir() + "/disk", "24m");
  if (!why.empty()) GTEST_SKIP() << "no tmpfs of its own for the cache: " << why;

  // 12 MiB at 2 MiB/s: six seconds in which the disk fills under the fetch.
  origin_.PutGeneratedFile("v/big.mp4", 12 << 20, 8);
  origin_.PutGeneratedFile("v/small.mp4", 100000, 9);
  StartService({"--hot=" + origin_.Url("/paced/v/big.mp4"), "--hot=" + origin_.Url("/files/v/small.mp4")});
  StartNode("100", "disk/cache");
  const std::string big_tmp = CachePath(cache_, "/paced/v/big.mp4") + ".tmp";
  // Once the partial file holds 6 MiB, the rest of the disk goes to a filler:
  // when the node drops its partial file, more than its 4 MiB reserve is free
  // again for the small file that follows.
  ASSERT_TRUE(WaitUntil(
      [&] {
        struct stat st;
        return stat(big_tmp.c_str(), &st) == 0 && st.st_size >= (6 << 20);
      },
      20000))
      << Diagnostics();
  const uint64_t filled = FillDisk(node_.WorkDir() + "/disk/filler");
  EXPECT_GT(filled, 0u);

  ASSERT_TRUE(node_.WaitForOutput("download file /paced/v/big.mp4 by curl failed !!!", 20000)) << Diagnostics();
  // It was the full disk that stopped the fetch, not a check made before it.
  EXPECT_GT(node_.CountOutput("No space left on device"), 0) << Diagnostics();
  ASSERT_TRUE(node_.WaitForOutput("download file /files/v/small.mp4 ok, total_cache_size: " +
                                      vantor::log::Logger::FormatBytes(100000),
                                  20000))
      << Diagnostics();
  EXPECT_FALSE(Exists(big_tmp));
  EXPECT_FALSE(Exists(CachePath(cache_, "/paced/v/big.mp4")));
  EXPECT_EQ(CacheFiles(), std::set<std::string>{CachePath(cache_, "/files/v/small.mp4")}) << Join(CacheFiles());

  node_.Stop(20000);
}

}  // namespace
