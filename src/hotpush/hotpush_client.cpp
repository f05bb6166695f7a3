/*
 * Runs one request and answer exchange with the hotpush service as a state machine on the
 * scheduler thread. Start asks the resolver for the host. OnDnsReturn keeps the addresses and
 * calls ConnectServer, OnConnectResult sends the request, and OnStreamData reassembles frames
 * until the video answer arrives. ProcessGetVideoRsp then turns that answer into posted AddFile
 * and DelFile tasks. Resolver and socket callbacks arrive on other threads and only post tasks;
 * each scheduler handler first compares the generation and status it carries with the current
 * ones. Every error path ends in Fail, which tears the exchange down and arms one delayed OnRetry,
 * made void by retry_id_ once an answer is parsed.
 */
#include "hotpush/hotpush_client.h"

#include <set>

#include "base/thread/task.h"
#include "common/common.h"
#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace hotpush {

namespace ph = proto::hotpush;
using base::thread::Bind;

// An empty host makes Start read config::HotpushServer at every exchange instead of a fixed name.
HotpushClient::HotpushClient(common::IScheduler* scheduler, Owner* owner)
    : HotpushClient(scheduler, owner, std::string(), kServerPort) {}

HotpushClient::HotpushClient(common::IScheduler* scheduler, Owner* owner, const std::string& host, uint16_t port)
    : scheduler_(scheduler),
      owner_(owner),
      tcp_link_(this),
      fixed_host_(host),
      server_port_(port),
      dns_request_id_(-1),
      connect_times_(0),
      status_(Status_Idle),
      retry_pending_(false),
      retry_id_(0),
      generation_(0) {
  // The four handlers are registered once, before any socket exists; each later Create reuses
  // them.
  tcp_link_.SetCallback(&HotpushClient::OnTcpConnect, &HotpushClient::OnTcpDataRecv, &HotpushClient::OnTcpError,
                        &HotpushClient::OnTcpClose);
}

HotpushClient::~HotpushClient() {
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
  // Once Close returns, no socket event can post another task.
  tcp_link_.Close();
  // Comes after the close, so tasks posted by the last socket events are among those dropped; a
  // null scheduler skips it.
  if (scheduler_ != nullptr) scheduler_->DeleteTask(this);
}

// A separate load and store: only the scheduler thread writes the counter, while the TCP callbacks
// only read it to tag their tasks.
void HotpushClient::NewGeneration() { generation_.store(generation_.load() + 1); }

void HotpushClient::SetStatus(Status status) {
  // Returning on an unchanged status also keeps a second timeout from being armed for the same
  // state.
  if (status == status_) return;
  VLOG_DEBUG("status %d -> %d", static_cast<int>(status_), static_cast<int>(status));
  status_ = status;
  int timeout_ms = 0;
  if (status == Status_Resolving) timeout_ms = kResolveTimeoutMs;
  // The TCP layer bounds the connect by itself; this only backs it up.
  if (status == Status_Connecting) timeout_ms = kConnectTimeoutMs + 2000;
  if (status == Status_WaitAnswer) timeout_ms = kAnswerTimeoutMs;
  // Idle arms nothing. The task carries the generation and status of this moment: entering
  // Connecting posts OnStateTimeout after 3000 + 2000 = 5000 ms, and it does nothing if the
  // exchange has moved on by then.
  if (timeout_ms > 0) {
    scheduler_->PostTask(Bind(this, &HotpushClient::OnStateTimeout, generation_.load(), static_cast<int>(status)),
                         timeout_ms);
  }
}

void HotpushClient::Start() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // A second Start while resolving, connecting or waiting would otherwise restart a live exchange.
  if (status_ != Status_Idle) {
    VLOG_INFO("an exchange is under way, status: %d; start ignored", static_cast<int>(status_));
    return;
  }
  // The configured host is read here each time, so a changed setting takes effect at the next
  // exchange.
  const std::string host = fixed_host_.empty() ? config::HotpushServer : fixed_host_;
  NewGeneration();
  recv_buffer_.clear();
  // A lookup left from an earlier exchange is cancelled so its answer cannot be confused with the
  // new one.
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
  dns_request_id_ = dns::DnsThread::GetInstance()->CreateDnsRequest(host, this, &HotpushClient::DnsCallback);
  VLOG_INFO("create dns(%s) request, reqid: %d", host.c_str(), dns_request_id_);
  // A lookup that cannot even be created goes through Fail, so the next attempt comes from the
  // delayed retry.
  if (dns_request_id_ < 0) {
    VLOG_ERROR("create dns(%s) request failed !!!", host.c_str());
    Fail();
    return;
  }
  SetStatus(Status_Resolving);
}

