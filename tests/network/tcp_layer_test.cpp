// The TCP layer and its links: connect, connect timeout, receive, remote
// close, the synchronous send with its timeout, closing or reconnecting from
// inside a callback, and a select loop that outlives signals. The peers are
// plain sockets on 127.0.0.1 inside the test's namespace; the silent peer is
// built with a firewall rule in that namespace.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time/timer.h"
#include "testutil/log_capture.h"
#include "network/tcp_layer.h"
#include "network/tcp_link.h"

namespace vantor {
namespace network {
namespace {

struct Event {
  std::string kind;  // "connect", "recv", "error", "close"
  int err;
  int sys_errno;
  std::string data;
};

// A link owner that records its events; what to do inside a callback is
// chosen by the test.
class Client {
 public:
  Client() : link(this) {
    link.SetCallback(&Client::OnConnect, &Client::OnRecv, &Client::OnError, &Client::OnClose);
  }
  void OnConnect(void* l, int err) { Record(l, Event{"connect", err, 0, ""}); }
  void OnRecv(void* l, int err, const char* data, int len) {
    if (close_in_recv) link.Close();  // before recording, so a waiting test sees it done
    Record(l, Event{"recv", err, 0, std::string(data, static_cast<size_t>(len))});
  }
  void OnError(void* l, int err, int sys_errno) { Record(l, Event{"error", err, sys_errno, ""}); }
  void OnClose(void* l, bool by_server) {
    Record(l, Event{"close", by_server ? 1 : 0, 0, ""});
    if (reconnect_port != 0) {
      reconnect_port_used = reconnect_port;
      reconnect_port = 0;
      link.Create();
      link.Connect("127.0.0.1", reconnect_port_used, 3000);
    }
  }
  bool WaitKind(const std::string& kind, size_t n = 1, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return CountLocked(kind) >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(kind);
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : events_)
      if (e.kind == "recv") all += e.data;
    return all;
  }

  TcpLink<Client> link;
  bool close_in_recv = false;
  unsigned short reconnect_port = 0;
  unsigned short reconnect_port_used = 0;
  std::atomic<int> wrong_link{0};

 private:
  void Record(void* l, const Event& e) {
    if (l != &link) ++wrong_link;
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  size_t CountLocked(const std::string& kind) {
    size_t n = 0;
    for (const auto& e : events_)
      if (e.kind == kind) ++n;
    return n;
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A listening socket on 127.0.0.1 that accepts on demand.
class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, backlog);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() {
    for (int c : accepted_) close(c);
    close(fd_);
  }
  int Accept(int timeout_ms = 3000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    int c = accept(fd_, nullptr, nullptr);
    if (c >= 0) accepted_.push_back(c);
    return c;
  }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_;
  std::vector<int> accepted_;
};

class TcpLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TcpLayer::GetInstance()->Run()); }
  void TearDown() override { TcpLayer::GetInstance()->Join(); }
  // A few layer rounds, for checking that something does NOT happen.
  static void LetRoundsPass() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

  test::LogCapture log;
  Client client;  // outlives the layer's thread (TearDown joins first)
};

TEST_F(TcpLayerTest, ConnectReceiveAndRemoteCloseReportedOnce) {
  Listener server;
  ASSERT_TRUE(client.link.Create());
  EXPECT_FALSE(client.link.IsConnected());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  EXPECT_EQ(0, client.Events()[0].err);
  EXPECT_TRUE(client.link.IsConnected());
  int peer = server.Accept();
  ASSERT_GE(peer, 0);

  ASSERT_EQ(5, client.link.Send("hello", 5, 0, 1000));
  char buf[8] = {0};
  ASSERT_EQ(5, recv(peer, buf, sizeof(buf), 0));
  EXPECT_STREQ("hello", buf);

  ASSERT_EQ(6, send(peer, "world!", 6, 0));
  ASSERT_TRUE(client.WaitKind("recv"));
  EXPECT_EQ("world!", client.Received());
  EXPECT_EQ(6, client.link.GetSocket()->GetRecvBytes());

  shutdown(peer, SHUT_RDWR);
  ASSERT_TRUE(client.WaitKind("close"));
  LetRoundsPass();
  EXPECT_EQ(1u, client.Count("close"));
  EXPECT_EQ(1, client.Events().back().err);  // closed by the server
  EXPECT_TRUE(client.link.GetSocket()->IsCloseByServer());
  EXPECT_FALSE(client.link.IsConnected());
  EXPECT_EQ(1, log.Count("recv 0, closed by server"));
  EXPECT_EQ(0, client.wrong_link.load());
}

