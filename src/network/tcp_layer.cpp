#include "network/tcp_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "log/logger.h"

namespace vantor {
namespace network {

namespace {
// Round spacing while a socket is throttled by its speed limit.
const int kRoundMs = 10;
// Longest single wait while sockets exist: a bound, not a schedule.
const int kMaxWaitMs = 1000;

bool Contains(const std::list<TcpSocket*>& list, TcpSocket* socket) {
  return std::find(list.begin(), list.end(), socket) != list.end();
}
}  // namespace

TcpLayer::TcpLayer() : close_generation_(0), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (wake_fd_ < 0) VLOG_ERROR("eventfd failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
}

TcpLayer::~TcpLayer() {
  // Singletons die at process exit; a thread still running then would touch
  // a destroyed object.
  if (thread_.GetThreadID() != 0) Join();
  DeleteAllSockets();
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool TcpLayer::Run() {
  stopping_ = false;
  rounds_ = 0;
  return thread_.Start(this, &TcpLayer::ThreadFunc, nullptr, nullptr);
}

void TcpLayer::Join() {
  // Our own flag first, then the wake-up: the thread may be inside select,
  // which the thread's event does not reach.
  stopping_ = true;
  Wake();
  thread_.Join(INFINITE);
}

void TcpLayer::Wake() {
  thread_.Signal();
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof(one));
  (void)n;  // EAGAIN: the counter is already set, the wake-up is pending
}

void TcpLayer::DrainWake() {
  if (wake_fd_ < 0) return;
  uint64_t value = 0;
  ssize_t n = read(wake_fd_, &value, sizeof(value));
  (void)n;
}

TcpSocket* TcpLayer::CreateTcpSocket(TcpObserver* observer) {
  socket_t s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s <= 0) {
    // A descriptor 0 is refused as well (descriptors here must be positive);
    // it is left open on purpose so that the next socket gets another number.
    VLOG_ERROR("create tcp socket failed !!! errno: %d, errmsg: %s", errno, strerror(errno));
    return nullptr;
  }
  TcpSocket* socket = new (std::nothrow) TcpSocket();
  if (socket == nullptr) {
    VLOG_ERROR("create tcp socket failed !!! new return null");
    close(s);
    return nullptr;
  }
  socket->m_nSocket = s;
  if (!socket->SetNonBlocking(true)) {
    VLOG_ERROR("create tcp socket failed !!! set non-blocking failed !!!");
    close(s);
    delete socket;
    return nullptr;
  }
  socket->m_pTcpObserver = observer;
  socket->m_pLayer = this;
  socket->m_eStatus = eSocketStatus_Created;
  {
    base::thread::Locker lock(m_socketMutex);
    m_lsAddSocketObj.push_back(socket);
  }
  VLOG_INFO("create tcp socket ok, fd: %d", s);
  Wake();
  return socket;
}

void TcpLayer::CloseTcpSocket(TcpSocket* socket) {
  if (socket == nullptr) return;
  base::thread::Locker lock(m_socketMutex);
  if (!Contains(m_lsSocketObj, socket) && !Contains(m_lsAddSocketObj, socket)) {
    VLOG_INFO("close tcp socket(%d)", -1);
    return;
  }
  socket_t s = socket->m_nSocket;
  VLOG_INFO("close tcp socket(%d)", s);
  if (s != INVALID_SOCKET) {
    shutdown(s, SHUT_RDWR);
    close(s);
  }
  socket->Reset();
  socket->m_pTcpObserver = nullptr;
  socket->m_eStatus = eSocketStatus_Closed;
  ++close_generation_;
  Wake();
}

void TcpLayer::MergeSockets() {
  base::thread::Locker lock(m_socketMutex);
  for (TcpSocket* socket : m_lsAddSocketObj) {
    if (!Contains(m_lsSocketObj, socket)) m_lsSocketObj.push_back(socket);
  }
  m_lsAddSocketObj.clear();
}

int TcpLayer::PrepareFdSets(fd_set* rset, fd_set* wset, fd_set* eset, uint64_t* generation, int* wait_ms) {
  FD_ZERO(rset);
  FD_ZERO(wset);
  FD_ZERO(eset);
  int maxfd = 0;
  base::thread::Locker lock(m_socketMutex);
  *generation = close_generation_;
  // With no socket at all nothing can come due: wait for a wake-up.
  *wait_ms = m_lsSocketObj.empty() ? -1 : kMaxWaitMs;
  const base::time::tick_t now = base::time::GetUpTimeMS();
  // Shortens the wait to the moment since + timeout_ms (at least 1 ms).
  auto due_at = [&](base::time::tick_t since, int timeout_ms) {
    base::time::tick_t due = since + static_cast<base::time::tick_t>(timeout_ms);
    int left = due > now ? static_cast<int>(std::min<base::time::tick_t>(due - now, kMaxWaitMs)) : 1;
    if (*wait_ms < 0 || left < *wait_ms) *wait_ms = left;
  };
  for (TcpSocket* socket : m_lsSocketObj) {
    socket_t s = socket->m_nSocket;
    if (s < 0) continue;
    if (s >= FD_SETSIZE) {
      // select cannot watch it; writing it into a set would overrun memory.
      VLOG_ERROR("tcp socket(%d) above FD_SETSIZE %d, not watched !!!", s, FD_SETSIZE);
      continue;
    }
    eSocketStatus status = socket->m_eStatus;
    if (status == eSocketStatus_Connecting) {
      if (socket->m_nConnectTimeout > 0) due_at(socket->m_ullTimestamp, socket->m_nConnectTimeout);
      FD_SET(s, wset);
    } else if (status == eSocketStatus_Connected || status == eSocketStatus_Recving) {
      if (status == eSocketStatus_Recving && socket->m_nRecvTimeout > 0 && socket->m_ullTimestamp != 0) {
        due_at(socket->m_ullTimestamp, socket->m_nRecvTimeout);
      }
      if (socket->IsOverSpeed()) {
        // Not read this round: look again when the rate may have dropped.
        due_at(now, kRoundMs);
        continue;
      }
      FD_SET(s, rset);
      FD_SET(s, eset);
    } else {
      continue;
    }
    maxfd = std::max(maxfd, static_cast<int>(s));
  }
  return maxfd;
}

// Observer calls below run with m_socketMutex held (it is recursive): an
// observer may create or close sockets from inside its callback, and a close
// from another thread waits until the callback in progress has returned.
void TcpLayer::HandleEvents(fd_set* rset, fd_set* wset, fd_set* eset) {
  base::thread::Locker lock(m_socketMutex);
  for (TcpSocket* socket : m_lsSocketObj) {
    if (socket->m_eStatus == eSocketStatus_Closed) continue;
    socket_t s = socket->m_nSocket;
    if (s < 0 || s >= FD_SETSIZE) continue;
    if (FD_ISSET(s, eset)) {
      int err = 0;
      socklen_t len = sizeof(err);
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
      socket->m_eStatus = eSocketStatus_SelectError;
      if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnError(eErrno_NetworkConnectFailed, err);
    } else if (socket->m_eStatus == eSocketStatus_Connecting && FD_ISSET(s, wset)) {
      // A connect ends in writability whether it succeeded or not; the
      // socket's pending error tells which. A refused or reset connect is a
      // failed connect for its owner, not a connection that broke later.
      int err = 0;
      socklen_t len = sizeof(err);
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        VLOG_INFO("tcp socket(%d) connect(%s:%u) failed, errno: %d, errmsg: %s", s, socket->m_strRemoteIp.c_str(),
                  static_cast<unsigned>(socket->m_usRemotePort), err, strerror(err));
        socket->m_eStatus = eSocketStatus_ConnectError;
        if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnConnect(eErrno_NetworkConnectFailed);
        continue;
      }
      socket->m_eStatus = eSocketStatus_Connected;
      socket->m_tThrottleTick = base::time::GetUpTimeMS();
      if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnConnect(eErrno_Success);
    } else if (FD_ISSET(s, rset)) {
      socket->RecvData();
    }
  }
}

