// Classic STUN message codec (binding requests and their answers, without the
// magic cookie of later revisions). Pure functions over byte buffers: no
// sockets, no clock, no state, so any thread may call them and the parser can
// be fuzzed on its own.
//
// Byte map (all fields in network byte order):
//
//   offset size  field
//   0      2     message type (0x0001 request, 0x0101 response, 0x0111 error)
//   2      2     message length: bytes of attributes after the header
//   4      16    transaction ID
//   20     ...   attributes: type (2), length (2), value (length bytes)
//
// Address attributes (MAPPED-ADDRESS, CHANGED-ADDRESS, ...), 8-byte value:
//
//   0      1     reserved
//   1      1     family (1 = IPv4)
//   2      2     port
//   4      4     IPv4 address
//
// The binding request this node sends is 28 bytes: the header with length 8
// and one CHANGE-REQUEST attribute (type 3, length 4, 32-bit flags).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace vantor {
namespace stun {

// An IPv4 endpoint, both fields in host byte order.
struct StunAddress4 {
  uint16_t port;
  uint32_t addr;
};

inline bool operator==(const StunAddress4& a, const StunAddress4& b) { return a.port == b.port && a.addr == b.addr; }
inline bool operator!=(const StunAddress4& a, const StunAddress4& b) { return !(a == b); }

enum {
  BindRequestMsg = 0x0001,
  BindResponseMsg = 0x0101,
  BindErrorResponseMsg = 0x0111,
};

enum {
  MappedAddress = 0x0001,
  ResponseAddress = 0x0002,
  ChangeRequest = 0x0003,
  SourceAddress = 0x0004,
  ChangedAddress = 0x0005,
  Username = 0x0006,
  Password = 0x0007,
  MessageIntegrity = 0x0008,
  ErrorCode = 0x0009,
  UnknownAttribute = 0x000A,
  ReflectedFrom = 0x000B,
  XorOnly = 0x0021,
  XorMappedAddress = 0x8020,
  ServerName = 0x8022,
  SecondaryAddress = 0x8050,
};

enum {
  ChangeIpFlag = 4,
  ChangePortFlag = 2,
};

constexpr size_t kStunHeaderSize = 20;
constexpr size_t kStunIdSize = 16;
constexpr size_t kBindRequestSize = 28;

// What ParseStunMessage found. Addresses are present only when an attribute
// of that type was read whole before the walk stopped.
struct tagStunMessage {
  uint16_t type;
  uint8_t id[kStunIdSize];
  bool has_mapped;
  StunAddress4 mapped;
  bool has_changed;
  StunAddress4 changed;
};

// Writes the 28-byte binding request with transaction id and CHANGE-REQUEST
// flags into out.
void EncodeBindRequest(const uint8_t id[kStunIdSize], uint32_t flags, uint8_t out[kBindRequestSize]);

// Reads a datagram of len bytes. 0 when it is a whole message (at least a
// header, and the header's length plus 20 equals len); -1 otherwise. The
// attributes are walked in order and the walk stops, keeping what it read
// before, at an attribute that runs past the datagram, at an address
// attribute that is not an 8-byte IPv4 value, or at an unknown type up to
// 0x7FFF (unknown types from 0x8000 up are optional and skipped). Never reads
// outside data[0, len).
int32_t ParseStunMessage(const uint8_t* data, size_t len, tagStunMessage* out);

// True for an address a node can have as its own: not in 0.0.0.0/8 and not
// multicast, reserved or broadcast (224.0.0.0 and up). Host byte order.
bool IsUnicastIPv4(uint32_t addr);

}  // namespace stun
}  // namespace vantor
