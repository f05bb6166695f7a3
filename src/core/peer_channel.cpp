/*
 * Keeps one remote peer's uid and address and sends datagrams to it through a shared UDP channel.
 * Each send stamps the record with the injected clock so the owner can age it out. The address
 * text is parsed once in the constructor. Batch sends use the parsed address when there is one,
 * and otherwise fall back to one send per datagram by text.
 */
#include "core/peer_channel.h"

#include <arpa/inet.h>
#include <string.h>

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
      latest_send_(clock_()) {
  memset(&remote_addr_, 0, sizeof(remote_addr_));
  // inet_pton returns 1 only for valid IPv4 text; on any other result sin_family stays 0, which
  // SendBatchToPeer reads as no parsed address.
  if (inet_pton(AF_INET, remote_ip_.c_str(), &remote_addr_.sin_addr) == 1) {
    remote_addr_.sin_family = AF_INET;
    remote_addr_.sin_port = htons(remote_port_);
  }
}

int PeerChannel::SendToPeer(const char* data, int len) {
  latest_send_ = clock_();
  return default_channel_->SendTo(data, len, remote_ip_, remote_port_, 0, 0);
}

int PeerChannel::SendBatchToPeer(const struct iovec* dgrams, int count) {
  latest_send_ = clock_();
  if (remote_addr_.sin_family == AF_INET) return default_channel_->SendBatchTo(dgrams, count, remote_addr_);
  // Fallback: each datagram is sent on its own, a failed send does not stop the later ones, and
  // only positive results are counted.
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (default_channel_->SendTo(static_cast<const char*>(dgrams[i].iov_base), static_cast<int>(dgrams[i].iov_len),
                                 remote_ip_, remote_port_, 0, 0) > 0) {
      ++sent;
    }
  }
  return sent;
}

// Example: stamped at 1000, now 61000 gives 60000 > 59999, so invalid; at 60999 it is still valid.
bool PeerChannel::IsInvalid(base::time::tick_t now) const { return now - latest_send_ > 59999; }

void PeerChannel::UpdateTimestamp() { latest_send_ = clock_(); }

}  // namespace core
}  // namespace vantor
