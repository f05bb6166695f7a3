#include "client/peer_manager.h"

#include <cstring>

#include "base/thread/task.h"
#include "core/punch_type.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "network/udp_channel.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"

namespace vantor {
namespace client {

namespace {

namespace pp = proto::peer;
using base::thread::Bind;

unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

uint64_t ReadLe(const char* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Transport segments: a 28-byte header (sid at 0, 8 bytes; command at 8;
// payload length at 24, 4 bytes, counted for a PUSH only), all little-endian,
// several to a datagram. True when every segment names a sid of own_sids; a
// datagram that does not parse as whole segments is refused too.
const int kSegmentHeader = 28;
const int kSegmentPush = 81;
bool AllSegmentsOurs(const char* data, int len, const std::set<uint64_t>& own_sids) {
  if (len < kSegmentHeader) return false;
  int at = 0;
  while (at < len) {
    if (len - at < kSegmentHeader) return false;
    if (own_sids.count(ReadLe(data + at, 8)) == 0) return false;
    uint64_t payload = 0;
    if (static_cast<unsigned char>(data[at + 8]) == kSegmentPush) payload = ReadLe(data + at + 24, 4);
    if (payload > static_cast<uint64_t>(len - at - kSegmentHeader)) return false;
    at += kSegmentHeader + static_cast<int>(payload);
  }
  return true;
}

}  // namespace

PeerManager::PeerManager(base::thread::TaskThread* scheduler, network::IUdpChannel* channel,
                         PeerConnectListener* listener, RelayFn relay, std::function<uint64_t()> own_uid,
                         std::function<int32_t()> own_nat)
    : scheduler_(scheduler),
      channel_(channel),
      listener_(listener),
      relay_(std::move(relay)),
      own_uid_(std::move(own_uid)),
      own_nat_(std::move(own_nat)) {}

PeerManager::~PeerManager() {
  Stop();
  scheduler_->DeleteTask(this);
}

void PeerManager::Start() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  ++generation_;
  scheduler_->PostTask(Bind(this, &PeerManager::DeleteChannel, generation_), kExpiryIntervalMs);
  scheduler_->PostTask(Bind(this, &PeerManager::Keepalive, generation_), kKeepaliveIntervalMs);
}

void PeerManager::Stop() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  ++generation_;
  while (!session_peer_.empty()) DestroySession(session_peer_.begin()->first);
}

int PeerManager::ConnectPeer(const proto::tracker::PeerInfo& peer, int connect_times) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (core::GetPunchType(own_nat_(), peer.nat_type()) == core::PunchType_NeedToPunch && relay_) {
    const int rc = relay_(peer);
    VLOG_DEBUG("[PeerManager] punch relay for peer(%llu), rc: %d", ULL(peer.uid()), rc);
  }
  connecting_peer_.insert(peer.uid());
  pp::HelloRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PEER_CMD_HELLO_REQ);
  req.mutable_header()->set_uid(own_uid_());
  req.set_remote_uid(peer.uid());
  VLOG_DEBUG("[PeerManager] send hello to remote peer (%llu, %s:%u)", ULL(peer.uid()), peer.udp_host_ip().c_str(),
             peer.udp_host_port());
  if (peer.udp_host_port() > 0 && peer.udp_host_port() <= 65535) {
    SendProtoToPeer(pp::PEER_CMD_HELLO_REQ, req, peer.udp_host_ip(), static_cast<u_short>(peer.udp_host_port()),
                    kHelloTtl);
  }
  VLOG_DEBUG("[PeerManager] send hello to remote peer(%llu, %s:%u)", ULL(peer.uid()), peer.udp_real_ip().c_str(),
             peer.udp_real_port());
  if (peer.udp_real_port() > 0 && peer.udp_real_port() <= 65535) {
    SendProtoToPeer(pp::PEER_CMD_HELLO_REQ, req, peer.udp_real_ip(), static_cast<u_short>(peer.udp_real_port()), 0);
  }
  scheduler_->PostTask(Bind(this, &PeerManager::CheckPeerIsConnected, peer, connect_times), kAttemptIntervalMs);
  return 0;
}

void PeerManager::CheckPeerIsConnected(proto::tracker::PeerInfo peer, int connect_times) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (connecting_peer_.count(peer.uid()) == 0) return;
  const int count = connect_times + 1;
  if (count >= kMaxAttempts) {
    VLOG_DEBUG("[PeerManager] connect peer(%llu, %s:%u) failed !!!", ULL(peer.uid()), peer.udp_real_ip().c_str(),
               peer.udp_real_port());
    connecting_peer_.erase(peer.uid());
    listener_->OnPeerConnect(peer.uid(), "", 0, -1);
    return;
  }
  VLOG_DEBUG("[PeerManager] reconnect peer(%llu, %s:%u), connect_times: %d", ULL(peer.uid()),
             peer.udp_real_ip().c_str(), peer.udp_real_port(), count);
  ConnectPeer(peer, count);
}

