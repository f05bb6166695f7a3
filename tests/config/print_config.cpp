// Prints the service endpoints of vantor::config, one "name=value" a line,
// as a process started with a given environment sees them (config_test);
// with the argument "delays", the delays that test settings may shorten.
#include <stdio.h>
#include <string.h>

#include "config/config.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "delays") == 0) {
    printf("report_ms=%lld\n", static_cast<long long>(vantor::config::TrackerReportIntervalMs()));
    printf("hotpush_s=%lld\n", static_cast<long long>(vantor::config::HotpushIntervalSec()));
    printf("p2p_idle_ms=%lld\n", static_cast<long long>(vantor::config::P2PIdleMs()));
    printf("p2p_reply_ms=%lld\n", static_cast<long long>(vantor::config::P2PReplyTimeoutMs()));
    printf("punch_keepalive_s=%lld\n", static_cast<long long>(vantor::config::PunchKeepaliveSec()));
    printf("in_effect=%s\n", vantor::config::TestSettingsInEffect().c_str());
    return 0;
  }
  printf("tracker=%s\n", vantor::config::TrackerServer.c_str());
  printf("hotpush=%s\n", vantor::config::HotpushServer.c_str());
  printf("punch=%s\n", vantor::config::PunchServer.c_str());
  printf("stun=%s\n", vantor::config::StunServer.c_str());
  printf("stun_port=%d\n", vantor::config::StunPort);
  return 0;
}
