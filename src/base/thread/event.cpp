#include "base/thread/event.h"

#include <time.h>

#include "base/types.h"

namespace base {
namespace thread {

Event::Event() : _counter(0) {
  pthread_mutex_init(&_mutex, nullptr);
  // Deadlines run on the monotonic clock: a daemon on a router often sees
  // its wall clock jump (NTP at boot), and a wait must not stretch with it.
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&_cond, &attr);
  pthread_condattr_destroy(&attr);
}

Event::~Event() {
  pthread_cond_destroy(&_cond);
  pthread_mutex_destroy(&_mutex);
}

void Event::Signal() {
  pthread_mutex_lock(&_mutex);
  ++_counter;
  pthread_cond_signal(&_cond);
  pthread_mutex_unlock(&_mutex);
}

bool Event::Wait(unsigned long timeout_ms) {
  pthread_mutex_lock(&_mutex);
  for (;;) {
    if (_counter != 0) {
      --_counter;
      pthread_mutex_unlock(&_mutex);
      return true;
    }
    int rc;
    if (timeout_ms == INFINITE) {
      rc = pthread_cond_wait(&_cond, &_mutex);
    } else {
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += static_cast<time_t>(timeout_ms / 1000);
      deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
      if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
      }
      rc = pthread_cond_timedwait(&_cond, &_mutex, &deadline);
    }
    if (rc != 0) {
      pthread_mutex_unlock(&_mutex);
      return false;
    }
  }
}

}  // namespace thread
}  // namespace base
