#include "core/upload_service.h"

#include <inttypes.h>

#include <vector>

#include "base/time/timer.h"
#include "config/config.h"
#include "global/global.h"
#include "hotpush/hotpush_manager.h"
#include "http/http_helper.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"

namespace vantor {
namespace core {

using base::thread::Bind;
using base::time::GetUpTimeMS;
using http::HttpHelper;
namespace peer = proto::peer;

namespace {

const int kScheduleIntervalMs = 50;
const int kDeleteChannelIntervalMs = 60000;
const int kStatReportIntervalMs = 6000;
const int kReadBufferSize = 8192;
// A transport segment carries at most this many body bytes.
const uint64_t kSegmentPayload = 1372;

unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

UploadService::UploadService() : IScheduler("upload") {}

UploadService::~UploadService() {
  for (auto& entry : upload_channel_) delete entry.second;
}

void UploadService::OnStart() {
  knet_setup(&UploadService::KnetSend, &UploadService::KnetNotify, &UploadService::KnetLog, 1);
  default_channel_.SetCallback(this, &UploadService::OnUdpRecvFrom, nullptr);
  default_channel_.Create("", 0);
  VLOG_INFO("upload service is running, udp port: %u", static_cast<unsigned>(global::UdpLocalPort.load()));
  PostTask(Bind(this, &UploadService::KnetSchedule), kScheduleIntervalMs);
  PostTask(Bind(this, &UploadService::DeleteChannel), kDeleteChannelIntervalMs);
  PostTask(Bind(this, &UploadService::StatReport), kStatReportIntervalMs);
}

void UploadService::OnStop() {
  for (auto& entry : upload_channel_) delete entry.second;
  upload_channel_.clear();
  session_channel_map_.clear();
  upload_session_.clear();
  pending_body_.clear();
  default_channel_.Close();
  knet_exit();
}

// ---- control conversation -------------------------------------------------

void UploadService::OnUdpRecvFrom(socket_t, const char* data, int len, const std::string& ip, u_short port) {
  size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
  int cmd = len > 0 ? proto::Unpack(data, static_cast<size_t>(len), &hdr_len, &pkt_len, &tail_len) : -1;
  if (cmd >= 1) {
    PostTask(Bind(this, &UploadService::ProcessData, std::string(data + hdr_len, pkt_len), cmd, ip, port), 0);
    return;
  }
  VLOG_DEBUG("recv unknown packet !!! len: %u, cmd: %d", static_cast<unsigned>(len), cmd);
  knet_recv_raw(data, len);
}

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

int UploadService::SendHelloRsp(uint64_t target_uid, std::string ip, u_short port, uint32_t serial) {
  VLOG_INFO("send hello rsp to peer(%llu) remote_ip: %s:%u", ULL(target_uid), ip.c_str(),
            static_cast<unsigned>(port));
  CreateUploadChannel(target_uid, ip, port);
  for (int delay : {0, 500, 1000}) {
    PostTask(Bind(this, &UploadService::SendHelloRspOnce, target_uid, ip, port, serial), delay);
  }
  return 0;
}

void UploadService::SendHelloRspOnce(uint64_t target_uid, std::string ip, u_short port, uint32_t serial) {
  peer::HelloResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), peer::PEER_CMD_HELLO_RSP, serial, 0);
  rsp.set_src_uid(global::TrackerUid.load());
  rsp.set_remote_uid(target_uid);
  SendProtoToPeer(peer::PEER_CMD_HELLO_RSP, rsp, target_uid, ip, port);
}

void UploadService::ProcessKeepaliveReq(const peer::KeepaliveRequest& req, const std::string& ip, u_short port) {
  if (!CheckUid(req.remote_uid())) return;
  VLOG_INFO("recv keepalive req from %llu", ULL(req.header().uid()));
  peer::KeepaliveResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), peer::PEER_CMD_KEEPALIVE_RSP, req.header().series_no(), 0);
  rsp.set_remote_uid(req.header().uid());
  rsp.set_src_uid(global::TrackerUid.load());
  SendProtoToPeer(peer::PEER_CMD_KEEPALIVE_RSP, rsp, req.header().uid(), ip, port);
}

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
  rc = default_channel_.SendTo(frame.data(), static_cast<int>(frame.size()), ip, port, 0, 0);
  const std::string& name = peer::PeerCommand_IsValid(cmd) ? peer::PeerCommand_Name(static_cast<peer::PeerCommand>(cmd))
                                                            : std::string();
  VLOG_INFO("send cmd %s(%d) to peer(%s:%u), size: %u, rc: %d", name.c_str(), cmd, ip.c_str(),
            static_cast<unsigned>(port), static_cast<unsigned>(frame.size()), rc);
  return rc;
}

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
  PeerChannel* channel = new (std::nothrow) PeerChannel(&default_channel_, uid, ip, port);
  if (channel == nullptr) {
    VLOG_ERROR("create upload channel(%llu, %s:%u) failed !!!", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
    return nullptr;
  }
  upload_channel_[uid] = channel;
  VLOG_INFO("create upload channel(%llu, %s:%u) ok", ULL(uid), ip.c_str(), static_cast<unsigned>(port));
  return channel;
}

