#include "tracker/tracker_server.h"

#include <algorithm>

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

// Moves the first max_items of from into to, in order.
void TakeFront(std::deque<std::string>* from, size_t max_items, std::vector<std::string>* to) {
  const size_t n = std::min(from->size(), max_items);
  to->reserve(n);
  for (size_t i = 0; i < n; ++i) {
    to->push_back(std::move(from->front()));
    from->pop_front();
  }
}

// Puts a batch back in front of what is still pending, keeping its order.
void PutBack(std::vector<std::string>* batch, std::deque<std::string>* to) {
  for (auto it = batch->rbegin(); it != batch->rend(); ++it) to->push_front(std::move(*it));
  batch->clear();
}

}  // namespace

TrackerServer::TrackerServer() : TrackerServer(config::TrackerServer, static_cast<uint16_t>(config::TrackerPort)) {}

TrackerServer::TrackerServer(const std::string& host, uint16_t port)
    : Tracker(host, port),
      keepalive_interval_(kDefaultKeepaliveSeconds),
      keepalive_period_(kDefaultKeepaliveSeconds),
      login_generation_(0),
      report_cycle_(kReportNotStarted),
      punch_port_(0) {}

TrackerServer::~TrackerServer() {}

int32_t TrackerServer::ReportAddKeyid(const std::string& keyid) {
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  inbox_add_.push_back(keyid);
  return 0;
}

int32_t TrackerServer::ReportDelKeyid(const std::string& keyid) {
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  inbox_del_.push_back(keyid);
  return 0;
}

int32_t TrackerServer::ReportKeyidList(const std::vector<std::string>& add_list,
                                       const std::vector<std::string>& del_list) {
  std::lock_guard<std::mutex> lock(inbox_mutex_);
  inbox_add_.insert(inbox_add_.end(), add_list.begin(), add_list.end());
  inbox_del_.insert(inbox_del_.end(), del_list.begin(), del_list.end());
  return 0;
}

void TrackerServer::SetPunchServer(const std::string& ip, uint16_t port) {
  punch_ip_.Set(ip);
  punch_port_ = port;
}

void TrackerServer::TakeInbox() {
  std::vector<std::string> add, del;
  {
    std::lock_guard<std::mutex> lock(inbox_mutex_);
    add.swap(inbox_add_);
    del.swap(inbox_del_);
  }
  for (auto& k : add) add_list_.push_back(std::move(k));
  for (auto& k : del) del_list_.push_back(std::move(k));
}

size_t TrackerServer::PendingAdds() {
  TakeInbox();
  return add_list_.size();
}

size_t TrackerServer::PendingDels() {
  TakeInbox();
  return del_list_.size();
}

void TrackerServer::OnTrackerConnected() {
  // A failed send has already taken the disconnect path.
  if (UpdateConfig() < 0) return;
  SendLoginReq();
}

void TrackerServer::OnTrackerDisconnected() { ConnectTracker(); }

void TrackerServer::OnTrackerLogined() {
  login_generation_ = Generation();
  // Batches the previous connection took without an answer may never have
  // reached the tracker: they go first in this connection's reports.
  TakeInbox();
  while (!unanswered_.empty()) {
    PutBack(&unanswered_.back().del, &del_list_);
    PutBack(&unanswered_.back().add, &add_list_);
    unanswered_.pop_back();
  }
  KeepaliveCycle(login_generation_);
  SilenceWatch(login_generation_);
  if (report_cycle_ == kReportNotStarted) {
    report_cycle_ = kReportScheduled;
    Scheduler()->PostTask(Bind(this, &TrackerServer::ReportCycle),
                          static_cast<int>(config::TrackerReportIntervalMs()));
  } else if (report_cycle_ == kReportWaitingForLogin) {
    report_cycle_ = kReportScheduled;
    Scheduler()->PostTask(Bind(this, &TrackerServer::ReportCycle), 0);
  }
}

