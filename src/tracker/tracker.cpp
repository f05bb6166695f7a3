/*
 * Keeps this node connected and logged in to the tracker server. DoStart resolves the host through
 * DnsThread, or through resolver_ when that is set; ConnectTracker opens a TCP link to each
 * address in turn; SendLoginReq and ProcessLoginRsp complete the login. Socket callbacks run on
 * the TCP layer's thread and only log and post a task to the scheduler, tagged with generation_ as
 * loaded then, and every scheduler-side handler drops a task whose generation is no longer
 * current. Fail closes the link, bumps the generation and posts a retry after a backoff delay.
 * AttachScheduler must precede Start.
 */
#include "tracker/tracker.h"

#include <algorithm>
#include <climits>

#include "base/thread/task.h"
#include "common/common.h"
#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace tracker {

namespace pt = proto::tracker;
using base::thread::Bind;

// Delegates to the two-argument constructor with the host and port taken from the config settings.
Tracker::Tracker() : Tracker(config::TrackerServer, static_cast<uint16_t>(config::TrackerPort)) {}

Tracker::Tracker(const std::string& host, uint16_t port)
    : schedule_(nullptr),
      tcp_link_(this),
      host_(host),
      server_port_(port),
      dns_request_id_(-1),
      connect_times_(0),
      connection_worked_(false),
      last_frame_at_(0),
      status_(TrackerStatus_Idel),
      published_status_(TrackerStatus_Idel),
      generation_(0) {
  tcp_link_.SetCallback(&Tracker::OnTcpConnect, &Tracker::OnTcpDataRecv, &Tracker::OnTcpError, &Tracker::OnTcpClose);
}

Tracker::~Tracker() {
  // A pending lookup would answer with this object as caller, so it is cancelled first.
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
  // Once Close returns no socket event can post another task. Tasks already
  // queued are not removed here: the scheduler may be gone by now (both are
  // process-wide singletons), and a joined scheduler releases its tasks
  // without running them.
  tcp_link_.Close();
}

void Tracker::AttachScheduler(common::IScheduler* scheduler) { schedule_ = scheduler; }

void Tracker::Start() {
  if (schedule_ == nullptr) {
    VLOG_ERROR("[TRACKER] no scheduler attached, not started !!!");
    return;
  }
  // Tagged with the current generation. DoStart's own NewGeneration makes a second Start, posted
  // before the first one runs, a no-op.
  schedule_->PostTask(Bind(this, &Tracker::DoStart, generation_.load()), 0);
}

bool Tracker::IsLogined() const {
  return status_ == TrackerStatus_Logined || status_ == TrackerStatus_Keepalive;
}

int Tracker::RetryDelayMs() const {
  // Caps the count at 1000 before narrowing the size_t counter to int for DelayTime.
  const int attempts = static_cast<int>(std::min<size_t>(connect_times_, 1000));
  return common::DelayTime(attempts, kRetryStepMs, kRetryMaxMs);
}

// This is a load and a store, not one atomic increment. In this file only scheduler-thread code
// calls it, while the TCP-thread callbacks only load.
void Tracker::NewGeneration() { generation_.store(generation_.load() + 1); }

void Tracker::SetStatus(TrackerStatus status) {
  if (status == status_) return;
  VLOG_DEBUG("[TRACKER] status %d -> %d", static_cast<int>(status_), static_cast<int>(status));
  status_ = status;
  published_status_.store(status, std::memory_order_relaxed);
}

std::string Tracker::MaskToken(const std::string& token) {
  std::string masked = "(" + std::to_string(token.size()) + " chars";
  // Example: a 10-character token ending in ij logs as (10 chars, ends "ij"), and one of 5
  // characters logs as (5 chars).
  if (token.size() >= 8) masked += ", ends \"" + token.substr(token.size() - 2) + "\"";
  return masked + ")";
}

