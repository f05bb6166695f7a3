// Coturn: a real STUN server for tests. Starts coturn's turnserver in the
// foreground, STUN only, without a configuration file, listening on the given
// addresses (the first is the primary, the second the "changed" address that
// answers change requests), waits until it answers a binding request, and
// stops it by pid when destroyed (see Process). Used from the test's thread, inside the
// test's own network namespace.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil/process.h"

namespace vantor {
namespace test {

class Coturn {
 public:
  Coturn();
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Starts turnserver on addrs (port and alt_port on each) and waits up to
  // timeout_ms for an answer on addrs[0]:port. "" on success, else why not.
  std::string Start(const std::vector<std::string>& addrs, uint16_t port = 3478, uint16_t alt_port = 3479,
                    int timeout_ms = 10000);
  void Stop();
  // What turnserver printed.
  std::string Output() const;

 private:
  Process proc_;
};

// True when addr:port answers a binding request within timeout_ms.
bool StunAnswers(const std::string& addr, uint16_t port, int timeout_ms);

}  // namespace test
}  // namespace vantor
