/*
 * Downloads one keyid's byte range from tracker-listed peers, driven by OnSchedule reposting
 * itself on the host's task thread. OnPeerInfo admits peers and starts connections, and
 * OnPeerConnect gives each connected peer a pair of DataChannels. ScheduleNow fails stalled
 * ranges, feeds peers in merit order through FeedPeer and ChoosePeerDownload, and aborts the task
 * when no peer can help. The channel callbacks keep outstanding_ per channel, merge arrivals into
 * delivered_ so each byte reaches recv_cb once, queue failed tails in failed_req_list_, and let a
 * proven peer take over a slow range's tail (helper_of_). Once status_ leaves Running, no range is
 * handed out.
 */
#include "client/p2p_task.h"

#include <algorithm>
#include <new>
#include <vector>

#include "config/config.h"
#include "log/logger.h"

namespace vantor {
namespace client {

using base::thread::Bind;

namespace {
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }
const char* const kTaskSdkVersion = VANTOR_SDK_VERSION;
}  // namespace

// created_ is the reference for the "first byte" and "complete" elapsed times.
P2PTask::P2PTask(ITaskHost* host, const std::string& keyid, const std::string& url)
    : host_(host), keyid_(keyid), url_(url), created_(host->TaskThread()->Now()) {}

P2PTask::~P2PTask() {
  // Closes every channel's session.
  second_channels_.clear();
  connected_peers_.clear();
  // Every pooled peer was added to the host's pool in OnPeerInfo, so each one is removed here.
  for (const auto& p : peers_pool_) host_->RemoveFromPool(p.first);
  VLOG_INFO("[P2PTask] task[%s] is deleted", keyid_.c_str());
}

void P2PTask::SetStatus(TaskStatus status) {
  if (status == status_) return;
  VLOG_INFO("[P2PTask] [%s] status %d -> %d", keyid_.c_str(), static_cast<int>(status_), static_cast<int>(status));
  status_ = status;
}

// The answer comes back through OnPeerInfo. Until then query_peer_ stays false, and ScheduleNow
// aborts once run_time_ passes kMaxQuerySteps.
bool P2PTask::Prepare() {
  VLOG_INFO("[P2PTask] [%s] prepare", keyid_.c_str());
  host_->QueryPeer(keyid_);
  SetStatus(Taskstatus_Preparing);
  return true;
}

// With filesize 5000 and an all-ones end, end becomes 4999; with the size unknown, the all-ones
// end stays and LastWanted returns it.
bool P2PTask::Run(const task_info& info) {
  VLOG_INFO("[P2PTask] [%s] run, filesize: %llu, start: %llu, end: %llu", keyid_.c_str(), ULL(info.filesize),
            ULL(info.start), ULL(info.end));
  // A known size with end all ones means "to the end of the file".
  const uint64_t end = (info.filesize != 0 && info.end == kAllOnes) ? info.filesize - 1 : info.end;
  // Refuses an end before start, a range longer than the file, or a start at or past its end. An
  // end past the file but within its length, such as start 4000 and end 5999 for size 5000, passes
  // and is clipped by LastWanted.
  const bool invalid = end < info.start ||
                       (info.filesize != 0 && (info.filesize < end - info.start + 1 || info.start >= info.filesize));
  // The callbacks are copied before the check so that OnTaskError can reach error_cb for an
  // invalid request.
  task_info_.caller = info.caller;
  task_info_.recv_cb = info.recv_cb;
  task_info_.filesize_cb = info.filesize_cb;
  task_info_.error_cb = info.error_cb;
  if (invalid) {
    VLOG_ERROR("[P2PTask] [%s] task info is invalid !!! filesize: %llu, start: %llu, end: %llu", keyid_.c_str(),
               ULL(info.filesize), ULL(info.start), ULL(info.end));
    OnTaskError(TaskErrorCode_InvalidTaskInfo, "invalid task info");
    return false;
  }
  task_info_.filesize = info.filesize;
  task_info_.start = info.start;
  task_info_.end = end;
  task_info_.offset = info.start;
  // With the size unknown, this count is set when the first peer reports a size.
  bytes_to_recv_ = SizeKnown() ? LastWanted() - task_info_.start + 1 : 0;
  SetStatus(Taskstatus_Running);
  // A second Run must not double the periodic work.
  host_->TaskThread()->DeleteTask(this);
  // The first schedule runs at once, and each run reposts itself while ScheduleNow returns true.
  host_->TaskThread()->PostTask(Bind(this, &P2PTask::OnSchedule), 0);
  return true;
}

void P2PTask::Stop() {
  VLOG_INFO("[P2PTask] [%s] stop", keyid_.c_str());
  SetStatus(Taskstatus_Stoped);
}

// Returns all ones while both the size and the end are unknown; otherwise end, clipped to the
// file's last byte.
uint64_t P2PTask::LastWanted() const {
  if (!SizeKnown()) return task_info_.end;
  return std::min(task_info_.end, task_info_.filesize - 1);
}

// The first channel map is searched before the second, and the first outstanding range found is
// the one returned.
bool P2PTask::OutstandingRange(uint64_t uid, Range* range) const {
  for (const auto* channels : {&connected_peers_, &second_channels_}) {
    auto c = channels->find(uid);
    if (c == channels->end()) continue;
    auto it = outstanding_.find(c->second.get());
    if (it == outstanding_.end()) continue;
    if (range != nullptr) *range = it->second;
    return true;
  }
  return false;
}

// which 0 selects the first channel of a peer and any other value the second; unknown uids give
// nullptr.
DataChannel* P2PTask::Channel(uint64_t uid, int which) {
  auto& channels = which == 0 ? connected_peers_ : second_channels_;
  auto it = channels.find(uid);
  return it == channels.end() ? nullptr : it->second.get();
}

bool P2PTask::PeerDropped(uint64_t uid) const {
  auto it = failures_.find(uid);
  return it != failures_.end() && it->second >= kMaxFailures;
}

uint64_t P2PTask::ReceivedFrom(uint64_t uid) {
  uint64_t n = 0;
  for (int which = 0; which < 2; ++which) {
    DataChannel* channel = Channel(uid, which);
    if (channel != nullptr) n += channel->GetReceiveBytes();
  }
  return n;
}

// Fewest failures come first, then most completions; stable_sort keeps the map's uid order among
// ties. operator[] adds zero records for peers that have none.
std::vector<uint64_t> P2PTask::PeersByMerit() {
  std::vector<uint64_t> uids;
  for (const auto& entry : connected_peers_) uids.push_back(entry.first);
  std::stable_sort(uids.begin(), uids.end(), [this](uint64_t a, uint64_t b) {
    if (failures_[a] != failures_[b]) return failures_[a] < failures_[b];
    return completed_[a] > completed_[b];
  });
  return uids;
}

std::vector<DataChannel*> P2PTask::AllChannels() {
  std::vector<DataChannel*> all;
  for (auto& entry : connected_peers_) all.push_back(entry.second.get());
  for (auto& entry : second_channels_) all.push_back(entry.second.get());
  return all;
}

// error_cb is called at most once, since the status set here blocks every later call.
void P2PTask::OnTaskError(int code, const char* text) {
  // A task that finished or was stopped is not failed afterwards, and its
  // caller hears nothing more.
  if (status_ == Taskstatus_Done || status_ == Taskstatus_Stoped || status_ == Taskstatus_Failed) return;
  SetStatus(Taskstatus_Failed);
  error_code_ = code;
  VLOG_INFO("[P2PTask] [%s] code: %d, msg: %s", keyid_.c_str(), code, text);
  if (task_info_.error_cb != nullptr) task_info_.error_cb(task_info_.caller, code, text);
}

// Any answer counts as the query's reply, even an empty one, which fails the task at once.
void P2PTask::OnPeerInfo(const std::vector<proto::tracker::PeerInfo>& peers) {
  query_peer_ = true;
  if (peers.empty()) {
    VLOG_INFO("[P2PTask] [%s] no peer found !!!", keyid_.c_str());
    OnTaskError(TaskErrorCode_NoPeerFound, "no peer found");
    return;
  }
  // An answer is taken up to the number of peers the query asked for, one
  // peer per address: a tracker's list, however long, never turns into more
  // greetings than that.
  const size_t limit = static_cast<size_t>(config::TrackerQueryPeerNum);
  size_t skipped = 0;
  for (const auto& peer : peers) {
    // The real address is preferred over the host address when the tracker gives one, and this
    // text is the key that keeps addresses unique.
    const std::string address = peer.udp_real_ip().empty()
                                    ? peer.udp_host_ip() + ":" + std::to_string(peer.udp_host_port())
                                    : peer.udp_real_ip() + ":" + std::to_string(peer.udp_real_port());
    // A uid already pooled is skipped without being counted, so a repeated answer adds only new
    // peers.
    if (peers_pool_.count(peer.uid()) != 0) continue;
    // The address is inserted last in the condition, so a peer refused for the limit or for uid 0
    // does not reserve its address.
    if (peers_pool_.size() >= limit || peer.uid() == 0 || !peer_addresses_.insert(address).second) {
      ++skipped;
      continue;
    }
    VLOG_INFO("[P2PTask] [%s] connect peer(%llu), platform: %d, nat: %d", keyid_.c_str(), ULL(peer.uid()),
              peer.platform(), static_cast<int>(peer.nat_type()));
    peers_pool_[peer.uid()] = peer;
    host_->AddToPool(peer.uid());
    connecting_peers_.insert(peer.uid());
    host_->ConnectPeer(peer);
  }
  if (skipped > 0) {
    VLOG_WARN("[P2PTask] [%s] %zu of %zu listed peers not taken (over %zu peers, a repeated address or uid 0)",
              keyid_.c_str(), skipped, peers.size(), limit);
  }
}

// Answers for peers outside the pool are ignored.
void P2PTask::OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) {
  if (peers_pool_.count(uid) == 0) return;
  connecting_peers_.erase(uid);
  // A failed answer for a connected peer marks it lost, so ChannelUsable refuses it until a later
  // successful answer.
  if (errcode != 0 || ip.empty()) {
    VLOG_ERROR("[P2PTask] [%s] connect peer (%llu) failed !!! errcode: %d", keyid_.c_str(), ULL(uid), errcode);
    // A connected peer whose record expired and who no longer answers is
    // of no further use.
    if (connected_peers_.count(uid) != 0) lost_peers_.insert(uid);
    return;
  }
  // A connected peer that answers again keeps its channels and is no longer counted as lost.
  if (connected_peers_.count(uid) != 0) {
    VLOG_INFO("[P2PTask] [%s] peer (%llu) is connected", keyid_.c_str(), ULL(uid));
    lost_peers_.erase(uid);
    return;
  }
  VLOG_INFO("[P2PTask] [%s] connect peer (%llu) ok", keyid_.c_str(), ULL(uid));
  // Both channels report to this task. If either allocation fails, the unique_ptrs free what was
  // made, and the peer stays pooled but unconnected.
  std::unique_ptr<DataChannel> first(new (std::nothrow) DataChannel(
      this, host_->SessionHost(), keyid_, host_->OwnUid(), uid, ip, port, host_->TaskThread()->GetClock()));
  std::unique_ptr<DataChannel> second(new (std::nothrow) DataChannel(
      this, host_->SessionHost(), keyid_, host_->OwnUid(), uid, ip, port, host_->TaskThread()->GetClock()));
  if (first == nullptr || second == nullptr) {
    VLOG_ERROR("[P2PTask] [%s] create data channel failed !!! remote_uid: %llu", keyid_.c_str(), ULL(uid));
    return;
  }
  connected_peers_.emplace(uid, std::move(first));
  second_channels_.emplace(uid, std::move(second));
}

