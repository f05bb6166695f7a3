// vantor-punch-service: the local punch server that tests and the demo run
// the node against. Parses the command line and runs PunchService until
// SIGTERM or SIGINT.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "punch_service.h"
#include "service_main.h"

using vantor::tools::ParseIntArg;
using vantor::tools::ParseRelayTarget;
using vantor::tools::PunchService;
using vantor::tools::PunchServiceOptions;

namespace {

// The text names each option this service adds and its default. The bind address and port are the
// values ParseServiceOptions fills in.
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

// kParseRun, kParseUsageError or kParseHelp.
int ParseOptions(int argc, char** argv, PunchServiceOptions* o) {
  // Codes start at kFirstOwnOption so they stay apart from the codes of the options shared across
  // services.
  enum {
    kInterval = vantor::tools::kFirstOwnOption, kIgnoreLogin, kIgnoreKeepalive, kAnswerKeepalives, kLoginErr,
    kKeepaliveErr, kRelay, kRelayWrongUid, kRelayWrongAddr
  };
  // Static because getopt keeps pointers into the option table during parsing. Each entry maps a
  // long name to one of the codes above.
  static const std::vector<option> own = {
      {"keepalive-interval", required_argument, nullptr, kInterval},
      {"ignore-login", no_argument, nullptr, kIgnoreLogin},
      {"ignore-keepalive", no_argument, nullptr, kIgnoreKeepalive},
      {"answer-keepalives", required_argument, nullptr, kAnswerKeepalives},
      {"login-errcode", required_argument, nullptr, kLoginErr},
      {"keepalive-errcode", required_argument, nullptr, kKeepaliveErr},
      {"relay-after-login", required_argument, nullptr, kRelay},
      {"relay-wrong-uid", no_argument, nullptr, kRelayWrongUid},
      {"relay-wrong-addr", no_argument, nullptr, kRelayWrongAddr}};
  // The lambda receives each option of this service with its argument. It returns false when a
  // value does not parse, is out of range, or the code is not one of these.
  return vantor::tools::ParseServiceOptions(argc, argv, own, &o->bind_ip, &o->port, [o](int c, const char* arg) {
    int v = 0;
    switch (c) {
      case kInterval:
        // Parsed as a non-negative int, so the cast to uint32_t never wraps.
        if (!ParseIntArg(arg, 0, 2147483647L, &v)) return false;
        o->keepalive_interval = static_cast<uint32_t>(v);
        return true;
      case kIgnoreLogin: o->ignore_login = true; return true;
      case kIgnoreKeepalive: o->ignore_keepalive = true; return true;
      case kAnswerKeepalives: return ParseIntArg(arg, 0, 2147483647L, &o->answer_keepalives);
      // The range stops one short of INT_MIN on both errcode options.
      case kLoginErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->login_errcode);
      case kKeepaliveErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->keepalive_errcode);
      case kRelay:
        // A uid of 0 is rejected because SendConfiguredRelay treats relay_uid 0 as "relay not
        // configured".
        if (!ParseRelayTarget(arg, &o->relay_uid, &o->relay_ip, &o->relay_port) || o->relay_uid == 0) {
          fprintf(stderr, "bad relay target (UID@IP:PORT, UID not 0): %s\n", arg);
          return false;
        }
        return true;
      case kRelayWrongUid: o->relay_wrong_uid = true; return true;
      case kRelayWrongAddr: o->relay_wrong_addr = true; return true;
    }
    return false;
  });
}

}  // namespace

// The parse and usage functions are handed to the shared driver, which runs PunchService.
int main(int argc, char** argv) {
  return vantor::tools::RunServiceMain<PunchService>(argc, argv, &ParseOptions, &Usage);
}
