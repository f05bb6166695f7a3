/*
 * Detects the node's NAT type on a thread of its own. StunThread parses the configured server text
 * into a host and port and resolves it, then opens two UDP sockets on adjacent random local ports.
 * It drives a StunProbe: the probe decides what to send and when, the loop sends its datagrams,
 * polls both sockets and passes back every reply. When the probe is done, its observations, plus
 * whether the mapped address is one of this host's own, go to ClassifyNat. The outcome becomes the
 * NAT type, which is stored globally only when NatTypeOf returns 0. The stop flag is checked at
 * least every 20 ms and after each send; a stopped detection stores nothing.
 */
#include "stun/stun_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/time/timer.h"
#include "config/config.h"
#include "global/global.h"
#include "log/logger.h"

namespace vantor {
namespace stun {

using base::time::GetUpTimeMS;
using base::time::tick_t;
using vantor::log::Logger;

namespace {

const char kClientVersion[] = "0.97";
// Longest stretch the detection thread goes without looking at its stop
// flag, so that Join is prompt.
const int kStopCheckMs = 20;
// Pause after every datagram sent, so one round's sends go out 10 ms apart; the stop flag is
// looked at after each pause.
const useconds_t kSendPauseUs = 10000;
// Datagrams read from one socket before the thread looks at the time again.
const int kMaxReadsPerRound = 64;

// Fills buf with random bytes from a source that never blocks: getrandom
// without waiting for the entropy pool, else /dev/urandom, else (neither
// available) the clocks mixed.
void RandomBytes(uint8_t* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    // GRND_NONBLOCK makes getrandom fail instead of waiting. Any failure moves on to the next
    // source, which fills only the bytes still missing from got.
    ssize_t n = getrandom(buf + got, len - got, GRND_NONBLOCK);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < len) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      close(fd);
    }
  }
  if (got < len) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^ GetUpTimeMS();
    for (; got < len; ++got) {
      // Each byte is the top byte of a mixed counter advanced by a fixed step, so bytes differ
      // even though they share one clock seed.
      x += 0x9E3779B97F4A7C15ULL;
      uint64_t z = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
      buf[got] = static_cast<uint8_t>(z >> 56);
    }
  }
}

// A local test port: 16384 to 32767.
uint16_t RandomPort() {
  uint8_t r[2];
  RandomBytes(r, sizeof(r));
  // Clearing bit 15 and setting bit 14 keeps the port in 16384..32767; e.g. bytes 0xAB,0xCD give
  // 0x6BCD = 27597. Classify also binds port+1, so the second socket can take 32768.
  return static_cast<uint16_t>((((r[0] << 8) | r[1]) & 0x7FFF) | 0x4000);
}

// Local port pairs tried before giving up: the random range holds the node's
// own UDP port (18000 and up), which must not cost the detection.
const int kPortAttempts = 3;