// Runs on the resolver thread. It only copies the answer into a bound task, and the scheduler
// thread then checks it against dns_request_id_ and status_.
void HotpushClient::DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                                const std::vector<std::string>& ip_list, int32_t elapse) {
  HotpushClient* self = static_cast<HotpushClient*>(caller);
  if (self == nullptr || self->scheduler_ == nullptr) return;
  self->scheduler_->PostTask(Bind(self, &HotpushClient::OnDnsReturn, reqid, host, errcode, ip_list, elapse), 0);
}

void HotpushClient::OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                                int32_t elapse) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (reqid != dns_request_id_ || status_ != Status_Resolving) return;  // a cancelled or expired lookup
  // Cleared so that a later Fail does not cancel a lookup that has already answered.
  dns_request_id_ = -1;
  VLOG_INFO("dns return, host: %s, reqid: %d, errcode: %d, elpase: %d ms", host.c_str(), reqid, errcode, elapse);
  if (errcode != 0 || ip_list.empty()) {
    VLOG_ERROR("ip list is empty !!!");
    Fail();
    return;
  }
  for (size_t i = 0; i < ip_list.size(); ++i) VLOG_INFO("ip[%u]: %s", static_cast<unsigned>(i), ip_list[i].c_str());
  server_ip_list_.swap(ip_list);
  ConnectServer();
}

void HotpushClient::ConnectServer() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (server_ip_list_.empty()) return;
  ++connect_times_;
  // The counter is raised before it indexes. With three addresses and the counter at 0, the
  // attempts go to ip[1], ip[2], ip[0], and so on. A successful connect resets the counter.
  const std::string ip = server_ip_list_[connect_times_ % server_ip_list_.size()];
  recv_buffer_.clear();
  // Create closes the previous socket, whose events then stop; the new
  // generation is taken before the new socket can report anything.
  const bool created = tcp_link_.Create();
  NewGeneration();
  SetStatus(Status_Connecting);
  // A failed Create counts as a failed connect; status is already Connecting, so Fail moves it
  // back to Idle and arms the retry.
  const int rc = created ? tcp_link_.Connect(ip, server_port_, kConnectTimeoutMs) : -1;
  VLOG_INFO("ConnectServer, %s:%d", ip.c_str(), static_cast<int>(server_port_));
  if (rc != 0) {
    VLOG_ERROR("connect failed !!! errcode: %d", rc);
    Fail();
  }
}

void HotpushClient::CloseSocket() {
  VLOG_INFO("close socket");
  tcp_link_.Close();
}

// The steps run in this order: close the socket, cancel any lookup, and take a new generation so
// tasks queued for the old exchange are ignored. Then go idle and drop partial bytes. Only the
// retry step depends on retry_pending_, so calling Fail twice never queues two retries.
void HotpushClient::Fail() {
  CloseSocket();
  if (dns_request_id_ >= 0) {
    dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
    dns_request_id_ = -1;
  }
  NewGeneration();
  SetStatus(Status_Idle);
  recv_buffer_.clear();
  if (retry_pending_) {
    VLOG_INFO("a retry is pending already");
    return;
  }
  retry_pending_ = true;
  VLOG_INFO("start again in %d secs", kRetryDelayMs / 1000);
  // The task carries the current retry_id_. When a later answer is parsed, ProcessRecvData raises
  // retry_id_ and this task finds it stale.
  scheduler_->PostTask(Bind(this, &HotpushClient::OnRetry, retry_id_), kRetryDelayMs);
}

void HotpushClient::OnRetry(uint32_t retry_id) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  if (retry_id != retry_id_ || !retry_pending_) return;  // cancelled by a later answer
  retry_pending_ = false;
  Start();
}

