/*
 * Reads the monotonic clock as a millisecond tick, and measures elapsed milliseconds with
 * gettimeofday from a start instant that the Timer keeps.
 */
#include "base/time/timer.h"

#include <time.h>

namespace base {
namespace time {

tick_t GetUpTimeMS() {
  struct timespec ts;
  // A failed read, or a second count of zero, gives 0.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0 || ts.tv_sec <= 0) {
    return 0;
  }
  return static_cast<tick_t>(ts.tv_sec) * 1000 + static_cast<tick_t>(ts.tv_nsec) / 1000000;
}

Timer::Timer() { Reset(); }

void Timer::Reset() { gettimeofday(&_start, nullptr); }

int Timer::GetElapseMs() const {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int>((now.tv_sec - _start.tv_sec) * 1000 + (now.tv_usec - _start.tv_usec) / 1000);
}

}  // namespace time
}  // namespace base
