// Mutex: a recursive POSIX mutex (the owning thread may lock it again), and
// Locker, its scoped guard. Recursive everywhere in the system so that a
// component may call back into its own locked operations on the same thread.
#pragma once

#include <pthread.h>

namespace base {
namespace thread {

class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock();
  void Unlock();

 private:
  pthread_mutex_t mutex_;
};

class Locker {
 public:
  explicit Locker(Mutex& cs) : cs_(cs) { cs_.Lock(); }
  ~Locker() { cs_.Unlock(); }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

 private:
  Mutex& cs_;
};

}  // namespace thread
}  // namespace base