void HotpushClient::OnStateTimeout(uint32_t generation, int status) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Both the generation and the state must match. Connecting and WaitAnswer share a generation,
  // because SendGetVideoReq takes no new one. So the 5000 ms connect timeout would otherwise fail
  // an exchange that has meanwhile started waiting for its answer.
  if (generation != generation_.load() || status != static_cast<int>(status_)) return;
  VLOG_ERROR("no progress in time !!! status: %d", status);
  Fail();
}

// ---- TCP layer thread: log, copy, post ----

void HotpushClient::OnTcpConnect(void*, int errcode) {
  // The generation is read on the TCP thread at event time. A connect result from a socket that
  // Create has since replaced carries an old value.
  scheduler_->PostTask(Bind(this, &HotpushClient::OnConnectResult, generation_.load(), errcode), 0);
}

void HotpushClient::OnTcpDataRecv(void*, int errcode, const char* buf, int len) {
  // Read once, so every task posted by this call carries the same generation.
  const uint32_t generation = generation_.load();
  if (errcode != 0) {
    VLOG_ERROR("recv failed !!! errcode: %d", errcode);
    scheduler_->PostTask(Bind(this, &HotpushClient::OnLinkLost, generation), 0);
    return;
  }
  if (buf == nullptr || len <= 0) {
    VLOG_ERROR("recv failed !!! buf or buflen invalid");
    scheduler_->PostTask(Bind(this, &HotpushClient::OnLinkLost, generation), 0);
    return;
  }
  VLOG_DEBUG("recv %zu bytes", static_cast<size_t>(len));
  // The bytes are copied into the task, so the handler does not depend on buf after this callback
  // returns.
  scheduler_->PostTask(
      Bind(this, &HotpushClient::OnStreamData, generation, std::string(buf, static_cast<size_t>(len))), 0);
}

void HotpushClient::OnTcpError(void*, int errcode, int sys_errno) {
  VLOG_INFO("socket error, errcode: %d, sys_errno: %d", errcode, sys_errno);
  scheduler_->PostTask(Bind(this, &HotpushClient::OnLinkLost, generation_.load()), 0);
}

void HotpushClient::OnTcpClose(void*, bool closed_by_server) {
  VLOG_INFO("socket is closed, closed_by_server: %s", closed_by_server ? "true" : "false");
  scheduler_->PostTask(Bind(this, &HotpushClient::OnLinkLost, generation_.load()), 0);
}

// ---- scheduler thread ----

void HotpushClient::OnConnectResult(uint32_t generation, int errcode) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // A connect result is only acted on while the same exchange is still connecting; a late or
  // duplicate report is dropped.
  if (generation != generation_.load() || status_ != Status_Connecting) return;
  if (errcode != 0) {
    VLOG_ERROR("connect failed !!! errcode: %d", errcode);
    Fail();
    return;
  }
  VLOG_INFO("connect ok, errcode: %d", errcode);
  // Reset so the next address rotation starts from the same place after a connection has worked.
  connect_times_ = 0;
  SendGetVideoReq();
}

void HotpushClient::OnLinkLost(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // A close after the answer (or of an older connection) belongs to an
  // exchange that has ended.
  if (generation != generation_.load() || status_ == Status_Idle) return;
  Fail();
}

int32_t HotpushClient::SendGetVideoReq() {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  ph::GetVideoRequest req;
  proto::BuildReqHeader(req.mutable_header(), ph::HOTPUSH_CMD_GET_VIDEO_REQ);
  req.set_disk_total(owner_->GetMaxCacheSize());
  req.set_disk_free(owner_->GetFreeCacheSize());
  // Memory and CPU fields are sent as zero and empty; only the cache figures and the NAT type
  // carry data.
  req.set_mem_total(0);
  req.set_mem_free(0);
  req.set_cpu_info("");
  req.set_res_count(owner_->GetTotalFiles());
  req.set_res_size(owner_->GetTotalCacheSize());
  req.set_nat_type(global::NatType.load());
  // Waiting for the answer from here, also when the send fails: the failure
  // then takes the same path as a missing answer.
  SetStatus(Status_WaitAnswer);
  return SendProtoToHotpush(ph::HOTPUSH_CMD_GET_VIDEO_REQ, &req);
}

