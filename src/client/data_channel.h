// DataChannel: downloads byte ranges of one file from one peer. Each range
// gets a transport session of its own; the "KNET/0.1" request goes in first,
// the answer's header is checked against the request, and the body is handed
// to the listener in whole kilobytes (the last piece of a range whole).
//
// Owned by the download task that created it (the listener); every method
// runs on the scheduler thread that drives the transport. The sessions are
// opened, read and closed through an ISessionHost (the peer manager in the
// child, a fake in tests), so nothing here touches a socket. A range never
// ends silently: every way out of Busy other than completion is an
// OnPeerFailed call carrying what was received, so the caller can requeue
// the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time/timer.h"
#include "utility/simple_buffer.h"

namespace vantor {
namespace client {

enum ChannelStatus {
  ChannelStatus_Idle = 0,
  ChannelStatus_Busy = 1,
  ChannelStatus_Error = 2,  // never left standing: see OnFailed
};

enum PeerErrorCode {
  PeerErrorCode_Succeed = 0,
  PeerErrorCode_HeaderInvalid = -1,  // a response header that fails the checks
  PeerErrorCode_NoData = -2,
  PeerErrorCode_RecvError = -3,      // the session disappeared
  PeerErrorCode_SessionError = -4,   // the session could not be created or fed
  PeerErrorCode_NoMemory = -5,       // the receive buffer could not grow
  PeerErrorCode_Stalled = -6,        // the task gave up on a range that made no progress
};

// Results of CheckResponseHeader.
enum HeaderCheck {
  HeaderCheck_Ok = 0,
  HeaderCheck_NoStatus = -1,       // no "KNET <code>" status line
  HeaderCheck_Status = -2,         // a code other than 200 and 206
  HeaderCheck_Sid = -3,            // Sid missing or not the session's
  HeaderCheck_Keyid = -4,          // Keyid missing or not the one asked for
  HeaderCheck_ContentRange = -5,   // not exactly "bytes start-end/size" for the range asked
  HeaderCheck_FileSize = -6,       // size 0, or not past the range's end
  HeaderCheck_ContentLength = -7,  // missing, 0, or not the range's length
};

// The transport as a channel sees it. Requires: called on the scheduler thread.
class ISessionHost {
 public:
  virtual ~ISessionHost() {}
  // Opens session sid towards peer uid; false when it cannot be created.
  virtual bool CreateSession(uint64_t sid, uint64_t uid) = 0;
  virtual int WriteSession(uint64_t sid, const char* data, int len) = 0;
  // knet_read's contract: > 0 a message, 0 none, < 0 the session is gone.
  virtual int ReadSession(uint64_t sid, char* buf, int len) = 0;
  // Sends the FIN and forgets the session.
  virtual void DestroySession(uint64_t sid) = 0;
};

class DataChannel;

// Receiver of a channel's results; called on the scheduler thread, never
// while the channel is inside a transport call. The data pointer is valid
// only during the call.
class PeerListener {
 public:
  virtual ~PeerListener() {}
  virtual void OnPeerFilesize(DataChannel* channel, uint64_t filesize) = 0;
  virtual void OnPeerDataRecv(DataChannel* channel, uint64_t offset, const char* data, size_t len) = 0;
  virtual void OnPeerComplete(DataChannel* channel, uint64_t start, uint64_t end, uint64_t received,
                              int elapse_ms) = 0;
  virtual void OnPeerFailed(DataChannel* channel, uint64_t sid, int errcode, uint64_t start, uint64_t end,
                            uint64_t received, int return_code, int elapse_ms) = 0;
};

class DataChannel {
 public:
  typedef base::time::tick_t (*Clock)();
  static constexpr int kReadBufferSize = 65536;
  static constexpr size_t kPieceSize = 1024;
  static constexpr uint64_t kProgressBytes = 32768;

