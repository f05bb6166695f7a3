#include "client/p2p_task.h"

#include <algorithm>
#include <new>
#include <vector>

#include "log/logger.h"

namespace vantor {
namespace client {

using base::thread::Bind;

namespace {
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }
const char* const kTaskSdkVersion = VANTOR_SDK_VERSION;
}  // namespace

P2PTask::P2PTask(ITaskHost* host, const std::string& keyid, const std::string& url)
    : host_(host), keyid_(keyid), url_(url), created_(host->TaskThread()->Now()) {}

P2PTask::~P2PTask() {
  connected_peers_.clear();  // closes every channel's session
  for (const auto& p : peers_pool_) host_->RemoveFromPool(p.first);
  VLOG_INFO("[P2PTask] task[%s] is deleted", keyid_.c_str());
}

void P2PTask::SetStatus(TaskStatus status) {
  if (status == status_) return;
  VLOG_INFO("[P2PTask] [%s] status %d -> %d", keyid_.c_str(), static_cast<int>(status_), static_cast<int>(status));
  status_ = status;
}

bool P2PTask::Prepare() {
  VLOG_INFO("[P2PTask] [%s] prepare", keyid_.c_str());
  host_->QueryPeer(keyid_);
  SetStatus(Taskstatus_Preparing);
  return true;
}

bool P2PTask::Run(const task_info& info) {
  VLOG_INFO("[P2PTask] [%s] run, filesize: %llu, start: %llu, end: %llu", keyid_.c_str(), ULL(info.filesize),
            ULL(info.start), ULL(info.end));
  // A known size with end all ones means "to the end of the file".
  const uint64_t end = (info.filesize != 0 && info.end == kAllOnes) ? info.filesize - 1 : info.end;
  const bool invalid = end < info.start ||
                       (info.filesize != 0 && (info.filesize < end - info.start + 1 || info.start >= info.filesize));
  if (invalid) {
    VLOG_ERROR("[P2PTask] [%s] task info is invalid !!! filesize: %llu, start: %llu, end: %llu", keyid_.c_str(),
               ULL(info.filesize), ULL(info.start), ULL(info.end));
    return false;
  }
  task_info_.filesize = info.filesize;
  task_info_.start = info.start;
  task_info_.end = end;
  task_info_.offset = info.start;
  task_info_.caller = info.caller;
  task_info_.recv_cb = info.recv_cb;
  task_info_.filesize_cb = info.filesize_cb;
  task_info_.error_cb = info.error_cb;
  bytes_to_recv_ = SizeKnown() ? LastWanted() - task_info_.start + 1 : 0;
  SetStatus(Taskstatus_Running);
  // A second Run must not double the periodic work.
  host_->TaskThread()->DeleteTask(this);
  host_->TaskThread()->PostTask(Bind(this, &P2PTask::OnSchedule), 0);
  host_->TaskThread()->PostTask(Bind(this, &P2PTask::OnRecv), kRecvIntervalMs);
  return true;
}

void P2PTask::Stop() {
  VLOG_INFO("[P2PTask] [%s] stop", keyid_.c_str());
  SetStatus(Taskstatus_Stoped);
}

uint64_t P2PTask::LastWanted() const {
  if (!SizeKnown()) return task_info_.end;
  return std::min(task_info_.end, task_info_.filesize - 1);
}

bool P2PTask::OutstandingRange(uint64_t uid, Range* range) const {
  auto it = outstanding_.find(uid);
  if (it == outstanding_.end()) return false;
  if (range != nullptr) *range = it->second;
  return true;
}

DataChannel* P2PTask::Channel(uint64_t uid) {
  auto it = connected_peers_.find(uid);
  return it == connected_peers_.end() ? nullptr : it->second.get();
}

void P2PTask::OnTaskError(int code, const char* text) {
  // A task that finished or was stopped is not failed afterwards, and its
  // caller hears nothing more.
  if (status_ == Taskstatus_Done || status_ == Taskstatus_Stoped || status_ == Taskstatus_Failed) return;
  SetStatus(Taskstatus_Failed);
  error_code_ = code;
  VLOG_INFO("[P2PTask] [%s] code: %d, msg: %s", keyid_.c_str(), code, text);
  if (task_info_.error_cb != nullptr) task_info_.error_cb(task_info_.caller, code, text);
}

void P2PTask::OnPeerInfo(const std::vector<proto::tracker::PeerInfo>& peers) {
  query_peer_ = true;
  if (peers.empty()) {
    VLOG_INFO("[P2PTask] [%s] no peer found !!!", keyid_.c_str());
    OnTaskError(TaskErrorCode_NoPeerFound, "no peer found");
    return;
  }
  for (const auto& peer : peers) {
    VLOG_INFO("[P2PTask] [%s] connect peer(%llu), platform: %d, nat: %d", keyid_.c_str(), ULL(peer.uid()),
              peer.platform(), static_cast<int>(peer.nat_type()));
    if (peers_pool_.count(peer.uid()) != 0) continue;
    peers_pool_[peer.uid()] = peer;
    host_->AddToPool(peer.uid());
    connecting_peers_.insert(peer.uid());
    host_->ConnectPeer(peer);
  }
}

void P2PTask::OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) {
  if (peers_pool_.count(uid) == 0) return;
  connecting_peers_.erase(uid);
  if (errcode != 0 || ip.empty()) {
    VLOG_ERROR("[P2PTask] [%s] connect peer (%llu) failed !!! errcode: %d", keyid_.c_str(), ULL(uid), errcode);
    // A connected peer whose record expired and who no longer answers is
    // of no further use.
    if (connected_peers_.count(uid) != 0) lost_peers_.insert(uid);
    return;
  }
  if (connected_peers_.count(uid) != 0) {
    VLOG_INFO("[P2PTask] [%s] peer (%llu) is connected", keyid_.c_str(), ULL(uid));
    lost_peers_.erase(uid);
    return;
  }
  VLOG_INFO("[P2PTask] [%s] connect peer (%llu) ok", keyid_.c_str(), ULL(uid));
  std::unique_ptr<DataChannel> channel(new (std::nothrow) DataChannel(
      this, host_->SessionHost(), keyid_, host_->OwnUid(), uid, ip, port, host_->TaskThread()->GetClock()));
  if (channel == nullptr) {
    VLOG_ERROR("[P2PTask] [%s] create data channel failed !!! remote_uid: %llu", keyid_.c_str(), ULL(uid));
    return;
  }
  if (!connected_peers_.emplace(uid, std::move(channel)).second) {
    VLOG_ERROR("[P2PTask] [%s] insert data channel (%llu) to connected_peers_ failed !!!", keyid_.c_str(), ULL(uid));
  }
}

