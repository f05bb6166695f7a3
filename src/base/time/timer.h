// Clocks every component measures time with: GetUpTimeMS, the monotonic
// millisecond tick used for scheduling and timeouts, and Timer, a real-time
// stopwatch. Both are safe from any thread; a Timer object belongs to whoever
// holds it.
#pragma once

#include <sys/time.h>
#include <cstdint>

namespace base {
namespace time {

typedef uint64_t tick_t;

// Milliseconds of the monotonic clock; 0 when it cannot be read.
tick_t GetUpTimeMS();

class Timer {
 public:
  Timer();
  void Reset();
  // Milliseconds since construction or the last Reset.
  int GetElapseMs() const;

 private:
  struct timeval _start;
};

}  // namespace time
}  // namespace base
