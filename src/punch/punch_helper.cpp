/*
 * Runs the node's session with a punch server as a chain of tasks on one scheduler. Start posts
 * DoStart, which asks the resolver thread for the host; OnDnsReturn then picks an address and
 * sends a login, and a successful login answer starts both the keepalive cycle and the
 * port-keeping cycle. Datagrams from the receive thread are unframed, copied, and handed to
 * ProcessData, which dispatches by command. A generation counter carried by every delayed task
 * lets a restart silence the checks and cycles of earlier attempts. Relayed punch requests are
 * checked against this node's uid and outer address, rate limited, greeted and confirmed to the
 * server.
 */
#include "punch/punch_helper.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/thread/task.h"
#include "common/common.h"
#include "config/config.h"
#include "core/upload_service.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "log/logger.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/punch.pb.h"
#include "proto/tracker.pb.h"

namespace vantor {
namespace punch {

namespace pp = proto::punch;
using base::thread::Bind;

namespace {

// The port-keeping datagram: these 9 bytes, no terminator, not framed.
const char kPortKeepText[] = "keepalive";
// Must equal the number of characters in kPortKeepText; KeepPortOpened treats any other send
// result as a failure.
const int kPortKeepLen = 9;

// Address text from the network as log lines show it: at most 64 bytes,
// anything unprintable as '?'.
std::string Printable(const std::string& text) {
  // Truncating first bounds the work and the log line, whatever length the peer or server sent.
  std::string out = text.substr(0, 64);
  for (char& c : out) {
    // Whether char is signed or unsigned, this maps bytes 0x7f-0xff and control bytes to '?'.
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

// Falls back to "UNKNOWN" so that a command value outside the enum is never passed to
// PunchCommand_Name.
std::string CmdName(int32_t cmd) {
  return pp::PunchCommand_IsValid(cmd) ? pp::PunchCommand_Name(static_cast<pp::PunchCommand>(cmd))
                                       : std::string("UNKNOWN");
}

// Converts the value so that a uint64_t prints with %llu whatever type uint64_t is on the
// platform.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

PunchHelper::PunchHelper() : PunchHelper(config::PunchServer, static_cast<uint16_t>(config::PunchPort)) {}

// The session callback is registered once, here; SendLoginReq only closes and recreates the
// channel, with this callback in place.
PunchHelper::PunchHelper(const std::string& host, uint16_t port)
    : schedule_(nullptr),
      host_(host),
      dns_request_id_(-1),
      server_port_(port),
      login_times_(0),
      server_ip_index_(0),
      keepalive_failed_times_(0),
      keepalive_interval_(static_cast<uint32_t>(config::PunchKeepaliveSec())),
      keepalives_sent_(0),
      keepalives_answered_(0),
      outer_port_(0),
      port_keeping_(false),
      status_(PunchStatus_Nothing),
      published_status_(PunchStatus_Nothing),
      generation_(0) {
  punch_server_session_.SetCallback(this, &PunchHelper::OnUdpRecvFrom, nullptr);
}

// The channel is closed before the DNS request is cancelled, so neither the receive thread nor the
// resolver is left holding a callback into this object.
PunchHelper::~PunchHelper() {
  // No datagram reaches this object once the channel is unregistered.
  punch_server_session_.Close();
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
}

void PunchHelper::AttachScheduler(core::UploadService* upload_service) {
  schedule_ = upload_service;
  if (upload_service != nullptr && !greeter_) {
    // Installed only when no greeter is set yet, so a SetGreeter call made before this one takes
    // precedence over the upload service.
    greeter_ = [upload_service](uint64_t uid, const std::string& ip, u_short port, uint32_t serial) {
      return upload_service->SendHelloRspForRelay(uid, ip, port, serial);
    };
  }
}

void PunchHelper::AttachScheduler(common::IScheduler* scheduler) { schedule_ = scheduler; }

void PunchHelper::SetGreeter(Greeter greeter) { greeter_ = std::move(greeter); }

void PunchHelper::SetServerObserver(ServerObserver observer) { server_observer_ = std::move(observer); }

void PunchHelper::SetTrackerLoginQuery(TrackerLoginQuery query) { tracker_logined_ = std::move(query); }

void PunchHelper::Start() {
  if (schedule_ == nullptr) {
    VLOG_ERROR("[PUNCH] no scheduler attached, not started !!!");
    return;
  }
  // Tags the task with the current generation; if two Starts are posted before either runs, the
  // first one to run bumps the generation and the second is dropped by DoStart.
  schedule_->PostTask(Bind(this, &PunchHelper::DoStart, generation_.load()), 0);
}

bool PunchHelper::IsLogined() const {
  return status_ == PunchStatus_Logined || status_ == PunchStatus_Keepalive;
}

int PunchHelper::RetryDelayMs() const {
  // Capping the count at 1000 keeps the cast to int exact and any product with kRetryStepMs small
  // (1000 x 5000 = 5,000,000); DelayTime receives that count, the step and the cap.
  const int attempts = static_cast<int>(std::min<size_t>(login_times_, 1000));
  return common::DelayTime(attempts, kRetryStepMs, kRetryMaxMs);
}

void PunchHelper::SetStatus(PunchStatus status) {
  if (status == status_) return;
  VLOG_DEBUG("[PUNCH] status %d -> %d", static_cast<int>(status_), static_cast<int>(status));
  status_ = status;
  // Relaxed ordering is enough because the published copy is only a monitoring snapshot and orders
  // no other data.
  published_status_.store(status, std::memory_order_relaxed);
}

bool PunchHelper::IsUnicastAddress(const std::string& ip, uint64_t port) {
  // Port is taken as uint64_t so that a protobuf field above 65535 is rejected here instead of
  // wrapping when cast to a 16-bit port.
  if (port == 0 || port > 65535) return false;
  in_addr addr;
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  // inet_pton stops at a NUL: text with one inside is not the address it reads.
  if (ip.find('\0') != std::string::npos) return false;
  const uint32_t host = ntohl(addr.s_addr);
  const uint32_t first = host >> 24;
  // 0.0.0.0/8 is "this host" or nowhere; 224/4 multicast; 240/4 reserved and
  // the limited broadcast.
  return first != 0 && first < 224;
}

// ---- resolution and login --------------------------------------------------

void PunchHelper::DoStart(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load()) return;  // a newer attempt has begun
  // Bumping the generation here voids any login check or keepalive task queued by an earlier
  // attempt.
  NewGeneration();
  SetStatus(PunchStatus_Nothing);
  // Only one resolution may be outstanding; cancelling an older one stops its answer from starting
  // a second login.
  if (dns_request_id_ >= 0) dns::DnsThread::GetInstance()->CancelDnsRequest(dns_request_id_);
  dns_request_id_ = dns::DnsThread::GetInstance()->CreateDnsRequest(host_, this, &PunchHelper::DnsCallback);
  if (dns_request_id_ < 0) {
    VLOG_ERROR("[PUNCH] create dns(%s) request failed !!!", host_.c_str());
    ++login_times_;
    // A request that could not be created counts as an attempt, so the retry delay grows (5 s, 10
    // s, ...) just as it does after failed logins.
    Restart(RetryDelayMs());
  }
}

void PunchHelper::DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                              const std::vector<std::string>& ip_list, int32_t elapse) {
  PunchHelper* self = static_cast<PunchHelper*>(caller);
  if (self == nullptr || self->schedule_ == nullptr) return;
  // The list and host are copied into the task, since the resolver's references do not outlive
  // this call.
  self->schedule_->PostTask(Bind(self, &PunchHelper::OnDnsReturn, reqid, host, errcode, ip_list, elapse), 0);
}

void PunchHelper::OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                              int32_t elapse) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // An answer to an earlier id, or one arriving after the id was reset to -1, is ignored.
  if (reqid != dns_request_id_) return;  // answer to a cancelled request
  dns_request_id_ = -1;
  VLOG_INFO("[PUNCH] dns return, host: %s, reqid: %d, errcode: %d, elpase: %d ms", host.c_str(), reqid, errcode,
            elapse);
  if (errcode != 0 || ip_list.empty()) {
    VLOG_ERROR("[PUNCH] ip list is empty !!!");
    // Counted as an attempt, so lookups back off like logins do.
    ++login_times_;
    Restart(RetryDelayMs());
    return;
  }
  for (size_t i = 0; i < ip_list.size(); ++i) VLOG_INFO("[PUNCH] ip[%d]: %s", static_cast<int>(i), ip_list[i].c_str());
  // The list is swapped in instead of copied; it stays in place until the next successful
  // resolution replaces it.
  server_ip_list_.swap(ip_list);
  SendLoginReq();
}

int32_t PunchHelper::SendLoginReq() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (server_ip_list_.empty()) return -1;
  // The index is taken before the count grows, so retries rotate through the addresses: with 3
  // addresses and login_times_ 4, address 1 is used and the count becomes 5.
  server_ip_index_ = login_times_ % server_ip_list_.size();
  ++login_times_;
  const std::string ip = server_ip_list_[server_ip_index_];
  server_ip_.Set(ip);
  // The observer runs on the scheduler thread before anything is sent, once per attempt.
  if (server_observer_) server_observer_(ip, server_port_);

