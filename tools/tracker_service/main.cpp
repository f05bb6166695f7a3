// vantor-tracker-service: the local tracker and hotpush service that tests
// and the demo run the node against. Parses the command line and runs TrackerService until SIGTERM
// or SIGINT.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "tracker_service.h"

using vantor::tools::ParseTrackerCommand;
using vantor::tools::TrackerService;
using vantor::tools::TrackerServiceOptions;

namespace {

void Usage(FILE* out) {
  fprintf(out,
          "usage: vantor-tracker-service [OPTION]...\n"
          "A local tracker and hotpush service: answers login, configuration update, keepalive,\n"
          "report, peer query and video requests, and prints one line per frame received and sent.\n"
          "  --bind=IP                 address to listen on (default 127.0.0.1)\n"
          "  --port=PORT               TCP port (default 13500)\n"
          "  --keepalive-interval=S    keepalive_interval in keepalive answers, seconds (default 30)\n"
          "  --keepalive-errcode=E     answer keepalives with errcode E\n"
          "  --report-errcode=E        answer reports with errcode E\n"
          "  --query-errcode=E         answer peer queries with errcode E\n"
          "  --refuse-login=N          answer the first N logins with errcode 100 (-1: every login)\n"
          "  --hot=URL                 list URL as hot in video answers (repeatable)\n"
          "  --cool=URL                list URL as cool in video answers (repeatable)\n"
          "  --hotlist=FILE            also list the URLs of FILE, read again for each video request:\n"
          "                            one \"hot URL\" or \"cool URL\" a line, # starts a comment\n"
          "  --video-errcode=E         answer video requests with errcode E and empty lists\n"
          "  --stray-before-video[=K]  send one frame before each video answer: K = keepalive (a\n"
          "                            keepalive answer, the default), odd (the video request command)\n"
          "                            or unknown (the unknown even command 65600)\n"
          "  --close-before-video      close the connection on a video request, unanswered\n"
          "  --close-before=CMD        close the connection on a request of CMD, unanswered\n"
          "  --no-answer=CMD           never answer requests of CMD\n"
          "  --delay=CMD:MS            answer requests of CMD after MS milliseconds\n"
          "  --close-after=CMD         close the connection right after answering CMD\n"
          "  --odd-after=CMD           after answering CMD send a frame with the request command 65539\n"
          "  --unknown-after=CMD       after answering CMD send a frame with the unknown command 65600\n"
          "  --garbage-after=CMD       after answering CMD send 64 bytes that are not a frame\n"
          "  -h, --help                print this text and exit\n"
          "CMD is a request command number (65537) or one of: login, config, keepalive, report, query,\n"
          "video.\n"
          "The CMD options may be given several times.\n");
}

bool ParseInt(const char* text, long min, long max, int* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

bool ParseCmd(const char* text, int* cmd) {
  *cmd = ParseTrackerCommand(text);
  if (*cmd > 0) return true;
  fprintf(stderr, "unknown command: %s\n", text);
  return false;
}

// 0 to run, 1 on a usage error, 2 after --help.
int ParseOptions(int argc, char** argv, TrackerServiceOptions* o) {
  enum {
    kBind = 1000, kPort, kInterval, kKeepaliveErr, kReportErr, kQueryErr, kRefuse,
    kNoAnswer, kDelay, kCloseAfter, kOddAfter, kUnknownAfter, kGarbageAfter,
    kHot, kCool, kHotlist, kVideoErr, kStray, kCloseBeforeVideo, kCloseBefore
  };
  static const option longopts[] = {
      {"bind", required_argument, nullptr, kBind},
      {"port", required_argument, nullptr, kPort},
      {"keepalive-interval", required_argument, nullptr, kInterval},
      {"keepalive-errcode", required_argument, nullptr, kKeepaliveErr},
      {"report-errcode", required_argument, nullptr, kReportErr},
      {"query-errcode", required_argument, nullptr, kQueryErr},
      {"refuse-login", required_argument, nullptr, kRefuse},
      {"no-answer", required_argument, nullptr, kNoAnswer},
      {"delay", required_argument, nullptr, kDelay},
      {"close-after", required_argument, nullptr, kCloseAfter},
      {"odd-after", required_argument, nullptr, kOddAfter},
      {"unknown-after", required_argument, nullptr, kUnknownAfter},
      {"garbage-after", required_argument, nullptr, kGarbageAfter},
      {"hot", required_argument, nullptr, kHot},
      {"cool", required_argument, nullptr, kCool},
      {"hotlist", required_argument, nullptr, kHotlist},
      {"video-errcode", required_argument, nullptr, kVideoErr},
      {"stray-before-video", optional_argument, nullptr, kStray},
      {"close-before-video", no_argument, nullptr, kCloseBeforeVideo},
      {"close-before", required_argument, nullptr, kCloseBefore},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  int c;
  int v = 0;
  int cmd = 0;
  while ((c = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
    switch (c) {
      case 'h': return 2;
      case kBind: o->bind_ip = optarg; break;
      case kPort:
        if (!ParseInt(optarg, 0, 65535, &o->port)) return 1;
        break;
      case kInterval:
        if (!ParseInt(optarg, 0, 86400, &v)) return 1;
        o->keepalive_interval = static_cast<uint32_t>(v);
        break;
      case kKeepaliveErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->keepalive_errcode)) return 1;
        break;
      case kReportErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->report_errcode)) return 1;
        break;
      case kQueryErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->query_errcode)) return 1;
        break;
      case kRefuse:
        if (!ParseInt(optarg, -1, 2147483647L, &o->refuse_login)) return 1;
        break;
      case kDelay: {
        std::string text = optarg;
        size_t colon = text.find(':');
        if (colon == std::string::npos || !ParseCmd(text.substr(0, colon).c_str(), &cmd) ||
            !ParseInt(text.c_str() + colon + 1, 0, 3600000, &v))
          return 1;
        o->delay_ms[cmd] = v;
        break;
      }
      case kHot: o->hot.push_back(optarg); break;
      case kCool: o->cool.push_back(optarg); break;
      case kHotlist: o->hotlist = optarg; break;
      case kVideoErr:
        if (!ParseInt(optarg, -2147483647L, 2147483647L, &o->video_errcode)) return 1;
        break;
      case kStray: {
        std::string kind = optarg != nullptr ? optarg : "keepalive";
        if (kind != "keepalive" && kind != "odd" && kind != "unknown") {
          fprintf(stderr, "unknown stray frame: %s\n", kind.c_str());
          return 1;
        }
        o->stray_before_video = kind;
        break;
      }
      case kCloseBeforeVideo: o->close_before.insert(ParseTrackerCommand("video")); break;
      case kNoAnswer:
      case kCloseBefore:
      case kCloseAfter:
      case kOddAfter:
      case kUnknownAfter:
      case kGarbageAfter:
        if (!ParseCmd(optarg, &cmd)) return 1;
        (c == kNoAnswer      ? o->no_answer
         : c == kCloseBefore ? o->close_before
         : c == kCloseAfter  ? o->close_after
         : c == kOddAfter    ? o->odd_after
         : c == kUnknownAfter ? o->unknown_after
                              : o->garbage_after)
            .insert(cmd);
        break;
      default: return 1;
    }
  }
  return optind == argc ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  TrackerServiceOptions options;
  int rc = ParseOptions(argc, argv, &options);
  if (rc == 2) {
    Usage(stdout);
    return 0;
  }
  if (rc != 0) {
    Usage(stderr);
    return 1;
  }
  TrackerService service(options);
  if (service.Listen() != 0) return 1;
  return service.Run() == 0 ? 0 : 1;
}
