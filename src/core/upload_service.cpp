/*
 * Serves byte ranges of cached files to peers over the knet transport and answers their UDP
 * control frames. Datagrams arrive on the receive thread: frames that unpack to a command are
 * posted to ProcessData, and everything else is fed to the transport. A hello creates or refreshes
 * a PeerChannel keyed by uid, and a range request's uid binds its knet session to that record. The
 * static transport callbacks find the service through g_knet_owner and route each session's
 * datagrams through its peer's record. Three self-reposting tasks drive the work: KnetSchedule
 * reads requests, feeds bodies and flushes every 50 ms while sessions exist, DeleteChannel drops
 * idle records, and StatReport logs transport figures.
 */
#include "core/upload_service.h"

#include <errno.h>
#include <inttypes.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <vector>

#include "base/time/timer.h"
#include "config/config.h"
#include "global/global.h"
#include "hotpush/hotpush_manager.h"
#include "http/http_helper.h"
#include "http/knet_request.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"

namespace vantor {
namespace core {

using base::thread::Bind;
using http::HttpHelper;
namespace peer = proto::peer;

namespace {

// Task delays in milliseconds of the task thread's clock; each periodic task reposts itself with
// its own interval.
const int kScheduleIntervalMs = 50;
const int kDeleteChannelIntervalMs = 60000;
const int kStatReportIntervalMs = 6000;
// Size of the stack buffer for one knet_read in ServeSessions.
const int kReadBufferSize = 8192;
// Descriptors kept free for everything but the bodies being served (sockets,
// log file, cache loading, fetches).
const uint64_t kReservedFiles = 256;

// Widens to the type that the %llu log format expects.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

// Plain-function adapters so sessions_ reaches the transport only through these two pointers.
int64_t SessionWaitsnd(uint64_t sid) { return knet_waitsnd_bytes(sid); }
int SessionWrite(uint64_t sid, const char* data, int len) { return knet_write(sid, data, len); }

// Every session may hold one open cache file while it is served: the soft
// descriptor limit is raised towards what the session cap needs, and what it
// allows beyond the reserve bounds the bodies served at once.
size_t MaxServingFiles() {
  // Example: with a session cap of 1000, wanted is 1256; a soft limit of 1024 and a hard limit of
  // 4096 is raised to 1256, giving 1000 bodies at once.
  const uint64_t wanted = KNET_SESSION_MAX + kReservedFiles;
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    const int err = errno;
    VLOG_ERROR("getrlimit(RLIMIT_NOFILE) failed !!! errno: %d, errmsg: %s", err, strerror(err));
    // Falls back to a fixed small bound and leaves the limit untouched.
    return 64;
  }
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < wanted) {
    struct rlimit raised = rl;
    // An unlimited hard limit allows exactly what is wanted; otherwise the raise stops at the hard
    // limit.
    raised.rlim_cur = rl.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(rl.rlim_max, wanted);
    // rl changes only when the call really raises the limit and succeeds, so a refused setrlimit
    // keeps the old soft limit in the computation.
    if (raised.rlim_cur > rl.rlim_cur && setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  // An unlimited soft limit counts as exactly what is wanted.
  const uint64_t limit = rl.rlim_cur == RLIM_INFINITY ? wanted : static_cast<uint64_t>(rl.rlim_cur);
  // Example: a limit of 1024 leaves 768 after the reserve; a limit of 400 is not above 512, so
  // half of it, 200, is used instead.
  const uint64_t usable = limit > 2 * kReservedFiles ? limit - kReservedFiles : limit / 2;
  const uint64_t max_files = std::min<uint64_t>(usable, KNET_SESSION_MAX);
  VLOG_INFO("open file limit: %llu, bodies served at once: %llu", ULL(limit), ULL(max_files));
  return static_cast<size_t>(max_files);
}

// The service whose OnStart installed the transport callbacks, which carry
// no context of their own. Set before the default channel is created, so
// before any datagram can reach the transport.
std::atomic<UploadService*> g_knet_owner{nullptr};

}  // namespace

// The singleton store and a null sender, so sender_ becomes the service's own default channel.
UploadService::UploadService() : UploadService(base::Singleton<hotpush::HotpushManager>::GetInstance(), nullptr) {}

// The default channel's address is taken here; the channel is not used before OnStart.
UploadService::UploadService(hotpush::HotpushManager* store, network::IUdpChannel* sender)
    : IScheduler("upload"),
      sender_(sender != nullptr ? sender : &default_channel_),
      sessions_(store, DataSessionTable::SessionIo{&SessionWaitsnd, &SessionWrite}) {}

// OnStop empties the map, so after a stop nothing is deleted twice.
UploadService::~UploadService() {
  for (auto& entry : upload_channel_) delete entry.second;
}

void UploadService::OnStart() {
  // The owner is set before the transport is set up and before the socket exists, so the first
  // callback or datagram already finds it.
  g_knet_owner = this;
  knet_setup(&UploadService::KnetSend, &UploadService::KnetNotify, &UploadService::KnetLog, 1);
  // Each flush of a session leaves in one system call.
  knet_set_raw_send_batch(&UploadService::KnetSendBatch);
  // The open-file bound is in place before the socket opens, so it applies to the first request.
  sessions_.SetMaxOpenFiles(MaxServingFiles());
  // The receive callback is registered before Create opens the socket.
  default_channel_.SetCallback(this, &UploadService::OnUdpRecvFrom, nullptr);
  default_channel_.Create("", 0);
  VLOG_INFO("upload service is running, udp port: %u", static_cast<unsigned>(global::UdpLocalPort.load()));
  // Each of these three tasks reposts itself, so posting each once keeps it running until the
  // thread stops.
  PostTask(Bind(this, &UploadService::KnetSchedule), kScheduleIntervalMs);
  PostTask(Bind(this, &UploadService::DeleteChannel), kDeleteChannelIntervalMs);
  PostTask(Bind(this, &UploadService::StatReport), kStatReportIntervalMs);
}

void UploadService::OnStop() {
  for (auto& entry : upload_channel_) delete entry.second;
  upload_channel_.clear();
  sessions_.Clear();  // closes every body's file
  PublishCounts();
  default_channel_.Close();
  knet_exit();
  UploadService* self = this;
  // Clears the owner only if it is still this instance, so stopping one instance never unhooks
  // another that installed itself later.
  g_knet_owner.compare_exchange_strong(self, nullptr);
}

// ---- control conversation -------------------------------------------------

void UploadService::OnUdpRecvFrom(socket_t, const char* data, int len, const std::string& ip, u_short port) {
  size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
  // A zero or negative length never reaches Unpack and counts as no command.
  int cmd = len > 0 ? proto::Unpack(data, static_cast<size_t>(len), &hdr_len, &pkt_len, &tail_len) : -1;
  if (cmd >= 1) {
    // The body between header and tail is copied, because data belongs to the receive thread and
    // the task runs later on the task thread.
    PostTask(Bind(this, &UploadService::ProcessData, std::string(data + hdr_len, pkt_len), cmd, ip, port), 0);
    return;
  }
  VLOG_DEBUG("recv unknown packet !!! len: %u, cmd: %d", static_cast<unsigned>(len), cmd);
  // Anything that is not a control frame is treated as a transport datagram.
  knet_recv_raw(data, len);
}

// Task thread; a payload that fails to parse is dropped without an answer or a log.
void UploadService::ProcessData(std::string payload, int cmd, std::string ip, u_short port) {
  switch (cmd) {
    case peer::PEER_CMD_KEEPALIVE_REQ: {
      peer::KeepaliveRequest req;
      if (req.ParseFromString(payload)) ProcessKeepaliveReq(req, ip, port);
      break;
    }
    case peer::PEER_CMD_BYEBYE_REQ: {
      peer::ByebyeRequest req;
      if (req.ParseFromString(payload)) ProcessByebyeReq(req, ip, port);
      break;
    }
    case peer::PEER_CMD_HELLO_REQ: {
      peer::HelloRequest req;
      if (req.ParseFromString(payload)) ProcessHelloReq(req, ip, port);
      break;
    }
    default:
      VLOG_ERROR("recv invalid cmd: %d", cmd);
      break;
  }
}

// Only frames addressed to this node's tracker uid are answered.
bool UploadService::CheckUid(uint64_t uid) {
  uint64_t mine = global::TrackerUid.load();
  if (uid == mine) return true;
  VLOG_ERROR("target_uid(%llu) is not match my uid(%llu) !!!", ULL(uid), ULL(mine));
  return false;
}

void UploadService::ProcessHelloReq(const peer::HelloRequest& req, const std::string& ip, u_short port) {
  if (!CheckUid(req.remote_uid())) return;
  VLOG_INFO("recv hello req from peer(%llu) remote_ip: %s:%u", ULL(req.header().uid()), ip.c_str(),
            static_cast<unsigned>(port));
  SendHelloRsp(req.header().uid(), ip, port, req.header().series_no());
}

// The record is made or refreshed before any answer leaves. The three copies are separate tasks
// with the same serial, so losing one or two datagrams still leaves the peer an answer.
int UploadService::SendHelloRsp(uint64_t target_uid, std::string ip, u_short port, uint32_t serial) {
  VLOG_INFO("send hello rsp to peer(%llu) remote_ip: %s:%u", ULL(target_uid), ip.c_str(),
            static_cast<unsigned>(port));
  CreateUploadChannel(target_uid, ip, port);
  for (int delay : {0, 500, 1000}) {
    PostTask(Bind(this, &UploadService::SendHelloRspOnce, target_uid, ip, port, serial), delay);
  }
  return 0;
}

int UploadService::SendHelloRspForRelay(uint64_t target_uid, std::string ip, u_short port, uint32_t serial) {
  VANTOR_ASSERT_ON_THREAD(this);
  VLOG_INFO("send hello rsp to relayed peer(%llu) remote_ip: %s:%u", ULL(target_uid), ip.c_str(),
            static_cast<unsigned>(port));
  auto it = upload_channel_.find(target_uid);
  if (it == upload_channel_.end()) {
    CreateUploadChannel(target_uid, ip, port);
  } else if (it->second->GetRemoteIP() != ip || it->second->GetRemotePort() != port) {
    // Anyone may ask the punch service to relay under any uid; replacing the
    // record would send that peer's data sessions to the claimed address.
    VLOG_WARN("relayed peer(%llu) claims %s:%u, its record stays at %s:%u", ULL(target_uid), ip.c_str(),
              static_cast<unsigned>(port), it->second->GetRemoteIP().c_str(),
              static_cast<unsigned>(it->second->GetRemotePort()));
  }
  // The answers go to the claimed address whether or not the record was kept.
  for (int delay : {0, 500, 1000}) {
    PostTask(Bind(this, &UploadService::SendHelloRspOnce, target_uid, ip, port, serial), delay);
  }
  return 0;
}

// Builds a fresh response on each call and sends it straight to ip and port through sender_, not
// through the peer record.
void UploadService::SendHelloRspOnce(uint64_t target_uid, std::string ip, u_short port, uint32_t serial) {
  peer::HelloResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), peer::PEER_CMD_HELLO_RSP, serial, 0);
  rsp.set_src_uid(global::TrackerUid.load());
  rsp.set_remote_uid(target_uid);
  SendProtoToPeer(peer::PEER_CMD_HELLO_RSP, rsp, target_uid, ip, port);
}