void PeerManager::AddToPool(uint64_t uid) { pool_.insert(uid); }
void PeerManager::RemoveFromPool(uint64_t uid) { pool_.erase(uid); }

core::PeerChannel* PeerManager::GetPeerChannel(uint64_t uid) {
  auto it = peer_channel_.find(uid);
  return it == peer_channel_.end() ? nullptr : it->second.get();
}

bool PeerManager::ReadyForRange(const proto::tracker::PeerInfo& peer) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  auto it = peer_channel_.find(peer.uid());
  if (it != peer_channel_.end() && !it->second->IsInvalid(scheduler_->Now())) return true;
  if (it != peer_channel_.end()) {
    VLOG_INFO("peer channel(%llu) is invalid, delete it", ULL(peer.uid()));
    peer_channel_.erase(it);
  }
  if (connecting_peer_.count(peer.uid()) == 0) ConnectPeer(peer, 0);
  return false;
}

int PeerManager::SendProtoToPeer(int cmd, const google::protobuf::Message& message, const std::string& ip,
                                 u_short port, int ttl) {
  std::string frame;
  int rc = proto::Pack(cmd, &message, &frame);
  if (rc != 0) {
    VLOG_ERROR("[PeerManager] serialize cmd(%d) failed, rc: %d", cmd, rc);
    return rc;
  }
  rc = channel_->SendTo(frame.data(), static_cast<int>(frame.size()), ip, port, ttl, 0);
  VLOG_DEBUG("[PeerManager] send cmd %s(%d) to remote peer(%s:%u), size: %u, rc: %d",
             pp::PeerCommand_Name(static_cast<pp::PeerCommand>(cmd)).c_str(), cmd, ip.c_str(), static_cast<unsigned>(port),
             static_cast<unsigned>(frame.size()), rc);
  return rc;
}

void PeerManager::OnUdpRecvFrom(socket_t, const char* data, int len, const std::string& ip, u_short port) {
  size_t hdr = 0, pkt = 0, tail = 0;
  const int cmd = proto::Unpack(data, static_cast<size_t>(len), &hdr, &pkt, &tail);
  if (cmd >= 1) {
    scheduler_->PostTask(Bind(this, &PeerManager::ProcessData, std::string(data + hdr, pkt), cmd, ip, port), 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sids_mutex_);
    if (!AllSegmentsOurs(data, len, own_sids_)) {
      // Rate-limited: a flood of foreign ids must not flood the log too.
      if (dropped_foreign_++ % 1000 == 0) {
        VLOG_WARN("[PeerManager] datagram for no session of ours from %s:%u dropped (%llu so far)", ip.c_str(),
                  static_cast<unsigned>(port), ULL(dropped_foreign_));
      }
      return;
    }
  }
  // The session may be destroyed between the check and the input; knet
  // then takes the datagram for an unknown sid, which the owner never binds.
  knet_recv_raw(data, len);
}

uint64_t PeerManager::DroppedForeignDatagrams() const {
  std::lock_guard<std::mutex> lock(sids_mutex_);
  return dropped_foreign_;
}

void PeerManager::ProcessData(std::string payload, int cmd, std::string ip, u_short port) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  VLOG_DEBUG("[PeerManager] recv peer data, cmd: %d", cmd);
  switch (cmd) {
    case pp::PEER_CMD_KEEPALIVE_RSP: {
      pp::KeepaliveResponse rsp;
      if (!rsp.ParseFromString(payload)) return;
      if (rsp.header().errcode() != 0) {
        VLOG_ERROR("[PeerManager] keepalive rsp failed !!! remote_uid: %llu, errcode: %d", ULL(rsp.src_uid()),
                   rsp.header().errcode());
      } else {
        VLOG_DEBUG("[PeerManager] keepalive rsp ok, remote_uid: %llu, errcode: %d", ULL(rsp.src_uid()),
                   rsp.header().errcode());
      }
      return;
    }
    case pp::PEER_CMD_BYEBYE_RSP: {
      pp::ByebyeResponse rsp;
      rsp.ParseFromString(payload);
      return;
    }
    case pp::PEER_CMD_HELLO_RSP:
      break;
    default:
      VLOG_ERROR("[PeerManager] recv invalid cmd: %d", cmd);
      return;
  }
  pp::HelloResponse rsp;
  if (!rsp.ParseFromString(payload)) return;
  const uint64_t my_uid = own_uid_();
  if (rsp.remote_uid() != my_uid) {
    VLOG_ERROR("[PeerManager] target_uid(%llu) is not match my uid(%llu) !!!", ULL(rsp.remote_uid()), ULL(my_uid));
    return;
  }
  const uint64_t uid = rsp.src_uid();
  const bool greeting = connecting_peer_.count(uid) != 0;
  if (!greeting && pool_.count(uid) == 0) {
    VLOG_WARN("[PeerManager] hello rsp from peer(%llu) we neither greet nor want, %s:%u, ignored", ULL(uid),
              ip.c_str(), static_cast<unsigned>(port));
    return;
  }
  core::PeerChannel* record = GetPeerChannel(uid);
  if (!greeting && record != nullptr &&
      (record->GetRemoteIP() != ip || record->GetRemotePort() != port)) {
    // Only a greeting may move a peer: an unasked answer from elsewhere
    // would take the peer's sessions with it.
    VLOG_WARN("[PeerManager] unasked hello rsp for peer(%llu) from %s:%u, record at %s:%u kept", ULL(uid), ip.c_str(),
              static_cast<unsigned>(port), record->GetRemoteIP().c_str(),
              static_cast<unsigned>(record->GetRemotePort()));
    return;
  }
  VLOG_INFO("[PeerManager] recv hello rsp from peer(%llu), ip: %s:%u, errcode: %d", ULL(uid), ip.c_str(),
            static_cast<unsigned>(port), rsp.header().errcode());
  connecting_peer_.erase(uid);
  if (record == nullptr || record->GetRemoteIP() != ip || record->GetRemotePort() != port) {
    CreatePeerChannel(uid, ip, port);
  }
  listener_->OnPeerConnect(uid, ip, port, rsp.header().errcode());
}