// Frames the message with proto::Pack and needs the whole frame accepted by one Send. A short
// count returns -1 and a negative count returns itself. Either failure has already called Fail, so
// the caller finds the client idle.
int32_t HotpushClient::SendProtoToHotpush(int32_t cmd, const google::protobuf::Message* msg) {
  std::string frame;
  int rc = proto::Pack(cmd, msg, &frame);
  if (rc != 0) {
    VLOG_ERROR("serialize msg failed, rc: %d", rc);
    Fail();
    return rc;
  }
  VLOG_DEBUG("serialize msg ok, size: %d", static_cast<int>(frame.size()));
  rc = tcp_link_.Send(frame.data(), static_cast<int>(frame.size()), 0, kSendTimeoutMs);
  if (rc != static_cast<int>(frame.size())) {
    VLOG_ERROR("send failed !!! rc: %d, size: %zu", rc, frame.size());
    Fail();
    return rc < 0 ? rc : -1;
  }
  return 0;
}

void HotpushClient::ReceiveForTest(const std::string& bytes) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Taking a new generation first makes any task still queued from a real connection stale.
  if (status_ == Status_Idle) {
    NewGeneration();
    SetStatus(Status_WaitAnswer);
  }
  OnStreamData(generation_.load(), bytes);
}

void HotpushClient::OnStreamData(uint32_t generation, std::string bytes) {
  VANTOR_ASSERT_ON_THREAD(scheduler_);
  // Bytes for another generation, or after the answer has ended the exchange, are dropped without
  // touching recv_buffer_.
  if (generation != generation_.load() || status_ != Status_WaitAnswer) return;
  recv_buffer_.append(bytes);
  size_t offset = 0;
  // Each pass unpacks one frame starting at offset. For example, a buffer holding a frame of 20
  // header and 100 payload bytes plus 5 stray bytes advances offset to 120. The next pass reports
  // the 5 bytes as incomplete, so they are kept for the next read.
  while (offset < recv_buffer_.size()) {
    size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
    const int cmd =
        proto::Unpack(recv_buffer_.data() + offset, recv_buffer_.size() - offset, &hdr_len, &pkt_len, &tail_len);
    VLOG_DEBUG("cmd: %d, hdr_len: %zu, pkt_len: %zu, tail_len: %zu", cmd, hdr_len, pkt_len, tail_len);
    // An incomplete header or body is not an error; the loop waits for more bytes.
    if (cmd == proto::Errcode_UnpackHeaderNoCompleted || cmd == proto::Errcode_UnpackBodyNoCompleted) {
      VLOG_DEBUG("recv packet is not comleted");
      break;
    }
    if (cmd < 0) {
      // Nothing tells where the next frame would start.
      VLOG_ERROR("recv invalid frame !!! rc: %d, buffered: %zu", cmd, recv_buffer_.size() - offset);
      Fail();
      return;
    }
    const size_t payload_at = offset + hdr_len;
    offset += hdr_len + pkt_len + tail_len;
    // Odd command numbers are logged and skipped, and the offset has already moved past them.
    if (cmd % 2 == 1) {
      VLOG_ERROR("recv invalid cmd: %d", cmd);
      continue;
    }
    if (cmd != ph::HOTPUSH_CMD_GET_VIDEO_RSP) {
      VLOG_WARN("recv unexpected response, cmd: %d; still waiting for the video answer", cmd);
      continue;
    }
    // The answer ends the exchange: the connection is closed before its
    // file tasks are queued, and anything after it is not read.
    std::string payload = recv_buffer_.substr(payload_at, pkt_len);
    CloseSocket();
    NewGeneration();
    SetStatus(Status_Idle);
    recv_buffer_.clear();
    // Runs after the client is idle, so a parse failure inside it goes through Fail from the idle
    // state and still arms a retry.
    ProcessRecvData(payload, cmd);
    return;
  }
  recv_buffer_.erase(0, offset);
}