// Only a peer's uid is tested, so both of its channels are usable or neither is.
bool P2PTask::ChannelUsable(DataChannel* channel) const {
  return !PeerDropped(channel->GetUid()) && lost_peers_.count(channel->GetUid()) == 0;
}

// Bytes of the current range not yet handed on: a range of 0-4095 with 1024 received leaves 3072.
uint64_t P2PTask::Remaining(const DataChannel* channel) {
  const uint64_t length = channel->RangeEnd() - channel->RangeStart() + 1;
  return channel->RangeReceived() >= length ? 0 : length - channel->RangeReceived();
}

// The block doubles with each completion up to four, from kBlockSize to sixteen times it, and is
// capped at kMaxBlockSize.
uint64_t P2PTask::NextBlock(uint64_t uid) const {
  auto it = completed_.find(uid);
  const int done = it == completed_.end() ? 0 : std::min(it->second, 4);
  return std::min(kBlockSize << done, kMaxBlockSize);
}

bool P2PTask::FeedPeer(uint64_t uid, DataChannel* except) {
  DataChannel* first = Channel(uid, 0);
  DataChannel* second = Channel(uid, 1);
  // A peer needs both channels, and a dropped or lost peer gets nothing.
  if (first == nullptr || second == nullptr || !ChannelUsable(first)) return false;
  bool handed = false;
  for (DataChannel* channel : {first, second}) {
    if (status_ != Taskstatus_Running) break;
    DataChannel* sibling = channel == first ? second : first;
    // except is the channel whose callback is running and which therefore must not be handed a
    // range here.
    if (channel == except || channel->IsBusy()) continue;
    // One range at a time per peer, and a second only to be ready when the
    // first is delivering and about to end, and only for a peer that has
    // completed a range before.
    if (sibling->IsBusy() && (completed_[uid] == 0 || sibling->RangeReceived() == 0 ||
                              Remaining(sibling) > kPrefetchBytes)) {
      continue;
    }
    // A refusal from the host ends this peer's turn for both channels.
    if (!host_->ReadyForRange(peers_pool_[uid])) break;
    if (ChoosePeerDownload(channel, NextBlock(uid))) handed = true;
  }
  return handed;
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
  // Ranges that made no progress fail; their tails go to other channels.
  for (DataChannel* channel : AllChannels()) {
    // Fail reports synchronously through OnPeerFailed, which may requeue a tail, feed other peers
    // or end the task, so the status is tested on each turn.
    if (status_ != Taskstatus_Running) break;
    if (!channel->IsBusy() || channel->MsSinceProgress() < kStallMs) continue;
    VLOG_WARN("[P2PTask] [%s] peer(%llu)'s range [%llu, %llu] made no progress in %llu ms (%llu bytes received)",
              keyid_.c_str(), ULL(channel->GetUid()), ULL(channel->RangeStart()), ULL(channel->RangeEnd()),
              ULL(channel->MsSinceProgress()), ULL(channel->RangeReceived()));
    channel->Fail(PeerErrorCode_Stalled);
  }
  bool usable_channel = false;
  for (uint64_t uid : PeersByMerit()) {
    if (status_ != Taskstatus_Running) break;
    // Only the first channel is passed to the test, which looks at the uid alone.
    if (!ChannelUsable(Channel(uid))) continue;
    usable_channel = true;
    FeedPeer(uid);
  }
  // A range handed out above may already have completed the task through its callbacks.
  CheckDone();
  if (status_ != Taskstatus_Running) return false;

  int code = TaskErrorCode_Succeed;
  const char* text = nullptr;
  // The first matching case wins: no tracker answer after kMaxQuerySteps runs; an answer with no
  // pooled peer; no peer connecting or connected; or connected peers that are all dropped or lost
  // while none is still connecting.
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

void P2PTask::RecvNow() {
  for (DataChannel* channel : AllChannels()) {
    // RecvData delivers through this task's callbacks, which may end the task partway through the
    // list.
    if (channel->IsBusy() && status_ == Taskstatus_Running) channel->RecvData();
  }
  if (status_ == Taskstatus_Running) return;
  // A task that ended keeps no session open; nothing it receives is used.
  for (DataChannel* channel : AllChannels()) {
    if (channel->IsBusy() || channel->IsSessionOk()) channel->CloseDataSession();
  }
  // Closing a session does not call the listener, so the range records are cleared here.
  outstanding_.clear();
  helper_of_.clear();
}

bool P2PTask::ChoosePeerDownload(DataChannel* channel, uint64_t size) {
  if (status_ != Taskstatus_Running) return false;
  // Until a peer tells the size, one range at a time: a range past the end
  // of the file is refused, and the first answer fixes the size.
  if (!SizeKnown() && AnyOutstanding()) return false;
  // probe is set after a failure while the size is unknown; each range is then a single byte, so a
  // request past the end costs little.
  const bool probe = !SizeKnown() && size_probe_;
  // Until a size arrives, every probe after a one-byte failure past 0 goes to offset 0, since
  // nothing here clears probe_at_zero_.
  if (probe && probe_at_zero_) {
    // Offset 0 is in every copy: its answer tells the size.
    RequestRange(channel, 0, 0);
    return true;
  }
  // The lowest failed range goes first. While probing only its first byte is asked for and the
  // rest is queued again, so [100, 500] becomes a request for [100, 100] and a queued [101, 500].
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
  // Past the last wanted byte, only taking over a tail remains, and only once the size is known.
  if (task_info_.offset > last) return SizeKnown() && TakeOverTail(channel);
  const uint64_t from = task_info_.offset;
  // Near the end the ranges shrink, so that the peers finish together
  // rather than one of them working alone on a last large range.
  if (SizeKnown()) {
    // With three usable peers and 600000 bytes left, a range is at most 100000 bytes, and never
    // cut below kBlockSize.
    size_t peers = 0;
    for (const auto& entry : connected_peers_) peers += ChannelUsable(entry.second.get()) ? 1 : 0;
    if (peers > 1) size = std::min(size, std::max(kBlockSize, (last - from + 1) / (2 * peers)));
  }
  uint64_t to = from;
  // The comparison avoids computing from+size-1 past last: from 900, last 999 and size 256 give to
  // 999.
  if (!probe) to = (last - from < size - 1) ? last : from + size - 1;
  // An all-ones end leaves offset at all ones rather than wrapping it to 0.
  task_info_.offset = to == kAllOnes ? kAllOnes : to + 1;
  RequestRange(channel, from, to);
  return true;
}

void P2PTask::RequestRange(DataChannel* channel, uint64_t from, uint64_t to) {
  VLOG_INFO("[P2PTask] [%s] peer(%llu) start to download [%llu, %llu]", keyid_.c_str(), ULL(channel->GetUid()),
            ULL(from), ULL(to));
  // The record goes in before the session opens, because a failure is reported synchronously and
  // EndRange must find it.
  outstanding_[channel] = Range(from, to);
  // A session that cannot be opened comes back at once through OnPeerFailed.
  channel->CreateDataSession(from, to);
}

// delivered_ maps each interval's start to its inclusive end, and Deliver keeps the intervals
// disjoint and non-adjacent. With {0: 4095}, the range [2048, 8191] gives 4096, and [0, 4095]
// gives false.
bool P2PTask::FirstMissing(const Range& r, uint64_t* at) const {
  uint64_t cur = std::max(r.first, task_info_.start);
  const uint64_t last = std::min(r.second, LastWanted());
  if (cur > last) return false;
  auto it = delivered_.upper_bound(cur);
  if (it != delivered_.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= cur) {
      if (prev->second >= last) return false;
      cur = prev->second + 1;
    }
  }
  *at = cur;
  return true;
}

