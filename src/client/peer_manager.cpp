/*
 * Greets peers over UDP and filters what arrives on the shared socket. ConnectPeer queues a
 * greeting; StartQueuedGreetings starts at most kMaxGreetingsPerWindow per kBudgetWindowMs and
 * posts DrainQueue for the rest; each greeting sends hellos to the peer's listed host and real
 * addresses and retries every kAttemptIntervalMs until an answer or kMaxAttempts. ProcessData
 * accepts a hello answer only from a listed address, then creates or keeps the peer's channel
 * record and calls the listener's OnPeerConnect. OnUdpRecvFrom does not assert the task thread: it
 * posts framed messages to the task thread and passes other datagrams to knet only when every
 * segment names a session from CreateSession, sharing that set through sids_mutex_. Start and Stop
 * bump generation_, which ends the keepalive, expiry and drain chains posted before.
 */
#include "client/peer_manager.h"

#include <arpa/inet.h>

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

// Matches the %llu format on platforms where uint64_t is unsigned long.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

// Builds the value from the last byte down, so bytes 01 02 with width 2 read as 0x0201.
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
// Walks segment by segment; the datagram passes only when the segments tile it exactly, e.g. len
// 60 with one PUSH of payload 4 (at becomes 32) followed by one 28-byte segment (at becomes 60).
bool AllSegmentsOurs(const char* data, int len, const std::set<uint64_t>& own_sids) {
  if (len < kSegmentHeader) return false;
  int at = 0;
  while (at < len) {
    if (len - at < kSegmentHeader) return false;
    if (own_sids.count(ReadLe(data + at, 8)) == 0) return false;
    uint64_t payload = 0;
    if (static_cast<unsigned char>(data[at + 8]) == kSegmentPush) payload = ReadLe(data + at + 24, 4);
    // A payload longer than the bytes left is refused, so the walk never steps past len.
    if (payload > static_cast<uint64_t>(len - at - kSegmentHeader)) return false;
    at += kSegmentHeader + static_cast<int>(payload);
  }
  return true;
}

// The address in dotted IPv4 text, or false.
bool ParseIPv4(const std::string& ip, in_addr* addr) {
  // inet_pton stops at a NUL: text with one inside is not the address it reads.
  return ip.find('\0') == std::string::npos && inet_pton(AF_INET, ip.c_str(), addr) == 1;
}

// Listed text that does not parse as IPv4 never matches.
bool SameIp(const std::string& listed, const in_addr& src) {
  in_addr addr;
  return ParseIPv4(listed, &addr) && addr.s_addr == src.s_addr;
}

// A port of 0 never matches, even when the listed port is 0 too.
bool SameAddress(const std::string& listed_ip, uint32_t listed_port, const in_addr& src, u_short port) {
  return listed_port == port && port != 0 && SameIp(listed_ip, src);
}

// NATs whose mapping towards us cannot be told from the one the tracker and
// the punch service saw: a new port for each destination.
bool MapsPerDestination(int nat) {
  return nat == proto::nat::NATTYPE_SYMMETRIC || nat == proto::nat::NATTYPE_UNKNOWN;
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

// Stop runs first and posts no new step before DeleteTask(this) is called.
PeerManager::~PeerManager() {
  Stop();
  scheduler_->DeleteTask(this);
}

void PeerManager::Start() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Chains from an earlier Start carry an older generation and stop at their check, so a second
  // Start does not double the timers.
  ++generation_;
  scheduler_->PostTask(Bind(this, &PeerManager::DeleteChannel, generation_), kExpiryIntervalMs);
  scheduler_->PostTask(Bind(this, &PeerManager::Keepalive, generation_), kKeepaliveIntervalMs);
}

void PeerManager::Stop() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Pending DrainQueue steps become stale here, so drain_posted_ must be cleared for the next
  // queue to get a drain.
  ++generation_;
  drain_posted_ = false;
  if (!queue_.empty()) VLOG_INFO("[PeerManager] stop: %zu queued greetings dropped", queue_.size());
  // Queued peers are forgotten without an OnPeerConnect call, unlike the ones DropQueued removes.
  while (!queue_.empty()) {
    const uint64_t uid = queue_.front().uid;
    queue_.pop_front();
    queued_.erase(uid);
    ForgetIfUnused(uid);
  }
  while (!session_peer_.empty()) DestroySession(session_peer_.begin()->first);
}

