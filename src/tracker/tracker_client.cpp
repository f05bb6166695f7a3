#include "tracker/tracker_client.h"

#include <algorithm>
#include <utility>

#include "base/thread/task.h"
#include "config/config.h"
#include "global/global.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace tracker {

namespace pt = proto::tracker;
using base::thread::Bind;

namespace {

// Keyids from the network are logged at most this long.
const size_t kMaxLoggedKeyid = 256;

std::string Shown(const std::string& keyid) {
  return keyid.size() <= kMaxLoggedKeyid ? keyid : keyid.substr(0, kMaxLoggedKeyid) + "...";
}

}  // namespace

TrackerClient::TrackerClient() : TrackerClient(config::TrackerServer, static_cast<uint16_t>(config::TrackerPort)) {}

TrackerClient::TrackerClient(const std::string& host, uint16_t port)
    : Tracker(host, port), next_seq_(0), logined_(false), idle_(false) {}

TrackerClient::~TrackerClient() {}

void TrackerClient::SetPeerInfoNotifier(PeerInfoNotifier notifier) { notifier_ = std::move(notifier); }

void TrackerClient::SetTaskWaiting(TaskWaiting waiting) { waiting_ = std::move(waiting); }

bool TrackerClient::LinkUp() const {
  const TrackerStatus s = GetStatus();
  return s == TrackerStatus_Connected || s == TrackerStatus_Logined || s == TrackerStatus_Keepalive;
}

bool TrackerClient::IsOutstanding(const std::string& keyid) const {
  return std::any_of(outstanding_.begin(), outstanding_.end(), [&](const SentQuery& q) { return q.keyid == keyid; });
}

int32_t TrackerClient::QueryPeer(const std::string& keyid, int32_t peer_num) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (peer_num <= 0) peer_num = config::TrackerQueryPeerNum;
  if (!logined_) {
    VLOG_INFO("[TRACKER] tracker is not logined now, add keyid(%s) to query list", keyid.c_str());
    AddQueryPeerReq(keyid, peer_num);
    return 0;
  }
  VLOG_INFO("[TRACKER] query peer(%s)", keyid.c_str());
  SendQueryPeerReq(keyid, peer_num);
  return 0;
}

void TrackerClient::AddQueryPeerReq(const std::string& keyid, int32_t peer_num) {
  if (queued_.count(keyid) != 0) {
    VLOG_INFO("[TRACKER] keyid(%s) already in query list", keyid.c_str());
    return;
  }
  if (query_list_.size() >= kMaxQueuedQueries) {
    VLOG_ERROR("[TRACKER] query list full (%zu), keyid(%s) dropped !!!", query_list_.size(), keyid.c_str());
    return;
  }
  queued_.insert(keyid);
  query_list_.push_back(QueryPeerInfo{keyid, peer_num});
}

int32_t TrackerClient::SendQueryPeerReq(const std::string& keyid, int32_t peer_num) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (!LinkUp()) {
    AddQueryPeerReq(keyid, peer_num);
    ConnectForQueue();
    return 0;
  }
  if (IsOutstanding(keyid)) {
    VLOG_INFO("[TRACKER] query peer(%s) already sent, waiting for its answer", keyid.c_str());
    return 0;
  }
  pt::QueryPeerRequest req;
  proto::BuildReqHeader(req.mutable_header(), pt::TRACKER_CMD_QUERY_PEER_REQ);
  req.add_keyid(keyid);
  const int32_t nat = global::NatType.load();
  req.set_nat_type(proto::nat::NatType_IsValid(nat) ? static_cast<proto::nat::NatType>(nat)
                                                    : proto::nat::NATTYPE_UNKNOWN);
  req.set_peer_num(static_cast<uint32_t>(peer_num > 0 ? peer_num : config::TrackerQueryPeerNum));
  VLOG_INFO("[TRACKER] send query peer req");
  const int32_t rc = SendProtoToTracker(pt::TRACKER_CMD_QUERY_PEER_REQ, &req);
  if (rc == proto::Errcode_PackSerializeProtoFailed) {
    // Too large to frame: it never could be sent.
    VLOG_ERROR("[TRACKER] query peer(%s) cannot be framed, dropped !!!", Shown(keyid).c_str());
    return rc;
  }
  if (rc < 0) {
    // The session has taken the disconnect path; the query waits for the
    // reconnection that follows its back-off.
    AddQueryPeerReq(keyid, peer_num);
    return rc;
  }
  const uint64_t seq = ++next_seq_;
  outstanding_.push_back(SentQuery{keyid, seq, peer_num});
  Scheduler()->PostTask(Bind(this, &TrackerClient::OnQueryTimeout, Generation(), seq), kQueryTimeoutMs);
  return 0;
}

void TrackerClient::QueryPeerOnLogined(std::vector<QueryPeerInfo> list) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  for (const QueryPeerInfo& q : list) {
    if (waiting_ && !waiting_(q.keyid)) {
      VLOG_INFO("[TRACKER] no task waits for keyid(%s) any more, query dropped", q.keyid.c_str());
      continue;
    }
    // A link lost on the way queues the rest again.
    SendQueryPeerReq(q.keyid, q.peer_num);
  }
}

void TrackerClient::SendQueue() {
  std::vector<QueryPeerInfo> list;
  list.swap(query_list_);
  queued_.clear();
  QueryPeerOnLogined(std::move(list));
}

void TrackerClient::ConnectForQueue() {
  // Before the first login the login under way sends the queue; a pending
  // retry of the session (idle_ false) reconnects and sends it too.
  if (!logined_ || !idle_) return;
  idle_ = false;
  ConnectTracker();
}