// With 2000 bytes received, 10000 remaining and an age of kTakeOverAfterMs, the estimated rest is
// five times that age, so the channel counts as slow; a channel that has received nothing is slow
// once it is old enough.
bool P2PTask::Slow(const DataChannel* channel) const {
  const base::time::tick_t now = host_->TaskThread()->Now();
  const uint64_t age = now > channel->RangeStartedAt() ? now - channel->RangeStartedAt() : 0;
  if (age < kTakeOverAfterMs) return false;
  // At the rate it has had so far, the rest would take longer than that.
  const uint64_t received = channel->RangeReceived();
  return received == 0 || Remaining(channel) / static_cast<double>(received) * age > kTakeOverAfterMs;
}

bool P2PTask::TakeOverTail(DataChannel* channel) {
  // Only a peer that has completed a range takes over another's.
  if (completed_[channel->GetUid()] == 0) return false;
  DataChannel* oldest = nullptr;
  uint64_t from = 0;
  for (const auto& entry : outstanding_) {
    DataChannel* other = entry.first;
    // A peer never takes over a range held by its own other channel.
    if (other->GetUid() == channel->GetUid() || !Slow(other)) continue;
    // A tail already taken over is taken over again only from a slow helper.
    auto helper = helper_of_.find(other);
    if (helper != helper_of_.end() && !Slow(helper->second)) continue;
    uint64_t at = 0;
    if (!FirstMissing(entry.second, &at)) continue;
    // Of the eligible ranges, the one requested earliest is taken over, from its first missing
    // byte.
    if (oldest == nullptr || other->RangeStartedAt() < oldest->RangeStartedAt()) {
      oldest = other;
      from = at;
    }
  }
  if (oldest == nullptr) return false;
  const uint64_t to = std::min(outstanding_[oldest].second, LastWanted());
  VLOG_INFO("[P2PTask] [%s] peer(%llu) takes over [%llu, %llu] of peer(%llu)'s range", keyid_.c_str(),
            ULL(channel->GetUid()), ULL(from), ULL(to), ULL(oldest->GetUid()));
  // Each slow channel records one helper, and a later takeover replaces it.
  helper_of_[oldest] = channel;
  RequestRange(channel, from, to);
  return true;
}

