#include "base/thread/task_thread.h"

#include <string.h>

namespace base {
namespace thread {

using base::time::GetUpTimeMS;
using base::time::tick_t;

namespace {
const tick_t kNoDueTick = static_cast<tick_t>(INFINITE);
}

TaskThread::TaskThread(const char* name) : thread_name_(name), running_tid_(), has_running_tid_(false) {}

TaskThread::~TaskThread() { ClearAllTask(); }

bool TaskThread::Run() {
  if (!IsRunning()) {
    ThreadT<TaskThread>::Start(this, &TaskThread::Run, nullptr, nullptr);
  }
  return true;
}

bool TaskThread::IsCurrentThread() {
  return has_running_tid_ && pthread_equal(running_tid_, pthread_self()) != 0;
}

void TaskThread::PostTask(ITask* task, int delay) {
  if (task == nullptr) return;
  Locker lock(mutex_);
  if (delay != 0) {
    tick_t due = GetUpTimeMS() + static_cast<tick_t>(static_cast<int64_t>(delay));
    // upper_bound keeps equal due ticks in posting order
    delay_task_.insert(delay_task_.upper_bound(due), TASK_MAP::value_type(due, task));
  } else {
    waiting_task_.push_back(task);
  }
  Signal();
}

int TaskThread::Run(void*, void*) {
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
    tick_t earliest = Swap2Working(working_task_);
    ProcessWorkingTask(working_task_);
    WaitTask(earliest);
    Locker lock(mutex_);
    working_task_.clear();
  } while (!IsStop());
  ClearAllTask();
  OnStop();
  has_running_tid_ = false;
  return 0;
}

tick_t TaskThread::Swap2Working(TASK_LIST& working) {
  Locker lock(mutex_);
  if (waiting_task_.empty() && delay_task_.empty()) return kNoDueTick;
  if (!waiting_task_.empty()) working.swap(waiting_task_);
  return SwapDelayTask(working);
}

tick_t TaskThread::SwapDelayTask(TASK_LIST& working) {
  tick_t now = GetUpTimeMS();
  auto it = delay_task_.begin();
  while (it != delay_task_.end()) {
    if (it->first > now) return it->first;
    working.push_back(it->second);
    it = delay_task_.erase(it);
  }
  return kNoDueTick;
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
    if (IsStop() && !task->IsKeyTask()) {
      task->Release();
    } else {
      task->Run();
      task->Release();
    }
  }
}

void TaskThread::WaitTask(tick_t earliest) {
  if (earliest == kNoDueTick) {
    Wait(static_cast<uint32_t>(INFINITE));
    return;
  }
  tick_t now = GetUpTimeMS();
  Wait(earliest > now ? static_cast<uint32_t>(earliest - now) : 0);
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
