// Internal to knet: the segment's byte layout, written once, and its codec.
// Not part of the public interface: owners include knet/knet.h only.
//
// Segment on the wire (every field little-endian, 28-byte header; several
// segments of one session may follow each other in one datagram):
//
//   offset  width  field
//        0      8  sid   session id
//        8      1  cmd   KNET_CMD_*
//        9      1  frg   further segments of the same message; always 0,
//                        and read as 0 whatever a peer puts there
//       10      2  wnd   sender's free receive window, in segments
//       12      4  ts    PUSH: sender's clock at this copy; ACK: echoed ts
//       16      4  sn    PUSH: sequence number; ACK: acknowledged sn
//       20      4  una   sender's rcv_nxt
//       24      4  len   payload bytes that follow (PUSH only)
//       28    len  data
//
// Pure functions without state: safe on any thread. Pointer arguments belong
// to the caller and are used only during the call.
#ifndef VANTOR_KNET_KNET_SEGMENT_H
#define VANTOR_KNET_KNET_SEGMENT_H

#include <stdint.h>

enum KNET_CMD {
  KNET_CMD_PUSH = 81,
  KNET_CMD_ACK = 82,
  KNET_CMD_WASK = 83,
  KNET_CMD_WINS = 84,
  KNET_CMD_FIN = 71,
};

#define KNET_OVERHEAD 28

// The header fields of one segment as they travel.
struct knet_seg_hdr {
  uint64_t sid;
  uint8_t cmd;
  uint16_t wnd;
  uint32_t ts;
  uint32_t sn;
  uint32_t una;
  uint32_t len;
};

// Writes a 28-byte header at p (frg is always written as 0) and returns the
// position after it. Requires: 28 writable bytes at p.
char *knet_seg_encode(char *p, const knet_seg_hdr &h);

// Reads the header at p from the `left` bytes available. Returns
// KNET_OVERHEAD, or -1 when fewer than 28 bytes are left (nothing is read
// then). frg is not read: a message of several segments would never be
// readable. The len field is returned as read; whether the payload fits is
// the caller's check against what follows.
int knet_seg_decode(const char *p, long left, knet_seg_hdr *out);

// The sid of the segment at p. Requires: 8 readable bytes at p.
uint64_t knet_seg_sid(const char *p);

// Whether cmd is one of KNET_CMD_*.
bool knet_seg_valid_cmd(uint8_t cmd);

#endif  // VANTOR_KNET_KNET_SEGMENT_H
