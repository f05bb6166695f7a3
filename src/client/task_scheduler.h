// TaskScheduler: the task thread of an SDK process, on which the whole
// downloading side runs: every P2PTask, the peer connector (PeerManager, on
// the process's default UDP channel), the data channels, the transport step
// (every 50 ms, and at once after a request written outside it: the tasks
// read their channels, then the transport updates) and, attached by the SDK,
// the tracker client and the punch session. It keeps the tasks by keyid, turns the public task calls into
// posted work, routes peer lists and connect results to the tasks, maps
// transport sessions to peers and binds the transport's callbacks.
//
// Threads. CreateTask, RunTask, StopTask, DestroyTask and NotifyPeerInfo may
// be called from any thread: they only post, except StopTask on this thread
// (from a task's callback), which marks the task stopped at once so that the
// loop that called back delivers nothing more. The queries (GetTaskStatus,
// GetTaskDebugInfo, GetTaskStatInfo) may be called from any thread: they are
// answered on this thread (posted and waited for, at most kQueryTimeoutMs;
// -1 on timeout), or directly when called on it or while it does not run
// (tests drive it by hand). WaitIdle blocks until every call posted before it
// has run. Everything else runs on this thread.
//
// Ownership. GetInstance is the process's scheduler (the transport callbacks
// reach it through the active instance). Tests construct their own with a
// channel of their choice; the most recently constructed instance receives
// the transport's callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/data_channel.h"
#include "client/p2p_task.h"
#include "client/peer_manager.h"
#include "client/vantor_sdk.h"
#include "common/scheduler.h"
#include "network/udp_channel.h"

namespace vantor {
namespace tracker {
class TrackerClient;
}
namespace client {

class TaskScheduler : public common::IScheduler,
                      public ITaskHost,
                      public ISessionHost,
                      public PeerConnectListener {
 public:
  static constexpr int kKnetScheduleMs = 50;
  static constexpr int kQueryTimeoutMs = 2000;

  static TaskScheduler* GetInstance();

  // The process's scheduler: the peer connector sends through the default
  // UDP channel (registered when the thread starts) and relays punch
  // requests through the punch session.
  TaskScheduler();
  // Tests: the peer connector sends through channel (not owned, outlives
  // the scheduler); nothing is registered with the UDP service.
  explicit TaskScheduler(network::IUdpChannel* channel);
  ~TaskScheduler() override;

  // Starts the thread (hides TaskThread::Run so that the queries know from
  // now on to ask the thread). Always true.
  bool Run();

  // Public task calls; posted, always 0.
  int CreateTask(const std::string& url, int mode);
  int RunTask(const std::string& url, const task_info& info);
  int StopTask(const std::string& url);
  int DestroyTask(const std::string& url);
  // Direct queries: -1 when there is no task (or no answer in time).
  int GetTaskDebugInfo(const std::string& url, std::string& text);
  int GetTaskStatus(const std::string& url);
  int GetTaskStatInfo(const std::string& url, std::string& text);
  // Blocks until every call posted before it has run, or the thread stopped
  // (which releases the queue). Returns at once on this thread or while the
  // thread does not run. Any thread.
  void WaitIdle();

  // Where peer queries go (the tracker client in an SDK process). Before
  // Run, or on this thread.
  void SetPeerQuery(std::function<void(const std::string& keyid)> query);
  // Wires the tracker client to this thread: peer lists come back through
  // NotifyPeerInfo, queries of ended tasks are dropped. Requires: before the
  // client's Start.
  void AttachTracker(tracker::TrackerClient* tracker);

  // The tracker's answer; posts. Any thread.
  void NotifyPeerInfo(const std::string& keyid, const std::vector<proto::tracker::PeerInfo>& peers);

  // PeerConnectListener: passed to every task in keyid order.
  void OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) override;

  // Sessions of this process's data channels.
  void AddPeerSession(uint64_t sid, uint64_t uid);
  void DelPeerSession(uint64_t sid);
  uint64_t GetSessionUid(uint64_t sid) const;

  // Transport callbacks (installed by the constructor).
  static int KnetSend(uint64_t sid, const char* data, int len);
  static void KnetNotify(uint64_t sid, int code, const char* ext_data, int len);
  static void KnetLog(int level, const char* text);

  // ITaskHost.
  base::thread::TaskThread* TaskThread() override { return this; }
  ISessionHost* SessionHost() override { return this; }
  void QueryPeer(const std::string& keyid) override;
  void ConnectPeer(const proto::tracker::PeerInfo& peer) override;
  void AddToPool(uint64_t uid) override;
  void RemoveFromPool(uint64_t uid) override;
  bool ReadyForRange(const proto::tracker::PeerInfo& peer) override;
  uint64_t OwnUid() override;
  std::string TransportStat() override;

  // ISessionHost: the data channels' sessions, through the peer connector.
  bool CreateSession(uint64_t sid, uint64_t uid) override;
  int WriteSession(uint64_t sid, const char* data, int len) override;
  int ReadSession(uint64_t sid, char* buf, int len) override;
  void DestroySession(uint64_t sid) override;

  PeerManager* peer_manager() { return peer_manager_.get(); }
  // Scheduler thread (tests: while it does not run).
  P2PTask* GetTask(const std::string& url);
  size_t TaskCount() const { return task_map_.size(); }

  // Bodies of the posted calls (tests call them through RunDueTasksForTest).
  void OnCreateTask(std::string url, int mode);
  void OnRunTask(std::string url, task_info info);
  void OnStopTask(std::string url);
  void OnDestroyTask(std::string url);
  void OnPeerInfo(std::string keyid, std::vector<proto::tracker::PeerInfo> peers);
  // One transport step at transport time now: every task that has run
  // reads its channels (delivering to the host and handing out the next
  // ranges), then the transport updates every session. Draining first means
  // each acknowledgement advertises the window the reads reopened, and a
  // request written while draining leaves in the same step.
  void TransportStep(uint32_t now);

 protected:
  void OnStart() override;
  void OnStop() override;

 private:
  struct Query;
  // The periodic transport step; one of an older generation does nothing
  // (a request written outside the step pulled the step forward and started
  // a new period).
  void OnKnetSchedule(uint32_t generation);
  // Runs the transport step as soon as the current task returns, so that a
  // request written outside the step leaves at once; the next periodic step
  // follows kKnetScheduleMs after it.
  void PullTransportStep();
  void AnswerQuery(std::shared_ptr<Query> query);
  // Runs the query here, or posts it and waits.
  int Ask(int kind, const std::string& url, std::string* text);
  int AnswerNow(int kind, const std::string& url, std::string* text);

  // The queries are answered directly (on the caller's thread) before Run
  // and once the thread has stopped: nothing else touches the tables then.
  bool AnswerDirectly();

  const bool own_channel_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  network::UdpChannel<PeerManager> default_channel_;
  std::unique_ptr<PeerManager> peer_manager_;
  std::function<void(const std::string&)> query_;
  std::map<std::string, std::unique_ptr<P2PTask>> task_map_;  // keyid -> task
  std::map<uint64_t, uint64_t> peer_session_;                 // sid -> uid
  std::map<uint64_t, int> pool_refs_;                          // uid -> tasks naming it
  uint32_t step_generation_ = 0;  // of the transport step that is due next
  bool step_pulled_ = false;      // a step is posted to run at once
  bool in_step_ = false;          // TransportStep is draining the channels
};

}  // namespace client
}  // namespace vantor
