// The batch output path: for the same traffic it hands over exactly the
// datagrams the one-by-one path sends, byte for byte and in order, in one
// call per flush of a session (more only when a flush fills the staging
// area), and it leaves the FIN of knet_destroy to raw_send.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet/knet_internal.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

// What one run of a scenario put on the wire.
struct Capture {
  struct Batch {
    int flush;  // which update produced it
    uint64_t sid;
    std::vector<std::string> dgrams;
  };
  std::vector<std::string> single;  // raw_send, in order
  std::vector<uint64_t> single_sid;
  std::vector<Batch> batches;
};

// Drives one module state with a hand-driven clock and records what it sends.
class Driver {
 public:
  explicit Driver(bool batch) {
    ctx_ = knet_ctx_new();
    prev_ = knet_ctx_use(ctx_);
    self_ = this;
    knet_set_clock(&Driver::Clock, this);
    knet_setup(&Driver::Send, nullptr, nullptr, 0);
    if (batch) knet_set_raw_send_batch(&Driver::SendBatch);
  }
  ~Driver() {
    knet_exit();
    knet_ctx_use(prev_);
    knet_ctx_free(ctx_);
    knet_set_clock(nullptr, nullptr);
    self_ = nullptr;
  }
  void UpdateAt(uint32_t t) {
    now_ = t;
    ++flush_;
    knet_update_all(t);
  }
  void Feed(const std::vector<Seg> &segs) {
    std::string d = Encode(segs);
    ASSERT_EQ(knet_recv_raw(d.data(), static_cast<int>(d.size())), 0);
  }
  void Write(uint64_t sid, const std::string &data) {
    ASSERT_EQ(knet_write(sid, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  }

  uint32_t now_ = 1000;
  Capture cap;

 private:
  static uint32_t Clock(void *self) { return static_cast<Driver *>(self)->now_; }
  static int Send(uint64_t sid, const char *data, int len) {
    self_->cap.single.emplace_back(data, static_cast<size_t>(len));
    self_->cap.single_sid.push_back(sid);
    return len;
  }
  static int SendBatch(uint64_t sid, const knet_iov *dgrams, int count) {
    EXPECT_GE(count, 1);
    EXPECT_LE(count, KNET_BATCH_MAX);
    Capture::Batch b{self_->flush_, sid, {}};
    for (int i = 0; i < count; ++i) {
      EXPECT_GT(dgrams[i].len, 0);
      EXPECT_LE(dgrams[i].len, 1400);
      b.dgrams.emplace_back(dgrams[i].data, static_cast<size_t>(dgrams[i].len));
    }
    self_->cap.batches.push_back(std::move(b));
    return count;
  }

  static inline Driver *self_ = nullptr;
  knet_ctx *ctx_ = nullptr;
  knet_ctx *prev_ = nullptr;
  int flush_ = 0;
};

std::string Pattern(size_t n, int salt) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
  return s;
}

struct Scenario {
  const char *name;
  std::function<void(Driver &)> run;
  size_t min_datagrams;  // the scenario is meant to produce at least this many
};

const Scenario kScenarios[] = {
    {"full window of data: two staging areas in one flush",
     [](Driver &d) {
       ASSERT_EQ(knet_create(7), 7u);
       d.Write(7, Pattern(static_cast<size_t>(kMss) * 140 + 99, 1));
       d.UpdateAt(d.now_ + 50);
       // Half acknowledged: the window moves on, the rest waits for its timer.
       d.Feed({Seg{7, kAck, 0, 128, d.now_, 3, 64, ""}});
       d.UpdateAt(d.now_ + 50);
       d.UpdateAt(d.now_ + 300);
     },
     128},
    {"acknowledgements packed with data",
     [](Driver &d) {
       ASSERT_EQ(knet_create(9), 9u);
       std::vector<Seg> in;
       for (uint32_t sn = 0; sn < 60; ++sn) in.push_back(Seg{9, kPush, 0, 128, 500 + sn, sn, 0, Pattern(20, 2)});
       d.Feed(in);
       d.Write(9, Pattern(3000, 3));
       d.UpdateAt(d.now_ + 50);
       // Small writes after the flush merge into one segment.
       for (int i = 0; i < 5; ++i) d.Write(9, Pattern(100, i));
       d.Feed({Seg{9, kPush, 0, 128, 900, 60, 1, "x"}});
       d.UpdateAt(d.now_ + 50);
     },
     3},
    {"zero window probe and window answer",
     [](Driver &d) {
       ASSERT_EQ(knet_create(11), 11u);
       d.Write(11, Pattern(5000, 4));
       d.Feed({Seg{11, kWins, 0, 0, 0, 0, 0, ""}});
       for (int i = 0; i < 150; ++i) {
         if (i % 40 == 0) d.Feed({Seg{11, kWins, 0, 0, 0, 0, 0, ""}});  // keeps the session alive
         d.UpdateAt(d.now_ + 50);
       }
       d.Feed({Seg{11, kWask, 0, 5, 0, 0, 0, ""}});
       d.UpdateAt(d.now_ + 50);
     },
     2},
    {"several sessions in one update",
     [](Driver &d) {
       for (uint64_t sid = 20; sid < 24; ++sid) {
         ASSERT_EQ(knet_create(sid), sid);
         d.Write(sid, Pattern(static_cast<size_t>(kMss) * static_cast<size_t>(sid - 18), static_cast<int>(sid)));
       }
       d.Feed({Seg{21, kPush, 0, 128, 77, 0, 0, "hello"}});
       d.UpdateAt(d.now_ + 50);
       d.UpdateAt(d.now_ + 250);  // resends
       knet_destroy(22);
       d.UpdateAt(d.now_ + 50);
     },
     14},
};

void PrintTo(const Scenario &sc, std::ostream *os) { *os << sc.name; }

class KnetBatch : public ::testing::TestWithParam<Scenario> {};

TEST_P(KnetBatch, SameDatagramsInOneCallPerFlushOfASession) {
  const Scenario &sc = GetParam();
  Capture one, many;
  {
    Driver d(false);
    sc.run(d);
    one = d.cap;
  }
  {
    Driver d(true);
    sc.run(d);
    many = d.cap;
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  ASSERT_GE(one.single.size(), sc.min_datagrams);

  // The batch path sends no datagram one by one except the FIN of a destroy.
  for (const std::string &d : many.single) {
    std::vector<Seg> segs = Decode(d);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].cmd, kFin);
  }

