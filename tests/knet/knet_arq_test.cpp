// Timers and windows of one session: flight limits, zero-window probing,
// the round-trip estimator, retransmission, idle timeout, FIN and the
// update schedule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

class KnetArq : public KnetFixture {
 protected:
  // Keeps a session alive without acknowledging anything.
  void KeepAlive(uint64_t sid, int wnd) { ASSERT_EQ(Feed(Seg{sid, kWins, 0, wnd, 0, 0, 0, ""}), 0); }
};

TEST_F(KnetArq, InFlightIsLimitedByTheSmallerWindow) {
  struct Case {
    int reported;
    uint32_t in_flight;
  };
  const Case cases[] = {{128, 128}, {10, 10}, {1, 1}, {500, 128}};
  uint64_t sid = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reported);
    ++sid;
    ASSERT_EQ(knet_create(sid), sid);
    KeepAlive(sid, c.reported);
    std::string d = Pattern(static_cast<size_t>(kMss) * 300);
    ASSERT_EQ(knet_write(sid, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
    UpdateAt(now_ + 50);
    EXPECT_EQ(OfCmd(TakeSegments(), kPush).size(), c.in_flight);
    knet_session_view v = View(sid);
    EXPECT_EQ(v.snd_nxt - v.snd_una, c.in_flight);
    EXPECT_EQ(v.nsnd_que, 300 - c.in_flight);
    UpdateAt(now_ + 50);  // nothing acknowledged, nothing due: nothing new
    EXPECT_TRUE(OfCmd(TakeSegments(), kPush).empty());
    // Acknowledging the first k opens room for exactly k more.
    const uint32_t k = c.in_flight < 5 ? c.in_flight : 5;
    ASSERT_EQ(Feed(Seg{sid, kAck, 0, c.reported, now_, 0, k, ""}), 0);
    UpdateAt(now_ + 50);
    std::vector<Seg> more = OfCmd(TakeSegments(), kPush);
    ASSERT_EQ(more.size(), k);
    EXPECT_EQ(more[0].sn, c.in_flight);
    knet_destroy(sid);
    sent_.clear();
  }
}

TEST_F(KnetArq, ZeroWindowIsProbedWithGrowingDelays) {
  const uint64_t sid = 50;
  ASSERT_EQ(knet_create(sid), sid);
  KeepAlive(sid, 0);
  const uint32_t start = now_;
  std::vector<uint32_t> probes;
  for (uint32_t t = start; t - start < 600000; t += 50) {
    if ((t - start) % 1000 == 0) KeepAlive(sid, 0);
    UpdateAt(t);
    for (const Seg &s : TakeSegments())
      if (s.cmd == kWask) probes.push_back(t);
  }
  // 7000, then each delay half again as long, never more than 120000.
  const uint32_t expected[] = {7000, 10500, 15750, 23625, 35437, 53155, 79732, 119598, 120000, 120000};
  ASSERT_GE(probes.size(), 10u);
  uint32_t prev = start;
  for (size_t i = 0; i < 10; ++i) {
    uint32_t gap = probes[i] - prev;
    EXPECT_GE(gap, expected[i]) << "probe " << i;
    EXPECT_LT(gap, expected[i] + 50) << "probe " << i;  // updates run every 50 ms
    prev = probes[i];
  }
  // A window that reopens stops the probing.
  KeepAlive(sid, 5);
  UpdateAt(now_ + 50);
  EXPECT_EQ(View(sid).probe_wait, 0u);
}

TEST_F(KnetArq, WindowQuestionsAndAnnouncements) {
  // A WASK is answered by a WINS carrying the free window in the next flush.
  ASSERT_EQ(Feed(Seg{60, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  ASSERT_EQ(Feed(Seg{60, kWask, 0, 128, 0, 0, 0, ""}), 0);
  EXPECT_TRUE(Logged("input probe"));
  UpdateAt(now_);
  std::vector<Seg> wins = OfCmd(TakeSegments(), kWins);
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].wnd, 127);
  EXPECT_EQ(wins[0].una, 1u);
  UpdateAt(now_ + 50);
  EXPECT_TRUE(OfCmd(TakeSegments(), kWins).empty());

  // A full receive queue reports window 0; reading reopens it and the next
  // flush announces it unasked.
  std::vector<Seg> fill;
  for (uint32_t sn = 1; sn < 128; ++sn) fill.push_back(Seg{60, kPush, 0, 128, 0, sn, 0, "b"});
  ASSERT_EQ(Feed(fill), 0);
  UpdateAt(now_ + 50);
  std::vector<Seg> acks = OfCmd(TakeSegments(), kAck);
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().wnd, 0);
  char c;
  ASSERT_EQ(knet_read(60, &c, 1), 1);
  UpdateAt(now_ + 50);
  wins = OfCmd(TakeSegments(), kWins);
  ASSERT_EQ(wins.size(), 1u);
  EXPECT_EQ(wins[0].wnd, 1);
  ASSERT_EQ(Feed(Seg{60, kWins, 0, 42, 0, 0, 0, ""}), 0);
  EXPECT_TRUE(Logged("input wins: 42"));
  EXPECT_EQ(View(60).rmt_wnd, 42u);
}

