/*
 * Runs the system coturn server as a STUN-only child process for tests and waits until it answers.
 * Start builds the command line, forks, points the child's stdout and stderr at turnserver.out in
 * a private temporary directory, and then probes the first listening address with StunAnswers
 * until a binding response arrives or the timeout passes. Stop ends the child, and the destructor
 * calls Stop before removing the directory, so a child left running by a failed Start is still
 * ended.
 */
#include "stun/coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "stun/stun_message.h"
#include "testutil/files.h"

namespace vantor {
namespace test {

namespace {

const char* const kTurnserver = "/usr/bin/turnserver";

}  // namespace

// Resends the request every round and waits up to 50 ms for a reply. Only a binding response
// carrying this request's transaction ID counts, so an error response or a stray datagram just
// leads to another round until the deadline. The address must be a numeric IPv4 address, as
// inet_pton returns 1 only for that.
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
  uint8_t id[stun::kStunIdSize] = {0x7e, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  uint8_t req[stun::kBindRequestSize];
  stun::EncodeBindRequest(id, 0, req);
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    sendto(fd, req, sizeof(req), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 50) == 1) {
      uint8_t buf[2048];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      stun::tagStunMessage msg;
      ok = n > 0 && stun::ParseStunMessage(buf, static_cast<size_t>(n), &msg) == 0 &&
           msg.type == stun::BindResponseMsg && memcmp(msg.id, id, sizeof(id)) == 0;
    }
  }
  close(fd);
  return ok;
}

Coturn::Coturn() : pid_(-1) {
  char tmpl[] = "/tmp/vantor-coturn-XXXXXX";
  char* d = mkdtemp(tmpl);
  // An empty dir_ records a failed mkdtemp; Start then refuses to run.
  dir_ = d != nullptr ? d : "";
}

Coturn::~Coturn() {
  Stop();
  // Only a directory with the mkdtemp prefix is cleaned, so an empty dir_ never leads to removing
  // other paths.
  if (dir_.rfind("/tmp/vantor-coturn-", 0) == 0) {
    unlink((dir_ + "/turnserver.out").c_str());
    unlink((dir_ + "/turnserver.pid").c_str());
    rmdir(dir_.c_str());
  }
}

std::string Coturn::Start(const std::vector<std::string>& addrs, uint16_t port, uint16_t alt_port, int timeout_ms) {
  if (dir_.empty()) return "no temporary directory";
  if (access(kTurnserver, X_OK) != 0) return "turnserver is not installed (scripts/deps.sh installs coturn)";
  if (addrs.empty()) return "no listening address";
  std::vector<std::string> args = {kTurnserver, "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                   "--listening-port", std::to_string(port), "--alt-listening-port",
                                   std::to_string(alt_port), "--pidfile", dir_ + "/turnserver.pid",
                                   "--log-file", "stdout", "--simple-log"};
  for (const auto& a : addrs) {
    args.push_back("-L");
    args.push_back(a);
  }
  const std::string out = dir_ + "/turnserver.out";
  pid_ = fork();
  if (pid_ < 0) return "fork failed";
  if (pid_ == 0) {
    // The descriptor itself is close-on-exec, but the copies dup2 makes are not, so the server's
    // output survives execv.
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTurnserver, argv.data());
    _exit(127);
  }
  // On failure the message carries the server's own output to show why.
  if (!StunAnswers(addrs[0], port, timeout_ms)) return "turnserver did not answer: " + Output();
  return "";
}

void Coturn::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Waits about 2 s (200 checks, 10 ms apart) for the child to exit, reaping it, before forcing it
  // with SIGKILL.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Coturn::Output() const { return ReadFile(dir_ + "/turnserver.out"); }

}  // namespace test
}  // namespace vantor