  pp::LoginRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_LOGIN_REQ);
  VLOG_INFO("[PUNCH] send login req to %s:%u", ip.c_str(), static_cast<unsigned>(server_port_));
  // Only the server's datagrams reach this session: the channel moves with
  // the address in use.
  punch_server_session_.Close();
  punch_server_session_.Create(ip, server_port_);
  SetStatus(PunchStatus_Logining);
  // The check is posted before the request is sent; it carries this attempt's generation, so a
  // later restart makes it do nothing.
  schedule_->PostTask(Bind(this, &PunchHelper::CheckLoginRsp, generation_.load()), kAnswerWaitMs);
  SendProtoToPunch(pp::PUNCH_CMD_LOGIN_REQ, &req, ip, server_port_);
  return 0;
}

void PunchHelper::CheckLoginRsp(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // Refused logins reach this point too, because ProcessLoginRsp only resets the status to Nothing
  // and leaves the retry to this check.
  if (generation != generation_.load() || IsLogined()) return;
  // Unanswered or refused: either way this is the attempt's one retry.
  VLOG_ERROR("[PUNCH] punch server login failed !!!");
  Restart(RetryDelayMs());
}

void PunchHelper::Restart(int delay_ms) {
  // A new generation is taken here and DoStart takes another when it runs, so every task of the
  // closed attempt is ignored.
  SetStatus(PunchStatus_Nothing);
  NewGeneration();
  VLOG_INFO("[PUNCH] start again in %d ms, attempts: %zu", delay_ms, login_times_);
  schedule_->PostTask(Bind(this, &PunchHelper::DoStart, generation_.load()), delay_ms);
}