  // listener and host are not owned and outlive the channel. clock gives
  // the uptime the session ids and elapsed times are taken from.
  DataChannel(PeerListener* listener, ISessionHost* host, const std::string& keyid, uint64_t own_uid,
              uint64_t remote_uid, const std::string& remote_ip, uint16_t remote_port,
              Clock clock = &base::time::GetUpTimeMS);
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  // Requests bytes start..end (inclusive) on a new session, closing any
  // current one first. Returns the header write's result, or -1 after an
  // OnPeerFailed call when the session could not be opened or written.
  // Requires: start <= end.
  int CreateDataSession(uint64_t start, uint64_t end);
  void CloseDataSession();
  // Reads and processes every message the session holds; the bytes read.
  // Stops at the first failure.
  int RecvData();
  // Ends the running range as failed with errcode (an OnPeerFailed call, as
  // for any other failure); nothing when the channel is not busy.
  void Fail(int errcode);

  bool IsBusy() const { return status_ == ChannelStatus_Busy; }
  bool IsSessionOk() const { return session_id_ != 0; }
  ChannelStatus GetStatus() const { return status_; }
  uint64_t GetReceiveBytes() const { return total_received_bytes_; }
  const std::string& GetRemoteIP() const { return remote_ip_; }
  uint16_t GetRemotePort() const { return remote_port_; }
  uint64_t GetUid() const { return remote_uid_; }
  uint64_t GetSid() const { return session_id_; }
  uint64_t GetFileSize() const { return filesize_; }
  int GetReturnCode() const { return return_code_; }
  // The last response header taken from a session, as received.
  const std::string& GetHeader() const { return header_; }
  // The running (or last) range: its bounds, the body bytes handed on so
  // far, and when it was requested.
  uint64_t RangeStart() const { return start_; }
  uint64_t RangeEnd() const { return end_; }
  uint64_t RangeReceived() const { return received_bytes_; }
  base::time::tick_t RangeStartedAt() const { return started_; }
  // Milliseconds since the range last made progress: since its body last
  // brought kProgressBytes more bytes, or since the request while it has
  // not. A trickle of a few segments keeps a transport session alive but is
  // no progress.
  uint64_t MsSinceProgress() const;
  static bool IsRetCodeError(int code) { return code != 200 && code != 206; }

  // The session id of one range request: the string hash of
  // "keyid|own uid|peer uid|start-end|uptime ms", numbers in decimal.
  static uint64_t MakeSessionId(const std::string& keyid, uint64_t own_uid, uint64_t peer_uid, uint64_t start,
                                uint64_t end, uint64_t uptime_ms);
  // Checks a complete response header against the request it answers.
  // *code, *filesize and *length get what was found, 0 where nothing was.
  static int CheckResponseHeader(const std::string& header, const std::string& keyid, uint64_t sid, uint64_t start,
                                 uint64_t end, int* code, uint64_t* filesize, uint64_t* length);

 private:
  void HandleRecvData(const char* data, size_t len);
  // Closes the session and reports the range as failed.
  void OnFailed(int errcode);
  void SetStatus(ChannelStatus status);
  int ElapsedMs() const;

  PeerListener* const listener_;
  ISessionHost* const host_;
  const std::string keyid_;
  const uint64_t own_uid_;
  const uint64_t remote_uid_;
  const std::string remote_ip_;
  const uint16_t remote_port_;
  const Clock clock_;
  uint64_t session_id_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t filesize_ = 0;
  uint64_t content_length_ = 0;
  uint64_t received_bytes_ = 0;
  uint64_t total_received_bytes_ = 0;
  uint64_t surplus_bytes_ = 0;  // dropped past the range, for the log
  int return_code_ = 0;
  std::string header_;
  base::time::tick_t started_ = 0;
  base::time::tick_t progress_at_ = 0;  // the request, or the last kProgressBytes of body
  uint64_t progress_bytes_ = 0;         // body bytes since progress_at_
  utility::SimpleBuffer recv_buffer_;
  ChannelStatus status_ = ChannelStatus_Idle;
  char* read_buffer_ = nullptr;  // kReadBufferSize bytes, allocated on first read
};

}  // namespace client
}  // namespace vantor
