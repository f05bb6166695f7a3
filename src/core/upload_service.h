// UploadService: the server's side of the peer protocol. Peers greet the node
// with hello/keepalive/byebye frames on its UDP port, then open transport
// sessions and request byte ranges of cached files with "KNET/0.1" headers.
//
// A process-wide singleton and a task thread: everything runs on that thread
// except OnUdpRecvFrom (UDP receive thread: it only copies and posts, or feeds
// the transport) and the transport's notify callback (posts only). The
// tracker and punch sessions also run their tasks on this thread.
//
// Serving memory is bounded: a range is read from the cache in pieces and fed
// into its session as the session's send queue drains, so a session never
// holds more than kMaxUnsentBytes of body however large the range is.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "base/singleton.h"
#include "base/types.h"
#include "core/peer_channel.h"
#include "core/scheduler.h"
#include "network/udp_channel.h"
#include "utility/simple_buffer.h"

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

class UploadService : public IScheduler {
 public:
  static UploadService* GetInstance() { return base::Singleton<UploadService>::GetInstance(); }

  // Body bytes read from the cache per step, and the most body a session may
  // hold unsent or unacknowledged before the next piece is read.
  static const uint64_t kFeedChunkBytes = 256 * 1024;
  static const uint64_t kMaxUnsentBytes = 1024 * 1024;

  UploadService();
  ~UploadService();

  void OnStart() override;
  void OnStop() override;

  // Records the peer and answers its hello three times (0, 500, 1000 ms).
  // Task thread (hello handling, punch relays).
  int SendHelloRsp(uint64_t target_uid, std::string ip, u_short port, uint32_t serial);

  // UDP receive thread: control frames are posted, anything else goes to the
  // transport.
  void OnUdpRecvFrom(socket_t s, const char* data, int len, const std::string& ip, u_short port);

  // Transport callbacks (see knet.h for their threads).
  static int KnetSend(uint64_t sid, const char* data, int len);
  static void KnetNotify(uint64_t sid, int code, const char* ext_data, int data_len);
  static void KnetLog(int level, const char* text);

  // Test and statistics view (task thread).
  size_t PeerCount() const { return upload_channel_.size(); }

 private:
  struct PendingBody {
    std::string keyid;
    uint64_t next;  // next content offset to feed
    uint64_t end;   // last content offset, inclusive
  };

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

  void AddUploadSession(uint64_t sid);
  void DelUploadSession(uint64_t sid);
  PeerChannel* GetUploadChannel(uint64_t sid);
  void KnetSchedule();
  int ProcessDataReq(uint64_t sid, const char* data, int len);
  int SendData(uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end);
  int SendFailedHeader(uint64_t sid, int code, const char* message);
  // Reads and writes the next pieces of a pending body while the session's
  // queue has room. Returns false when the session is done with its body.
  bool FeedBody(uint64_t sid, PendingBody& body);
  // Reads content bytes [from, from + len) of keyid into send_buffer_
  // (len <= kFeedChunkBytes). Returns the bytes read, -1 when the cache
  // cannot serve them, -2 when the buffer cannot be allocated.
  int64_t ReadPiece(const std::string& keyid, uint64_t from, uint64_t len, uint64_t& filesize);
  void StatReport();

  network::UdpChannel<UploadService> default_channel_;
  std::map<uint64_t, PeerChannel*> upload_channel_;  // uid -> record (owned)
  std::map<uint64_t, uint64_t> session_channel_map_; // sid -> uid
  std::set<uint64_t> upload_session_;
  std::map<uint64_t, PendingBody> pending_body_;     // sid -> body still to feed
  utility::SimpleBuffer send_buffer_;
};

}  // namespace core
}  // namespace vantor
