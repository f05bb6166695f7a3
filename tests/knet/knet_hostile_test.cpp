// Input from senders that do not follow the protocol: oversized segments,
// fragment counts, data for closed sessions, acknowledgement floods, and
// data that is never read or never becomes readable, held against the
// module's receive budget.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet/knet_internal.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

class KnetHostile : public KnetFixture {
 protected:
  static int64_t Cost(size_t payload) { return static_cast<int64_t>(sizeof(knet_seg) + payload); }
};

// A conforming sender never puts more than mss bytes in a segment; a longer
// one is skipped whole (neither stored nor acknowledged), and the segments
// after it in the datagram still count.
TEST_F(KnetHostile, PushLongerThanMssIsIgnored) {
  struct Case {
    size_t len;
    uint32_t sn;  // 0: in order, else out of order
    bool taken;
  };
  const Case cases[] = {
      {kMss, 0, true}, {kMss, 5, true}, {kMss + 1, 0, false}, {kMss + 1, 5, false}, {4000, 7, false},
  };
  uint64_t sid = 10;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.len << " bytes, sn " << c.sn);
    ++sid;
    Seg big{sid, kPush, 0, 128, 0, c.sn, 0, Pattern(c.len)};
    Seg after{sid, kWask, 0, 128, 0, 0, 0, ""};
    ASSERT_EQ(Feed({big, after}), 0);
    knet_session_view v = View(sid);
    EXPECT_EQ(v.nrcv_que + v.nrcv_buf, c.taken ? 1u : 0u);
    EXPECT_EQ(v.ackcount, c.taken ? 1u : 0u);
    EXPECT_EQ(knet_rcv_held(), c.taken ? Cost(c.len) : 0);
    EXPECT_NE(v.probe & KNET_ASK_TELL, 0u);  // the WASK behind it was processed
    knet_destroy(sid);
  }
}

