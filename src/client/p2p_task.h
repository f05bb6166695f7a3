// P2PTask: downloads one file, or one byte range of it, from several peers at
// once. It asks for the keyid's peers (at most as many as the query asks
// for, one per address), greets them through the peer connector, opens two
// data channels per peer that answered, hands byte ranges to idle channels
// (unfinished tails of failed ranges first, then new ranges from 128 KiB
// doubling up to 1 MiB with each range the peer completes, and shrinking
// near the end of the file so that the peers finish together), and delivers
// every byte to the caller's recv_cb exactly once, at its file offset.
//
// A peer's second channel keeps its next range ready: once the peer has
// completed a range, the second channel is handed the next one when the
// first is delivering and has at most kPrefetchBytes of its range left, so
// the peer never waits for a request between ranges.
//
// Completion is decided by coverage: the task keeps the set of delivered
// intervals and is done only when [start, min(end, filesize - 1)] is covered.
// A delivery outside the range a channel was given, or bytes already
// delivered, never reach the caller. While the file size is unknown only one
// range is outstanding; once a peer reports the size every range, tail and
// the hand-out cursor are clipped to it (a second, different size fails the
// task: a file is never mixed from two copies). A serving node refuses a
// range that runs past the end of its file without telling the size, so a
// range that fails while the size is unknown is followed by a one-byte range
// at its start, and if that fails too by one at offset 0, which any holder
// can answer with the size.
//
// Slow and dishonest peers. A range whose body brings less than
// DataChannel::kProgressBytes in kStallMs fails, and its missing tail goes
// to another channel. When nothing is left to hand out, an idle channel
// of a peer that has completed a range takes over the missing tail of the
// oldest slow range another peer is working on (one running for
// kTakeOverAfterMs that would need as long again at its rate so far, and not
// taken over already by a channel that is not slow itself); whichever copy
// arrives first counts, and a range the others covered is cancelled. Work
// goes to the peers with the fewest failures in a row first. A peer whose
// ranges fail kMaxFailures times in a row (only a completed range resets the
// count) is dropped from the task, so a task
// whose peers are all dropped ends with "all peer invalid".
//
// Threads. Owned by the TaskScheduler (through ITaskHost); every method runs
// on the host's task thread, which also runs the caller's callbacks. The task
// posts its schedule step bound to itself: the owner removes it
// (DeleteTask(task)) before it stops or deletes the task. The owner's
// transport step reads the channels (RecvNow) right before each transport
// update, so every acknowledgement advertises the window the reads opened.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread/task_thread.h"
#include "client/data_channel.h"
#include "client/vantor_sdk.h"
#include "proto/tracker.pb.h"

namespace vantor {
namespace client {

// What a task needs of its owner: the thread, the transport sessions, the
// peer query and the peer connector. The TaskScheduler in an SDK process, a
// fake in tests. Every method is called on TaskThread().
class ITaskHost {
 public:
  virtual ~ITaskHost() {}
  virtual base::thread::TaskThread* TaskThread() = 0;
  virtual ISessionHost* SessionHost() = 0;
  // Asks the tracker for the keyid's peers; the answer comes to OnPeerInfo.
  virtual void QueryPeer(const std::string& keyid) = 0;
  // Greets a peer; the result comes to OnPeerConnect.
  virtual void ConnectPeer(const proto::tracker::PeerInfo& peer) = 0;
  virtual void AddToPool(uint64_t uid) = 0;
  virtual void RemoveFromPool(uint64_t uid) = 0;
  // PeerManager::ReadyForRange: false means the peer is being greeted again.
  virtual bool ReadyForRange(const proto::tracker::PeerInfo& peer) = 0;
  virtual uint64_t OwnUid() = 0;
  // The transport's statistics text for the debug text.
  virtual std::string TransportStat() = 0;
};

class P2PTask : public PeerListener {
 public:
  enum TaskStatus {
    Taskstatus_Initialzed = 0,
    Taskstatus_Preparing = 1,
    Taskstatus_Running = 2,
    Taskstatus_Done = 3,
    Taskstatus_Stoped = 4,
    Taskstatus_Failed = 5,
  };
  enum TaskErrorCode {
    TaskErrorCode_Succeed = 0,
    TaskErrorCode_QueryPeerFailed = -1,
    TaskErrorCode_NoPeerFound = -2,
    TaskErrorCode_NoPeerConnected = -3,
    TaskErrorCode_AllPeerInvalid = -4,
    TaskErrorCode_InvalidTaskInfo = -5,
    TaskErrorCode_FileSizeMismatch = -6,
    TaskErrorCode_StartPastEnd = -7,
  };