void Tracker::DoStart(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load()) return;  // a newer attempt has begun
  // Bumped so that tasks from the earlier attempt, including a second queued DoStart, find their
  // generation stale.
  NewGeneration();
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
  VLOG_INFO("[TRACKER] create dns(%s) request", host_.c_str());
  if (resolver_) {
    // Ids below -1 are never the resolver thread's.
    static const int32_t kSeamRequestId = -2;
    std::vector<std::string> ips = resolver_(host_);
    dns_request_id_ = kSeamRequestId;
    const int32_t errcode = ips.empty() ? -1 : 0;
    // The seam's answer still travels as a posted task under id -2, so OnDnsReturn checks it like
    // a resolver answer, while the cancel calls, which need an id of 0 or more, skip it. An empty
    // list posts errcode -1.
    schedule_->PostTask(Bind(this, &Tracker::OnDnsReturn, kSeamRequestId, host_, errcode, ips, 0), 0);
    return;
  }
  dns_request_id_ = dns::DnsThread::GetInstance()->CreateDnsRequest(host_, this, &Tracker::DnsCallback);
  if (dns_request_id_ < 0) {
    VLOG_ERROR("[TRACKER] create dns(%s) request failed !!!", host_.c_str());
    // A failed request counts as an attempt and is retried with a fresh lookup after the backoff
    // delay.
    ++connect_times_;
    Fail(true);
  }
}

void Tracker::DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                          const std::vector<std::string>& ip_list, int32_t elapse) {
  Tracker* self = static_cast<Tracker*>(caller);
  if (self == nullptr || self->schedule_ == nullptr) return;
  // Forwards the answer to the scheduler thread as a task; a null caller, or a caller without a
  // scheduler, drops it.
  self->schedule_->PostTask(Bind(self, &Tracker::OnDnsReturn, reqid, host, errcode, ip_list, elapse), 0);
}

void Tracker::OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                          int32_t elapse) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (reqid != dns_request_id_) return;  // answer to a cancelled request
  // Cleared at once, so the finished request is not cancelled later by DoStart or the destructor.
  dns_request_id_ = -1;
  VLOG_INFO("[TRACKER] dns return, host: %s, reqid: %d, errcode: %d, elpase: %d ms", host.c_str(), reqid, errcode,
            elapse);
  if (errcode != 0 || ip_list.empty()) {
    VLOG_ERROR("[TRACKER] ip list is empty !!!");
    // Counted as an attempt, so lookups back off like connects do.
    ++connect_times_;
    Fail(true);
    return;
  }
  for (size_t i = 0; i < ip_list.size(); ++i) VLOG_INFO("[TRACKER] ip[%zu]: %s", i, ip_list[i].c_str());
  server_ip_list_.swap(ip_list);
  ConnectTracker();
}

void Tracker::ConnectTracker() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (server_ip_list_.empty()) {
    VLOG_ERROR("[TRACKER] server_ip_list_ is empty !!!");
    ++connect_times_;
    Fail(true);
    return;
  }
  SetStatus(TrackerStatus_Connecting);
  ++connect_times_;
  // connect_times_ is incremented first. Example with 3 addresses and a count of 0: this attempt
  // uses index 1, the next index 2, then index 0, rotating as attempts fail.
  const std::string& ip = server_ip_list_[connect_times_ % server_ip_list_.size()];
  // Bytes left from the previous connection must not be framed together with the new stream.
  reader_.Clear();
  connection_worked_ = false;
  last_frame_at_ = schedule_->Now();
  // Create closes the previous socket, whose events then stop; the new
  // generation is taken before the new socket can report anything.
  const bool created = tcp_link_.Create();
  NewGeneration();
  int rc = created ? tcp_link_.Connect(ip, server_port_, kConnectTimeoutMs) : -1;
  VLOG_INFO("[TRACKER] ConnectTracker, %s:%d", ip.c_str(), server_port_);
  if (rc != 0) {
    VLOG_INFO("[TRACKER] connect failed !!! errcode: %d", rc);
    // A socket that cannot be created or connected counts as a failed connect, and the retry
    // starts with a new lookup.
    Fail(true);
  }
}

void Tracker::CloseSocket() {
  VLOG_INFO("[TRACKER] close socket");
  tcp_link_.Close();
}

void Tracker::Fail(bool resolve) {
  CloseSocket();
  SetStatus(TrackerStatus_Idel);
  // The new generation makes every task still queued for the failed connection stale, such as a
  // login timeout or a late socket event.
  NewGeneration();
  const int delay = RetryDelayMs();
  const uint32_t generation = generation_.load();
  // resolve chooses a fresh DoStart lookup; otherwise the delayed retry goes to
  // OnRetryDisconnected.
  if (resolve) {
    VLOG_INFO("[TRACKER] start again in %d ms, attempts: %zu", delay, connect_times_);
    schedule_->PostTask(Bind(this, &Tracker::DoStart, generation), delay);
  } else {
    VLOG_INFO("[TRACKER] reconnect in %d ms, attempts: %zu", delay, connect_times_);
    schedule_->PostTask(Bind(this, &Tracker::OnRetryDisconnected, generation), delay);
  }
}

