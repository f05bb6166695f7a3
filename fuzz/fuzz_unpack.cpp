// libFuzzer target of the frame recognizer: Unpack must never read past the
// bytes it is given, must answer either one of its result codes (outputs
// untouched) or a positive command, and what it reports must describe a
// frame that fits inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proto/pack.h"
#include "proto/pdu_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that any read beyond is caught.
  std::vector<char> buf(data, data + size);
  const size_t sentinel = 0x5a5a;
  size_t hdr = sentinel, pkt = sentinel, tail = sentinel;
  const int rc = vantor::proto::Unpack(buf.data(), buf.size(), &hdr, &pkt, &tail);
  const bool is_code = rc <= vantor::proto::Errcode_PackSerializeProtoFailed &&
                       rc >= vantor::proto::Errcode_UnpackFailed;
  if (is_code) {
    if (hdr != sentinel || pkt != sentinel || tail != sentinel) std::abort();
    // "Need more bytes" only while the header is incomplete.
    if (rc == vantor::proto::Errcode_UnpackHeaderNoCompleted && size >= vantor::proto::kFrameOverhead) std::abort();
  } else {
    // A result code outside the table or a command that is not positive
    // would be taken for something else by a stream receiver.
    if (rc <= 0) std::abort();
    if (hdr != vantor::proto::kFrameHeadSize || tail != vantor::proto::kFrameTailSize) std::abort();
    if (hdr + pkt + tail > size) std::abort();
    if (buf[0] != 0x04 || buf[hdr + pkt] != 0x05) std::abort();
  }
  return 0;
}