// A reopened window is announced again on every flush until new data shows
// the peer heard it: one lost WINS must not leave the sender silent until its
// 7000 ms probe, past the 3000 ms idle timeout.
TEST_F(KnetArq, ReopenedWindowIsRepeatedUntilNewDataArrives) {
  std::vector<Seg> fill;
  for (uint32_t sn = 0; sn < 128; ++sn) fill.push_back(Seg{65, kPush, 0, 128, 0, sn, 0, "f"});
  ASSERT_EQ(Feed(fill), 0);
  UpdateAt(now_);
  TakeSegments();
  char c;
  ASSERT_EQ(knet_read(65, &c, 1), 1);
  for (int round = 0; round < 3; ++round) {
    UpdateAt(now_ + 50);
    EXPECT_EQ(OfCmd(TakeSegments(), kWins).size(), 1u) << round;
  }
  ASSERT_EQ(Feed(Seg{65, kPush, 0, 128, 0, 5, 0, "dup"}), 0);  // old data: not proof
  UpdateAt(now_ + 50);
  EXPECT_EQ(OfCmd(TakeSegments(), kWins).size(), 1u);
  ASSERT_EQ(Feed(Seg{65, kPush, 0, 128, 0, 128, 0, "new"}), 0);
  UpdateAt(now_ + 50);
  EXPECT_TRUE(OfCmd(TakeSegments(), kWins).empty());
}

TEST_F(KnetArq, RoundTripEstimator) {
  struct Case {
    const char *name;
    std::vector<uint32_t> samples;
    uint32_t srtt, rttval, rto;
  };
  const Case cases[] = {
      {"first sample 80", {80}, 80, 40, 240},
      {"first sample 10 hits the floor", {10}, 10, 5, 100},
      {"80 then 40", {80, 40}, 75, 40, 235},
      {"huge sample hits the ceiling", {40000}, 40000, 20000, 60000},
  };
  uint64_t sid = 70;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++sid;
    ASSERT_EQ(knet_create(sid), sid);
    UpdateAt(now_ + 50);
    for (uint32_t rtt : c.samples) ASSERT_EQ(Feed(Seg{sid, kAck, 0, 128, now_ - rtt, 0, 0, ""}), 0);
    knet_session_view v = View(sid);
    EXPECT_EQ(v.rx_srtt, c.srtt);
    EXPECT_EQ(v.rx_rttval, c.rttval);
    EXPECT_EQ(v.rx_rto, c.rto);
    knet_destroy(sid);
  }
  // Samples are taken against the clock of the last update, not the arrival
  // time; an echo from the future is no sample.
  ASSERT_EQ(knet_create(80), 80u);
  UpdateAt(now_ + 50);
  const uint32_t updated_at = now_;
  now_ += 30;
  ASSERT_EQ(Feed(Seg{80, kAck, 0, 128, updated_at + 10, 0, 0, ""}), 0);
  EXPECT_EQ(View(80).rx_srtt, 0u);
  ASSERT_EQ(Feed(Seg{80, kAck, 0, 128, updated_at - 80, 0, 0, ""}), 0);
  EXPECT_EQ(View(80).rx_srtt, 80u);
}

