/*
 * Runs the download tasks of the process on one scheduler thread and drives the knet transport for
 * them. Calls from other threads either post their work to that thread or, for the status, debug
 * and stat queries, post a FenceTask and wait for it. Tasks are kept by keyid and reach peers
 * through the owned PeerManager. knet's static callbacks find the instance through g_active, and a
 * sent datagram goes from the session id to the peer's uid to that peer's record. A periodic step
 * lets each started task read its sessions and then updates knet; a write made outside a step
 * pulls the next step forward.
 */
#include "client/task_scheduler.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/common.h"
#include "config/config.h"
#include "global/global.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "punch/punch_helper.h"
#include "tracker/tracker_client.h"

namespace vantor {
namespace client {

using base::thread::Bind;

namespace {

// Casts for the %llu formats, since uint64_t need not be unsigned long long.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

// The instance the transport's callbacks reach.
std::atomic<TaskScheduler*> g_active{nullptr};

// AnswerNow switches on these kinds; any kind other than status or debug gets the stat text.
enum QueryKind { kQueryStatus = 0, kQueryDebug = 1, kQueryStat = 2 };

// A posted piece of work whose waiter is woken whether it ran or was
// released unrun (the thread stopped): nobody waits forever.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  // Read by Wait's predicate, so a Signal that comes before Wait, or a spurious wakeup, is still
  // handled right.
  bool done = false;  // guarded by mutex
  void Signal() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  // False when the time ran out.
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return done; });
  }
};

// Carries an optional body plus the waiter, and signals the waiter from its destructor; that one
// path covers both a task that ran and one the thread freed without running it.
class FenceTask : public base::thread::TaskBase {
 public:
  FenceTask(const void* object, std::function<void()> body, std::shared_ptr<Waiter> waiter)
      : object_(object), body_(std::move(body)), waiter_(std::move(waiter)) {}
  ~FenceTask() override { waiter_->Signal(); }
  void Run() override {
    if (body_) body_();
  }
  const void* Object() override { return object_; }

 private:
  const void* object_;
  std::function<void()> body_;
  std::shared_ptr<Waiter> waiter_;
};

}  // namespace

// Shared between the asking thread and the posted work; result keeps -1 until AnswerNow writes it.
struct TaskScheduler::Query {
  int kind = kQueryStatus;
  std::string url;
  int result = -1;
  std::string text;
};

TaskScheduler* TaskScheduler::GetInstance() {
  // A function-local static, built on first call with the constructor that owns its channel.
  static TaskScheduler instance;
  return &instance;
}

// Owns default_channel_ and relays punches through the punch helper; the own uid and NAT type are
// read from the globals at each use. The newest instance takes g_active, and knet_setup registers
// the static callbacks.
TaskScheduler::TaskScheduler() : common::IScheduler("task_scheduler"), own_channel_(true) {
  peer_manager_.reset(new PeerManager(
      this, &default_channel_, this,
      [](const proto::tracker::PeerInfo& p) { return punch::PunchHelper::GetInstance()->PunchRelay(p); },
      [] { return global::TrackerUid.load(); }, [] { return global::NatType.load(); }));
  g_active.store(this);
  knet_setup(&TaskScheduler::KnetSend, &TaskScheduler::KnetNotify, &TaskScheduler::KnetLog, 0);
}

// Uses the caller's channel and an empty relay, so punches are never relayed. OnStart registers no
// receive callback here, so the caller must feed datagrams to the manager itself.
TaskScheduler::TaskScheduler(network::IUdpChannel* channel)
    : common::IScheduler("task_scheduler"), own_channel_(false) {
  peer_manager_.reset(new PeerManager(
      this, channel, this, PeerManager::RelayFn(), [] { return global::TrackerUid.load(); },
      [] { return global::NatType.load(); }));
  g_active.store(this);
  knet_setup(&TaskScheduler::KnetSend, &TaskScheduler::KnetNotify, &TaskScheduler::KnetLog, 0);
}

// compare_exchange clears g_active only while it still points here, so a newer instance's
// registration survives this destruction.
TaskScheduler::~TaskScheduler() {
  if (own_channel_) default_channel_.Close();
  TaskScheduler* self = this;
  g_active.compare_exchange_strong(self, nullptr);
  // Tasks still here (a scheduler that never ran) go before the connector.
  for (auto& entry : task_map_) DeleteTask(entry.second.get());
  task_map_.clear();
  DeleteTask(this);
  DeleteTask(peer_manager_.get());
}