  static constexpr uint64_t kBlockSize = 131072;
  static constexpr uint64_t kMaxBlockSize = 1048576;
  static constexpr uint64_t kPrefetchBytes = 393216;
  static constexpr uint64_t kStallMs = 5000;
  // A range older than this that would need longer again at its rate so far
  // may have its tail taken over.
  static constexpr uint64_t kTakeOverAfterMs = 1000;
  // Failed ranges in a row after which a peer is dropped.
  static constexpr int kMaxFailures = 3;
  static constexpr int kScheduleIntervalMs = 1000;
  static constexpr uint32_t kMaxQuerySteps = 10;
  static constexpr uint64_t kAllOnes = ~0ULL;

  struct tagTaskInfoEx {
    uint64_t filesize = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    void* caller = nullptr;
    vantor_recv_cb recv_cb = nullptr;
    vantor_filesize_cb filesize_cb = nullptr;
    vantor_error_cb error_cb = nullptr;
  };
  typedef std::pair<uint64_t, uint64_t> Range;  // inclusive

  // host is not owned and outlives the task.
  P2PTask(ITaskHost* host, const std::string& keyid, const std::string& url);
  ~P2PTask() override;
  P2PTask(const P2PTask&) = delete;
  P2PTask& operator=(const P2PTask&) = delete;

  bool Prepare();
  // Validates the request and starts the schedule step. The owner reads the
  // channels (RecvNow) in each of its transport steps.
  // An invalid request fails the task (error_cb with
  // TaskErrorCode_InvalidTaskInfo) and returns false.
  bool Run(const task_info& info);
  void Stop();
  bool IsRunning() const { return status_ == Taskstatus_Running; }
  int GetStatus() const { return status_; }
  const std::string& keyid() const { return keyid_; }
  void GetDebugInfo(std::string& text);
  void GetStatInfo(std::string& text);

  void OnPeerInfo(const std::vector<proto::tracker::PeerInfo>& peers);
  void OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode);

  // PeerListener.
  void OnPeerFilesize(DataChannel* channel, uint64_t filesize) override;
  void OnPeerDataRecv(DataChannel* channel, uint64_t offset, const char* data, size_t len) override;
  void OnPeerComplete(DataChannel* channel, uint64_t start, uint64_t end, uint64_t received, int elapse_ms) override;
  void OnPeerFailed(DataChannel* channel, uint64_t sid, int errcode, uint64_t start, uint64_t end,
                    uint64_t received, int return_code, int elapse_ms) override;

  // The schedule step's body (the posted wrapper re-posts it); false when
  // the step abandoned the task.
  bool ScheduleNow();
  // Reads every busy channel; a task that has ended closes its sessions.
  void RecvNow();

  // Observers for tests and texts.
  uint64_t total_recvd() const { return total_recvd_; }
  uint64_t bytes_to_recv() const { return bytes_to_recv_; }
  uint64_t filesize() const { return task_info_.filesize; }
  uint64_t offset() const { return task_info_.offset; }
  const std::set<Range>& failed_ranges() const { return failed_req_list_; }
  // The range one of a peer's channels is working on (the first one's when
  // both are busy), or false.
  bool OutstandingRange(uint64_t uid, Range* range) const;
  size_t ConnectedCount() const { return connected_peers_.size(); }
  size_t PoolSize() const { return peers_pool_.size(); }
  // A peer's first channel (which = 0) or its second (which = 1), or null.
  DataChannel* Channel(uint64_t uid, int which = 0);
  bool PeerDropped(uint64_t uid) const;
  int error_code() const { return error_code_; }

