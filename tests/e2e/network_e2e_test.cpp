// The daemon's networking seen from outside: which UDP port it binds (the
// configured one, 18000, or the next free one for a second instance), the
// stop order of the network components on SIGTERM, and a receive thread that
// survives a bounded flood of random datagrams with flat memory. Each test
// runs inside its own network namespace; all traffic stays on its loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"
#include "testutil/sanitizer.h"

namespace vantor {
namespace e2e {
namespace {

struct UdpSocketInfo {
  unsigned port;
  unsigned long rx_queue;
};

// The UDP sockets that process pid holds, from /proc (the test shares the
// process's network namespace).
std::vector<UdpSocketInfo> UdpSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128];
      ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      std::string t(target);
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::vector<UdpSocketInfo> out;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (inodes.count(inode) == 0) continue;
    UdpSocketInfo info;
    info.port = static_cast<unsigned>(strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    info.rx_queue = strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    out.push_back(info);
  }
  return out;
}

// Polls until pid holds a UDP socket on a port other than those in ignore;
// 0 after timeout_ms.
unsigned WaitForUdpPort(pid_t pid, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto sockets = UdpSocketsOf(pid);
    if (!sockets.empty()) return sockets.front().port;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

std::vector<std::string> ServerArgs(ServerProcess& p, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--path=" + p.WorkDir() + "/cache", "--storage_total=10", "--nat=0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(NetworkE2E, BindsConfiguredPortDefaultPortAndNextFreeForASecondInstance) {
  ServerProcess configured;
  ASSERT_TRUE(configured.Start(ServerArgs(configured, {"--upnp_port=70000"})));
  EXPECT_EQ(4464u, WaitForUdpPort(configured.Pid()));  // 70000 kept in 16 bits

  ServerProcess first, second;
  ASSERT_TRUE(first.Start(ServerArgs(first, {})));
  ASSERT_EQ(18000u, WaitForUdpPort(first.Pid()));
  ASSERT_TRUE(second.Start(ServerArgs(second, {})));
  EXPECT_EQ(18001u, WaitForUdpPort(second.Pid()));

  for (ServerProcess* p : {&configured, &first, &second}) {
    ASSERT_TRUE(p->Signal(SIGTERM));
    EXPECT_EQ(0, p->WaitExit(10000));
  }
}

TEST(NetworkE2E, SigtermJoinsTheNetworkComponentsInOrderAndExitsZero) {
  ServerProcess server;
  ASSERT_TRUE(server.Start(ServerArgs(server, {})));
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
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    auto sockets = UdpSocketsOf(pid);
    if (sockets.size() == 1 && sockets[0].rx_queue == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(NetworkE2E, FloodOfRandomDatagramsLeavesTheReceiverRunningWithFlatMemory) {
  ServerProcess server;
  {
    // Sessions made and evicted by the flood are freed; the sanitizer's
    // quarantine would otherwise keep them and count them as held.
    test::NoQuarantineForChildren no_quarantine;
    // Error level only, so the flood does not turn into a flood of log lines.
    ASSERT_TRUE(server.Start(ServerArgs(server, {"--log_level=3"})));
  }
  unsigned port = WaitForUdpPort(server.Pid());
  ASSERT_NE(0u, port);

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::mt19937 rng(20240613);
  std::vector<char> payload(6000);
  auto send_random = [&](int count) {
    for (int i = 0; i < count; ++i) {
      // Mostly datagrams of ordinary sizes, now and then one above 4096.
      size_t len = (i % 97 == 0) ? 4097 + rng() % 1800 : rng() % 1400;
      for (size_t j = 0; j < len; ++j) payload[j] = static_cast<char>(rng());
      sendto(fd, payload.data(), len, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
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
  close(fd);

  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(0, server.WaitExit(10000));
}

}  // namespace
}  // namespace e2e
}  // namespace vantor