bool P2PTask::ChannelUsable(DataChannel* channel) const {
  return !channel->IsAbandon() && lost_peers_.count(channel->GetUid()) == 0;
}

void P2PTask::OnSchedule() {
  if (ScheduleNow()) host_->TaskThread()->PostTask(Bind(this, &P2PTask::OnSchedule), kScheduleIntervalMs);
}

bool P2PTask::ScheduleNow() {
  ++run_time_;
  VLOG_INFO("[P2PTask] [%s] OnSchedule(), run time: %d", keyid_.c_str(), static_cast<int>(run_time_));
  // Only a running task hands out ranges or is abandoned: a finished,
  // stopped or failed one never calls back again.
  if (status_ != Taskstatus_Running) return false;
  bool usable_channel = false;
  for (auto& entry : connected_peers_) {
    DataChannel* channel = entry.second.get();
    if (!ChannelUsable(channel)) continue;
    usable_channel = true;
    if (channel->IsBusy() || status_ != Taskstatus_Running) continue;
    if (!host_->ReadyForRange(peers_pool_[entry.first])) continue;
    ChoosePeerDownload(channel, kBlockSize);
  }
  CheckDone();
  if (status_ != Taskstatus_Running) return false;

  int code = TaskErrorCode_Succeed;
  const char* text = nullptr;
  if (!query_peer_ && run_time_ > kMaxQuerySteps) {
    code = TaskErrorCode_QueryPeerFailed;
    text = "query peer failed";
  } else if (query_peer_ && peers_pool_.empty()) {
    code = TaskErrorCode_NoPeerFound;
    text = "no peer found";
  } else if (query_peer_ && connecting_peers_.empty() && connected_peers_.empty()) {
    code = TaskErrorCode_NoPeerConnected;
    text = "no peer connected";
  } else if (connecting_peers_.empty() && !connected_peers_.empty() && !usable_channel) {
    code = TaskErrorCode_AllPeerInvalid;
    text = "all peer invalid";
  }
  if (code != TaskErrorCode_Succeed) {
    VLOG_ERROR("[P2PTask] [%s] task abort !!! %s", keyid_.c_str(), text);
    OnTaskError(code, text);
    return false;
  }
  return true;
}