void PunchHelper::ProcessLoginRsp(const pp::LoginResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // Series numbers are not matched (services need not echo them): the
  // answer counts while a login waits, and only then.
  if (status_ != PunchStatus_Logining) {
    VLOG_WARN("[PUNCH] login rsp while no login is outstanding, ignored, status: %d, series no: %u",
              static_cast<int>(status_), rsp.header().series_no());
    return;
  }
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    VLOG_ERROR("[PUNCH] login punch server failed !!! errcode: %d", errcode);
    // The login check of this attempt schedules the retry.
    SetStatus(PunchStatus_Nothing);
    return;
  }
  VLOG_INFO("[PUNCH] login punch server ok, outer ip: %s:%u", Printable(rsp.udp_real_ip()).c_str(),
            rsp.udp_real_port());
  // Zeroing the attempt count resets the back-off, so the next failure retries after the shortest
  // delay.
  login_times_ = 0;
  keepalive_failed_times_ = 0;
  keepalives_sent_ = 0;
  keepalives_answered_ = 0;
  SetStatus(PunchStatus_Logined);
  // The address is persisted only at login; keepalive answers update it in memory without saving.
  StoreOuterAddress(rsp.udp_real_ip(), rsp.udp_real_port(), true);
  // The keepalive cycle is tagged with this login's generation, so a later re-login stops it at
  // its next run.
  const uint32_t generation = generation_.load();
  StartPortKeeping();
  // The first keepalive goes out one full interval after login, using the default interval until
  // the server names one.
  schedule_->PostTask(Bind(this, &PunchHelper::KeepaliveCycle, generation),
                      static_cast<int>(keepalive_interval_ * 1000U));
}