bool TaskScheduler::Run() {
  // Set before the thread runs, so queries from other threads now post and wait instead of
  // answering inline.
  stopped_.store(false);
  started_.store(true);
  return common::IScheduler::Run();
}

// On the own thread, a posted fence would wait on itself. Before Run or after OnStop, nothing
// would run the fence. In all three cases the answer is computed inline.
bool TaskScheduler::AnswerDirectly() { return IsCurrentThread() || !started_.load() || stopped_.load(); }

void TaskScheduler::OnStart() {
  VLOG_INFO("[TaskScheduler] OnStart()");
  // The manager's cycles are posted first. The callback is then set before Create, so the first
  // datagram already reaches OnUdpRecvFrom.
  peer_manager_->Start();
  if (own_channel_) {
    default_channel_.SetCallback(peer_manager_.get(), &PeerManager::OnUdpRecvFrom, nullptr);
    default_channel_.Create("", 0);
  }
  PostTask(Bind(this, &TaskScheduler::OnKnetSchedule, step_generation_), kKnetScheduleMs);
}

void TaskScheduler::OnStop() {
  // Tasks go before the manager's Stop, which destroys the sessions. The sid map is cleared after
  // that, and stopped_ is set last so that a WaitIdle poll can give up.
  VLOG_INFO("[TaskScheduler] OnStop(), task_map_.size(): %u", static_cast<unsigned>(task_map_.size()));
  for (auto& entry : task_map_) {
    DeleteTask(entry.second.get());
    entry.second.reset();
  }
  task_map_.clear();
  if (own_channel_) default_channel_.Close();
  peer_manager_->Stop();
  peer_session_.clear();
  stopped_.store(true);
}

void TaskScheduler::OnKnetSchedule(uint32_t generation) {
  // Only the chain with the current generation survives. Example: the periodic task carries 4, and
  // a write pulls a step, making 5 and posting at once. The gen-5 run reposts the periodic gen-5
  // task, and the late gen-4 task returns without doing anything.
  if (generation != step_generation_) return;
  step_pulled_ = false;
  PostTask(Bind(this, &TaskScheduler::OnKnetSchedule, step_generation_), kKnetScheduleMs);
  TransportStep(knet_clock());
}

void TaskScheduler::PullTransportStep() {
  if (step_pulled_) return;
  step_pulled_ = true;
  // Moving the generation on retires the pending periodic task, so one pull never doubles the step
  // rate. step_pulled_ allows one pulled step at a time.
  ++step_generation_;
  PostTask(Bind(this, &TaskScheduler::OnKnetSchedule, step_generation_), 0);
}

void TaskScheduler::TransportStep(uint32_t now) {
  // While set, WriteSession does not pull a step, because the knet_update_all below sends what the
  // reads' callbacks wrote.
  in_step_ = true;
  // Tasks that never ran have no channel to read. A task that has ended
  // reads too: that closes whatever session it still has open. The host's
  // callbacks may stop a task here (marked at once) or post other calls;
  // none removes a task from the table while this loop runs.
  for (auto& entry : task_map_) {
    const int status = entry.second->GetStatus();
    if (status != P2PTask::Taskstatus_Initialzed && status != P2PTask::Taskstatus_Preparing) {
      entry.second->RecvNow();
    }
  }
  in_step_ = false;
  // Runs after every task has read, so replies written during RecvNow leave in this same update.
  knet_update_all(now);
}

P2PTask* TaskScheduler::GetTask(const std::string& url) {
  std::string keyid;
  // A string from which no keyid can be taken is looked up as the key itself.
  if (!common::GetUrlKeyid(url, keyid)) keyid = url;
  auto it = task_map_.find(keyid);
  return it == task_map_.end() ? nullptr : it->second.get();
}

int TaskScheduler::CreateTask(const std::string& url, int mode) {
  VLOG_INFO("[TaskScheduler] CreateTask(%s)", url.c_str());
  // Always returns 0; the task is created later on the thread, and a url whose task already exists
  // is ignored there.
  PostTask(Bind(this, &TaskScheduler::OnCreateTask, url, mode), 0);
  return 0;
}

int TaskScheduler::RunTask(const std::string& url, const task_info& info) {
  VLOG_INFO("[TaskScheduler] RunTask(%s), filesize: %llu, start: %llu, end: %llu", url.c_str(), ULL(info.filesize),
            ULL(info.start), ULL(info.end));
  PostTask(Bind(this, &TaskScheduler::OnRunTask, url, info), 0);
  return 0;
}

