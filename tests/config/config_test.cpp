// Service hosts: the build's values, replaced at process start by the
// environment variables of the same names when they are set and not empty.
// The delays that only tests shorten: their real defaults without the test
// settings, and what a setting's text may and may not change.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

// What a fresh process with the given environment assignments reports.
std::string Endpoints(const std::string& env, const std::string& what = "") {
  const std::string cmd = "env -u VANTOR_TRACKER_HOST -u VANTOR_HOTPUSH_HOST -u VANTOR_PUNCH_HOST -u VANTOR_STUN_HOST "
                          "-u VANTOR_TEST_REPORT_INTERVAL_MS -u VANTOR_TEST_HOTPUSH_INTERVAL_S "
                          "-u VANTOR_TEST_P2P_IDLE_MS -u VANTOR_TEST_P2P_REPLY_MS -u VANTOR_TEST_PUNCH_KEEPALIVE_S " +
                          env + " " + VANTOR_CONFIG_PRINT + " " + what;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "";
  std::string out;
  char buf[256];
  while (fgets(buf, sizeof(buf), f) != nullptr) out += buf;
  pclose(f);
  return out;
}

// "name=value" lines as vantor-config-print writes them.
std::string Lines(const std::string& tracker, const std::string& hotpush, const std::string& punch,
                  const std::string& stun) {
  return "tracker=" + tracker + "\nhotpush=" + hotpush + "\npunch=" + punch + "\nstun=" + stun +
         "\nstun_port=" + std::to_string(BUILT_STUN_PORT) + "\n";
}

TEST(Config, EnvironmentReplacesTheBuildsHosts) {
  const std::string tracker = BUILT_TRACKER_HOST;
  // Without a hotpush host of its own the build gives it the tracker's.
  const std::string hotpush = std::string(BUILT_HOTPUSH_HOST).empty() ? tracker : BUILT_HOTPUSH_HOST;
  const std::string punch = BUILT_PUNCH_HOST;
  const std::string stun = BUILT_STUN_HOST;
  struct Case {
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      {"", Lines(tracker, hotpush, punch, stun)},
      // A tracker host from the environment takes the hotpush service along
      // unless the build gave that one a host of its own.
      {"VANTOR_TRACKER_HOST=198.18.0.1",
       Lines("198.18.0.1", std::string(BUILT_HOTPUSH_HOST).empty() ? "198.18.0.1" : hotpush, punch, stun)},
      {"VANTOR_TRACKER_HOST=198.18.0.1 VANTOR_HOTPUSH_HOST=hot.example VANTOR_PUNCH_HOST=198.18.0.3 "
       "VANTOR_STUN_HOST=198.18.0.4:3480",
       Lines("198.18.0.1", "hot.example", "198.18.0.3", "198.18.0.4:3480")},
      {"VANTOR_TRACKER_HOST= VANTOR_STUN_HOST=", Lines(tracker, hotpush, punch, stun)},
  };
  for (const auto& c : cases) EXPECT_EQ(Endpoints(c.env), c.expected) << c.env;
}

std::string Delays(long long report_ms, long long hotpush_s, long long idle_ms, long long reply_ms,
                   const std::string& in_effect, long long punch_s = 30) {
  return "report_ms=" + std::to_string(report_ms) + "\nhotpush_s=" + std::to_string(hotpush_s) +
         "\np2p_idle_ms=" + std::to_string(idle_ms) + "\np2p_reply_ms=" + std::to_string(reply_ms) +
         "\npunch_keepalive_s=" + std::to_string(punch_s) + "\nin_effect=" + in_effect + "\n";
}

TEST(Config, TestSettingsShortenTheDelaysAndNothingElseChangesThem) {
  struct Case {
    const char* env;
    std::string expected;
  };
  const Case cases[] = {
      // The real defaults: a report a minute, hotpush hourly, a child's fetch
      // ends after a minute without a byte, its answer is awaited 5 minutes,
      // punch keepalives every 30 s until the service names an interval.
      {"", Delays(60000, 3600, 60000, 300000, "")},
      {"VANTOR_TEST_REPORT_INTERVAL_MS=2000 VANTOR_TEST_HOTPUSH_INTERVAL_S=5 VANTOR_TEST_P2P_IDLE_MS=3000 "
       "VANTOR_TEST_P2P_REPLY_MS=9000 VANTOR_TEST_PUNCH_KEEPALIVE_S=3",
       Delays(2000, 5, 3000, 9000,
              "VANTOR_TEST_REPORT_INTERVAL_MS=2000 VANTOR_TEST_HOTPUSH_INTERVAL_S=5 VANTOR_TEST_P2P_IDLE_MS=3000 "
              "VANTOR_TEST_P2P_REPLY_MS=9000 VANTOR_TEST_PUNCH_KEEPALIVE_S=3",
              3)},
      // Anything but a whole number from 1 to a day leaves the default (and
      // is still shown as set, so that a typo does not go unseen).
      {"VANTOR_TEST_REPORT_INTERVAL_MS=0 VANTOR_TEST_HOTPUSH_INTERVAL_S=86401",
       Delays(60000, 3600, 60000, 300000, "VANTOR_TEST_REPORT_INTERVAL_MS=0 VANTOR_TEST_HOTPUSH_INTERVAL_S=86401")},
      {"VANTOR_TEST_P2P_IDLE_MS=-5 VANTOR_TEST_P2P_REPLY_MS=1e3",
       Delays(60000, 3600, 60000, 300000, "VANTOR_TEST_P2P_IDLE_MS=-5 VANTOR_TEST_P2P_REPLY_MS=1e3")},
      {"VANTOR_TEST_REPORT_INTERVAL_MS=99999999999999999999999", Delays(60000, 3600, 60000, 300000,
                                                                         "VANTOR_TEST_REPORT_INTERVAL_MS="
                                                                         "99999999999999999999999")},
      {"VANTOR_TEST_REPORT_INTERVAL_MS=", Delays(60000, 3600, 60000, 300000, "")},
  };
  for (const auto& c : cases) EXPECT_EQ(Endpoints(c.env, "delays"), c.expected) << c.env;
}

}  // namespace
