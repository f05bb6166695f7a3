// DnsThread: the process-wide resolver thread. Sessions submit a host name
// with a callback and get a request id; the thread resolves requests one at a
// time, in submission order, with the system's blocking resolver, and calls
// the callback on its own thread with the IPv4 addresses found. A singleton
// living until process exit (tests may own private instances).
//
// Run and Join are called by the process entry (main thread). CreateDnsRequest
// and CancelDnsRequest are safe from any thread. Callbacks run on the resolver
// thread while mutex_ (recursive) is held, so a callback may create or cancel
// requests, and once CancelDnsRequest has returned no callback for that id is
// running or will run. A callback only copies its arguments into a task for
// its session's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "base/singleton.h"
#include "base/thread/mutex.h"
#include "base/thread/thread.h"

namespace vantor {
namespace dns {

// errcode 0 when at least one address was found, -1 otherwise; addrs are
// dotted IPv4 texts in the resolver's order; elapse_ms is how long the
// resolution took. Runs on the resolver thread.
typedef void (*DnsCallback)(void* caller, int32_t id, const std::string& host, int32_t errcode,
                            const std::vector<std::string>& addrs, int32_t elapse_ms);

struct tagDnsRequest {
  int64_t id;
  std::string host;
  void* caller;          // cleared by cancellation; guarded by DnsThread::mutex_
  DnsCallback callback;  // cleared by cancellation; guarded by DnsThread::mutex_
};

class DnsThread {
 public:
  static DnsThread* GetInstance() { return base::Singleton<DnsThread>::GetInstance(); }

  // Most results of one resolution that are looked at.
  static const int kMaxResults = 16;
  // Idle wait between looks at an empty queue.
  static const uint32_t kIdleWaitMs = 1000;

  DnsThread();
  ~DnsThread();
  DnsThread(const DnsThread&) = delete;
  DnsThread& operator=(const DnsThread&) = delete;

  bool Run();
  // Stops the thread after the resolution in progress (not interrupted);
  // queued requests are neither resolved nor answered.
  void Join();

  // The new request's id (ids count up from 1 per process), or -1 when host
  // is empty, callback is null or memory is exhausted.
  int32_t CreateDnsRequest(const std::string& host, void* caller, DnsCallback callback);
  // Drops the request's callback if it has not been made; unknown ids are
  // ignored. May wait for a callback that is running on the resolver thread.
  void CancelDnsRequest(int32_t id);
  // Blocking resolution: appends the IPv4 addresses among the first 16
  // results to rs; returns the number of entries in rs.
  int32_t GetHostByName(const std::string& host, std::vector<std::string>& rs);

  // How often the idle thread has woken to find the queue empty (for checks
  // that it sleeps between looks instead of spinning). Any thread.
  uint32_t GetIdleWakeups() const { return idle_wakeups_; }

 private:
  int ThreadProc(void* p1, void* p2);
  bool QueueEmpty();

  base::thread::ThreadT<DnsThread> thread_;
  base::thread::Mutex mutex_;
  std::list<tagDnsRequest*> request_;  // guarded by mutex_; the head is being resolved
  std::atomic<uint32_t> idle_wakeups_;
};

}  // namespace dns
}  // namespace vantor
