// Packing of a protocol-buffers message into one frame and recognition of a
// frame at the start of received bytes (layout in proto/pdu_header.h). Used by
// every control protocol's sender and receiver. Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>

#include <google/protobuf/message.h>

namespace vantor {
namespace proto {

enum ErrorPack {
  Errcode_PackSerializeProtoFailed = -10001,  // message could not be encoded
  Errcode_UnpackHeaderNoCompleted = -10002,   // fewer than 25 bytes: wait for more
  Errcode_UnpackPacketTooLong = -10003,       // len above 4194304
  Errcode_UnpackBodyNoCompleted = -10004,     // fewer bytes than len: wait for more
  Errcode_UnpacktFlagInvalid = -10005,        // start byte not 0x04 or end byte not 0x05
  Errcode_UnpackFailed = -10006,              // len below 25, or cmd 0 or above INT_MAX
};

// Replaces *out with the frame of msg under command cmd. Returns 0, or -10001
// when msg cannot be encoded (null, a required field unset, or a frame larger
// than the largest one receivers accept); the frame is then not to be sent.
int Pack(int cmd, const google::protobuf::Message* msg, std::string* out);

// Examines the frame at the start of buf, which may hold more bytes after it.
// Returns the frame's cmd (1..INT_MAX) with *hdr_len = 24, *pkt_len = payload length and
// *tail_len = 1 (the payload starts at buf + *hdr_len), or a negative
// ErrorPack code with the outputs untouched. -10002 and -10004 mean that more
// bytes are needed; other codes mean buf does not begin with a valid frame.
// Never reads beyond buf + buflen.
int Unpack(const char* buf, size_t buflen, size_t* hdr_len, size_t* pkt_len, size_t* tail_len);

}  // namespace proto
}  // namespace vantor