bool PunchHelper::StoreOuterAddress(const std::string& ip, uint32_t port, bool persist) {
  // When the address is invalid, the last valid outer address and the global copies are left
  // unchanged.
  if (!IsUnicastAddress(ip, port)) {
    VLOG_WARN("[PUNCH] outer address from the punch server is invalid, not stored !!! %s:%u",
              Printable(ip).c_str(), port);
    return false;
  }
  outer_ip_ = ip;
  outer_port_ = static_cast<uint16_t>(port);
  global::UdpRealIP.Set(ip);
  // The global copies are what the tracker keepalive and SendPunchReq read from other threads.
  global::UdpRealPort = static_cast<u_short>(port);
  if (persist && !global::Save()) VLOG_ERROR("[PUNCH] save state file failed !!!");
  return true;
}

// ---- keepalive ---------------------------------------------------------------

void PunchHelper::KeepaliveCycle(uint32_t generation) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load() || !IsLogined()) return;  // that login is over
  // Re-armed first, with the interval in force now.
  schedule_->PostTask(Bind(this, &PunchHelper::KeepaliveCycle, generation),
                      static_cast<int>(keepalive_interval_ * 1000U));
  SendKeepaliveReq();
}

int32_t PunchHelper::SendKeepaliveReq() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (!IsLogined()) return -1;
  pp::KeepaliveRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_REQ);
  const int32_t rc = SendProtoToPunch(pp::PUNCH_CMD_KEEPALIVE_REQ, &req, server_ip_.Get(), server_port_);
  ++keepalives_sent_;
  // The check carries the running count, so each check judges only its own keepalive; e.g. it
  // checks number 5 while answered is still 4.
  schedule_->PostTask(Bind(this, &PunchHelper::CheckKeepaliveRsp, generation_.load(), keepalives_sent_),
                      kAnswerWaitMs);
  SetStatus(PunchStatus_Keepalive);
  // A failed send still counts as sent, so the check will record a miss for it.
  return rc < 0 ? rc : 0;
}

void PunchHelper::CheckKeepaliveRsp(uint32_t generation, uint32_t keepalive) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (generation != generation_.load() || !IsLogined()) return;
  // A successful answer sets answered to the current sent count, so it also covers any earlier
  // keepalive still waiting for its check.
  if (keepalives_answered_ >= keepalive) return;  // answered
  ++keepalive_failed_times_;
  VLOG_WARN("[PUNCH] keepalive not answered, misses in a row: %zu", keepalive_failed_times_);
  if (keepalive_failed_times_ >= kMaxKeepaliveMisses) {
    VLOG_ERROR("[PUNCH] keepalive punch server failed %zu times in a row !!! login again", keepalive_failed_times_);
    // Restart(0) re-resolves the host at once, without back-off, because the server had been
    // reachable until now.
    Restart(0);
    return;
  }
  // Judged: no keepalive is waiting unless a newer one was sent since.
  if (keepalive == keepalives_sent_) SetStatus(PunchStatus_Logined);
}

void PunchHelper::ProcessKeepaliveRsp(const pp::KeepaliveResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  if (!IsLogined()) {
    VLOG_WARN("[PUNCH] keepalive rsp while not logined, ignored, status: %d", static_cast<int>(status_));
    return;
  }
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    // Counted as a miss by the check.
    VLOG_ERROR("[PUNCH] keepalive punch server failed !!! errcode: %d", errcode);
  }
  // The outer address and interval are taken even from an answer with an error code; only success
  // clears the misses.
  StoreOuterAddress(rsp.udp_real_ip(), rsp.udp_real_port(), false);
  TakeKeepaliveInterval(rsp.has_keepalive_interval() ? rsp.keepalive_interval() : 0);
  if (errcode == 0) {
    // Marks every keepalive sent so far as answered, so the checks still pending for them find no
    // miss.
    keepalives_answered_ = keepalives_sent_;
    keepalive_failed_times_ = 0;
    SetStatus(PunchStatus_Logined);
    VLOG_INFO("[PUNCH] keepalive punch server ok, outer ip: %s:%u, keepalive_interval: %d",
              Printable(rsp.udp_real_ip()).c_str(), rsp.udp_real_port(), static_cast<int>(keepalive_interval_));
  }
}

