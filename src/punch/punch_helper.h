// PunchHelper: the process's session with its punch server, a rendezvous
// server on UDP. It resolves the server's host name, logs in and keeps the
// login alive, and so learns the node's outer UDP address, which it stores in
// the global state (persisted as "outer_ip" at each login) for the tracker
// keepalive and for punch requests. Every 2 s it sends the server a short
// unframed datagram with a time-to-live of 6 that keeps the NAT mapping of the
// node's UDP port open. When the server relays a punch request for this node,
// it greets the seeker through the upload service (so that the node's NAT
// opens towards it) and confirms to the server. On the downloading side,
// PunchRelay asks a peer's punch server to relay a punch request.
//
// All datagrams use the process's one UDP socket: the channel of this session
// is keyed to the punch server's address, so only the server's datagrams
// reach it, and the outer address the server observes is the one peers reach.
//
// Threads. A process-wide singleton (tests construct their own with a host
// and port). All session work runs as tasks on the scheduler handed to
// AttachScheduler (the upload service's task thread in the daemon). The
// resolver and UDP receive threads only copy what they get and post a task.
// Any thread may call Start (it only posts), GetServerIP, GetServerPort and
// PunchRelay (it reads only the global state and sends). The scheduler is
// stopped before the session is destroyed, so no queued task runs after it.
//
// Attempts and cycles. Each login attempt (from a name resolution) takes a new
// generation number; the login check and the keepalive cycle carry the
// generation of the login that started them and do nothing once a newer
// attempt exists, so re-logins never multiply them. Port keeping is one cycle
// for the session, started by the first successful login: it goes on through
// keepalive misses, re-logins and a punch server outage for as long as an
// outer address is known, since the NAT mapping peers reach the node through
// must not depend on the server answering.
// One attempt is outstanding at a time: the check 3 s after a login request is
// the one retry path (a refused login waits for it), after
// min(n x 5 s, 60 s), n counting the attempts since the last successful
// login. A failed name lookup is retried the same way. Three keepalives in a
// row without a successful answer, each judged 3 s after it was sent, lead to
// a new login at once.
//
// Relayed punch requests are acted on only while the tracker session is
// logged in at that moment (a uid loaded from the state file is not enough:
// the tracker may never have been reached in this run) and this session is
// logged in with a known outer address, only when they name this node's uid
// and outer address, and only towards a unicast IPv4 seeker; greetings are
// limited per destination and in total, so the node cannot be used to send
// datagrams at an address of someone's choosing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "base/singleton.h"
#include "base/time/timer.h"
#include "base/types.h"
#include "common/scheduler.h"
#include "global/shared_value.h"
#include "network/udp_channel.h"

namespace vantor {
namespace proto {
namespace punch {
class LoginResponse;
class KeepaliveResponse;
class PunchRelayRequest;
class PunchResponse;
}  // namespace punch
namespace tracker {
class PeerInfo;
}  // namespace tracker
}  // namespace proto

namespace core {
class UploadService;
}  // namespace core

namespace punch {

class PunchHelper {
 public:
  enum PunchStatus {
    PunchStatus_Nothing = 0,
    PunchStatus_Logining = 1,
    PunchStatus_Logined = 2,
    PunchStatus_Keepalive = 3,
    PunchStatus_Logouted = 4,  // never entered: no logout is sent
  };

  static PunchHelper* GetInstance() { return base::Singleton<PunchHelper>::GetInstance(); }

  // A login or keepalive counts as unanswered this long after its request.
  static const int kAnswerWaitMs = 3000;
  // Back-off: attempts x kRetryStepMs, at most kRetryMaxMs.
  static const int kRetryStepMs = 5000;
  static const int kRetryMaxMs = 60000;
  // The port-keeping datagram: its period and its IP time-to-live.
  static const int kPortKeepMs = 2000;
  static const int kMinTtl = 6;
  // The keepalive interval before the server names one, and for an answer
  // of 0, is config::PunchKeepaliveSec (30 s; tests may shorten it). Bounds
  // of an interval the server names:
  static const uint32_t kMinKeepaliveSeconds = 1;
  static const uint32_t kMaxKeepaliveSeconds = 86400;
  // Keepalives in a row without a successful answer that end the login.
  static const size_t kMaxKeepaliveMisses = 3;
  // Greetings of relayed requests: at most one per destination and at most
  // kMaxGreetingsPerWindow in all within kGreetWindowMs.
  static const int kGreetWindowMs = 1000;
  static const size_t kMaxGreetingsPerWindow = 8;

  // Greets a seeker (uid, outer ip, port, series number of its request):
  // core::UploadService::SendHelloRsp in the daemon. Scheduler thread.
  typedef std::function<int(uint64_t uid, const std::string& ip, u_short port, uint32_t serial)> Greeter;
  // Told the server address of each login attempt (scheduler thread).
  typedef std::function<void(const std::string& ip, uint16_t port)> ServerObserver;
  // Whether the tracker session is logged in now (scheduler thread).
  typedef std::function<bool()> TrackerLoginQuery;

  // The punch server named by the build's settings (host, UDP port 13501).
  PunchHelper();
  // Another server (tests).
  PunchHelper(const std::string& host, uint16_t port);
  ~PunchHelper();
  PunchHelper(const PunchHelper&) = delete;
  PunchHelper& operator=(const PunchHelper&) = delete;

