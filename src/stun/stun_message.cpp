/*
 * Encodes the one binding request this node sends and decodes answers into a tagStunMessage, with
 * every multi-byte field read and written big-endian through the Put and Get helpers.
 * ParseStunMessage checks the header's length against the datagram, then walks the attributes,
 * keeping only MAPPED-ADDRESS and CHANGED-ADDRESS and bounding each read by the bytes left.
 */
#include "stun/stun_message.h"

#include <string.h>

namespace vantor {
namespace stun {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

constexpr size_t kAttrHeaderSize = 4;
constexpr uint16_t kAddressValueSize = 8;
constexpr uint8_t kFamilyIPv4 = 1;

bool ParseAddress(const uint8_t* value, uint16_t len, StunAddress4* out) {
  // The reserved byte value[0] is not checked; any length but 8, or a family other than IPv4,
  // rejects the attribute, and that ends the attribute walk.
  if (len != kAddressValueSize || value[1] != kFamilyIPv4) return false;
  out->port = Get16(value + 2);
  out->addr = Get32(value + 4);
  return true;
}

bool IsKnownAttribute(uint16_t type) {
  switch (type) {
    case MappedAddress:
    case ResponseAddress:
    case ChangeRequest:
    case SourceAddress:
    case ChangedAddress:
    case Username:
    case Password:
    case MessageIntegrity:
    case ErrorCode:
    case UnknownAttribute:
    case ReflectedFrom:
    case XorOnly:
    case XorMappedAddress:
    case ServerName:
    case SecondaryAddress:
      return true;
    default:
      return false;
  }
}

}  // namespace

void EncodeBindRequest(const uint8_t id[kStunIdSize], uint32_t flags, uint8_t out[kBindRequestSize]) {
  Put16(out, BindRequestMsg);
  // Counts attribute bytes only: 28 - 20 = 8, which is one CHANGE-REQUEST with a 4-byte attribute
  // header and a 4-byte flags value at offsets 24 to 27.
  Put16(out + 2, kBindRequestSize - kStunHeaderSize);
  memcpy(out + 4, id, kStunIdSize);
  Put16(out + 20, ChangeRequest);
  Put16(out + 22, 4);
  Put32(out + 24, flags);
}

int32_t ParseStunMessage(const uint8_t* data, size_t len, tagStunMessage* out) {
  // Cleared first, so on -1 every field is zero, and an address the walk did not reach keeps its
  // has_ flag false.
  memset(out, 0, sizeof(*out));
  if (data == nullptr || len < kStunHeaderSize) return -1;
  // Example: a 28-byte request carries length 8, and 8 + 20 = 28 passes; a datagram with extra or
  // missing bytes fails.
  if (static_cast<size_t>(Get16(data + 2)) + kStunHeaderSize != len) return -1;
  out->type = Get16(data);
  memcpy(out->id, data + 4, kStunIdSize);

  size_t pos = kStunHeaderSize;
  while (len - pos >= kAttrHeaderSize) {
    const uint16_t type = Get16(data + pos);
    const uint16_t alen = Get16(data + pos + 2);
    // alen is checked against the bytes left before value is read, so ParseAddress never reads
    // past len.
    if (alen > len - pos - kAttrHeaderSize) break;
    const uint8_t* value = data + pos + kAttrHeaderSize;
    if (type == MappedAddress || type == ChangedAddress) {
      StunAddress4 addr;
      if (!ParseAddress(value, alen, &addr)) break;
      if (type == MappedAddress) {
        out->has_mapped = true;
        out->mapped = addr;
      } else {
        out->has_changed = true;
        out->changed = addr;
      }
    } else if (!IsKnownAttribute(type) && type <= 0x7FFF) {
      break;
    }
    // Values are padded to a multiple of 4 bytes (a no-op for the classic
    // attributes, whose lengths already are).
    const size_t padded = (static_cast<size_t>(alen) + 3) & ~static_cast<size_t>(3);
    if (padded > len - pos - kAttrHeaderSize) break;
    pos += kAttrHeaderSize + padded;
  }
  return 0;
}

bool IsUnicastIPv4(uint32_t addr) {
  const uint32_t first = addr >> 24;
  return first != 0 && first < 224;
}

}  // namespace stun
}  // namespace vantor
