// Service hosts: the build's values, replaced at process start by the
// environment variables of the same names when they are set and not empty.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

namespace {

// What a fresh process with the given environment assignments reports.
std::string Endpoints(const std::string& env) {
  const std::string cmd = "env -u VANTOR_TRACKER_HOST -u VANTOR_HOTPUSH_HOST -u VANTOR_PUNCH_HOST -u VANTOR_STUN_HOST " +
                          env + " " + VANTOR_CONFIG_PRINT;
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

}  // namespace
