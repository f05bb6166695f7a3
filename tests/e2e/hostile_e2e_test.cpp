// Hostile peers against the real node, inside the test's private network
// namespace. The attackers below speak the transport's segment format byte by
// byte (encoded here, not with the project's transport code) and never play
// by its rules: a flood of session ids kept alive past the session cap,
// oversize and out-of-order segments, requests pipelined by a client that
// never acknowledges, sessions that ask for whole files while announcing a
// zero receive window, and one peer asking for the same file 64 times at once.
// While they run, and after, the node's resident memory stays under a fixed
// bound and a well-behaved peer still downloads a range byte for byte.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "testutil/files.h"
#include "testutil/node.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

using Clock = std::chrono::steady_clock;

const uint64_t kNodeUid = 4242;
const uint16_t kNodePort = 18000;

// What the node may hold at most whatever peers do, by its budgets: the idle
// node (about 7 MiB); received, unread data (16 MiB, plus up to 4 in-order
// segments for each of 8192 sessions past it: 45 MiB); queued bodies (32 MiB,
// 64 MiB with 8192 sessions at their 8 KiB floor); 8192 session records with
// full acknowledgement lists (35 MiB). About 170 MiB in all, with a margin.
const long kRssBoundKiB = 192 * 1024;

// Session ids of the attackers, far from the ones vantor-testpeer picks.
const uint64_t kFloodSidBase = 0xA100000000000000ull;
const uint64_t kOversizeSidBase = 0xA200000000000000ull;
const uint64_t kPipelineSidBase = 0xA300000000000000ull;
const uint64_t kZeroWindowSidBase = 0xA400000000000000ull;
const uint64_t kSameFileSidBase = 0xA500000000000000ull;

enum : uint8_t { kPush = 81, kAck = 82, kWask = 83, kWins = 84, kFin = 71 };