void TcpLayer::HandleSelectError(int sys_errno) {
  base::thread::Locker lock(m_socketMutex);
  for (TcpSocket* socket : m_lsSocketObj) {
    // The sets are undefined after a failed select; the sockets that were put
    // in the exception set are the connected ones.
    eSocketStatus status = socket->m_eStatus;
    if (status != eSocketStatus_Connected && status != eSocketStatus_Recving) continue;
    socket_t s = socket->m_nSocket;
    if (s < 0 || s >= FD_SETSIZE) continue;
    socket->m_eStatus = eSocketStatus_SelectError;
    if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnError(eErrno_NetworkUnknownError, sys_errno);
  }
}

void TcpLayer::HandleTimeouts() {
  base::thread::Locker lock(m_socketMutex);
  base::time::tick_t now = base::time::GetUpTimeMS();
  for (TcpSocket* socket : m_lsSocketObj) {
    eSocketStatus status = socket->m_eStatus;
    if (status == eSocketStatus_Closed) continue;
    if (status == eSocketStatus_Connecting && socket->m_nConnectTimeout > 0 &&
        now - socket->m_ullTimestamp >= static_cast<base::time::tick_t>(socket->m_nConnectTimeout)) {
      socket->m_eStatus = eSocketStatus_Idle;
      if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnConnect(eErrno_NetworkConnectTimeout);
    } else if (status == eSocketStatus_Recving && socket->m_nRecvTimeout > 0 && socket->m_ullTimestamp != 0 &&
               now - socket->m_ullTimestamp >= static_cast<base::time::tick_t>(socket->m_nRecvTimeout)) {
      socket->m_eStatus = eSocketStatus_Idle;
      if (socket->m_pTcpObserver != nullptr) socket->m_pTcpObserver->OnRecv(eErrno_NetworkRecvDataTimeout, nullptr, 0);
    }
  }
}

