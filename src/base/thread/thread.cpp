/*
 * Wraps one pthread: Start creates it to run ThreadProc, which calls the function and parameter
 * stored by Start(func, param). Join raises the stop flag and signals m_event so a body blocked in
 * Wait wakes, then joins it, or with a finite timeout polls the status and detaches. m_event also
 * carries Signal calls through to Wait.
 */
#include "base/thread/thread.h"

#include <unistd.h>

namespace base {
namespace thread {

Thread::Thread()
    : m_pfnThreadFunc(nullptr),
      m_pfnThreadParam(nullptr),
      m_tid(0),
      m_status(THREAD_STATUS_NEW),
      m_isStop(false) {
  pthread_attr_init(&m_attr);
}

Thread::~Thread() { pthread_attr_destroy(&m_attr); }

bool Thread::Start() {
  // Joins any thread still recorded in m_tid, waiting without limit, before clearing the stop flag
  // for the new run.
  Join(INFINITE);
  Locker lock(m_mutex);
  m_isStop = false;
  if (m_tid != 0) return true;
  pthread_t tid;
  if (pthread_create(&tid, &m_attr, &Thread::run, this) != 0) return false;
  m_tid = tid;
  return true;
}

bool Thread::Start(pfnThreadFunc func, void* param) {
  {
    Locker lock(m_mutex);
    m_isStop = false;
    m_pfnThreadFunc = func;
    m_pfnThreadParam = param;
  }
  return Start();
}

void* Thread::run(void* arg) {
  if (arg != nullptr) {
    Thread* self = static_cast<Thread*>(arg);
    self->m_status = THREAD_STATUS_RUNNING;
    self->ThreadProc();
    self->m_status = THREAD_STATUS_EXIT;
  }
  return nullptr;
}

void Thread::Join(uint32_t timeout_ms) {
  Locker lock(m_mutex);
  m_isStop = true;
  m_event.Signal();
  if (m_tid != 0) {
    if (timeout_ms == static_cast<uint32_t>(INFINITE)) {
      pthread_join(m_tid, nullptr);
    } else {
      // Polls once per millisecond: a timeout of 50 allows up to 51 sleeps of 1 ms before
      // detaching.
      for (uint64_t i = 0; i <= timeout_ms && m_status != THREAD_STATUS_EXIT; ++i) {
        usleep(1000);
      }
      // A body still running is left to finish on its own; detach it so its
      // resources are reclaimed when it does.
      pthread_detach(m_tid);
    }
  }
  m_tid = 0;
}

bool Thread::Wait(uint32_t timeout_ms) {
  return m_event.Wait(timeout_ms == static_cast<uint32_t>(INFINITE) ? INFINITE : timeout_ms);
}

void Thread::Signal() { m_event.Signal(); }
bool Thread::IsStop() { return m_isStop; }
bool Thread::IsRunning() { return m_status == THREAD_STATUS_RUNNING; }
threadid_t Thread::GetThreadID() { return m_tid; }
int32_t Thread::GetState() { return m_status; }

int32_t Thread::ThreadProc() {
  if (m_pfnThreadFunc != nullptr) m_pfnThreadFunc(m_pfnThreadParam);
  return 0;
}

}  // namespace thread
}  // namespace base
