// PeerChannel: the record of one remote peer (uid and UDP address) and the
// way to reach it: every send goes through the owner's default UDP channel.
// Owned by the service that created it (UploadService on the server) and
// used only on that service's task thread. Its timestamps come from the
// owner's clock (the owner's task-thread tick), so a test that moves that
// clock by hand moves the record's age too.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <string>

#include "base/time/timer.h"

namespace vantor {
namespace network {
class IUdpChannel;
}

namespace core {

class PeerChannel {
 public:
  typedef base::time::tick_t (*Clock)();

  // default_channel is not owned and outlives the record; clock is the tick
  // that creation, refreshes and sends are stamped with.
  PeerChannel(network::IUdpChannel* default_channel, uint64_t remote_uid, const std::string& remote_ip,
              u_short remote_port, Clock clock = &base::time::GetUpTimeMS);

  // Sends one datagram to the peer (no time-to-live change) and counts it as
  // traffic that keeps the record alive. Returns the send result.
  int SendToPeer(const char* data, int len);
  // Sends count datagrams to the peer in order, in as few system calls as the
  // socket allows, and counts them as traffic. Returns how many were sent.
  int SendBatchToPeer(const struct iovec* dgrams, int count);
  // True when nothing refreshed the record for 60 s or more.
  bool IsInvalid(base::time::tick_t now) const;
  void UpdateTimestamp();

  uint64_t GetRemoteUid() const { return remote_uid_; }
  const std::string& GetRemoteIP() const { return remote_ip_; }
  u_short GetRemotePort() const { return remote_port_; }

 private:
  network::IUdpChannel* default_channel_;
  const Clock clock_;
  const uint64_t remote_uid_;
  const std::string remote_ip_;
  const u_short remote_port_;
  sockaddr_in remote_addr_;  // parsed once; sin_family 0 when remote_ip_ is no IPv4 text
  base::time::tick_t latest_send_;
};

}  // namespace core
}  // namespace vantor
