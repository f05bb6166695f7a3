// Thread: a POSIX thread with a stop flag and a wake-up event. Start and Join
// are serialised by m_mutex and are called by the owner (never by the thread
// body on its own object). The body tests IsStop() regularly and sleeps only
// through Wait, so that Join both asks it to stop and wakes it. Signal and the
// status queries are safe from any thread.
//
// ThreadT<T>: runs a member function of an object of T as the thread body.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/thread/event.h"
#include "base/thread/mutex.h"
#include "base/types.h"

namespace base {
namespace thread {

typedef int (*pfnThreadFunc)(void*);

enum {
  THREAD_STATUS_NEW = 0,
  THREAD_STATUS_RUNNING = 1,
  THREAD_STATUS_EXIT = -1,
};

class Thread {
 public:
  Thread();
  // Not virtual and does not stop the thread: owners Join first.
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  virtual bool Start();
  virtual bool Start(pfnThreadFunc func, void* param);
  // Sets the stop flag, wakes the body and waits for it to end
  // (INFINITE: join; otherwise poll up to timeout_ms, leaving it unjoined).
  virtual void Join(uint32_t timeout_ms);
  virtual bool Wait(uint32_t timeout_ms);
  virtual void Signal();
  virtual bool IsStop();
  virtual bool IsRunning();
  virtual threadid_t GetThreadID();
  virtual int32_t GetState();
  virtual int32_t ThreadProc();

 protected:
  static void* run(void* arg);

  pfnThreadFunc m_pfnThreadFunc;
  void* m_pfnThreadParam;
  pthread_attr_t m_attr;
  Event m_event;
  Mutex m_mutex;
  threadid_t m_tid;
  std::atomic<int32_t> m_status;
  std::atomic<bool> m_isStop;
};

template <typename T>
class ThreadT : public Thread {
 public:
  typedef int (T::*pfnThreadFunc)(void*, void*);

  ThreadT() : m_pThreadObj(nullptr), m_pfnThreadFunc(nullptr), m_pParam1(nullptr), m_pParam2(nullptr) {}

  using Thread::Start;
  bool Start(T* obj, pfnThreadFunc func, void* param1, void* param2) {
    m_pThreadObj = obj;
    m_pfnThreadFunc = func;
    m_pParam1 = param1;
    m_pParam2 = param2;
    return Thread::Start();
  }

  int32_t ThreadProc() override {
    if (m_pThreadObj == nullptr || m_pfnThreadFunc == nullptr) return 0;
    (m_pThreadObj->*m_pfnThreadFunc)(m_pParam1, m_pParam2);
    return 0;
  }

 protected:
  T* m_pThreadObj;
  pfnThreadFunc m_pfnThreadFunc;
  void* m_pParam1;
  void* m_pParam2;
};

}  // namespace thread
}  // namespace base
