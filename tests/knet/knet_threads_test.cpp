// The transport's two-thread contract: per endpoint, a receive thread feeds
// every datagram to knet_recv_raw while the owner thread updates, writes,
// reads, creates and destroys. Two endpoints exchange data over an in-memory
// lossy link while one of them churns sessions that the other keeps sending
// datagrams for, so input races creation, destruction, table walks and
// flushes. A second test floods new sids past the session cap, so that
// evictions on the receive thread race the owner's updates, binds, reads and
// destroys. Run under ThreadSanitizer (make tsan) and ASan (make asan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "knet/knet.h"
#include "knet/knet_internal.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

using Clock = std::chrono::steady_clock;

class Inbox {
 public:
  void Push(std::string d) {
    std::lock_guard<std::mutex> g(mu_);
    q_.push_back(std::move(d));
    cv_.notify_one();
  }
  bool Pop(std::string *out) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(5), [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return false;
    *out = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

struct Endpoint;
thread_local Endpoint *t_ep = nullptr;

struct Endpoint {
  knet_ctx *ctx = nullptr;
  Endpoint *peer = nullptr;
  Inbox inbox;
  uint64_t rng = 1;
  double loss = 0.02;
  std::thread rx;
  std::atomic<long> received{0};
  std::atomic<long> log_lines{0};
  // Notifications posted to the owner, as the real owners do.
  std::mutex posted_mu;
  std::vector<Note> posted;

  void Bind() {
    t_ep = this;
    knet_ctx_use(ctx);
  }
  void StartReceiver() {
    rx = std::thread([this] {
      Bind();
      std::string d;
      while (!inbox.closed()) {
        if (!inbox.Pop(&d)) continue;
        knet_recv_raw(d.data(), static_cast<int>(d.size()));
        received.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::vector<Note> TakePosted() {
    std::lock_guard<std::mutex> g(posted_mu);
    std::vector<Note> out;
    out.swap(posted);
    return out;
  }
  bool Lose() {  // owner thread only (raw_send runs there)
    rng ^= rng << 13;
    rng ^= rng >> 7;
    rng ^= rng << 17;
    return static_cast<double>(rng % 10000) / 10000.0 < loss;
  }

  static int Send(uint64_t, const char *data, int len) {
    if (!t_ep->Lose()) t_ep->peer->inbox.Push(std::string(data, static_cast<size_t>(len)));
    return len;
  }
  static void Notify(uint64_t sid, int code, const char *, int) {
    std::lock_guard<std::mutex> g(t_ep->posted_mu);
    t_ep->posted.push_back(Note{sid, code});
  }
  static void Log(int, const char *) { t_ep->log_lines.fetch_add(1, std::memory_order_relaxed); }
};

TEST(KnetThreads, ReceiveThreadAndOwnerThreadShareSessions) {
  Endpoint a, b;
  a.peer = &b;
  b.peer = &a;
  a.rng = 0x1234567;
  b.rng = 0x7654321;
  for (Endpoint *e : {&a, &b}) {
    e->ctx = knet_ctx_new();
    ASSERT_NE(e->ctx, nullptr);
    e->Bind();
    knet_setup(&Endpoint::Send, &Endpoint::Notify, &Endpoint::Log, 1);
  }
  knet_ctx_use(nullptr);
  a.StartReceiver();
  b.StartReceiver();

  const uint64_t kSid = 1;
  const uint64_t kChurnFirst = 1000, kChurnCount = 16;
  std::string down(2u << 20, 0), up(256u << 10, 0);
  for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>((i * 7 + i / 1000) & 0xff);
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>((i * 13 + i / 777) & 0xff);
  std::atomic<bool> stop{false};
  std::atomic<bool> b_done{false};
  const auto deadline = Clock::now() + std::chrono::seconds(40);

  // B: serves sid 1 (reads the download, answers with the upload once it
  // sees the session) and keeps firing datagrams at A's churn sids.
  std::string b_got;
  long churn_dgrams = 0;
  std::thread b_owner([&] {
    b.Bind();
    bool replied = false;
    std::vector<char> buf(65536);
    uint32_t tick = 0;
    while (!stop.load() && Clock::now() < deadline) {
      knet_update_clock();
      for (const Note &n : b.TakePosted())
        if (n.code == KNET_NOTIFY_CLOSE) knet_destroy(n.sid);
      if (!replied && knet_write(kSid, up.data(), static_cast<int>(up.size())) == static_cast<int>(up.size()))
        replied = true;
      int n;
      while ((n = knet_read(kSid, buf.data(), static_cast<int>(buf.size()))) > 0) b_got.append(buf.data(), n);
      if (b_got.size() == down.size()) b_done.store(true);
      for (uint64_t k = 0; k < kChurnCount; ++k) {
        Seg s{kChurnFirst + k, (tick + k) % 3 == 0 ? kWins : kPush, 0, 128, 0, tick, 0, "churn"};
        a.inbox.Push(Encode(s));
        ++churn_dgrams;
      }
      ++tick;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // A: downloads to B on sid 1, reads the upload, and churns sessions that
  // B's datagrams keep recreating on A's receive thread.
  a.Bind();
  ASSERT_EQ(knet_create(kSid), kSid);
  ASSERT_EQ(knet_write(kSid, down.data(), static_cast<int>(down.size())), static_cast<int>(down.size()));
  std::string a_got;
  std::vector<char> buf(65536);
  long churn_news = 0, churn_destroys = 0;
  uint32_t round = 0;
  while (Clock::now() < deadline && !(b_done.load() && a_got.size() == up.size() && churn_destroys > 50)) {
    knet_update_clock();
    for (const Note &n : a.TakePosted()) {
      if (n.sid >= kChurnFirst && n.code == KNET_NOTIFY_NEW) {
        ++churn_news;
        knet_destroy(n.sid);
        ++churn_destroys;
      }
    }
    const uint64_t victim = kChurnFirst + round % kChurnCount;
    if (knet_create(victim) == victim) knet_write(victim, "x", 1);
    if (round % 3 == 0) {
      knet_destroy(victim);
      ++churn_destroys;
    }
    int n;
    while ((n = knet_read(kSid, buf.data(), static_cast<int>(buf.size()))) > 0) a_got.append(buf.data(), n);
    if (round % 20 == 0) {
      EXPECT_NE(std::string(knet_stat_info()).find("\"session_cnt\":"), std::string::npos);
    }
    ++round;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  stop.store(true);
  b_owner.join();
  a.inbox.Close();
  b.inbox.Close();
  a.rx.join();
  b.rx.join();

  EXPECT_EQ(b_got.size(), down.size());
  EXPECT_TRUE(b_got == down) << "download corrupted";
  EXPECT_EQ(a_got.size(), up.size());
  EXPECT_TRUE(a_got == up) << "upload corrupted";
  EXPECT_GT(churn_news, 0);
  EXPECT_GT(churn_destroys, 50);
  EXPECT_GT(churn_dgrams, 0);
  EXPECT_GT(a.log_lines.load(), 0);

  for (Endpoint *e : {&a, &b}) {
    e->Bind();
    knet_exit();
    EXPECT_NE(std::string(knet_stat_info()).find("\"session_cnt\":0,"), std::string::npos);
    knet_ctx_use(nullptr);
    knet_ctx_free(e->ctx);
  }
}

// The receive thread cycles through three times as many sids as the cap
// allows, so that most datagrams evict an unbound session while the owner
// updates (holding references to sessions being evicted), binds some new
// sessions, reads and answers them, and destroys what it is told closed.
TEST(KnetThreads, EvictionAtTheCapRacesTheOwner) {
  struct Shared {
    std::mutex mu;
    std::vector<Note> posted;
    std::vector<Note> closed_on_rx;  // CLOSE raised on the receive thread: evictions
    std::thread::id rx_id;
  };
  static Shared *sh = nullptr;
  static std::atomic<uint32_t> clock_ms{100000};
  Shared shared;
  sh = &shared;
  knet_ctx *ctx = knet_ctx_new();
  ASSERT_NE(ctx, nullptr);
  knet_ctx *prev = knet_ctx_use(ctx);
  knet_set_clock([](void *) { return clock_ms.load(std::memory_order_relaxed); }, nullptr);
  knet_setup([](uint64_t, const char *, int len) { return len; },
             [](uint64_t sid, int code, const char *, int) {
               std::lock_guard<std::mutex> g(sh->mu);
               sh->posted.push_back(Note{sid, code});
               if (code == KNET_NOTIFY_CLOSE && std::this_thread::get_id() == sh->rx_id)
                 sh->closed_on_rx.push_back(Note{sid, code});
             },
             nullptr, 0);

  const uint64_t kSids = 3 * KNET_SESSION_MAX;
  const long kDatagrams = 5 * static_cast<long>(kSids);
  std::atomic<bool> rx_done{false};
  std::thread rx([&] {
    {
      std::lock_guard<std::mutex> g(shared.mu);
      shared.rx_id = std::this_thread::get_id();
    }
    knet_ctx_use(ctx);
    for (long i = 0; i < kDatagrams; ++i) {
      const uint64_t sid = 1 + static_cast<uint64_t>(i * 7919) % kSids;
      std::string d = Encode(std::vector<Seg>{Seg{sid, kPush, 0, 128, 0, 0, 0, "request"},
                                              Seg{sid, kPush, 0, 128, 0, 2, 0, "later"}});
      knet_recv_raw(d.data(), static_cast<int>(d.size()));
    }
    rx_done.store(true);
  });

  std::set<uint64_t> bound;
  long news = 0, binds = 0, destroys = 0;
  char buf[64];
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (bool last = false; !last;) {
    last = rx_done.load() || Clock::now() > deadline;
    clock_ms.fetch_add(1, std::memory_order_relaxed);
    knet_update_clock();
    std::vector<Note> notes;
    {
      std::lock_guard<std::mutex> g(shared.mu);
      notes.swap(shared.posted);
    }
    for (const Note &n : notes) {
      if (n.code == KNET_NOTIFY_NEW && ++news % 3 == 0 && knet_bind(n.sid) == 0) {
        ++binds;
        bound.insert(n.sid);
        if (knet_read(n.sid, buf, sizeof(buf)) > 0) knet_write(n.sid, "answer", 6);
      } else if (n.code == KNET_NOTIFY_CLOSE) {
        knet_destroy(n.sid);
        bound.erase(n.sid);
        ++destroys;
      }
    }
  }
  rx.join();
  EXPECT_TRUE(rx_done.load()) << "the flood did not finish in time";
  EXPECT_GT(binds, 0);
  EXPECT_GT(destroys, 0);
  {
    std::lock_guard<std::mutex> g(shared.mu);
    EXPECT_GT(shared.closed_on_rx.size(), 0u);
  }
  // Every session the owner bound and did not destroy is still there.
  for (uint64_t sid : bound) EXPECT_EQ(knet_write(sid, "x", 1), 1) << sid;
  knet_exit();
  EXPECT_EQ(knet_rcv_held(), 0);
  knet_set_clock(nullptr, nullptr);
  knet_ctx_use(prev);
  knet_ctx_free(ctx);
  sh = nullptr;
}

}  // namespace
}  // namespace knet_test
