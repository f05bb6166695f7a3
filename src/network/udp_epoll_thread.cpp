#include "network/udp_epoll_thread.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "log/logger.h"

namespace vantor {
namespace network {

namespace {
const int kMaxEvents = 100;
const int kWaitMs = 1000;
}  // namespace

UdpEpollThread::UdpEpollThread() : epollfd_(-1), wakefd_(-1) {}

UdpEpollThread::~UdpEpollThread() {
  // A process that exits without stopping the service must not leave the
  // receive thread running on a destroyed object.
  if (listener_ != INVALID_SOCKET || epollfd_ >= 0) Join();
}

int UdpEpollThread::OnStart() {
  epollfd_ = epoll_create(100);
  if (epollfd_ < 0) {
    VLOG_ERROR("epoll_create failed !!! epollfd_: %d, errno: %d, errmsg: %s", epollfd_, errno, strerror(errno));
    return -1;
  }
  VLOG_INFO("create epoll fd ok, epollfd_: %d, listener_: %d", epollfd_, listener_.load());
  struct epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = listener_;
  int rc = epoll_ctl(epollfd_, EPOLL_CTL_ADD, listener_, &ev);
  if (rc != 0) {
    VLOG_ERROR("epoll_ctl failed !!! epollfd: %d, rc: %d, errno: %d, errmsg: %s", epollfd_, rc, errno,
               strerror(errno));
    return rc;
  }
  wakefd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakefd_ >= 0) {
    memset(&ev, 0, sizeof(ev));
    ev.events = EPOLLIN;
    ev.data.fd = wakefd_;
    if (epoll_ctl(epollfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) {
      // Without it Join still works, only up to one wait period slower.
      VLOG_WARN("epoll_ctl(wakefd) failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
      close(wakefd_);
      wakefd_ = -1;
    }
  }
  return rc;
}

void UdpEpollThread::WakeUp() {
  if (wakefd_ < 0) return;
  uint64_t one = 1;
  if (write(wakefd_, &one, sizeof(one)) < 0) {
    VLOG_WARN("write(wakefd) failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
  }
}

void UdpEpollThread::OnStop() {
  VLOG_INFO("close epollfd: %d", epollfd_);
  if (epollfd_ > 0) close(epollfd_);
  epollfd_ = -1;
  if (wakefd_ >= 0) close(wakefd_);
  wakefd_ = -1;
}

int UdpEpollThread::ThreadFunc(void*, void*) {
  VLOG_INFO("udp epoll thread is running");
  struct epoll_event events[kMaxEvents];
  while (!thread_.IsStop()) {
    int n = epoll_wait(epollfd_, events, kMaxEvents, kWaitMs);
    if (n < 0) {
      // A signal (the daemon's own SIGTERM among them) may land on this
      // thread; that is no reason to stop receiving.
      if (errno == EINTR) continue;
      VLOG_INFO("epoll_wait failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
      VLOG_INFO("udp epoll thread is exit !!!");
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wakefd_) continue;  // only there to end the wait
      RecvFrom(events[i].data.fd);
    }
  }
  VLOG_INFO("udp epoll thread is break !!!\n");
  VLOG_INFO("udp epoll thread is exit !!!");
  return 0;
}

}  // namespace network
}  // namespace vantor