void UploadService::DeleteChannel() {
  PostTask(Bind(this, &UploadService::DeleteChannel), kDeleteChannelIntervalMs);
  base::time::tick_t now = GetUpTimeMS();
  for (auto it = upload_channel_.begin(); it != upload_channel_.end();) {
    if (it->second->IsInvalid(now)) {
      VLOG_INFO("upload channel(%llu) is invalid, delete it", ULL(it->first));
      delete it->second;
      it = upload_channel_.erase(it);
    } else {
      ++it;
    }
  }
  VLOG_INFO("upload_channel_.size(): %zu, session_channel_map_.size(): %zu, upload_session_.size(): %zu",
            upload_channel_.size(), session_channel_map_.size(), upload_session_.size());
}

// ---- range serving --------------------------------------------------------

int UploadService::KnetSend(uint64_t sid, const char* data, int len) {
  PeerChannel* channel = GetInstance()->GetUploadChannel(sid);
  if (channel == nullptr) {
    VLOG_ERROR("sid(%llu)'s upload channel is not found !!! size: %d", ULL(sid), len);
    return -1;
  }
  return channel->SendToPeer(data, len);
}

void UploadService::KnetNotify(uint64_t sid, int code, const char*, int data_len) {
  VLOG_INFO("sid: %llu, code: %d, data_len %d", ULL(sid), code, data_len);
  UploadService* self = GetInstance();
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

void UploadService::KnetLog(int level, const char* text) {
  if (level == 1) {
    VLOG_DEBUG("%s", text);
  } else {
    VLOG_ERROR("%s", text);
  }
}

void UploadService::AddUploadSession(uint64_t sid) {
  VLOG_INFO("add session: %llu", ULL(sid));
  upload_session_.insert(sid);
}

void UploadService::DelUploadSession(uint64_t sid) {
  VLOG_INFO("del session: %llu", ULL(sid));
  knet_destroy(sid);
  upload_session_.erase(sid);
  session_channel_map_.erase(sid);
  pending_body_.erase(sid);
}

PeerChannel* UploadService::GetUploadChannel(uint64_t sid) {
  auto it = session_channel_map_.find(sid);
  if (it == session_channel_map_.end() || it->second == 0) {
    VLOG_ERROR("session(%llu) is not found in session_channel_map_ !!!", ULL(sid));
    return nullptr;
  }
  auto ch = upload_channel_.find(it->second);
  if (ch == upload_channel_.end()) {
    VLOG_ERROR("session(%llu)'s channel(%llu) is not found in upload_channel_ !!!", ULL(sid), ULL(it->second));
    return nullptr;
  }
  return ch->second;
}

void UploadService::KnetSchedule() {
  PostTask(Bind(this, &UploadService::KnetSchedule), kScheduleIntervalMs);
  knet_update_clock();
  char buf[kReadBufferSize];
  // Copy: handling a session may remove it from the set.
  std::vector<uint64_t> sids(upload_session_.begin(), upload_session_.end());
  for (uint64_t sid : sids) {
    if (upload_session_.count(sid) == 0) continue;
    auto pending = pending_body_.find(sid);
    if (pending != pending_body_.end()) {
      // A session answers one request at a time: a further request waits in
      // the transport until this body is fully queued.
      if (!FeedBody(sid, pending->second)) pending_body_.erase(sid);
      continue;
    }
    int n = knet_read(sid, buf, sizeof(buf));
    if (n > 0) {
      ProcessDataReq(sid, buf, n);
    } else if (n < 0) {
      VLOG_DEBUG("knet_read return %d, destory upload session(%llu)", n, ULL(sid));
      DelUploadSession(sid);
    }
  }
}

int UploadService::ProcessDataReq(uint64_t sid, const char* data, int len) {
  VLOG_INFO("recv from session_id: %llu, buf: %.*s", ULL(sid), len, data);
  std::string header;
  if (!HttpHelper::GetHttpHeader(data, static_cast<size_t>(len), &header)) return -1;

  // With a usable "Uid:" line the session is bound to the requester's peer
  // record before any answer, so that a refusal can reach the client too.
  std::string value;
  bool has_uid = HttpHelper::GetHttpPropertyValue(header, "Uid:", &value);
  uint64_t uid = has_uid ? HttpHelper::ParseDecimal(value) : 0;
  if (has_uid && uid != 0 && upload_channel_.count(uid) != 0) session_channel_map_[sid] = uid;

  if (!HttpHelper::GetHttpPropertyValue(header, "Sid:", &value)) {
    VLOG_ERROR("sid is not found !!!");
    SendFailedHeader(sid, 400, "sid is not found");
    return -1;
  }
  uint64_t req_sid = HttpHelper::ParseDecimal(value);
  if (req_sid != sid) {
    VLOG_ERROR("sid(%llu) is not match session_id(%llu) !!!", ULL(req_sid), ULL(sid));
    SendFailedHeader(sid, 400, "sid is not not match");
    return -1;
  }
  if (!has_uid) {
    VLOG_ERROR("uid is not found !!!");
    SendFailedHeader(sid, 400, "uid is not not found");
    return -1;
  }
  std::string keyid;
  if (!HttpHelper::GetRequestTarget(header, &keyid)) {
    VLOG_ERROR("target is not found !!!");
    SendFailedHeader(sid, 400, "target is not found");
    return -1;
  }
  uint64_t start = 0, end = 0;
  if (!HttpHelper::GetRequestRange(header, &start, &end)) {
    VLOG_ERROR("range is not found !!!");
    SendFailedHeader(sid, 400, "missing range");
    return -1;
  }
  if (start > end) {
    VLOG_ERROR("range is invalid !!! start(%llu) > end(%llu)", ULL(start), ULL(end));
    SendFailedHeader(sid, 400, "range error");
    return -1;
  }
  session_channel_map_[sid] = uid;
  VLOG_INFO("peer data req, keyid: %s, range: %llu-%llu, uid: %llu, sid: %llu", keyid.c_str(), ULL(start), ULL(end),
            ULL(uid), ULL(sid));
  return SendData(sid, keyid, start, end);
}

int UploadService::SendData(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end) {
  // The first piece is read before the header is written: the header tells
  // the file's size, and a range the cache cannot serve gets a 404 instead.
  uint64_t length = end - start + 1;
  uint64_t first_len = length < kFeedChunkBytes ? length : kFeedChunkBytes;
  uint64_t filesize = 0;
  int64_t n = ReadPiece(keyid, start, first_len, filesize);
  if (n == -2) return -1;  // no buffer: logged, no response
  // The rest of the range must lie inside the file as well.
  if (n != static_cast<int64_t>(first_len) || end >= filesize) {
    if (n == static_cast<int64_t>(first_len)) {
      VLOG_ERROR("start(%llu) or end(%llu) is bigger then filesize(%llu) !!! keyid: %s", ULL(start), ULL(end),
                 ULL(filesize), keyid.c_str());
    }
    SendFailedHeader(sid, 404, "read file failed");
    return -1;
  }
  std::string header = HttpHelper::BuildSuccessHeader(sid, global::TrackerUid.load(), keyid, start, end, filesize,
                                                      kServerVersion);
  VLOG_INFO("send header: %s", header.c_str());
  int rc = knet_write(sid, header.data(), static_cast<int>(header.size()));
  if (rc < static_cast<int>(header.size())) {
    VLOG_ERROR("send header failed !!! rc: %d, header.size(): %zu", rc, header.size());
    return -1;
  }
  rc = knet_write(sid, send_buffer_.GetData(), static_cast<int>(first_len));
  if (rc < static_cast<int>(first_len)) {
    VLOG_ERROR("send body failed !!! rc: %d, buflen: %llu", rc, ULL(first_len));
    return -1;
  }
  if (first_len < length) {
    PendingBody body{keyid, start + first_len, end};
    if (FeedBody(sid, body)) pending_body_[sid] = body;
  }
  return 0;
}

bool UploadService::FeedBody(uint64_t sid, PendingBody& body) {
  for (;;) {
    if (body.next > body.end) return false;
    int waiting = knet_waitsnd(sid);
    if (waiting < 0) return false;  // session gone
    if (static_cast<uint64_t>(waiting) * kSegmentPayload >= kMaxUnsentBytes) return true;
    uint64_t remaining = body.end - body.next + 1;
    uint64_t piece = remaining < kFeedChunkBytes ? remaining : kFeedChunkBytes;
    uint64_t filesize = 0;
    int64_t n = ReadPiece(body.keyid, body.next, piece, filesize);
    if (n == -2) return false;  // no buffer: logged
    if (n != static_cast<int64_t>(piece)) {
      // The header is already out; the client sees a short body and times out.
      VLOG_ERROR("send body failed !!! rc: %d, buflen: %llu", static_cast<int>(n), ULL(piece));
      return false;
    }
    int rc = knet_write(sid, send_buffer_.GetData(), static_cast<int>(piece));
    if (rc < static_cast<int>(piece)) {
      VLOG_ERROR("send body failed !!! rc: %d, buflen: %llu", rc, ULL(piece));
      return false;
    }
    body.next += piece;
  }
}

int64_t UploadService::ReadPiece(const std::string& keyid, uint64_t from, uint64_t len, uint64_t& filesize) {
  if (send_buffer_.GetAllocSize() < len && send_buffer_.Alloc(kFeedChunkBytes) == nullptr) {
    VLOG_ERROR("can not alloc buffer !!! buflen: %llu", ULL(len));
    return -2;
  }
  return base::Singleton<hotpush::HotpushManager>::GetInstance()->ReadFile(keyid, from, from + len - 1,
                                                                           send_buffer_.GetData(), len, filesize);
}

int UploadService::SendFailedHeader(uint64_t sid, int code, const char* message) {
  std::string header = HttpHelper::BuildFailureHeader(sid, global::TrackerUid.load(), code, message, kServerVersion);
  VLOG_INFO("send header: %s", header.c_str());
  int rc = knet_write(sid, header.data(), static_cast<int>(header.size()));
  if (rc < static_cast<int>(header.size())) {
    VLOG_ERROR("send header failed !!! rc: %d, header.size(): %zu", rc, header.size());
    return -1;
  }
  return 0;
}

void UploadService::StatReport() {
  PostTask(Bind(this, &UploadService::StatReport), kStatReportIntervalMs);
  VLOG_DEBUG("knet stat info: %s", knet_stat_info());
}

}  // namespace core
}  // namespace vantor