  // Requires: called once, before Start. The upload service's form also
  // greets relayed seekers through it; with a plain scheduler relayed
  // requests are dropped unless SetGreeter names another way.
  void AttachScheduler(core::UploadService* upload_service);
  void AttachScheduler(common::IScheduler* scheduler);
  // Requires: before Start.
  void SetGreeter(Greeter greeter);
  void SetServerObserver(ServerObserver observer);
  // Relayed requests are acted on only while query() is true; without a
  // query they are dropped. Requires: before Start, or on the scheduler
  // thread.
  void SetTrackerLoginQuery(TrackerLoginQuery query);

  // Starts from a name resolution; the session then runs by itself. Any
  // thread (posts). Requires: AttachScheduler.
  void Start();

  // Scheduler thread.
  bool IsLogined() const;
  PunchStatus GetStatus() const { return status_; }
  // The state as of the last transition, for monitoring. Any thread.
  PunchStatus GetStatusAnyThread() const { return published_status_.load(std::memory_order_relaxed); }
  uint32_t GetKeepaliveInterval() const { return keepalive_interval_; }
  size_t GetLoginTimes() const { return login_times_; }
  // The outer address the server last reported ("" and 0 while none valid).
  const std::string& GetOuterIP() const { return outer_ip_; }
  uint16_t GetOuterPort() const { return outer_port_; }

  // Any thread.
  std::string GetServerIP() const { return server_ip_.Get(); }
  uint16_t GetServerPort() const { return server_port_; }

  // Asks the peer's punch server to relay a punch request to the peer. Any
  // thread; no login needed. The send result, or -1 when the peer's punch
  // address is not a unicast IPv4 address and port.
  int32_t PunchRelay(const proto::tracker::PeerInfo& peer);

  // True when ip is dotted IPv4 text of a unicast address (not 0.0.0.0/8,
  // multicast, reserved or broadcast; loopback is allowed) and port is 1-65535.
  static bool IsUnicastAddress(const std::string& ip, uint64_t port);

 private:
  // Resolver thread.
  static void DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                          const std::vector<std::string>& ip_list, int32_t elapse);
  // UDP receive thread: check the frame, copy, post.
  void OnUdpRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port);

  // Scheduler thread.
  void DoStart(uint32_t generation);
  void OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                   int32_t elapse);
  int32_t SendLoginReq();
  void CheckLoginRsp(uint32_t generation);
  void ProcessLoginRsp(const proto::punch::LoginResponse& rsp);
  void KeepaliveCycle(uint32_t generation);
  int32_t SendKeepaliveReq();
  void CheckKeepaliveRsp(uint32_t generation, uint32_t keepalive);
  void ProcessKeepaliveRsp(const proto::punch::KeepaliveResponse& rsp);
  // Starts the port-keeping cycle unless it runs.
  void StartPortKeeping();
  void KeepPortOpened();
  void ProcessData(std::string payload, int32_t cmd);
  void ProcessPunchRelayRep(const proto::punch::PunchRelayRequest& req);
  int32_t SendPunchRelayRsp(const proto::punch::PunchRelayRequest& req);
  void ProcessPunchRsp(const proto::punch::PunchResponse& rsp);
  // Closes the current attempt and schedules a new one from the name after
  // delay_ms.
  void Restart(int delay_ms);
  // The back-off delay for the attempts counted so far.
  int RetryDelayMs() const;
  // Stores a reported outer address if it is valid; true when stored.
  bool StoreOuterAddress(const std::string& ip, uint32_t port, bool persist);
  // Takes an interval named by the server (0: the default), clamped.
  void TakeKeepaliveInterval(uint32_t named);
  // Admits one greeting of ip:port at now, within the limits above.
  bool AdmitGreeting(const std::string& ip, u_short port, base::time::tick_t now);
  // The one place the state changes; logs the transition.
  void SetStatus(PunchStatus status);
  void NewGeneration() { generation_.store(generation_.load() + 1); }

  // Any thread.
  int32_t SendPunchReq(const proto::tracker::PeerInfo& peer);
  int32_t SendProtoToPunch(int32_t cmd, const google::protobuf::Message* msg, const std::string& ip, uint16_t port);

  common::IScheduler* schedule_;
  Greeter greeter_;
  ServerObserver server_observer_;
  TrackerLoginQuery tracker_logined_;
  std::string host_;
  int32_t dns_request_id_;
  std::vector<std::string> server_ip_list_;
  global::SharedText server_ip_;  // written on the scheduler thread, read anywhere
  const uint16_t server_port_;
  size_t login_times_;
  size_t server_ip_index_;
  size_t keepalive_failed_times_;
  uint32_t keepalive_interval_;
  // Keepalives sent in this login, and the count at the last successful answer.
  uint32_t keepalives_sent_;
  uint32_t keepalives_answered_;
  std::string outer_ip_;
  uint16_t outer_port_;
  bool port_keeping_;  // a KeepPortOpened task is queued
  // Greetings within the last window: destination -> when.
  std::map<std::pair<std::string, u_short>, base::time::tick_t> greetings_;
  network::UdpChannel<PunchHelper> punch_server_session_;
  PunchStatus status_;
  std::atomic<PunchStatus> published_status_;  // a copy of status_ for other threads
  // Written on the scheduler thread; Start reads it to tag its task.
  std::atomic<uint32_t> generation_;
};

}  // namespace punch
}  // namespace vantor
