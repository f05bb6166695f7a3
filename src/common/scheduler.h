// IScheduler: the task thread a protocol session is handed to run on
// (AttachScheduler). Sessions without a thread of their own post all their
// work to it, so their state is only touched on that thread.
#pragma once

#include "base/thread/task_thread.h"

namespace vantor {
namespace common {

class IScheduler : public base::thread::TaskThread {
 public:
  IScheduler() : base::thread::TaskThread("") {}
  explicit IScheduler(const char* name) : base::thread::TaskThread(name) {}
  virtual ~IScheduler() {}
};

}  // namespace common
}  // namespace vantor
