// The one UDP socket: binding and port write-back, routing datagrams to
// channels, truncation, the per-send time-to-live, and a receive thread that
// outlives signals. Real sockets on 127.0.0.1 inside the test's namespace.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "global/global.h"
#include "testutil/log_capture.h"
#include "network/udp_channel.h"
#include "network/udp_service.h"

namespace vantor {
namespace network {
namespace {

struct Datagram {
  std::string data;
  std::string ip;
  u_short port;
};

// A channel owner that records what its channel receives.
class Recorder {
 public:
  void OnRecvFrom(socket_t, const char* data, int len, const std::string& ip, u_short port) {
    std::lock_guard<std::mutex> lock(mutex_);
    got_.push_back(Datagram{std::string(data, static_cast<size_t>(len)), ip, port});
    cv_.notify_all();
  }
  bool WaitCount(size_t n, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
  }
  std::vector<Datagram> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

  UdpChannel<Recorder> channel;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Datagram> got_;
};

// A plain UDP socket on 127.0.0.1 playing a remote peer.
class Peer {
 public:
  explicit Peer(u_short port = 0, bool reuse_before_bind = false) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    if (reuse_before_bind) {
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    }
    sockaddr_in a = Addr(port);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { close(fd_); }
  static sockaddr_in Addr(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  ssize_t SendTo(u_short port, const std::string& data) {
    sockaddr_in a = Addr(port);
    return sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  int fd() const { return fd_; }
  u_short port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int fd_;
  u_short port_;
  bool bound_;
};

class UdpServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    global::UdpLocalIP.Set("127.0.0.1");
    global::UdpLocalPort = 0;
  }
  void TearDown() override { service()->Join(); }
  UdpService* service() { return UdpService::GetInstance(); }
  test::LogCapture log;
  // Channel owners outlive the receive thread (TearDown joins it first), so
  // no callback can reach a destroyed one.
  Recorder rec[3];
};

TEST_F(UdpServiceTest, BindsConfiguredPortOrFirstFreeAboveAndWritesItBack) {
  struct Case {
    const char* name;
    u_short configured;
    int occupied;  // port taken by another socket first, -1 none
    u_short expected;
  } cases[] = {
      {"default port", 0, -1, 18000},
      {"default taken", 0, 18000, 18001},
      {"configured", 4464, -1, 4464},
      {"configured taken", 4464, 4464, 4465},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    global::UdpLocalPort = c.configured;
    // The blocker asks for sharing before its bind; the service must still
    // not share, because it sets its reuse options only after binding.
    Peer blocker(c.occupied > 0 ? static_cast<u_short>(c.occupied) : 0, true);
    ASSERT_TRUE(service()->Run());
    EXPECT_EQ(c.expected, service()->GetLocalPort());
    EXPECT_EQ(c.expected, global::UdpLocalPort.load());
    EXPECT_GE(service()->GetUdpSocket(), 0);
    service()->Join();
    EXPECT_EQ(-1, service()->GetUdpSocket());
  }
  EXPECT_GE(log.Count("udp thread join ok"), 4);
}

TEST_F(UdpServiceTest, RunFailsWhenAllThousandPortsAreTaken) {
  std::vector<Peer*> blockers;
  for (int p = 18000; p < 19000; ++p) {
    blockers.push_back(new Peer(static_cast<u_short>(p)));
    ASSERT_TRUE(blockers.back()->bound()) << p;
  }
  EXPECT_FALSE(service()->Run());
  EXPECT_EQ(-1, service()->GetUdpSocket());
  int bind_line = log.IndexOf("bind failed !!! errno: ");
  ASSERT_GE(bind_line, 0);
  EXPECT_GT(log.IndexOf("create server socket failed !!!", bind_line), bind_line);
  // The port just above the range is free, yet never tried.
  EXPECT_EQ(0, global::UdpLocalPort.load());
  for (Peer* p : blockers) delete p;
}

TEST_F(UdpServiceTest, RoutesToKeyedChannelThenDefaultThenDrops) {
  ASSERT_TRUE(service()->Run());
  u_short port = service()->GetLocalPort();
  Peer keyed_peer, other_peer;
  Recorder& keyed = rec[0];
  Recorder& fallback = rec[1];
  keyed.channel.SetCallback(&keyed, &Recorder::OnRecvFrom, nullptr);
  fallback.channel.SetCallback(&fallback, &Recorder::OnRecvFrom, nullptr);
  keyed.channel.Create("127.0.0.1", keyed_peer.port());
  fallback.channel.Create("", 0);

  keyed_peer.SendTo(port, "to keyed");
  other_peer.SendTo(port, "to default");
  ASSERT_TRUE(keyed.WaitCount(1));
  ASSERT_TRUE(fallback.WaitCount(1));
  EXPECT_EQ("to keyed", keyed.Got()[0].data);
  EXPECT_EQ(keyed_peer.port(), keyed.Got()[0].port);
  EXPECT_EQ("127.0.0.1", keyed.Got()[0].ip);
  EXPECT_EQ("to default", fallback.Got()[0].data);
  EXPECT_EQ(other_peer.port(), fallback.Got()[0].port);

  // Without a default channel, a datagram from an unknown address is
  // dropped and both lines say so; the keyed channel still works.
  fallback.channel.Close();
  other_peer.SendTo(port, "nobody");
  std::string drop = "udp_channel_[127.0.0.1:" + std::to_string(other_peer.port()) + "] is nullptr !!!";
  ASSERT_TRUE(log.WaitFor(drop));
  int first = log.IndexOf("default udp channel is nullptr !!!");
  ASSERT_GE(first, 0);
  EXPECT_LT(first, log.IndexOf(drop));
  keyed_peer.SendTo(port, "still keyed");
  ASSERT_TRUE(keyed.WaitCount(2));
  EXPECT_EQ(1u, fallback.Got().size());
}

TEST_F(UdpServiceTest, ReplacingAndClosingChannels) {
  ASSERT_TRUE(service()->Run());
  u_short port = service()->GetLocalPort();
  Peer a, b;
  Recorder& first = rec[0];
  Recorder& second = rec[1];
  Recorder& multi = rec[2];
  first.channel.SetCallback(&first, &Recorder::OnRecvFrom, nullptr);
  second.channel.SetCallback(&second, &Recorder::OnRecvFrom, nullptr);
  multi.channel.SetCallback(&multi, &Recorder::OnRecvFrom, nullptr);

  // A later channel under the same key replaces the earlier one.
  first.channel.Create("127.0.0.1", a.port());
  second.channel.Create("127.0.0.1", a.port());
  a.SendTo(port, "one");
  ASSERT_TRUE(second.WaitCount(1));

  // One channel under two keys: closing it removes both and leaves the
  // other channel alone.
  multi.channel.Create("127.0.0.1", b.port());
  service()->AddUdpChannel("", 0, &multi.channel);
  Peer c;
  b.SendTo(port, "b");
  c.SendTo(port, "c");
  ASSERT_TRUE(multi.WaitCount(2));
  multi.channel.Close();
  b.SendTo(port, "b again");
  std::string drop = "udp_channel_[127.0.0.1:" + std::to_string(b.port()) + "] is nullptr !!!";
  ASSERT_TRUE(log.WaitFor(drop));
  a.SendTo(port, "two");
  ASSERT_TRUE(second.WaitCount(2));
  EXPECT_EQ(0u, first.Got().size());
  EXPECT_EQ(2u, multi.Got().size());
}

TEST_F(UdpServiceTest, LongDatagramArrivesCutTo4096AndIsReported) {
  ASSERT_TRUE(service()->Run());
  u_short port = service()->GetLocalPort();
  Recorder& r = rec[0];
  r.channel.SetCallback(&r, &Recorder::OnRecvFrom, nullptr);
  r.channel.Create("", 0);
  Peer p;
  std::string big(5000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string exact(4096, 'x');
  ASSERT_EQ(5000, p.SendTo(port, big));
  ASSERT_EQ(0, p.SendTo(port, ""));  // consumed; the drain goes on past it
  ASSERT_EQ(4096, p.SendTo(port, exact));
  ASSERT_TRUE(r.WaitCount(2));
  auto got = r.Got();
  EXPECT_EQ(big.substr(0, 4096), got[0].data);
  EXPECT_EQ(exact, got[1].data);
  auto warn = log.Matching("udp datagram truncated !!!");
  ASSERT_EQ(1u, warn.size());
  EXPECT_NE(std::string::npos, warn[0].find("length: 5000, delivered: 4096"));
}

// Reads one datagram's time-to-live through IP_RECVTTL.
int ReceiveTtl(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, 3000) != 1) return -1;
  char buf[64];
  char control[128];
  iovec iov{buf, sizeof(buf)};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  if (recvmsg(fd, &msg, 0) < 0) return -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) {
      int ttl;
      memcpy(&ttl, CMSG_DATA(c), sizeof(ttl));
      return ttl;
    }
  }
  return -2;
}