void HotpushClient::ProcessRecvData(const std::string& payload, int32_t cmd) {
  if (cmd != ph::HOTPUSH_CMD_GET_VIDEO_RSP) return;
  ph::GetVideoResponse rsp;
  // An answer whose body does not parse is treated like any other failed exchange.
  if (!rsp.ParseFromString(payload)) {
    VLOG_ERROR("parse get video rsp failed !!! size: %zu", payload.size());
    Fail();
    return;
  }
  // Answered: a retry still pending for an earlier failure is not needed.
  retry_pending_ = false;
  // Makes any OnRetry still queued stale, even one posted before retry_pending_ was cleared.
  ++retry_id_;
  ProcessGetVideoRsp(rsp);
  // Only a parsed answer moves the timestamp, including one whose header carries an error code.
  global::UpdateHotpushTimestamp();
}

// Returns the index of the first byte below 0x20 or equal to 0x7F. For example, "a\tb" gives 1.
size_t HotpushClient::ControlByteAt(const std::string& url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return i;
  }
  return std::string::npos;
}

int32_t HotpushClient::ProcessGetVideoRsp(const ph::GetVideoResponse& rsp) {
  const int32_t errcode = rsp.header().errcode();
  // A nonzero error code returns before either list is read, so nothing is posted to the owner.
  if (errcode != 0) {
    VLOG_ERROR("get video rsp error !!! errcode: %d", errcode);
    return errcode;
  }
  VLOG_INFO("get video rsp ok, hot_video_info_size: %d, cool_video_info_size: %d", rsp.hot_video_info_size(),
            rsp.cool_video_info_size());
  // Each keyid goes on once, within the list's bound; a URL without a keyid
  // is left to AddFile/DelFile to refuse (and log).
  std::set<std::string> seen;
  size_t passed = 0;
  for (const ph::VideoInfo& info : rsp.hot_video_info()) {
    // passed counts only entries actually posted, so dropped or repeated URLs do not use up the
    // 4096 places.
    if (passed >= kMaxHotFiles) {
      VLOG_WARN("hot list too long, only the first %zu of %d are taken", kMaxHotFiles, rsp.hot_video_info_size());
      break;
    }
    const std::string& url = info.url();
    if (url.size() > kMaxUrlLength) {
      VLOG_ERROR("hot url too long, dropped !!! length: %zu", url.size());
      continue;
    }
    // A NUL ends the URL libcurl sees while the keyid is taken from every
    // byte, so the content of one URL would be stored under another keyid;
    // other control bytes have no place in a URL either.
    const size_t bad = ControlByteAt(url);
    if (bad != std::string::npos) {
      VLOG_ERROR("hot url has a control byte, dropped !!! byte: 0x%02X at %zu, url: %s",
                 static_cast<unsigned>(static_cast<unsigned char>(url[bad])), bad, url.c_str());
      continue;
    }
    std::string keyid;
    // A URL with no keyid of its own is deduplicated by its full text.
    if (!common::GetUrlKeyid(url, keyid)) keyid = url;
    if (!seen.insert(keyid).second) {
      VLOG_INFO("hot url %s listed twice, taken once", url.c_str());
      continue;
    }
    ++passed;
    scheduler_->PostTask(Bind(owner_, &Owner::AddFile, url), 0);
  }
  size_t cool = 0;
  // Cool entries are not checked for repeated keyids; each one within both limits is posted. A
  // too-long cool URL is skipped without a log line.
  for (const ph::VideoInfo& info : rsp.cool_video_info()) {
    if (cool >= kMaxCoolFiles) {
      VLOG_WARN("cool list too long, only the first %zu of %d are taken", kMaxCoolFiles, rsp.cool_video_info_size());
      break;
    }
    if (info.url().size() > kMaxUrlLength) continue;
    if (ControlByteAt(info.url()) != std::string::npos) {
      VLOG_ERROR("cool url has a control byte, dropped !!! url: %s", info.url().c_str());
      continue;
    }
    ++cool;
    scheduler_->PostTask(Bind(owner_, &Owner::DelFile, info.url()), 0);
  }
  return 0;
}

}  // namespace hotpush
}  // namespace vantor
