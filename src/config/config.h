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
  static const int32_t TrackerReportInterval;
  static const int32_t TrackerQueryPeerNum;
  static const int32_t TrackerMaxReportItem;
  static const std::string PunchServer;
  static const int32_t PunchPort;
  // "host" or "host:port"; without a port the STUN client uses StunPort.
  static const std::string StunServer;
  static const int32_t StunPort;
  static const std::string HotpushServer;
  static const int32_t HotpushPort;
};

// Identity of this program inside the network.
extern const char* const kServerVersion;
extern const int32_t device_type;
extern const int32_t os_type;
extern const int32_t app_type;

}  // namespace vantor