TEST_F(UdpServiceTest, TtlOfOneSendIsOnTheWireAndRestoredAfter) {
  Recorder& r = rec[0];
  r.channel.SetCallback(&r, &Recorder::OnRecvFrom, nullptr);
  Peer receiver;
  int on = 1;
  ASSERT_EQ(0, setsockopt(receiver.fd(), IPPROTO_IP, IP_RECVTTL, &on, sizeof(on)));
  r.channel.Create("127.0.0.1", receiver.port());

  // Before Run there is no socket to send with.
  EXPECT_EQ(-1, r.channel.Send("x", 1, 6, 0));
  EXPECT_EQ(1, log.Count("invalid socket !!! fd: -1"));

  ASSERT_TRUE(service()->Run());
  socket_t s = service()->GetUdpSocket();
  int before = 0;
  socklen_t len = sizeof(before);
  ASSERT_EQ(0, getsockopt(s, IPPROTO_IP, IP_TTL, &before, &len));
  ASSERT_NE(6, before);

  EXPECT_EQ(5, r.channel.Send("hello", 5, 6, 0));
  EXPECT_EQ(6, ReceiveTtl(receiver.fd()));
  int after = 0;
  ASSERT_EQ(0, getsockopt(s, IPPROTO_IP, IP_TTL, &after, &len));
  EXPECT_EQ(before, after);

  // ttl 0 leaves the socket's own value on the wire.
  EXPECT_EQ(3, r.channel.SendTo("abc", 3, "127.0.0.1", receiver.port(), 0, 0));
  EXPECT_EQ(before, ReceiveTtl(receiver.fd()));

  // The helpers read back what they set.
  int old = 0;
  EXPECT_EQ(0, IUdpChannel::GetAndSetSocketTtl(s, 9, old));
  EXPECT_EQ(before, old);
  EXPECT_EQ(0, IUdpChannel::GetAndSetSocketTtl(s, before, old));
  EXPECT_EQ(9, old);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

TEST_F(UdpServiceTest, ReceiveThreadKeepsRunningThroughSignals) {
  // The handler is installed without SA_RESTART, so a signal landing on the
  // receive thread interrupts its epoll wait.
  struct sigaction sa{};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_sa;
  ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old_sa));
  ASSERT_TRUE(service()->Run());
  // Only the receive thread may take the signal from now on.
  sigset_t set, old_set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &old_set);

  Recorder& r = rec[0];
  r.channel.SetCallback(&r, &Recorder::OnRecvFrom, nullptr);
  r.channel.Create("", 0);
  for (int i = 0; i < 20; ++i) {
    kill(getpid(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Peer p;
  p.SendTo(service()->GetLocalPort(), "after signals");
  EXPECT_TRUE(r.WaitCount(1));
  EXPECT_GT(g_signals.load(), 0);
  EXPECT_EQ(0, log.Count("epoll_wait failed"));

  service()->Join();
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  sigaction(SIGUSR1, &old_sa, nullptr);
}

}  // namespace
}  // namespace network
}  // namespace vantor
