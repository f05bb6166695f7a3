// The SDK's C functions: the version and text buffers, options, null
// arguments and calls before vantor_init; then, started once in the test's
// own network namespace with no tracker to answer, text cutting, stop_task
// and the refusal of vantor_release from a callback.
#include "client/vantor_sdk.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "global/global.h"
#include "log/logger.h"

namespace {

const char kUrl[] = "http://cdn.example/v/sdk.mp4";

std::mutex g_log_mutex;
std::vector<std::string> g_log;  // guarded by g_log_mutex
void Capture(int, const char* text) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_log.push_back(text);
}
bool LoggedPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const auto& l : g_log) {
    if (l.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

TEST(SdkBeforeInit, VersionIsCopiedUpToTheBufferWithZeroFill) {
  char buf[16];
  memset(buf, 'x', sizeof(buf));
  ASSERT_EQ(0, vantor_get_version(buf, 16));
  EXPECT_STREQ("1.0.3.22", buf);
  for (int i = 8; i < 16; ++i) EXPECT_EQ('\0', buf[i]) << i;
  // Eight bytes or fewer: no terminator, nothing past buflen touched.
  memset(buf, 'x', sizeof(buf));
  ASSERT_EQ(0, vantor_get_version(buf, 8));
  EXPECT_EQ(0, memcmp(buf, "1.0.3.22", 8));
  EXPECT_EQ('x', buf[8]);
  memset(buf, 'x', sizeof(buf));
  ASSERT_EQ(0, vantor_get_version(buf, 3));
  EXPECT_EQ(0, memcmp(buf, "1.0x", 4));
  EXPECT_EQ(-1, vantor_get_version(buf, 0));
  EXPECT_EQ(-1, vantor_get_version(buf, -5));
  EXPECT_EQ(-1, vantor_get_version(nullptr, 16));
}

TEST(SdkBeforeInit, NatTypeOptionIsClampedToUnknownAndOtherCodesAreIgnored) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"3", 3}, {"9", 5}, {"-1", 5}, {"0", 0}, {"5", 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(0, vantor_set_opt(VANTOR_OPT_NATTYPE, c.text));
    EXPECT_EQ(c.want, vantor::global::NatType.load()) << c.text;
  }
  const u_short port = vantor::global::UdpLocalPort.load();
  EXPECT_EQ(0, vantor_set_opt(VANTOR_OPT_UPNP_PORT, "1234"));
  EXPECT_EQ(0, vantor_set_opt(VANTOR_OPT_CONF, "x"));
  EXPECT_EQ(port, vantor::global::UdpLocalPort.load());
  EXPECT_EQ(0, vantor_set_opt(VANTOR_OPT_GUID, "GUID-1"));
  EXPECT_EQ("GUID-1", vantor::global::UserGuid.Get());
  EXPECT_EQ(-1, vantor_set_opt(VANTOR_OPT_GUID, nullptr));
}

TEST(SdkBeforeInit, TaskCallsDoNothingAndNullArgumentsAreErrors) {
  vantor::log::Logger::SetLogLevel(0);
  vantor_set_log_func(&Capture);
  vantor_set_log_func(&Capture);  // the second call's line reaches the first's function
  EXPECT_EQ(0, vantor_create_task(kUrl, TASK_MODE_P2P));
  EXPECT_TRUE(LoggedPrefix(std::string("[vantor_create_task] url: ") + kUrl));
  task_info info = {};
  EXPECT_EQ(0, vantor_get_data(kUrl, &info));
  EXPECT_EQ(0, vantor_stop_task(kUrl));
  char buf[64];
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(0, vantor_get_debug_info(kUrl, buf, sizeof(buf)));
  EXPECT_STREQ("", buf);
  memset(buf, 'x', sizeof(buf));
  EXPECT_EQ(0, vantor_get_task_stat(kUrl, buf, sizeof(buf)));
  EXPECT_STREQ("", buf);

  EXPECT_EQ(-1, vantor_create_task(nullptr, TASK_MODE_P2P));
  EXPECT_EQ(-1, vantor_get_data(nullptr, &info));
  EXPECT_EQ(-1, vantor_get_data(kUrl, nullptr));
  // A URL without a keyid makes no task: refused, not a task that never calls back.
  for (const char* url : {"", "no-scheme/a.mp4", "http://host-only"}) {
    EXPECT_EQ(-1, vantor_create_task(url, TASK_MODE_P2P)) << url;
    EXPECT_EQ(-1, vantor_get_data(url, &info)) << url;
  }
  EXPECT_EQ(-1, vantor_stop_task(nullptr));
  EXPECT_EQ(-1, vantor_get_debug_info(nullptr, buf, sizeof(buf)));
  EXPECT_EQ(-1, vantor_get_debug_info(kUrl, nullptr, 10));
  EXPECT_EQ(-1, vantor_get_task_stat(kUrl, nullptr, 10));
  EXPECT_EQ(0, vantor_release());
  EXPECT_TRUE(LoggedPrefix("[vantor_set_log_func] fp: 0x"));
  vantor_set_log_func(nullptr);
}