int OpenSocket(uint32_t addr, uint16_t port) {
  // Non-blocking, so the read loop ends on EAGAIN once a socket is drained.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof(sa));
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Port 0 lets the kernel choose a port; Classify uses that to test only whether an address can
  // be bound.
  sa.sin_addr.s_addr = htonl(addr);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Resolve(const std::string& host, uint32_t* addr) {
  struct in_addr in;
  // A dotted literal skips the resolver. Addresses are kept in host byte order, as StunAddress4
  // holds them.
  if (inet_pton(AF_INET, host.c_str(), &in) == 1) {
    *addr = ntohl(in.s_addr);
    return true;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // Only the first IPv4 result is used.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  freeaddrinfo(res);
  return true;
}

// The log line of each outcome.
const char* OutcomeMessage(StunClassification c) {
  switch (c) {
    case StunTypeOpen:
      return "[StunClient] NAT类型为0";
    case StunTypeConeNat:
      return "[Stun] NAT类型为1, 只要从源端口发出个数据包,任何ip/port都可以往这个port发送数据";
    case StunTypeRestrictedNat:
      return "[StunClient] NAT类型为2, 只有往某ip发送过数据包,从该ip来的数据包才能通过(不限制端口)";
    case StunTypePortRestrictedNat:
      return "[StunClient] NAT类型为3, 只有往某ip发送过数据包,从该ip/某port来的数据包才能通过(限制端口)";
    case StunTypeSymNat:
    // A symmetric firewall logs the same type-4 line as a symmetric NAT.
    case StunTypeSymFirewall:
      return "[StunClient] NAT类型为4, 只有往某ip发送过数据包,从该ip/某port来的数据包才能通过(限制端口),"
             "对不同的ip/port启用不同的源端口";
    case StunTypeUnknown:
      return "[StunClient] NAT类型未知";
    case StunTypeFailure:
      return "[StunClient] Some stun error detetecting NAT type, 本地无法绑定制定的端口和ip地址";
    case StunTypeBlocked:
      return "[StunClient] Blocked or could not reach STUN server, 无法连接到server";
    default:
      return "[StunClient] 发生未知错误，NAT类型未知";
  }
}

}  // namespace

StunClient::StunClient() : StunClient(config::StunServer) {}

StunClient::StunClient(const std::string& server)
    : server_setting_(server), my_addr_{0, 0}, nat_type_(eNatType_Unknown) {}

StunClient::~StunClient() { Join(); }

bool StunClient::Run() { return thread_.Start(this, &StunClient::StunThread, nullptr, nullptr); }

void StunClient::Join() { thread_.Join(INFINITE); }

int32_t StunClient::StunThread(void*, void*) {
  VLOG_INFO("[StunClient] stun thread is running");
  stun_host_ = server_setting_;
  if (NatTest(stun_host_, my_addr_, nat_type_) == 0) {
    const std::string ip = Logger::IP2Str(my_addr_.addr);
    VLOG_INFO("[StunClient] my address is %s, nat is %d", ip.c_str(), static_cast<int>(nat_type_));
    global::SetNatType(ip, nat_type_);
  }
  VLOG_INFO("[StunClient] stun thread is exit !!!");
  return 0;
}

bool StunClient::ParseServerName(const std::string& text, std::string* host, uint16_t* port) {
  // The host is the text before the first colon. Examples: "h:3478" gives port 3478; with no
  // colon, or non-digits after it, config::StunPort is kept; "h:" yields 0 and "h:70000" passes
  // 65535, and both are rejected below.
  const size_t colon = text.find(':');
  *host = text.substr(0, colon);
  uint32_t p = static_cast<uint32_t>(config::StunPort);
  if (colon != std::string::npos) {
    const std::string digits = text.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") == std::string::npos) {
      p = 0;
      for (char ch : digits) {
        p = p * 10 + static_cast<uint32_t>(ch - '0');
        // Stopping at 65536 keeps a long digit string from overflowing p; the range check still
        // rejects it.
        if (p > 65535) break;
      }
    }
  }
  if (host->empty() || p < 1024 || p > 65534) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

int32_t StunClient::NatTest(const std::string& host, StunAddress4& my_addr, eNatType& nat_type) {
  VLOG_INFO("STUN client version: %s", kClientVersion);
  const uint16_t local_port = RandomPort();

  StunClassification c;
  std::string name;
  StunAddress4 server = {0, 0};
  if (!ParseServerName(host, &name, &server.port)) {
    VLOG_WARN("[StunClient] stun server \"%s\" is not usable !!! a host and a port 1024-65534 are needed",
              host.c_str());
    c = StunTypeBlocked;
  } else if (!Resolve(name, &server.addr)) {
    VLOG_WARN("[StunClient] stun server %s does not resolve !!!", name.c_str());
    c = StunTypeBlocked;
  } else {
    c = Classify(server, local_port, &my_addr);
  }
  // A stop sets the caller's type to Unknown and returns -1, so StunThread stores nothing, even if
  // detection had finished.
  if (thread_.IsStop()) {
    VLOG_INFO("[StunClient] detection stopped before its end, nat type unchanged");
    nat_type = eNatType_Unknown;
    return -1;
  }
  // Parse and resolve failures reach here too, as StunTypeBlocked. NatTypeOf's return decides
  // whether StunThread stores the type.
  const int32_t rc = NatTypeOf(c, &nat_type);
  VLOG_INFO("%s", OutcomeMessage(c));
  return rc;
}

StunClassification StunClient::Classify(const StunAddress4& server, uint16_t port, StunAddress4* my_addr) {
  int fds[2] = {-1, -1};
  // Each attempt needs both p and p+1. A lone first socket is closed before the next random port
  // is tried, so a failed attempt leaves nothing open.
  for (int attempt = 0; attempt < kPortAttempts && fds[1] < 0; ++attempt) {
    const uint16_t p = attempt == 0 ? port : RandomPort();
    fds[0] = OpenSocket(INADDR_ANY, p);
    fds[1] = fds[0] >= 0 ? OpenSocket(INADDR_ANY, static_cast<uint16_t>(p + 1)) : -1;
    if (fds[1] < 0 && fds[0] >= 0) {
      close(fds[0]);
      fds[0] = -1;
    }
  }
  if (fds[1] < 0) {
    fprintf(stderr, "Some problem opening port/interface to send on\n");
    return StunTypeFailure;
  }

  // One kStunIdSize id per test, all drawn once before the first send.
  uint8_t random[StunProbe::kTestCount * kStunIdSize];
  RandomBytes(random, sizeof(random));
  StunProbe probe(server, random, GetUpTimeMS());
  std::vector<StunProbe::tagSend> sends;
  bool failed = false;
  // Ends when the probe reports done, the stop flag is set, or poll fails.
  while (!failed && !thread_.IsStop()) {
    tick_t now = GetUpTimeMS();
    if (probe.Done(now)) break;
    sends.clear();
    probe.Poll(now, &sends);
    for (const auto& s : sends) {
      struct sockaddr_in to;
      memset(&to, 0, sizeof(to));
      to.sin_family = AF_INET;
      to.sin_port = htons(s.to.port);
      to.sin_addr.s_addr = htonl(s.to.addr);
      // A failed send is only logged; the loop keeps going.
      if (sendto(fds[s.socket], s.data, sizeof(s.data), 0, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) < 0) {
        fprintf(stderr, "Error %d %s in sendto\n", errno, strerror(errno));
      }
      usleep(kSendPauseUs);
      if (thread_.IsStop()) break;
    }

    now = GetUpTimeMS();
    const tick_t wake = probe.NextWakeup();
    // Sleep until the probe's next wakeup, capped at 20 ms. A wakeup 150 ms away takes several
    // short polls, each followed by a stop check; a wakeup already past polls with 0.
    const int wait_ms = wake > now ? static_cast<int>(std::min<tick_t>(wake - now, kStopCheckMs)) : 0;
    struct pollfd pfd[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    const int n = poll(pfd, 2, wait_ms);
    if (n < 0) {
      // An interrupted poll restarts the round, so the probe is polled again with a fresh time.
      if (errno == EINTR) continue;
      fprintf(stderr, "Error %d %s in select\n", errno, strerror(errno));
      failed = true;
      break;
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      if ((pfd[i].revents & POLLIN) == 0) continue;
      // Capping reads per socket keeps a flood of datagrams from holding the thread away from the
      // probe's timers and the stop flag. ECONNREFUSED, an ICMP error from an earlier send, ends
      // reading this socket without a log line.
      for (int k = 0; k < kMaxReadsPerRound; ++k) {
        uint8_t buf[2048];
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        ssize_t got = recvfrom(fds[i], buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr*>(&from), &from_len);
        if (got < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
            fprintf(stderr, "Error %d %s in recvfrom\n", errno, strerror(errno));
          }
          break;
        }
        if (from.sin_family != AF_INET) continue;
        const StunAddress4 src = {ntohs(from.sin_port), ntohl(from.sin_addr.s_addr)};
        // i tells the probe which of the two sockets the reply arrived on.
        probe.OnDatagram(i, src, buf, static_cast<size_t>(got));
      }
    }
  }
  close(fds[0]);
  close(fds[1]);
  if (failed) return StunTypeFailure;

  const tagStunObservations& obs = probe.Observations();
  // my_addr is left untouched when test 1 got no answer.
  if (obs.test1) *my_addr = obs.mapped;
  bool mapped_is_local = false;
  if (obs.test1) {
    // An address this host can bind is its own: nothing translates it.
    int fd = OpenSocket(obs.mapped.addr, 0);
    if (fd >= 0) {
      mapped_is_local = true;
      close(fd);
    }
  }
  return ClassifyNat(obs, mapped_is_local);
}

}  // namespace stun
}  // namespace vantor