int TaskScheduler::StopTask(const std::string& url) {
  VLOG_INFO("[TaskScheduler] StopTask(%s)", url.c_str());
  // From a callback (this thread, inside one of the task's delivery loops)
  // the task is marked stopped at once, so the loop that called back hands
  // out nothing more; its deletion stays posted and runs once the loop has
  // returned.
  if (IsCurrentThread()) {
    OnStopTask(url);
    return 0;
  }
  PostTask(Bind(this, &TaskScheduler::OnStopTask, url), 0);
  return 0;
}

int TaskScheduler::DestroyTask(const std::string& url) {
  VLOG_INFO("[TaskScheduler] DestroyTask(%s)", url.c_str());
  PostTask(Bind(this, &TaskScheduler::OnDestroyTask, url), 0);
  return 0;
}

int TaskScheduler::GetTaskDebugInfo(const std::string& url, std::string& text) {
  VLOG_INFO("[TaskScheduler] GetTaskDebugInfo(%s)", url.c_str());
  const int rc = Ask(kQueryDebug, url, &text);
  // text is filled only when the answer is 0; an unknown task or a timeout gives -1.
  if (rc == 0) VLOG_INFO("[TaskScheduler] GetTaskDebugInfo(%s), debug: %s", url.c_str(), text.c_str());
  return rc;
}

int TaskScheduler::GetTaskStatus(const std::string& url) {
  VLOG_INFO("[TaskScheduler] GetTaskStatus(%s)", url.c_str());
  return Ask(kQueryStatus, url, nullptr);
}

int TaskScheduler::GetTaskStatInfo(const std::string& url, std::string& text) {
  VLOG_INFO("[TaskScheduler] GetTaskStatInfo(%s)", url.c_str());
  const int rc = Ask(kQueryStat, url, &text);
  if (rc == 0) VLOG_INFO("[TaskScheduler] GetTaskStatInfo(%s), stat: %s", url.c_str(), text.c_str());
  return rc;
}

int TaskScheduler::AnswerNow(int kind, const std::string& url, std::string* text) {
  P2PTask* task = GetTask(url);
  // -1 for an unknown task; a status query returns the task's status code itself.
  if (task == nullptr) return -1;
  switch (kind) {
    case kQueryStatus:
      return task->GetStatus();
    case kQueryDebug:
      task->GetDebugInfo(*text);
      return 0;
    default:
      task->GetStatInfo(*text);
      return 0;
  }
}

void TaskScheduler::AnswerQuery(std::shared_ptr<Query> query) {
  query->result = AnswerNow(query->kind, query->url, &query->text);
}

int TaskScheduler::Ask(int kind, const std::string& url, std::string* text) {
  // Inline when the thread cannot run a fence. Otherwise the thread answers, and the caller gets
  // -1 if no answer comes within kQueryTimeoutMs.
  if (AnswerDirectly()) return AnswerNow(kind, url, text);
  auto query = std::make_shared<Query>();
  query->kind = kind;
  query->url = url;
  auto waiter = std::make_shared<Waiter>();
  TaskScheduler* self = this;
  // The query is shared with the posted work, so a late answer after a
  // timeout writes into memory that is still alive.
  base::thread::ITask* task =
      new (std::nothrow) FenceTask(this, [self, query] { self->AnswerQuery(query); }, waiter);
  // A failed allocation looks like an unknown task to the caller.
  if (task == nullptr) return -1;
  PostTask(task, 0);
  if (!waiter->Wait(kQueryTimeoutMs)) {
    VLOG_ERROR("[TaskScheduler] query(%d) of %s got no answer in %d ms !!!", kind, url.c_str(), kQueryTimeoutMs);
    return -1;
  }
  // Signal happens-after the answer was written (same mutex).
  if (text != nullptr && query->result == 0) *text = query->text;
  return query->result;
}

void TaskScheduler::WaitIdle() {
  // Returns once the fence has run or been released, or at once when answering directly; polls
  // stopped_ every 100 ms so a stop cannot leave it blocked.
  if (AnswerDirectly()) return;
  auto waiter = std::make_shared<Waiter>();
  base::thread::ITask* task = new (std::nothrow) FenceTask(this, std::function<void()>(), waiter);
  if (task == nullptr) return;
  PostTask(task, 0);
  // A fence posted just as the thread stops may never be run nor released.
  while (!waiter->Wait(100)) {
    if (stopped_.load()) return;
  }
}

// Without one, QueryPeer only logs.
void TaskScheduler::SetPeerQuery(std::function<void(const std::string& keyid)> query) { query_ = std::move(query); }