void Tracker::OnRetryDisconnected(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load()) return;
  OnTrackerDisconnected();
}

// ---- TCP layer thread: log, copy, post ----

void Tracker::OnTcpConnect(void*, int errcode) {
  if (errcode == 0) {
    VLOG_INFO("[TRACKER] connect ok, errcode: %d", errcode);
  } else {
    VLOG_INFO("[TRACKER] connect failed !!! errcode: %d", errcode);
  }
  // The generation is read when the event arrives, so if the connection is replaced before the
  // task runs, OnConnectResult drops it.
  schedule_->PostTask(Bind(this, &Tracker::OnConnectResult, generation_.load(), errcode), 0);
}

void Tracker::OnTcpDataRecv(void*, int errcode, const char* buf, int len) {
  const uint32_t generation = generation_.load();
  if (errcode != 0 || buf == nullptr || len <= 0) {
    VLOG_ERROR("[TRACKER] recv failed !!! errcode: %d, buf: 0x%p, buflen: %zu", errcode, buf,
               static_cast<size_t>(len > 0 ? len : 0));
    schedule_->PostTask(Bind(this, &Tracker::OnLinkLost, generation, std::string("recv failed")), 0);
    return;
  }
  VLOG_DEBUG("[TRACKER] recv %zu bytes", static_cast<size_t>(len));
  // The task holds its own copy of the bytes in a std::string.
  schedule_->PostTask(Bind(this, &Tracker::OnStreamData, generation, std::string(buf, static_cast<size_t>(len))), 0);
}

void Tracker::OnTcpClose(void*, bool closed_by_server) {
  VLOG_INFO("[TRACKER] socket is closed, closed_by_server: %s", closed_by_server ? "true" : "false");
  schedule_->PostTask(Bind(this, &Tracker::OnLinkLost, generation_.load(), std::string("closed")), 0);
}

void Tracker::OnTcpError(void*, int errcode, int sys_errno) {
  VLOG_INFO("[TRACKER] socket error, errcode: %d, sys_errno: %d", errcode, sys_errno);
  schedule_->PostTask(Bind(this, &Tracker::OnLinkLost, generation_.load(), std::string("socket error")), 0);
}

// ---- scheduler thread ----

void Tracker::OnConnectResult(uint32_t generation, int errcode) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // Also ignored unless a connect is outstanding, so a late result cannot undo a later status.
  if (generation != generation_.load() || status_ != TrackerStatus_Connecting) return;
  if (errcode != 0) {
    Fail(true);
    return;
  }
  SetStatus(TrackerStatus_Connected);
  OnTrackerConnected();
}

void Tracker::OnLinkLost(uint32_t generation, std::string why) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load()) return;
  DropConnection(why.c_str());
}

void Tracker::DropConnection(const char* why) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // connection_worked_ is cleared at each connect and decides between a reconnect to the known
  // addresses and a new lookup.
  if (connection_worked_) {
    VLOG_DEBUG("[TRACKER] connection lost (%s)", why);
    Fail(false);
  } else {
    // Nothing ever answered here: the address may no longer be the
    // tracker's, so the retry looks the name up again.
    VLOG_INFO("[TRACKER] connection failed before any answer (%s)", why);
    Fail(true);
  }
}

void Tracker::OnStreamData(uint32_t generation, std::string bytes) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load()) return;
  // Once the stream is malformed, Append drops the bytes and Next keeps answering kMalformed.
  reader_.Append(bytes.data(), bytes.size());
  uint32_t cmd = 0;
  std::string payload;
  for (;;) {
    const FrameReader::Result result = reader_.Next(&cmd, &payload);
    if (result == FrameReader::kNeedMore) return;
    if (result == FrameReader::kMalformed) {
      // No length to skip by: the rest of the stream cannot be framed.
      VLOG_ERROR("[TRACKER] recv invalid frame !!! wrong %s, buffered: %zu", reader_.Why(), reader_.Buffered());
      DropConnection("invalid frame");
      return;
    }
    // Every well-formed frame refreshes last_frame_at_, including one skipped below.
    last_frame_at_ = schedule_->Now();
    // cmd is passed on as int32_t, so 0 and values above INT_MAX are skipped rather than narrowed.
    if (cmd == 0 || cmd > static_cast<uint32_t>(INT_MAX)) {
      VLOG_WARN("[TRACKER] recv frame of unknown cmd %u, skipped", cmd);
      continue;
    }
    // Odd command numbers are logged and skipped; only even ones reach OnRecvData.
    if (cmd % 2 == 1) {
      VLOG_ERROR("[TRACKER] recv invalid cmd: %u", cmd);
      continue;
    }
    OnRecvData(payload, static_cast<int32_t>(cmd));
    // The answer may have ended this connection (a refused login): what
    // follows in the buffer belonged to it.
    if (generation != generation_.load()) return;
  }
}

