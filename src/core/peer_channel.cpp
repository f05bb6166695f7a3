#include "core/peer_channel.h"

#include "network/udp_channel.h"

namespace vantor {
namespace core {

using base::time::GetUpTimeMS;

PeerChannel::PeerChannel(network::IUdpChannel* default_channel, uint64_t remote_uid, const std::string& remote_ip,
                         u_short remote_port)
    : default_channel_(default_channel),
      remote_uid_(remote_uid),
      remote_ip_(remote_ip),
      remote_port_(remote_port),
      latest_send_(GetUpTimeMS()) {}

int PeerChannel::SendToPeer(const char* data, int len) {
  latest_send_ = GetUpTimeMS();
  return default_channel_->SendTo(data, len, remote_ip_, remote_port_, 0, 0);
}

bool PeerChannel::IsInvalid(base::time::tick_t now) const { return now - latest_send_ > 59999; }

void PeerChannel::UpdateTimestamp() { latest_send_ = GetUpTimeMS(); }

}  // namespace core
}  // namespace vantor