// The channel is removed both as a range holder and as anyone's helper, so a helped range can be
// taken over again.
void P2PTask::EndRange(DataChannel* channel) {
  outstanding_.erase(channel);
  helper_of_.erase(channel);
  for (auto it = helper_of_.begin(); it != helper_of_.end();) {
    it = it->second == channel ? helper_of_.erase(it) : std::next(it);
  }
}

// A busy range whose wanted bytes all arrived through other channels is closed without a listener
// call; keep is the channel that just delivered.
void P2PTask::CancelCoveredRanges(DataChannel* keep) {
  std::vector<DataChannel*> covered;
  for (const auto& entry : outstanding_) {
    uint64_t at = 0;
    if (entry.first != keep && entry.first->IsBusy() && !FirstMissing(entry.second, &at)) {
      covered.push_back(entry.first);
    }
  }
  for (DataChannel* channel : covered) {
    VLOG_INFO("[P2PTask] [%s] peer(%llu)'s range [%llu, %llu] arrived from others, cancelled", keyid_.c_str(),
              ULL(channel->GetUid()), ULL(channel->RangeStart()), ULL(channel->RangeEnd()));
    EndRange(channel);
    channel->CloseDataSession();
  }
}

// With last 4999, [4000, 6000] becomes [4000, 4999], [5000, 5500] is dropped, and an offset of
// 6000 falls back to 5000.
void P2PTask::ClipToSize() {
  const uint64_t last = LastWanted();
  std::set<Range> clipped;
  for (const Range& r : failed_req_list_) {
    if (r.first > last) continue;
    clipped.insert(Range(r.first, std::min(r.second, last)));
  }
  failed_req_list_.swap(clipped);
  // The all-ones guard keeps last + 1 from wrapping to 0.
  if (task_info_.offset > last && last != kAllOnes) task_info_.offset = last + 1;
}