void P2PTask::OnRecv() {
  host_->TaskThread()->PostTask(Bind(this, &P2PTask::OnRecv), kRecvIntervalMs);
  RecvNow();
}

void P2PTask::RecvNow() {
  for (auto& entry : connected_peers_) {
    if (entry.second->IsBusy() && status_ == Taskstatus_Running) entry.second->RecvData();
  }
  if (status_ == Taskstatus_Running) return;
  // A task that ended keeps no session open; nothing it receives is used.
  for (auto& entry : connected_peers_) {
    if (entry.second->IsBusy() || entry.second->IsSessionOk()) entry.second->CloseDataSession();
  }
  outstanding_.clear();
}

bool P2PTask::ChoosePeerDownload(DataChannel* channel, uint64_t size) {
  if (status_ != Taskstatus_Running) return false;
  // Until a peer tells the size, one range at a time: a range past the end
  // of the file is refused, and the first answer fixes the size.
  if (!SizeKnown() && AnyOutstanding()) return false;
  const bool probe = !SizeKnown() && size_probe_;
  if (!failed_req_list_.empty()) {
    Range r = *failed_req_list_.begin();
    failed_req_list_.erase(failed_req_list_.begin());
    if (probe && r.first < r.second) {
      failed_req_list_.insert(Range(r.first + 1, r.second));
      r.second = r.first;
    }
    RequestRange(channel, r.first, r.second);
    return true;
  }
  const uint64_t last = LastWanted();
  if (task_info_.offset > last) return false;
  const uint64_t from = task_info_.offset;
  uint64_t to = from;
  if (!probe) to = (last - from < size - 1) ? last : from + size - 1;
  task_info_.offset = to == kAllOnes ? kAllOnes : to + 1;
  RequestRange(channel, from, to);
  return true;
}

void P2PTask::RequestRange(DataChannel* channel, uint64_t from, uint64_t to) {
  VLOG_INFO("[P2PTask] [%s] peer(%llu) start to download [%llu, %llu]", keyid_.c_str(), ULL(channel->GetUid()),
            ULL(from), ULL(to));
  outstanding_[channel->GetUid()] = Range(from, to);
  // A session that cannot be opened comes back at once through OnPeerFailed.
  channel->CreateDataSession(from, to);
}

void P2PTask::ClipToSize() {
  const uint64_t last = LastWanted();
  std::set<Range> clipped;
  for (const Range& r : failed_req_list_) {
    if (r.first > last) continue;
    clipped.insert(Range(r.first, std::min(r.second, last)));
  }
  failed_req_list_.swap(clipped);
  if (task_info_.offset > last && last != kAllOnes) task_info_.offset = last + 1;
}

void P2PTask::OnPeerFilesize(DataChannel* channel, uint64_t filesize) {
  if (filesize == 0) return;
  if (!SizeKnown()) {
    task_info_.filesize = filesize;
    size_probe_ = false;
    if (task_info_.start > LastWanted()) {
      VLOG_ERROR("[P2PTask] [%s] start(%llu) is past the file's end !!! filesize: %llu", keyid_.c_str(),
                 ULL(task_info_.start), ULL(filesize));
      Stop();
      return;
    }
    bytes_to_recv_ = LastWanted() - task_info_.start + 1;
    VLOG_INFO("[P2PTask] [%s] peer(%llu) set filesize: %llu, bytes_to_recv_: %llu", keyid_.c_str(),
              ULL(channel->GetUid()), ULL(filesize), ULL(bytes_to_recv_));
    ClipToSize();
    if (task_info_.filesize_cb != nullptr) task_info_.filesize_cb(task_info_.caller, filesize);
    return;
  }
  if (filesize == task_info_.filesize) return;
  VLOG_ERROR("[P2PTask] [%s] filesize(%llu) is not match task_info(%llu) !!! stop task !!! uid: %llu",
             keyid_.c_str(), ULL(filesize), ULL(task_info_.filesize), ULL(channel->GetUid()));
  Stop();
}