TEST_F(KnetArq, RetransmissionBacksOffAndCountsDeadLinks) {
  const uint64_t sid = 90;
  ASSERT_EQ(knet_create(sid), sid);
  ASSERT_EQ(knet_write(sid, "data", 4), 4);
  // Process-wide and never reset, so measured as a difference.
  const uint64_t resent_before = knet_retransmissions();
  std::vector<uint32_t> sends;
  const uint32_t start = now_;
  int dead_before_20th = -1;
  for (uint32_t t = start; sends.size() < 21 && t - start < 60000; t += 50) {
    if ((t - start) % 1000 == 0) KeepAlive(sid, 128);
    UpdateAt(t);
    for (const Seg &s : TakeSegments()) {
      if (s.cmd != kPush) continue;
      EXPECT_EQ(s.sn, 0u);
      EXPECT_EQ(s.ts, t);  // every copy carries the clock it was sent at
      sends.push_back(t);
      if (sends.size() == 19) dead_before_20th = CountLogged("xmit_dead_cnt: 90");
    }
  }
  ASSERT_EQ(sends.size(), 21u);
  // First resend after rx_rto (200), each later wait longer by rx_rto / 2.
  for (size_t i = 1; i < sends.size(); ++i) EXPECT_EQ(sends[i] - sends[i - 1], 200 + 100 * (i - 1)) << i;
  EXPECT_EQ(dead_before_20th, 0);
  EXPECT_EQ(CountLogged("xmit_dead_cnt: 90"), 2);  // the 20th and 21st transmissions
  std::string stat = knet_stat_info();
  EXPECT_NE(stat.find("\"xmit_dead_cnt\":2,"), std::string::npos) << stat;
  EXPECT_NE(stat.find("\"lost_pkt\":20}"), std::string::npos) << stat;
  EXPECT_EQ(knet_retransmissions() - resent_before, 20u);  // every send but the first
  EXPECT_EQ(View(sid).state, static_cast<uint32_t>(KNET_STATE_INIT));  // still alive
}

TEST_F(KnetArq, LaterAcksDoNotTriggerEarlyResendAndLossKeepsWindow) {
  const uint64_t sid = 95;
  ASSERT_EQ(knet_create(sid), sid);
  std::string d = Pattern(static_cast<size_t>(kMss) * 200);
  ASSERT_EQ(knet_write(sid, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
  UpdateAt(now_);
  ASSERT_EQ(OfCmd(TakeSegments(), kPush).size(), 128u);
  // Fast resend is off: acks of later segments do not resend sn 0..2.
  for (uint32_t sn = 3; sn < 10; ++sn) ASSERT_EQ(Feed(Seg{sid, kAck, 0, 128, now_, sn, 0, ""}), 0);
  UpdateAt(now_ + 50);
  EXPECT_TRUE(OfCmd(TakeSegments(), kPush).empty());
  // After the timeout the loss shrinks the congestion window, which is not
  // applied: new data keeps flowing up to the send window.
  UpdateAt(now_ + 150);
  std::vector<Seg> resent = OfCmd(TakeSegments(), kPush);
  EXPECT_EQ(resent.size(), 121u);  // 128 minus the 7 acknowledged
  EXPECT_EQ(View(sid).cwnd, 1u);
  ASSERT_EQ(Feed(Seg{sid, kAck, 0, 128, now_, 0, 128, ""}), 0);
  UpdateAt(now_ + 50);
  EXPECT_EQ(OfCmd(TakeSegments(), kPush).size(), 72u);  // the rest of the 200
}

TEST_F(KnetArq, IdleSessionIsClosedExactlyOnce) {
  const uint32_t created = now_;
  ASSERT_EQ(Feed(Seg{100, kPush, 0, 128, 0, 0, 0, "kept"}), 0);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, KNET_NOTIFY_NEW);
  UpdateUntil(created + 3000);
  EXPECT_EQ(now_, created + 3000);
  EXPECT_EQ(notes_.size(), 1u);  // 3000 ms is not yet more than 3000
  UpdateAt(created + 3001);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].sid, 100u);
  EXPECT_EQ(notes_[1].code, KNET_NOTIFY_CLOSE);
  EXPECT_TRUE(Logged("timeout (3001), notify KNET_NOTIFY_CLOSE"));
  EXPECT_TRUE(Logged("snd(buf=0, queue=0)"));
  EXPECT_TRUE(Logged("rcv(buf=0, queue=1)"));
  EXPECT_TRUE(Logged("ack(cnt=0), rtt(0, 0)"));
  EXPECT_TRUE(Logged("lost(0)"));
  // Dead and silent, still in the table with its data readable.
  ASSERT_EQ(knet_write(100, "more", 4), 4);
  sent_.clear();
  UpdateUntil(created + 20000);
  EXPECT_EQ(notes_.size(), 2u);
  EXPECT_TRUE(sent_.empty());
  char buf[16];
  EXPECT_EQ(knet_read(100, buf, sizeof(buf)), 4);
  EXPECT_EQ(View(100).state, static_cast<uint32_t>(KNET_STATE_DEAD));
}

TEST_F(KnetArq, InvalidCommandStillCreatesSessionThatTimesOut) {
  const uint32_t created = now_;
  ASSERT_EQ(Feed(Seg{110, 12, 0, 0, 0, 0, 0, ""}), KNET_ERR_COMMAND);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].code, KNET_NOTIFY_NEW);
  EXPECT_TRUE(Logged("new sid: 110"));
  UpdateUntil(created + 3050);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].sid, 110u);
  EXPECT_EQ(notes_[1].code, KNET_NOTIFY_CLOSE);
}

