// PeerManager: the downloading side's contact with peers. It greets the
// peers a task names (asking the punch service to relay first where the two
// NAT types need it), keeps one PeerChannel record per peer that answered,
// keeps the contact alive, expires idle records, and carries the transport
// sessions of the data channels: each session is created here, mapped to its
// peer's uid, and its datagrams go out through that peer's record.
//
// Threads. Owned by the download child (one per process; tests make their
// own). OnUdpRecvFrom runs on the UDP receive thread: it copies a peer
// message into a task for the scheduler, or feeds a transport datagram of a
// session this side created to knet; datagrams for any other session id are
// dropped, so nobody outside can make the child's transport allocate. Every
// other method runs on the scheduler's thread, which also drives knet. The
// periodic tasks carry the generation of the Start that posted them; Stop
// moves the generation on, so a stale task does nothing.
//
// Greeting budget. A peer list is written by whoever answered the query, and
// every listed peer costs datagrams to addresses that list chose, so the
// process bounds them whatever its callers ask: at most
// kMaxGreetingsPerWindow greetings begin in any kBudgetWindowMs. A greeting
// is up to kMaxAttempts attempts kAttemptIntervalMs apart, each at most two
// hellos (inner and outer address) and one relay request; so in any second
// the greetings send at most 3 x 50 x 2 = 300 hellos and 3 x 50 = 150 relay
// requests. Requests beyond the budget wait in a queue, first come first
// greeted, of at most kMaxQueuedGreetings; past that the oldest waiting one
// is dropped. Every request ends in one OnPeerConnect, greeted or dropped.
//
// Trust. A hello response is taken only from a uid this side is greeting (or
// has queued) or that a task put in its pool, and only from an address the
// peer list gave for it: its inner (udp_host) or outer (udp_real) address;
// after a relayed punch to a NAT that maps each destination apart (symmetric
// or unknown), whose port towards us nobody can know in advance, from its
// outer IP with any port. Only a greeting (or a record that does not exist
// yet) lets an answer set the peer's address. So a stranger knowing the two
// uids cannot divert that peer's sessions to itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/thread/task_thread.h"
#include "base/types.h"
#include "core/peer_channel.h"
#include "proto/tracker.pb.h"
#include "client/data_channel.h"

namespace vantor {
namespace network {
class IUdpChannel;
}

namespace client {

class PeerConnectListener {
 public:
  virtual ~PeerConnectListener() {}
  // An accepted hello response (its source address and error code), or
  // ("", 0, -1) for a peer that did not answer three attempts.
  virtual void OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) = 0;
};

class PeerManager : public ISessionHost {
 public:
  typedef std::function<int(const proto::tracker::PeerInfo&)> RelayFn;

  static constexpr int kHelloTtl = 6;
  static constexpr int kAttemptIntervalMs = 1000;
  static constexpr int kMaxAttempts = 3;
  static constexpr int kKeepaliveIntervalMs = 5000;
  static constexpr int kExpiryIntervalMs = 60000;
  static constexpr size_t kMaxGreetingsPerWindow = 50;
  static constexpr int kBudgetWindowMs = 1000;
  static constexpr size_t kMaxQueuedGreetings = 1000;

  // scheduler, channel and listener are not owned and outlive the manager;
  // channel sends every datagram of the process. relay asks the punch
  // service to relay a punch request (empty: never relayed). own_uid and
  // own_nat are read when needed (the global values in the child).
  PeerManager(base::thread::TaskThread* scheduler, network::IUdpChannel* channel, PeerConnectListener* listener,
              RelayFn relay, std::function<uint64_t()> own_uid, std::function<int32_t()> own_nat);
  ~PeerManager() override;

  // Posts the keepalive and expiry cycles. Scheduler thread.
  void Start();
  // Ends the cycles; destroys every session this side created; drops the
  // greetings still queued (whoever stops the manager waits for none).
  void Stop();

  // Asks for a greeting of peer, connect_times of its attempts already made
  // (0 for a first one). It begins at once if the budget allows, else it
  // waits its turn. A peer already being greeted is not greeted twice: the
  // running greeting's result answers both; a queued one keeps its place and
  // takes the newer addresses. Its result comes through OnPeerConnect: the
  // answer, or ("", 0, -1) after kMaxAttempts unanswered attempts, or when it
  // was dropped from a full queue, or left every pool before its turn.
  // Returns 0.
  int ConnectPeer(const proto::tracker::PeerInfo& peer, int connect_times);
  // A task's pool: answers from these uids are accepted even unasked (the
  // answer a peer sends after a relayed punch), from the addresses its last
  // greeting request named. A peer removed from the pool while its greeting
  // waits in the queue (pooled when it was queued) is not greeted.
  void AddToPool(uint64_t uid);
  void RemoveFromPool(uint64_t uid);
  // The record of an answered peer, or null.
  core::PeerChannel* GetPeerChannel(uint64_t uid);
  // True when the peer has a record that has not expired: a range may be
  // handed to its channel. Otherwise the record is dropped and the peer is
  // greeted again (unless already being greeted); the caller waits for
  // OnPeerConnect.
  bool ReadyForRange(const proto::tracker::PeerInfo& peer);
  // True while the peer is being greeted or waits in the queue.
  bool IsConnecting(uint64_t uid) const { return connecting_peer_.count(uid) != 0 || queued_.count(uid) != 0; }
  size_t QueuedGreetings() const { return queue_.size(); }

