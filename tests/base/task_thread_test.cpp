#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread/event.h"
#include "base/thread/task_thread.h"
#include "base/types.h"

using base::thread::Bind;
using base::thread::Event;
using base::thread::TaskThread;

namespace {

// Records the order in which tasks run; tasks run on the task thread.
class Recorder {
 public:
  void Note(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.push_back(what);
  }
  void NoteAndSignal(std::string what, Event* done) {
    Note(what);
    done->Signal();
  }
  void Args(int a, std::string b, double c, char d, long e) {
    Note(std::to_string(a) + b + std::to_string(static_cast<int>(c)) + d + std::to_string(e));
  }
  void PostFromInside(TaskThread* thread) {
    Note("outer");
    thread->PostTask(Bind(this, &Recorder::Note, std::string("inner")), 0);
  }
  void Block(Event* entered, Event* release) {
    entered->Signal();
    release->Wait(INFINITE);
  }
  void DeleteOther(TaskThread* thread, const void* object) { thread->DeleteTask(object); }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> order_;
};

class ProbeThread : public TaskThread {
 public:
  ProbeThread() : TaskThread("probe") {}
  void OnStart() override { started = true; }
  void OnStop() override { stopped = true; }
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
};

// Holds the thread in a task while the test queues more, so that the queued
// tasks are picked up by the next pass together.
struct Gate {
  Event entered;
  Event release;
};

}  // namespace

class TaskThreadTest : public ::testing::Test {
 protected:
  void SetUp() override { thread_.Run(); }
  void TearDown() override { thread_.Join(INFINITE); }

  void BlockThread(Gate& gate) {
    thread_.PostTask(Bind(&rec_, &Recorder::Block, &gate.entered, &gate.release), 0);
    ASSERT_TRUE(gate.entered.Wait(5000));
  }
  void Drain(int delay = 0) {
    Event done;
    thread_.PostTask(Bind(&rec_, &Recorder::NoteAndSignal, std::string("end"), &done), delay);
    ASSERT_TRUE(done.Wait(5000));
  }

  ProbeThread thread_;
  Recorder rec_;
};

TEST_F(TaskThreadTest, ImmediateTasksRunInPostingOrderAndArgumentsAreCopied) {
  Gate gate;
  BlockThread(gate);
  for (const char* name : {"A", "B", "C"}) thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string(name)), 0);
  {
    std::string temp = "x";
    thread_.PostTask(Bind(&rec_, &Recorder::Args, 1, temp, 2.0, 'y', 3L), 0);
    temp = "changed";
  }
  thread_.PostTask(nullptr, 0);
  gate.release.Signal();
  Drain();
  EXPECT_EQ(rec_.Order(), (std::vector<std::string>{"A", "B", "C", "1x2y3", "end"}));
  EXPECT_TRUE(thread_.started);
}

TEST_F(TaskThreadTest, DelayedTasksRunInDueOrderWithTiesInPostingOrder) {
  Gate gate;
  BlockThread(gate);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("d100")), 100);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("d50")), 50);
  // Same delay posted back to back: equal or later due tick, never earlier.
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("t1")), 70);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("t2")), 70);
  gate.release.Signal();
  Drain(150);
  EXPECT_EQ(rec_.Order(), (std::vector<std::string>{"d50", "t1", "t2", "d100", "end"}));
}

TEST_F(TaskThreadTest, NegativeDelayRunsAfterImmediateTasksOfThePass) {
  Gate gate;
  BlockThread(gate);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("late")), -5);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("now1")), 0);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("now2")), 0);
  gate.release.Signal();
  Drain(20);
  EXPECT_EQ(rec_.Order(), (std::vector<std::string>{"now1", "now2", "late", "end"}));
}

TEST_F(TaskThreadTest, PostFromInsideATaskRunsInTheNextPass) {
  Gate gate;
  BlockThread(gate);
  thread_.PostTask(Bind(&rec_, &Recorder::PostFromInside, static_cast<TaskThread*>(&thread_)), 0);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("same-pass")), 0);
  gate.release.Signal();
  Drain(20);
  EXPECT_EQ(rec_.Order(), (std::vector<std::string>{"outer", "same-pass", "inner", "end"}));
}