void P2PTask::OnPeerDataRecv(DataChannel* channel, uint64_t offset, const char* data, size_t len) {
  if (status_ != Taskstatus_Running || len == 0) return;
  auto it = outstanding_.find(channel->GetUid());
  if (it == outstanding_.end()) {
    VLOG_WARN("[P2PTask] [%s] peer(%llu) delivered %zu bytes at %llu without a range, ignored", keyid_.c_str(),
              ULL(channel->GetUid()), len, ULL(offset));
    return;
  }
  uint64_t from = offset;
  uint64_t to = offset + len - 1;
  const uint64_t lo = std::max(it->second.first, task_info_.start);
  const uint64_t hi = std::min(it->second.second, LastWanted());
  if (to < offset || from > hi || to < lo) {
    VLOG_WARN("[P2PTask] [%s] peer(%llu) delivered [%llu, %llu] outside its range [%llu, %llu], ignored",
              keyid_.c_str(), ULL(channel->GetUid()), ULL(from), ULL(to), ULL(it->second.first),
              ULL(it->second.second));
    return;
  }
  const char* p = data;
  if (from < lo) {
    p += lo - from;
    from = lo;
  }
  to = std::min(to, hi);
  Deliver(from, p, to - from + 1);
  CheckDone();
}

void P2PTask::Deliver(uint64_t from, const char* data, uint64_t len) {
  const uint64_t to = from + len - 1;
  // The parts of [from, to] not delivered before.
  std::vector<Range> fresh;
  uint64_t cur = from;
  auto it = delivered_.upper_bound(from);
  if (it != delivered_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= from) {
      if (prev->second >= to) return;
      cur = prev->second + 1;
    }
  }
  while (cur <= to) {
    auto next = delivered_.lower_bound(cur);
    if (next == delivered_.end() || next->first > to) {
      fresh.push_back(Range(cur, to));
      break;
    }
    if (next->first > cur) fresh.push_back(Range(cur, next->first - 1));
    if (next->second >= to) break;
    cur = next->second + 1;
  }
  // Merge [from, to] into the set (adjacent intervals join).
  uint64_t ns = from;
  uint64_t ne = to;
  it = delivered_.upper_bound(from);
  if (it != delivered_.begin()) {
    auto prev = std::prev(it);
    if (prev->second == kAllOnes || prev->second + 1 >= from) {
      ns = prev->first;
      ne = std::max(ne, prev->second);
      it = delivered_.erase(prev);
    }
  }
  while (it != delivered_.end() && (ne == kAllOnes || it->first <= ne + 1)) {
    ne = std::max(ne, it->second);
    it = delivered_.erase(it);
  }
  delivered_[ns] = ne;

  for (const Range& r : fresh) {
    // A host may stop the task from inside its recv_cb: nothing after that.
    if (status_ != Taskstatus_Running) return;
    const uint64_t n = r.second - r.first + 1;
    total_recvd_ += n;
    if (task_info_.recv_cb != nullptr) task_info_.recv_cb(task_info_.caller, r.first, data + (r.first - from), n, 0);
  }
}

bool P2PTask::IsCovered() const {
  const uint64_t last = LastWanted();
  if (last == kAllOnes) return false;  // the size is still unknown
  auto it = delivered_.upper_bound(task_info_.start);
  if (it == delivered_.begin()) return false;
  --it;
  return it->first <= task_info_.start && it->second >= last;
}

void P2PTask::CheckDone() {
  if (status_ != Taskstatus_Running || !IsCovered()) return;
  const uint64_t elapse = host_->TaskThread()->Now() - created_;
  VLOG_INFO("[P2PTask] [%s] download complete, total_recvd_: %llu, bytes_to_recv_: %llu, elapse: %d ms",
            keyid_.c_str(), ULL(total_recvd_), ULL(bytes_to_recv_), static_cast<int>(elapse));
  SetStatus(Taskstatus_Done);
}

void P2PTask::OnPeerComplete(DataChannel* channel, uint64_t start, uint64_t end, uint64_t received, int elapse_ms) {
  VLOG_INFO("[P2PTask] [%s] peer(%llu) download complete, sid: %llu, start: %llu, end: %llu, downloaded: %llu, "
            "elapse: %d ms, speed: %s, total_recvd_: %llu",
            keyid_.c_str(), ULL(channel->GetUid()), ULL(channel->GetSid()), ULL(start), ULL(end), ULL(received),
            elapse_ms, log::Logger::FormatSpeed(received, elapse_ms).c_str(), ULL(total_recvd_));
  outstanding_.erase(channel->GetUid());
  CheckDone();
  if (status_ != Taskstatus_Running) return;
  const uint64_t size = std::min(2 * std::max(received, kBlockSize), kMaxBlockSize);
  if (!ChannelUsable(channel) || !host_->ReadyForRange(peers_pool_[channel->GetUid()])) return;
  ChoosePeerDownload(channel, size);
}

