#include "core/peer_channel.h"

#include "network/udp_channel.h"

namespace vantor {
namespace core {

PeerChannel::PeerChannel(network::IUdpChannel* default_channel, uint64_t remote_uid, const std::string& remote_ip,
                         u_short remote_port, Clock clock)
    : default_channel_(default_channel),
      clock_(clock),
      remote_uid_(remote_uid),
      remote_ip_(remote_ip),
      remote_port_(remote_port),
      latest_send_(clock_()) {}

int PeerChannel::SendToPeer(const char* data, int len) {
  latest_send_ = clock_();
  return default_channel_->SendTo(data, len, remote_ip_, remote_port_, 0, 0);
}

bool PeerChannel::IsInvalid(base::time::tick_t now) const { return now - latest_send_ > 59999; }

void PeerChannel::UpdateTimestamp() { latest_send_ = clock_(); }

}  // namespace core
}  // namespace vantor
