/*
 * Runs TaskThread's queue: PostTask files a task under mutex_ in waiting_task_ if it has no delay,
 * else in delay_task_ under its due tick, and signals. Each pass of the thread body moves waiting
 * and due tasks to working_task_, runs them one by one outside the lock, then sleeps until the
 * next due tick or signal. After stop, ClearAllTask releases whatever is still queued without
 * running it.
 */
#include "base/thread/task_thread.h"

#include <cstdio>
#include <cstdlib>

#include <string.h>

namespace base {
namespace thread {

using base::time::GetUpTimeMS;
using base::time::tick_t;

TaskThread::TaskThread(const char* name)
    : thread_name_(name), running_tid_(), has_running_tid_(false), clock_(&GetUpTimeMS) {}

void TaskThread::SetClockForTest(TickClock clock) { clock_ = clock != nullptr ? clock : &GetUpTimeMS; }

TaskThread::~TaskThread() { ClearAllTask(); }

bool TaskThread::Run() {
  if (!IsRunning()) {
    ThreadT<TaskThread>::Start(this, &TaskThread::Run, nullptr, nullptr);
  }
  return true;
}

void ThreadCheckFailed(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: thread check failed: not on the task thread of %s\n", file, line, what);
  fflush(stderr);
  abort();
}

bool TaskThread::IsCurrentThread() {
  return has_running_tid_ && pthread_equal(running_tid_, pthread_self()) != 0;
}

void TaskThread::PostTask(ITask* task, int delay) {
  if (task == nullptr) return;
  Locker lock(mutex_);
  if (delay != 0) {
    // The due tick is the clock plus the delay: posting with delay 500 at tick 1000 files the task
    // under 1500.
    tick_t due = clock_.load()() + static_cast<tick_t>(static_cast<int64_t>(delay));
    // upper_bound keeps equal due ticks in posting order
    delay_task_.insert(delay_task_.upper_bound(due), TASK_MAP::value_type(due, task));
  } else {
    waiting_task_.push_back(task);
  }
  // Wakes WaitTask, so a new task, or a due tick earlier than the one being slept toward, is seen.
  Signal();
}

int TaskThread::Run(void*, void*) {
  // Recorded before anything runs, so IsCurrentThread and the thread checks built on it hold from
  // OnStart on.
  running_tid_ = pthread_self();
  has_running_tid_ = true;
  if (thread_name_ != nullptr && thread_name_[0] != '\0') {
    char name[16];
    strncpy(name, thread_name_, sizeof(name) - 1);
    name[sizeof(name) - 1] = '\0';
    pthread_setname_np(pthread_self(), name);
  }
  OnStart();
  do {
    tick_t earliest = 0;
    const bool has_due = Swap2Working(working_task_, &earliest);
    ProcessWorkingTask(working_task_);
    WaitTask(has_due, earliest);
    Locker lock(mutex_);
    working_task_.clear();
  } while (!IsStop());
  ClearAllTask();
  OnStop();
  has_running_tid_ = false;
  return 0;
}

int TaskThread::RunDueTasksForTest() {
  if (IsRunning()) ThreadCheckFailed(__FILE__, __LINE__, thread_name_ != nullptr ? thread_name_ : "");
  int ran = 0;
  for (;;) {
    tick_t earliest = 0;
    Swap2Working(working_task_, &earliest);
    // Tasks posted with no delay by the tasks just run are picked up on the next loop, so the call
    // ends only when a pass finds nothing to run now.
    if (working_task_.empty()) return ran;
    ran += static_cast<int>(working_task_.size());
    ProcessWorkingTask(working_task_);
  }
}

bool TaskThread::Swap2Working(TASK_LIST& working, tick_t* earliest) {
  Locker lock(mutex_);
  if (waiting_task_.empty() && delay_task_.empty()) return false;
  // working is empty here, so the swap moves all waiting tasks into it at once, keeping their
  // order.
  if (!waiting_task_.empty()) working.swap(waiting_task_);
  return SwapDelayTask(working, earliest);
}

bool TaskThread::SwapDelayTask(TASK_LIST& working, tick_t* earliest) {
  tick_t now = clock_.load()();
  auto it = delay_task_.begin();
  while (it != delay_task_.end()) {
    // The map is ordered by due tick, so the first entry not yet due ends the scan: with entries
    // at 900 and 1500 and now at 1200, 900 moves to working and earliest becomes 1500.
    if (it->first > now) {
      *earliest = it->first;
      return true;
    }
    working.push_back(it->second);
    it = delay_task_.erase(it);
  }
  return false;
}

void TaskThread::ProcessWorkingTask(TASK_LIST& working) {
  for (;;) {
    ITask* task;
    {
      // DeleteTask may edit this list from a task running on this thread.
      Locker lock(mutex_);
      if (working.empty()) break;
      task = working.front();
      working.pop_front();
    }
    if (task == nullptr) continue;
    // Once stop is requested only key tasks still run; the rest are released unrun.
    if (IsStop() && !task->IsKeyTask()) {
      task->Release();
    } else {
      task->Run();
      task->Release();
    }
  }
}

void TaskThread::WaitTask(bool has_due, tick_t earliest) {
  if (!has_due) {
    Wait(static_cast<uint32_t>(INFINITE));
    return;
  }
  tick_t now = clock_.load()();
  // A wait of INFINITE ms would never end: a due tick that far ahead is
  // waited for in steps, each pass looking again.
  const tick_t kLongestWait = static_cast<tick_t>(INFINITE) - 1;
  tick_t wait = earliest > now ? earliest - now : 0;
  if (wait > kLongestWait) wait = kLongestWait;
  Wait(static_cast<uint32_t>(wait));
}

void TaskThread::ClearAllTask() {
  TASK_LIST drop;
  {
    Locker lock(mutex_);
    drop.splice(drop.end(), working_task_);
    drop.splice(drop.end(), waiting_task_);
    for (auto& entry : delay_task_) drop.push_back(entry.second);
    delay_task_.clear();
  }
  for (ITask* task : drop) {
    if (task != nullptr) task->Release();
  }
}

void TaskThread::DeleteTask(const void* object) {
  TASK_LIST drop;
  {
    Locker lock(mutex_);
    // working_task_ is searched too, so a task running on this thread can cancel the tasks still
    // left in the current pass.
    for (TASK_LIST* list : {&working_task_, &waiting_task_}) {
      for (auto it = list->begin(); it != list->end();) {
        if (*it != nullptr && (*it)->Object() == object) {
          drop.push_back(*it);
          it = list->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto it = delay_task_.begin(); it != delay_task_.end();) {
      if (it->second != nullptr && it->second->Object() == object) {
        drop.push_back(it->second);
        it = delay_task_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ITask* task : drop) task->Release();
}

}  // namespace thread
}  // namespace base