// Started once for the suite: the SDK is meant to be initialised once per
// process.
class SdkRunning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vantor_sdk_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(0, chdir(dir_.c_str()));
    vantor_set_opt(VANTOR_OPT_NATTYPE, "0");
    ASSERT_EQ(0, vantor_init());
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(0, vantor_release());
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  static std::string Text(const char* url, int buflen) {
    std::vector<char> buf(static_cast<size_t>(buflen) + 1, 'x');
    EXPECT_EQ(0, vantor_get_debug_info(url, buf.data(), buflen));
    return std::string(buf.data());
  }
  static std::string dir_;
};
std::string SdkRunning::dir_;

TEST_F(SdkRunning, TextsAreCutToTheBufferAndGoneAfterStopTask) {
  EXPECT_EQ(0, vantor_stop_task("http://x/v/none.mp4"));
  ASSERT_EQ(0, vantor_create_task(kUrl, TASK_MODE_P2P));
  std::string full;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (full.empty() && std::chrono::steady_clock::now() < until) full = Text(kUrl, 4096);
  ASSERT_NE(std::string::npos, full.find("\"status\":1")) << full;
  EXPECT_EQ(full.substr(0, 9), Text(kUrl, 10));
  EXPECT_EQ("", Text(kUrl, 1));
  char untouched[4] = {'a', 'b', 'c', '\0'};
  EXPECT_EQ(0, vantor_get_debug_info(kUrl, untouched, 0));
  EXPECT_STREQ("abc", untouched);
  char stat[4096];
  ASSERT_EQ(0, vantor_get_task_stat(kUrl, stat, sizeof(stat)));
  EXPECT_EQ(0, strncmp(stat, "{\"http://cdn.example/v/sdk.mp4\":{\"sdk_version\":\"1.0.3.22\"", 55)) << stat;
  ASSERT_EQ(0, vantor_stop_task(kUrl));
  EXPECT_EQ("", Text(kUrl, 4096));
}

struct CallbackProbe {
  std::atomic<int> errors{0};
  std::atomic<int> release_rc{1};
  std::atomic<int> stop_rc{1};
  std::atomic<int> code{0};
};
int32_t ReleaseFromCallback(void* caller, int code, const char*) {
  CallbackProbe* p = static_cast<CallbackProbe*>(caller);
  p->release_rc = vantor_release();
  // Must not wait for itself.
  p->stop_rc = vantor_stop_task(kUrl);
  p->code = code;
  ++p->errors;
  return 0;
}

TEST_F(SdkRunning, ReleaseFromACallbackIsRefusedAndNoCallbackFollowsStopTask) {
  // Nobody answers the peer query here: the task is abandoned with -1
  // after its tenth step.
  static CallbackProbe probe;
  task_info info = {};
  info.end = ~0ULL;
  info.caller = &probe;
  info.error_cb = &ReleaseFromCallback;
  ASSERT_EQ(0, vantor_create_task(kUrl, TASK_MODE_P2P));
  ASSERT_EQ(0, vantor_get_data(kUrl, &info));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (probe.errors == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(1, probe.errors.load());
  EXPECT_EQ(-1, probe.code.load());
  EXPECT_EQ(-1, probe.release_rc.load());
  EXPECT_EQ(0, probe.stop_rc.load());
  // The stop posted from the callback has run by the time this returns.
  ASSERT_EQ(0, vantor_stop_task(kUrl));
  EXPECT_EQ("", Text(kUrl, 4096));
  // The SDK still works: the refused release stopped nothing.
  ASSERT_EQ(0, vantor_create_task(kUrl, TASK_MODE_P2P));
  std::string text;
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (text.empty() && std::chrono::steady_clock::now() < again) text = Text(kUrl, 4096);
  EXPECT_NE(std::string::npos, text.find("\"status\":1")) << text;
  ASSERT_EQ(0, vantor_stop_task(kUrl));
}

}  // namespace