// Returns 0 on every path. A peer already being greeted is left as it is, its listed addresses
// unchanged; a queued one has its addresses refreshed and keeps its place.
int PeerManager::ConnectPeer(const proto::tracker::PeerInfo& peer, int connect_times) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  const uint64_t uid = peer.uid();
  if (connecting_peer_.count(uid) != 0) {
    VLOG_DEBUG("[PeerManager] peer(%llu) is being greeted already", ULL(uid));
    return 0;
  }
  contacts_[uid].peer = peer;
  auto waiting = queued_.find(uid);
  if (waiting != queued_.end()) {
    // Pooled only ever turns on here, so one pooled request keeps the greeting safe from
    // RemoveFromPool.
    waiting->second->pooled = waiting->second->pooled || pool_.count(uid) != 0;
    return 0;
  }
  // A full queue evicts its oldest waiting peer, which is later reported as failed through
  // ReportDropped.
  if (queue_.size() >= kMaxQueuedGreetings) DropQueued(queue_.front().uid, "the greeting queue is full");
  queue_.push_back(Waiting{uid, connect_times, pool_.count(uid) != 0});
  queued_[uid] = std::prev(queue_.end());
  StartQueuedGreetings();
  return 0;
}

void PeerManager::StartQueuedGreetings() {
  const base::time::tick_t now = scheduler_->Now();
  // Sliding window: starts at least kBudgetWindowMs old leave it; with a window of 1000 ms and
  // starts at 0 and 300, at 1000 only the one at 300 remains.
  while (!recent_starts_.empty() && now - recent_starts_.front() >= static_cast<base::time::tick_t>(kBudgetWindowMs)) {
    recent_starts_.pop_front();
  }
  while (!queue_.empty() && recent_starts_.size() < kMaxGreetingsPerWindow) {
    const Waiting next = queue_.front();
    queue_.pop_front();
    queued_.erase(next.uid);
    recent_starts_.push_back(now);
    StartGreeting(next.uid, next.connect_times);
  }
  // At most one drain step is pending at a time.
  if (queue_.empty() || drain_posted_) return;
  // The next turn comes when the oldest greeting of the window leaves it.
  const base::time::tick_t due = recent_starts_.front() + static_cast<base::time::tick_t>(kBudgetWindowMs);
  drain_posted_ = true;
  scheduler_->PostTask(Bind(this, &PeerManager::DrainQueue, generation_), static_cast<int>(due - now));
}

void PeerManager::DrainQueue(uint32_t generation) {
  // A drain posted before Stop or Start does nothing.
  if (generation != generation_) return;
  drain_posted_ = false;
  StartQueuedGreetings();
}

void PeerManager::StartGreeting(uint64_t uid, int connect_times) {
  Contact& contact = contacts_[uid];
  // A fresh serial makes the pending retry checks of any earlier greeting of this uid return
  // without acting.
  contact.greeting = ++greeting_serial_;
  contact.relayed = false;
  contact.refusal_logged = false;
  connecting_peer_.insert(uid);
  SendAttempt(&contact, connect_times);
}

// Each attempt may first ask the relay for a punch; rc >= 0 marks the contact relayed, which lets
// FromPeerAddress accept an answer from a new port.
void PeerManager::SendAttempt(Contact* contact, int connect_times) {
  const proto::tracker::PeerInfo& peer = contact->peer;
  if (core::GetPunchType(own_nat_(), peer.nat_type()) == core::PunchType_NeedToPunch && relay_) {
    const int rc = relay_(peer);
    if (rc >= 0) contact->relayed = true;
    VLOG_DEBUG("[PeerManager] punch relay for peer(%llu), rc: %d", ULL(peer.uid()), rc);
  }
  pp::HelloRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PEER_CMD_HELLO_REQ);
  req.mutable_header()->set_uid(own_uid_());
  req.set_remote_uid(peer.uid());
  VLOG_DEBUG("[PeerManager] send hello to remote peer (%llu, %s:%u)", ULL(peer.uid()), peer.udp_host_ip().c_str(),
             peer.udp_host_port());
  // Ports outside 1..65535 are skipped, so a peer with neither address valid gets no hello but
  // still runs to kMaxAttempts.
  if (peer.udp_host_port() > 0 && peer.udp_host_port() <= 65535) {
    SendProtoToPeer(pp::PEER_CMD_HELLO_REQ, req, peer.udp_host_ip(), static_cast<u_short>(peer.udp_host_port()),
                    kHelloTtl);
  }
  VLOG_DEBUG("[PeerManager] send hello to remote peer(%llu, %s:%u)", ULL(peer.uid()), peer.udp_real_ip().c_str(),
             peer.udp_real_port());
  if (peer.udp_real_port() > 0 && peer.udp_real_port() <= 65535) {
    SendProtoToPeer(pp::PEER_CMD_HELLO_REQ, req, peer.udp_real_ip(), static_cast<u_short>(peer.udp_real_port()), 0);
  }
  // Exactly one retry check is posted per attempt, tagged with the greeting serial.
  scheduler_->PostTask(Bind(this, &PeerManager::CheckPeerIsConnected, peer.uid(), contact->greeting, connect_times),
                       kAttemptIntervalMs);
}

