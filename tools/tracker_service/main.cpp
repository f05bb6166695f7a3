// vantor-tracker-service: the local tracker and hotpush service that tests
// and the demo run the node against. Parses the command line and runs TrackerService until SIGTERM
// or SIGINT.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "service_main.h"
#include "tracker_service.h"

using vantor::tools::ParseIntArg;
using vantor::tools::ListedPeer;
using vantor::tools::ParseTrackerCommand;
using vantor::tools::TrackerService;
using vantor::tools::TrackerServiceOptions;

namespace {

// The numeric ranges stated here match the ParseIntArg bounds below, e.g. 0 to 86400 seconds for
// the keepalive interval.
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
          "  --peer=UID@IP:PORT        list a serving peer that never logged in (open NAT, greeted\n"
          "                            directly) in every peer query answer, for any keyid and past the\n"
          "                            count the query asked for (repeatable)\n"
          "  --fill-peers=N            add N synthetic peers (0-64770) to every peer query answer after\n"
          "                            the others, whatever count the query asked for: uids 900000001\n"
          "                            on, at 127.0.X.Y:9 (X from 1), where nobody listens\n"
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
          "  --close-after-login-ms=N  close each connection N ms after its first login answer\n"
          "  --garbage-frame-every-ms=N\n"
          "                            N ms after a connection's first login answer, and every N ms\n"
          "                            after that, send the 24-byte head of a frame with the start byte\n"
          "                            0xAA and a length of 100000, and no body; answers to later\n"
          "                            requests on that connection are withheld\n"
          "  --print-keyids            list every keyid of a report (adds=..., dels=...)\n"
          "  -h, --help                print this text and exit\n"
          "CMD is a request command number (65537) or one of: login, config, keepalive, report, query,\n"
          "video.\n"
          "The CMD options may be given several times.\n");
}

// Accepts a number or a command name as ParseTrackerCommand resolves it; any result of 0 or less
// is reported and makes option parsing fail.
bool ParseCmd(const char* text, int* cmd) {
  *cmd = ParseTrackerCommand(text);
  if (*cmd > 0) return true;
  fprintf(stderr, "unknown command: %s\n", text);
  return false;
}

// kParseRun, kParseUsageError or kParseHelp.
int ParseOptions(int argc, char** argv, TrackerServiceOptions* o) {
  // The option codes count up from kFirstOwnOption; ParseServiceOptions hands them back to the
  // lambda below as c.
  enum {
    kInterval = vantor::tools::kFirstOwnOption, kKeepaliveErr, kReportErr, kQueryErr, kRefuse,
    kNoAnswer, kDelay, kCloseAfter, kOddAfter, kUnknownAfter, kGarbageAfter,
    kHot, kCool, kHotlist, kVideoErr, kStray, kCloseBeforeVideo, kCloseBefore, kPeer, kFillPeers,
    kCloseAfterLogin, kGarbageFrame, kPrintKeyids
  };
  // --bind and --port are not listed here; ParseServiceOptions fills bind_ip and port itself.
  static const std::vector<option> own = {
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
      {"peer", required_argument, nullptr, kPeer},
      {"fill-peers", required_argument, nullptr, kFillPeers},
      {"close-after-login-ms", required_argument, nullptr, kCloseAfterLogin},
      {"garbage-frame-every-ms", required_argument, nullptr, kGarbageFrame},
      {"print-keyids", no_argument, nullptr, kPrintKeyids}};
  // The lambda runs once per own option with its code and argument; returning false makes the
  // command line a usage error.
  return vantor::tools::ParseServiceOptions(argc, argv, own, &o->bind_ip, &o->port, [o](int c, const char* arg) {
    int v = 0;
    int cmd = 0;
    switch (c) {
      case kInterval:
        if (!ParseIntArg(arg, 0, 86400, &v)) return false;
        o->keepalive_interval = static_cast<uint32_t>(v);
        return true;
      // The lower bound -2147483647 leaves out the smallest int.
      case kKeepaliveErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->keepalive_errcode);
      case kReportErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->report_errcode);
      case kQueryErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->query_errcode);
      // -1 refuses every login, and N above 0 refuses the first N.
      case kRefuse: return ParseIntArg(arg, -1, 2147483647L, &o->refuse_login);
      case kDelay: {
        std::string text = arg;
        // Splits "CMD:MS" at the first colon: "video:1500" resolves video to its command and
        // stores 1500 ms. A later --delay for the same command replaces the earlier value.
        size_t colon = text.find(':');
        if (colon == std::string::npos || !ParseCmd(text.substr(0, colon).c_str(), &cmd) ||
            !ParseIntArg(text.c_str() + colon + 1, 0, 3600000, &v))
          return false;
        o->delay_ms[cmd] = v;
        return true;
      }
      case kPeer: {
        ListedPeer peer;
        if (!vantor::tools::ParseListedPeer(arg, &peer)) {
          fprintf(stderr, "bad --peer (UID@IP:PORT): %s\n", arg);
          return false;
        }
        o->listed_peers.push_back(peer);
        return true;
      }
      // The count may be 0 up to kMaxFillPeers.
      case kFillPeers: return ParseIntArg(arg, 0, vantor::tools::kMaxFillPeers, &o->fill_peers);
      // The minimum of 1 ms rejects 0 for both timers.
      case kCloseAfterLogin: return ParseIntArg(arg, 1, 86400000, &o->close_after_login_ms);
      case kGarbageFrame: return ParseIntArg(arg, 1, 86400000, &o->garbage_frame_every_ms);
      case kPrintKeyids: o->print_keyids = true; return true;
      // --hot and --cool accumulate over repeats; a second --hotlist replaces the first.
      case kHot: o->hot.push_back(arg); return true;
      case kCool: o->cool.push_back(arg); return true;
      case kHotlist: o->hotlist = arg; return true;
      case kVideoErr: return ParseIntArg(arg, -2147483647L, 2147483647L, &o->video_errcode);
      case kStray: {
        // arg is null when the option is given without =K, which selects the keepalive frame.
        std::string kind = arg != nullptr ? arg : "keepalive";
        if (kind != "keepalive" && kind != "odd" && kind != "unknown") {
          fprintf(stderr, "unknown stray frame: %s\n", kind.c_str());
          return false;
        }
        o->stray_before_video = kind;
        return true;
      }
      // Same effect as --close-before=video.
      case kCloseBeforeVideo: o->close_before.insert(ParseTrackerCommand("video")); return true;
      case kNoAnswer:
      case kCloseBefore:
      case kCloseAfter:
      case kOddAfter:
      case kUnknownAfter:
      case kGarbageAfter:
        // A bad CMD fails the parse. Otherwise the option picks which set receives the command.
        if (!ParseCmd(arg, &cmd)) return false;
        (c == kNoAnswer      ? o->no_answer
         : c == kCloseBefore ? o->close_before
         : c == kCloseAfter  ? o->close_after
         : c == kOddAfter    ? o->odd_after
         : c == kUnknownAfter ? o->unknown_after
                              : o->garbage_after)
            .insert(cmd);
        return true;
    }
    // Any code not handled above is rejected.
    return false;
  });
}

}  // namespace

int main(int argc, char** argv) {
  // All startup goes through RunServiceMain, given this parser and this usage printer; its result
  // is the exit status.
  return vantor::tools::RunServiceMain<TrackerService>(argc, argv, &ParseOptions, &Usage);
}
