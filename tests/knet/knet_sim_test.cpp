// Whole transfers through the link simulator: both endpoints driven on the
// owners' 50 ms schedule over a lossy, duplicating, reordering link, checked
// byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet_sim.h"

namespace {

using knet_sim::A;
using knet_sim::B;

// One transfer run: the link's drop probability and the number of bytes sent from A to B.
struct TransferCase {
  double loss;
  uint64_t bytes;
};

// Rounds the loss to whole percent and gives the size in MiB, so 0.05 with 16 MiB becomes
// "loss5pct_16MiB".
std::string Name(const testing::TestParamInfo<TransferCase> &info) {
  return "loss" + std::to_string(static_cast<int>(info.param.loss * 100 + 0.5)) + "pct_" +
         std::to_string(info.param.bytes >> 20) + "MiB";
}

class KnetSimTransfer : public testing::TestWithParam<TransferCase> {};

TEST_P(KnetSimTransfer, CompletesByteForByte) {
  const TransferCase c = GetParam();
  // The seed differs per case: loss 0.05 adds 50 and 16 MiB adds 16, so every case runs its own
  // reproducible link.
  knet_sim::Sim sim(0x5eed0000u + static_cast<uint64_t>(c.loss * 1000) + (c.bytes >> 20));
  ASSERT_EQ(sim.Init(), 0);
  knet_sim::LinkParams link;
  link.delay_ms = 20;
  link.loss = c.loss;
  link.duplicate = 0.02;
  link.reorder = 0.05;
  link.reorder_ms = 40;
  sim.SetLinks(link);
  // The last argument is a limit on simulated time of 30 × 60 × 1000 = 1,800,000 ms.
  knet_sim::TransferResult r = knet_sim::RunTransfer(sim, 0xABCDEF0123ull, c.bytes, 7, 30 * 60 * 1000);
  EXPECT_TRUE(r.intact);
  EXPECT_TRUE(r.complete) << r.bytes_read << " of " << c.bytes << " bytes after " << sim.Now() << " ms";
  // Drops can only be demanded when the link has a loss rate; duplication and reordering are set
  // for every case, so those counts must always be positive.
  if (c.loss > 0) {
    EXPECT_GT(r.a_to_b.dropped, 0u);
  }
  EXPECT_GT(r.a_to_b.duplicated, 0u);
  EXPECT_GT(r.a_to_b.reordered, 0u);
  // Neither side saw its session closed during the transfer.
  for (const knet_sim::Notification &n : sim.notifications()) EXPECT_NE(n.code, KNET_NOTIFY_CLOSE) << n.side;
}

INSTANTIATE_TEST_SUITE_P(Loss, KnetSimTransfer,
                         testing::Values(TransferCase{0.00, 1u << 20}, TransferCase{0.01, 1u << 20},
                                         TransferCase{0.05, 1u << 20}, TransferCase{0.10, 1u << 20},
                                         TransferCase{0.20, 1u << 20}, TransferCase{0.00, 16u << 20},
                                         TransferCase{0.01, 16u << 20}, TransferCase{0.05, 16u << 20},
                                         TransferCase{0.10, 16u << 20}, TransferCase{0.20, 16u << 20}),
                         Name);

// Both directions at once, and the close handshake the owners run: the side
// that is done destroys its session (FIN), the peer is notified.
TEST(KnetSim, BothDirectionsThenFin) {
  knet_sim::Sim sim(99);
  ASSERT_EQ(sim.Init(), 0);
  knet_sim::LinkParams link;
  link.delay_ms = 15;
  link.loss = 0.05;
  link.reorder = 0.1;
  sim.SetLinks(link);
  const uint64_t sid = 31337;
  std::string up(300000, 0), down(500000, 0);
  knet_sim::FillPattern(1, 0, &up[0], up.size());
  knet_sim::FillPattern(2, 0, &down[0], down.size());
  std::string got[2];
  std::vector<char> buf(65536);
  // Each side's reader drains every readable message of the session into its own string whenever
  // the simulator calls it.
  for (int side : {A, B})
    sim.SetReader(side, [&](knet_sim::Sim &s, int who) {
      int n;
      while ((n = knet_read(sid, buf.data(), static_cast<int>(buf.size()))) > 0) got[who].append(buf.data(), n);
      (void)s;
    });
  ASSERT_EQ(sim.Create(A, sid), sid);
  ASSERT_EQ(sim.Write(A, sid, down.data(), static_cast<int>(down.size())), static_cast<int>(down.size()));
  // B's session comes into being through A's incoming data, so B can only write after this.
  sim.RunFor(200);  // B's session now exists
  ASSERT_EQ(sim.Write(B, sid, up.data(), static_cast<int>(up.size())), static_cast<int>(up.size()));
  // Waits up to 120000 ms of simulated time for both directions to arrive in full.
  ASSERT_TRUE(sim.RunUntil([&] { return got[A].size() == up.size() && got[B].size() == down.size(); }, 120000));
  EXPECT_EQ(got[A], up);
  EXPECT_EQ(got[B], down);

  // Destroying A's session sends its FIN; 100 ms is long enough for B's close notification to
  // arrive over the 15 ms link.
  sim.Destroy(A, sid);
  sim.RunFor(100);
  bool closed = false;
  for (const knet_sim::Notification &n : sim.notifications())
    if (n.side == B && n.sid == sid && n.code == KNET_NOTIFY_CLOSE) closed = true;
  EXPECT_TRUE(closed);
}

// The simulator is deterministic: one seed, one run.
TEST(KnetSim, SameSeedSameRun) {
  // Each run returns its datagram counters and the time of the last read; identical vectors for
  // one seed show a deterministic run, and differing ones for another seed show the seed matters.
  auto run = [](uint64_t seed) {
    knet_sim::Sim sim(seed);
    EXPECT_EQ(sim.Init(), 0);
    knet_sim::LinkParams link;
    link.loss = 0.1;
    link.duplicate = 0.05;
    link.reorder = 0.1;
    sim.SetLinks(link);
    knet_sim::TransferResult r = knet_sim::RunTransfer(sim, 5, 300000, 3, 600000);
    EXPECT_TRUE(r.complete);
    return std::vector<uint64_t>{r.a_to_b.sent, r.a_to_b.dropped, r.b_to_a.sent, r.b_to_a.dropped,
                                 static_cast<uint64_t>(r.last_read_ms)};
  };
  EXPECT_EQ(run(11), run(11));
  EXPECT_NE(run(11), run(12));
}

}  // namespace