void P2PTask::OnPeerFilesize(DataChannel* channel, uint64_t filesize) {
  // A size of 0 never fixes or contradicts the task's size.
  if (filesize == 0) return;
  if (!SizeKnown()) {
    task_info_.filesize = filesize;
    size_probe_ = false;
    if (task_info_.start > LastWanted()) {
      VLOG_ERROR("[P2PTask] [%s] start(%llu) is past the file's end !!! filesize: %llu", keyid_.c_str(),
                 ULL(task_info_.start), ULL(filesize));
      // The caller learns the size before hearing the error.
      if (task_info_.filesize_cb != nullptr) task_info_.filesize_cb(task_info_.caller, filesize);
      OnTaskError(TaskErrorCode_StartPastEnd, "range starts past the end of the file");
      return;
    }
    bytes_to_recv_ = LastWanted() - task_info_.start + 1;
    VLOG_INFO("[P2PTask] [%s] peer(%llu) set filesize: %llu, bytes_to_recv_: %llu", keyid_.c_str(),
              ULL(channel->GetUid()), ULL(filesize), ULL(bytes_to_recv_));
    ClipToSize();
    if (task_info_.filesize_cb != nullptr) task_info_.filesize_cb(task_info_.caller, filesize);
    return;
  }
  // Only a size that differs from the fixed one fails the task; repeats of it are ignored.
  if (filesize == task_info_.filesize) return;
  VLOG_ERROR("[P2PTask] [%s] filesize(%llu) is not match task_info(%llu) !!! stop task !!! uid: %llu",
             keyid_.c_str(), ULL(filesize), ULL(task_info_.filesize), ULL(channel->GetUid()));
  OnTaskError(TaskErrorCode_FileSizeMismatch, "file size mismatch");
}

