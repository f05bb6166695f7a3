// The client SDK in this test process against two real vantor-server nodes
// holding the same files, found through the local tracker service: whole
// files of unknown size (one under the first range's 128 KiB) arrive byte
// for byte, each byte once, and the task reads as done; all inside the
// test's private network namespace.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "client/vantor_sdk.h"
#include "testutil/local_services.h"
#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace {

// What the callbacks of one download saw.
struct Sink {
  std::mutex mutex;
  std::string data;            // guarded by mutex
  std::vector<char> seen;      // guarded by mutex: bytes delivered, by offset
  uint64_t filesize = 0;       // guarded by mutex
  int filesize_calls = 0;      // guarded by mutex
  int twice = 0;               // guarded by mutex: bytes delivered more than once
  int error = 0;               // guarded by mutex

  static int32_t OnRecv(void* caller, uint64_t offset, const char* data, uint64_t len, uint32_t) {
    Sink* s = static_cast<Sink*>(caller);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->data.size() < offset + len) {
      s->data.resize(offset + len);
      s->seen.resize(offset + len, 0);
    }
    for (uint64_t i = 0; i < len; ++i) {
      if (s->seen[offset + i]) ++s->twice;
      s->seen[offset + i] = 1;
    }
    s->data.replace(offset, len, data, len);
    return 0;
  }
  static int32_t OnFilesize(void* caller, uint64_t size) {
    Sink* s = static_cast<Sink*>(caller);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->filesize = size;
    ++s->filesize_calls;
    return 0;
  }
  static int32_t OnError(void* caller, int code, const char*) {
    Sink* s = static_cast<Sink*>(caller);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->error = code;
    return 0;
  }
};

// A host that stops its task from the first block it is handed, as a host
// does on a write error or once it has enough, and counts every callback
// that comes after its vantor_stop_task returned.
struct Stopper {
  std::string url;
  std::atomic<int> blocks{0};
  std::atomic<int> stop_rc{-100};
  std::atomic<bool> stopped{false};
  std::atomic<int> after_stop{0};

  static int32_t OnRecv(void* caller, uint64_t, const char*, uint64_t, uint32_t) {
    Stopper* s = static_cast<Stopper*>(caller);
    if (s->stopped) {
      ++s->after_stop;
    } else if (++s->blocks == 1) {
      s->stop_rc = vantor_stop_task(s->url.c_str());
      s->stopped = true;
    }
    return 0;
  }
  static int32_t OnFilesize(void* caller, uint64_t) {
    Stopper* s = static_cast<Stopper*>(caller);
    if (s->stopped) ++s->after_stop;
    return 0;
  }
  static int32_t OnError(void* caller, int, const char*) {
    Stopper* s = static_cast<Stopper*>(caller);
    if (s->stopped) ++s->after_stop;
    return 0;
  }
};

int StatusOf(const std::string& url) {
  char buf[4096];
  if (vantor_get_debug_info(url.c_str(), buf, sizeof(buf)) != 0) return -2;
  const std::string text(buf);
  const size_t pos = text.find("\"status\":");
  if (pos == std::string::npos) return -1;
  return atoi(text.c_str() + pos + 9);
}

TEST(SdkE2E, WholeFilesOfUnknownSizeArriveFromTheNetworkByteForByte) {
  const std::string big = test::RandomBytes(2 * 1024 * 1024 + 333, 11);
  const std::string small = test::RandomBytes(100 * 1024 + 7, 12);
  const std::vector<std::pair<std::string, std::string>> files = {{"/v/big.mp4", big}, {"/v/small.mp4", small}};

  test::TrackerService tracker;
  ASSERT_EQ("", tracker.Start({"--keepalive-interval=1"}));
  test::Node node_a, node_b;
  ASSERT_EQ("", node_a.StartServing(4242, files));
  ASSERT_EQ("", node_b.StartServing(4343, files));
  ASSERT_TRUE(tracker.WaitForReports(2)) << tracker.Output();

  // The SDK's state file and log live in a directory of their own.
  test::Process sdk_dir;
  test::NodeState host;
  host.guid = "SDKHOST";
  ASSERT_TRUE(test::WriteNodeState(sdk_dir.WorkDir(), host));
  ASSERT_EQ(0, chdir(sdk_dir.WorkDir().c_str()));
  ASSERT_EQ(0, vantor_set_opt(VANTOR_OPT_NATTYPE, "0"));
  ASSERT_EQ(0, vantor_init());

  struct Case {
    std::string url;
    const std::string* content;
  };
  // Two hosts, one keyid: the task is named by the path.
  for (const Case& c : {Case{"http://cdn.example/v/big.mp4?x=1", &big}, Case{"http://other/v/small.mp4", &small}}) {
    SCOPED_TRACE(c.url);
    Sink sink;
    task_info info = {};
    info.end = ~0ULL;
    info.caller = &sink;
    info.recv_cb = &Sink::OnRecv;
    info.filesize_cb = &Sink::OnFilesize;
    info.error_cb = &Sink::OnError;
    ASSERT_EQ(0, vantor_create_task(c.url.c_str(), TASK_MODE_P2P));
    ASSERT_EQ(0, vantor_get_data(c.url.c_str(), &info));
    int status = -1;
    test::WaitUntil(
        [&] {
          status = StatusOf(c.url);
          return status == 3 || status == 5;
        },
        60000, 100);
    char stat[4096];
    ASSERT_EQ(0, vantor_get_task_stat(c.url.c_str(), stat, sizeof(stat)));
    EXPECT_EQ(3, status) << stat;
    EXPECT_NE(std::string::npos, std::string(stat).find("\"sdk_version\":\"1.0.3.22\"")) << stat;
    ASSERT_EQ(0, vantor_stop_task(c.url.c_str()));
    // Gone once stop_task returned.
    EXPECT_EQ(-1, StatusOf(c.url));
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(0, sink.error);
    EXPECT_EQ(1, sink.filesize_calls);
    EXPECT_EQ(c.content->size(), sink.filesize);
    EXPECT_EQ(0, sink.twice);
    EXPECT_EQ(c.content->size(), sink.data.size());
    EXPECT_TRUE(*c.content == sink.data);
  }

  {  // Stopped from inside its first block: nothing more after the stop.
    Stopper stopper;
    stopper.url = "http://cdn.example/v/big.mp4?stop=1";
    task_info info = {};
    info.end = ~0ULL;
    info.caller = &stopper;
    info.recv_cb = &Stopper::OnRecv;
    info.filesize_cb = &Stopper::OnFilesize;
    info.error_cb = &Stopper::OnError;
    ASSERT_EQ(0, vantor_create_task(stopper.url.c_str(), TASK_MODE_P2P));
    ASSERT_EQ(0, vantor_get_data(stopper.url.c_str(), &info));
    ASSERT_TRUE(test::WaitUntil([&] { return stopper.stopped.load(); }, 60000, 20));
    EXPECT_EQ(0, stopper.stop_rc.load());
    // The rest of the file would have come in this time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(1, stopper.blocks.load());
    EXPECT_EQ(0, stopper.after_stop.load());
    EXPECT_EQ(-1, StatusOf(stopper.url));
  }
  EXPECT_EQ(0, vantor_release());
}

}  // namespace
}  // namespace vantor
