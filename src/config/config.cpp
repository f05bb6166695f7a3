#include "config/config.h"

#ifndef VANTOR_TRACKER_HOST
#define VANTOR_TRACKER_HOST "127.0.0.1"
#endif
#ifndef VANTOR_HOTPUSH_HOST
#define VANTOR_HOTPUSH_HOST VANTOR_TRACKER_HOST
#endif
#ifndef VANTOR_PUNCH_HOST
#define VANTOR_PUNCH_HOST "127.0.0.1"
#endif
#ifndef VANTOR_STUN_HOST
#define VANTOR_STUN_HOST "127.0.0.1"
#endif

namespace vantor {

const std::string config::TrackerServer = VANTOR_TRACKER_HOST;
const int32_t config::TrackerPort = 13500;
const int32_t config::TrackerReportInterval = 60;
const int32_t config::TrackerQueryPeerNum = 10;
const int32_t config::TrackerMaxReportItem = 1024;
const std::string config::PunchServer = VANTOR_PUNCH_HOST;
const int32_t config::PunchPort = 13501;
const std::string config::StunServer = VANTOR_STUN_HOST;
const std::string config::HotpushServer = VANTOR_HOTPUSH_HOST;
const int32_t config::HotpushPort = 13500;

const char* const kServerVersion = "1.0.3.57";
const int32_t device_type = 5;
const int32_t os_type = 2;
const int32_t app_type = 1;

}  // namespace vantor
