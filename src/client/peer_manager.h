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
// Trust. A hello response is taken only from a uid this side is greeting or
// that a task put in its pool, and only a greeting (or a record that does
// not exist yet) lets an answer set the peer's address: a stranger knowing a
// uid cannot divert that peer's sessions to itself.
#pragma once

#include <cstdint>
#include <functional>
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

  // scheduler, channel and listener are not owned and outlive the manager;
  // channel sends every datagram of the process. relay asks the punch
  // service to relay a punch request (empty: never relayed). own_uid and
  // own_nat are read when needed (the global values in the child).
  PeerManager(base::thread::TaskThread* scheduler, network::IUdpChannel* channel, PeerConnectListener* listener,
              RelayFn relay, std::function<uint64_t()> own_uid, std::function<int32_t()> own_nat);
  ~PeerManager() override;

  // Posts the keepalive and expiry cycles. Scheduler thread.
  void Start();
  // Ends the cycles; destroys every session this side created.
  void Stop();

  // One connection attempt (connect_times 0 for a first one). Returns 0.
  int ConnectPeer(const proto::tracker::PeerInfo& peer, int connect_times);
  // A task's pool: answers from these uids are accepted even unasked (the
  // answer a peer sends after a relayed punch).
  void AddToPool(uint64_t uid);
  void RemoveFromPool(uint64_t uid);
  // The record of an answered peer, or null.
  core::PeerChannel* GetPeerChannel(uint64_t uid);
  // True when the peer has a record that has not expired: a range may be
  // handed to its channel. Otherwise the record is dropped and the peer is
  // greeted again (unless already being greeted); the caller waits for
  // OnPeerConnect.
  bool ReadyForRange(const proto::tracker::PeerInfo& peer);
  bool IsConnecting(uint64_t uid) const { return connecting_peer_.count(uid) != 0; }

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
  void CheckPeerIsConnected(proto::tracker::PeerInfo peer, int connect_times);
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
  std::set<uint64_t> connecting_peer_;
  std::set<uint64_t> pool_;
  std::map<uint64_t, std::unique_ptr<core::PeerChannel>> peer_channel_;
  std::map<uint64_t, uint64_t> session_peer_;  // sid -> uid

  // The session ids this side created, read by the receive thread.
  mutable std::mutex sids_mutex_;
  std::set<uint64_t> own_sids_;    // guarded by sids_mutex_
  uint64_t dropped_foreign_ = 0;   // guarded by sids_mutex_
};

}  // namespace client
}  // namespace vantor