void PunchHelper::TakeKeepaliveInterval(uint32_t named) {
  // Clamped so that no answer can become a negative delay (a keepalive
  // flood) or stop keepalives for good.
  uint64_t seconds = named == 0 ? static_cast<uint64_t>(config::PunchKeepaliveSec()) : named;
  // Example: a named 100000 becomes 86400 and logs a warning; 0 takes the configured default
  // without a warning. 86400 x 1000 ms still fits in an int delay.
  seconds = std::max<uint64_t>(kMinKeepaliveSeconds, std::min<uint64_t>(seconds, kMaxKeepaliveSeconds));
  if (named != 0 && seconds != named) {
    VLOG_WARN("[PUNCH] keepalive interval %u s out of range, %llu s used", named, ULL(seconds));
  }
  keepalive_interval_ = static_cast<uint32_t>(seconds);
}

void PunchHelper::StartPortKeeping() {
  // The flag keeps at most one cycle alive, however many logins succeed.
  if (port_keeping_) return;
  port_keeping_ = true;
  schedule_->PostTask(Bind(this, &PunchHelper::KeepPortOpened), kPortKeepMs);
}

void PunchHelper::KeepPortOpened() {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  // Through keepalive misses and new logins alike: the mapping is what peers
  // reach the node through, whether or not the server answers meanwhile.
  if (outer_ip_.empty() && !IsLogined()) {
    port_keeping_ = false;  // the next successful login starts it again
    return;
  }
  schedule_->PostTask(Bind(this, &PunchHelper::KeepPortOpened), kPortKeepMs);
  // Sent on the session channel, so it leaves from the same socket and port whose outer mapping
  // the server reported; the small time-to-live keeps it short-lived on the path.
  const int rc = punch_server_session_.Send(kPortKeepText, kPortKeepLen, kMinTtl, 0);
  if (rc != kPortKeepLen) VLOG_WARN("[PUNCH] keep port opened send failed !!! rc: %d", rc);
}

// ---- receiving -----------------------------------------------------------------

void PunchHelper::OnUdpRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port) {
  VLOG_DEBUG("[PUNCH] recv data from fd: %d, ip: %s:%u, buflen: %zu", s, ip.c_str(), static_cast<unsigned>(port),
             static_cast<size_t>(len > 0 ? len : 0));
  size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
  // Unpack reports the header and body lengths; a non-positive length is never passed to it and
  // counts as an invalid command.
  const int cmd = len > 0 ? proto::Unpack(data, static_cast<size_t>(len), &hdr_len, &pkt_len, &tail_len) : -1;
  if (cmd < 1) {
    VLOG_ERROR("[PUNCH] recv unknown packet !!! len: %u, cmd: %d", static_cast<unsigned>(len > 0 ? len : 0), cmd);
    return;
  }
  if (schedule_ == nullptr) return;
  // Only the body is copied out, since data belongs to the receive thread and is not valid once
  // this call returns.
  schedule_->PostTask(Bind(this, &PunchHelper::ProcessData, std::string(data + hdr_len, pkt_len), cmd), 0);
}

void PunchHelper::ProcessData(std::string payload, int32_t cmd) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  VLOG_DEBUG("[PUNCH] recv punch cmd: %d", cmd);
  switch (cmd) {
    case pp::PUNCH_CMD_LOGIN_RSP: {
      pp::LoginResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessLoginRsp(rsp);
      break;
    }
    case pp::PUNCH_CMD_KEEPALIVE_RSP: {
      pp::KeepaliveResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessKeepaliveRsp(rsp);
      break;
    }
    case pp::PUNCH_CMD_PUNCH_REQ:
    // Both the plain and the relayed punch request are parsed as a PunchRelayRequest and go to the
    // same handler.
    case pp::PUNCH_CMD_PUNCH_RELAY_REQ: {
      pp::PunchRelayRequest req;
      if (req.ParseFromString(payload)) ProcessPunchRelayRep(req);
      break;
    }
    case pp::PUNCH_CMD_PUNCH_RSP: {
      pp::PunchResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessPunchRsp(rsp);
      break;
    }
    default:
      VLOG_ERROR("[PUNCH] punch client recv unsupported cmd: %d", cmd);
      break;
  }
}

