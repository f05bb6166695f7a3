// Field-by-field codec of the segment header; the layout is in knet_segment.h.
#include "knet/knet_segment.h"

namespace {

// Each writer stores the value low byte first and returns the position after it, so
// knet_seg_encode can chain the calls field by field.
inline char *put8(char *p, uint8_t v) {
  *p = static_cast<char>(v);
  return p + 1;
}
inline char *put16(char *p, uint16_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
inline char *put32(char *p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
  return p + 4;
}
inline char *put64(char *p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  return put32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint8_t get8(const char *p) { return static_cast<uint8_t>(*p); }
// The bytes are read as unsigned char so that a byte of 0x80 or more does not sign-extend into the
// upper bits: bytes 0x80 0x00 give 128, not a negative value.
inline uint16_t get16(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t get32(const char *p) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint32_t>(u[0]) | (static_cast<uint32_t>(u[1]) << 8) | (static_cast<uint32_t>(u[2]) << 16) |
         (static_cast<uint32_t>(u[3]) << 24);
}
// The low 32-bit word comes first, matching put64.
inline uint64_t get64(const char *p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

}  // namespace

char *knet_seg_encode(char *p, const knet_seg_hdr &h) {
  p = put64(p, h.sid);
  p = put8(p, h.cmd);
  p = put8(p, 0);  // frg: sessions are streams
  p = put16(p, h.wnd);
  p = put32(p, h.ts);
  p = put32(p, h.sn);
  p = put32(p, h.una);
  return put32(p, h.len);
}

// The offsets are fixed and byte 9 (frg) is skipped. At least 28 bytes must remain even when len
// is 0.
int knet_seg_decode(const char *p, long left, knet_seg_hdr *out) {
  if (left < KNET_OVERHEAD) return -1;
  out->sid = get64(p);
  out->cmd = get8(p + 8);
  out->wnd = get16(p + 10);
  out->ts = get32(p + 12);
  out->sn = get32(p + 16);
  out->una = get32(p + 20);
  out->len = get32(p + 24);
  return KNET_OVERHEAD;
}

// Uses the same low-word-first order as the sid field that knet_seg_decode reads at offset 0.
uint64_t knet_seg_sid(const char *p) { return get64(p); }

// knet_seg_decode does not check cmd, so callers use this to reject unknown commands.
bool knet_seg_valid_cmd(uint8_t cmd) {
  return cmd == KNET_CMD_PUSH || cmd == KNET_CMD_ACK || cmd == KNET_CMD_WASK || cmd == KNET_CMD_WINS ||
         cmd == KNET_CMD_FIN;
}
