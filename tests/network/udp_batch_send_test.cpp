// Batch sends through the one UDP socket: every datagram arrives, in order
// and byte for byte, whether sendmmsg takes the whole batch, part of it, or
// refuses (no such call, bad arguments, one datagram refused), in which case
// the rest go one sendto each. Real sockets on 127.0.0.1 inside the test's
// namespace; the refusals come through the sendmmsg seam.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "global/global.h"
#include "testutil/log_capture.h"
#include "network/udp_channel.h"
#include "network/udp_service.h"

namespace vantor {
namespace network {
namespace {

// Calls made through the seam in the current case; reset before each batch.
std::atomic<int> g_calls{0};
std::atomic<int> g_refused{0};

int Real(int fd, struct mmsghdr* m, unsigned int n, int flags) {
  ++g_calls;
  return sendmmsg(fd, m, n, flags);
}
int NoSuchCall(int, struct mmsghdr*, unsigned int, int) {
  ++g_calls;
  errno = ENOSYS;
  return -1;
}
int BadArguments(int, struct mmsghdr*, unsigned int, int) {
  ++g_calls;
  errno = EINVAL;
  return -1;
}
// Takes at most three datagrams per call.
int Short(int fd, struct mmsghdr* m, unsigned int n, int flags) {
  ++g_calls;
  return sendmmsg(fd, m, n < 3 ? n : 3, flags);
}
// Refuses the first datagram of its second call.
int RefusesOnce(int fd, struct mmsghdr* m, unsigned int n, int flags) {
  // Only the second call fails with EPERM and sends nothing; every other call passes at most four
  // datagrams to the real sendmmsg.
  if (++g_calls == 2) {
    ++g_refused;
    errno = EPERM;
    return -1;
  }
  return sendmmsg(fd, m, n < 4 ? n : 4, flags);
}

class UdpBatchSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the service's socket take any free port; the test reads it back later with
    // GetLocalPort.
    global::UdpLocalIP.Set("127.0.0.1");
    global::UdpLocalPort = 0;
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    // The receiving socket also binds port 0, and getsockname stores the port the kernel chose in
    // to_, the destination of every send.
    sockaddr_in a = Loopback(0);
    ASSERT_EQ(0, bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
    socklen_t len = sizeof(to_);
    ASSERT_EQ(0, getsockname(fd_, reinterpret_cast<sockaddr*>(&to_), &len));
  }
  void TearDown() override {
    // Puts back the real sendmmsg so one test's seam does not reach the next, then stops the
    // service.
    IUdpChannel::SetSendmmsgForTesting(nullptr);
    UdpService::GetInstance()->Join();
    close(fd_);
  }
  static sockaddr_in Loopback(u_short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  // Up to n datagrams, each waited for at most 2 s.
  std::vector<std::string> Receive(size_t n) {
    std::vector<std::string> got;
    char buf[2048];
    // Stops early on a 2 s silence or an error, so a lost datagram shows as a size mismatch
    // instead of a hang.
    while (got.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r < 0) break;
      got.emplace_back(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Nothing more is waiting.
  bool Drained() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 100) == 0;
  }
  static std::vector<std::string> Datagrams(int count, int salt) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      // Every third datagram is 1400 bytes; the others are 1 + (i * 97) % 1400, e.g. 98 for i = 1
      // and 195 for i = 2.
      size_t len = i % 3 == 0 ? 1400 : static_cast<size_t>(1 + (i * 97) % 1400);
      std::string d(len, 0);
      // Bytes depend on position, index and salt, so a reordered, cut or mixed datagram fails the
      // comparison.
      for (size_t k = 0; k < len; ++k) d[k] = static_cast<char>((k * 31 + static_cast<size_t>(i) * 7 + salt) & 0xff);
      out.push_back(d);
    }
    return out;
  }
  static std::vector<iovec> Iov(std::vector<std::string>& d) {
    std::vector<iovec> v;
    // The iovecs point into the strings, so d must stay alive and unchanged while they are used.
    for (std::string& s : d) v.push_back(iovec{&s[0], s.size()});
    return v;
  }

