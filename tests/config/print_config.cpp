// Prints the service endpoints of vantor::config, one "name=value" a line,
// as a process started with a given environment sees them (config_test).
#include <stdio.h>

#include "config/config.h"

int main() {
  printf("tracker=%s\n", vantor::config::TrackerServer.c_str());
  printf("hotpush=%s\n", vantor::config::HotpushServer.c_str());
  printf("punch=%s\n", vantor::config::PunchServer.c_str());
  printf("stun=%s\n", vantor::config::StunServer.c_str());
  printf("stun_port=%d\n", vantor::config::StunPort);
  return 0;
}