void P2PTask::OnPeerDataRecv(DataChannel* channel, uint64_t offset, const char* data, size_t len) {
  if (status_ != Taskstatus_Running || len == 0) return;
  auto it = outstanding_.find(channel);
  if (it == outstanding_.end()) {
    VLOG_WARN("[P2PTask] [%s] peer(%llu) delivered %zu bytes at %llu without a range, ignored", keyid_.c_str(),
              ULL(channel->GetUid()), len, ULL(offset));
    return;
  }
  uint64_t from = offset;
  uint64_t to = offset + len - 1;
  const uint64_t lo = std::max(it->second.first, task_info_.start);
  const uint64_t hi = std::min(it->second.second, LastWanted());
  // to < offset catches offset+len-1 wrapping; data wholly outside the wanted part of the range is
  // dropped.
  if (to < offset || from > hi || to < lo) {
    VLOG_WARN("[P2PTask] [%s] peer(%llu) delivered [%llu, %llu] outside its range [%llu, %llu], ignored",
              keyid_.c_str(), ULL(channel->GetUid()), ULL(from), ULL(to), ULL(it->second.first),
              ULL(it->second.second));
    return;
  }
  const char* p = data;
  // Trims to the wanted part: a 1024-byte piece at 1000, with lo 1500 and hi 1999, passes only
  // bytes 1500..1999.
  if (from < lo) {
    p += lo - from;
    from = lo;
  }
  to = std::min(to, hi);
  Deliver(from, p, to - from + 1);
  CheckDone();
  if (status_ != Taskstatus_Running) return;
  // Cancelling is needed only while a takeover is recorded.
  if (helper_of_.size() > 0) CancelCoveredRanges(channel);
  // The peer's other channel gets its next range ready as this one nears
  // its end.
  if (channel->IsBusy() && Remaining(channel) <= kPrefetchBytes) FeedPeer(channel->GetUid(), channel);
}

