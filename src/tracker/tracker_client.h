// TrackerClient: the download child's tracker session. It asks the tracker,
// one keyid per request, for the peers holding a file, drops the node itself
// from each answer and hands the peer list on, also when it is empty.
//
// Connections. The session logs in once per process (logined_ is never
// reset). After that it keeps no connection open: a query that finds the link
// down waits in the queue and starts a connection, the queue is sent as soon
// as the link is up, and the connection is closed once every query sent on it
// has been answered (an error answer counts) or the answer wait has expired.
// Until the first login, queries only wait: the login started by Start sends
// them. A login lost before its answer (closed link, login timeout, failed
// connect or name lookup) starts again after the session's back-off, with a
// new name lookup; after the first login a lost connection is re-established
// by the next query, or at once after the back-off when queries are waiting
// (with a new name lookup when no query had been answered on it).
//
// Queue. At most kMaxQueuedQueries queries wait, one per keyid; further ones
// are logged and dropped. The queue is taken out whole before it is sent, and
// a query whose task no longer waits (the TaskWaiting check) is dropped when
// its turn comes.
//
// Answers. An answer is acted on only while a query is outstanding on this
// connection; a peer map for a keyid that was not asked is logged and
// dropped. The peer list goes to the PeerInfoNotifier, which stands in for
// the download task scheduler's NotifyPeerInfo.
//
// Threads. SetPeerInfoNotifier and SetTaskWaiting are called before Start.
// QueryPeer, the hooks and both callbacks run on the scheduler thread (the
// download task scheduler's thread in the download child).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/singleton.h"
#include "proto/tracker.pb.h"
#include "tracker/tracker.h"

namespace vantor {
namespace tracker {

class TrackerClient : public Tracker {
 public:
  static TrackerClient* GetInstance() { return base::Singleton<TrackerClient>::GetInstance(); }

  // Receives the peers of keyid (the node itself removed), in the tracker's
  // order; called once per answered keyid, also with an empty list.
  using PeerInfoNotifier =
      std::function<void(const std::string& keyid, const std::vector<proto::tracker::PeerInfo>& peers)>;
  // True while a download task still waits for peers of keyid.
  using TaskWaiting = std::function<bool(const std::string& keyid)>;

  // Queries waiting for a login or a connection, at most.
  static constexpr size_t kMaxQueuedQueries = 1024;
  // An answer to a sent query not received by then: the connection is closed
  // and the query is lost (the task decides whether to ask again).
  static constexpr int kQueryTimeoutMs = 10000;

  struct QueryPeerInfo {
    std::string keyid;
    int32_t peer_num;
  };

  TrackerClient();
  TrackerClient(const std::string& host, uint16_t port);  // tests
  ~TrackerClient() override;

  // Requires: before Start. An empty notifier drops the lists; an empty
  // check means every task still waits.
  void SetPeerInfoNotifier(PeerInfoNotifier notifier);
  void SetTaskWaiting(TaskWaiting waiting);

  // Scheduler thread. Asks for up to peer_num peers of keyid (a count <= 0
  // means TrackerQueryPeerNum); always 0.
  int32_t QueryPeer(const std::string& keyid, int32_t peer_num);
  // Queues a query unless its keyid waits already or the queue is full.
  void AddQueryPeerReq(const std::string& keyid, int32_t peer_num);
  // Sends the query, or queues it and starts a connection when the link is
  // down; 0, or the error of the failed send (the query then waits for the
  // reconnection).
  int32_t SendQueryPeerReq(const std::string& keyid, int32_t peer_num);
  // Sends every query of list in order, dropping those whose task ended.
  void QueryPeerOnLogined(std::vector<QueryPeerInfo> list);
  // 0, or the answer's error code.
  int32_t ProcessQueryPeerRsp(const proto::tracker::QueryPeerResponse& rsp);

  bool Logined() const { return logined_; }
  size_t QueuedQueries() const { return query_list_.size(); }
  size_t OutstandingQueries() const { return outstanding_.size(); }

 protected:
  void OnTrackerConnected() override;
  void OnTrackerDisconnected() override;
  void OnTrackerLogined() override;
  void OnRecvData(const std::string& payload, int32_t cmd) override;

 private:
  // The link is up and usable for queries.
  bool LinkUp() const;
  // Closes the connection on purpose: nothing is retried by the session, the
  // next query connects again.
  void CloseIdle();
  // Starts a connection for the queue unless one is on its way or a retry of
  // the session is pending.
  void ConnectForQueue();
  void OnQueryTimeout(uint32_t generation, uint64_t seq);
  void SendQueue();
  bool IsOutstanding(const std::string& keyid) const;

  struct SentQuery {
    std::string keyid;
    uint64_t seq;  // ties the answer wait to this send
    int32_t peer_num;
  };

  std::vector<QueryPeerInfo> query_list_;       // scheduler thread
  std::unordered_set<std::string> queued_;      // keyids of query_list_
  // Queries sent on the current connection and not answered, oldest first.
  std::vector<SentQuery> outstanding_;
  uint64_t next_seq_;
  bool logined_;
  // The connection was closed by this class (or lost with nothing waiting):
  // no retry of the session is pending, so a query connects at once.
  bool idle_;
  PeerInfoNotifier notifier_;
  TaskWaiting waiting_;
};

}  // namespace tracker
}  // namespace vantor