// The answer goes to the sender's address and the peer record is not touched, so only a hello or a
// data send keeps a record alive.
void UploadService::ProcessKeepaliveReq(const peer::KeepaliveRequest& req, const std::string& ip, u_short port) {
  if (!CheckUid(req.remote_uid())) return;
  VLOG_INFO("recv keepalive req from %llu", ULL(req.header().uid()));
  peer::KeepaliveResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), peer::PEER_CMD_KEEPALIVE_RSP, req.header().series_no(), 0);
  rsp.set_remote_uid(req.header().uid());
  rsp.set_src_uid(global::TrackerUid.load());
  SendProtoToPeer(peer::PEER_CMD_KEEPALIVE_RSP, rsp, req.header().uid(), ip, port);
}

// The answer does not remove the peer record; it ages out through DeleteChannel.
void UploadService::ProcessByebyeReq(const peer::ByebyeRequest& req, const std::string& ip, u_short port) {
  if (!CheckUid(req.remote_uid())) return;
  VLOG_INFO("recv byebye req from %llu", ULL(req.header().uid()));
  peer::ByebyeResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), peer::PEER_CMD_BYEBYE_RSP, req.header().series_no(), 0);
  rsp.set_src_uid(global::TrackerUid.load());
  rsp.set_remote_uid(req.header().uid());
  SendProtoToPeer(peer::PEER_CMD_BYEBYE_RSP, rsp, req.header().uid(), ip, port);
}

