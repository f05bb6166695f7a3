// The client SDK in this test process against two real vantor-server nodes
// holding the same files, found through the local tracker service: whole
// files of unknown size (one under the first range's 128 KiB) arrive byte
// for byte, each byte once, and the task reads as done; all inside the
// test's private network namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/vantor_sdk.h"
#include "server_process.h"

using vantor::e2e::BinaryPath;
using vantor::e2e::ServerProcess;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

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

int StatusOf(const std::string& url) {
  char buf[4096];
  if (vantor_get_debug_info(url.c_str(), buf, sizeof(buf)) != 0) return -2;
  const std::string text(buf);
  const size_t pos = text.find("\"status\":");
  if (pos == std::string::npos) return -1;
  return atoi(text.c_str() + pos + 9);
}

void StartNode(ServerProcess& node, uint64_t uid, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& f : files) ASSERT_EQ("", vantor::e2e::AddToCache(node.WorkDir(), f.first, f.second));
  std::ofstream ini(node.WorkDir() + "/user.ini");
  ini << "[*]\nguid=NODE" << uid << "\nplatform=500201\nnat=0\nouter_ip=\nuid=" << uid << "\ntoken=t\nhotpush=0\n";
  ini.close();
  ASSERT_TRUE(node.Start({"--path=cache", "--storage_total=100", "--nat=0"}));
  ASSERT_TRUE(node.WaitForOutput("upload service is running")) << node.Stdout();
  ASSERT_TRUE(node.WaitForOutput("total files: ")) << node.Stdout();
}

TEST(SdkE2E, WholeFilesOfUnknownSizeArriveFromTheNetworkByteForByte) {
  const std::string big = RandomBytes(2 * 1024 * 1024 + 333, 11);
  const std::string small = RandomBytes(100 * 1024 + 7, 12);
  const std::vector<std::pair<std::string, std::string>> files = {{"/v/big.mp4", big}, {"/v/small.mp4", small}};

  ServerProcess service;
  ASSERT_TRUE(service.Start({"--keepalive-interval=1"}, BinaryPath("tools/tracker_service/vantor-tracker-service")));
  ASSERT_TRUE(service.WaitForOutput("listening on 127.0.0.1:13500")) << service.Stdout();
  ServerProcess node_a, node_b;
  StartNode(node_a, 4242, files);
  StartNode(node_b, 4343, files);
  // The first keyid report comes a minute after each node's login.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  while (service.CountOutput("recv TRACKER_CMD_REPORT_REQ") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(service.CountOutput("recv TRACKER_CMD_REPORT_REQ"), 2) << service.Stdout();

  // The SDK's state file and log live in a directory of their own.
  ServerProcess sdk_dir;
  {
    std::ofstream ini(sdk_dir.WorkDir() + "/user.ini");
    ini << "[*]\nguid=SDKHOST\nplatform=500201\nnat=0\nouter_ip=\nuid=0\ntoken=\nhotpush=0\n";
  }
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      status = StatusOf(c.url);
      if (status == 3 || status == 5) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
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
  EXPECT_EQ(0, vantor_release());
}

}  // namespace
