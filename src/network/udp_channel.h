// IUdpChannel: what a component sees of the process's one UDP socket, either
// the datagrams of one remote address (a keyed channel) or of every address
// that has no channel of its own (the default channel, remote "":0).
// UdpChannel<T>: binds that interface to member functions of its owner T.
//
// The owner holds the channel as a member and owns it; the channel table of
// the UDP service only points at it. OnRecvFrom/OnError run on the UDP receive
// thread, and the data pointer is valid only during the call, so an owner that
// works elsewhere copies the bytes and posts a task. Send/SendTo/SendBatchTo
// may be called from any thread. SetCallback, Create and Close are called by the owner;
// SetCallback before Create. The owner closes the channel before destroying it
// (the destructor does it too) and only while no datagram for it can be in
// flight, or after the receive thread has stopped.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>

#include "base/types.h"
#include "network/udp_service.h"

namespace vantor {
namespace network {

class IUdpChannel {
 public:
  IUdpChannel() : remote_port_(0), socket_(INVALID_SOCKET) {}
  virtual ~IUdpChannel() {}

  // Returns the byte count sent or -1. ttl > 0 sends this one datagram with
  // that IP time-to-live and restores the previous one afterwards.
  virtual int Send(const char* data, int len, int ttl, int flags) = 0;
  virtual int SendTo(const char* data, int len, const std::string& ip, u_short port, int ttl, int flags) = 0;
  virtual void OnRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port) = 0;

  // Sends count datagrams, in order, to one address through the service's
  // socket, as few system calls as the kernel allows (sendmmsg, with one
  // sendto each where sendmmsg is refused). The socket's time-to-live is left
  // as it is. dgrams and the bytes they point at are the caller's and are
  // used only during the call. Returns the number of datagrams sent (a
  // datagram the kernel refuses is logged and skipped), or -1 when there is
  // no socket or count is negative.
  // Virtual so that a test's stand-in channel can take the batches too.
  virtual int SendBatchTo(const struct iovec* dgrams, int count, const sockaddr_in& to, int flags = 0);
  // The same on any datagram socket s. MSG_NOSIGNAL is always added.
  static int SendBatch(socket_t s, const struct iovec* dgrams, int count, const sockaddr_in& to, int flags);

  // Test seam: replaces sendmmsg for every batch send of the process
  // (nullptr: the system's). Requires: no batch send in progress.
  typedef int (*SendmmsgFn)(int fd, struct mmsghdr* msgs, unsigned int vlen, int flags);
  static void SetSendmmsgForTesting(SendmmsgFn fn);
  virtual void OnError(socket_t s, int code, int sys_errno) = 0;

  // Reads the socket's IP time-to-live into old, then sets ttl. -1 when the
  // read fails (old is then 0 and the time-to-live is left alone); otherwise
  // the result of the set.
  static int GetAndSetSocketTtl(socket_t s, int ttl, int& old);
  // Sets the socket's IP time-to-live; the system call's result.
  static int SetSocketTtl(socket_t s, int ttl);

  const std::string& GetRemoteIp() const { return remote_ip_; }
  u_short GetRemotePort() const { return remote_port_; }

 protected:
  // The send path shared by every UdpChannel<T>: one datagram through the
  // service's socket.
  static int SendDatagram(const char* data, int len, const std::string& ip, u_short port, int ttl, int flags);

  std::string remote_ip_;  // "" for a default channel
  u_short remote_port_;    // 0 for a default channel
  socket_t socket_;        // always -1: every send uses the service's socket
};

template <typename T>
class UdpChannel : public IUdpChannel {
 public:
  typedef void (T::*OnRecvFunc)(socket_t s, const char* data, int len);
  typedef void (T::*OnRecvFromFunc)(socket_t s, const char* data, int len, const std::string& ip, u_short port);
  typedef void (T::*OnErrorFunc)(socket_t s, int code, int sys_errno);

  UdpChannel()
      : udp_service_(UdpService::GetInstance()),
        object_(nullptr),
        on_recv_(nullptr),
        on_recvfrom_(nullptr),
        on_error_(nullptr) {}
  ~UdpChannel() override { Close(); }
  UdpChannel(const UdpChannel&) = delete;
  UdpChannel& operator=(const UdpChannel&) = delete;

  // Either callback may be null.
  void SetCallback(T* object, OnRecvFromFunc on_recvfrom, OnErrorFunc on_error) {
    object_ = object;
    on_recvfrom_ = on_recvfrom;
    on_error_ = on_error;
  }

  // Registers this channel for datagrams from ip:port; ("", 0) makes it the
  // default channel. A channel already under that key is replaced. Always true.
  bool Create(const std::string& ip, u_short port) {
    remote_ip_ = ip;
    remote_port_ = port;
    udp_service_->AddUdpChannel(ip, port, this);
    return true;
  }

  // Unregisters every key that maps to this channel.
  void Close() { udp_service_->DelUdpChannel(this); }

  int SendTo(const char* data, int len, const std::string& ip, u_short port, int ttl, int flags) override {
    return SendDatagram(data, len, ip, port, ttl, flags);
  }
  int Send(const char* data, int len, int ttl, int flags) override {
    return SendDatagram(data, len, remote_ip_, remote_port_, ttl, flags);
  }

  void OnRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port) override {
    if (object_ != nullptr && on_recvfrom_ != nullptr) (object_->*on_recvfrom_)(s, data, len, ip, port);
  }
  void OnError(socket_t s, int code, int sys_errno) override {
    if (object_ != nullptr && on_error_ != nullptr) (object_->*on_error_)(s, code, sys_errno);
  }

 private:
  UdpService* udp_service_;
  T* object_;
  OnRecvFunc on_recv_;  // never set: datagrams always arrive with their sender
  OnRecvFromFunc on_recvfrom_;
  OnErrorFunc on_error_;
};

}  // namespace network
}  // namespace vantor
