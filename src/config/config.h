// Compiled-in service endpoints and tracker parameters. The host names are
// deployment values set at build time (CMake cache variables VANTOR_*_HOST);
// the environment variables of the same names, when set and not empty,
// replace them at process start (test networks and labs). Nothing changes
// them afterwards, so any thread may read them.
#pragma once

#include <cstdint>
#include <string>

namespace vantor {

struct config {
  static const std::string TrackerServer;
  static const int32_t TrackerPort;
  static const int32_t TrackerQueryPeerNum;
  static const int32_t TrackerMaxReportItem;
  static const std::string PunchServer;
  static const int32_t PunchPort;
  // "host" or "host:port"; without a port the STUN client uses StunPort.
  static const std::string StunServer;
  static const int32_t StunPort;
  static const std::string HotpushServer;
  static const int32_t HotpushPort;

  // Delays that only process tests shorten, so that a test waits for a
  // behaviour rather than for the clock. All are read once, at the first use
  // of any, from their environment variables (below); unset, empty or not a
  // whole number from 1 up to a day, the default holds. Production never
  // sets them.
  //   VANTOR_TEST_REPORT_INTERVAL_MS  tracker keyid reports: first after a
  //                                   login, and again while idle (60000)
  //   VANTOR_TEST_HOTPUSH_INTERVAL_S  hotpush requests (3600)
  //   VANTOR_TEST_P2P_IDLE_MS         a download child's fetch without a new
  //                                   byte fails (60000)
  //   VANTOR_TEST_P2P_REPLY_MS        the node's wait for its download child's
  //                                   answer (300000)
  //   VANTOR_TEST_PUNCH_KEEPALIVE_S   punch keepalives until the punch service
  //                                   names an interval (30)
  static int64_t TrackerReportIntervalMs();
  static int64_t HotpushIntervalSec();
  static int64_t P2PIdleMs();
  static int64_t P2PReplyTimeoutMs();
  static int64_t PunchKeepaliveSec();
  // "NAME=value ..." of the test settings in effect, "" when none: the node
  // logs it at start so that a shortened delay never goes unnoticed.
  static std::string TestSettingsInEffect();
};

// Identity of this program inside the network.
extern const char* const kServerVersion;
extern const int32_t device_type;
extern const int32_t os_type;
extern const int32_t app_type;

}  // namespace vantor
