// UdpService: the process-wide facade over the one UDP socket and its receive
// thread (a UdpEpollThread it creates and owns). A singleton that lives until
// process exit. Run and Join are called by the process entry on the main
// thread; the other operations are safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <string>

#include "base/singleton.h"
#include "base/types.h"

namespace vantor {
namespace network {

class IUdpChannel;
class UdpThread;

class UdpService {
 public:
  static UdpService* GetInstance() { return base::Singleton<UdpService>::GetInstance(); }

  UdpService();
  ~UdpService();
  UdpService(const UdpService&) = delete;
  UdpService& operator=(const UdpService&) = delete;

  // Binds the socket and starts the receive thread; false when there is no
  // thread object or any step fails.
  bool Run();
  void Join();
  // Registers channel under (ip, port), replacing any channel there.
  // ("", 0) is the default channel. The service does not own channel.
  void AddUdpChannel(const std::string& ip, u_short port, IUdpChannel* channel);
  // Removes every entry whose value is channel.
  void DelUdpChannel(IUdpChannel* channel);
  // Sends count datagrams in order to one address through the socket; see
  // IUdpChannel::SendBatch. The number sent, or -1 without a socket.
  int SendBatchTo(const struct iovec* dgrams, int count, const sockaddr_in& to);
  u_short GetLocalPort();
  socket_t GetUdpSocket();

 private:
  UdpThread* udp_thread_;  // created in the constructor, deleted in the destructor
};

}  // namespace network
}  // namespace vantor
