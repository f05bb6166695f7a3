// HotpushClient: the node's side of the exchange with the hotpush service,
// which tells the node which video files to hold. One exchange resolves the
// service's host name, connects to its TCP port 13500, sends one
// GetVideoRequest with the cache's figures and the NAT type, waits for the
// GetVideoResponse, closes the connection and hands each hot URL (to fetch)
// and each cool URL to its owner. A failed exchange is tried again after
// 10 minutes, with at most one such retry pending.
//
// Owned by HotpushManager (its Owner), whose task thread is the scheduler.
// Threads: every method below runs on the scheduler thread (or, before that
// thread runs, on the one thread that drives it, as tests do). The resolver
// and TCP layer threads only copy what they received and post a task; they
// read nothing but the generation counter. The owner's AddFile and DelFile
// are posted to the scheduler, never called inline.
//
// Generations. Each exchange (and each state's timeout) carries the
// generation it was started under; a task of an older generation does
// nothing. The generation moves whenever an exchange begins, fails or ends,
// so socket events of a closed connection are ignored.
//
// Bounds: the name lookup and the answer each have 30 s, the connect 3 s;
// any expiry takes the failure path. The answer's lists are checked before
// use: at most kMaxHotFiles hot and kMaxCoolFiles cool entries are passed on,
// a URL longer than kMaxUrlLength or holding a control byte (NUL included) is
// dropped, and a keyid listed twice is passed on once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "common/scheduler.h"
#include "network/tcp_link.h"
#include "proto/hotpush.pb.h"

namespace vantor {
namespace hotpush {

class HotpushClient {
 public:
  // What the client needs of the cache it speaks for. Called on the
  // scheduler thread; AddFile and DelFile only as posted tasks.
  class Owner {
   public:
    virtual ~Owner() {}
    virtual uint64_t GetMaxCacheSize() = 0;
    virtual uint64_t GetFreeCacheSize() = 0;
    virtual uint64_t GetTotalFiles() = 0;
    virtual uint64_t GetTotalCacheSize() = 0;
    virtual void AddFile(std::string url) = 0;
    virtual void DelFile(std::string url) = 0;
  };

  enum Status {
    Status_Idle = 0,
    Status_Resolving = 1,
    Status_Connecting = 2,
    Status_WaitAnswer = 3,  // request sent
  };

  static constexpr uint16_t kServerPort = 13500;
  static constexpr int kResolveTimeoutMs = 30000;
  static constexpr int kConnectTimeoutMs = 3000;
  static constexpr int kSendTimeoutMs = 3000;
  static constexpr int kAnswerTimeoutMs = 30000;
  static constexpr int kRetryDelayMs = 600000;
  static constexpr size_t kMaxHotFiles = 4096;
  static constexpr size_t kMaxCoolFiles = 4096;
  static constexpr size_t kMaxUrlLength = 4096;

  // The service named by config::HotpushServer (read at every Start), port
  // 13500. owner and scheduler must outlive the client.
  HotpushClient(common::IScheduler* scheduler, Owner* owner);
  // A fixed host and port (tests).
  HotpushClient(common::IScheduler* scheduler, Owner* owner, const std::string& host, uint16_t port);
  // Cancels the name lookup, closes the socket and drops the client's queued
  // tasks.
  ~HotpushClient();
  HotpushClient(const HotpushClient&) = delete;
  HotpushClient& operator=(const HotpushClient&) = delete;

  // Begins one exchange, unless one is under way (then logged and ignored).
  void Start();

  // Test seam (in-process tests, fuzzing): takes bytes as if they had come
  // on a connection whose request is out, entering that state first if the
  // client is idle. Scheduler thread.
  void ReceiveForTest(const std::string& bytes);

  Status GetStatus() const { return status_; }

  // Offset of the first control byte (below 0x20, or 0x7F) in url, or npos.
  static size_t ControlByteAt(const std::string& url);
  bool RetryPending() const { return retry_pending_; }

 private:
  // Resolver thread.
  static void DnsCallback(void* caller, int32_t reqid, const std::string& host, int32_t errcode,
                          const std::vector<std::string>& ip_list, int32_t elapse);
  // TCP layer thread: log, copy, post.
  void OnTcpConnect(void* link, int errcode);
  void OnTcpDataRecv(void* link, int errcode, const char* buf, int len);
  void OnTcpError(void* link, int errcode, int sys_errno);
  void OnTcpClose(void* link, bool closed_by_server);

  // Scheduler thread.
  void OnDnsReturn(int32_t reqid, std::string host, int32_t errcode, std::vector<std::string> ip_list,
                   int32_t elapse);
  void ConnectServer();
  void OnConnectResult(uint32_t generation, int errcode);
  void OnStreamData(uint32_t generation, std::string bytes);
  void OnLinkLost(uint32_t generation);
  void OnStateTimeout(uint32_t generation, int status);
  void OnRetry(uint32_t retry_id);
  int32_t SendGetVideoReq();
  int32_t SendProtoToHotpush(int32_t cmd, const google::protobuf::Message* msg);
  void ProcessRecvData(const std::string& payload, int32_t cmd);
  int32_t ProcessGetVideoRsp(const proto::hotpush::GetVideoResponse& rsp);
  void CloseSocket();
  // Ends the exchange: closes, back to idle, and schedules the retry unless
  // one is pending already.
  void Fail();
  // The one place the state changes; logs the transition and arms the
  // state's timeout.
  void SetStatus(Status status);
  void NewGeneration();

  common::IScheduler* scheduler_;
  Owner* owner_;
  network::TcpLink<HotpushClient> tcp_link_;
  const std::string fixed_host_;  // empty: config::HotpushServer
  std::vector<std::string> server_ip_list_;
  uint16_t server_port_;
  int32_t dns_request_id_;
  size_t connect_times_;
  std::string recv_buffer_;
  Status status_;
  bool retry_pending_;
  uint32_t retry_id_;
  // Written on the scheduler thread, read by the TCP callbacks to tag what
  // they post.
  std::atomic<uint32_t> generation_;
};

}  // namespace hotpush
}  // namespace vantor