TEST_F(KnetArq, FinClosesEveryTimeAndSilencesTheSession) {
  ASSERT_EQ(Feed(Seg{120, kPush, 0, 128, 0, 0, 0, "last"}), 0);
  UpdateAt(now_);
  sent_.clear();
  ASSERT_EQ(Feed(Seg{120, kFin, 0, 0, 0, 0, 0, ""}), 0);
  ASSERT_EQ(Feed(Seg{120, kFin, 0, 0, 0, 0, 0, ""}), 0);
  ASSERT_EQ(notes_.size(), 3u);
  EXPECT_EQ(notes_[1].code, KNET_NOTIFY_CLOSE);
  EXPECT_EQ(notes_[2].code, KNET_NOTIFY_CLOSE);
  EXPECT_TRUE(Logged("input fin: 120"));
  ASSERT_EQ(knet_write(120, "reply", 5), 5);
  ASSERT_EQ(Feed(Seg{120, kPush, 0, 128, 0, 1, 0, "late"}), 0);  // neither stored nor acknowledged
  EXPECT_EQ(View(120).ackcount, 0u);
  UpdateAt(now_ + 50);
  EXPECT_TRUE(sent_.empty());
  char buf[16];
  EXPECT_EQ(knet_read(120, buf, sizeof(buf)), 4);  // what came before the FIN stays readable
  EXPECT_EQ(std::string(buf, 4), "last");
  EXPECT_EQ(knet_read(120, buf, sizeof(buf)), 0);
}

TEST_F(KnetArq, FlushSpacingAndClockJumps) {
  const uint32_t t0 = 50000;
  now_ = t0;
  ASSERT_EQ(knet_create(130), 130u);
  KeepAlive(130, 128);
  UpdateAt(t0);
  ASSERT_EQ(knet_write(130, "a", 1), 1);
  UpdateAt(t0 + 5);  // flushes are at least 10 ms apart
  EXPECT_TRUE(sent_.empty());
  UpdateAt(t0 + 10);
  EXPECT_EQ(OfCmd(TakeSegments(), kPush).size(), 1u);

  struct Case {
    int32_t jump;
    bool flushes_at_once;
  };
  const Case cases[] = {{-5000, false}, {-20000, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.jump);
    UpdateAt(t0 + 100);
    KeepAlive(130, 128);
    TakeSegments();
    ASSERT_EQ(knet_write(130, "b", 1), 1);
    UpdateAt(t0 + 100 + static_cast<uint32_t>(c.jump));
    EXPECT_EQ(OfCmd(TakeSegments(), kPush).size(), c.flushes_at_once ? 1u : 0u);
  }
}

// The backlog in bytes counts what was written, merged or not, until it is
// acknowledged, whether by una or by an ACK of its own.
TEST_F(KnetArq, BacklogInBytesFollowsWritesAndAcknowledgements) {
  const uint64_t sid = 90;
  EXPECT_EQ(knet_waitsnd_bytes(sid), -1);
  ASSERT_EQ(knet_create(sid), sid);
  KeepAlive(sid, 128);
  EXPECT_EQ(knet_waitsnd_bytes(sid), 0);
  ASSERT_EQ(knet_write(sid, std::string(100, 'a').data(), 100), 100);
  ASSERT_EQ(knet_write(sid, std::string(2000, 'b').data(), 2000), 2000);  // tops up the first segment
  EXPECT_EQ(knet_waitsnd(sid), 2);
  EXPECT_EQ(knet_waitsnd_bytes(sid), 2100);
  UpdateAt(now_ + 50);
  ASSERT_EQ(OfCmd(TakeSegments(), kPush).size(), 2u);
  EXPECT_EQ(knet_waitsnd_bytes(sid), 2100) << "in flight still counts";
  ASSERT_EQ(Feed(Seg{sid, kAck, 0, 128, now_, 1, 0, ""}), 0);  // the second segment, by its own ACK
  EXPECT_EQ(knet_waitsnd_bytes(sid), 1372);
  ASSERT_EQ(Feed(Seg{sid, kAck, 0, 128, now_, 0, 2, ""}), 0);  // everything, by una
  EXPECT_EQ(knet_waitsnd_bytes(sid), 0);
  EXPECT_EQ(knet_waitsnd(sid), 0);
}

}  // namespace
}  // namespace knet_test