void TaskScheduler::AttachTracker(tracker::TrackerClient* tracker) {
  TaskScheduler* self = this;
  // Peer lists from the tracker are posted to this thread through NotifyPeerInfo; peer queries ask
  // for config::TrackerQueryPeerNum peers.
  tracker->SetPeerInfoNotifier(
      [self](const std::string& keyid, const std::vector<proto::tracker::PeerInfo>& peers) {
        self->NotifyPeerInfo(keyid, peers);
      });
  // Runs on this thread (the tracker client's scheduler).
  tracker->SetTaskWaiting([self](const std::string& keyid) { return self->task_map_.count(keyid) != 0; });
  tracker->AttachScheduler(this);
  SetPeerQuery([tracker](const std::string& keyid) { tracker->QueryPeer(keyid, config::TrackerQueryPeerNum); });
}

void TaskScheduler::NotifyPeerInfo(const std::string& keyid, const std::vector<proto::tracker::PeerInfo>& peers) {
  PostTask(Bind(this, &TaskScheduler::OnPeerInfo, keyid, peers), 0);
}

void TaskScheduler::OnCreateTask(std::string url, int /*mode: every task downloads from peers*/) {
  // A duplicate create is ignored, and so is a url without a keyid. The mode is not used.
  if (GetTask(url) != nullptr) return;
  std::string keyid;
  if (!common::GetUrlKeyid(url, keyid)) return;
  VLOG_INFO("[TaskScheduler] create task[%s], url: %s", keyid.c_str(), url.c_str());
  std::unique_ptr<P2PTask> task(new (std::nothrow) P2PTask(this, keyid, url));
  if (task == nullptr) {
    VLOG_ERROR("[TaskScheduler] create task[%s] failed !!! no memory", keyid.c_str());
    return;
  }
  P2PTask* raw = task.get();
  // Stored before Prepare, so anything Prepare triggers can already find the task through GetTask.
  task_map_[keyid] = std::move(task);
  raw->Prepare();
}

void TaskScheduler::OnRunTask(std::string url, task_info info) {
  P2PTask* task = GetTask(url);
  if (task == nullptr) return;
  VLOG_INFO("[TaskScheduler] task[%s] is running", task->keyid().c_str());
  task->Run(info);
}

void TaskScheduler::OnStopTask(std::string url) {
  P2PTask* task = GetTask(url);
  if (task == nullptr) return;
  // The task stays in the table after this; TransportStep still lets it read, which closes its
  // open sessions.
  DeleteTask(task);
  task->Stop();
  VLOG_INFO("[TaskScheduler] task[%s] is stop", task->keyid().c_str());
}

void TaskScheduler::OnDestroyTask(std::string url) {
  P2PTask* task = GetTask(url);
  if (task == nullptr) return;
  // keyid is copied because the task is destroyed below. The task leaves the table before its
  // teardown, so nothing can find it while it is torn down.
  const std::string keyid = task->keyid();
  VLOG_INFO("[TaskScheduler] task[%s] will be deleted", keyid.c_str());
  std::unique_ptr<P2PTask> owned = std::move(task_map_[keyid]);
  task_map_.erase(keyid);
  DeleteTask(owned.get());
  owned.reset();
}

void TaskScheduler::OnPeerInfo(std::string keyid, std::vector<proto::tracker::PeerInfo> peers) {
  auto it = task_map_.find(keyid);
  // A peer list for a task destroyed in the meantime is dropped.
  if (it == task_map_.end()) return;
  it->second->OnPeerInfo(peers);
}

void TaskScheduler::OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) {
  // Every result goes to every task; each task picks out the uids it asked for.
  for (auto& entry : task_map_) entry.second->OnPeerConnect(uid, ip, port, errcode);
}

void TaskScheduler::AddPeerSession(uint64_t sid, uint64_t uid) {
  VLOG_INFO("add session: %llu", ULL(sid));
  peer_session_[sid] = uid;
}

void TaskScheduler::DelPeerSession(uint64_t sid) {
  VLOG_INFO("del session: %llu", ULL(sid));
  // The FIN leaves through KnetSend, so the mapping goes after.
  peer_manager_->DestroySession(sid);
  peer_session_.erase(sid);
}

uint64_t TaskScheduler::GetSessionUid(uint64_t sid) const {
  auto it = peer_session_.find(sid);
  // 0 stands for an unknown sid, and KnetSend treats it as such.
  return it == peer_session_.end() ? 0 : it->second;
}

