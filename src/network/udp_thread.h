// UdpThread: owns the process's one UDP socket, its receive thread and the
// channel table that routes each received datagram to the channel of its
// sender's address, or else to the default channel. Abstract: the waiting
// mechanism comes from the subclass (UdpEpollThread). Owned by UdpService.
//
// Run and Join are called by the process entry (main thread). The table
// operations and GetLocalPort/GetUdpSocket are safe from any thread. Channel
// callbacks run on the receive thread, never under channel_mutex_.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>

#include "base/thread/mutex.h"
#include "base/thread/thread.h"
#include "base/types.h"

namespace vantor {
namespace network {

class IUdpChannel;

// Key of the channel table. (0, 0) is the default channel.
struct tagChannelKey {
  unsigned long ip;  // IPv4, host byte order
  u_short port;      // host byte order

  tagChannelKey() : ip(0), port(0) {}
  tagChannelKey(unsigned long i, u_short p) : ip(i), port(p) {}
  tagChannelKey(const std::string& ip_text, u_short p);
  bool operator<(const tagChannelKey& other) const {
    return ip != other.ip ? ip < other.ip : port < other.port;
  }
};

// Dotted text to a host-order IPv4 number; "" gives 0.
unsigned long IpTextToHost(const std::string& ip);

class UdpThread {
 public:
  // Bound on the size of one received datagram; longer ones arrive cut.
  static const int kRecvBufferSize = 4096;
  // Ports tried upwards from the configured one before giving up.
  static const int kMaxBindAttempts = 1000;
  static const u_short kDefaultPort = 18000;

  UdpThread();
  virtual ~UdpThread();
  UdpThread(const UdpThread&) = delete;
  UdpThread& operator=(const UdpThread&) = delete;

  // Binds the socket (writing the bound port back to UdpLocalPort) and starts
  // the receive thread. False, with the reason logged, when any step fails.
  bool Run();
  // Stops the receive thread, closes the socket and forgets every channel.
  void Join();

  void AddUdpChannel(const std::string& ip, u_short port, IUdpChannel* channel);
  void DelUdpChannel(IUdpChannel* channel);
  u_short GetLocalPort() const { return local_port_; }
  socket_t GetUdpSocket() const { return listener_; }

 protected:
  virtual int OnStart() = 0;
  virtual void OnStop() = 0;
  virtual int ThreadFunc(void* p1, void* p2) = 0;
  // Wakes a receive thread that is waiting, so that Join need not wait out a
  // whole wait period. Any thread.
  virtual void WakeUp() {}

  int CreateServerSocket(u_short port);
  // Reads every queued datagram of s (edge-triggered readiness) and hands each
  // to its channel. Receive thread only.
  void RecvFrom(socket_t s);
  IUdpChannel* FindChannel(unsigned long ip, u_short port);
  void ReportTruncated(const char* ip, u_short port, ssize_t length);

  base::thread::ThreadT<UdpThread> thread_;
  std::atomic<socket_t> listener_;  // -1 while none; read by sending threads
  std::atomic<u_short> local_port_;  // 0 before binding
  struct sockaddr_in my_addr_;
  std::map<tagChannelKey, IUdpChannel*> udp_channel_;  // guarded by channel_mutex_; not owning
  base::thread::Mutex channel_mutex_;

  // Oversize datagrams are reported at most once a second with a count, so a
  // flood of them cannot turn into a flood of log lines. Receive thread only.
  uint64_t truncated_last_log_ms_;
  uint32_t truncated_unreported_;
};

}  // namespace network
}  // namespace vantor
