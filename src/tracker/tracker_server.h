// TrackerServer: the daemon's tracker session. It keeps one connection to the
// tracker for the life of the process and announces the node on it: a
// keepalive every interval with the addresses peers can reach it at, its NAT
// type and upload capacity, and, in batches of at most 1024 per list, the
// keyids added to and removed from the cache since the last report.
//
// Threads. ReportAddKeyid, ReportDelKeyid, ReportKeyidList and SetPunchServer
// may be called on any thread, before or after the session is attached and
// started: the keyids wait in an inbox under a lock until the report cycle
// takes them on the scheduler thread, so the cache's full report at load is
// kept whatever the start order. Everything else runs on the scheduler
// thread (the upload service's task thread in the daemon).
//
// Cycles. Each successful login starts one keepalive cycle (at once, then
// every interval), which carries the generation of that login and stops when
// a newer connection exists, and one silence watch: a connection on which no
// frame at all has arrived for three keepalive intervals is dropped and made
// again. The report cycle is one for the life of the session, started by the
// first login (first run one report interval later) and never restarted by
// later ones, so reports go out even while every connection lasts less than
// the interval. A run that falls due while not logged in waits for the next
// login, which runs it at once. A batch whose send fails, or that the tracker
// had not answered when its connection was lost, goes back to the front of the
// backlog; a report answer settles only a batch sent on the connection it came
// on.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/singleton.h"
#include "base/time/timer.h"
#include "global/shared_value.h"
#include "tracker/tracker.h"

namespace vantor {
namespace tracker {

class TrackerServer : public Tracker {
 public:
  static TrackerServer* GetInstance() { return base::Singleton<TrackerServer>::GetInstance(); }

  // Keepalive interval before the tracker names one, and for an answer of 0.
  static const uint32_t kDefaultKeepaliveSeconds = 30;
  // Bounds of an interval named by the tracker.
  static const uint32_t kMinKeepaliveSeconds = 1;
  static const uint32_t kMaxKeepaliveSeconds = 86400;
  // Pause between batches while a backlog remains.
  static const int kBacklogReportMs = 1000;

  TrackerServer();
  TrackerServer(const std::string& host, uint16_t port);  // tests
  ~TrackerServer() override;

  // Any thread; each only queues its keyids and returns 0.
  int32_t ReportAddKeyid(const std::string& keyid);
  int32_t ReportDelKeyid(const std::string& keyid);
  int32_t ReportKeyidList(const std::vector<std::string>& add_list, const std::vector<std::string>& del_list);

  // The punch server the node is registered with, carried in keepalives ("" and
  // 0 until the punch session has sent a login). Any thread.
  void SetPunchServer(const std::string& ip, uint16_t port);

  // Scheduler thread. Take the inbox into the pending lists, then report.
  int32_t SendKeepaliveReq();
  // One run of the report cycle: sends the next batch if logged in. Returns
  // the delay to the next run in ms, or -1 when the cycle is to wait for a
  // login.
  int ReportKeyid();
  int32_t SendReportReq(const std::vector<std::string>& add_list, const std::vector<std::string>& del_list);
  int32_t ProcessKeepaliveRsp(const proto::tracker::KeepaliveResponse& rsp);
  int32_t ProcessReportRsp(const proto::tracker::ReportResponse& rsp);

  uint32_t GetKeepaliveInterval() const { return keepalive_interval_; }
  // Keyids waiting to be reported (inbox included). Scheduler thread.
  size_t PendingAdds();
  size_t PendingDels();

 protected:
  void OnTrackerConnected() override;
  void OnTrackerDisconnected() override;
  void OnTrackerLogined() override;
  void OnRecvData(const std::string& payload, int32_t cmd) override;

 private:
  // The re-posting wrapper of the keepalive cycle, tied to the login that
  // started it.
  void KeepaliveCycle(uint32_t login);
  // Drops the connection of login once no frame has come for three keepalive
  // intervals; re-arms itself otherwise.
  void SilenceWatch(uint32_t login);
  // The re-posting wrapper of the one report cycle.
  void ReportCycle();
  // Moves what other threads queued into add_list_ and del_list_.
  void TakeInbox();

  struct Batch {
    std::vector<std::string> add;
    std::vector<std::string> del;
    uint32_t connection;  // generation of the connection it was sent on
  };

  enum ReportCycleState {
    kReportNotStarted = 0,
    kReportScheduled = 1,
    kReportWaitingForLogin = 2,
  };

  std::deque<std::string> add_list_;  // scheduler thread
  std::deque<std::string> del_list_;  // scheduler thread
  // Batches sent on this connection and not yet answered, oldest first. The
  // tracker answers in order; what a lost connection leaves unanswered is
  // reported again after the next login. Scheduler thread.
  std::deque<Batch> unanswered_;
  uint32_t keepalive_interval_;       // scheduler thread
  uint32_t keepalive_period_;         // interval the next keepalive was scheduled with; scheduler thread
  uint32_t login_generation_;         // generation of the current login; scheduler thread
  ReportCycleState report_cycle_;     // scheduler thread

  std::mutex inbox_mutex_;
  std::vector<std::string> inbox_add_;  // guarded by inbox_mutex_
  std::vector<std::string> inbox_del_;  // guarded by inbox_mutex_

  global::SharedText punch_ip_;
  std::atomic<uint16_t> punch_port_;
};

}  // namespace tracker
}  // namespace vantor
