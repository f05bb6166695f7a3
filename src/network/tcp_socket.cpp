/*
 * Implements TcpSocket's connect, send and receive paths and its state tests, most of which
 * classify the status by its position in eSocketStatus. Connect starts a non-blocking connect,
 * records the timeout and start time, sets Connecting and wakes the layer so it starts watching.
 * Send runs on the caller's thread and loops, polling for writability and sending, until every
 * byte is out, its timeout passes or an error occurs. RecvData is called by the layer's thread: it
 * drains the descriptor, reports each chunk, and ends in ClosedByServer with OnClose on end of
 * stream or in RecvError with OnError on a hard error.
 */
#include "network/tcp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/logger.h"
#include "network/tcp_layer.h"

namespace vantor {
namespace network {

namespace {
// RecvData's stack buffer, so each receive round uses this many bytes of stack.
const int kRecvChunk = 32768;
// The timeout is checked only after a poll step ends with nothing writable, so it can be overrun
// by up to one step.
const int kSendWaitMs = 20;
}  // namespace

TcpSocket::TcpSocket() : m_pLayer(nullptr), m_pTcpObserver(nullptr), m_eStatus(eSocketStatus_Idle) { Reset(); }

TcpSocket::~TcpSocket() {}

void TcpSocket::Reset() {
  m_nSocket = INVALID_SOCKET;
  m_eStatus = eSocketStatus_Idle;
  m_ullTimestamp = 0;
  m_tThrottleTick = 0;
  m_nConnectTimeout = 0;
  m_nRecvTimeout = 0;
  m_nMaxSpeed = 0;
  m_nThrottleReceived = 0;
  m_llTotalRecvBytes = 0;
  m_llTotalSendBytes = 0;
}

bool TcpSocket::IsConnected() const {
  eSocketStatus s = m_eStatus;
  return s == eSocketStatus_Connected || s == eSocketStatus_Recving || s == eSocketStatus_RecvCompleted;
}

bool TcpSocket::IsError() const {
  eSocketStatus s = m_eStatus;
  // Relies on the enum order: ConnectError(10) through RecvError(13); the timeouts (8, 9) and
  // ClosedByServer (7) do not count as errors.
  return s >= eSocketStatus_ConnectError && s <= eSocketStatus_RecvError;
}

bool TcpSocket::IsValidSocket() const {
  eSocketStatus s = m_eStatus;
  return m_nSocket > 0 && s >= eSocketStatus_Created && s <= eSocketStatus_RecvCompleted;
}

bool TcpSocket::IsOverSpeed() const {
  if (m_nMaxSpeed <= 0) return false;
  base::time::tick_t now = base::time::GetUpTimeMS();
  // No elapsed time means no rate yet, which also keeps the division below from dividing by zero.
  if (now <= m_tThrottleTick) return false;
  uint64_t elapsed = now - m_tThrottleTick;
  // Example: 30000 bytes in 200 ms gives 30000*1000/200 = 150000 B/s, over a limit of 100000.
  return m_nThrottleReceived * 1000 / elapsed > static_cast<uint64_t>(m_nMaxSpeed);
}

bool TcpSocket::SetNonBlocking(bool on) {
  socket_t s = m_nSocket;
  if (s < 0) return false;
  // Read-modify-write, so the other file status flags are kept.
  int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(s, F_SETFL, flags) == 0;
}

int TcpSocket::Connect(const std::string& ip, unsigned short port, int timeout_ms) {
  socket_t s = m_nSocket;
  if (s < 0) return eErrno_NetworkInvalidSocket;
  m_strRemoteIp = ip;
  m_usRemotePort = port;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = inet_addr(ip.c_str());
  int rc = connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  // EINPROGRESS is the normal non-blocking case; the layer reports the outcome through OnConnect.
  if (rc != 0 && errno != EINPROGRESS) {
    VLOG_ERROR("tcp socket(%d) connect(%s:%u) failed !!! errno: %d, errmsg: %s", s, ip.c_str(),
               static_cast<unsigned>(port), errno, strerror(errno));
    m_eStatus = eSocketStatus_ConnectError;
    return eErrno_NetworkConnectFailed;
  }
  m_nConnectTimeout = timeout_ms;
  m_ullTimestamp = base::time::GetUpTimeMS();
  m_eStatus = eSocketStatus_Connecting;
  // The layer may be asleep with nothing to watch: the new connect needs it.
  if (m_pLayer != nullptr) m_pLayer->Wake();
  return 0;
}

int TcpSocket::Send(const char* data, int len, int flags, int timeout_ms) {
  socket_t s = m_nSocket;
  if (s < 0) {
    VLOG_ERROR("m_nSocket is invalid !!!");
    return -1;
  }
  base::time::tick_t start = base::time::GetUpTimeMS();
  int sent = 0;
  while (sent < len) {
    // poll rather than select: the wait is the same, and a descriptor above
    // FD_SETSIZE cannot overrun a set.
    struct pollfd pfd;
    pfd.fd = s;
    pfd.events = POLLOUT;
    pfd.revents = 0;
    // start is never reset, so timeout_ms limits the whole call, retries included.
    int rc = poll(&pfd, 1, kSendWaitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      VLOG_ERROR("tcp socket(%d) poll failed !!! errno: %d, errmsg: %s", s, errno, strerror(errno));
      // A poll failure returns the partial count rather than -1; the caller can tell by comparing
      // it with len.
      return sent;
    }
    if (rc == 0) {
      if (timeout_ms > 0 && base::time::GetUpTimeMS() - start >= static_cast<base::time::tick_t>(timeout_ms)) {
        return sent;
      }
      continue;
    }
    if (pfd.revents & (POLLERR | POLLNVAL)) {
      m_eStatus = eSocketStatus_SendError;
      return -1;
    }
    // MSG_NOSIGNAL: a peer that went away must give EPIPE, not kill a process
    // that did not ignore SIGPIPE.
    ssize_t n = send(s, data + sent, static_cast<size_t>(len - sent), flags | MSG_NOSIGNAL);
    // A partial send moves the offset forward, and the rest goes in the next pass.
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    VLOG_ERROR("tcp socket(%d) send failed !!! sent: %d, errno: %d, errmsg: %s", s, sent, errno, strerror(errno));
    m_eStatus = eSocketStatus_SendError;
    return -1;
  }
  return sent;
}

void TcpSocket::RecvData() {
  char buffer[kRecvChunk];
  socket_t s = m_nSocket;
  ssize_t n;
  for (;;) {
    n = recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    // Totals are updated before the callback, so the observer already sees this chunk counted.
    m_llTotalRecvBytes += n;
    m_nThrottleReceived += static_cast<uint64_t>(n);
    // Refreshing the timestamp restarts the receive timeout.
    m_ullTimestamp = base::time::GetUpTimeMS();
    // No lifetime budget: a connection is read for as long as it lasts
    // (a session that bounds what it buffers does so per frame).
    if (m_pTcpObserver != nullptr) m_pTcpObserver->OnRecv(eErrno_Success, buffer, static_cast<int>(n));
    // The owner may have closed this socket inside the callback: nothing
    // more is read or reported then.
    if (m_pTcpObserver == nullptr || m_eStatus == eSocketStatus_Closed) return;
  }
  if (n == 0) {
    VLOG_ERROR("tcp socket(%d) recv 0, closed by server", s);
    // Set before OnClose so an observer that queries the status sees ClosedByServer.
    m_eStatus = eSocketStatus_ClosedByServer;
    if (m_pTcpObserver != nullptr) m_pTcpObserver->OnClose(true);
    return;
  }
  // Would-block ends the drain normally; errno here is still the last recv's.
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
  // Saved before logging, which may change errno.
  int err = errno;
  VLOG_ERROR("tcp socket(%d) recv %zd, notify socket error, errno: %d, errmsg: %s", s, n, err, strerror(err));
  m_eStatus = eSocketStatus_RecvError;
  if (m_pTcpObserver != nullptr) m_pTcpObserver->OnError(eErrno_NetworkRecvDataFailed, err);
}

}  // namespace network
}  // namespace vantor