void PeerManager::CheckPeerIsConnected(uint64_t uid, uint32_t greeting, int connect_times) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  auto contact = contacts_.find(uid);
  // Returns when the peer was answered, forgotten or greeted anew since this check was posted.
  if (connecting_peer_.count(uid) == 0 || contact == contacts_.end() || contact->second.greeting != greeting) return;
  const proto::tracker::PeerInfo& peer = contact->second.peer;
  // Starting from connect_times 0, attempts go out with 0, 1, … and the check after attempt
  // kMaxAttempts - 1 gives up, so kMaxAttempts hellos in all.
  const int count = connect_times + 1;
  if (count >= kMaxAttempts) {
    VLOG_DEBUG("[PeerManager] connect peer(%llu, %s:%u) failed !!!", ULL(uid), peer.udp_real_ip().c_str(),
               peer.udp_real_port());
    // State is cleared before the listener hears of the failure, so a ConnectPeer from inside
    // OnPeerConnect queues a new greeting.
    connecting_peer_.erase(uid);
    ForgetIfUnused(uid);
    listener_->OnPeerConnect(uid, "", 0, -1);
    return;
  }
  VLOG_DEBUG("[PeerManager] reconnect peer(%llu, %s:%u), connect_times: %d", ULL(uid), peer.udp_real_ip().c_str(),
             peer.udp_real_port(), count);
  SendAttempt(&contact->second, count);
}

void PeerManager::DropQueued(uint64_t uid, const char* why) {
  auto waiting = queued_.find(uid);
  if (waiting == queued_.end()) return;
  queue_.erase(waiting->second);
  queued_.erase(waiting);
  ForgetIfUnused(uid);
  // Rate-limited: a flood of requests must not flood the log too.
  if (dropped_greetings_++ % 100 == 0) {
    VLOG_WARN("[PeerManager] greeting of peer(%llu) dropped: %s (%llu so far)", ULL(uid), why,
              ULL(dropped_greetings_));
  }
  // Reported from a posted step: if the peer is being greeted again by then, that greeting reports
  // instead.
  scheduler_->PostTask(Bind(this, &PeerManager::ReportDropped, uid), 0);
}

void PeerManager::ReportDropped(uint64_t uid) {
  // Asked for again since: that request reports.
  if (IsConnecting(uid)) return;
  listener_->OnPeerConnect(uid, "", 0, -1);
}

void PeerManager::ForgetIfUnused(uint64_t uid) {
  // A contact lives while the peer is being greeted, queued or pooled.
  if (connecting_peer_.count(uid) == 0 && queued_.count(uid) == 0 && pool_.count(uid) == 0) contacts_.erase(uid);
}

bool PeerManager::FromPeerAddress(const Contact& contact, const std::string& ip, u_short port) {
  in_addr src;
  if (!ParseIPv4(ip, &src)) return false;
  const proto::tracker::PeerInfo& peer = contact.peer;
  if (SameAddress(peer.udp_host_ip(), peer.udp_host_port(), src, port)) return true;
  if (SameAddress(peer.udp_real_ip(), peer.udp_real_port(), src, port)) return true;
  // A relayed punch makes the node greet us from its own socket: a cone NAT
  // keeps the mapping the tracker listed (the outer address above), one that
  // maps each destination apart opens a new port, which the punch service's
  // answer cannot tell either (it reports the mapping towards itself).
  return contact.relayed && MapsPerDestination(peer.nat_type()) && SameIp(peer.udp_real_ip(), src);
}

void PeerManager::AddToPool(uint64_t uid) { pool_.insert(uid); }

void PeerManager::RemoveFromPool(uint64_t uid) {
  pool_.erase(uid);
  auto waiting = queued_.find(uid);
  // Only a greeting asked for while the peer was pooled is dropped; one asked for without the pool
  // keeps its turn.
  if (waiting != queued_.end() && waiting->second->pooled) DropQueued(uid, "it left every pool before its turn");
  ForgetIfUnused(uid);
}

core::PeerChannel* PeerManager::GetPeerChannel(uint64_t uid) {
  auto it = peer_channel_.find(uid);
  return it == peer_channel_.end() ? nullptr : it->second.get();
}

