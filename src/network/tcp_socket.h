// TcpSocket: one non-blocking outgoing IPv4 TCP connection with its state.
// Created, watched and deleted by TcpLayer (which owns it); its owner reaches
// it only through a TcpLink. Connect and Send run on the owner's thread, Send
// synchronously; the receive path and the timeouts run on the layer's thread
// under the layer's mutex. State, descriptor and byte totals are atomics
// because the owner's thread queries them while the layer's thread moves them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/time/timer.h"
#include "base/types.h"
#include "network/tcp_observer.h"

namespace vantor {
namespace network {

class TcpLayer;

class TcpSocket {
 public:
  TcpSocket();
  ~TcpSocket();
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Starts a non-blocking connect. 0 when under way (the outcome arrives as
  // OnConnect: 0 connected, 4357 refused or reset, 4358 timed out), 4353
  // without descriptor, 4357 when it failed at once.
  // timeout_ms <= 0: no connect timeout.
  int Connect(const std::string& ip, unsigned short port, int timeout_ms);
  // Sends all of data, waiting for writability in 20 ms steps. Returns the
  // total, the bytes sent so far when timeout_ms (> 0) passed, or -1 on an
  // error. timeout_ms <= 0 waits without limit. Blocks the caller.
  int Send(const char* data, int len, int flags, int timeout_ms);
  bool SetNonBlocking(bool on);

  void SetRecvTimeout(int ms) { m_nRecvTimeout = ms; }
  void SetMaxSpeed(int bytes_per_second) { m_nMaxSpeed = bytes_per_second; }
  bool IsOverSpeed() const;

  int64_t GetSendBytes() const { return m_llTotalSendBytes; }
  int64_t GetRecvBytes() const { return m_llTotalRecvBytes; }

  eSocketStatus GetStatus() const { return m_eStatus; }
  bool IsConnected() const;
  bool IsConnecting() const { return m_eStatus == eSocketStatus_Connecting; }
  bool IsClosed() const { return m_eStatus == eSocketStatus_Closed; }
  bool IsCloseByServer() const { return m_eStatus == eSocketStatus_ClosedByServer; }
  bool IsError() const;
  bool IsValidSocket() const;
  socket_t GetSocket() const { return m_nSocket; }
  const std::string& GetRemoteIp() const { return m_strRemoteIp; }
  unsigned short GetRemotePort() const { return m_usRemotePort; }

 private:
  friend class TcpLayer;

  // Back to the just-constructed values (descriptor -1, Idle, counters 0).
  void Reset();
  // Reads until the socket would block, reporting each chunk; the layer's
  // thread, under its mutex.
  void RecvData();
  void SetStatus(eSocketStatus status) { m_eStatus = status; }

  TcpLayer* m_pLayer;  // set by the layer at creation; woken when a connect starts
  TcpObserver* m_pTcpObserver;  // null once closed; layer thread and CloseTcpSocket, under the layer mutex
  std::atomic<socket_t> m_nSocket;
  base::time::tick_t m_ullTimestamp;  // connect start, then last receive
  std::atomic<int64_t> m_llTotalRecvBytes;
  std::atomic<int64_t> m_llTotalSendBytes;
  base::time::tick_t m_tThrottleTick;
  int m_nConnectTimeout;
  int m_nRecvTimeout;
  int m_nMaxSpeed;
  uint64_t m_nThrottleReceived;  // bytes since m_tThrottleTick, for the speed limit
  std::string m_strRemoteIp;
  unsigned short m_usRemotePort;
  // Published last by Connect, so the layer's thread that reads it sees the
  // timeout and start time written before it.
  std::atomic<eSocketStatus> m_eStatus;
};

}  // namespace network
}  // namespace vantor
