// UdpEpollThread: the UdpThread that waits with epoll, edge-triggered, and
// drains the socket until it would block on every readiness. Owned by
// UdpService; its receive thread runs ThreadFunc. An eventfd registered beside
// the socket lets Join wake the wait at once instead of after its timeout.
#pragma once

#include "network/udp_thread.h"

namespace vantor {
namespace network {

class UdpEpollThread : public UdpThread {
 public:
  UdpEpollThread();
  ~UdpEpollThread() override;

 protected:
  int OnStart() override;
  void OnStop() override;
  int ThreadFunc(void* p1, void* p2) override;
  void WakeUp() override;

 private:
  int epollfd_;  // -1 while none; set and cleared while no receive thread runs
  int wakefd_;   // eventfd, -1 while none; same
};

}  // namespace network
}  // namespace vantor
