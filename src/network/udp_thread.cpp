/*
 * Binds one non-blocking IPv4 UDP socket, runs a receive thread on it and routes each received
 * datagram to a channel chosen by the sender's address. Run calls CreateServerSocket, then the
 * subclass's OnStart, then starts the thread that runs the subclass's ThreadFunc, which calls
 * RecvFrom whenever the socket is ready. Join stops that thread before it closes the socket and
 * calls OnStop. The channel table is shared by the receive thread and the callers of
 * Add/DelUdpChannel, and it is only touched under channel_mutex_.
 */
#include "network/udp_thread.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/time/timer.h"
#include "global/global.h"
#include "log/logger.h"
#include "network/udp_channel.h"

namespace vantor {
namespace network {

// An empty string gives 0. That value is the default-channel key in the table, and it is
// INADDR_ANY when used as the bind address.
unsigned long IpTextToHost(const std::string& ip) {
  if (ip.empty()) return 0;
  return ntohl(inet_addr(ip.c_str()));
}

// Converting the text here lets a key made from text compare equal to the host-order numbers that
// RecvFrom takes from recvfrom.
tagChannelKey::tagChannelKey(const std::string& ip_text, u_short p) : ip(IpTextToHost(ip_text)), port(p) {}

UdpThread::UdpThread()
    : listener_(INVALID_SOCKET), local_port_(0), truncated_last_log_ms_(0), truncated_unreported_(0) {
  memset(&my_addr_, 0, sizeof(my_addr_));
}

UdpThread::~UdpThread() {}

bool UdpThread::Run() {
  u_short port = global::UdpLocalPort;
  // A configured port of 0 means "not set", so 18000 is tried first.
  if (port == 0) port = kDefaultPort;
  if (CreateServerSocket(port) < 0) {
    VLOG_ERROR("create server socket failed !!!");
    return false;
  }
  if (OnStart() < 0) {
    VLOG_ERROR("on start failed !!!");
    return false;
  }
  if (!thread_.Start(this, &UdpThread::ThreadFunc, nullptr, nullptr)) {
    VLOG_ERROR("thread start failed !!!");
    return false;
  }
  VLOG_INFO("udp thread run ok");
  return true;
}

int UdpThread::CreateServerSocket(u_short port) {
  socket_t s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s < 0) {
    VLOG_ERROR("create socket failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
    return -1;
  }

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  // Reconverted to network order for sockaddr_in. An empty UdpLocalIP binds every local address.
  addr.sin_addr.s_addr = htonl(static_cast<uint32_t>(IpTextToHost(global::UdpLocalIP.Get())));
  bool bound = false;
  // Tries consecutive ports upwards from the one given. Starting at 18000, ports 18000..18999 are
  // tried. Starting at 65000, only 65000..65535 are tried, because the loop stops past 65535. On
  // failure, errno reflects the last bind.
  for (int i = 0; i < kMaxBindAttempts; ++i) {
    uint32_t candidate = static_cast<uint32_t>(port) + static_cast<uint32_t>(i);
    if (candidate > 65535) break;
    addr.sin_port = htons(static_cast<u_short>(candidate));
    if (bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
      bound = true;
      break;
    }
  }
  if (!bound) {
    VLOG_ERROR("socket(%d) bind failed !!! errno: %d, errmsg: %s", s, errno, strerror(errno));
    close(s);
    return -1;
  }
  // These values are written only once a bind has succeeded.
  my_addr_ = addr;
  local_port_ = ntohs(addr.sin_port);
  // Every later report of the node's UDP port (tracker, punch server) must
  // carry the port actually bound, not the one asked for.
  global::UdpLocalPort = local_port_.load();

  // The reuse options come only after the bind, so they never let a second
  // process (the download child) share the port this one bound.
  int rcvbuf = 4194304;
  int sndbuf = 1048576;
  int on = 1;
  int ret = setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  if (ret != 0) {
    VLOG_ERROR("socket(%d) setsockopt(SO_RCVBUF) failed !!! ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
    close(s);
    return -1;
  }
  ret = setsockopt(s, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  if (ret != 0) {
    VLOG_ERROR("socket(%d) setsockopt(SO_SNDBUF) failed !!! ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
    close(s);
    return -1;
  }
  ret = setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (ret != 0) {
    VLOG_ERROR("socket(%d) setsockopt(SO_REUSEADDR) failed !!! ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
    close(s);
    return -1;
  }
  ret = setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  if (ret != 0) {
    VLOG_ERROR("socket(%d) setsockopt(SO_REUSEPORT) failed !!! ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
    close(s);
    return -1;
  }
  // RecvFrom reads until EAGAIN, so the socket must not block. A blocking read would stall the
  // receive thread after the last queued datagram.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0 || fcntl(s, F_SETFL, flags | O_NONBLOCK) < 0) {
    VLOG_ERROR("socket(%d) set non blocking failed !!! errno: %d, errmsg: %s", s, errno, strerror(errno));
    close(s);
    return -1;
  }
  // listener_ is published only after every step succeeds, so OnStart and the senders never see a
  // half-set-up socket.
  listener_ = s;
  return 0;
}

// Looks for an exact (ip, port) match first and falls back to the (0, 0) default entry. The lock
// covers only the lookup, and the callback runs after the lock is released.
IUdpChannel* UdpThread::FindChannel(unsigned long ip, u_short port) {
  base::thread::Locker lock(channel_mutex_);
  auto it = udp_channel_.find(tagChannelKey(ip, port));
  if (it != udp_channel_.end()) return it->second;
  it = udp_channel_.find(tagChannelKey(0, 0));
  if (it != udp_channel_.end()) return it->second;
  VLOG_INFO("default udp channel is nullptr !!!");
  return nullptr;
}

void UdpThread::ReportTruncated(const char* ip, u_short port, ssize_t length) {
  // Every truncated datagram is counted, including the ones whose log line is held back.
  ++truncated_unreported_;
  uint64_t now = base::time::GetUpTimeMS();
  // A last time of 0 means nothing has been logged yet. Example: one log line at 5000 ms, three
  // suppressed at 5200, 5400 and 5600, then one at 6100 that logs with a count of 4, which
  // includes itself.
  if (truncated_last_log_ms_ != 0 && now - truncated_last_log_ms_ < 1000) return;
  VLOG_WARN("udp datagram truncated !!! from: %s:%u, length: %zd, delivered: %d, truncated since last report: %u",
            ip, static_cast<unsigned>(port), length, kRecvBufferSize, truncated_unreported_);
  // Storing 1 when the clock reads 0 keeps 0 reserved for "never logged".
  truncated_last_log_ms_ = now != 0 ? now : 1;
  truncated_unreported_ = 0;
}

void UdpThread::RecvFrom(socket_t s) {
  char buffer[kRecvBufferSize];
  for (;;) {
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    // MSG_TRUNC makes the result the datagram's real length, so a cut one
    // can be told apart from one of exactly 4096 bytes.
    ssize_t received =
        recvfrom(s, buffer, sizeof(buffer), MSG_TRUNC, reinterpret_cast<struct sockaddr*>(&from), &fromlen);
    if (received < 0) {
      // An interrupted read is retried. EAGAIN means the queue is drained, which ends this
      // readiness.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        VLOG_ERROR("recvfrom(%d) error !!! received: %zd, errno: %d, errmsg: %s", s, received, errno,
                   strerror(errno));
      }
      return;
    }
    // An empty datagram carries nothing for any owner; it is consumed and
    // draining goes on, since stopping here would leave the rest of the queue
    // unread until the next arrival.
    if (received == 0) continue;

    unsigned long ip = ntohl(from.sin_addr.s_addr);
    u_short port = ntohs(from.sin_port);
    char ip_text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &from.sin_addr, ip_text, sizeof(ip_text));
    int len = static_cast<int>(received);
    // Example: a 6000-byte datagram returns 6000, is reported, and its channel receives only the
    // first 4096 bytes.
    if (received > kRecvBufferSize) {
      ReportTruncated(ip_text, port, received);
      len = kRecvBufferSize;
    }

    IUdpChannel* channel = FindChannel(ip, port);
    if (channel == nullptr) {
      VLOG_ERROR("udp_channel_[%s:%u] is nullptr !!!", ip_text, static_cast<unsigned>(port));
      // A datagram with no matching or default channel is dropped, and draining goes on.
      continue;
    }
    channel->OnRecvFrom(s, buffer, len, std::string(ip_text), port);
  }
}

void UdpThread::Join() {
  VLOG_INFO("udp thread join");
  // Ends a pending wait so the receive thread can notice the stop sooner than its wait timeout.
  WakeUp();
  thread_.Join(INFINITE);
  // The socket is closed only after the receive thread has ended, so RecvFrom never reads a closed
  // descriptor. exchange also makes a second Join skip the close and lets senders see
  // INVALID_SOCKET.
  socket_t s = listener_.exchange(INVALID_SOCKET);
  if (s != INVALID_SOCKET) {
    shutdown(s, SHUT_RDWR);
    close(s);
  }
  {
    base::thread::Locker lock(channel_mutex_);
    // After this, datagrams can no longer reach channels that their owners may already have
    // destroyed.
    udp_channel_.clear();
  }
  OnStop();
  VLOG_INFO("udp thread join ok");
}

void UdpThread::AddUdpChannel(const std::string& ip, u_short port, IUdpChannel* channel) {
  base::thread::Locker lock(channel_mutex_);
  // operator[] overwrites any channel already registered under the same key.
  udp_channel_[tagChannelKey(ip, port)] = channel;
}

void UdpThread::DelUdpChannel(IUdpChannel* channel) {
  base::thread::Locker lock(channel_mutex_);
  // One channel may be registered under several keys, so the whole table is scanned. erase returns
  // the next iterator, which keeps the walk valid.
  for (auto it = udp_channel_.begin(); it != udp_channel_.end();) {
    if (it->second == channel) {
      it = udp_channel_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace network
}  // namespace vantor
