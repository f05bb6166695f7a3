// Event: a counting wake-up signal. Signal may come from any thread; Wait is
// called by the one owning thread. Signals are never lost: each Signal is
// remembered in the counter and each successful Wait consumes exactly one.
#pragma once

#include <pthread.h>
#include <cstdint>

namespace base {
namespace thread {

class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // True when a signal was consumed; false on timeout or error.
  // INFINITE waits without limit.
  bool Wait(unsigned long timeout_ms);
  void Signal();

 private:
  pthread_mutex_t _mutex;
  pthread_cond_t _cond;
  int32_t _counter;  // guarded by _mutex
};

}  // namespace thread
}  // namespace base