// ---- relayed punch requests (uploading side) ---------------------------------

void PunchHelper::ProcessPunchRelayRep(const pp::PunchRelayRequest& req) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  const uint64_t my_uid = global::TrackerUid.load();
  // The uid may come from the state file while the tracker was never reached
  // in this run; only a tracker login now makes it this node's.
  const bool tracker_logined = tracker_logined_ && tracker_logined_();
  // Every condition is required: a uid alone may come from the state file, and without an outer
  // address the next check has nothing to compare against.
  if (my_uid == 0 || !tracker_logined || !IsLogined() || outer_ip_.empty()) {
    VLOG_WARN("[PUNCH] punch relay req while not logged in, dropped, tracker: %s, uid: %llu, punch status: %d, "
              "outer ip: %s:%u",
              tracker_logined_ ? (tracker_logined ? "logined" : "not logined") : "unknown", ULL(my_uid),
              static_cast<int>(status_), outer_ip_.c_str(), static_cast<unsigned>(outer_port_));
    return;
  }
  if (req.remote_uid() != my_uid) {
    VLOG_ERROR("[PUNCH] target_uid(%llu) is not match my uid(%llu)", ULL(req.remote_uid()), ULL(my_uid));
    return;
  }
  // The request must name the exact outer address this session last stored, port included.
  if (req.remote_udp_real_ip() != outer_ip_ || req.remote_udp_real_port() != outer_port_) {
    VLOG_ERROR("[PUNCH] remote ip(%s:%u) is not match my ip(%s:%u)", Printable(req.remote_udp_real_ip()).c_str(),
               req.remote_udp_real_port(), outer_ip_.c_str(), static_cast<unsigned>(outer_port_));
    return;
  }
  if (!IsUnicastAddress(req.my_udp_real_ip(), req.my_udp_real_port())) {
    VLOG_ERROR("[PUNCH] seeker address(%s:%u) is not a unicast ipv4 address !!! dropped",
               Printable(req.my_udp_real_ip()).c_str(), req.my_udp_real_port());
    return;
  }
  const u_short seeker_port = static_cast<u_short>(req.my_udp_real_port());
  VLOG_INFO("[PUNCH] recv punch relay req, src_uid: %llu, ip: %s:%u, series no: %u", ULL(req.header().uid()),
            req.my_udp_real_ip().c_str(), static_cast<unsigned>(seeker_port), req.header().series_no());
  if (!greeter_) {
    VLOG_ERROR("[PUNCH] no greeter attached, punch relay req dropped !!!");
    return;
  }
  // The relay answer is still sent when a greeting is refused; only the greeting itself is
  // limited.
  if (AdmitGreeting(req.my_udp_real_ip(), seeker_port, schedule_->Now())) {
    greeter_(req.header().uid(), req.my_udp_real_ip(), seeker_port, req.header().series_no());
  } else {
    VLOG_WARN("[PUNCH] greeting of %s:%u not repeated within %d ms", req.my_udp_real_ip().c_str(),
              static_cast<unsigned>(seeker_port), kGreetWindowMs);
  }
  SendPunchRelayRsp(req);
}

bool PunchHelper::AdmitGreeting(const std::string& ip, u_short port, base::time::tick_t now) {
  for (auto it = greetings_.begin(); it != greetings_.end();) {
    // Expired entries are purged on every call, so the map holds only greetings from the last
    // window.
    if (now - it->second >= static_cast<base::time::tick_t>(kGreetWindowMs)) {
      it = greetings_.erase(it);
    } else {
      ++it;
    }
  }
  const auto key = std::make_pair(ip, port);
  // Refuses a repeat to the same ip:port within the window, and any new destination once 8 are
  // recorded in it.
  if (greetings_.count(key) != 0 || greetings_.size() >= kMaxGreetingsPerWindow) return false;
  // Only admitted greetings are recorded, so a refused one does not extend its destination's
  // window.
  greetings_[key] = now;
  return true;
}