// Drops every TCP segment to one port on loopback, so a connect to it is
// never answered. Removed again by the destructor (the namespace goes away
// with the test process anyway).
class SilentPort {
 public:
  explicit SilentPort(unsigned short port) {
    std::string p = std::to_string(port);
    ok_ = system(("nft add table inet vantor_test && nft add chain inet vantor_test out "
                  "'{ type filter hook output priority 0; }' && nft add rule inet vantor_test out tcp dport " +
                  p + " drop")
                     .c_str()) == 0;
    if (!ok_) ok_ = system(("iptables -A OUTPUT -p tcp --dport " + p + " -j DROP").c_str()) == 0;
  }
  ~SilentPort() {
    if (system("nft delete table inet vantor_test 2>/dev/null") != 0) {
      // the iptables rule, if that was used, dies with the namespace
    }
  }
  bool ok() const { return ok_; }

 private:
  bool ok_;
};

TEST_F(TcpLayerTest, ConnectToSilentPeerTimesOut) {
  Listener server;  // listening, but its SYNs never arrive
  SilentPort silent(server.port());
  if (!silent.ok()) GTEST_SKIP() << "no nft/iptables in this namespace";
  ASSERT_TRUE(client.link.Create());
  base::time::tick_t start = base::time::GetUpTimeMS();
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 300));
  EXPECT_TRUE(client.link.GetSocket()->IsConnecting());
  ASSERT_TRUE(client.WaitKind("connect"));
  EXPECT_GE(base::time::GetUpTimeMS() - start, 300u);
  auto events = client.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(eErrno_NetworkConnectTimeout, events[0].err);
  EXPECT_EQ(eSocketStatus_Idle, client.link.GetSocket()->GetStatus());
  // An Idle socket is no longer watched: no second report.
  LetRoundsPass();
  EXPECT_EQ(1u, client.Events().size());
}

// The layer sleeps while nothing can happen: with no socket, and with a
// connected socket that receives nothing, it runs a handful of rounds in
// half a second instead of one every 10 ms; and it still wakes at once for
// new work.
TEST_F(TcpLayerTest, IdleLayerSleepsUntilWorkArrives) {
  TcpLayer* layer = TcpLayer::GetInstance();
  LetRoundsPass();
  uint64_t before = layer->Rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(layer->Rounds() - before, 1u) << "rounds with no socket";

  Listener server;
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  LetRoundsPass();
  before = layer->Rounds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // At most one round per second of the waiting bound, plus slack.
  EXPECT_LE(layer->Rounds() - before, 3u) << "rounds with an idle connection";

  ASSERT_EQ(5, write(peer, "hello", 5));
  ASSERT_TRUE(client.WaitKind("recv", 1, 500));
  EXPECT_EQ("hello", client.Received());
}

TEST_F(TcpLayerTest, RefusedConnectIsAFailedConnect) {
  unsigned short closed_port;
  {
    Listener gone;
    closed_port = gone.port();
  }
  ASSERT_TRUE(client.link.Create());
  int rc = client.link.Connect("127.0.0.1", closed_port, 3000);
  if (rc == eErrno_NetworkConnectFailed) {
    EXPECT_TRUE(client.link.GetSocket()->IsError());
    return;
  }
  ASSERT_EQ(0, rc);
  // The owner learns it from the connect's outcome, never as a connection
  // that was up and then broke.
  ASSERT_TRUE(client.WaitKind("connect"));
  LetRoundsPass();
  auto events = client.Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(eErrno_NetworkConnectFailed, events[0].err);
  EXPECT_FALSE(client.link.IsConnected());
  EXPECT_TRUE(client.link.GetSocket()->IsError());
  EXPECT_EQ(1, log.Count("connect(127.0.0.1:" + std::to_string(closed_port) + ") failed, errno: 111"));
}

// A link owner that only counts what it receives.
class Counter {
 public:
  Counter() : link(this) {
    link.SetCallback(&Counter::OnConnect, &Counter::OnRecv, &Counter::OnError, &Counter::OnClose);
  }
  void OnConnect(void*, int err) { connected = err == 0 ? 1 : -1; }
  void OnRecv(void*, int err, const char*, int len) {
    if (err == 0 && len > 0) received += len;
  }
  void OnError(void*, int, int) { failed = true; }
  void OnClose(void*, bool) { closed = true; }