void TrackerServer::OnRecvData(const std::string& payload, int32_t cmd) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  switch (cmd) {
    case pt::TRACKER_CMD_LOGIN_RSP: {
      pt::LoginResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessLoginRsp(rsp);
      break;
    }
    case pt::TRACKER_CMD_KEEPALIVE_RSP: {
      pt::KeepaliveResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessKeepaliveRsp(rsp);
      break;
    }
    case pt::TRACKER_CMD_REPORT_RSP: {
      pt::ReportResponse rsp;
      if (rsp.ParseFromString(payload)) ProcessReportRsp(rsp);
      break;
    }
    case pt::TRACKER_CMD_CONFIG_UPDATE_RSP:
      VLOG_INFO("RECV TRACKER_CMD_CONFIG_UPDATE_RSP");
      break;
    default:
      VLOG_ERROR("unknown cmd !!! cmd: %d", cmd);
      break;
  }
}

void TrackerServer::KeepaliveCycle(uint32_t login) {
  if (login != Generation()) return;  // that connection is gone; a new login starts its own cycle
  // Re-armed first, with the interval in force now.
  keepalive_period_ = keepalive_interval_;
  Scheduler()->PostTask(Bind(this, &TrackerServer::KeepaliveCycle, login),
                        static_cast<int>(keepalive_interval_ * 1000U));
  SendKeepaliveReq();
}

int32_t TrackerServer::SendKeepaliveReq() {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (!IsLogined()) return -1;
  VLOG_INFO("send keepalive req");
  pt::KeepaliveRequest req;
  proto::BuildReqHeader(req.mutable_header(), pt::TRACKER_CMD_KEEPALIVE_REQ);
  const int32_t nat = global::NatType.load();
  req.set_nat_type(proto::nat::NatType_IsValid(nat) ? static_cast<proto::nat::NatType>(nat)
                                                    : proto::nat::NATTYPE_UNKNOWN);
  req.set_punch_ip(punch_ip_.Get());
  req.set_punch_port(punch_port_.load());
  req.set_udp_host_ip(global::UdpLocalIP.Get());
  req.set_udp_host_port(global::UdpLocalPort.load());
  req.set_udp_real_ip(global::UdpRealIP.Get());
  req.set_udp_real_port(global::UdpRealPort.load());
  req.set_max_upload_speed(static_cast<uint32_t>(global::MaxUploadSpeed.load()));
  req.set_udp_upload_speed(static_cast<uint32_t>(global::UploadAvgSpeed.load()));
  req.set_udp_download_speed(0);
  req.set_client_num(0);
  req.set_server_num(0);
  SetStatus(TrackerStatus_Keepalive);
  return SendProtoToTracker(pt::TRACKER_CMD_KEEPALIVE_REQ, &req);
}

int32_t TrackerServer::ProcessKeepaliveRsp(const pt::KeepaliveResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    VLOG_ERROR("keepalive rsp error !!! errcode: %d", errcode);
    return errcode;
  }
  const uint32_t named = rsp.keepalive_interval();
  VLOG_INFO("keepalive rsp ok, keepalive_interval: %u", named);
  // Clamped so that no answer can become a negative delay (a keepalive
  // flood) or stop keepalives for good.
  uint64_t seconds = named == 0 ? kDefaultKeepaliveSeconds : named;
  seconds = std::max<uint64_t>(kMinKeepaliveSeconds, std::min<uint64_t>(seconds, kMaxKeepaliveSeconds));
  if (seconds != named && named != 0) {
    VLOG_WARN("keepalive interval %u s out of range, %llu s used", named, static_cast<unsigned long long>(seconds));
  }
  keepalive_interval_ = static_cast<uint32_t>(seconds);
  return 0;
}

void TrackerServer::SilenceWatch(uint32_t login) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  if (login != Generation()) return;  // that connection is gone; its successor has its own watch
  // Three intervals of the slower of the keepalive already scheduled and the
  // interval named since, so that an answer shortening the interval does not
  // count the wait for a keepalive scheduled with the old one as silence.
  // 64-bit: the interval may be up to a day.
  const base::time::tick_t limit =
      static_cast<base::time::tick_t>(std::max(keepalive_interval_, keepalive_period_)) * 3000U;
  const base::time::tick_t now = Scheduler()->Now();
  const base::time::tick_t silent = now > LastFrameAt() ? now - LastFrameAt() : 0;
  if (silent >= limit) {
    VLOG_ERROR("no frame from the tracker in %llu ms (3 keepalive intervals), reconnect !!!",
               static_cast<unsigned long long>(silent));
    DropConnection("silent");
    return;
  }
  Scheduler()->PostTask(Bind(this, &TrackerServer::SilenceWatch, login), static_cast<int>(limit - silent));
}

