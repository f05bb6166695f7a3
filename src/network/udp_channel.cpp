#include "network/udp_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "log/logger.h"

namespace vantor {
namespace network {

int IUdpChannel::GetAndSetSocketTtl(socket_t s, int ttl, int& old) {
  int rc = 0;
  old = 0;
  socklen_t optlen = sizeof(old);
  if (getsockopt(s, IPPROTO_IP, IP_TTL, &old, &optlen) != 0) {
    VLOG_ERROR("get socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, -1, errno,
               strerror(errno));
    old = 0;
    rc = -1;
  }
  int ret = SetSocketTtl(s, ttl);
  if (ret != 0) {
    VLOG_ERROR("set socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
  }
  return rc;
}

int IUdpChannel::SetSocketTtl(socket_t s, int ttl) { return setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)); }

int IUdpChannel::SendDatagram(const char* data, int len, const std::string& ip, u_short port, int ttl, int flags) {
  socket_t s = UdpService::GetInstance()->GetUdpSocket();
  if (s < 0) {
    VLOG_ERROR("invalid socket !!! fd: %d", s);
    return -1;
  }
  int old_ttl = 0;
  if (ttl > 0) GetAndSetSocketTtl(s, ttl, old_ttl);

  struct sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr(ip.c_str());
  ssize_t sent;
  do {
    sent = sendto(s, data, static_cast<size_t>(len < 0 ? 0 : len), flags, reinterpret_cast<struct sockaddr*>(&to),
                  sizeof(to));
  } while (sent < 0 && (errno == EAGAIN || errno == EINTR));

  if (ttl > 0) {
    // A time-to-live of 0 would keep every later datagram on this host; 255
    // is what a socket that never had one set behaves like.
    int saved_errno = errno;
    if (SetSocketTtl(s, old_ttl != 0 ? old_ttl : 255) != 0) {
      VLOG_ERROR("set socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, -1, errno,
                 strerror(errno));
    }
    errno = saved_errno;
  }
  return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace network
}  // namespace vantor
