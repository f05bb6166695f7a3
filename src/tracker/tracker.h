// Tracker: one TCP session with the tracker, the directory server of the
// network. It resolves the tracker's host name, connects to one of its
// addresses, logs in, splits the received byte stream into frames and hands
// each response to its subclass, and reconnects after every failure with a
// growing back-off. TrackerServer (the daemon's permanent session) and the
// download child's on-demand session derive from it.
//
// Threads. All session work runs as tasks on the scheduler handed to
// AttachScheduler (the upload service's task thread in the daemon). The TCP
// layer's thread only copies what its callbacks receive into tasks, and the
// resolver thread only posts its answer; neither touches a field but the
// generation counter, which they read. Every method below except
// AttachScheduler, Start (before the scheduler runs) and the destructor runs
// on the scheduler thread. The scheduler is stopped (joined) before the
// session is destroyed, so no queued task of the session runs after it.
//
// Connections. Each attempt (a name resolution or a connect) takes a new
// generation number; every task a connection posts (its socket events, the
// login timeout, the subclass's periodic tasks) carries the generation it
// belongs to and does nothing once a newer attempt has begun. A failure of any
// kind (connect refused or timed out, a short send, a close, a socket error, an
// invalid frame, a refused or unanswered login, a failed name lookup) closes
// the connection and schedules exactly one retry after
// min(n x 5 s, 60 s), n counting the attempts since the last successful login.
// A connection that ends before it did any work (no login answer, no answered
// query) counts as a failed connect: its retry starts with a new name lookup,
// so a tracker that moved to another address is found again. Only a
// connection lost after it worked is retried on the address list at hand
// (OnTrackerDisconnected).
//
// Frames. The received stream is split by a FrameReader: a header that is
// wrong (start byte, length outside [25, 4 MiB], end byte) ends the
// connection as soon as it is buffered; a well-formed frame whose command the
// session does not answer to (a request number, 0, any unknown one) is
// skipped by its length.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/time/timer.h"
#include "common/scheduler.h"
#include "network/tcp_link.h"
#include "proto/tracker.pb.h"
#include "tracker/frame_reader.h"

namespace vantor {
namespace tracker {

class Tracker {
 public:
  enum TrackerStatus {
    TrackerStatus_Idel = 0,
    TrackerStatus_Connecting = 1,
    TrackerStatus_Connected = 2,
    TrackerStatus_Logining = 3,
    TrackerStatus_Logined = 4,
    TrackerStatus_Keepalive = 5,
    TrackerStatus_Logouted = 6,
  };

  // Back-off: attempts x kRetryStepMs, at most kRetryMaxMs.
  static const int kRetryStepMs = 5000;
  static const int kRetryMaxMs = 60000;
  static const int kConnectTimeoutMs = 3000;
  static const int kSendTimeoutMs = 3000;
  // A login answer that has not come by then counts as a lost connection.
  static const int kLoginTimeoutMs = 10000;

  // The tracker named by the build's settings (host and TCP port 13500).
  Tracker();
  // Another tracker address (tests).
  Tracker(const std::string& host, uint16_t port);
  virtual ~Tracker();
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Requires: called once, before Start.
  void AttachScheduler(common::IScheduler* scheduler);
  // Starts a name resolution of the tracker host; the session then runs by
  // itself. Requires: AttachScheduler.
  void Start();

  bool IsLogined() const;
  TrackerStatus GetStatus() const { return status_; }
  // The state as of the last transition, for monitoring. Any thread.
  TrackerStatus GetStatusAnyThread() const { return published_status_.load(std::memory_order_relaxed); }
  size_t GetConnectTimes() const { return connect_times_; }
  // The generation of the current attempt; tasks carry it (see above).
  uint32_t Generation() const { return generation_.load(); }

  // Opens a connection to the next address of the last resolution.
  void ConnectTracker();
  // Closes the link; a link closed this way reports nothing more.
  void CloseSocket();
  int32_t SendLoginReq();
  // 0, or the answer's error code (the session then retries).
  int32_t ProcessLoginRsp(const proto::tracker::LoginResponse& rsp);
  int32_t UpdateConfig();
  // Frames and sends msg: the bytes sent, -1 when not connected, or the
  // framing error. A send that fails or stops short takes the disconnect path.
  int32_t SendProtoToTracker(int32_t cmd, const google::protobuf::Message* msg);

  // The token as log lines may show it: its length and last two characters.
  static std::string MaskToken(const std::string& token);

  // Test seam: name lookups answered by resolve (on the scheduler thread,
  // as a posted task) instead of the resolver thread; an empty list is a
  // failed lookup. Requires: before Start.
  using Resolver = std::function<std::vector<std::string>(const std::string& host)>;
  void SetResolverForTest(Resolver resolve) { resolver_ = std::move(resolve); }

 protected:
  // Hooks, on the scheduler thread. OnTrackerDisconnected runs once the
  // back-off after a lost connection has passed.
  virtual void OnTrackerConnected() = 0;
  virtual void OnTrackerDisconnected() = 0;
  virtual void OnTrackerLogined() = 0;
  virtual void OnRecvData(const std::string& payload, int32_t cmd) = 0;

  common::IScheduler* Scheduler() const { return schedule_; }
  // The back-off delay for the attempts counted so far.
  int RetryDelayMs() const;
  // A connection that did its work (a login, an answered query) ends the
  // run of failed attempts: the next failure backs off from the start, and a
  // loss of this connection is no longer a failed connect.
  void ResetConnectTimes() {
    connect_times_ = 0;
    connection_worked_ = true;
  }
  // Ends the current connection on the failure path (a failed connect when it
  // has not worked yet, a lost connection otherwise).
  void DropConnection(const char* why);
  // Scheduler clock time of the last whole frame received on the current
  // connection, or of its connect.
  base::time::tick_t LastFrameAt() const { return last_frame_at_; }
  // The one place the state changes; logs the transition.
  void SetStatus(TrackerStatus status);

 private:
  // Resolver thread.
  static void DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                          const std::vector<std::string>& ip_list, int32_t elapse);
  // TCP layer thread: copy and post.
  void OnTcpConnect(void* link, int errcode);
  void OnTcpDataRecv(void* link, int errcode, const char* buf, int len);
  void OnTcpClose(void* link, bool closed_by_server);
  void OnTcpError(void* link, int errcode, int sys_errno);

  // Scheduler thread.
  void DoStart(uint32_t generation);
  void OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                   int32_t elapse);
  void OnConnectResult(uint32_t generation, int errcode);
  void OnStreamData(uint32_t generation, std::string bytes);
  void OnLinkLost(uint32_t generation, std::string why);
  void OnLoginTimeout(uint32_t generation);
  void OnRetryDisconnected(uint32_t generation);
  // Closes the link and schedules the one retry of this attempt: a new name
  // resolution (resolve) or a reconnect to the next address.
  void Fail(bool resolve);
  void NewGeneration();

  common::IScheduler* schedule_;
  network::TcpLink<Tracker> tcp_link_;
  std::string host_;
  std::vector<std::string> server_ip_list_;
  uint16_t server_port_;
  int32_t dns_request_id_;
  size_t connect_times_;
  // The current connection logged in or had a query answered.
  bool connection_worked_;
  base::time::tick_t last_frame_at_;
  FrameReader reader_;
  Resolver resolver_;
  TrackerStatus status_;
  std::atomic<TrackerStatus> published_status_;  // a copy of status_ for other threads
  // Written on the scheduler thread, read by the TCP layer's callbacks to tag
  // what they post.
  std::atomic<uint32_t> generation_;
};

}  // namespace tracker
}  // namespace vantor