TEST_F(TaskThreadTest, DeleteTaskRemovesAllListsIncludingCurrentBatch) {
  Recorder other;
  Gate gate;
  BlockThread(gate);
  // Current batch: a task that deletes rec_'s later tasks in the same batch.
  thread_.PostTask(Bind(&other, &Recorder::DeleteOther, static_cast<TaskThread*>(&thread_),
                        static_cast<const void*>(&rec_)),
                   0);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("gone-working")), 0);
  thread_.PostTask(Bind(&other, &Recorder::Note, std::string("kept1")), 0);
  thread_.PostTask(Bind(&rec_, &Recorder::Note, std::string("gone-delayed")), 30);
  thread_.PostTask(Bind(&other, &Recorder::Note, std::string("kept2")), 0);
  gate.release.Signal();
  Event done;
  thread_.PostTask(Bind(&other, &Recorder::NoteAndSignal, std::string("end"), &done), 60);
  ASSERT_TRUE(done.Wait(5000));
  EXPECT_EQ(other.Order(), (std::vector<std::string>{"kept1", "kept2", "end"}));
  EXPECT_TRUE(rec_.Order().empty());

  // From another thread, on waiting and delayed tasks.
  Gate gate2;
  BlockThread(gate2);
  thread_.PostTask(Bind(&other, &Recorder::Note, std::string("w")), 0);
  thread_.PostTask(Bind(&other, &Recorder::Note, std::string("d")), 10);
  thread_.DeleteTask(&other);
  gate2.release.Signal();
  Drain(30);
  EXPECT_EQ(other.Order(), (std::vector<std::string>{"kept1", "kept2", "end"}));
}

namespace {
struct Flagged {
  void Mark() { ran = true; }
  std::atomic<bool> ran{false};
};
}  // namespace

TEST(TaskThreadStopTest, JoinReleasesQueuedTasksUnrunAndCallsOnStop) {
  ProbeThread thread;
  thread.Run();
  Flagged delayed;
  Flagged in_batch;
  Recorder rec;
  Gate first;
  Gate second;
  thread.PostTask(Bind(&rec, &Recorder::Block, &first.entered, &first.release), 0);
  ASSERT_TRUE(first.entered.Wait(5000));
  // Both land in the next batch: the blocker, then the task behind it.
  thread.PostTask(Bind(&rec, &Recorder::Block, &second.entered, &second.release), 0);
  thread.PostTask(Bind(&in_batch, &Flagged::Mark), 0);
  thread.PostTask(Bind(&delayed, &Flagged::Mark), 60000);
  first.release.Signal();
  ASSERT_TRUE(second.entered.Wait(5000));
  std::thread joiner([&] { thread.Join(INFINITE); });
  // The stop request lands while the batch still runs: the rest of the batch
  // is released unrun.
  while (!thread.IsStop()) std::this_thread::yield();
  second.release.Signal();
  joiner.join();
  EXPECT_FALSE(delayed.ran);
  EXPECT_FALSE(in_batch.ran);
  EXPECT_TRUE(thread.stopped);

  // A stopped task thread starts again and runs tasks.
  Event done;
  thread.PostTask(Bind(&rec, &Recorder::NoteAndSignal, std::string("again"), &done), 0);
  thread.Run();
  EXPECT_TRUE(done.Wait(5000));
  thread.Join(INFINITE);
}

// ---------------------------------------------------------------------------
// Due ticks driven by a hand clock. Every tick is a valid due tick, the ones
// at the 32-bit boundary (49.7 days of uptime) included.

namespace {

std::atomic<base::time::tick_t> g_hand_tick{0};
base::time::tick_t HandTick() { return g_hand_tick.load(); }

// Exposes one pass's selection of tasks, without a running thread.
class PassProbe : public TaskThread {
 public:
  PassProbe() : TaskThread("pass") { SetClockForTest(&HandTick); }
  bool Swap(base::thread::TASK_LIST& working, base::time::tick_t* earliest) {
    return Swap2Working(working, earliest);
  }
};

const base::time::tick_t kDueTicks[] = {4294967294ull, 4294967295ull, 4294967296ull, 1ull << 40};

}  // namespace