// A valid record means ready; an invalid one is erased and a new greeting started unless one is
// running, and the answer is false until it succeeds.
bool PeerManager::ReadyForRange(const proto::tracker::PeerInfo& peer) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  auto it = peer_channel_.find(peer.uid());
  if (it != peer_channel_.end() && !it->second->IsInvalid(scheduler_->Now())) return true;
  if (it != peer_channel_.end()) {
    VLOG_INFO("peer channel(%llu) is invalid, delete it", ULL(peer.uid()));
    peer_channel_.erase(it);
  }
  if (!IsConnecting(peer.uid())) ConnectPeer(peer, 0);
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
  // The payload is copied because the posted step runs after this call returns.
  if (cmd >= 1) {
    scheduler_->PostTask(Bind(this, &PeerManager::ProcessData, std::string(data + hdr, pkt), cmd, ip, port), 0);
    return;
  }
  {
    // own_sids_ is changed by CreateSession and DestroySession on the task thread.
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
      // The answer is parsed and otherwise ignored.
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
  // A queued peer counts as greeted: its answer may come before its turn.
  const bool greeting = connecting_peer_.count(uid) != 0 || queued_.count(uid) != 0;
  if (!greeting && pool_.count(uid) == 0) {
    VLOG_WARN("[PeerManager] hello rsp from peer(%llu) we neither greet nor want, %s:%u, ignored", ULL(uid),
              ip.c_str(), static_cast<unsigned>(port));
    return;
  }
  auto contact = contacts_.find(uid);
  // A peer pooled without ever being asked for through ConnectPeer has no listed addresses to
  // check against.
  if (contact == contacts_.end()) {
    VLOG_WARN("[PeerManager] hello rsp from pooled peer(%llu) at %s:%u, no greeting named its addresses, ignored",
              ULL(uid), ip.c_str(), static_cast<unsigned>(port));
    return;
  }
  // A refused answer is logged once per greeting; StartGreeting resets the flag.
  if (!FromPeerAddress(contact->second, ip, port)) {
    if (!contact->second.refusal_logged) {
      contact->second.refusal_logged = true;
      const proto::tracker::PeerInfo& peer = contact->second.peer;
      VLOG_WARN("[PeerManager] hello rsp for peer(%llu) from %s:%u refused: listed at %s:%u and %s:%u%s", ULL(uid),
                ip.c_str(), static_cast<unsigned>(port), peer.udp_host_ip().c_str(), peer.udp_host_port(),
                peer.udp_real_ip().c_str(), peer.udp_real_port(), contact->second.relayed ? ", relayed" : "");
    }
    return;
  }
  core::PeerChannel* record = GetPeerChannel(uid);
  // An unasked answer from the record's own address goes on and is reported; from any other
  // address it is ignored.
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
  // With the uid out of connecting_peer_, the pending retry check returns, and removing the queue
  // entry means the queued greeting never starts.
  connecting_peer_.erase(uid);
  auto waiting = queued_.find(uid);
  if (waiting != queued_.end()) {
    queue_.erase(waiting->second);
    queued_.erase(waiting);
  }
  ForgetIfUnused(uid);
  // The record is replaced only when the peer answers from a new address, so otherwise its state
  // is kept.
  if (record == nullptr || record->GetRemoteIP() != ip || record->GetRemotePort() != port) {
    CreatePeerChannel(uid, ip, port);
  }
  // The answer's errcode goes to the listener as it is; the record above was made whatever its
  // value.
  listener_->OnPeerConnect(uid, ip, port, rsp.header().errcode());
}

void PeerManager::CreatePeerChannel(uint64_t uid, const std::string& ip, u_short port) {
  // An empty ip or port 0 leaves any earlier record in place.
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
  // Replaces any earlier record for this uid.
  peer_channel_[uid] = std::move(record);
  VLOG_INFO("[PeerManager] create peer channel(%llu, %s, %u) ok", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
}

void PeerManager::Keepalive(uint32_t generation) {
  if (generation != generation_) return;
  // Re-posts before sending, so the chain goes on until generation_ changes.
  scheduler_->PostTask(Bind(this, &PeerManager::Keepalive, generation), kKeepaliveIntervalMs);
  KeepaliveNow();
}

void PeerManager::KeepaliveNow() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Every record is pinged, invalid ones included; DeleteChannelNow removes those.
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

// knet_create returning 0 is a failure; a created sid enters own_sids_, so its inbound segments
// pass AllSegmentsOurs.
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

// Returns -1 when the sid has no session or the peer's record is gone, such as after
// DeleteChannelNow expired it.
int PeerManager::SendSessionDatagram(uint64_t sid, const char* data, int len) {
  auto it = session_peer_.find(sid);
  if (it == session_peer_.end()) return -1;
  core::PeerChannel* record = GetPeerChannel(it->second);
  if (record == nullptr) return -1;
  return record->SendToPeer(data, len);
}

}  // namespace client
}  // namespace vantor
