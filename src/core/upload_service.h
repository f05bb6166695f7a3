// UploadService: the server's side of the peer protocol. Peers greet the node
// with hello/keepalive/byebye frames on its UDP port, then open transport
// sessions and request byte ranges of cached files with "KNET/0.1" headers.
//
// A process-wide singleton and a task thread: everything runs on that thread
// except OnUdpRecvFrom (UDP receive thread: it only copies and posts, or feeds
// the transport) and the transport's notify callback (posts only). The
// tracker and punch sessions also run their tasks on this thread.
//
// Serving memory is bounded: each body is read in pieces from one descriptor
// opened when its request is accepted and fed into its session as the session
// drains, within a per-session allowance and a process-wide budget
// (DataSessionTable), so neither one peer nor many hold memory without limit.
//
// Seams for in-process tests: a second constructor takes the cache store and
// the sender that every outgoing datagram goes through (control answers and
// the transport's datagrams alike); the task thread's clock (SetClockForTest)
// stamps the peer records and times the periodic tasks, and the transport
// clock (knet_set_clock) drives the transport schedule. A test calls OnStart
// and OnStop itself and runs the queued tasks with RunDueTasksForTest while
// the thread is not running. Only one instance is started at a time: the
// transport's callbacks reach the instance whose OnStart installed them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/singleton.h"
#include "base/time/timer.h"
#include "base/types.h"
#include "core/data_session_table.h"
#include "core/peer_channel.h"
#include "common/scheduler.h"
#include "network/udp_channel.h"

struct knet_iov;

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

namespace vantor {
namespace proto {
namespace peer {
class HelloRequest;
class KeepaliveRequest;
class ByebyeRequest;
}  // namespace peer
}  // namespace proto

namespace core {

class UploadService : public common::IScheduler {
 public:
  static UploadService* GetInstance() { return base::Singleton<UploadService>::GetInstance(); }

  // The process's service: the singleton cache store, the default channel.
  UploadService();
  // store and sender are not owned and outlive the service; a null sender
  // means the service's own default channel.
  UploadService(hotpush::HotpushManager* store, network::IUdpChannel* sender);
  ~UploadService();

  void OnStart() override;
  void OnStop() override;

  // Records the peer and answers its hello three times (0, 500, 1000 ms).
  // Task thread (hello handling, punch relays).
  int SendHelloRsp(uint64_t target_uid, std::string ip, u_short port, uint32_t serial);
  // Greets a seeker named by a relayed punch request with the same three
  // answers. The address is only what the relay claims, not where a datagram
  // came from, so it makes a record only for a uid that has none: an
  // existing record (and the data sessions sent through it) stays where the
  // peer's own hello put it, unmoved and unrefreshed. Task thread (the punch
  // session's tasks).
  int SendHelloRspForRelay(uint64_t target_uid, std::string ip, u_short port, uint32_t serial);

  // UDP receive thread: control frames are posted, anything else goes to the
  // transport.
  void OnUdpRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port);

  // Transport callbacks (see knet.h for their threads).
  static int KnetSend(uint64_t sid, const char* data, int len);
  static int KnetSendBatch(uint64_t sid, const struct knet_iov* dgrams, int count);
  static void KnetNotify(uint64_t sid, int code, const char* ext_data, int data_len);
  static void KnetLog(int level, const char* text);

  // Why a range request was refused; every refusal gets a failure header.
  enum Refusal {
    Refusal_BadRequest = 0,  // the "KNET/0.1" request does not parse or does not match the session
    Refusal_NotFound = 1,    // no servable cache file of the keyid
    Refusal_BadRange = 2,    // the range does not lie inside the file
    Refusal_Busy = 3,        // as many bodies being served as files may be open
    Refusal_Count = 4,
  };

  // A copy of the serving figures for monitoring. The counts of peers and
  // sessions are published by the task thread after each change.
  struct Counters {
    uint64_t peers = 0;
    uint64_t data_sessions = 0;
    uint64_t served_bytes = 0;  // body bytes accepted by the sessions since start
    uint64_t refused[Refusal_Count] = {};
  };
  // Any thread; never waits for the task thread.
  Counters GetCounters() const;

  // Observers of the service's state (task thread, or while it is not
  // running).
  const PeerChannel* FindPeer(uint64_t uid) const;
  size_t PeerCount() const { return upload_channel_.size(); }
  size_t SessionCount() const { return sessions_.Size(); }
  size_t PendingBodies() const { return sessions_.PendingBodies(); }

 private:
  void ProcessData(std::string payload, int cmd, std::string ip, u_short port);
  void ProcessHelloReq(const proto::peer::HelloRequest& req, const std::string& ip, u_short port);
  void ProcessKeepaliveReq(const proto::peer::KeepaliveRequest& req, const std::string& ip, u_short port);
  void ProcessByebyeReq(const proto::peer::ByebyeRequest& req, const std::string& ip, u_short port);
  void SendHelloRspOnce(uint64_t target_uid, std::string ip, u_short port, uint32_t serial);
  bool CheckUid(uint64_t uid);
  int SendProtoToPeer(int cmd, const google::protobuf::Message& message, uint64_t uid, const std::string& ip,
                      u_short port);
  PeerChannel* CreateUploadChannel(uint64_t uid, const std::string& ip, u_short port);
  void DeleteChannel();
  void DeleteChannelAt(base::time::tick_t now);

  void AddUploadSession(uint64_t sid);
  void DelUploadSession(uint64_t sid);
  PeerChannel* GetUploadChannel(uint64_t sid);
  void KnetSchedule();
  // One round of the transport schedule at transport time now: reads the
  // requests of the sessions that may take one, feeds the pending bodies,
  // then updates the sessions (timeouts, resends, flush), so that what this
  // round wrote leaves in it.
  void ServeSessions(uint32_t now);
  int ProcessDataReq(uint64_t sid, const char* data, int len);
  int SendData(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end);
  int SendFailedHeader(uint64_t sid, int code, const char* message);
  void StatReport();
  // Stores the current peer and session counts for GetCounters. Task thread.
  void PublishCounts();
  void CountRefusal(Refusal reason);

  network::UdpChannel<UploadService> default_channel_;
  network::IUdpChannel* sender_;  // every send goes through it: &default_channel_ but in tests
  std::map<uint64_t, PeerChannel*> upload_channel_;  // uid -> record (owned)
  DataSessionTable sessions_;  // one record per data session
  bool schedule_paused_ = false;  // no session: KnetSchedule is not posted
  // Read by any thread through GetCounters; written on the task thread.
  std::atomic<uint64_t> peer_count_{0};
  std::atomic<uint64_t> session_count_{0};
  std::atomic<uint64_t> refused_[Refusal_Count] = {};
};

}  // namespace core
}  // namespace vantor
