// Layout of the packet frame that carries every control message (tracker,
// hotpush, punch and peer protocols), its header codec, and the builders of
// the common RequestHeader and ResponseHeader. Stateless except for the
// process-wide series counter of BuildReqHeader; any thread may call these.
//
// Frame, multi-byte integers big-endian (network order):
//
//   offset  size     field
//   0       1        start byte, 0x04
//   1       1        version         -+
//   2       4        cmd              |
//   6       2        checksum         |
//   8       4        seq              |  pdu_protocol_header,
//   12      4        key              |  23 bytes, no padding
//   16      1        response_flag    |
//   17      2        response_info    |
//   19      1        reserved         |
//   20      4        len             -+  whole frame, start and end bytes included
//   24      len-25   payload: the encoded protocol-buffers message
//   len-1   1        end byte, 0x05
//
// Only the start and end bytes, cmd and len carry meaning; the other header
// fields are written as zeros and never read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/header.pb.h"

namespace vantor {
namespace proto {

const uint8_t kFrameStartByte = 0x04;
const uint8_t kFrameEndByte = 0x05;

const size_t kPduHeaderSize = 23;                       // bytes 1..23
const size_t kFrameHeadSize = 1 + kPduHeaderSize;       // start byte + header: payload offset
const size_t kFrameTailSize = 1;                        // end byte
const size_t kFrameOverhead = kFrameHeadSize + kFrameTailSize;  // 25: frame of an empty message
const size_t kMaxFrameSize = 4194304;                   // largest acceptable len

// Field offsets inside the frame (not inside the 23-byte record).
const size_t kOffsetVersion = 1;
const size_t kOffsetCmd = 2;
const size_t kOffsetChecksum = 6;
const size_t kOffsetSeq = 8;
const size_t kOffsetKey = 12;
const size_t kOffsetResponseFlag = 16;
const size_t kOffsetResponseInfo = 17;
const size_t kOffsetReserved = 19;
const size_t kOffsetLen = 20;

// The 23 header bytes in host form. Never copied to or from the wire as a
// struct: EncodePduHeader and DecodePduHeader go field by field.
struct pdu_protocol_header {
  uint8_t version = 0;
  uint32_t cmd = 0;
  uint16_t checksum = 0;
  uint32_t seq = 0;
  uint32_t key = 0;
  uint8_t response_flag = 0;
  uint16_t response_info = 0;
  char reserved[1] = {0};
  uint32_t len = 0;
};

inline void PutBigEndian16(char* dst, uint16_t v) {
  dst[0] = static_cast<char>(v >> 8);
  dst[1] = static_cast<char>(v);
}

inline void PutBigEndian32(char* dst, uint32_t v) {
  dst[0] = static_cast<char>(v >> 24);
  dst[1] = static_cast<char>(v >> 16);
  dst[2] = static_cast<char>(v >> 8);
  dst[3] = static_cast<char>(v);
}

inline uint16_t GetBigEndian16(const char* src) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t GetBigEndian32(const char* src) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(src);
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// Writes the record as frame bytes 1..23 into frame[1..23].
// Requires: frame has room for kFrameHeadSize bytes.
void EncodePduHeader(const pdu_protocol_header& header, char* frame);

// Reads frame bytes 1..23. False, header untouched, when frame_len is below
// kFrameHeadSize.
bool DecodePduHeader(const char* frame, size_t frame_len, pdu_protocol_header* header);

// Fills a request header: version 0, cmd, the node's platform, tracker uid
// and token, the client version, and the next series number of the process
// (1 for the first request, shared by every protocol).
void BuildReqHeader(header::RequestHeader* header, int cmd);

// Fills a response header: version 0, cmd, the request's series number echoed
// as serial, errcode.
void BuildRspHeader(header::ResponseHeader* header, int cmd, uint32_t serial, int errcode);

}  // namespace proto
}  // namespace vantor