void P2PTask::OnPeerFailed(DataChannel* channel, uint64_t sid, int errcode, uint64_t start, uint64_t end,
                           uint64_t received, int return_code, int elapse_ms) {
  VLOG_INFO("[P2PTask] [%s] peer(%llu) download failed !!! sid: %llu, errcode: %d, start: %llu, end: %llu, "
            "bytes_to_recv: %llu, downloaded: %llu, return_code: %d, elapse: %d ms",
            keyid_.c_str(), ULL(channel->GetUid()), ULL(sid), errcode, ULL(start), ULL(end), ULL(end - start + 1),
            ULL(received), return_code, elapse_ms);
  outstanding_.erase(channel->GetUid());
  if (status_ != Taskstatus_Running) return;
  if (!SizeKnown()) size_probe_ = true;
  if (start + received > end) return;
  Range tail(start + received, end);
  if (SizeKnown()) {
    const uint64_t last = LastWanted();
    if (tail.first > last) return;
    tail.second = std::min(tail.second, last);
  }
  failed_req_list_.insert(tail);
  for (auto& entry : connected_peers_) {
    DataChannel* other = entry.second.get();
    if (other == channel || other->IsBusy() || !ChannelUsable(other)) continue;
    if (!host_->ReadyForRange(peers_pool_[entry.first])) continue;
    ChoosePeerDownload(other, kBlockSize);
    break;
  }
}

void P2PTask::GetDebugInfo(std::string& text) {
  text = "{";
  text += "\"filesize\":" + std::to_string(task_info_.filesize) + ",";
  text += "\"start\":" + std::to_string(task_info_.start) + ",";
  text += "\"end\":" + std::to_string(task_info_.end) + ",";
  text += "\"status\":" + std::to_string(static_cast<int>(status_)) + ",";
  text += "\"peer_count\":" + std::to_string(peers_pool_.size()) + ",";
  text += "\"connected_count\":" + std::to_string(connected_peers_.size()) + ",";
  text += "\"peer_info\":[";
  bool first = true;
  for (const auto& entry : connected_peers_) {
    const DataChannel* c = entry.second.get();
    text += first ? "{" : ",{";
    first = false;
    text += "\"uid\":" + std::to_string(entry.first) + ", ";
    text += "\"ip\":\"" + c->GetRemoteIP() + ":" + std::to_string(c->GetRemotePort()) + "\", ";
    text += "\"received_bytes\":" + std::to_string(c->GetReceiveBytes()) + " ";
    text += "}";
  }
  text += "],";
  text += "\"knet_info\":" + host_->TransportStat();
  text += "}";
}

void P2PTask::GetStatInfo(std::string& text) {
  text = "{\"" + url_ + "\":{";
  text += "\"sdk_version\":\"" + std::string(kTaskSdkVersion) + "\",";
  text += "\"filesize\":" + std::to_string(task_info_.filesize) + ",";
  text += "\"start\":" + std::to_string(task_info_.start) + ",";
  text += "\"end\":" + std::to_string(task_info_.end) + ",";
  text += "\"status\":" + std::to_string(static_cast<int>(status_)) + ",";
  text += "\"peer_info\":[";
  bool first = true;
  for (const auto& entry : peers_pool_) {
    const proto::tracker::PeerInfo& p = entry.second;
    text += first ? "{" : ",{";
    first = false;
    text += "\"uid\":" + std::to_string(entry.first) + ", ";
    text += "\"nat\":" + std::to_string(static_cast<int>(p.nat_type())) + ", ";
    text += "\"ip\":\"" + p.udp_host_ip() + "\", ";
    text += "\"port\":" + std::to_string(p.udp_host_port()) + ", ";
    auto c = connected_peers_.find(entry.first);
    if (c != connected_peers_.end()) {
      text += "\"connected\":1, \"received_bytes\":" + std::to_string(c->second->GetReceiveBytes()) + " ";
    } else {
      text += "\"connected\":0, \"received_bytes\":0 ";
    }
    text += "}";
  }
  text += "]}}";
}

}  // namespace client
}  // namespace vantor
