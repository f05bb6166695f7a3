// The daemon's networking seen from outside: which UDP port it binds (the
// configured one, 18000, or the next free one for a second instance), the
// stop order of the network components on SIGTERM, and a receive thread that
// survives a bounded flood of random datagrams with flat memory. Each test
// runs inside its own network namespace; all traffic stays on its loopback.
#include <signal.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil/node.h"
#include "testutil/sanitizer.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

TEST(NetworkE2E, BindsConfiguredPortDefaultPortAndNextFreeForASecondInstance) {
  Node configured;
  ASSERT_EQ("", configured.Start({"--upnp_port=70000"}));
  EXPECT_EQ(4464u, configured.WaitForUdpPort());  // 70000 kept in 16 bits

  Node first, second;
  ASSERT_EQ("", first.Start());
  ASSERT_EQ(18000u, first.WaitForUdpPort());
  ASSERT_EQ("", second.Start());
  EXPECT_EQ(18001u, second.WaitForUdpPort());

  for (Node* p : {&configured, &first, &second}) {
    ASSERT_TRUE(p->Signal(SIGTERM));
    EXPECT_EQ(0, p->WaitExit(10000));
  }
}

TEST(NetworkE2E, SigtermJoinsTheNetworkComponentsInOrderAndExitsZero) {
  Node server;
  ASSERT_EQ("", server.Start());
  ASSERT_TRUE(server.WaitForOutput("udp thread run ok"));
  ASSERT_TRUE(server.WaitForOutput("DnsThread is running"));
  ASSERT_TRUE(server.Signal(SIGTERM));
  ASSERT_EQ(0, server.WaitExit(10000));
  std::string out = server.Stdout();
  size_t tcp = out.find("tcp layer join ok");
  size_t udp = out.find("udp service join ok");
  size_t dns = out.find("dns thread join ok");
  ASSERT_NE(std::string::npos, tcp);
  ASSERT_NE(std::string::npos, udp);
  ASSERT_NE(std::string::npos, dns);
  EXPECT_LT(tcp, udp);
  EXPECT_LT(udp, dns);
  // A signal landing on a network thread is not a failure of it.
  EXPECT_EQ(std::string::npos, out.find("epoll_wait failed"));
  EXPECT_EQ(std::string::npos, out.find("select failed"));
}

// Polls until the server's UDP socket has nothing queued; false after
// timeout_ms.
bool WaitDrained(pid_t pid, int timeout_ms) {
  return WaitUntil(
      [&] {
        const std::vector<UdpSocketInfo> sockets = UdpSocketsOf(pid);
        return sockets.size() == 1 && sockets[0].rx_queue == 0;
      },
      timeout_ms);
}

TEST(NetworkE2E, FloodOfRandomDatagramsLeavesTheReceiverRunningWithFlatMemory) {
  Node server;
  {
    // Sessions made and evicted by the flood are freed; the sanitizer's
    // quarantine would otherwise keep them and count them as held.
    NoQuarantineForChildren no_quarantine;
    // Error level only, so the flood does not turn into a flood of log lines.
    ASSERT_EQ("", server.StartUntilBound({"--log_level=3"}));
  }
  const uint16_t port = server.WaitForUdpPort();

  UdpPeer flood;
  ASSERT_TRUE(flood.ok());
  std::mt19937 rng(20240613);
  std::string payload;
  auto send_random = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Mostly datagrams of ordinary sizes, now and then one above 4096.
      payload.resize((i % 97 == 0) ? 4097 + rng() % 1800 : rng() % 1400);
      for (char& c : payload) c = static_cast<char>(rng());
      flood.SendTo(port, payload);
    }
  };

  // Warm up, so that what is allocated once is counted before the baseline.
  send_random(5000);
  ASSERT_TRUE(WaitDrained(server.Pid(), 30000));
  long before = server.RssKiB();
  ASSERT_GT(before, 0);

  send_random(100000);
  // A receive thread that stopped would leave the queue full for good.
  ASSERT_TRUE(WaitDrained(server.Pid(), 30000));
  ASSERT_TRUE(server.Running());
  long after = server.RssKiB();
  EXPECT_LT(after - before, 32 * 1024) << "RSS before " << before << " KiB, after " << after << " KiB";

  // Still receiving afterwards.
  send_random(1000);
  EXPECT_TRUE(WaitDrained(server.Pid(), 30000));

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(0, server.WaitExit(10000));
}

}  // namespace
}  // namespace test
}  // namespace vantor