  TcpLink<Counter> link;
  std::atomic<int> connected{0};
  std::atomic<int64_t> received{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> closed{false};
};

// A connection is read for as long as it lasts: past 2^31 - 1 bytes (where a
// lifetime receive budget used to stop the layer watching the socket) the
// bytes keep coming and the close still arrives.
TEST_F(TcpLayerTest, ConnectionIsReadPastTwoGigabytes) {
  const int64_t kTotal = (int64_t{1} << 31) + (int64_t{1} << 20);
  Listener server;
  Counter counter;
  ASSERT_TRUE(counter.link.Create());
  ASSERT_EQ(0, counter.link.Connect("127.0.0.1", server.port(), 3000));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  std::vector<char> block(1 << 20, 'b');
  int64_t sent = 0;
  while (sent < kTotal) {
    ssize_t n = send(peer, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  ASSERT_EQ(kTotal, sent);
  close(peer);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!counter.closed && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(counter.closed);
  EXPECT_FALSE(counter.failed);
  EXPECT_EQ(kTotal, counter.received.load());
  EXPECT_EQ(kTotal, counter.link.GetSocket()->GetRecvBytes());
  counter.link.Close();
}

TEST_F(TcpLayerTest, SendTimesOutAgainstPeerThatDoesNotRead) {
  Listener server;
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  int small = 4096;
  setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));

  std::vector<char> big(64 << 20, 'z');
  base::time::tick_t start = base::time::GetUpTimeMS();
  int sent = client.link.Send(big.data(), static_cast<int>(big.size()), 0, 1000);
  base::time::tick_t elapsed = base::time::GetUpTimeMS() - start;
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, static_cast<int>(big.size()));
  EXPECT_GE(elapsed, 1000u);
  EXPECT_TRUE(client.link.IsConnected());  // a timeout is not an error
}

TEST_F(TcpLayerTest, SendWithoutSocketOrAfterPeerResetFails) {
  EXPECT_EQ(-1, client.link.Send("x", 1, 0, 100));
  EXPECT_EQ(-1, client.link.Connect("127.0.0.1", 1, 100));

  Listener server;
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  linger lg{1, 0};  // close with a reset
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(peer);
  ASSERT_TRUE(client.WaitKind("error"));
  std::vector<char> data(1 << 16, 'q');
  EXPECT_EQ(-1, client.link.Send(data.data(), static_cast<int>(data.size()), 0, 1000));
  EXPECT_TRUE(client.link.GetSocket()->IsError());
}

TEST_F(TcpLayerTest, ClosingTheLinkInsideItsCallbackStopsAllCallbacks) {
  Listener server;
  client.close_in_recv = true;
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  ASSERT_EQ(5, send(peer, "first", 5, 0));
  ASSERT_TRUE(client.WaitKind("recv"));
  EXPECT_EQ(nullptr, client.link.GetSocket());
  // More data and a close from the peer reach nobody.
  send(peer, "second", 6, MSG_NOSIGNAL);
  shutdown(peer, SHUT_RDWR);
  LetRoundsPass();
  auto events = client.Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("first", events[1].data);
  EXPECT_GE(log.Count("close tcp socket("), 1);
}

TEST_F(TcpLayerTest, ReconnectFromInsideTheCloseCallback) {
  Listener first, second;
  client.reconnect_port = second.port();
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", first.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = first.Accept();
  ASSERT_GE(peer, 0);
  close(peer);
  ASSERT_TRUE(client.WaitKind("close"));
  ASSERT_TRUE(client.WaitKind("connect", 2));
  int peer2 = second.Accept();
  ASSERT_GE(peer2, 0);
  ASSERT_EQ(2, send(peer2, "ok", 2, 0));
  ASSERT_TRUE(client.WaitKind("recv"));
  EXPECT_EQ("ok", client.Received());
  EXPECT_EQ(1u, client.Count("close"));
}

std::atomic<int> g_tcp_signals{0};
void CountTcpSignal(int) { ++g_tcp_signals; }

TEST_F(TcpLayerTest, SelectInterruptedBySignalDoesNotFailConnectedSockets) {
  // The layer's thread already runs (SetUp) with the signal unblocked; block
  // it here so that only that thread can take it. No SA_RESTART: select is
  // interrupted.
  struct sigaction sa{};
  sa.sa_handler = CountTcpSignal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_sa;
  ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old_sa));
  sigset_t set, old_set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &set, &old_set);

  Listener server;
  ASSERT_TRUE(client.link.Create());
  ASSERT_EQ(0, client.link.Connect("127.0.0.1", server.port(), 3000));
  ASSERT_TRUE(client.WaitKind("connect"));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  for (int i = 0; i < 20; ++i) {
    kill(getpid(), SIGUSR2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(3, send(peer, "yes", 3, 0));
  ASSERT_TRUE(client.WaitKind("recv"));
  EXPECT_GT(g_tcp_signals.load(), 0);
  EXPECT_EQ(0u, client.Count("error"));
  EXPECT_TRUE(client.link.IsConnected());

  TcpLayer::GetInstance()->Join();
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  sigaction(SIGUSR2, &old_sa, nullptr);
}

}  // namespace
}  // namespace network
}  // namespace vantor
