// TaskThread: one thread that runs queued tasks one after another, either as
// soon as possible (delay 0, in posting order) or after a delay in
// milliseconds (in due order, ties in posting order). Components post bound
// member-function calls here instead of sharing state under locks.
//
// PostTask and DeleteTask may be called from any thread. OnStart/OnStop run on
// the task thread itself, before the first and after the last task. Joining
// releases every queued task without running it. An object that dies before
// its thread stops removes its tasks first (DeleteTask).
#pragma once

#include <list>
#include <map>

#include "base/thread/mutex.h"
#include "base/thread/task.h"
#include "base/thread/thread.h"
#include "base/time/timer.h"

namespace base {
namespace thread {

typedef std::list<ITask*> TASK_LIST;
typedef std::multimap<base::time::tick_t, ITask*> TASK_MAP;

class TaskThread : public ThreadT<TaskThread> {
 public:
  explicit TaskThread(const char* name);
  virtual ~TaskThread();
  TaskThread(const TaskThread&) = delete;
  TaskThread& operator=(const TaskThread&) = delete;

  virtual void OnStart() {}
  virtual void OnStop() {}

  // Starts the thread unless it is running. Always true.
  bool Run();
  // Queues task to run after delay ms (negative: due in the past). Null is
  // ignored. Any thread.
  void PostTask(ITask* task, int delay);
  // Releases, unrun, every queued task bound to object. Any thread.
  void DeleteTask(const void* object);

  // True when called on this task thread (for thread-affinity checks).
  bool IsCurrentThread();

  const char* GetThreadName() const { return thread_name_; }

  // Test seam: the millisecond tick that due ticks are computed from and
  // compared with (GetUpTimeMS by default). Set before Run(); null restores
  // the default.
  typedef base::time::tick_t (*TickClock)();
  void SetClockForTest(TickClock clock);
  // The tick delays are measured on, and the clock that reads it; owners
  // that keep timestamps of their own read them here so that a test clock
  // moves them too. Any thread.
  base::time::tick_t Now() const { return clock_.load()(); }
  TickClock GetClock() const { return clock_.load(); }

  // Test seam: runs on the calling thread, in the order the thread would,
  // every task queued with no delay and every delayed task due by the clock,
  // again and again until none is left to run now. Returns the number run.
  // Requires: the thread is not running.
  int RunDueTasksForTest();

 protected:
  int Run(void* p1, void* p2);
  // Moves the waiting tasks and the due delayed tasks to working. Returns
  // true with *earliest set to the first due tick still ahead, or false when
  // no delayed task is left. Every tick value is a valid due tick: "none" is
  // the result, never a tick.
  bool Swap2Working(TASK_LIST& working, base::time::tick_t* earliest);
  bool SwapDelayTask(TASK_LIST& working, base::time::tick_t* earliest);
  void ProcessWorkingTask(TASK_LIST& working);
  // Sleeps until earliest (has_due) or until the next post or stop request.
  void WaitTask(bool has_due, base::time::tick_t earliest);
  void ClearAllTask();

 private:
  TASK_LIST working_task_;  // touched by the task thread; DeleteTask under mutex_
  TASK_LIST waiting_task_;  // guarded by mutex_
  TASK_MAP delay_task_;     // guarded by mutex_
  Mutex mutex_;
  const char* thread_name_;
  pthread_t running_tid_;   // set by the task thread while its body runs
  std::atomic<bool> has_running_tid_;
  std::atomic<TickClock> clock_;
};

}  // namespace thread
}  // namespace base

namespace base {
namespace thread {
// Reports a thread-rule violation on standard error and aborts.
[[noreturn]] void ThreadCheckFailed(const char* file, int line, const char* what);
}  // namespace thread
}  // namespace base

// The thread rule of a session's state: it is touched on its task thread, or
// while that thread is not running (before Run, after Join: the owner or a
// test drives it directly). Compiled in unless VANTOR_THREAD_CHECKS is 0 (the
// Release build of the benchmarks); independent of NDEBUG.
#ifndef VANTOR_THREAD_CHECKS
#define VANTOR_THREAD_CHECKS 1
#endif
#if VANTOR_THREAD_CHECKS
#define VANTOR_ASSERT_ON_THREAD(task_thread)                                   \
  ((task_thread)->IsCurrentThread() || !(task_thread)->IsRunning()             \
       ? (void)0                                                              \
       : ::base::thread::ThreadCheckFailed(__FILE__, __LINE__, #task_thread))
#else
#define VANTOR_ASSERT_ON_THREAD(task_thread) ((void)0)
#endif