int UploadService::SendProtoToPeer(int cmd, const google::protobuf::Message& message, uint64_t, const std::string& ip,
                                   u_short port) {
  std::string frame;
  int rc = proto::Pack(cmd, &message, &frame);
  if (rc != 0) {
    VLOG_ERROR("serialize cmd(%d) failed, rc: %d", cmd, rc);
    return rc;
  }
  // rc is the sender's result, returned as is.
  rc = sender_->SendTo(frame.data(), static_cast<int>(frame.size()), ip, port, 0, 0);
  // The command name is only for the log; an unknown command logs an empty name.
  const std::string& name = peer::PeerCommand_IsValid(cmd) ? peer::PeerCommand_Name(static_cast<peer::PeerCommand>(cmd))
                                                            : std::string();
  VLOG_INFO("send cmd %s(%d) to peer(%s:%u), size: %u, rc: %d", name.c_str(), cmd, ip.c_str(),
            static_cast<unsigned>(port), static_cast<unsigned>(frame.size()), rc);
  return rc;
}

// The same uid at the same address only refreshes the record. At a new address the old record is
// deleted and replaced. Sessions bound to the uid follow the new one, because each send looks the
// record up by uid.
PeerChannel* UploadService::CreateUploadChannel(uint64_t uid, const std::string& ip, u_short port) {
  auto it = upload_channel_.find(uid);
  if (it != upload_channel_.end()) {
    if (it->second->GetRemoteIP() == ip && it->second->GetRemotePort() == port) {
      it->second->UpdateTimestamp();
      return it->second;
    }
    delete it->second;
    upload_channel_.erase(it);
  }
  // nothrow, so a failed allocation leaves the uid with no record instead of throwing on the task
  // thread.
  PeerChannel* channel = new (std::nothrow) PeerChannel(sender_, uid, ip, port, GetClock());
  if (channel == nullptr) {
    VLOG_ERROR("create upload channel(%llu, %s:%u) failed !!!", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
    PublishCounts();  // an older record of the uid may be gone
    return nullptr;
  }
  upload_channel_[uid] = channel;
  PublishCounts();
  VLOG_INFO("create upload channel(%llu, %s:%u) ok", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
  return channel;
}

void UploadService::DeleteChannel() {
  // Reposted first, so the sweep keeps recurring whatever happens below.
  PostTask(Bind(this, &UploadService::DeleteChannel), kDeleteChannelIntervalMs);
  DeleteChannelAt(Now());
}

// Example: a record stamped 1 ms after a sweep has an age of 59999 at the next sweep and survives.
// It is deleted one sweep later, so a record may live nearly 120 s.
void UploadService::DeleteChannelAt(base::time::tick_t now) {
  for (auto it = upload_channel_.begin(); it != upload_channel_.end();) {
    if (it->second->IsInvalid(now)) {
      VLOG_INFO("upload channel(%llu) is invalid, delete it", ULL(it->first));
      delete it->second;
      it = upload_channel_.erase(it);
    } else {
      ++it;
    }
  }
  PublishCounts();
  VLOG_INFO("upload_channel_.size(): %zu, session_channel_map_.size(): %zu, upload_session_.size(): %zu",
            upload_channel_.size(), sessions_.BoundCount(), sessions_.Size());
}

// ---- range serving --------------------------------------------------------

const PeerChannel* UploadService::FindPeer(uint64_t uid) const {
  auto it = upload_channel_.find(uid);
  return it != upload_channel_.end() ? it->second : nullptr;
}

int UploadService::KnetSend(uint64_t sid, const char* data, int len) {
  // Static and without context, so the service is reached through g_knet_owner; -1 when there is
  // no owner, the session is unbound or its peer has no record.
  UploadService* self = g_knet_owner.load();
  PeerChannel* channel = self != nullptr ? self->GetUploadChannel(sid) : nullptr;
  if (channel == nullptr) {
    VLOG_ERROR("sid(%llu)'s upload channel is not found !!! size: %d", ULL(sid), len);
    return -1;
  }
  return channel->SendToPeer(data, len);
}

int UploadService::KnetSendBatch(uint64_t sid, const knet_iov* dgrams, int count) {
  UploadService* self = g_knet_owner.load();
  PeerChannel* channel = self != nullptr ? self->GetUploadChannel(sid) : nullptr;
  if (channel == nullptr) {
    VLOG_ERROR("sid(%llu)'s upload channel is not found !!! datagrams: %d", ULL(sid), count);
    return -1;
  }
  // The transport's datagram descriptors are copied into iovecs, at most KNET_BATCH_MAX of them
  // per call.
  struct iovec iov[KNET_BATCH_MAX];
  if (count > KNET_BATCH_MAX) count = KNET_BATCH_MAX;
  for (int i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<char*>(dgrams[i].data);
    iov[i].iov_len = static_cast<size_t>(dgrams[i].len);
  }
  return channel->SendBatchToPeer(iov, count);
}

// Only posts tasks, because sessions_ is touched on the task thread alone.
void UploadService::KnetNotify(uint64_t sid, int code, const char*, int data_len) {
  VLOG_INFO("sid: %llu, code: %d, data_len %d", ULL(sid), code, data_len);
  UploadService* self = g_knet_owner.load();
  if (self == nullptr) return;
  switch (code) {
    case KNET_NOTIFY_NEW:
      self->PostTask(Bind(self, &UploadService::AddUploadSession, sid), 0);
      break;
    case KNET_NOTIFY_CLOSE:
    case KNET_NOTIFY_ERROR:
      self->PostTask(Bind(self, &UploadService::DelUploadSession, sid), 0);
      break;
    default:
      VLOG_ERROR("sid: %llu, unkonwn code: %d", ULL(sid), code);
      break;
  }
}

// Level 1 goes to the debug log and every other level to the error log.
void UploadService::KnetLog(int level, const char* text) {
  if (level == 1) {
    VLOG_DEBUG("%s", text);
  } else {
    VLOG_ERROR("%s", text);
  }
}

void UploadService::AddUploadSession(uint64_t sid) {
  VANTOR_ASSERT_ON_THREAD(this);
  VLOG_INFO("add session: %llu", ULL(sid));
  sessions_.Add(sid);
  PublishCounts();
  // The schedule restarts only when it was paused, so just one KnetSchedule chain is ever queued.
  if (schedule_paused_) {
    schedule_paused_ = false;
    PostTask(Bind(this, &UploadService::KnetSchedule), 0);
  }
}

void UploadService::DelUploadSession(uint64_t sid) {
  VANTOR_ASSERT_ON_THREAD(this);
  VLOG_INFO("del session: %llu", ULL(sid));
  knet_destroy(sid);  // its FIN still leaves through the bound peer record
  sessions_.Remove(sid);
  PublishCounts();
}

// Two lookups, sid to uid and then uid to record; either one missing gives null.
PeerChannel* UploadService::GetUploadChannel(uint64_t sid) {
  uint64_t uid = 0;
  if (!sessions_.GetUid(sid, &uid)) {
    VLOG_ERROR("session(%llu) is not found in session_channel_map_ !!!", ULL(sid));
    return nullptr;
  }
  auto ch = upload_channel_.find(uid);
  if (ch == upload_channel_.end()) {
    VLOG_ERROR("session(%llu)'s channel(%llu) is not found in upload_channel_ !!!", ULL(sid), ULL(uid));
    return nullptr;
  }
  return ch->second;
}

void UploadService::KnetSchedule() {
  VANTOR_ASSERT_ON_THREAD(this);
  if (sessions_.Size() == 0) {
    // Nothing to update or serve: an idle node does not wake every 50 ms.
    // The next session's arrival starts the schedule again.
    schedule_paused_ = true;
    return;
  }
  // Reposted before serving, so a session removed during this round does not stop the chain.
  PostTask(Bind(this, &UploadService::KnetSchedule), kScheduleIntervalMs);
  ServeSessions(knet_clock());
}

void UploadService::ServeSessions(uint32_t now) {
  VANTOR_ASSERT_ON_THREAD(this);
  char buf[kReadBufferSize];
  // A copy: handling a session may remove it.
  for (uint64_t sid : sessions_.Sids()) {
    // One request at a time, and only while the session's backlog is under
    // its allowance: a further request waits in the transport.
    if (!sessions_.CanReadRequest(sid)) continue;
    // A positive n is a request, zero means nothing to read yet, and a negative n tears the
    // session down at once rather than waiting for a notify.
    int n = knet_read(sid, buf, sizeof(buf));
    if (n > 0) {
      ProcessDataReq(sid, buf, n);
    } else if (n < 0) {
      VLOG_DEBUG("knet_read return %d, destory upload session(%llu)", n, ULL(sid));
      DelUploadSession(sid);
    }
  }
  sessions_.Feed();
  // The flush comes last, so that the answer to a request read above, its
  // header and first window, leaves in this step rather than the next one,
  // and so do the pieces just fed into sessions that the last acknowledgements
  // drained.
  knet_update_all(now);
}

int UploadService::ProcessDataReq(uint64_t sid, const char* data, int len) {
  VLOG_INFO("recv from session_id: %llu, buf: %.*s", ULL(sid), len, data);
  const http::KnetRequest req = http::ParseKnetRequest(data, static_cast<size_t>(len), sid);
  // No header at all: no answer, no refusal count.
  if (req.error == http::KnetRequest_NoHeader) return -1;

  // With a usable "Uid:" line the session is bound to the requester's peer
  // record before any answer, so that a refusal can reach the client too.
  if (req.has_uid && req.uid != 0 && upload_channel_.count(req.uid) != 0) sessions_.Bind(sid, req.uid);

  // The switch only logs; the decision follows from req.ok().
  switch (req.error) {
    case http::KnetRequest_Ok:
    case http::KnetRequest_NoHeader:
      break;
    case http::KnetRequest_NoSid:
      VLOG_ERROR("sid is not found !!!");
      break;
    case http::KnetRequest_SidMismatch:
      VLOG_ERROR("sid(%llu) is not match session_id(%llu) !!!", ULL(req.req_sid), ULL(sid));
      break;
    case http::KnetRequest_NoUid:
      VLOG_ERROR("uid is not found !!!");
      break;
    case http::KnetRequest_NoTarget:
      VLOG_ERROR("target is not found !!!");
      break;
    case http::KnetRequest_NoRange:
      VLOG_ERROR("range is not found !!!");
      break;
    case http::KnetRequest_RangeOverflow:
      VLOG_ERROR("range is invalid !!! a number is bigger than 18446744073709551615");
      break;
    case http::KnetRequest_RangeReversed:
      VLOG_ERROR("range is invalid !!! start(%llu) > end(%llu)", ULL(req.start), ULL(req.end));
      break;
  }
  if (!req.ok()) {
    // Every parse failure is counted as a bad request and answered with the status and message the
    // parser chose.
    CountRefusal(Refusal_BadRequest);
    SendFailedHeader(sid, req.status(), req.message());
    return -1;
  }
  // Bound even when the uid has no record; the session's sends then fail in GetUploadChannel until
  // a hello makes one.
  sessions_.Bind(sid, req.uid);
  // A valid request from a greeted peer takes the session into use: the
  // transport no longer evicts it to make room for new session ids. A
  // session of a peer that never said hello cannot be answered anyway and
  // stays evictable.
  if (upload_channel_.count(req.uid) != 0) knet_bind(sid);
  VLOG_INFO("peer data req, keyid: %s, range: %llu-%llu, uid: %llu, sid: %llu", req.keyid.c_str(), ULL(req.start),
            ULL(req.end), ULL(req.uid), ULL(sid));
  return SendData(sid, req.keyid, req.start, req.end);
}

int UploadService::SendData(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end) {
  // The file is opened once here and the range checked against it; the
  // header and the bytes follow as the session drains (DataSessionTable).
  const int rc = sessions_.StartBody(sid, keyid, start, end, global::TrackerUid.load(), kServerVersion);
  // Any other nonzero code counts as not found.
  if (rc != 0) {
    // One answer for every refusal, as peers expect; the counts tell why.
    CountRefusal(rc == DataSessionTable::kRefusedBusy    ? Refusal_Busy
                 : rc == DataSessionTable::kRefusedRange ? Refusal_BadRange
                                                         : Refusal_NotFound);
    // Peers get the same 404 whatever the reason.
    SendFailedHeader(sid, 404, "read file failed");
    return -1;
  }
  return 0;
}

int UploadService::SendFailedHeader(uint64_t sid, int code, const char* message) {
  std::string header = HttpHelper::BuildFailureHeader(sid, global::TrackerUid.load(), code, message, kServerVersion);
  VLOG_INFO("send header: %s", header.c_str());
  int rc = knet_write(sid, header.data(), static_cast<int>(header.size()));
  // A negative or partial write counts as failure; nothing is retried.
  if (rc < static_cast<int>(header.size())) {
    VLOG_ERROR("send header failed !!! rc: %d, header.size(): %zu", rc, header.size());
    return -1;
  }
  return 0;
}

// Relaxed loads, so the figures may come from slightly different moments.
UploadService::Counters UploadService::GetCounters() const {
  Counters c;
  c.peers = peer_count_.load(std::memory_order_relaxed);
  c.data_sessions = session_count_.load(std::memory_order_relaxed);
  c.served_bytes = sessions_.ServedBytes();
  for (int i = 0; i < Refusal_Count; ++i) c.refused[i] = refused_[i].load(std::memory_order_relaxed);
  return c;
}

// Called after each change to the peer map or the session table, so GetCounters lags by at most
// one change.
void UploadService::PublishCounts() {
  peer_count_.store(upload_channel_.size(), std::memory_order_relaxed);
  session_count_.store(sessions_.Size(), std::memory_order_relaxed);
}

// reason indexes refused_ and must be below Refusal_Count.
void UploadService::CountRefusal(Refusal reason) { refused_[reason].fetch_add(1, std::memory_order_relaxed); }

void UploadService::StatReport() {
  // Reposted first, so the report recurs every 6 s.
  PostTask(Bind(this, &UploadService::StatReport), kStatReportIntervalMs);
  VLOG_DEBUG("knet stat info: %s", knet_stat_info());
}

}  // namespace core
}  // namespace vantor