TEST(TaskThreadClockTest, EveryDueTickIsWaitedForAndThenTaken) {
  for (base::time::tick_t due : kDueTicks) {
    SCOPED_TRACE(due);
    PassProbe probe;
    Recorder rec;
    g_hand_tick = due - 10;
    probe.PostTask(Bind(&rec, &Recorder::Note, std::string("due")), 10);

    base::thread::TASK_LIST working;
    base::time::tick_t earliest = 0;
    ASSERT_TRUE(probe.Swap(working, &earliest));  // one task is still ahead
    EXPECT_EQ(due, earliest);
    EXPECT_TRUE(working.empty());

    g_hand_tick = due - 1;
    ASSERT_TRUE(probe.Swap(working, &earliest));
    EXPECT_TRUE(working.empty());

    g_hand_tick = due;
    EXPECT_FALSE(probe.Swap(working, &earliest));  // nothing left ahead
    ASSERT_EQ(1u, working.size());
    for (auto* task : working) {
      task->Run();
      task->Release();
    }
    EXPECT_EQ(std::vector<std::string>{"due"}, rec.Order());
  }
}

TEST(TaskThreadClockTest, RunningThreadRunsATaskDueAtTheBoundary) {
  for (base::time::tick_t due : kDueTicks) {
    SCOPED_TRACE(due);
    ProbeThread thread;
    thread.SetClockForTest(&HandTick);
    g_hand_tick = due - 10;
    thread.Run();
    Recorder rec;
    Event done;
    thread.PostTask(Bind(&rec, &Recorder::NoteAndSignal, std::string("due"), &done), 10);
    // The thread sleeps towards the due tick, looks again and finds it not
    // yet reached on the hand clock.
    EXPECT_FALSE(done.Wait(50));
    g_hand_tick = due;
    EXPECT_TRUE(done.Wait(5000));
    thread.Join(INFINITE);
  }
}

// With the thread stopped, a test runs what the thread would run by the hand
// clock's tick: immediate tasks first, then the due ones in due order (ties in
// posting order), then whatever those posted for now; later ones stay queued.
TEST(TaskThreadClockTest, DueTasksRunByHandWhileTheThreadIsStopped) {
  for (base::time::tick_t start : kDueTicks) {
    SCOPED_TRACE(start);
    PassProbe thread;
    Recorder rec;
    g_hand_tick = start;
    thread.PostTask(Bind(&rec, &Recorder::Note, std::string("at 20")), 20);
    thread.PostTask(Bind(&rec, &Recorder::Note, std::string("at 10 a")), 10);
    thread.PostTask(Bind(&rec, &Recorder::PostFromInside, static_cast<TaskThread*>(&thread)), 10);
    thread.PostTask(Bind(&rec, &Recorder::Note, std::string("at 10 b")), 10);
    thread.PostTask(Bind(&rec, &Recorder::Note, std::string("now")), 0);

    EXPECT_EQ(1, thread.RunDueTasksForTest());
    g_hand_tick = start + 9;
    EXPECT_EQ(0, thread.RunDueTasksForTest());
    g_hand_tick = start + 10;
    EXPECT_EQ(4, thread.RunDueTasksForTest());
    EXPECT_EQ((std::vector<std::string>{"now", "at 10 a", "outer", "at 10 b", "inner"}), rec.Order());
    g_hand_tick = start + 20;
    EXPECT_EQ(1, thread.RunDueTasksForTest());
    EXPECT_EQ("at 20", rec.Order().back());
  }
}

namespace {

class OwnedState : public TaskThread {
 public:
  OwnedState() : TaskThread("owned") {}
  void Touch() { VANTOR_ASSERT_ON_THREAD(this); ++touched; }
  void TouchOnThread(Event* done) {
    Touch();
    done->Signal();
  }
  int touched = 0;
};

}  // namespace

// The thread rule holds on the task thread and while the thread is not
// running, and stops the process when another thread breaks it.
TEST(ThreadCheckTest, StateIsTouchedOnItsThreadOrWhileItIsStopped) {
  // The child re-runs this test up to the statement: forking a process with
  // a running thread is not safe otherwise.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  OwnedState state;
  state.Touch();  // not running yet: the owner drives it directly
  ASSERT_TRUE(state.Run());
  Event done;
  state.PostTask(Bind(&state, &OwnedState::TouchOnThread, &done), 0);
  ASSERT_TRUE(done.Wait(5000));
  EXPECT_DEATH(state.Touch(), "thread check failed: not on the task thread of this");
  state.Join(INFINITE);
  state.Touch();  // stopped again
  EXPECT_EQ(3, state.touched);
}
