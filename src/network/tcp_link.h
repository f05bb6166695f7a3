// TcpLink<T>: a component's handle on one outgoing TCP connection. It creates
// its TcpSocket in the TcpLayer with itself as observer and forwards the
// layer's events to member functions of its owner T, each receiving the link
// itself (untyped) first. The owner holds the link as a member.
//
// Create, Connect, Send and Close are called by the owner on its own thread,
// or from inside the link's callbacks; not from two threads at once. Callbacks
// run on the TCP layer's thread while the layer's recursive mutex is held:
// they copy what they need and post a task to the owner's thread. Closing the
// link inside its own callback is safe; no further callback reaches it. Send
// blocks the calling thread up to its timeout. The destructor closes the link.
#pragma once

#include <string>

#include "network/tcp_layer.h"
#include "network/tcp_observer.h"
#include "network/tcp_socket.h"

namespace vantor {
namespace network {

template <typename T>
class TcpLink : public TcpObserver {
 public:
  typedef void (T::*OnConnectFunc)(void* link, int err);
  typedef void (T::*OnRecvFunc)(void* link, int err, const char* data, int len);
  typedef void (T::*OnErrorFunc)(void* link, int err, int sys_errno);
  typedef void (T::*OnCloseFunc)(void* link, bool closed_by_server);

  // user is kept for the owner's convenience only; the link never reads it.
  explicit TcpLink(T* object, void* user = nullptr)
      : m_pTcpSocket(nullptr),
        m_pObject(object),
        m_pUser(user),
        m_pfnOnConnect(nullptr),
        m_pfnOnRecv(nullptr),
        m_pfnOnError(nullptr),
        m_pfnOnClose(nullptr) {}
  ~TcpLink() override { Close(); }
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  void SetCallback(OnConnectFunc on_connect, OnRecvFunc on_recv, OnErrorFunc on_error, OnCloseFunc on_close) {
    m_pfnOnConnect = on_connect;
    m_pfnOnRecv = on_recv;
    m_pfnOnError = on_error;
    m_pfnOnClose = on_close;
  }

  // Closes any previous socket and takes a new one; false when none could be
  // created.
  bool Create() {
    Close();
    m_pTcpSocket = TcpLayer::GetInstance()->CreateTcpSocket(this);
    return m_pTcpSocket != nullptr;
  }

  // 0 when the connect is under way (the outcome arrives as OnConnect), -1
  // without socket, else the socket's error code.
  int Connect(const std::string& ip, unsigned short port, int timeout_ms) {
    return m_pTcpSocket != nullptr ? m_pTcpSocket->Connect(ip, port, timeout_ms) : -1;
  }

  int Send(const char* data, int len, int flags, int timeout_ms) {
    return m_pTcpSocket != nullptr ? m_pTcpSocket->Send(data, len, flags, timeout_ms) : -1;
  }

  bool IsConnected() const { return m_pTcpSocket != nullptr && m_pTcpSocket->IsConnected(); }

  void Close() {
    if (m_pTcpSocket == nullptr) return;
    TcpLayer::GetInstance()->CloseTcpSocket(m_pTcpSocket);
    m_pTcpSocket = nullptr;
  }

  TcpSocket* GetSocket() const { return m_pTcpSocket; }
  void* GetUser() const { return m_pUser; }

  void OnConnect(int err) override {
    if (m_pObject != nullptr && m_pfnOnConnect != nullptr) (m_pObject->*m_pfnOnConnect)(this, err);
  }
  void OnRecv(int err, const char* data, int len) override {
    if (m_pObject != nullptr && m_pfnOnRecv != nullptr) (m_pObject->*m_pfnOnRecv)(this, err, data, len);
  }
  void OnError(int err, int sys_errno) override {
    if (m_pObject != nullptr && m_pfnOnError != nullptr) (m_pObject->*m_pfnOnError)(this, err, sys_errno);
  }
  void OnClose(bool closed_by_server) override {
    if (m_pObject != nullptr && m_pfnOnClose != nullptr) (m_pObject->*m_pfnOnClose)(this, closed_by_server);
  }

 private:
  TcpSocket* m_pTcpSocket;  // owned by the TcpLayer; null when none
  T* m_pObject;
  void* m_pUser;
  OnConnectFunc m_pfnOnConnect;
  OnRecvFunc m_pfnOnRecv;
  OnErrorFunc m_pfnOnError;
  OnCloseFunc m_pfnOnClose;
};

}  // namespace network
}  // namespace vantor