// The fragment byte is always 0 on the wire; whatever a peer puts there, each
// segment is one readable message.
TEST_F(KnetHostile, FragmentCountFromTheWireIsIgnored) {
  struct Case {
    const char *name;
    std::vector<Seg> segs;
  };
  const Case cases[] = {
      {"head frg 200", {Seg{21, kPush, 200, 128, 0, 0, 0, "aa"}, Seg{21, kPush, 0, 128, 0, 1, 0, "bbb"}}},
      {"head frg 1", {Seg{22, kPush, 1, 128, 0, 0, 0, "aa"}, Seg{22, kPush, 0, 128, 0, 1, 0, "bbb"}}},
      {"second frg 255, out of order",
       {Seg{23, kPush, 255, 128, 0, 1, 0, "bbb"}, Seg{23, kPush, 0, 128, 0, 0, 0, "aa"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t sid = c.segs[0].sid;
    for (const Seg &s : c.segs) ASSERT_EQ(Feed(s), 0);
    char buf[16];
    EXPECT_EQ(knet_peeksize(sid), 2);
    EXPECT_EQ(knet_read(sid, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "aa");
    EXPECT_EQ(knet_read(sid, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "bbb");
    EXPECT_EQ(knet_peeksize(sid), -1);
  }
}

// A closed session never flushes again, so it must not collect
// acknowledgements or data for a peer that keeps sending.
TEST_F(KnetHostile, ClosedSessionQueuesNoAcksAndTakesNoData) {
  struct Case {
    const char *name;
    bool by_fin;
  };
  const Case cases[] = {{"closed by FIN", true}, {"closed by idle timeout", false}};
  uint64_t sid = 30;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++sid;
    ASSERT_EQ(Feed(Seg{sid, kPush, 0, 128, 0, 0, 0, "first"}), 0);
    UpdateAt(now_ + 10);
    if (c.by_fin) {
      ASSERT_EQ(Feed(Seg{sid, kFin, 0, 0, 0, 0, 0, ""}), 0);
    } else {
      UpdateAt(now_ + KNET_IDLE_TIMEOUT + 1);
    }
    ASSERT_EQ(View(sid).state, static_cast<uint32_t>(KNET_STATE_DEAD));
    const int64_t held = knet_rcv_held();
    for (uint32_t i = 0; i < 2000; ++i) {
      std::vector<Seg> segs;
      for (uint32_t k = 0; k < 10; ++k) segs.push_back(Seg{sid, kPush, 0, 128, i, (i + k) % 140, 0, "x"});
      ASSERT_EQ(Feed(segs), 0);
    }
    knet_session_view v = View(sid);
    EXPECT_EQ(v.ackcount, 0u);
    EXPECT_EQ(v.nrcv_buf, 0u);
    EXPECT_EQ(v.nrcv_que, 1u);
    EXPECT_EQ(knet_rcv_held(), held);
    char buf[16];
    EXPECT_EQ(knet_read(sid, buf, sizeof(buf)), 5);  // what came before the close
  }
}

// Between two flushes a live session keeps at most KNET_ACK_MAX pending
// acknowledgements; the flush sends them and the list takes new ones again.
TEST_F(KnetHostile, PendingAcknowledgementsAreBounded) {
  ASSERT_EQ(Feed(Seg{40, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  for (int i = 0; i < KNET_ACK_MAX / 50 + 10; ++i) {
    std::vector<Seg> dups(50, Seg{40, kPush, 0, 128, 0, 0, 0, "a"});  // repeats of a received segment
    ASSERT_EQ(Feed(dups), 0);
  }
  EXPECT_EQ(View(40).ackcount, static_cast<uint32_t>(KNET_ACK_MAX));
  UpdateAt(now_);
  EXPECT_EQ(OfCmd(TakeSegments(), kAck).size(), static_cast<size_t>(KNET_ACK_MAX));
  EXPECT_EQ(View(40).ackcount, 0u);
  ASSERT_EQ(Feed(Seg{40, kPush, 0, 128, 0, 1, 0, "b"}), 0);
  EXPECT_EQ(View(40).ackcount, 1u);
  EXPECT_EQ(View(40).rcv_nxt, 2u);
}

// Fills the receive budget from many sessions, each with a window of full
// segments starting at first_sn: 1 leaves them out of order for good, 0
// queues them in order for an owner that never reads. Returns the sids.
std::vector<uint64_t> FillBudget(uint32_t first_sn, int64_t cost) {
  std::vector<uint64_t> sids;
  std::string payload(kMss, 'f');
  for (uint64_t sid = 100000;; ++sid) {
    sids.push_back(sid);
    for (uint32_t sn = first_sn; sn < KNET_WND_RCV; ++sn) {
      if (knet_rcv_held() + cost > KNET_RCV_BUDGET) return sids;
      const int64_t before = knet_rcv_held();
      std::string d = Encode(Seg{sid, kPush, 0, 128, 0, sn, 0, payload});
      EXPECT_EQ(knet_recv_raw(d.data(), static_cast<int>(d.size())), 0);
      EXPECT_EQ(knet_rcv_held(), before + cost);
      if (knet_rcv_held() != before + cost) return sids;
    }
  }
}

class KnetBudget : public KnetHostile, public testing::WithParamInterface<uint32_t> {};

// Past the budget, out-of-order data is refused unacknowledged and an
// in-order segment is taken only while its session holds fewer than
// KNET_RCV_RESERVE unread segments. Whatever leaves (read, destroy, exit)
// gives its bytes back.
TEST_P(KnetBudget, FullBudgetRefusesDataButLetsReadersProgress) {
  const int64_t cost = Cost(kMss);
  std::vector<uint64_t> flood = FillBudget(GetParam(), cost);
  ASSERT_GT(flood.size(), 50u);
  const std::string d(kMss, 'L');
  const uint64_t fresh = 7;

  ASSERT_EQ(Feed(Seg{fresh, kPush, 0, 128, 0, 9, 0, d}), 0);  // out of order: refused
  knet_session_view v = View(fresh);
  EXPECT_EQ(v.nrcv_buf, 0u);
  EXPECT_EQ(v.ackcount, 0u);
  for (uint32_t sn = 0; sn < KNET_RCV_RESERVE + 1; ++sn) ASSERT_EQ(Feed(Seg{fresh, kPush, 0, 128, 0, sn, 0, d}), 0);
  v = View(fresh);
  EXPECT_EQ(v.nrcv_que, static_cast<uint32_t>(KNET_RCV_RESERVE));
  EXPECT_EQ(v.ackcount, static_cast<uint32_t>(KNET_RCV_RESERVE));  // the one past the reserve is not acknowledged
  ASSERT_EQ(Feed(Seg{fresh, kPush, 0, 128, 0, 0, 0, d}), 0);  // already received: acknowledged again
  EXPECT_EQ(View(fresh).ackcount, static_cast<uint32_t>(KNET_RCV_RESERVE) + 1);

  std::vector<char> buf(kMss);
  ASSERT_EQ(knet_read(fresh, buf.data(), kMss), kMss);
  ASSERT_EQ(Feed(Seg{fresh, kPush, 0, 128, 0, KNET_RCV_RESERVE, 0, d}), 0);  // room again after a read
  EXPECT_EQ(View(fresh).nrcv_que, static_cast<uint32_t>(KNET_RCV_RESERVE));
  EXPECT_EQ(View(fresh).rcv_nxt, static_cast<uint32_t>(KNET_RCV_RESERVE) + 1);

  // Freeing flood sessions makes room for out-of-order data again.
  knet_destroy(flood[0]);
  knet_destroy(flood[1]);
  ASSERT_EQ(Feed(Seg{fresh, kPush, 0, 128, 0, 9, 0, d}), 0);
  EXPECT_EQ(View(fresh).nrcv_buf, 1u);

  // Reading everything gives back exactly what was counted.
  const int64_t before_read = knet_rcv_held();
  int64_t read_back = 0;
  int n;
  while ((n = knet_read(flood[2], buf.data(), kMss)) > 0) read_back += Cost(static_cast<size_t>(n));
  EXPECT_EQ(knet_rcv_held(), before_read - read_back);
  EXPECT_EQ(read_back > 0, GetParam() == 0);
  knet_exit();
  EXPECT_EQ(knet_rcv_held(), 0);
}

INSTANTIATE_TEST_SUITE_P(Flood, KnetBudget, testing::Values(1u, 0u),
                         [](const testing::TestParamInfo<uint32_t> &i) {
                           return i.param ? std::string("OutOfOrderNeverReadable") : std::string("InOrderNeverRead");
                         });

// A conforming sender whose owner reads still gets a whole stream through
// while the budget is held by sessions that never release it.
TEST_F(KnetHostile, ReadingPeerCompletesWhileBudgetIsFull) {
  FillBudget(1, Cost(kMss));
  const uint64_t sid = 9;
  const uint32_t total = 60, window = 32;
  std::map<uint32_t, std::string> unacked;
  for (uint32_t sn = 0; sn < total; ++sn) unacked[sn] = Pattern(kMss, static_cast<int>(sn));
  std::string want, got;
  for (uint32_t sn = 0; sn < total; ++sn) want += unacked[sn];
  std::vector<char> buf(kMss);
  for (int round = 0; round < 400 && !unacked.empty(); ++round) {
    // The sender (re)sends its window; the owner reads, then flushes.
    for (auto it = unacked.begin(); it != unacked.end() && it->first < unacked.begin()->first + window; ++it)
      ASSERT_EQ(Feed(Seg{sid, kPush, 0, 128, now_, it->first, 0, it->second}), 0);
    int n;
    while ((n = knet_read(sid, buf.data(), kMss)) > 0) got.append(buf.data(), static_cast<size_t>(n));
    UpdateAt(now_ + 50);
    for (const Seg &s : TakeSegments()) {
      if (s.sid != sid) continue;
      if (s.cmd == kAck) unacked.erase(s.sn);
      for (auto it = unacked.begin(); it != unacked.end() && it->first < s.una;) it = unacked.erase(it);
    }
  }
  int n;
  while ((n = knet_read(sid, buf.data(), kMss)) > 0) got.append(buf.data(), static_cast<size_t>(n));
  EXPECT_TRUE(unacked.empty());
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace knet_test