  // UDP receive thread.
  void OnUdpRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port);

  // Bodies of the periodic tasks, taking the time so that tests drive them.
  void KeepaliveNow();
  void DeleteChannelNow(base::time::tick_t now);

  // ISessionHost: sessions of the data channels.
  bool CreateSession(uint64_t sid, uint64_t uid) override;
  int WriteSession(uint64_t sid, const char* data, int len) override;
  int ReadSession(uint64_t sid, char* buf, int len) override;
  void DestroySession(uint64_t sid) override;
  // knet's raw send: the datagram goes through the record of the session's
  // peer. Scheduler thread (knet's flush). Returns the send result or -1.
  int SendSessionDatagram(uint64_t sid, const char* data, int len);

  size_t RecordCount() const { return peer_channel_.size(); }
  uint64_t DroppedForeignDatagrams() const;

  // Scheduler-thread entry for a copied peer message (posted by OnUdpRecvFrom;
  // tests call it directly).
  void ProcessData(std::string payload, int cmd, std::string ip, u_short port);

 private:
  // What this side knows of a peer it greets, queued or pooled: the
  // addresses the last request named, and what the current greeting did.
  struct Contact {
    proto::tracker::PeerInfo peer;
    uint32_t greeting = 0;        // serial of the current greeting: older attempt tasks do nothing
    bool relayed = false;         // this greeting asked for a relayed punch
    bool refusal_logged = false;  // one line per greeting for answers from elsewhere
  };
  struct Waiting {
    uint64_t uid;
    int connect_times;
    bool pooled;  // in a pool when queued: greeted only while it still is
  };

  // Starts the queued greetings the budget allows now; posts the next turn.
  void StartQueuedGreetings();
  void DrainQueue(uint32_t generation);
  void StartGreeting(uint64_t uid, int connect_times);
  void SendAttempt(Contact* contact, int connect_times);
  void CheckPeerIsConnected(uint64_t uid, uint32_t greeting, int connect_times);
  // Removes a queued greeting and reports it failed in a task of its own,
  // so that no caller is re-entered by the listener.
  void DropQueued(uint64_t uid, const char* why);
  void ReportDropped(uint64_t uid);
  void ForgetIfUnused(uint64_t uid);
  // True when a hello response from ip:port can be the peer's (see Trust).
  static bool FromPeerAddress(const Contact& contact, const std::string& ip, u_short port);
  void Keepalive(uint32_t generation);
  void DeleteChannel(uint32_t generation);
  int SendProtoToPeer(int cmd, const google::protobuf::Message& message, const std::string& ip, u_short port,
                      int ttl);
  void CreatePeerChannel(uint64_t uid, const std::string& ip, u_short port);

  base::thread::TaskThread* const scheduler_;
  network::IUdpChannel* const channel_;
  PeerConnectListener* const listener_;
  const RelayFn relay_;
  const std::function<uint64_t()> own_uid_;
  const std::function<int32_t()> own_nat_;
  uint32_t generation_ = 0;
  uint32_t greeting_serial_ = 0;
  std::set<uint64_t> connecting_peer_;  // being greeted (their attempts run)
  std::set<uint64_t> pool_;
  std::map<uint64_t, Contact> contacts_;  // uids greeted, queued, or pooled after a greeting request
  std::list<Waiting> queue_;
  std::map<uint64_t, std::list<Waiting>::iterator> queued_;
  std::deque<base::time::tick_t> recent_starts_;  // greetings begun within the last kBudgetWindowMs
  bool drain_posted_ = false;
  uint64_t dropped_greetings_ = 0;
  std::map<uint64_t, std::unique_ptr<core::PeerChannel>> peer_channel_;
  std::map<uint64_t, uint64_t> session_peer_;  // sid -> uid

  // The session ids this side created, read by the receive thread.
  mutable std::mutex sids_mutex_;
  std::set<uint64_t> own_sids_;    // guarded by sids_mutex_
  uint64_t dropped_foreign_ = 0;   // guarded by sids_mutex_
};

}  // namespace client
}  // namespace vantor