// Called by knet on this thread while it flushes. It returns -1 when the instance, the sid's uid
// or the peer's record is missing.
int TaskScheduler::KnetSend(uint64_t sid, const char* data, int len) {
  TaskScheduler* self = g_active.load();
  if (self == nullptr) return -1;
  const uint64_t uid = self->GetSessionUid(sid);
  if (uid == 0) {
    VLOG_ERROR("[KnetSend] uid is not found !!! sid: %llu", ULL(sid));
    return -1;
  }
  core::PeerChannel* record = self->peer_manager_->GetPeerChannel(uid);
  if (record == nullptr) {
    VLOG_ERROR("[KnetSend] channel is not found !!! uid: %llu", ULL(uid));
    return -1;
  }
  return record->SendToPeer(data, len);
}

void TaskScheduler::KnetNotify(uint64_t sid, int code, const char* /*ext_data*/, int len) {
  VLOG_INFO("[KnetNotify] sid: %llu, code: %d, data_len %d", ULL(sid), code, len);
  TaskScheduler* self = g_active.load();
  switch (code) {
    case KNET_NOTIFY_NEW:
      break;
    case KNET_NOTIFY_CLOSE:
    case KNET_NOTIFY_ERROR:
      // Posted rather than run here, so the session is destroyed after the current knet call has
      // returned.
      if (self != nullptr) self->PostTask(Bind(self, &TaskScheduler::DelPeerSession, sid), 0);
      break;
    default:
      VLOG_ERROR("[KnetNotify] sid: %llu, unkonwn code: %d", ULL(sid), code);
      break;
  }
}

void TaskScheduler::KnetLog(int level, const char* text) {
  // Detail text goes to debug; every other level is logged as an error.
  if (level == KNET_LOG_DETAIL) {
    VLOG_DEBUG("%s", text);
  } else {
    VLOG_ERROR("%s", text);
  }
}

void TaskScheduler::QueryPeer(const std::string& keyid) {
  if (query_) {
    query_(keyid);
  } else {
    VLOG_ERROR("[TaskScheduler] no tracker to ask for the peers of %s !!!", keyid.c_str());
  }
}

void TaskScheduler::ConnectPeer(const proto::tracker::PeerInfo& peer) { peer_manager_->ConnectPeer(peer, 0); }

void TaskScheduler::AddToPool(uint64_t uid) {
  // Counted per uid because several tasks may pool the same peer. Example: two tasks add uid 7, so
  // the count goes 1 then 2 and the manager hears only the first add. The count then goes 2 to 1
  // with no call, and 1 to 0 erases the entry and removes the uid from the manager.
  if (pool_refs_[uid]++ == 0) peer_manager_->AddToPool(uid);
}

void TaskScheduler::RemoveFromPool(uint64_t uid) {
  auto it = pool_refs_.find(uid);
  // A remove without a matching add is ignored.
  if (it == pool_refs_.end()) return;
  if (--it->second <= 0) {
    pool_refs_.erase(it);
    peer_manager_->RemoveFromPool(uid);
  }
}

bool TaskScheduler::ReadyForRange(const proto::tracker::PeerInfo& peer) { return peer_manager_->ReadyForRange(peer); }

uint64_t TaskScheduler::OwnUid() { return global::TrackerUid.load(); }

std::string TaskScheduler::TransportStat() {
  const char* s = knet_stat_info();
  // "{}" when knet returns no text.
  return s != nullptr ? s : "{}";
}

bool TaskScheduler::CreateSession(uint64_t sid, uint64_t uid) {
  // The mapping is added only for a session the manager accepted, so KnetSend finds a uid only for
  // sessions this side created.
  if (!peer_manager_->CreateSession(sid, uid)) return false;
  AddPeerSession(sid, uid);
  return true;
}

int TaskScheduler::WriteSession(uint64_t sid, const char* data, int len) {
  const int rc = peer_manager_->WriteSession(sid, data, len);
  // Written inside the step, it leaves with the step's update; anywhere else
  // (a task's schedule step, a connect result) it would wait for the next
  // step, up to kKnetScheduleMs.
  if (rc > 0 && !in_step_) PullTransportStep();
  return rc;
}

int TaskScheduler::ReadSession(uint64_t sid, char* buf, int len) { return peer_manager_->ReadSession(sid, buf, len); }

// Goes through DelPeerSession, so the sid-to-uid mapping outlives the FIN that the destroy sends.
void TaskScheduler::DestroySession(uint64_t sid) { DelPeerSession(sid); }

}  // namespace client
}  // namespace vantor
