#include "tracker/frame_reader.h"

#include "proto/pdu_header.h"

namespace vantor {
namespace tracker {

void FrameReader::Append(const char* data, size_t len) {
  if (*why_ != '\0' || len == 0) return;  // a malformed stream is not read on
  // Consumed frames are dropped before the buffer grows, so it never holds
  // more than the unread bytes.
  if (offset_ > 0) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(data, len);
}

FrameReader::Result FrameReader::Next(uint32_t* cmd, std::string* payload) {
  if (*why_ != '\0') return kMalformed;
  const size_t available = buffer_.size() - offset_;
  if (available < proto::kFrameHeadSize) return kNeedMore;
  const char* frame = buffer_.data() + offset_;
  if (static_cast<uint8_t>(frame[0]) != proto::kFrameStartByte) {
    why_ = "start byte";
    return kMalformed;
  }
  proto::pdu_protocol_header header;
  proto::DecodePduHeader(frame, available, &header);
  const size_t len = header.len;
  if (len < proto::kFrameOverhead || len > proto::kMaxFrameSize) {
    why_ = "length";
    return kMalformed;
  }
  if (available < len) return kNeedMore;
  if (static_cast<uint8_t>(frame[len - 1]) != proto::kFrameEndByte) {
    why_ = "end byte";
    return kMalformed;
  }
  *cmd = header.cmd;
  payload->assign(frame + proto::kFrameHeadSize, len - proto::kFrameOverhead);
  offset_ += len;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return kFrame;
}

void FrameReader::Clear() {
  buffer_.clear();
  offset_ = 0;
  why_ = "";
}

}  // namespace tracker
}  // namespace vantor