  test::LogCapture log;
  int fd_ = -1;
  sockaddr_in to_{};
};

TEST_F(UdpBatchSendTest, EveryDatagramArrivesInOrderWhateverSendmmsgDoes) {
  struct Case {
    const char* name;
    IUdpChannel::SendmmsgFn fn;
    int count;
    int min_calls, max_calls;  // sendmmsg calls for one batch
    const char* logged;        // a line the fallback must report, or null
  } cases[] = {
      {"whole batch", Real, 40, 1, 1, nullptr},
      {"more than one chunk", Real, 70, 2, 2, nullptr},
      {"short counts: the rest by sendmmsg again", Short, 10, 4, 4, nullptr},
      {"no such call: one sendto each", NoSuchCall, 10, 1, 1, "datagrams go one sendto each"},
      {"arguments refused: one sendto each", BadArguments, 10, 1, 1, "this batch goes one sendto each"},
      {"one datagram refused: it goes by sendto, the rest batched", RefusesOnce, 12, 3, 4, nullptr},
      {"empty batch", Real, 0, 0, 0, nullptr},
  };
  ASSERT_TRUE(UdpService::GetInstance()->Run());
  // A new salt per case makes a datagram left over from an earlier case fail the comparison.
  int salt = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IUdpChannel::SetSendmmsgForTesting(c.fn);
    g_calls = 0;
    g_refused = 0;
    std::vector<std::string> d = Datagrams(c.count, ++salt);
    std::vector<iovec> iov = Iov(d);
    EXPECT_EQ(c.count, UdpService::GetInstance()->SendBatchTo(iov.data(), c.count, to_));
    EXPECT_GE(g_calls.load(), c.min_calls);
    EXPECT_LE(g_calls.load(), c.max_calls);
    std::vector<std::string> got = Receive(d.size());
    ASSERT_EQ(got.size(), d.size());
    for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(got[i], d[i]) << "datagram " << i;
    EXPECT_TRUE(Drained());
    if (c.logged) {
      // The capture spans the whole test, so each fallback line must appear only once across all
      // cases.
      EXPECT_EQ(1, log.Count(c.logged));
    }
  }
}

TEST_F(UdpBatchSendTest, WithoutSendmmsgLaterBatchesDoNotAskAgain) {
  ASSERT_TRUE(UdpService::GetInstance()->Run());
  IUdpChannel::SetSendmmsgForTesting(NoSuchCall);
  g_calls = 0;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> d = Datagrams(5, round);
    std::vector<iovec> iov = Iov(d);
    EXPECT_EQ(5, UdpService::GetInstance()->SendBatchTo(iov.data(), 5, to_));
    EXPECT_EQ(Receive(5), d);
  }
  // After ENOSYS, the later batches go straight to sendto: one seam call in all three rounds, and
  // the failure is logged once.
  EXPECT_EQ(1, g_calls.load());
  EXPECT_EQ(1, log.Count("sendmmsg failed !!!"));
}

TEST_F(UdpBatchSendTest, ChannelSendsThroughTheServiceSocketFromItsOwnPort) {
  UdpChannel<UdpBatchSendTest> channel;
  std::vector<std::string> d = Datagrams(3, 9);
  std::vector<iovec> iov = Iov(d);
  // No socket before Run, and a negative count, are refused outright.
  EXPECT_EQ(-1, channel.SendBatchTo(iov.data(), 3, to_));
  EXPECT_EQ(1, log.Count("invalid socket !!! fd: -1"));
  ASSERT_TRUE(UdpService::GetInstance()->Run());
  EXPECT_EQ(-1, channel.SendBatchTo(iov.data(), -1, to_));

  EXPECT_EQ(3, channel.SendBatchTo(iov.data(), 3, to_));
  char buf[2048];
  for (const std::string& want : d) {
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000));
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t r = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_EQ(static_cast<ssize_t>(want.size()), r);
    EXPECT_EQ(want, std::string(buf, static_cast<size_t>(r)));
    // The source port equals the service's port, so the channel sends through the service socket.
    EXPECT_EQ(UdpService::GetInstance()->GetLocalPort(), ntohs(from.sin_port));
  }
}

}  // namespace
}  // namespace network
}  // namespace vantor