// First collects the gaps of [from, to] that delivered_ lacks, then merges. With {0: 999, 2000:
// 2999}, delivering 500..2499 yields the fresh range [1000, 1999] and leaves {0: 2999}.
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
    // The all-ones check keeps prev->second + 1 from wrapping to 0.
    if (prev->second == kAllOnes || prev->second + 1 >= from) {
      ns = prev->first;
      ne = std::max(ne, prev->second);
      it = delivered_.erase(prev);
    }
  }
  // Swallows every later interval that overlaps or touches the merged one.
  while (it != delivered_.end() && (ne == kAllOnes || it->first <= ne + 1)) {
    ne = std::max(ne, it->second);
    it = delivered_.erase(it);
  }
  delivered_[ns] = ne;

  for (const Range& r : fresh) {
    // A host may stop the task from inside its recv_cb: nothing after that.
    if (status_ != Taskstatus_Running) return;
    const uint64_t n = r.second - r.first + 1;
    if (total_recvd_ == 0) {
      VLOG_INFO("[P2PTask] [%s] first byte after %d ms", keyid_.c_str(),
                static_cast<int>(host_->TaskThread()->Now() - created_));
    }
    total_recvd_ += n;
    // Each fresh part is located in data by its distance from from.
    if (task_info_.recv_cb != nullptr) task_info_.recv_cb(task_info_.caller, r.first, data + (r.first - from), n, 0);
  }
}

