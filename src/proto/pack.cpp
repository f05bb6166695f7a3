#include "proto/pack.h"

#include <climits>

#include "proto/pdu_header.h"

namespace vantor {
namespace proto {

int Pack(int cmd, const google::protobuf::Message* msg, std::string* out) {
  if (out == nullptr) return Errcode_PackSerializeProtoFailed;
  out->clear();
  out->push_back(static_cast<char>(kFrameStartByte));
  if (msg == nullptr) return Errcode_PackSerializeProtoFailed;

  const size_t body_size = msg->ByteSizeLong();
  if (body_size > kMaxFrameSize - kFrameOverhead) return Errcode_PackSerializeProtoFailed;

  pdu_protocol_header header;
  header.cmd = static_cast<uint32_t>(cmd);
  header.len = static_cast<uint32_t>(body_size + kFrameOverhead);
  out->resize(kFrameHeadSize);
  EncodePduHeader(header, &(*out)[0]);

  // A proto2 message missing a required field would be refused by every
  // receiver's parser, so it is not encoded at all.
  if (!msg->IsInitialized()) return Errcode_PackSerializeProtoFailed;
  out->resize(kFrameHeadSize + body_size);
  if (body_size > 0 && !msg->SerializePartialToArray(&(*out)[kFrameHeadSize], static_cast<int>(body_size))) {
    out->resize(kFrameHeadSize);
    return Errcode_PackSerializeProtoFailed;
  }
  out->push_back(static_cast<char>(kFrameEndByte));
  return 0;
}

int Unpack(const char* buf, size_t buflen, size_t* hdr_len, size_t* pkt_len, size_t* tail_len) {
  if (buf == nullptr || buflen < kFrameOverhead) return Errcode_UnpackHeaderNoCompleted;

  pdu_protocol_header header;
  DecodePduHeader(buf, buflen, &header);
  const size_t len = header.len;
  if (len > kMaxFrameSize) return Errcode_UnpackPacketTooLong;
  if (buflen < len) return Errcode_UnpackBodyNoCompleted;

  // The end byte belongs to this frame, not to the end of buf: a buffer may
  // already hold the beginning of the next frame.
  if (static_cast<uint8_t>(buf[0]) != kFrameStartByte) return Errcode_UnpacktFlagInvalid;
  if (len >= 1 && static_cast<uint8_t>(buf[len - 1]) != kFrameEndByte) return Errcode_UnpacktFlagInvalid;
  if (len < kFrameOverhead) return Errcode_UnpackFailed;
  // The command is the positive result: one that does not fit a positive int
  // would read as a result code ("need more bytes") and stall a stream
  // receiver, so such a frame is invalid.
  if (header.cmd == 0 || header.cmd > static_cast<uint32_t>(INT_MAX)) return Errcode_UnpackFailed;

  if (hdr_len != nullptr) *hdr_len = kFrameHeadSize;
  if (pkt_len != nullptr) *pkt_len = len - kFrameOverhead;
  if (tail_len != nullptr) *tail_len = kFrameTailSize;
  return static_cast<int>(header.cmd);
}

}  // namespace proto
}  // namespace vantor
