// The module around the sessions: table, public functions on unknown and
// duplicate ids, notifications, statistics text, log routing, the session
// cap and allocation failures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "knet/hsession.h"
#include "knet/knet.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

class KnetTable : public KnetFixture {};

TEST_F(KnetTable, FreshModuleStatistics) {
  EXPECT_STREQ(knet_stat_info(), "{\"xmit_dead_cnt\":0,\"session_cnt\":0,\"total_pkt\":0,\"lost_pkt\":0}");
  EXPECT_STREQ(knet_version(), "0.1");
}

TEST_F(KnetTable, CreateAndDestroyUnknownAndDuplicateIds) {
  ASSERT_EQ(knet_create(1), 1u);
  ASSERT_EQ(knet_write(1, "queued", 6), 6);
  EXPECT_EQ(knet_create(1), 0u);  // duplicate: the existing session is untouched
  EXPECT_TRUE(Logged("session add failed"));
  EXPECT_EQ(View(1).nsnd_que, 1u);
  EXPECT_EQ(knet_create(0), 0u);  // 0 is never a session id

  char buf[8];
  EXPECT_EQ(knet_read(999, buf, sizeof(buf)), KNET_ERR_FAIL);
  EXPECT_TRUE(Logged("wrong id: 999"));
  EXPECT_EQ(knet_write(999, "x", 1), KNET_ERR_FAIL);
  EXPECT_TRUE(Logged("wrong sid: 999"));
  EXPECT_EQ(knet_peeksize(999), -1);

  knet_destroy(1);
  ASSERT_EQ(sent_.size(), 1u);  // the FIN
  EXPECT_EQ(Decode(sent_[0])[0].cmd, kFin);
  EXPECT_TRUE(Logged("destroy id: 1, (1)"));
  sent_.clear();
  knet_destroy(1);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(Logged("wrong id: 1, (0)"));
  EXPECT_TRUE(notes_.empty());  // the owner's own calls raise no notification
}

TEST_F(KnetTable, DatagramForNewSidNotifiesOnceThenFinCloses) {
  ASSERT_EQ(Feed(Seg{42, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  ASSERT_EQ(Feed(Seg{42, kPush, 0, 128, 0, 1, 0, "b"}), 0);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0].sid, 42u);
  EXPECT_EQ(notes_[0].code, KNET_NOTIFY_NEW);
  EXPECT_TRUE(Logged("notify KNET_NOTIFY_NEW"));
  ASSERT_EQ(Feed(Seg{42, kFin, 0, 0, 0, 0, 0, ""}), 0);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[1].code, KNET_NOTIFY_CLOSE);
  EXPECT_TRUE(Logged("notify KNET_NOTIFY_CLOSE"));
}

// Table order is bucket 0 to 4095, newest first within a bucket; sessions
// sharing a bucket are found and removed independently.
TEST_F(KnetTable, StatisticsListSessionsInTableOrder) {
  std::vector<uint64_t> same_bucket;
  const uint32_t target = hsession_bucket(1000);
  ASSERT_GT(target, 0u);
  for (uint64_t sid = 1000; same_bucket.size() < 3 && sid < 5000000; ++sid)
    if (hsession_bucket(sid) == target) same_bucket.push_back(sid);
  ASSERT_EQ(same_bucket.size(), 3u);
  uint64_t other = 1;
  while (hsession_bucket(other) >= target) ++other;  // an earlier bucket
  for (uint64_t sid : same_bucket) ASSERT_EQ(knet_create(sid), sid);
  ASSERT_EQ(knet_create(other), other);
  ASSERT_EQ(knet_write(same_bucket[0], "abc", 3), 3);
  ASSERT_EQ(Feed(Seg{same_bucket[1], kPush, 0, 128, 0, 1, 0, "x"}), 0);  // out of order: rcv_buf

  auto line = [](uint64_t sid, const char *counts) { return "\n s(" + std::to_string(sid) + "), " + counts; };
  std::string expected = "{\"xmit_dead_cnt\":0,\"session_cnt\":4,\"total_pkt\":0,\"lost_pkt\":0}" +
                         line(other, "snd(0,0), rcv(0,0)") + line(same_bucket[2], "snd(0,0), rcv(0,0)") +
                         line(same_bucket[1], "snd(0,0), rcv(1,0)") + line(same_bucket[0], "snd(0,1), rcv(0,0)");
  EXPECT_EQ(std::string(knet_stat_info()), expected);

  knet_destroy(same_bucket[1]);
  EXPECT_EQ(knet_write(same_bucket[1], "x", 1), KNET_ERR_FAIL);
  EXPECT_EQ(knet_write(same_bucket[0], "x", 1), 1);
  EXPECT_EQ(knet_write(same_bucket[2], "x", 1), 1);
  EXPECT_NE(std::string(knet_stat_info()).find("\"session_cnt\":3"), std::string::npos);
}

TEST_F(KnetTable, StatisticsTextIsCutAt4095Characters) {
  for (uint64_t sid = 1; sid <= 200; ++sid) ASSERT_EQ(knet_create(sid), sid);
  std::string text = knet_stat_info();
  EXPECT_EQ(text.size(), 4095u);
}