// Merging leaves every byte from start to last in one interval once all of them have arrived, so
// one lookup is enough.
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
  EndRange(channel);
  // A completion clears the peer's failure streak, and the added completion lets NextBlock grow
  // its next range.
  failures_[channel->GetUid()] = 0;
  ++completed_[channel->GetUid()];
  CheckDone();
  if (status_ != Taskstatus_Running) return;
  if (helper_of_.size() > 0) CancelCoveredRanges(channel);
  // FeedPeer may hand this channel a new range; when it does not, the session is closed.
  FeedPeer(channel->GetUid());
  // A channel left idle does not hold the serving node's session.
  if (!channel->IsBusy()) channel->CloseDataSession();
}

void P2PTask::OnPeerFailed(DataChannel* channel, uint64_t sid, int errcode, uint64_t start, uint64_t end,
                           uint64_t received, int return_code, int elapse_ms) {
  VLOG_INFO("[P2PTask] [%s] peer(%llu) download failed !!! sid: %llu, errcode: %d, start: %llu, end: %llu, "
            "bytes_to_recv: %llu, downloaded: %llu, return_code: %d, elapse: %d ms",
            keyid_.c_str(), ULL(channel->GetUid()), ULL(sid), errcode, ULL(start), ULL(end), ULL(end - start + 1),
            ULL(received), return_code, elapse_ms);
  // Whoever took over this range's tail goes on with it.
  const bool helped = helper_of_.count(channel) != 0;
  // EndRange also ends any helper link, so the helper's range is no longer tied to this one.
  EndRange(channel);
  if (status_ != Taskstatus_Running) return;
  const uint64_t uid = channel->GetUid();
  // The peer loses its grown block size, prefetching and takeover rights until it completes a
  // range again.
  completed_[uid] = 0;
  // The siblings are failed only at the exact count, so failures that take the count above it do
  // not fail them again.
  if (++failures_[uid] == kMaxFailures) {
    VLOG_ERROR("[P2PTask] [%s] peer(%llu) failed %d ranges in a row, dropped", keyid_.c_str(), ULL(uid),
               kMaxFailures);
    for (int which = 0; which < 2; ++which) {
      DataChannel* sibling = Channel(uid, which);
      if (sibling != nullptr && sibling != channel) sibling->Fail(PeerErrorCode_Stalled);
    }
    if (status_ != Taskstatus_Running) return;
  }
  if (!SizeKnown()) {
    size_probe_ = true;
    // A one-byte range that failed past offset 0 may lie past the end.
    if (start == end && start > 0) probe_at_zero_ = true;
  }
  // When every byte arrived, or a helper covers the tail, nothing is queued; a range [0, 4095]
  // failing after 1024 bytes queues [1024, 4095].
  if (start + received > end || helped) return;
  Range tail(std::max(start + received, task_info_.start), end);
  const uint64_t last = LastWanted();
  if (tail.first > tail.second || tail.first > last) return;
  tail.second = std::min(tail.second, last);
  failed_req_list_.insert(tail);
  // The tail goes to the best-ranked peer that takes a range, never back to the failed channel.
  for (uint64_t other : PeersByMerit()) {
    if (status_ != Taskstatus_Running) return;
    if (FeedPeer(other, channel)) break;
  }
}

// Received bytes are summed over both of a peer's channels.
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
    text += "\"received_bytes\":" + std::to_string(ReceivedFrom(entry.first)) + " ";
    text += "}";
  }
  text += "],";
  text += "\"knet_info\":" + host_->TransportStat();
  text += "}";
}

// Covers every pooled peer, reporting received bytes only for those that connected.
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
      text += "\"connected\":1, \"received_bytes\":" + std::to_string(ReceivedFrom(entry.first)) + " ";
    } else {
      text += "\"connected\":0, \"received_bytes\":0 ";
    }
    text += "}";
  }
  text += "]}}";
}

}  // namespace client
}  // namespace vantor