 private:
  void OnSchedule();
  void SetStatus(TaskStatus status);
  void OnTaskError(int code, const char* text);
  // The last byte the task wants: end, lowered to filesize - 1 once known.
  uint64_t LastWanted() const;
  bool SizeKnown() const { return task_info_.filesize != 0; }
  bool AnyOutstanding() const { return !outstanding_.empty(); }
  // Clips the failed tails and the cursor to the known size.
  void ClipToSize();
  bool IsCovered() const;
  void CheckDone();
  // Gives the channel its next range of up to size bytes; false when
  // nothing was handed out.
  bool ChoosePeerDownload(DataChannel* channel, uint64_t size);
  void RequestRange(DataChannel* channel, uint64_t from, uint64_t to);
  bool ChannelUsable(DataChannel* channel) const;
  // Hands ranges to the peer's idle channels as the prefetch rule allows;
  // never to `except`. True when a range was handed out.
  bool FeedPeer(uint64_t uid, DataChannel* except = nullptr);
  // The bytes of its range a busy channel has still to deliver.
  static uint64_t Remaining(const DataChannel* channel);
  // The size of the next new range for a peer.
  uint64_t NextBlock(uint64_t uid) const;
  // True when a busy channel's range is slow enough to be taken over.
  bool Slow(const DataChannel* channel) const;
  // Takes over the missing tail of the oldest slow range another peer works
  // on.
  bool TakeOverTail(DataChannel* channel);
  // The first byte of [r.first, r.second] not delivered yet, or false.
  bool FirstMissing(const Range& r, uint64_t* at) const;
  // Cancels the ranges (other than keep's) that deliveries covered.
  void CancelCoveredRanges(DataChannel* keep);
  void EndRange(DataChannel* channel);
  // Body bytes received from a peer over both its channels.
  uint64_t ReceivedFrom(uint64_t uid);
  // The connected peers, fewest failures in a row first, then most ranges
  // completed: where work goes first.
  std::vector<uint64_t> PeersByMerit();
  // Every channel, first channels before second ones.
  std::vector<DataChannel*> AllChannels();
  // Adds [from, to] to the delivered set; calls back for the new parts.
  void Deliver(uint64_t from, const char* data, uint64_t len);

  ITaskHost* const host_;
  const std::string keyid_;
  const std::string url_;
  tagTaskInfoEx task_info_;
  TaskStatus status_ = Taskstatus_Initialzed;
  std::set<uint64_t> connecting_peers_;
  std::map<uint64_t, proto::tracker::PeerInfo> peers_pool_;
  std::map<uint64_t, std::unique_ptr<DataChannel>> connected_peers_;
  std::map<uint64_t, std::unique_ptr<DataChannel>> second_channels_;
  std::map<uint64_t, int> failures_;   // uid -> failed ranges in a row
  std::map<uint64_t, int> completed_;  // uid -> completed ranges since its last failure
  std::set<std::string> peer_addresses_;  // of the peers in the pool
  std::set<uint64_t> lost_peers_;  // connected once, then a new greeting failed
  std::set<Range> failed_req_list_;
  std::map<DataChannel*, Range> outstanding_;  // the range each busy channel works on
  std::map<DataChannel*, DataChannel*> helper_of_;  // a range's channel -> the one taking over its tail
  std::map<uint64_t, uint64_t> delivered_;  // start -> end (inclusive), disjoint, not adjacent
  uint64_t total_recvd_ = 0;
  uint64_t bytes_to_recv_ = 0;
  uint32_t run_time_ = 0;
  base::time::tick_t created_ = 0;
  bool query_peer_ = false;
  // A range failed before any peer told the size: the next one while the
  // size is unknown is a single byte, which every holder can answer.
  bool size_probe_ = false;
  // A one-byte range past offset 0 failed too: the next probe is at 0.
  bool probe_at_zero_ = false;
  int error_code_ = TaskErrorCode_Succeed;
};

}  // namespace client
}  // namespace vantor