bool TcpLayer::ClosedSince(uint64_t generation) {
  base::thread::Locker lock(m_socketMutex);
  return close_generation_ != generation;
}

void TcpLayer::DeleteClosedSockets() {
  base::thread::Locker lock(m_socketMutex);
  for (auto it = m_lsSocketObj.begin(); it != m_lsSocketObj.end();) {
    if ((*it)->m_eStatus == eSocketStatus_Closed) {
      delete *it;
      it = m_lsSocketObj.erase(it);
    } else {
      ++it;
    }
  }
}

void TcpLayer::DeleteAllSockets() {
  base::thread::Locker lock(m_socketMutex);
  for (std::list<TcpSocket*>* list : {&m_lsSocketObj, &m_lsAddSocketObj}) {
    for (TcpSocket* socket : *list) {
      if (socket->m_nSocket != INVALID_SOCKET) close(socket->m_nSocket);
      delete socket;
    }
    list->clear();
  }
}

int TcpLayer::ThreadFunc(void*, void*) {
  VLOG_INFO("TcpLayer ThreadProc() is running");
  fd_set rset, wset, eset;
  while (!thread_.IsStop() && !stopping_) {
    ++rounds_;
    MergeSockets();
    uint64_t generation = 0;
    int wait_ms = -1;
    int maxfd = PrepareFdSets(&rset, &wset, &eset, &generation, &wait_ms);
    if (wake_fd_ >= 0) {
      FD_SET(wake_fd_, &rset);
      maxfd = std::max(maxfd, wake_fd_);
    } else if (wait_ms < 0 || wait_ms > kRoundMs) {
      // Without the wake-up descriptor only rounds notice new work.
      wait_ms = kRoundMs;
    }
    struct timeval tv;
    tv.tv_sec = wait_ms / 1000;
    tv.tv_usec = (wait_ms % 1000) * 1000;
    int rc = select(maxfd + 1, &rset, &wset, &eset, wait_ms < 0 ? nullptr : &tv);
    if (rc > 0) {
      if (wake_fd_ >= 0 && FD_ISSET(wake_fd_, &rset)) DrainWake();
      HandleEvents(&rset, &wset, &eset);
    } else if (rc < 0) {
      // A signal landing on this thread (the daemon's own SIGTERM among them)
      // says nothing about the sockets: run the round again.
      int err = errno;
      // An owner that closed its socket on another thread while select
      // waited leaves a closed descriptor in the sets (EBADF): that is not a
      // failure of the other sockets either.
      if (err != EINTR && !(err == EBADF && ClosedSince(generation))) {
        VLOG_ERROR("select failed !!! errno: %d, errmsg: %s", err, strerror(err));
        HandleSelectError(err);
      }
    }
    HandleTimeouts();
    DeleteClosedSockets();
  }
  VLOG_INFO("TcpLayer ThreadProc() break !!!");
  // Sockets given back are deleted; the ones their owners still hold stay
  // listed, so that the owner's later Close finds them and closes the
  // descriptor instead of touching freed memory.
  DeleteClosedSockets();
  VLOG_INFO("TcpLayer ThreadProc() is exit !!!");
  return 0;
}

}  // namespace network
}  // namespace vantor
