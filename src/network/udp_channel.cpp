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
  old = 0;
  socklen_t optlen = sizeof(old);
  int ret = getsockopt(s, IPPROTO_IP, IP_TTL, &old, &optlen);
  if (ret != 0) {
    VLOG_ERROR("get socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
    old = 0;
    return -1;
  }
  ret = SetSocketTtl(s, ttl);
  if (ret != 0) {
    VLOG_ERROR("set socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, ret, errno,
               strerror(errno));
  }
  return ret;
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
    // A value read as 0, or not read at all, cannot be put back (0 would
    // keep every later datagram on this host): the maximum is restored.
    int saved_errno = errno;
    int ret = SetSocketTtl(s, old_ttl != 0 ? old_ttl : 255);
    if (ret != 0) {
      VLOG_ERROR("set socket ttl opt failed !!! fd: %d, ret: %d, errno: %d, errmsg: %s", s, ret, errno,
                 strerror(errno));
    }
    errno = saved_errno;
  }
  return sent < 0 ? -1 : static_cast<int>(sent);
}

}  // namespace network
}  // namespace vantor
