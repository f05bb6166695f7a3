// vantor-punch-service: the local punch server that tests and the demo run
// the node against. Parses the command line and runs PunchService until
// SIGTERM or SIGINT.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "punch_service.h"

using vantor::tools::ParseRelayTarget;
using vantor::tools::PunchService;
using vantor::tools::PunchServiceOptions;

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: vantor-punch-service [OPTION]...\n"
          "A local punch server on UDP: answers logins and keepalives with the address it sees the\n"
          "node at, relays punch requests to the node sought, and prints one line per datagram\n"
          "received (with its IP time-to-live) and sent.\n"
          "  --bind=IP                    address to listen on (default 127.0.0.1)\n"
          "  --port=PORT                  UDP port (default 13501)\n"
          "  --keepalive-interval=S       keepalive_interval in keepalive answers, seconds (default 30)\n"
          "  --ignore-login               never answer logins\n"
          "  --ignore-keepalive           never answer keepalives\n"
          "  --answer-keepalives=N        with --ignore-keepalive: answer the first N keepalives, then none\n"
          "  --login-errcode=E            answer logins with errcode E\n"
          "  --keepalive-errcode=E        answer keepalives with errcode E\n"
          "  --relay-after-login=UID@IP:PORT\n"
          "                               after answering a login, send that node a relayed punch\n"
          "                               request from seeker UID at IP:PORT; SIGUSR1 sends it again,\n"
          "                               naming the uid of the node's latest request\n"
          "  --relay-wrong-uid            the relayed request names a uid the node does not have\n"
          "  --relay-wrong-addr           the relayed request names an outer port the node does not have\n"
          "  -h, --help                   print this text and exit\n");
}

bool ParseInt(const char* text, long min, long max, int* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

// 0 to run, 1 on a usage error, 2 after --help.
int ParseOptions(int argc, char** argv, PunchServiceOptions* o) {
  enum {
    kBind = 1000, kPort, kInterval, kIgnoreLogin, kIgnoreKeepalive, kAnswerKeepalives, kLoginErr, kKeepaliveErr, kRelay,
    kRelayWrongUid, kRelayWrongAddr
  };
  static const option longopts[] = {
      {"bind", required_argument, nullptr, kBind},
      {"port", required_argument, nullptr, kPort},
      {"keepalive-interval", required_argument, nullptr, kInterval},
      {"ignore-login", no_argument, nullptr, kIgnoreLogin},
      {"ignore-keepalive", no_argument, nullptr, kIgnoreKeepalive},
      {"answer-keepalives", required_argument, nullptr, kAnswerKeepalives},
      {"login-errcode", required_argument, nullptr, kLoginErr},
      {"keepalive-errcode", required_argument, nullptr, kKeepaliveErr},
      {"relay-after-login", required_argument, nullptr, kRelay},
      {"relay-wrong-uid", no_argument, nullptr, kRelayWrongUid},
      {"relay-wrong-addr", no_argument, nullptr, kRelayWrongAddr},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  int v = 0;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'h': return 2;
      case kBind: o->bind_ip = optarg; break;
      case kPort:
        if (!ParseInt(optarg, 0, 65535, &o->port)) return 1;
        break;
      case kInterval:
        if (!ParseInt(optarg, 0, 2147483647L, &v)) return 1;
        o->keepalive_interval = static_cast<uint32_t>(v);
        break;
      case kIgnoreLogin: o->ignore_login = true; break;
      case kIgnoreKeepalive: o->ignore_keepalive = true; break;
      case kAnswerKeepalives:
        if (!ParseInt(optarg, 0, 2147483647L, &o->answer_keepalives)) return 1;
        break;
      case kLoginErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->login_errcode)) return 1;
        break;
      case kKeepaliveErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->keepalive_errcode)) return 1;
        break;
      case kRelay:
        if (!ParseRelayTarget(optarg, &o->relay_uid, &o->relay_ip, &o->relay_port) || o->relay_uid == 0) {
          fprintf(stderr, "bad relay target (UID@IP:PORT, UID not 0): %s\n", optarg);
          return 1;
        }
        break;
      case kRelayWrongUid: o->relay_wrong_uid = true; break;
      case kRelayWrongAddr: o->relay_wrong_addr = true; break;
      default: return 1;
    }
  }
  return optind == argc ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  PunchServiceOptions options;
  int rc = ParseOptions(argc, argv, &options);
  if (rc == 2) {
    Usage(stdout);
    return 0;
  }
  if (rc != 0) {
    Usage(stderr);
    return 1;
  }
  PunchService service(options);
  if (service.Listen() != 0) return 1;
  return service.Run() == 0 ? 0 : 1;
}
