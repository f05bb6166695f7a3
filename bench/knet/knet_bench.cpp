// knet benchmark: goodput of one session driven on the owners' 50 ms
// schedule, in the link simulator and over real UDP sockets on loopback,
// beside the design bound and a raw 1400-byte datagram loop measured in the
// same run; and the sending side's CPU per GB of payload with the batch
// output (sendmmsg per flush) and with one sendto per datagram, beside raw
// sendto and sendmmsg loops. Must run inside a private network namespace (scripts/bench.sh
// does that): it only talks to 127.0.0.1.
//
// Schedules. The server (sender) runs its transport step at phase 0 of every
// 50 ms and reads after it. The download client (receiver) runs its receive
// pump at phase 20 ms and its transport clock step at phase 30 ms: in the
// client these are two separate 50 ms timers. A second simulator row shows
// the client reading right after its own clock step instead.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "knet/knet.h"
#include "knet_sim.h"

namespace {

using vantor::bench::BenchTable;

constexpr uint32_t kTickMs = 50;
constexpr uint32_t kClientReadPhase = 20;
constexpr uint32_t kClientStepPhase = 30;
constexpr double kBoundBps = 128.0 * 1372.0 * (1000.0 / kTickMs);
constexpr uint64_t kSid = 0x5151;
constexpr uint64_t kPatternSeed = 42;

double Mb(double bytes_per_s) { return bytes_per_s / 1e6; }
std::string LossText(double loss) { return std::to_string(static_cast<int>(loss * 100)) + " %"; }
std::string MiBText(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

// ------------------------------------------------------------- simulator

struct SimRow {
  double loss;
  uint64_t bytes;
  double goodput;
  bool complete;
};

SimRow RunSim(double loss, uint64_t bytes, bool client_pump) {
  knet_sim::Sim sim(1000 + static_cast<uint64_t>(loss * 1000), kTickMs);
  SimRow row{loss, bytes, 0, false};
  if (sim.Init() != 0) return row;
  knet_sim::LinkParams link;
  link.delay_ms = 5;
  link.loss = loss;
  sim.SetLinks(link);
  knet_sim::Schedule server;  // update at 0, read right after
  knet_sim::Schedule client;
  if (client_pump) {
    client.update_phase_ms = kClientStepPhase;
    client.read_phase_ms = kClientReadPhase;
  }
  sim.SetSchedule(knet_sim::A, server);
  sim.SetSchedule(knet_sim::B, client);
  knet_sim::TransferResult r = knet_sim::RunTransfer(sim, kSid, bytes, kPatternSeed, 3600 * 1000);
  row.goodput = r.goodput_Bps;
  row.complete = r.complete;
  return row;
}

// ------------------------------------------------------------- real sockets

int64_t MonoNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void SleepUntilNs(int64_t at) {
  timespec ts;
  ts.tv_sec = at / 1000000000;
  ts.tv_nsec = at % 1000000000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

double CpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

int OpenSocket(uint16_t port, uint16_t peer_port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(peer_port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Result a child writes to its pipe.
struct ChildResult {
  int ok;
  double cpu_s;
  int64_t first_ns;  // sender: first payload datagram; receiver: first byte read
  int64_t last_ns;   // receiver: last byte read
  uint64_t bytes;    // receiver: bytes read (raw: received); sender: bytes sent
};

// Per child process: the socket and the injected loss of the send wrapper.
int g_fd = -1;
sockaddr_in g_peer{};  // the connected peer, for the sends that name it
double g_loss = 0;
uint64_t g_rng = 1;
std::atomic<int64_t> g_first_payload_ns{0};

bool DropThis() {
  g_rng ^= g_rng << 13;
  g_rng ^= g_rng >> 7;
  g_rng ^= g_rng << 17;
  return static_cast<double>(g_rng % 1000000) / 1e6 < g_loss;
}

int SocketSend(uint64_t, const char *data, int len) {
  if (g_first_payload_ns.load(std::memory_order_relaxed) == 0 && len > 28 &&
      static_cast<unsigned char>(data[8]) == 81)
    g_first_payload_ns.store(MonoNs(), std::memory_order_relaxed);
  if (g_loss > 0 && DropThis()) return len;
  return static_cast<int>(send(g_fd, data, static_cast<size_t>(len), 0));
}

// The owner's send as the node does it: an unconnected socket names the
// peer in every datagram.
int SocketSendTo(uint64_t, const char *data, int len) {
  if (g_first_payload_ns.load(std::memory_order_relaxed) == 0 && len > 28 &&
      static_cast<unsigned char>(data[8]) == 81)
    g_first_payload_ns.store(MonoNs(), std::memory_order_relaxed);
  return static_cast<int>(
      sendto(g_fd, data, static_cast<size_t>(len), 0, reinterpret_cast<const sockaddr *>(&g_peer), sizeof(g_peer)));
}

// Sends count datagrams to g_peer with sendmmsg, the rest again after a short
// count, one sendto each if the call is refused. Returns datagrams sent.
int SendManyTo(const iovec *iov, int count) {
  mmsghdr msgs[KNET_BATCH_MAX];
  int sent = 0;
  while (sent < count) {
    int chunk = count - sent < KNET_BATCH_MAX ? count - sent : KNET_BATCH_MAX;
    memset(msgs, 0, sizeof(msgs[0]) * static_cast<size_t>(chunk));
    for (int i = 0; i < chunk; ++i) {
      msgs[i].msg_hdr.msg_name = &g_peer;
      msgs[i].msg_hdr.msg_namelen = sizeof(g_peer);
      msgs[i].msg_hdr.msg_iov = const_cast<iovec *>(&iov[sent + i]);
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = sendmmsg(g_fd, msgs, static_cast<unsigned>(chunk), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    sendto(g_fd, iov[sent].iov_base, iov[sent].iov_len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&g_peer),
           sizeof(g_peer));
    ++sent;
  }
  return sent;
}

int SocketSendBatch(uint64_t, const knet_iov *dgrams, int count) {
  if (g_first_payload_ns.load(std::memory_order_relaxed) == 0) {
    for (int i = 0; i < count; ++i)
      if (dgrams[i].len > 28 && static_cast<unsigned char>(dgrams[i].data[8]) == 81) {
        g_first_payload_ns.store(MonoNs(), std::memory_order_relaxed);
        break;
      }
  }
  iovec iov[KNET_BATCH_MAX];
  for (int i = 0; i < count; ++i) iov[i] = iovec{const_cast<char *>(dgrams[i].data), static_cast<size_t>(dgrams[i].len)};
  return SendManyTo(iov, count);
}

std::thread StartReceiveThread(std::atomic<bool> *stop) {
  return std::thread([stop] {
    std::vector<char> buf(65536);
    while (!stop->load(std::memory_order_relaxed)) {
      ssize_t n = recv(g_fd, buf.data(), buf.size(), 0);
      if (n > 0) knet_recv_raw(buf.data(), static_cast<int>(n));
    }
  });
}

bool StopRequested(int ctl) {
  pollfd p{ctl, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// How the knet sender hands its datagrams to the socket.
enum class SendPath {
  kConnected,  // send() on the connected socket, one per datagram
  kSendto,     // sendto() naming the peer, one per datagram
  kBatch,      // the batch output: one sendmmsg per flush
};

// The upload service's feeding of a long body: 256 KiB pieces while less
// than 1 MiB waits unacknowledged in the session.
constexpr uint64_t kFeedPiece = 256 * 1024;
constexpr uint64_t kFeedUnsent = 1024 * 1024;

bool Feed(const std::vector<char> &data, uint64_t *off) {
  while (*off < data.size()) {
    int waiting = knet_waitsnd(kSid);
    if (waiting < 0) return false;
    if (static_cast<uint64_t>(waiting) * 1372 >= kFeedUnsent) return true;
    uint64_t piece = data.size() - *off < kFeedPiece ? data.size() - *off : kFeedPiece;
    if (knet_write(kSid, data.data() + *off, static_cast<int>(piece)) != static_cast<int>(piece)) return false;
    *off += piece;
  }
  return true;
}

// Sender: opens the session and runs its transport step every 50 ms. The
// body is written at once (as the upload service writes a whole range), or
// with `feed` in pieces as the upload service feeds a long body.
ChildResult KnetSender(uint64_t bytes, int64_t base_ns, int ctl, SendPath path, bool feed) {
  ChildResult res{0, 0, 0, 0, bytes};
  std::vector<char> data(bytes);
  knet_sim::FillPattern(kPatternSeed, 0, data.data(), bytes);
  double cpu0 = CpuSeconds();
  knet_setup(path == SendPath::kConnected ? &SocketSend : &SocketSendTo, nullptr, nullptr, 0);
  knet_set_raw_send_batch(path == SendPath::kBatch ? &SocketSendBatch : nullptr);
  std::atomic<bool> stop{false};
  std::thread rx = StartReceiveThread(&stop);
  uint64_t fed = 0;
  if (knet_create(kSid) == kSid) {
    if (feed)
      res.ok = Feed(data, &fed);
    else
      res.ok = knet_write(kSid, data.data(), static_cast<int>(bytes)) == static_cast<int>(bytes);
  }
  for (int64_t k = 0; res.ok && !StopRequested(ctl); ++k) {
    SleepUntilNs(base_ns + k * kTickMs * 1000000);
    if (feed && !Feed(data, &fed)) res.ok = 0;
    knet_update_clock();
  }
  stop.store(true);
  rx.join();
  knet_exit();
  res.first_ns = g_first_payload_ns.load();
  res.cpu_s = CpuSeconds() - cpu0;
  return res;
}

// Receiver: the client's schedule, receive pump then clock step.
ChildResult KnetReceiver(uint64_t bytes, int64_t base_ns, int64_t deadline_ns) {
  ChildResult res{0, 0, 0, 0, 0};
  std::vector<char> want(bytes);  // generated outside the measured CPU
  knet_sim::FillPattern(kPatternSeed, 0, want.data(), bytes);
  std::vector<char> buf(65536);
  double cpu0 = CpuSeconds();
  knet_setup(&SocketSend, nullptr, nullptr, 0);
  std::atomic<bool> stop{false};
  std::thread rx = StartReceiveThread(&stop);
  bool intact = true;
  for (int64_t k = 0; res.bytes < bytes && MonoNs() < deadline_ns; ++k) {
    int64_t tick = base_ns + k * kTickMs * 1000000;
    SleepUntilNs(tick + kClientReadPhase * 1000000);
    int n;
    while ((n = knet_read(kSid, buf.data(), static_cast<int>(buf.size()))) > 0) {
      if (res.bytes == 0) res.first_ns = MonoNs();
      if (res.bytes + static_cast<uint64_t>(n) > bytes ||
          memcmp(buf.data(), want.data() + res.bytes, static_cast<size_t>(n)) != 0)
        intact = false;
      res.bytes += static_cast<uint64_t>(n);
      if (res.bytes >= bytes) res.last_ns = MonoNs();
    }
    SleepUntilNs(tick + kClientStepPhase * 1000000);
    knet_update_clock();
  }
  stop.store(true);
  rx.join();
  knet_exit();
  res.ok = intact && res.bytes == bytes;
  res.cpu_s = CpuSeconds() - cpu0;
  return res;
}

// Times one raw send loop over `bytes` of the pattern: send_all(data, bytes)
// returns the bytes the socket took.
template <typename SendAll>
ChildResult TimedRawSend(uint64_t bytes, SendAll send_all) {
  ChildResult res{1, 0, 0, 0, 0};
  std::vector<char> data(bytes);
  knet_sim::FillPattern(kPatternSeed, 0, data.data(), bytes);
  double cpu0 = CpuSeconds();
  res.first_ns = MonoNs();
  res.bytes = send_all(data.data(), bytes);
  res.last_ns = MonoNs();
  res.cpu_s = CpuSeconds() - cpu0;
  return res;
}

// Sends up to `max` datagrams of at most `size` bytes from data + *off in one
// sendmmsg; returns the bytes taken and moves *off past what was queued.
uint64_t SendManyFrom(const char *data, uint64_t bytes, uint64_t *off, int max, size_t size) {
  iovec iov[KNET_BATCH_MAX];
  int count = 0;
  for (; count < max && *off < bytes; ++count) {
    size_t n = bytes - *off < size ? static_cast<size_t>(bytes - *off) : size;
    iov[count] = iovec{const_cast<char *>(data) + *off, n};
    *off += n;
  }
  uint64_t taken = 0;
  int sent = SendManyTo(iov, count);
  for (int i = 0; i < sent; ++i) taken += iov[i].iov_len;
  return taken;
}

// Raw loop: the same bytes in 1400-byte datagrams, no protocol.
ChildResult RawSender(uint64_t bytes) {
  return TimedRawSend(bytes, [](const char *data, uint64_t total) {
    uint64_t taken = 0;
    for (uint64_t off = 0; off < total; off += 1400) {
      size_t n = total - off < 1400 ? static_cast<size_t>(total - off) : 1400;
      if (send(g_fd, data + off, n, 0) > 0) taken += n;
    }
    return taken;
  });
}

// The same loops as the node's send paths would be without a protocol:
// 1400-byte datagrams naming the peer, one sendto each or `batch` per
// sendmmsg.
ChildResult RawSendtoSender(uint64_t bytes) {
  return TimedRawSend(bytes, [](const char *data, uint64_t total) {
    uint64_t taken = 0;
    for (uint64_t off = 0; off < total; off += 1400) {
      size_t n = total - off < 1400 ? static_cast<size_t>(total - off) : 1400;
      if (sendto(g_fd, data + off, n, 0, reinterpret_cast<const sockaddr *>(&g_peer), sizeof(g_peer)) > 0)
        taken += n;
    }
    return taken;
  });
}

constexpr int kRawBatch = 32;

ChildResult RawSendmmsgSender(uint64_t bytes) {
  return TimedRawSend(bytes, [](const char *data, uint64_t total) {
    uint64_t taken = 0, off = 0;
    while (off < total) taken += SendManyFrom(data, total, &off, kRawBatch, 1400);
    return taken;
  });
}

// The raw sendmmsg loop paced like a knet session: one window (128
// datagrams, 64 per call) every 50 ms, so that the receiver sleeps between
// bursts and every burst wakes it, as with knet.
ChildResult RawPacedSender(uint64_t bytes) {
  return TimedRawSend(bytes, [](const char *data, uint64_t total) {
    const int64_t base = MonoNs();
    uint64_t taken = 0, off = 0;
    for (int64_t k = 0; off < total; ++k) {
      SleepUntilNs(base + k * kTickMs * 1000000);
      for (int call = 0; call < 2 && off < total; ++call) taken += SendManyFrom(data, total, &off, KNET_BATCH_MAX, 1372);
    }
    return taken;
  });
}

ChildResult RawReceiver(uint64_t bytes, int64_t deadline_ns) {
  ChildResult res{1, 0, 0, 0, 0};
  double cpu0 = CpuSeconds();
  std::vector<char> buf(65536);
  timeval tv{0, 300000};
  setsockopt(g_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (res.bytes < bytes && MonoNs() < deadline_ns) {
    ssize_t n = recv(g_fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (res.bytes > 0) break;  // the sender is done
      continue;
    }
    if (res.bytes == 0) res.first_ns = MonoNs();
    res.bytes += static_cast<uint64_t>(n);
    res.last_ns = MonoNs();
  }
  res.cpu_s = CpuSeconds() - cpu0;
  return res;
}

enum class Role {
  kKnetSender,
  kKnetSenderSendto,
  kKnetSenderBatch,
  kKnetReceiver,
  kRawSender,
  kRawSendtoSender,
  kRawSendmmsgSender,
  kRawPacedSender,
  kRawReceiver
};

struct Child {
  pid_t pid = -1;
  int result_fd = -1;
  int ctl_fd = -1;  // parent's end: a byte asks the child to stop
};

Child Spawn(Role role, uint16_t port, uint16_t peer, double loss, uint64_t seed, uint64_t bytes, int64_t base_ns,
            int64_t deadline_ns) {
  Child c;
  int res_pipe[2], ctl_pipe[2];
  if (pipe(res_pipe) != 0 || pipe(ctl_pipe) != 0) return c;
  pid_t pid = fork();
  if (pid == 0) {
    close(res_pipe[0]);
    close(ctl_pipe[1]);
    ChildResult r{0, 0, 0, 0, 0};
    g_fd = OpenSocket(port, peer);
    g_peer.sin_family = AF_INET;
    g_peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    g_peer.sin_port = htons(peer);
    g_loss = loss;
    g_rng = seed;
    if (g_fd >= 0) {
      switch (role) {
        case Role::kKnetSender: r = KnetSender(bytes, base_ns, ctl_pipe[0], SendPath::kConnected, false); break;
        case Role::kKnetSenderSendto: r = KnetSender(bytes, base_ns, ctl_pipe[0], SendPath::kSendto, true); break;
        case Role::kKnetSenderBatch: r = KnetSender(bytes, base_ns, ctl_pipe[0], SendPath::kBatch, true); break;
        case Role::kKnetReceiver: r = KnetReceiver(bytes, base_ns, deadline_ns); break;
        case Role::kRawSender: r = RawSender(bytes); break;
        case Role::kRawSendtoSender: r = RawSendtoSender(bytes); break;
        case Role::kRawSendmmsgSender: r = RawSendmmsgSender(bytes); break;
        case Role::kRawPacedSender: r = RawPacedSender(bytes); break;
        case Role::kRawReceiver: r = RawReceiver(bytes, deadline_ns); break;
      }
    }
    ssize_t w = write(res_pipe[1], &r, sizeof(r));
    _exit(w == sizeof(r) ? 0 : 1);
  }
  close(res_pipe[1]);
  close(ctl_pipe[0]);
  c.pid = pid;
  c.result_fd = res_pipe[0];
  c.ctl_fd = ctl_pipe[1];
  return c;
}

ChildResult Collect(Child &c) {
  ChildResult r{0, 0, 0, 0, 0};
  if (c.pid <= 0) return r;
  if (read(c.result_fd, &r, sizeof(r)) != static_cast<ssize_t>(sizeof(r))) r.ok = 0;
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.result_fd);
  close(c.ctl_fd);
  return r;
}

struct RealRow {
  bool ok;
  double goodput;  // bytes/s from first payload datagram to last byte read
  double cpu_s_per_gb;
  double sender_cpu_s_per_gb;  // the sending process alone, per GB of payload
};

// First tick of a run: 200 ms from now, placed 0.3 ms past a millisecond
// of the transport's wall clock. The transport clock counts whole
// milliseconds, so a tick that sometimes wakes just before and sometimes
// just after a millisecond boundary would see 99 ms between two steps 100 ms
// apart and push a due retransmission to the next round; that is timer
// noise, not the engine.
int64_t AlignedBase() {
  timespec mono, real;
  clock_gettime(CLOCK_MONOTONIC, &mono);
  clock_gettime(CLOCK_REALTIME, &real);
  int64_t base = static_cast<int64_t>(mono.tv_sec) * 1000000000 + mono.tv_nsec + 200 * 1000000LL;
  int64_t real_frac = real.tv_nsec % 1000000;  // ns past the wall-clock millisecond
  int64_t base_frac = (real_frac + 200 * 1000000LL) % 1000000;
  return base + ((300000 - base_frac) % 1000000 + 1000000) % 1000000;
}

RealRow RunKnetReal(double loss, uint64_t bytes, uint16_t port, Role sender = Role::kKnetSender) {
  const int64_t base = AlignedBase();
  const int64_t deadline = base + 60LL * 1000000000;
  Child rx = Spawn(Role::kKnetReceiver, port + 1, port, loss, 0xbeef + port, bytes, base, deadline);
  Child tx = Spawn(sender, port, port + 1, loss, 0xfeed + port, bytes, base, deadline);
  ChildResult r = Collect(rx);
  if (tx.ctl_fd >= 0) {
    ssize_t w = write(tx.ctl_fd, "x", 1);
    (void)w;
  }
  ChildResult s = Collect(tx);
  RealRow row{r.ok && s.ok, 0, 0, 0};
  if (row.ok && r.last_ns > s.first_ns && s.first_ns > 0)
    row.goodput = static_cast<double>(bytes) * 1e9 / static_cast<double>(r.last_ns - s.first_ns);
  row.cpu_s_per_gb = (r.cpu_s + s.cpu_s) / (static_cast<double>(bytes) / 1e9);
  row.sender_cpu_s_per_gb = s.cpu_s / (static_cast<double>(bytes) / 1e9);
  return row;
}

RealRow RunRawReal(uint64_t bytes, uint16_t port, Role sender = Role::kRawSender) {
  const int64_t deadline = MonoNs() + 30LL * 1000000000;
  Child rx = Spawn(Role::kRawReceiver, port + 1, port, 0, 1, bytes, 0, deadline);
  usleep(100000);  // the receiver's socket is bound before the first datagram
  Child tx = Spawn(sender, port, port + 1, 0, 1, bytes, 0, deadline);
  ChildResult s = Collect(tx);
  ChildResult r = Collect(rx);
  RealRow row{r.bytes > 0 && s.bytes > 0, 0, 0, 0};
  if (s.bytes > 0) row.sender_cpu_s_per_gb = s.cpu_s / (static_cast<double>(s.bytes) / 1e9);
  if (row.ok && r.last_ns > r.first_ns)
    row.goodput = static_cast<double>(r.bytes) * 1e9 / static_cast<double>(r.last_ns - r.first_ns);
  // Each side's CPU per byte it handled: the sender's per byte sent, the
  // receiver's per byte received (the kernel drops what the receiver
  // cannot keep up with).
  if (row.ok)
    row.cpu_s_per_gb = s.cpu_s / (static_cast<double>(s.bytes) / 1e9) + r.cpu_s / (static_cast<double>(r.bytes) / 1e9);
  return row;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  const double losses[] = {0.0, 0.01, 0.05, 0.10};
  const uint64_t sim_bytes[] = {16u << 20, 16u << 20, 8u << 20, 4u << 20};
  const uint64_t real_bytes[] = {16u << 20, 16u << 20, 8u << 20, 4u << 20};

  printf("knet goodput in the link simulator: one session, server step at phase 0 of every %u ms,\n", kTickMs);
  printf("client receive pump at phase %u ms and clock step at phase %u ms, one-way delay 5 ms;\n", kClientReadPhase,
         kClientStepPhase);
  printf("timed from the first body datagram to the last byte read.\n");
  printf("design bound = window 128 x mss 1372 per %u ms round = %.2f MB/s\n\n", kTickMs, Mb(kBoundBps));
  BenchTable sim_table("loss", 8, {BenchTable::TextColumn("bytes"), BenchTable::FigureColumn("goodput MB/s", 2),
      BenchTable::FigureColumn("bound MB/s", 2), BenchTable::RatioColumn("ratio", 2)});
  sim_table.PrintHeader();
  double sim_goodput[4];
  for (int i = 0; i < 4; ++i) {
    SimRow r = RunSim(losses[i], sim_bytes[i], true);
    sim_goodput[i] = r.goodput;
    sim_table.PrintRow(LossText(losses[i]),
                       {BenchTable::Text(MiBText(sim_bytes[i])), BenchTable::Value(Mb(r.goodput)),
                        BenchTable::Value(Mb(kBoundBps)), BenchTable::Ratio(r.goodput, kBoundBps)},
                       r.complete ? "" : "INCOMPLETE");
  }
  SimRow same_phase = RunSim(0.0, 16u << 20, false);
  sim_table.PrintRow("0 %",
                     {BenchTable::Text("16 MiB"), BenchTable::Value(Mb(same_phase.goodput)),
                      BenchTable::Value(Mb(kBoundBps)), BenchTable::Ratio(same_phase.goodput, kBoundBps)},
                     "(client reads right after its own clock step)");

  printf("\nreal UDP sockets on 127.0.0.1 (private network namespace), sender and receiver in two processes,\n");
  printf("same schedules on the wall clock; CPU = user + system of both processes.\n\n");
  RealRow knet0 = RunKnetReal(0.0, real_bytes[0], 21000);
  RealRow raw = RunRawReal(real_bytes[0], 21100);
  BenchTable real_table("path (16 MiB, 0 % loss)", 32, {BenchTable::FigureColumn("goodput MB/s", 2),
      BenchTable::RatioColumn("of design bound", 2), BenchTable::FigureColumn("CPU s/GB", 3),
      BenchTable::RatioColumn("CPU vs raw", 2)});
  real_table.PrintHeader();
  real_table.PrintRow("knet session",
                      {BenchTable::Value(Mb(knet0.goodput)), BenchTable::Ratio(knet0.goodput, kBoundBps),
                       BenchTable::Value(knet0.cpu_s_per_gb), BenchTable::Ratio(knet0.cpu_s_per_gb, raw.cpu_s_per_gb)},
                      "", !knet0.ok);
  real_table.PrintRow("raw 1400-byte datagram loop",
                      {BenchTable::Value(Mb(raw.goodput)), BenchTable::Blank(), BenchTable::Value(raw.cpu_s_per_gb),
                       BenchTable::Ratio(raw.cpu_s_per_gb, raw.cpu_s_per_gb)},
                      "(baseline)", !raw.ok);

  printf("\nreal sockets under loss (dropped at the send wrapper of both processes, seeded) beside the simulator\n\n");
  BenchTable loss_table("loss", 8, {BenchTable::TextColumn("bytes"), BenchTable::FigureColumn("real MB/s", 2),
      BenchTable::FigureColumn("simulator MB/s", 2), BenchTable::RatioColumn("ratio", 2)});
  loss_table.PrintHeader();
  for (int i = 0; i < 4; ++i) {
    RealRow r = i == 0 ? knet0 : RunKnetReal(losses[i], real_bytes[i], static_cast<uint16_t>(21200 + 10 * i));
    loss_table.PrintRow(LossText(losses[i]),
                        {BenchTable::Text(MiBText(real_bytes[i])), BenchTable::Value(Mb(r.goodput)),
                         BenchTable::Value(Mb(sim_goodput[i])), BenchTable::Ratio(r.goodput, sim_goodput[i])},
                        "", !r.ok);
  }

  // Sending side only: what the node pays per GB it serves. The knet rows
  // are the sender process (its update thread, fed as the upload service
  // feeds a long body, and the receive thread that takes the
  // acknowledgements), the raw rows the send loop alone; every sender names
  // the peer in each datagram, as the node's unconnected socket does.
  const uint64_t cpu_knet_bytes = 32u << 20, cpu_raw_bytes = 512u << 20;
  RealRow raw_sendto = RunRawReal(cpu_raw_bytes, 21300, Role::kRawSendtoSender);
  RealRow raw_mmsg = RunRawReal(cpu_raw_bytes, 21310, Role::kRawSendmmsgSender);
  RealRow raw_paced = RunRawReal(cpu_knet_bytes, 21340, Role::kRawPacedSender);
  RealRow knet_batch = RunKnetReal(0.0, cpu_knet_bytes, 21320, Role::kKnetSenderBatch);
  RealRow knet_single = RunKnetReal(0.0, cpu_knet_bytes, 21330, Role::kKnetSenderSendto);
  printf("\nsender CPU per GB of payload, 0 %% loss, real sockets on 127.0.0.1 (knet %llu MiB, raw %llu MiB);\n",
         static_cast<unsigned long long>(cpu_knet_bytes >> 20), static_cast<unsigned long long>(cpu_raw_bytes >> 20));
  printf("baseline: raw sendmmsg loop (%d x 1400 bytes per call)\n\n", kRawBatch);
  BenchTable cpu_table("sender", 44, {BenchTable::FigureColumn("CPU s/GB", 3),
      BenchTable::FigureColumn("baseline", 3), BenchTable::RatioColumn("ratio", 2)});
  cpu_table.PrintHeader();
  auto cpu_row = [&](const char *name, const RealRow &r) {
    cpu_table.PrintRow(name,
                       {BenchTable::Value(r.sender_cpu_s_per_gb), BenchTable::Value(raw_mmsg.sender_cpu_s_per_gb),
                        BenchTable::Ratio(r.sender_cpu_s_per_gb, raw_mmsg.sender_cpu_s_per_gb)},
                       "", !r.ok);
  };
  cpu_row("knet, batch output (sendmmsg per flush)", knet_batch);
  cpu_row("knet, one sendto per datagram", knet_single);
  cpu_row("raw sendmmsg loop", raw_mmsg);
  cpu_row("raw 1400-byte sendto loop", raw_sendto);
  cpu_row("raw sendmmsg paced as knet (128 per 50 ms)", raw_paced);
  printf("knet batch goodput: %.2f MB/s\n", Mb(knet_batch.goodput));
  return 0;
}
