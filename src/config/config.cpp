#include "config/config.h"

#include <stdlib.h>

#include <vector>

#ifndef VANTOR_TRACKER_HOST
#define VANTOR_TRACKER_HOST "127.0.0.1"
#endif
#ifndef VANTOR_HOTPUSH_HOST
#define VANTOR_HOTPUSH_HOST ""
#endif
#ifndef VANTOR_PUNCH_HOST
#define VANTOR_PUNCH_HOST "127.0.0.1"
#endif
#ifndef VANTOR_STUN_HOST
#define VANTOR_STUN_HOST "127.0.0.1"
#endif
#ifndef VANTOR_STUN_PORT
#define VANTOR_STUN_PORT 3478
#endif

namespace vantor {

namespace {

// A service host: the environment variable env when it is set and not empty
// (a test network or a lab points the node at its own services without a
// rebuild), else the value the build supplied.
std::string HostSetting(const char* env, const char* built) {
  const char* value = getenv(env);
  return value != nullptr && value[0] != '\0' ? std::string(value) : std::string(built);
}

std::string TrackerHost() { return HostSetting("VANTOR_TRACKER_HOST", VANTOR_TRACKER_HOST); }

// The hotpush service shares the tracker's host unless a host of its own is
// given, at build time or in the environment.
std::string HotpushHost() {
  const std::string built = VANTOR_HOTPUSH_HOST;
  return HostSetting("VANTOR_HOTPUSH_HOST", built.empty() ? TrackerHost().c_str() : built.c_str());
}

// The delays tests may shorten: the variable, the default and the largest
// value taken (a day), in the order of TestDelayIndex.
enum TestDelayIndex { kReportInterval, kHotpushInterval, kP2PIdle, kP2PReply, kPunchKeepalive };
struct TestDelaySpec {
  const char* env;
  int64_t fallback;
  int64_t max;
};
const TestDelaySpec kTestDelays[] = {
    {"VANTOR_TEST_REPORT_INTERVAL_MS", 60000, 86400000},
    {"VANTOR_TEST_HOTPUSH_INTERVAL_S", 3600, 86400},
    {"VANTOR_TEST_P2P_IDLE_MS", 60000, 86400000},
    {"VANTOR_TEST_P2P_REPLY_MS", 300000, 86400000},
    {"VANTOR_TEST_PUNCH_KEEPALIVE_S", 30, 86400},
};

// What a setting's text stands for: a whole number from 1 up to max, else
// fallback (null, empty, signs, blanks, zero and overflow included).
int64_t TestSettingValue(const char* text, int64_t fallback, int64_t max) {
  if (text == nullptr || text[0] == '\0') return fallback;
  int64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return fallback;
    n = n * 10 + (*p - '0');
    if (n > max) return fallback;
  }
  return n >= 1 ? n : fallback;
}

// Every delay, read once at the first use of any (a function-local static,
// whatever the order in which other files' statics start).
int64_t TestDelay(TestDelayIndex index) {
  static const std::vector<int64_t> values = [] {
    std::vector<int64_t> v;
    for (const TestDelaySpec& d : kTestDelays) v.push_back(TestSettingValue(getenv(d.env), d.fallback, d.max));
    return v;
  }();
  return values[index];
}

}  // namespace

const std::string config::TrackerServer = TrackerHost();
const int32_t config::TrackerPort = 13500;
const int32_t config::TrackerQueryPeerNum = 10;
const int32_t config::TrackerMaxReportItem = 1024;
const std::string config::PunchServer = HostSetting("VANTOR_PUNCH_HOST", VANTOR_PUNCH_HOST);
const int32_t config::PunchPort = 13501;
const std::string config::StunServer = HostSetting("VANTOR_STUN_HOST", VANTOR_STUN_HOST);
const int32_t config::StunPort = VANTOR_STUN_PORT;
const std::string config::HotpushServer = HotpushHost();
const int32_t config::HotpushPort = 13500;

int64_t config::TrackerReportIntervalMs() { return TestDelay(kReportInterval); }
int64_t config::HotpushIntervalSec() { return TestDelay(kHotpushInterval); }
int64_t config::P2PIdleMs() { return TestDelay(kP2PIdle); }
int64_t config::P2PReplyTimeoutMs() { return TestDelay(kP2PReply); }
int64_t config::PunchKeepaliveSec() { return TestDelay(kPunchKeepalive); }

std::string config::TestSettingsInEffect() {
  std::string in_effect;
  for (const TestDelaySpec& d : kTestDelays) {
    const char* value = getenv(d.env);
    if (value == nullptr || value[0] == '\0') continue;
    if (!in_effect.empty()) in_effect += ' ';
    in_effect += std::string(d.env) + "=" + value;
  }
  return in_effect;
}

const char* const kServerVersion = "1.0.3.57";
const int32_t device_type = 5;
const int32_t os_type = 2;
const int32_t app_type = 1;

}  // namespace vantor