  // Flattened in call order, the batches are the one-by-one datagrams (FINs
  // aside, which both paths send through raw_send at the same moment).
  std::vector<std::string> expected;
  for (const std::string &d : one.single)
    if (Decode(d)[0].cmd != kFin) expected.push_back(d);
  std::vector<std::string> got;
  for (const Capture::Batch &b : many.batches) got.insert(got.end(), b.dgrams.begin(), b.dgrams.end());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "datagram " << i;
  EXPECT_EQ(many.single.size(), one.single.size() - expected.size());

  // One call per flush of a session: the calls of one (flush, session) form
  // one run, and every call of a run but the last filled the staging area.
  std::vector<std::pair<int, uint64_t>> runs_seen;
  for (size_t i = 0; i < many.batches.size(); ++i) {
    const Capture::Batch &b = many.batches[i];
    const bool continues = i > 0 && many.batches[i - 1].flush == b.flush && many.batches[i - 1].sid == b.sid;
    if (continues) {
      EXPECT_EQ(many.batches[i - 1].dgrams.size(), static_cast<size_t>(KNET_BATCH_MAX)) << "call " << i - 1;
      continue;
    }
    for (const auto &r : runs_seen)
      EXPECT_FALSE(r.first == b.flush && r.second == b.sid) << "flush " << b.flush << " of " << b.sid << " split";
    runs_seen.emplace_back(b.flush, b.sid);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KnetBatch, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) {
                           return std::string("S") + std::to_string(info.index);
                         });

TEST(KnetBatchCount, AFlushOfOneSessionIsOneCallUntilTheStagingAreaIsFull) {
  struct Case {
    int segments;
    std::vector<size_t> calls;  // datagrams per call of the one flush
  };
  const Case cases[] = {{1, {1}}, {63, {63}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.segments);
    Driver d(true);
    ASSERT_EQ(knet_create(5), 5u);
    d.Write(5, Pattern(static_cast<size_t>(kMss) * static_cast<size_t>(c.segments), c.segments));
    d.UpdateAt(d.now_ + 50);
    std::vector<size_t> calls;
    for (const Capture::Batch &b : d.cap.batches) calls.push_back(b.dgrams.size());
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(d.cap.single.empty());
    // Nothing due in the next flush: no call at all, not an empty one.
    d.cap.batches.clear();
    d.UpdateAt(d.now_ + 10);
    EXPECT_TRUE(d.cap.batches.empty());
  }
}

}  // namespace
}  // namespace knet_test
