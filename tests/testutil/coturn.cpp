/*
 * Runs coturn's turnserver as a child through Process, STUN only, on every given address, and
 * reports it ready only once a binding request to the first address and port gets a matching
 * response. StunAnswers probes over its own UDP socket: it sends one request, then waits up to 50
 * ms for a reply, and repeats until the reply matches or the deadline passes. Start reports each
 * failure as text. The destructor calls Stop, so a server whose Start returned an error still gets
 * stopped.
 */
#include "testutil/coturn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "stun/stun_message.h"

namespace vantor {
namespace test {

namespace {

const char* const kTurnserver = "/usr/bin/turnserver";

}  // namespace

bool StunAnswers(const std::string& addr, uint16_t port, int timeout_ms) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) {
    close(fd);
    return false;
  }
  // A fixed transaction id; only a response that echoes it counts.
  uint8_t id[stun::kStunIdSize] = {0x7e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t req[stun::kBindRequestSize];
  stun::EncodeBindRequest(id, 0, req);
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each round sends the request again, so a request lost before the server bound its port is
  // retried. The deadline is checked only between rounds, so it can be passed by up to one 50 ms
  // poll. With timeout_ms <= 0 nothing is sent and the result is false.
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    sendto(fd, req, sizeof(req), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) == 1) {
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      stun::tagStunMessage msg;
      // A datagram that does not parse, is not a binding response or carries another id leaves ok
      // false, and the loop goes on.
      ok = n > 0 && stun::ParseStunMessage(buf, static_cast<size_t>(n), &msg) == 0 &&
           msg.type == stun::BindResponseMsg && memcmp(msg.id, id, sizeof(id)) == 0;
    }
  }
  close(fd);
  return ok;
}

Coturn::Coturn() {}

Coturn::~Coturn() { Stop(); }

std::string Coturn::Start(const std::vector<std::string>& addrs, uint16_t port, uint16_t alt_port, int timeout_ms) {
  // Checked before forking, so a missing binary gets its own message instead of a timeout.
  if (access(kTurnserver, X_OK) != 0) return "turnserver is not installed (scripts/deps.sh installs coturn)";
  if (addrs.empty()) return "no listening address";
  std::vector<std::string> args = {"-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                   "--listening-port", std::to_string(port), "--alt-listening-port",
                                   std::to_string(alt_port), "--pidfile", proc_.WorkDir() + "/turnserver.pid",
                                   "--log-file", "stdout", "--simple-log"};
  for (const auto& a : addrs) {
    args.push_back("-L");
    args.push_back(a);
  }
  if (!proc_.Start(args, kTurnserver)) return "fork failed";
  // Only addrs[0]:port is probed; the other addresses and alt_port are not checked. The server's
  // output is appended to help diagnose the failure.
  if (!StunAnswers(addrs[0], port, timeout_ms)) return "turnserver did not answer: " + Output();
  return "";
}

void Coturn::Stop() { proc_.Stop(2000); }

std::string Coturn::Output() const { return proc_.Stdout() + proc_.Stderr(); }

}  // namespace test
}  // namespace vantor
