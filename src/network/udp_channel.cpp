#include "network/udp_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>

#include "log/logger.h"

namespace vantor {
namespace network {

namespace {

std::atomic<IUdpChannel::SendmmsgFn> g_sendmmsg{nullptr};
// Set once the kernel says it has no sendmmsg: every later batch goes one
// sendto each without asking again.
std::atomic<bool> g_no_sendmmsg{false};

int SystemSendmmsg(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags) {
  return sendmmsg(fd, msgs, vlen, flags);
}

// Datagrams handed to one sendmmsg call at most.
constexpr int kBatchChunk = 64;

// One datagram by sendto, retried while the socket is busy or interrupted,
// like every other send of this socket.
bool SendOne(socket_t s, const struct iovec& d, const sockaddr_in& to, int flags) {
  ssize_t sent;
  do {
    sent = sendto(s, d.iov_base, d.iov_len, flags, reinterpret_cast<const struct sockaddr*>(&to), sizeof(to));
  } while (sent < 0 && (errno == EAGAIN || errno == EINTR));
  if (sent < 0) {
    VLOG_ERROR("sendto failed !!! fd: %d, len: %zu, errno: %d, errmsg: %s", s, d.iov_len, errno, strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

void IUdpChannel::SetSendmmsgForTesting(SendmmsgFn fn) {
  g_sendmmsg.store(fn, std::memory_order_relaxed);
  g_no_sendmmsg.store(false, std::memory_order_relaxed);
}

int IUdpChannel::SendBatch(socket_t s, const struct iovec* dgrams, int count, const sockaddr_in& to, int flags) {
  if (s < 0) {
    VLOG_ERROR("invalid socket !!! fd: %d", s);
    return -1;
  }
  if (count < 0 || (count > 0 && dgrams == nullptr)) return -1;
  flags |= MSG_NOSIGNAL;
  SendmmsgFn send_many = g_sendmmsg.load(std::memory_order_relaxed);
  if (send_many == nullptr) send_many = SystemSendmmsg;

  struct mmsghdr msgs[kBatchChunk];
  int sent = 0;
  int next = 0;
  // Once the kernel refuses sendmmsg itself (no such call, or arguments it
  // rejects), the rest of the batch goes one sendto each.
  bool batched = !g_no_sendmmsg.load(std::memory_order_relaxed);
  while (next < count) {
    if (!batched) {
      if (SendOne(s, dgrams[next], to, flags)) ++sent;
      ++next;
      continue;
    }
    const int chunk = count - next < kBatchChunk ? count - next : kBatchChunk;
    memset(msgs, 0, sizeof(msgs[0]) * static_cast<size_t>(chunk));
    for (int i = 0; i < chunk; ++i) {
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      msgs[i].msg_hdr.msg_namelen = sizeof(to);
      msgs[i].msg_hdr.msg_iov = const_cast<struct iovec*>(&dgrams[next + i]);
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = send_many(s, msgs, static_cast<unsigned int>(chunk), flags);
    if (n > 0) {
      // A short count leaves the rest for the next call.
      if (n > chunk) n = chunk;
      sent += n;
      next += n;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0 && errno == ENOSYS) {
      if (!g_no_sendmmsg.exchange(true, std::memory_order_relaxed))
        VLOG_ERROR("sendmmsg failed !!! errno: %d, errmsg: %s; datagrams go one sendto each", errno, strerror(errno));
      batched = false;
      continue;
    }
    if (n < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
      VLOG_ERROR("sendmmsg failed !!! fd: %d, errno: %d, errmsg: %s; this batch goes one sendto each", s, errno,
                 strerror(errno));
      batched = false;
      continue;
    }
    // The first datagram of the chunk was refused: sendto reports it and the
    // rest are tried in a batch again.
    if (SendOne(s, dgrams[next], to, flags)) ++sent;
    ++next;
  }
  return sent;
}

int IUdpChannel::SendBatchTo(const struct iovec* dgrams, int count, const sockaddr_in& to, int flags) {
  return SendBatch(UdpService::GetInstance()->GetUdpSocket(), dgrams, count, to, flags);
}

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