// One segment: sid(8) cmd(1) frg(1) wnd(2) ts(4) sn(4) una(4) len(4) data,
// every number little-endian.
std::string Segment(uint64_t sid, uint8_t cmd, uint16_t wnd, uint32_t sn, const std::string& data = "",
                    uint8_t frg = 0) {
  std::string s;
  auto put = [&s](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(sid, 8);
  put(cmd, 1);
  put(frg, 1);
  put(wnd, 2);
  put(0, 4);  // ts
  put(sn, 4);
  put(0, 4);  // una: nothing of the node's ever acknowledged
  put(data.size(), 4);
  return s + data;
}

std::string Request(const std::string& keyid, uint64_t start, uint64_t end, uint64_t uid, uint64_t sid) {
  return "Get " + keyid + " KNET/0.1\r\nRange: bytes=" + std::to_string(start) + "-" + std::to_string(end) +
         "\r\nPeer: " + std::to_string(kNodeUid) + "\r\nUid: " + std::to_string(uid) + "\r\nSid: " +
         std::to_string(sid) + "\r\nVer: 1.0.3.22\r\n\r\n";
}

// One attacker's UDP socket, aimed at the node. Sends are paced so that
// the attack is a steady pressure, not a burst the kernel simply drops.
class Attacker {
 public:
  Attacker() { udp_.SetReceiveBuffer(4 << 20); }
  void Send(const std::string& dgram) {
    udp_.SendTo(kNodePort, dgram);
    if (++sent_ % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Whatever the node sends back is read and thrown away, so that our
    // socket never blocks the node's sends.
    udp_.Drain();
  }
  void Hello(uint64_t uid) {
    proto::peer::HelloRequest req;
    proto::BuildReqHeader(req.mutable_header(), proto::peer::PEER_CMD_HELLO_REQ);
    req.mutable_header()->set_uid(uid);
    req.set_remote_uid(kNodeUid);
    udp_.SendFrame(kNodePort, proto::peer::PEER_CMD_HELLO_REQ, req);
  }

 private:
  UdpPeer udp_;
  uint64_t sent_ = 0;
};

// Runs body(round) every period until the deadline.
void Every(std::chrono::milliseconds period, Clock::time_point deadline, const std::atomic<bool>& stop,
           const std::function<void(int)>& body) {
  for (int round = 0; Clock::now() < deadline && !stop; ++round) {
    auto next = Clock::now() + period;
    body(round);
    while (Clock::now() < next && Clock::now() < deadline && !stop)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class HostileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    whole_ = RandomBytes(1600 * 1024 + 5, 7);
    big_ = RandomBytes(3 * 1024 * 1024 + 11, 8);
    ASSERT_EQ("", server_.AddFile("/v/whole.mp4", whole_));
    ASSERT_EQ("", server_.AddFile("/v/big.mp4", big_));
    NodeState state;
    state.guid = "HOSTILENODE";
    state.uid = kNodeUid;
    state.token = "t";
    ASSERT_TRUE(server_.WriteState(state));
  }

  // A well-behaved peer (vantor-testpeer) greets the node and downloads
  // bytes 1 MiB .. 2 MiB - 1 of the big file; true when it got them whole.
  ::testing::AssertionResult LegitimateDownload(uint64_t uid) {
    const uint64_t start = 1 << 20, end = (2 << 20) - 1;
    const std::string out = server_.WorkDir() + "/body-" + std::to_string(uid) + ".bin";
    const PeerRun peer = RunTestPeer(kNodeUid,
                                     {"--uid=" + std::to_string(uid), "--keyid=/v/big.mp4",
                                      "--range=" + std::to_string(start) + "-" + std::to_string(end),
                                      "--out=" + out, "--timeout=20000"},
                                     40000);
    const std::string got = ReadFile(out);
    const std::string want = big_.substr(start, end - start + 1);
    if (peer.rc != 0) return ::testing::AssertionFailure() << "testpeer exit " << peer.rc << "\n" << peer.out;
    if (got.size() != want.size() || Md5Hex(got) != Md5Hex(want))
      return ::testing::AssertionFailure() << "body of " << got.size() << " bytes, md5 " << Md5Hex(got) << ", want "
                                           << want.size() << " bytes, md5 " << Md5Hex(want);
    return ::testing::AssertionSuccess();
  }

  std::string whole_, big_;
  Node server_;
};

TEST_F(HostileTest, MemoryStaysBoundedAndALegitimatePeerIsServedThroughout) {
  // At error level the node logs nothing when it is ready: it is once it
  // holds its UDP port.
  ASSERT_EQ("", server_.StartUntilBound({"--log_level=3"}));
  ASSERT_EQ(kNodePort, server_.WaitForUdpPort());
  ASSERT_TRUE(LegitimateDownload(1001)) << "before the attack";
  long idle = server_.RssKiB();
  ASSERT_GT(idle, 0);

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::atomic<bool> stop{false};
  std::vector<std::thread> attackers;

  // 1. More session ids than the cap, each refreshed by one 28-byte segment
  //    every 2.5 s.
  attackers.emplace_back([&] {
    Attacker a;
    Every(std::chrono::milliseconds(2500), deadline, stop, [&](int) {
      for (uint64_t i = 0; i < 9000; ++i) a.Send(Segment(kFloodSidBase + i, kWins, 128, 0));
    });
  });
  // 2. Oversize and out-of-order data on 200 sessions: segments 1..127 of a
  //    stream whose segment 0 never comes, 4000 bytes and 1372 bytes long.
  attackers.emplace_back([&] {
    Attacker a;
    const std::string big(4000, 'o'), fit(1372, 'f');
    Every(std::chrono::milliseconds(2000), deadline, stop, [&](int round) {
      for (uint64_t s = 0; s < 200; ++s) {
        uint64_t sid = kOversizeSidBase + s;
        if (round == 0) {
          for (uint32_t sn = 1; sn < 128; ++sn) a.Send(Segment(sid, kPush, 128, sn, (sn % 2) ? big : fit));
          // An oversize head segment and one whose fragment byte is not 0.
          a.Send(Segment(sid + 1000, kPush, 128, 0, big));
          a.Send(Segment(sid + 2000, kPush, 128, 0, fit, 200));
        } else {
          a.Send(Segment(sid, kWins, 128, 0));
        }
      }
    });
  });
  // 3. Four clients pipelining 256 KiB range requests, one per segment, that
  //    never acknowledge a byte and never said hello.
  attackers.emplace_back([&] {
    Attacker a;
    uint32_t sn[4] = {0, 0, 0, 0};
    Every(std::chrono::milliseconds(50), deadline, stop, [&](int round) {
      for (uint64_t s = 0; s < 4; ++s) {
        uint64_t sid = kPipelineSidBase + s;
        uint64_t from = (static_cast<uint64_t>(round) * 256 * 1024) % (whole_.size() - 256 * 1024);
        a.Send(Segment(sid, kPush, 128, sn[s]++, Request("/v/whole.mp4", from, from + 256 * 1024 - 1, 3000 + s, sid)));
      }
    });
  });
  // 4. 300 sessions asking for the whole file with a receive window of 0,
  //    kept alive by one segment a second.
  attackers.emplace_back([&] {
    Attacker a;
    a.Hello(4000);
    Every(std::chrono::milliseconds(1000), deadline, stop, [&](int round) {
      for (uint64_t s = 0; s < 300; ++s) {
        uint64_t sid = kZeroWindowSidBase + s;
        if (round == 0)
          a.Send(Segment(sid, kPush, 0, 0, Request("/v/whole.mp4", 0, whole_.size() - 1, 4000, sid)));
        else
          a.Send(Segment(sid, kWins, 0, 0));
      }
    });
  });
  // 5. One greeted peer asking for the same whole file on 64 sessions at
  //    once, never acknowledging.
  attackers.emplace_back([&] {
    Attacker a;
    a.Hello(5000);
    Every(std::chrono::milliseconds(1000), deadline, stop, [&](int round) {
      for (uint64_t s = 0; s < 64; ++s) {
        uint64_t sid = kSameFileSidBase + s;
        if (round == 0)
          a.Send(Segment(sid, kPush, 128, 0, Request("/v/big.mp4", 0, big_.size() - 1, 5000, sid)));
        else
          a.Send(Segment(sid, kWins, 128, 0));
      }
    });
  });

  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (!stop) {
      long rss = server_.RssKiB();
      if (rss > peak) peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  // In the middle of it all a legitimate peer downloads a range.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(LegitimateDownload(1002)) << "during the attack";
  EXPECT_TRUE(server_.Running());

  for (auto& t : attackers) t.join();
  // The attackers' sessions time out 3 s after their last segment.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(LegitimateDownload(1003)) << "after the attack";
  stop = true;
  sampler.join();

  ASSERT_TRUE(server_.Running());
#ifndef VANTOR_SANITIZED
  // Sanitizer builds keep freed memory in quarantine: there the bound means
  // nothing, and the functional checks above are what counts.
  EXPECT_LT(peak.load(), kRssBoundKiB) << "idle " << idle << " KiB, peak " << peak.load() << " KiB";
#endif
  RecordProperty("idle_rss_kib", std::to_string(idle));
  RecordProperty("peak_rss_kib", std::to_string(peak.load()));
  printf("node RSS: idle %ld KiB, peak under attack %ld KiB, bound %ld KiB\n", idle, peak.load(), kRssBoundKiB);

  ASSERT_TRUE(server_.Signal(SIGTERM));
  EXPECT_EQ(0, server_.WaitExit(20000));
}

}  // namespace
}  // namespace test
}  // namespace vantor