TEST_F(KnetTable, ExitFreesEverythingSilently) {
  for (uint64_t sid = 1; sid <= 5; ++sid) ASSERT_EQ(knet_create(sid), sid);
  ASSERT_EQ(Feed(Seg{77, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  notes_.clear();
  knet_exit();
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(knet_write(3, "x", 1), KNET_ERR_FAIL);
  EXPECT_STREQ(knet_stat_info(), "{\"xmit_dead_cnt\":0,\"session_cnt\":0,\"total_pkt\":0,\"lost_pkt\":0}");
}

TEST_F(KnetTable, LogLinesAreRoutedOnlyWhenDebugIsSet) {
  ASSERT_EQ(Feed(Seg{5, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  ASSERT_FALSE(logs_.empty());
  const std::string &first = logs_[0];
  EXPECT_EQ(first.rfind("knet/knet ", 0), 0u) << first;
  EXPECT_NE(first.find(": new sid: 5\n"), std::string::npos) << first;
  EXPECT_EQ(log_levels_[0], 1);
  knet_destroy(99);
  EXPECT_EQ(log_levels_.back(), 1);
  knet_write(99, "x", 1);
  EXPECT_EQ(log_levels_.back(), 2);

  // The setup line follows the debug setting in force before the call.
  logs_.clear();
  knet_setup(nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(CountLogged("========== knet setup =========="), 1);
  knet_setup(nullptr, nullptr, nullptr, 0);
  ASSERT_EQ(Feed(Seg{6, kWask, 0, 128, 0, 0, 0, ""}), 0);
  knet_destroy(6);
  knet_destroy(6);
  knet_write(6, "x", 1);
  char buf[1];
  knet_read(6, buf, 1);
  knet_update_all(now_ + 5000);
  EXPECT_EQ(logs_.size(), 1u);
}

// With every session bound by the owner there is nothing to evict.
TEST_F(KnetTable, SessionCapDropsUnknownSidsWhenAllAreBound) {
  for (uint64_t sid = 1; sid <= KNET_SESSION_MAX; ++sid) {
    ASSERT_EQ(Feed(Seg{sid, kWins, 0, 128, 0, 0, 0, ""}), 0) << sid;
    ASSERT_EQ(knet_bind(sid), 0);
  }
  notes_.clear();
  logs_.clear();
  const uint64_t past = KNET_SESSION_MAX + 1;
  EXPECT_EQ(Feed(Seg{past, kPush, 0, 128, 0, 0, 0, "a"}), KNET_ERR_FAIL);
  EXPECT_EQ(Feed(Seg{past + 1, kPush, 0, 128, 0, 0, 0, "a"}), KNET_ERR_FAIL);
  EXPECT_EQ(Feed(Seg{past + 2, kPush, 0, 128, 0, 0, 0, "a"}), KNET_ERR_FAIL);
  EXPECT_TRUE(notes_.empty());
  EXPECT_EQ(CountLogged("session limit 8192 reached"), 1);
  EXPECT_EQ(CountLogged("new sid"), 1);  // only inside the one report line
  // Known sessions still take traffic; the owner may still open sessions.
  EXPECT_EQ(Feed(Seg{7, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  EXPECT_EQ(knet_create(past + 100), past + 100);
  // The next report comes after the interval and counts what was dropped.
  now_ += 5000;
  EXPECT_EQ(Feed(Seg{past + 3, kPush, 0, 128, 0, 0, 0, "a"}), KNET_ERR_FAIL);
  EXPECT_EQ(CountLogged("session limit 8192 reached"), 2);
  EXPECT_TRUE(Logged("3 dropped since last report")) << logs_.back();
  // Room again once sessions go.
  knet_destroy(1);
  knet_destroy(2);
  EXPECT_EQ(Feed(Seg{past + 4, kPush, 0, 128, 0, 0, 0, "a"}), 0);
}

// At the cap a new sid evicts the oldest session that input created and the
// owner has not bound. Refreshing a session does not protect it, bound and
// owner-created sessions are never taken, and an evicted session goes
// without a FIN, with a CLOSE to the owner.
TEST_F(KnetTable, SessionCapEvictsOldestUnboundSession) {
  const uint64_t owned = 900000;  // opened by the owner: bound from the start
  ASSERT_EQ(knet_create(owned), owned);
  for (uint64_t sid = 1; sid < KNET_SESSION_MAX; ++sid)
    ASSERT_EQ(Feed(Seg{sid, kPush, 0, 128, 0, 0, 0, "req"}), 0) << sid;
  ASSERT_EQ(knet_bind(1), 0);
  ASSERT_EQ(knet_bind(1), 0);
  EXPECT_EQ(knet_bind(123456789), KNET_ERR_FAIL);
  knet_destroy(2);  // an unbound session that leaves on its own is no candidate any more
  ASSERT_EQ(Feed(Seg{2, kWins, 0, 128, 0, 0, 0, ""}), 0);  // back, now the newest
  // A flood refreshing the oldest sessions does not move them back.
  for (uint64_t sid = 1; sid <= 10; ++sid) ASSERT_EQ(Feed(Seg{sid, kWins, 0, 128, 0, 0, 0, ""}), 0);
  notes_.clear();
  sent_.clear();
  logs_.clear();
  const int64_t held = knet_rcv_held();

  struct Case {
    uint64_t new_sid;
    uint32_t advance_ms;
    uint64_t evicted;
    const char *report;  // expected log line, or nullptr when rate-limited
  };
  const Case cases[] = {
      {100001, 0, 3, "sid: 3 evicted for new sid: 100001, 1 evicted since last report"},
      {100002, 4999, 4, nullptr},
      {100003, 1, 5, "sid: 5 evicted for new sid: 100003, 2 evicted since last report"},
      {3, 0, 6, nullptr},  // an evicted peer coming back is simply new again
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.new_sid);
    now_ += c.advance_ms;
    const int reports = CountLogged("session limit 8192 reached !!!");
    ASSERT_EQ(Feed(Seg{c.new_sid, kPush, 0, 128, 0, 0, 0, "req"}), 0);
    ASSERT_EQ(notes_.size(), 2u);
    EXPECT_EQ(notes_[0].sid, c.evicted);
    EXPECT_EQ(notes_[0].code, KNET_NOTIFY_CLOSE);
    EXPECT_EQ(notes_[1].sid, c.new_sid);
    EXPECT_EQ(notes_[1].code, KNET_NOTIFY_NEW);
    notes_.clear();
    knet_session_view v;
    EXPECT_EQ(knet_session_view_get(c.evicted, &v), -1);
    EXPECT_EQ(knet_session_view_get(c.new_sid, &v), 0);
    EXPECT_EQ(CountLogged("session limit 8192 reached !!!"), reports + (c.report ? 1 : 0));
    if (c.report) {
      EXPECT_TRUE(Logged(c.report)) << logs_.back();
    }
  }
  EXPECT_TRUE(sent_.empty());  // no FIN for an evicted session
  // The data of an evicted session no longer counts against the budget.
  EXPECT_EQ(knet_rcv_held(), held);
  for (uint64_t kept : {owned, uint64_t{1}, uint64_t{2}, uint64_t{7}}) {
    knet_session_view v;
    EXPECT_EQ(knet_session_view_get(kept, &v), 0) << kept;
  }
  EXPECT_NE(std::string(knet_stat_info()).find("\"session_cnt\":8192,"), std::string::npos);
  // The owner's late destroy of an evicted sid is harmless.
  knet_destroy(4);
  EXPECT_TRUE(sent_.empty());
  knet_exit();
  EXPECT_EQ(knet_rcv_held(), 0);
}

TEST_F(KnetTable, AllocationFailures) {
  // Session creation.
  knet_fault_alloc(1);
  EXPECT_EQ(knet_create(1), 0u);
  EXPECT_TRUE(Logged("malloc failed"));
  knet_fault_alloc(1);
  EXPECT_EQ(Feed(Seg{2, kPush, 0, 128, 0, 0, 0, "a"}), KNET_ERR_FAIL);
  EXPECT_TRUE(notes_.empty());

  // A write that fails part way keeps what was queued.
  ASSERT_EQ(knet_create(3), 3u);
  std::string d = Pattern(kMss * 3);
  knet_fault_alloc(3);
  EXPECT_EQ(knet_write(3, d.data(), static_cast<int>(d.size())), KNET_ERR_NOMEM);
  EXPECT_EQ(View(3).nsnd_que, 2u);

  // A received segment that cannot be copied is not acknowledged, so the
  // peer will send it again; a later copy is taken normally.
  ASSERT_EQ(knet_create(4), 4u);
  knet_fault_alloc(1);
  EXPECT_EQ(Feed(Seg{4, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  knet_session_view v = View(4);
  EXPECT_EQ(v.ackcount, 0u);
  EXPECT_EQ(v.nrcv_que, 0u);
  EXPECT_EQ(Feed(Seg{4, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  v = View(4);
  EXPECT_EQ(v.ackcount, 1u);
  EXPECT_EQ(v.nrcv_que, 1u);

  // An acknowledgement that does not fit a list that cannot grow is dropped.
  std::vector<Seg> eight;
  for (uint32_t sn = 1; sn <= 7; ++sn) eight.push_back(Seg{4, kPush, 0, 128, 0, sn, 0, "b"});
  ASSERT_EQ(Feed(eight), 0);  // 8 acks pending: the list is full
  logs_.clear();
  knet_fault_alloc(2);  // the segment copy succeeds, the list growth fails
  EXPECT_EQ(Feed(Seg{4, kPush, 0, 128, 0, 8, 0, "c"}), 0);
  EXPECT_TRUE(Logged("malloc failed"));
  v = View(4);
  EXPECT_EQ(v.ackcount, 8u);
  EXPECT_EQ(v.nrcv_que, 9u);
}

}  // namespace
}  // namespace knet_test
