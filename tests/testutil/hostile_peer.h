// HostilePeer: serving peers played inside the test process, each wrong in
// one way on purpose (or, for comparison, right), for the downloading side to
// meet. Each identity has a UDP socket of its own on 127.0.0.1, a uid and a
// mode; it answers hello frames with its uid and speaks the real transport
// (knet) and the "KNET/0.1" answer to range requests for one keyid and one
// content. Transport datagrams are mapped by session id to the socket the
// session's first datagram came in on, so every session answers from the
// identity it was opened with.
//
// knet is one per process (knet_setup/knet_exit), so only one HostilePeer may
// exist at a time, and nothing else in the process may use knet meanwhile.
// One thread of its own owns the sockets and drives the transport; the test's
// thread only constructs it, reads the counters (any thread) and destroys it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantor {
namespace test {

class UdpPeer;

class HostilePeer {
 public:
  // What an identity does with a range request.
  enum Mode {
    kWrongRange,         // the bytes one further on, labelled as such
    kSurplus,            // the range, then 5000 bytes more
    kSplitHeader,        // 10 bytes of the header, the rest once they are acknowledged
    kNotFound,           // a 404 answer
    kSlowAfterHeader,    // a valid header and 1000 bytes, then one segment of 1024 bytes every 2.9 s
    kHeaderOnlyClose,    // a valid header, no body, then the session closed (FIN)
    kSilentAfterHeader,  // a valid header, then no byte, the session kept alive by window probes
    kHonest,             // the range, whole and right, fed as the session drains
  };
  struct Identity {
    uint64_t uid;
    uint16_t port;  // 0: one the kernel picks
    Mode mode;
  };

  // Binds every identity's socket and starts serving content as keyid.
  // Requires: no other HostilePeer exists and nothing else uses knet.
  HostilePeer(const std::string& keyid, const std::string& content, const std::vector<Identity>& identities);
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Every identity's socket could be bound.
  bool Bound() const { return bound_; }
  // The port an identity listens on; 0 for an unknown uid.
  uint16_t Port(uint64_t uid) const;
  // "UID@127.0.0.1:PORT", as vantor-tracker-service and vantor-fetch-range
  // take a peer on their command line.
  std::string PeerArg(uint64_t uid) const;
  // Range requests and hello requests an identity received so far. Any thread.
  int Requests(uint64_t uid) const;
  int Hellos(uint64_t uid) const;

  static const char* ModeName(Mode mode);

 private:
  struct Session;

  static int RawSend(uint64_t sid, const char* data, int len);
  static void Notify(uint64_t sid, int code, const char* data, int len);

  void Loop();
  void OnDatagram(size_t who, const std::string& data, const std::string& ip, uint16_t port, int cmd,
                  const std::string& payload);
  void Serve(uint64_t sid, Session* s, uint64_t now_ms);
  void Answer(uint64_t sid, Session* s, const std::string& request, uint64_t now_ms);
  void Write(uint64_t sid, const std::string& bytes);
  void SendProbe(uint64_t sid, const Session& s);
  void Count(size_t who, bool request);

  static HostilePeer* self_;
  const std::string keyid_;
  const std::string content_;
  std::vector<Identity> identities_;
  std::vector<std::unique_ptr<UdpPeer>> sockets_;  // one per identity; the loop thread's once it runs
  bool bound_ = false;

  // Loop thread only (knet's callbacks run on it too, inside its calls).
  std::map<uint64_t, std::unique_ptr<Session>> sessions_;
  std::vector<uint64_t> closed_;  // sessions knet closed, destroyed on the next turn
  std::set<uint64_t> destroyed_;  // their late datagrams are dropped, not taken for new sessions
  std::vector<char> read_buf_;

  mutable std::mutex counts_mutex_;
  std::vector<int> requests_;  // guarded by counts_mutex_, per identity
  std::vector<int> hellos_;    // guarded by counts_mutex_, per identity

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace test
}  // namespace vantor
