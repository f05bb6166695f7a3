/*
 * Tests the base threading and time helpers: an Event that counts signals, timed and infinite
 * waits on it, a Thread subclass restarted through Start, the uptime clock and Timer, and one-time
 * construction by the Singleton template.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/singleton.h"
#include "base/thread/event.h"
#include "base/thread/thread.h"
#include "base/time/timer.h"
#include "base/types.h"

using base::thread::Event;
using base::time::GetUpTimeMS;

TEST(EventTest, CountsSignalsAndConsumesOneEach) {
  Event ev;
  ev.Signal();
  ev.Signal();
  ev.Signal();
  // Three signals banked before any wait let three zero-timeout waits succeed. The fourth finds
  // the count used up.
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_TRUE(ev.Wait(0));
  EXPECT_FALSE(ev.Wait(0));
}

TEST(EventTest, TimedWaitTimesOutAndInfiniteWaitWakes) {
  Event ev;
  auto start = GetUpTimeMS();
  EXPECT_FALSE(ev.Wait(100));
  // The bound of 95 leaves 5 ms of slack below the requested 100.
  EXPECT_GE(GetUpTimeMS() - start, 95u);

  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ev.Signal();
  });
  EXPECT_TRUE(ev.Wait(INFINITE));
  signaller.join();
}

class CountingThread : public base::thread::Thread {
 public:
  // Each started incarnation bumps runs once. The body then blocks until a stop is requested, so
  // it only ends through Join or a restart.
  int32_t ThreadProc() override {
    ++runs;
    while (!IsStop()) Wait(INFINITE);
    return 0;
  }
  std::atomic<int> runs{0};
};

TEST(ThreadTest, JoinStopsBodyAndStartRestarts) {
  CountingThread t;
  t.Join(INFINITE);  // never started: returns at once
  ASSERT_TRUE(t.Start());
  while (!t.IsRunning()) std::this_thread::yield();
  ASSERT_TRUE(t.Start());  // stops and joins the first incarnation first
  t.Join(INFINITE);
  EXPECT_EQ(t.runs.load(), 2);
  EXPECT_EQ(t.GetState(), base::thread::THREAD_STATUS_EXIT);
  EXPECT_EQ(t.GetThreadID(), static_cast<threadid_t>(0));
}

TEST(TimerTest, ClocksStartAtZeroAndNeverGoBack) {
  base::time::Timer timer;
  EXPECT_EQ(timer.GetElapseMs(), 0);
  auto a = GetUpTimeMS();
  auto b = GetUpTimeMS();
  EXPECT_GT(a, 0u);
  EXPECT_LE(a, b);
}

struct Counted {
  Counted() { ++constructed; }
  static int constructed;
};
int Counted::constructed = 0;

TEST(SingletonTest, OneInstanceConstructedOnce) {
  Counted* a = base::Singleton<Counted>::GetInstance();
  Counted* b = base::Singleton<Counted>::GetInstance();
  EXPECT_EQ(a, b);
  EXPECT_EQ(Counted::constructed, 1);
}