int32_t Tracker::SendLoginReq() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  VLOG_INFO("[TRACKER] send login req");
  pt::LoginRequest req;
  proto::BuildReqHeader(req.mutable_header(), pt::TRACKER_CMD_LOGIN_REQ);
  req.set_device_id(global::UserGuid.Get());
  // Checked before the status changes, so a closed link leaves the status as it was.
  if (!tcp_link_.IsConnected()) {
    VLOG_ERROR("[TRACKER] tcp_link is closed !!!");
    return -1;
  }
  SetStatus(TrackerStatus_Logining);
  // The timeout is posted before sending. If the send fails, DropConnection bumps the generation
  // and the timeout finds itself stale.
  schedule_->PostTask(Bind(this, &Tracker::OnLoginTimeout, generation_.load()), kLoginTimeoutMs);
  return SendProtoToTracker(pt::TRACKER_CMD_LOGIN_REQ, &req);
}

void Tracker::OnLoginTimeout(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // Stale after any new connection attempt, and ignored once the login has been answered.
  if (generation != generation_.load() || status_ != TrackerStatus_Logining) return;
  VLOG_ERROR("[TRACKER] login rsp timeout !!! no answer in %d ms", kLoginTimeoutMs);
  DropConnection("login timeout");
}

int32_t Tracker::ProcessLoginRsp(const pt::LoginResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // A response while no login is outstanding changes nothing and returns -1.
  if (status_ != TrackerStatus_Logining) {
    VLOG_WARN("[TRACKER] login rsp while no login is outstanding, ignored, status: %d", static_cast<int>(status_));
    return -1;
  }
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    VLOG_ERROR("[TRACKER] login rsp error !!! errcode: %d", errcode);
    SetStatus(TrackerStatus_Idel);
    // Fail(true) closes this connection and retries with a new lookup after the backoff delay.
    Fail(true);
    return errcode;
  }
  VLOG_INFO("[TRACKER] login rsp ok, uid: %llu, token: %s", static_cast<unsigned long long>(rsp.uid()),
            MaskToken(rsp.token()).c_str());
  // The uid and token are stored globally before the status becomes logged in.
  global::SetTrackerInfo(rsp.uid(), rsp.token());
  SetStatus(TrackerStatus_Logined);
  ResetConnectTimes();
  OnTrackerLogined();
  return 0;
}

int32_t Tracker::UpdateConfig() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  pt::ConfigUpdateRequest req;
  proto::BuildReqHeader(req.mutable_header(), pt::TRACKER_CMD_CONFIG_UPDATE_REQ);
  req.set_current_version(0);
  return SendProtoToTracker(pt::TRACKER_CMD_CONFIG_UPDATE_REQ, &req);
}

int32_t Tracker::SendProtoToTracker(int32_t cmd, const google::protobuf::Message* msg) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (!tcp_link_.IsConnected()) {
    VLOG_ERROR("[TRACKER] tcp_link is closed !!!");
    return -1;
  }
  std::string frame;
  int rc = proto::Pack(cmd, msg, &frame);
  if (rc != 0) {
    VLOG_ERROR("[TRACKER] serialize msg failed, rc: %d", rc);
    return rc;
  }
  rc = tcp_link_.Send(frame.data(), static_cast<int>(frame.size()), 0, kSendTimeoutMs);
  const std::string& name = pt::TrackerCommand_IsValid(cmd) ? pt::TrackerCommand_Name(static_cast<pt::TrackerCommand>(cmd))
                                                            : std::string("UNKNOWN");
  VLOG_INFO("[TRACKER] send cmd %s(%d) size: %zu, rc: %d", name.c_str(), cmd, frame.size(), rc);
  // Anything but the whole frame sent, including a short count, drops the connection.
  if (rc != static_cast<int>(frame.size())) {
    VLOG_ERROR("[TRACKER] send failed !!! rc: %d, size: %zu", rc, frame.size());
    DropConnection("send failed");
    // A negative code is returned as is; a short non-negative count becomes -1.
    return rc < 0 ? rc : -1;
  }
  return rc;
}

}  // namespace tracker
}  // namespace vantor