void PeerManager::CreatePeerChannel(uint64_t uid, const std::string& ip, u_short port) {
  if (ip.empty() || port == 0) {
    VLOG_ERROR("[PeerManager] create peer channel(%llu, %s, %u) failed !!!", ULL(uid), ip.c_str(),
               static_cast<unsigned>(port));
    return;
  }
  std::unique_ptr<core::PeerChannel> record(new (std::nothrow)
                                                core::PeerChannel(channel_, uid, ip, port, scheduler_->GetClock()));
  if (!record) {
    VLOG_ERROR("[PeerManager] create peer channel(%llu, %s, %u) failed !!!", ULL(uid), ip.c_str(),
               static_cast<unsigned>(port));
    return;
  }
  peer_channel_[uid] = std::move(record);
  VLOG_INFO("[PeerManager] create peer channel(%llu, %s, %u) ok", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
}

void PeerManager::Keepalive(uint32_t generation) {
  if (generation != generation_) return;
  scheduler_->PostTask(Bind(this, &PeerManager::Keepalive, generation), kKeepaliveIntervalMs);
  KeepaliveNow();
}

void PeerManager::KeepaliveNow() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  for (auto& entry : peer_channel_) {
    pp::KeepaliveRequest req;
    proto::BuildReqHeader(req.mutable_header(), pp::PEER_CMD_KEEPALIVE_REQ);
    req.mutable_header()->set_uid(own_uid_());
    req.set_remote_uid(entry.first);
    SendProtoToPeer(pp::PEER_CMD_KEEPALIVE_REQ, req, entry.second->GetRemoteIP(), entry.second->GetRemotePort(), 0);
  }
}

void PeerManager::DeleteChannel(uint32_t generation) {
  if (generation != generation_) return;
  scheduler_->PostTask(Bind(this, &PeerManager::DeleteChannel, generation), kExpiryIntervalMs);
  DeleteChannelNow(scheduler_->Now());
}

void PeerManager::DeleteChannelNow(base::time::tick_t now) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  for (auto it = peer_channel_.begin(); it != peer_channel_.end();) {
    if (it->second->IsInvalid(now)) {
      VLOG_INFO("peer channel(%llu) is invalid, delete it", ULL(it->first));
      it = peer_channel_.erase(it);
    } else {
      ++it;
    }
  }
  VLOG_INFO("peer_channel_.size(): %zu", peer_channel_.size());
}

bool PeerManager::CreateSession(uint64_t sid, uint64_t uid) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (knet_create(sid) == 0) return false;
  {
    std::lock_guard<std::mutex> lock(sids_mutex_);
    own_sids_.insert(sid);
  }
  session_peer_[sid] = uid;
  return true;
}

int PeerManager::WriteSession(uint64_t sid, const char* data, int len) { return knet_write(sid, data, len); }

int PeerManager::ReadSession(uint64_t sid, char* buf, int len) { return knet_read(sid, buf, len); }

void PeerManager::DestroySession(uint64_t sid) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  knet_destroy(sid);  // the FIN leaves through SendSessionDatagram, so the map entry goes after
  session_peer_.erase(sid);
  std::lock_guard<std::mutex> lock(sids_mutex_);
  own_sids_.erase(sid);
}

int PeerManager::SendSessionDatagram(uint64_t sid, const char* data, int len) {
  auto it = session_peer_.find(sid);
  if (it == session_peer_.end()) return -1;
  core::PeerChannel* record = GetPeerChannel(it->second);
  if (record == nullptr) return -1;
  return record->SendToPeer(data, len);
}

}  // namespace client
}  // namespace vantor