void TrackerServer::ReportCycle() {
  const int next_ms = ReportKeyid();
  if (next_ms < 0) {
    report_cycle_ = kReportWaitingForLogin;
    return;
  }
  report_cycle_ = kReportScheduled;
  Scheduler()->PostTask(Bind(this, &TrackerServer::ReportCycle), next_ms);
}

int TrackerServer::ReportKeyid() {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  const int interval_ms = static_cast<int>(config::TrackerReportIntervalMs());
  TakeInbox();
  if (!IsLogined()) {
    VLOG_INFO("tracker is not logined, report at the next login");
    return -1;
  }
  if (add_list_.empty() && del_list_.empty()) {
    VLOG_INFO("no file changed, report next time");
    return interval_ms;
  }
  const size_t max_items = static_cast<size_t>(config::TrackerMaxReportItem);
  std::vector<std::string> add, del;
  TakeFront(&add_list_, max_items, &add);
  TakeFront(&del_list_, max_items, &del);
  const int32_t rc = SendReportReq(add, del);
  if (rc == proto::Errcode_PackSerializeProtoFailed) {
    // Too large to frame (keyids of absurd length): it never could be sent.
    VLOG_ERROR("report batch cannot be framed, dropped !!! add: %zu, del: %zu", add.size(), del.size());
  } else if (rc < 0) {
    // Not sent: the batch waits for the next login, first in line.
    PutBack(&del, &del_list_);
    PutBack(&add, &add_list_);
  } else {
    unanswered_.push_back(Batch{std::move(add), std::move(del), Generation()});
  }
  const bool backlog = !add_list_.empty() || !del_list_.empty();
  return backlog ? kBacklogReportMs : interval_ms;
}

int32_t TrackerServer::SendReportReq(const std::vector<std::string>& add_list,
                                     const std::vector<std::string>& del_list) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  VLOG_INFO("SendReportReq(), add_list.size() = %u, del_list.size() = %u", static_cast<unsigned>(add_list.size()),
            static_cast<unsigned>(del_list.size()));
  pt::ReportRequest req;
  proto::BuildReqHeader(req.mutable_header(), pt::TRACKER_CMD_REPORT_REQ);
  for (const std::string& k : add_list) req.add_increased_keyid_list(k);
  for (const std::string& k : del_list) req.add_decreased_keyid_list(k);
  VLOG_INFO("send report req");
  return SendProtoToTracker(pt::TRACKER_CMD_REPORT_REQ, &req);
}

int32_t TrackerServer::ProcessReportRsp(const pt::ReportResponse& rsp) {
  VANTOR_ASSERT_ON_THREAD(Scheduler());
  // Only a batch sent on this connection can be answered on it; a batch owed
  // from an earlier one waits to be sent again.
  if (unanswered_.empty() || unanswered_.front().connection != Generation()) {
    VLOG_WARN("report rsp while no batch is outstanding, ignored");
    return -1;
  }
  // Answered, even by an error: the tracker has seen it.
  unanswered_.pop_front();
  const int32_t errcode = rsp.header().errcode();
  if (errcode != 0) {
    VLOG_ERROR("report rsp error !!! errcode: %d", errcode);
    return errcode;
  }
  const int n = rsp.increased_res_list_size();
  VLOG_INFO("report rsp ok, rsp.increased_res_list_size(): %d", n);
  // One entry per reported keyid; a longer list is not ours to echo whole.
  const int shown = std::min(n, config::TrackerMaxReportItem);
  for (int i = 0; i < shown; ++i) VLOG_DEBUG("increased_res_list[%d]: %d", i, rsp.increased_res_list(i));
  return 0;
}

}  // namespace tracker
}  // namespace vantor
