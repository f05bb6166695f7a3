/*
 * Runs one worker thread that resolves queued host names and reports each result through a
 * function pointer. CreateDnsRequest puts a heap request at the tail of request_ under mutex_ and
 * signals the thread. ThreadProc takes the head, resolves it with GetHostByName without the lock,
 * then calls the callback and pops the head in one hold of mutex_. CancelDnsRequest only clears
 * caller and callback in place, so the entry stays queued and is dropped unanswered when it
 * reaches the head. The destructor joins the thread before freeing what is left.
 */
#include "dns/dns_thread.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <new>

#include "base/time/timer.h"
#include "log/logger.h"
#include "utility/atomic.h"

namespace vantor {
namespace dns {

namespace {
// Process-wide: request ids stay unique across every resolver instance.
int32_t g_dns_request_id = 0;
}  // namespace

DnsThread::DnsThread() : idle_wakeups_(0) {}

DnsThread::~DnsThread() {
  Join();
  base::thread::Locker lock(mutex_);
  // After Join no thread touches the list, so leftover requests are freed without their callbacks
  // being made.
  for (tagDnsRequest* request : request_) delete request;
  request_.clear();
}

bool DnsThread::Run() { return thread_.Start(this, &DnsThread::ThreadProc, nullptr, nullptr); }

void DnsThread::Join() { thread_.Join(INFINITE); }

int32_t DnsThread::CreateDnsRequest(const std::string& host, void* caller, DnsCallback callback) {
  if (host.empty() || callback == nullptr) return -1;
  tagDnsRequest* request = new (std::nothrow) tagDnsRequest();
  if (request == nullptr) {
    VLOG_ERROR("create dns(%s) request failed !!! new return null", host.c_str());
    return -1;
  }
  // AddAndFetch returns the incremented value, so the first request of the process gets id 1.
  request->id = atomic::AddAndFetch(&g_dns_request_id, 1);
  request->host = host;
  request->caller = caller;
  request->callback = callback;
  int32_t id = static_cast<int32_t>(request->id);
  {
    base::thread::Locker lock(mutex_);
    request_.push_back(request);
  }
  // Wakes the thread from its idle Wait, so a new request need not sit for up to kIdleWaitMs.
  thread_.Signal();
  return id;
}

void DnsThread::CancelDnsRequest(int32_t id) {
  base::thread::Locker lock(mutex_);
  for (tagDnsRequest* request : request_) {
    if (request->id == id) {
      // The entry is not removed: it may be the head being resolved right now, and only the
      // resolver thread pops and deletes.
      request->caller = nullptr;
      request->callback = nullptr;
      VLOG_INFO("cancel dns request, host: %s, id: %d", request->host.c_str(), id);
      return;
    }
  }
}

bool DnsThread::QueueEmpty() {
  base::thread::Locker lock(mutex_);
  return request_.empty();
}

int DnsThread::ThreadProc(void*, void*) {
  VLOG_INFO("DnsThread is running");
  while (!thread_.IsStop()) {
    if (QueueEmpty()) {
      if (!thread_.Wait(kIdleWaitMs)) ++idle_wakeups_;
      continue;
    }
    tagDnsRequest* request;
    bool wanted;
    {
      base::thread::Locker lock(mutex_);
      request = request_.front();
      // A request cancelled before this point skips resolution entirely.
      wanted = request->callback != nullptr;
    }
    int32_t id = static_cast<int32_t>(request->id);
    base::time::Timer timer;
    std::vector<std::string> addrs;
    int32_t count = 0;
    int32_t elapse = 0;
    if (wanted) {
      // Resolution runs without the lock, so that sessions can submit and
      // cancel meanwhile; host and id are never changed after submission.
      count = GetHostByName(request->host, addrs);
      elapse = timer.GetElapseMs();
      VLOG_DEBUG("dns host: %s, rc: %d, elapse: %d ms", request->host.c_str(), count, elapse);
    }
    {
      // The callback runs with mutex_ held, and the request leaves the queue
      // in the same hold: a cancel from another thread either comes first or
      // waits for the callback and then finds nothing. The callback itself
      // may submit or cancel (the mutex is recursive).
      base::thread::Locker lock(mutex_);
      // Checked again because a cancel may arrive during resolution; the addresses found are then
      // discarded.
      if (wanted && request->callback != nullptr) {
        // errcode is 0 only when at least one IPv4 address was found; a host with only IPv6
        // results gets -1 and an empty list.
        request->callback(request->caller, id, request->host, count > 0 ? 0 : -1, addrs, elapse);
      } else {
        VLOG_INFO("dns request is cancel !!! host: %s, id: %d", request->host.c_str(), id);
      }
      // Only this thread removes entries, so the front is still this request.
      request_.pop_front();
    }
    delete request;
  }
  VLOG_INFO("DnsThread is exit !!!");
  return 0;
}

int32_t DnsThread::GetHostByName(const std::string& host, std::vector<std::string>& rs) {
  VLOG_INFO("getaddrinfo(%s)", host.c_str());
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* result = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    VLOG_ERROR("getaddrinfo(%s) failed !!! rc: %d", host.c_str(), rc);
    if (result != nullptr) freeaddrinfo(result);
    return 0;
  }
  int walked = 0;
  // walked counts skipped non-IPv4 entries too, so 16 IPv6 results followed by IPv4 ones yield
  // nothing.
  for (struct addrinfo* ai = result; ai != nullptr && walked < kMaxResults; ai = ai->ai_next, ++walked) {
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {0};
    const struct sockaddr_in* sin = reinterpret_cast<const struct sockaddr_in*>(ai->ai_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) rs.push_back(text);
  }
  freeaddrinfo(result);
  // Counts entries already in rs before the call as well.
  return static_cast<int32_t>(rs.size());
}

}  // namespace dns
}  // namespace vantor
