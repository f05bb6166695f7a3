/*
 * Converts the 23-byte header between its host record and frame bytes 1..23, one field at a time
 * in big-endian order, and fills the protocol-buffers request and response headers. The only state
 * is g_series_no, which is advanced atomically so that requests from concurrent threads get
 * distinct series numbers.
 */
#include "proto/pdu_header.h"

#include "config/config.h"
#include "global/global.h"
#include "utility/atomic.h"

namespace vantor {
namespace proto {

namespace {

// Series number source of every request header of the process. Only touched
// through AddAndFetch, from any thread.
int32_t g_series_no = 0;

}  // namespace

// Writes only bytes 1..23. Pack puts the start byte at frame[0] and appends the payload and end
// byte itself. reserved has one element, so exactly one byte is copied.
void EncodePduHeader(const pdu_protocol_header& header, char* frame) {
  frame[kOffsetVersion] = static_cast<char>(header.version);
  PutBigEndian32(frame + kOffsetCmd, header.cmd);
  PutBigEndian16(frame + kOffsetChecksum, header.checksum);
  PutBigEndian32(frame + kOffsetSeq, header.seq);
  PutBigEndian32(frame + kOffsetKey, header.key);
  frame[kOffsetResponseFlag] = static_cast<char>(header.response_flag);
  PutBigEndian16(frame + kOffsetResponseInfo, header.response_info);
  frame[kOffsetReserved] = header.reserved[0];
  PutBigEndian32(frame + kOffsetLen, header.len);
}

// Checks only the length. Start byte, end byte, len and cmd are validated by Unpack after this
// call.
bool DecodePduHeader(const char* frame, size_t frame_len, pdu_protocol_header* header) {
  if (frame == nullptr || frame_len < kFrameHeadSize) return false;
  header->version = static_cast<uint8_t>(frame[kOffsetVersion]);
  header->cmd = GetBigEndian32(frame + kOffsetCmd);
  header->checksum = GetBigEndian16(frame + kOffsetChecksum);
  header->seq = GetBigEndian32(frame + kOffsetSeq);
  header->key = GetBigEndian32(frame + kOffsetKey);
  header->response_flag = static_cast<uint8_t>(frame[kOffsetResponseFlag]);
  header->response_info = GetBigEndian16(frame + kOffsetResponseInfo);
  header->reserved[0] = frame[kOffsetReserved];
  header->len = GetBigEndian32(frame + kOffsetLen);
  return true;
}

void BuildReqHeader(header::RequestHeader* header, int cmd) {
  header->set_version(0);
  header->set_cmd(static_cast<uint32_t>(cmd));
  header->set_platform(static_cast<uint32_t>(global::Platform.load()));
  header->set_uid(global::TrackerUid.load());
  header->set_token(global::TrackerToken.Get());
  // Each call takes a fresh value from the shared counter, so two headers built for the same cmd
  // still differ in series_no.
  header->set_series_no(static_cast<uint32_t>(atomic::AddAndFetch(&g_series_no, 1)));
  header->set_client_ver(kServerVersion);
}

void BuildRspHeader(header::ResponseHeader* header, int cmd, uint32_t serial, int errcode) {
  header->set_version(0);
  header->set_cmd(static_cast<uint32_t>(cmd));
  // serial is stored unchanged, so a response matches its request only when the caller passes the
  // series_no it received.
  header->set_series_no(serial);
  header->set_errcode(errcode);
}

}  // namespace proto
}  // namespace vantor
