/*
 * Drives one peer's range downloads, one range at a time. CreateDataSession resets the per-range
 * counters, opens a session through the host and writes the request. RecvData drains that session
 * and passes each message to HandleRecvData. HandleRecvData checks the first message's header with
 * CheckResponseHeader, then buffers body bytes and hands them to the listener in kPieceSize
 * multiples. Completion returns the channel to Idle before OnPeerComplete; every failure goes
 * through OnFailed, which closes the session before reporting. status_ and session_id_ together
 * decide what the read loops still do.
 */
#include "client/data_channel.h"

#include <new>

#include "common/common.h"
#include "http/http_helper.h"
#include "log/logger.h"

namespace vantor {
namespace client {

namespace {

using http::HttpHelper;

// Widens for %llu, since uint64_t need not be unsigned long long on every platform.
unsigned long long ULL(uint64_t v) { return static_cast<unsigned long long>(v); }

// The version the request names as the downloading side's.
const char* const kSdkVersion = "1.0.3.22";

// A whole text of decimal digits that fits 64 bits; nothing else.
bool ParseExactDecimal(const std::string& text, uint64_t* value) {
  // Twenty digits is the longest 64-bit decimal. The loop turns away signs, spaces and the empty
  // text, and ParseDecimalChecked is left to judge the value itself.
  if (text.empty() || text.size() > 20) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return HttpHelper::ParseDecimalChecked(text, value);
}

}  // namespace

// Only stores its arguments; no session is opened and no buffer is allocated until a range is
// requested.
DataChannel::DataChannel(PeerListener* listener, ISessionHost* host, const std::string& keyid, uint64_t own_uid,
                         uint64_t remote_uid, const std::string& remote_ip, uint16_t remote_port, Clock clock)
    : listener_(listener),
      host_(host),
      keyid_(keyid),
      own_uid_(own_uid),
      remote_uid_(remote_uid),
      remote_ip_(remote_ip),
      remote_port_(remote_port),
      clock_(clock) {}

// CloseDataSession destroys any open session through host_, so the host must still be alive here;
// the listener is not called.
DataChannel::~DataChannel() {
  CloseDataSession();
  delete[] read_buffer_;
}

// The uptime makes a repeat request for the same range between the same pair get a new id, e.g.
// "k|1|2|0-1023|5000" and "k|1|2|0-1023|7300" hash apart.
uint64_t DataChannel::MakeSessionId(const std::string& keyid, uint64_t own_uid, uint64_t peer_uid, uint64_t start,
                                    uint64_t end, uint64_t uptime_ms) {
  const std::string text = keyid + "|" + std::to_string(own_uid) + "|" + std::to_string(peer_uid) + "|" +
                           std::to_string(start) + "-" + std::to_string(end) + "|" + std::to_string(uptime_ms);
  return common::HashFunc(text.data(), text.size());
}

// The checks run in a fixed order and the first failure decides the result, leaving later outputs
// at 0. For start 0 and end 1023, "Content-Range: bytes 0-1023/5000" with "Content-Length: 1024"
// passes, giving *filesize 5000 and *length 1024.
int DataChannel::CheckResponseHeader(const std::string& header, const std::string& keyid, uint64_t sid,
                                     uint64_t start, uint64_t end, int* code, uint64_t* filesize,
                                     uint64_t* length) {
  *code = 0;
  *filesize = 0;
  *length = 0;
  // The code is reset because GetStatusCode may have written to it before failing.
  if (!HttpHelper::GetStatusCode(header, code)) {
    *code = 0;
    return HeaderCheck_NoStatus;
  }
  // *code keeps the rejected status so that the caller can report it.
  if (IsRetCodeError(*code)) return HeaderCheck_Status;
  std::string value;
  uint64_t number = 0;
  // Each name is searched with its leading CRLF, so it only matches at the start of a header line;
  // the Sid must be all digits and equal the session's id.
  if (!HttpHelper::GetHttpPropertyValue(header, "\r\nSid:", &value) || !ParseExactDecimal(value, &number) ||
      number != sid) {
    return HeaderCheck_Sid;
  }
  if (!HttpHelper::GetHttpPropertyValue(header, "\r\nKeyid:", &value) || value != keyid) return HeaderCheck_Keyid;
  if (!HttpHelper::GetHttpPropertyValue(header, "\r\nContent-Range:", &value)) return HeaderCheck_ContentRange;
  // The prefix must name exactly the requested range, and the text after the slash must be the
  // total size alone.
  const std::string prefix = "bytes " + std::to_string(start) + "-" + std::to_string(end) + "/";
  if (value.compare(0, prefix.size(), prefix) != 0 || !ParseExactDecimal(value.substr(prefix.size()), &number)) {
    return HeaderCheck_ContentRange;
  }
  *filesize = number;
  // The size must lie past the range: with end 1023 a size of 1024 passes and a size of 1023
  // fails.
  if (number == 0 || number <= end) return HeaderCheck_FileSize;
  if (!HttpHelper::GetHttpPropertyValue(header, "\r\nContent-Length:", &value) ||
      !ParseExactDecimal(value, &number)) {
    return HeaderCheck_ContentLength;
  }
  *length = number;
  // The body must be exactly the range's byte count, 1024 for 0-1023.
  if (number != end - start + 1) return HeaderCheck_ContentLength;
  return HeaderCheck_Ok;
}

// Logs only real transitions, so repeated sets stay silent.
void DataChannel::SetStatus(ChannelStatus status) {
  if (status_ == status) return;
  VLOG_DEBUG("[%s] channel(%llu) status %d -> %d", keyid_.c_str(), ULL(remote_uid_), static_cast<int>(status_),
             static_cast<int>(status));
  status_ = status;
}

// Clamped to the int range the listener takes; a clock reading at or before the start gives 0.
int DataChannel::ElapsedMs() const {
  const base::time::tick_t now = clock_();
  const uint64_t ms = now > started_ ? now - started_ : 0;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

// Every per-range field is reset before the session opens. return_code_ 0 makes HandleRecvData
// parse the next message as a header, and the empty buffer keeps old bytes out.
int DataChannel::CreateDataSession(uint64_t start, uint64_t end) {
  // Closing first leaves the channel Idle, so a session from an earlier range never carries over.
  CloseDataSession();
  start_ = start;
  end_ = end;
  content_length_ = 0;
  received_bytes_ = 0;
  surplus_bytes_ = 0;
  return_code_ = 0;
  filesize_ = 0;
  header_.clear();
  started_ = clock_();
  progress_at_ = started_;
  progress_bytes_ = 0;
  recv_buffer_.Clear();
  const uint64_t sid = MakeSessionId(keyid_, own_uid_, remote_uid_, start, end, started_);
  // A hash of 0 is refused because session_id_ 0 means "no session". session_id_ is still 0 on
  // this path, so OnFailed destroys nothing, and Busy is set only so the status change is logged.
  if (sid == 0 || !host_->CreateSession(sid, remote_uid_)) {
    VLOG_ERROR("[%s] knet_create failed !!! sid: %llu", keyid_.c_str(), ULL(sid));
    // The range goes back to the caller as a failure like any other.
    SetStatus(ChannelStatus_Busy);
    OnFailed(PeerErrorCode_SessionError);
    return -1;
  }
  // The id is stored before the write, so a failed write's OnFailed destroys this session.
  session_id_ = sid;
  SetStatus(ChannelStatus_Busy);
  const std::string request = HttpHelper::BuildRequest(keyid_, start, end, remote_uid_, own_uid_, sid, kSdkVersion);
  VLOG_INFO("[%s] knet_write %s", keyid_.c_str(), request.c_str());
  const int rc = host_->WriteSession(sid, request.data(), static_cast<int>(request.size()));
  // A short write fails the range just as a negative result does.
  if (rc != static_cast<int>(request.size())) {
    VLOG_ERROR("[%s] request write failed, sid: %llu, rc: %d", keyid_.c_str(), ULL(sid), rc);
    OnFailed(PeerErrorCode_SessionError);
    return -1;
  }
  return rc;
}

void DataChannel::CloseDataSession() {
  if (session_id_ != 0) {
    VLOG_INFO("[%s] destory session(%llu)", keyid_.c_str(), ULL(session_id_));
    host_->DestroySession(session_id_);
    session_id_ = 0;
  }
  SetStatus(ChannelStatus_Idle);
}

int DataChannel::RecvData() {
  // The 64 KiB read buffer is allocated on first use and kept for the channel's life. When
  // allocation fails, a busy range fails and an idle channel simply reads nothing.
  if (read_buffer_ == nullptr) {
    read_buffer_ = new (std::nothrow) char[kReadBufferSize];
    if (read_buffer_ == nullptr) {
      if (status_ == ChannelStatus_Busy) OnFailed(PeerErrorCode_NoMemory);
      return 0;
    }
  }
  int total = 0;
  int n = 0;
  // A failure closes the session: the loop ends there, so the range is
  // reported once.
  while (session_id_ != 0 && status_ == ChannelStatus_Busy) {
    n = host_->ReadSession(session_id_, read_buffer_, kReadBufferSize);
    // 0 means the session holds no more messages for now; a negative value means it is gone.
    if (n <= 0) break;
    total += n;
    // HandleRecvData may complete the range (Idle) or fail it (session closed), and either ends
    // this loop.
    HandleRecvData(read_buffer_, static_cast<size_t>(n));
  }
  // Only a negative read on a still-busy session is a failure here; a range that HandleRecvData
  // already failed or completed is not reported again.
  if (n < 0 && session_id_ != 0 && status_ == ChannelStatus_Busy) {
    VLOG_ERROR("[%s] knet_read return %d, destory session(%llu)", keyid_.c_str(), n, ULL(session_id_));
    OnFailed(PeerErrorCode_RecvError);
    return total;
  }
  // A finished range keeps its session; whatever else the peer sent on it is
  // not ours to keep.
  while (session_id_ != 0 && status_ == ChannelStatus_Idle &&
         (n = host_->ReadSession(session_id_, read_buffer_, kReadBufferSize)) > 0) {
    // Bytes dropped here count in the returned total but never reach the listener.
    total += n;
    surplus_bytes_ += static_cast<uint64_t>(n);
    VLOG_WARN("[%s] channel(%llu) dropped %d bytes past range [%llu-%llu], sid: %llu", keyid_.c_str(),
              ULL(remote_uid_), n, ULL(start_), ULL(end_), ULL(session_id_));
  }
  return total;
}

// return_code_ 0 marks the range's first message, which must begin with the whole header; any body
// bytes after the header in that same message are kept.
void DataChannel::HandleRecvData(const char* data, size_t len) {
  if (return_code_ == 0) {
    std::string header;
    if (!HttpHelper::GetHttpHeader(data, len, &header)) {
      // The serving side writes its header first, in one message.
      VLOG_ERROR("[%s] channel(%llu)'s first message has no complete header, sid: %llu", keyid_.c_str(),
                 ULL(remote_uid_), ULL(session_id_));
      OnFailed(PeerErrorCode_HeaderInvalid);
      return;
    }
    VLOG_INFO("[%s] header: %s", keyid_.c_str(), header.c_str());
    header_ = header;
    int code = 0;
    const int check = CheckResponseHeader(header, keyid_, session_id_, start_, end_, &code, &filesize_,
                                          &content_length_);
    // The code is stored even when the check fails, so OnPeerFailed can report what the peer
    // answered.
    return_code_ = code;
    if (check != HeaderCheck_Ok) {
      VLOG_ERROR("[%s] channel(%llu)'s header is invalid !!! check: %d, return_code_: %d, filesize_: %llu, "
                 "content_length_: %llu, start_: %llu, end_: %llu",
                 keyid_.c_str(), ULL(remote_uid_), check, return_code_, ULL(filesize_), ULL(content_length_),
                 ULL(start_), ULL(end_));
      // A code of 0 would read as "no header yet" on a later message.
      if (return_code_ == 0) return_code_ = -1;
      OnFailed(PeerErrorCode_HeaderInvalid);
      return;
    }
    // The listener may fail, close or reuse this channel from inside the callback, so the status
    // is tested again before any body byte is used.
    listener_->OnPeerFilesize(this, filesize_);
    if (status_ != ChannelStatus_Busy) return;  // the listener moved on
    // header.size() is taken as the header's length at the front of the message.
    data += header.size();
    len -= header.size();
  }
  if (len == 0) return;
  // The counter resets only on crossing kProgressBytes: a 40000-byte message stamps progress_at_
  // now and drops the count to 0, and the 7232 bytes over 32768 are not carried forward.
  progress_bytes_ += len;
  if (progress_bytes_ >= kProgressBytes) {
    progress_bytes_ = 0;
    progress_at_ = clock_();
  }
  // Bytes still missing from the range: the length minus what was handed on and what waits in the
  // buffer. With length 3000, 2048 handed on and 500 buffered, wanted is 452, and anything beyond
  // that is dropped.
  const uint64_t wanted = content_length_ - received_bytes_ - recv_buffer_.GetDataSize();
  if (len > wanted) {
    surplus_bytes_ += len - wanted;
    VLOG_WARN("[%s] channel(%llu) dropped %llu bytes past range [%llu-%llu], sid: %llu", keyid_.c_str(),
              ULL(remote_uid_), ULL(len - wanted), ULL(start_), ULL(end_), ULL(session_id_));
    len = static_cast<size_t>(wanted);
  }
  // An empty append is skipped, so a message made only of surplus bytes cannot fail for memory.
  if (len > 0 && recv_buffer_.AppendBack(data, len) == nullptr) {
    VLOG_ERROR("[%s] channel(%llu) download failed !!! alloc memory failed !!!", keyid_.c_str(), ULL(remote_uid_));
    OnFailed(PeerErrorCode_NoMemory);
    return;
  }
  const size_t buffered = recv_buffer_.GetDataSize();
  size_t deliver = buffered;
  // Before the range's last byte only whole pieces go out: 2500 bytes buffered with more to come
  // delivers 2048 and keeps 452. Once the buffer reaches the range's end, all of it goes.
  if (received_bytes_ + buffered < content_length_) deliver = buffered - buffered % kPieceSize;
  // The counts include the piece while the listener sees it.
  const uint64_t offset = start_ + received_bytes_;
  received_bytes_ += deliver;
  total_received_bytes_ += deliver;
  // deliver is 0 while fewer than kPieceSize bytes wait, and the listener is then called with a
  // length of 0.
  listener_->OnPeerDataRecv(this, offset, recv_buffer_.GetData(), deliver);
  // The shift follows the callback because the listener reads straight from the buffer.
  recv_buffer_.Shift(deliver);
  // The content_length_ guard keeps a range whose header was never accepted from counting as
  // complete.
  if (content_length_ > 0 && received_bytes_ >= content_length_) {
    VLOG_INFO("[%s] channel(%llu) download [%llu-%llu] complete, sid: %llu, content-length: %llu, elapse: %d ms",
              keyid_.c_str(), ULL(remote_uid_), ULL(start_), ULL(end_), ULL(session_id_), ULL(content_length_),
              ElapsedMs());
    // Idle is set before OnPeerComplete so the listener can request the next range on this channel
    // from inside the callback; the session stays open until then.
    SetStatus(ChannelStatus_Idle);
    listener_->OnPeerComplete(this, start_, end_, received_bytes_, ElapsedMs());
  }
}

// A clock reading at or before progress_at_ gives 0.
uint64_t DataChannel::MsSinceProgress() const {
  const base::time::tick_t now = clock_();
  return now > progress_at_ ? now - progress_at_ : 0;
}

// A channel that is not busy has no range to end, so a second Fail or a Fail after completion does
// nothing.
void DataChannel::Fail(int errcode) {
  if (status_ != ChannelStatus_Busy) return;
  VLOG_WARN("[%s] channel(%llu) range [%llu-%llu] fails, errcode: %d, received: %llu, sid: %llu", keyid_.c_str(),
            ULL(remote_uid_), ULL(start_), ULL(end_), errcode, ULL(received_bytes_), ULL(session_id_));
  OnFailed(errcode);
}

// The id is read before CloseDataSession zeroes it. The buffer is cleared so the next range starts
// empty, and received_bytes_ lets the caller requeue start+received..end.
void DataChannel::OnFailed(int errcode) {
  const uint64_t sid = session_id_;
  CloseDataSession();
  recv_buffer_.Clear();
  listener_->OnPeerFailed(this, sid, errcode, start_, end_, received_bytes_, return_code_, ElapsedMs());
}

}  // namespace client
}  // namespace vantor