void TrackerClient::CloseIdle() {
  CloseSocket();
  SetStatus(TrackerStatus_Idel);
  outstanding_.clear();
  idle_ = true;
}

void TrackerClient::OnQueryTimeout(uint32_t generation, uint64_t seq) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (generation != Generation()) return;
  auto it = std::find_if(outstanding_.begin(), outstanding_.end(), [&](const SentQuery& q) { return q.seq == seq; });
  if (it == outstanding_.end()) return;  // answered
  VLOG_ERROR("[TRACKER] query peer(%s) rsp timeout !!! no answer in %d ms", it->keyid.c_str(), kQueryTimeoutMs);
  CloseIdle();
  if (!query_list_.empty()) ConnectForQueue();
}

void TrackerClient::OnTrackerConnected() {
  // Queries a connection lost before any answer took with it (its retry
  // began with a name lookup, not with OnTrackerDisconnected) are asked
  // again on this one.
  for (const SentQuery& q : outstanding_) AddQueryPeerReq(q.keyid, q.peer_num);
  outstanding_.clear();
  if (!logined_) {
    SendLoginReq();
  } else if (!query_list_.empty()) {
    SendQueue();
  } else {
    CloseIdle();
  }
}

void TrackerClient::OnTrackerDisconnected() {
  // Queries lost with their connection are asked again on the next one
  // (dropped there if their task has ended meanwhile).
  for (const SentQuery& q : outstanding_) AddQueryPeerReq(q.keyid, q.peer_num);
  outstanding_.clear();
  if (!logined_) {
    // The first login was lost before its answer: log in again.
    VLOG_INFO("[TRACKER] not logined yet, connect again");
    ConnectTracker();
  } else if (!query_list_.empty()) {
    ConnectTracker();
  } else {
    // Nothing waits: the next query connects.
    idle_ = true;
  }
}

void TrackerClient::OnTrackerLogined() {
  logined_ = true;
  if (!query_list_.empty()) SendQueue();
}

void TrackerClient::OnRecvData(const std::string& payload, int32_t cmd) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  switch (cmd) {
    case pt::TRACKER_CMD_LOGIN_RSP: {
      pt::LoginResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessLoginRsp(rsp);
      break;
    }
    case pt::TRACKER_CMD_QUERY_PEER_RSP: {
      pt::QueryPeerResponse rsp;
      if (!rsp.ParseFromString(payload)) break;
      if (outstanding_.empty()) {
        VLOG_WARN("[TRACKER] query peer rsp while no query is outstanding, ignored");
        break;
      }
      ProcessQueryPeerRsp(rsp);
      ResetConnectTimes();
      // Closed once every query sent on it is answered, whatever the error
      // code; queries that came meanwhile connect again.
      if (outstanding_.empty()) {
        CloseIdle();
        if (!query_list_.empty()) ConnectForQueue();
      }
      break;
    }
    default:
      VLOG_ERROR("[TRACKER] unknown cmd !!! cmd: %d", cmd);
      break;
  }
}

int32_t TrackerClient::ProcessQueryPeerRsp(const pt::QueryPeerResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (outstanding_.empty()) {
    VLOG_WARN("[TRACKER] query peer rsp while no query is outstanding, ignored");
    return -1;
  }
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    VLOG_ERROR("[TRACKER] query peer rsp error !!! errcode: %d", errcode);
    // The tracker answers in order: this was the oldest query.
    outstanding_.erase(outstanding_.begin());
    return errcode;
  }
  VLOG_INFO("[TRACKER] rsp.file_peer_map_size(): %d", rsp.file_peer_map_size());
  bool matched = false;
  const uint64_t my_uid = global::TrackerUid.load();
  for (const pt::FilePeerMap& map : rsp.file_peer_map()) {
    const std::string& keyid = map.keyid();
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                           [&](const SentQuery& q) { return q.keyid == keyid; });
    if (it == outstanding_.end()) {
      VLOG_WARN("[TRACKER] query peer rsp for keyid(%s) not asked, dropped", Shown(keyid).c_str());
      continue;
    }
    outstanding_.erase(it);
    matched = true;
    VLOG_INFO("[TRACKER] query peer(%s) return %d peer, total peer num: %d", keyid.c_str(), map.peer_list_size(),
              static_cast<int>(map.total_peer_num()));
    std::vector<pt::PeerInfo> peers;
    peers.reserve(static_cast<size_t>(map.peer_list_size()));
    for (const pt::PeerInfo& peer : map.peer_list()) {
      if (peer.uid() == my_uid) {
        VLOG_INFO("[TRACKER] keyid(%s)'s peer(uid: %llu) is myself", keyid.c_str(),
                  static_cast<unsigned long long>(peer.uid()));
        continue;
      }
      VLOG_INFO("[TRACKER] keyid(%s)'s peer, uid: %llu, inner ip: %s:%u, outer ip: %s:%u, nat: %d, punch ip: %s:%u",
                keyid.c_str(), static_cast<unsigned long long>(peer.uid()), peer.udp_host_ip().c_str(),
                peer.udp_host_port(), peer.udp_real_ip().c_str(), peer.udp_real_port(),
                static_cast<int>(peer.nat_type()), peer.punch_ip().c_str(), peer.punch_port());
      peers.push_back(peer);
    }
    if (notifier_) notifier_(keyid, peers);
  }
  // An answer that named none of the queries still answered the oldest one.
  if (!matched) outstanding_.erase(outstanding_.begin());
  return 0;
}

}  // namespace tracker
}  // namespace vantor
