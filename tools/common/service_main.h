// RunServiceMain: the main of a local service (vantor-tracker-service,
// vantor-punch-service). It reads the command line with the service's own
// parser, prints the usage on --help (stdout, exit 0) or on a usage error
// (stderr, exit 1), then binds and serves until a stop signal: exit 0, or 1
// when binding or the wait loop fails. Standard output is line-buffered, so
// each output line reaches a test reading it at once. Runs on the main thread.
//
// The service type needs a constructor from its options, Listen() and Run(),
// each returning 0 on success. Its parser reads the options every service
// takes with ParseServiceOptions and hands it the rest.
#pragma once

#include <getopt.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace vantor {
namespace tools {

// What a service's option parser returns.
enum ParseResult { kParseRun = 0, kParseUsageError = 1, kParseHelp = 2 };

// A decimal int in [min, max], the whole of text; false otherwise (out unset).
bool ParseIntArg(const char* text, long min, long max, int* out);

// The codes of a service's own long options start here; the ones below are
// the options every service takes.
constexpr int kFirstOwnOption = 1000;

// Reads the command line: --bind=IP into *bind_ip, --port=PORT (0-65535)
// into *port, -h and --help, and the service's own long options (`own`, with
// codes from kFirstOwnOption on, no terminating entry), each handed to
// own_option with its code and argument (nullptr when it has none). A usage
// error: own_option returning false, a bad port, an unknown option, an
// operand. Returns a ParseResult.
int ParseServiceOptions(int argc, char** argv, const std::vector<option>& own, std::string* bind_ip, int* port,
                        const std::function<bool(int code, const char* arg)>& own_option);

template <typename Service, typename Options>
int RunServiceMain(int argc, char** argv, int (*parse)(int, char**, Options*), void (*usage)(FILE*)) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  const int rc = parse(argc, argv, &options);
  if (rc == kParseHelp) {
    usage(stdout);
    return 0;
  }
  if (rc != kParseRun) {
    usage(stderr);
    return 1;
  }
  Service service(options);
  if (service.Listen() != 0) return 1;
  return service.Run() == 0 ? 0 : 1;
}

}  // namespace tools
}  // namespace vantor