int32_t PunchHelper::SendPunchRelayRsp(const pp::PunchRelayRequest& req) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  pp::PunchRelayResponse rsp;
  // The answer reuses the request's series number so that the server can pair them; the error code
  // is always 0.
  proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_PUNCH_RELAY_RSP, req.header().series_no(), 0);
  rsp.set_remote_uid(req.remote_uid());
  // The seeker's fields are copied into the src_* fields unchanged, after the unicast check in the
  // caller.
  rsp.set_src_udp_real_ip(req.my_udp_real_ip());
  rsp.set_src_udp_real_port(req.my_udp_real_port());
  rsp.set_src_uid(req.my_uid());
  rsp.set_keyid(req.keyid());
  return SendProtoToPunch(pp::PUNCH_CMD_PUNCH_RELAY_RSP, &rsp, server_ip_.Get(), server_port_);
}

void PunchHelper::ProcessPunchRsp(const pp::PunchResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(schedule_);
  VLOG_INFO("[PUNCH] punch rsp errcode: %d", rsp.header().errcode());
}

// ---- punch requests (downloading side) ---------------------------------------

int32_t PunchHelper::PunchRelay(const proto::tracker::PeerInfo& peer) { return SendPunchReq(peer); }

int32_t PunchHelper::SendPunchReq(const proto::tracker::PeerInfo& peer) {
  // Rejecting the peer's punch address here keeps a bad tracker entry from sending to an arbitrary
  // host.
  if (!IsUnicastAddress(peer.punch_ip(), peer.punch_port())) {
    VLOG_ERROR("[PUNCH] punch server of peer(%llu) is not a unicast ipv4 address !!! %s:%u", ULL(peer.uid()),
               Printable(peer.punch_ip()).c_str(), peer.punch_port());
    return -1;
  }
  pp::PunchRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_PUNCH_REQ);
  req.set_remote_uid(peer.uid());
  req.set_remote_platform(peer.platform());
  req.set_remote_udp_real_ip(peer.udp_real_ip());
  req.set_remote_udp_real_port(peer.udp_real_port());
  req.set_remote_nat_type(peer.nat_type());
  req.set_my_uid(global::TrackerUid.load());
  const int32_t nat = global::NatType.load();
  // A NAT value stored outside the enum is sent as NATTYPE_UNKNOWN instead of an invalid enum
  // value.
  req.set_my_nat_type(proto::nat::NatType_IsValid(nat) ? static_cast<proto::nat::NatType>(nat)
                                                       : proto::nat::NATTYPE_UNKNOWN);
  req.set_my_udp_real_ip(global::UdpRealIP.Get());
  req.set_my_udp_real_port(global::UdpRealPort.load());
  return SendProtoToPunch(pp::PUNCH_CMD_PUNCH_REQ, &req, peer.punch_ip(), static_cast<uint16_t>(peer.punch_port()));
}

int32_t PunchHelper::SendProtoToPunch(int32_t cmd, const google::protobuf::Message* msg, const std::string& ip,
                                      uint16_t port) {
  std::string frame;
  const int rc = proto::Pack(cmd, msg, &frame);
  // On a packing failure Pack's own code is returned and nothing is sent.
  if (rc != 0) {
    VLOG_ERROR("[PUNCH] serialize cmd(%d) failed, rc: %d", cmd, rc);
    return rc;
  }
  // All sends use the session's one socket; the result is whatever SendTo returns, which callers
  // pass on as it is.
  const int sent = punch_server_session_.SendTo(frame.data(), static_cast<int>(frame.size()), ip, port, 0, 0);
  VLOG_INFO("[PUNCH] send cmd %s(%d) to punch(%s:%u), size: %d, rc: %d", CmdName(cmd).c_str(), cmd, ip.c_str(),
            static_cast<unsigned>(port), static_cast<int>(frame.size()), sent);
  return sent;
}

}  // namespace punch
}  // namespace vantor
