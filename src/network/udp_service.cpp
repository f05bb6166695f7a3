/*
 * Forwards every operation to the UdpEpollThread made with nothrow new. If that allocation fails,
 * udp_thread_ stays null and each method does nothing or reports failure: Run gives false,
 * GetLocalPort gives 0 and GetUdpSocket gives INVALID_SOCKET.
 */
#include "network/udp_service.h"

#include <new>

#include "network/udp_channel.h"
#include "network/udp_epoll_thread.h"

namespace vantor {
namespace network {

UdpService::UdpService() : udp_thread_(new (std::nothrow) UdpEpollThread()) {}

UdpService::~UdpService() { delete udp_thread_; }

bool UdpService::Run() { return udp_thread_ != nullptr && udp_thread_->Run(); }

void UdpService::Join() {
  if (udp_thread_ != nullptr) udp_thread_->Join();
}

void UdpService::AddUdpChannel(const std::string& ip, u_short port, IUdpChannel* channel) {
  if (udp_thread_ != nullptr) udp_thread_->AddUdpChannel(ip, port, channel);
}

void UdpService::DelUdpChannel(IUdpChannel* channel) {
  if (udp_thread_ != nullptr) udp_thread_->DelUdpChannel(channel);
}

int UdpService::SendBatchTo(const struct iovec* dgrams, int count, const sockaddr_in& to) {
  // The socket is read afresh on every call, so a send before Run or after Join gets
  // INVALID_SOCKET.
  return IUdpChannel::SendBatch(GetUdpSocket(), dgrams, count, to, 0);
}

u_short UdpService::GetLocalPort() { return udp_thread_ != nullptr ? udp_thread_->GetLocalPort() : 0; }

socket_t UdpService::GetUdpSocket() { return udp_thread_ != nullptr ? udp_thread_->GetUdpSocket() : INVALID_SOCKET; }

}  // namespace network
}  // namespace vantor
