// P2PTask: downloads one file, or one byte range of it, from several peers at
// once. It asks for the keyid's peers, greets them through the peer
// connector, opens one data channel per peer that answered, hands byte
// ranges to idle channels (unfinished tails of failed ranges first, then new
// ranges from 128 KiB growing to 512 KiB per peer), and delivers every byte
// to the caller's recv_cb exactly once, at its file offset.
//
// Completion is decided by coverage: the task keeps the set of delivered
// intervals and is done only when [start, min(end, filesize - 1)] is covered.
// A delivery outside the range a channel was given, or bytes already
// delivered, never reach the caller. While the file size is unknown only one
// range is outstanding; once a peer reports the size every range, tail and
// the hand-out cursor are clipped to it (a second, different size stops the
// task: a file is never mixed from two copies). A serving node refuses a
// range that runs past the end of its file without telling the size, so a
// range that fails while the size is unknown is followed by a one-byte range,
// which any holder can answer with the size.
//
// Threads. Owned by the TaskScheduler (through ITaskHost); every method runs
// on the host's task thread, which also runs the caller's callbacks. The task
// posts its schedule step and receive pump bound to itself: the owner removes
// them (DeleteTask(task)) before it stops or deletes the task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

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
  };

  static constexpr uint64_t kBlockSize = 131072;
  static constexpr uint64_t kMaxBlockSize = 524288;
  static constexpr int kScheduleIntervalMs = 1000;
  static constexpr int kRecvIntervalMs = 50;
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
  // Validates the request and starts the schedule step and the receive pump.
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

  // Bodies of the periodic tasks (the posted wrappers re-post them).
  // Returns false when the step abandoned the task.
  bool ScheduleNow();
  void RecvNow();

  // Observers for tests and texts.
  uint64_t total_recvd() const { return total_recvd_; }
  uint64_t bytes_to_recv() const { return bytes_to_recv_; }
  uint64_t filesize() const { return task_info_.filesize; }
  uint64_t offset() const { return task_info_.offset; }
  const std::set<Range>& failed_ranges() const { return failed_req_list_; }
  // The range a peer's channel is working on, or false.
  bool OutstandingRange(uint64_t uid, Range* range) const;
  size_t ConnectedCount() const { return connected_peers_.size(); }
  DataChannel* Channel(uint64_t uid);
  int error_code() const { return error_code_; }

 private:
  void OnSchedule();
  void OnRecv();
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
  std::set<uint64_t> lost_peers_;  // connected once, then a new greeting failed
  std::set<Range> failed_req_list_;
  std::map<uint64_t, Range> outstanding_;  // uid -> range its channel works on
  std::map<uint64_t, uint64_t> delivered_;  // start -> end (inclusive), disjoint, not adjacent
  uint64_t total_recvd_ = 0;
  uint64_t bytes_to_recv_ = 0;
  uint32_t run_time_ = 0;
  base::time::tick_t created_ = 0;
  bool query_peer_ = false;
  // A range failed before any peer told the size: the next one while the
  // size is unknown is a single byte, which every holder can answer.
  bool size_probe_ = false;
  int error_code_ = TaskErrorCode_Succeed;
};

}  // namespace client
}  // namespace vantor
