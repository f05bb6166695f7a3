/*
 * Wraps one pthread mutex made recursive at construction, so the owning thread may lock it again;
 * it is free again only after as many Unlock calls as Lock calls.
 */
#include "base/thread/mutex.h"

namespace base {
namespace thread {

Mutex::Mutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

void Mutex::Lock() { pthread_mutex_lock(&mutex_); }

void Mutex::Unlock() { pthread_mutex_unlock(&mutex_); }

}  // namespace thread
}  // namespace base
