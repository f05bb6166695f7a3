/*
 * Parses the local services' command lines: a strict decimal int reader, and a getopt_long loop
 * over the shared options, the service's own ones and help.
 */
#include "service_main.h"

#include <assert.h>
#include <stdlib.h>

namespace vantor {
namespace tools {

bool ParseIntArg(const char* text, long min, long max, int* out) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  // end == text rejects an empty or non-numeric text, and a nonzero *end rejects trailing text, so
  // "80x" fails and *out keeps its value.
  if (end == text || *end != '\0' || v < min || v > max) return false;
  *out = static_cast<int>(v);
  return true;
}

int ParseServiceOptions(int argc, char** argv, const std::vector<option>& own, std::string* bind_ip, int* port,
                        const std::function<bool(int code, const char* arg)>& own_option) {
  // kBind and kPort are 998 and 999, below kFirstOwnOption, so they never clash with a service's
  // own codes.
  enum { kBind = kFirstOwnOption - 2, kPort };
  std::vector<option> longopts = {{"bind", required_argument, nullptr, kBind}, {"port", required_argument, nullptr, kPort}};
  for (const option& o : own) {
    assert(o.name != nullptr && o.flag == nullptr && o.val >= kFirstOwnOption);
    longopts.push_back(o);
  }
  longopts.push_back({"help", no_argument, nullptr, 'h'});
  longopts.push_back({nullptr, 0, nullptr, 0});
  int c;
  while ((c = getopt_long(argc, argv, "h", longopts.data(), nullptr)) != -1) {
    switch (c) {
      case 'h': return kParseHelp;
      case kBind: *bind_ip = optarg; break;
      case kPort:
        if (!ParseIntArg(optarg, 0, 65535, port)) return kParseUsageError;
        break;
      default:
        if (c < kFirstOwnOption || !own_option(c, optarg)) return kParseUsageError;
        break;
    }
  }
  return optind == argc ? kParseRun : kParseUsageError;
}

}  // namespace tools
}  // namespace vantor
