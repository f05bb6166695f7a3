// TcpObserver: the events a TcpSocket reports to its owner, and the socket
// states and error codes they carry. Implemented by TcpLink. Every call comes
// from the TCP layer's thread while the layer's recursive mutex is held, so an
// observer may create or close sockets (its own included) from inside it.
#pragma once

namespace vantor {
namespace network {

enum eSocketStatus {
  eSocketStatus_Idle = 0,
  eSocketStatus_Created = 1,
  eSocketStatus_Connecting = 2,
  eSocketStatus_Connected = 3,
  eSocketStatus_Recving = 4,
  eSocketStatus_RecvCompleted = 5,  // not entered: a connection has no lifetime receive budget
  eSocketStatus_Closed = 6,
  eSocketStatus_ClosedByServer = 7,
  eSocketStatus_ConnectTimeout = 8,
  eSocketStatus_RecvTimeout = 9,
  eSocketStatus_ConnectError = 10,
  eSocketStatus_SelectError = 11,
  eSocketStatus_SendError = 12,
  eSocketStatus_RecvError = 13,
};

enum eErrno {
  eErrno_Success = 0,
  eErrno_ThreadCreateSocketFiled = 4096,
  eErrno_ThreadInvalidParam = 4108,
  eErrno_NetworkCreateSocketFiled = 4352,
  eErrno_NetworkInvalidSocket = 4353,
  eErrno_NetworkConnectFailed = 4357,
  eErrno_NetworkConnectTimeout = 4358,
  eErrno_NetworkRecvDataFailed = 4360,
  eErrno_NetworkRecvDataTimeout = 4361,
  eErrno_NetworkUnknownError = 4365,
  eErrno_PubliclibEnd = 65536,
};

class TcpObserver {
 public:
  virtual void OnConnect(int err) = 0;
  virtual void OnRecv(int err, const char* data, int len) = 0;
  virtual void OnError(int err, int sys_errno) = 0;
  virtual void OnClose(bool closed_by_server) = 0;
  virtual ~TcpObserver() {}
};

}  // namespace network
}  // namespace vantor
