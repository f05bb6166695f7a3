// Cache file format: the 20-byte header that binds a cache file to its keyid,
// described once here for everything that reads or writes cache files (the
// store's load-time check, the fetchers that write ".tmp" files, the cache
// tool). Internal to the hotpush library and its tools. Stateless inline
// helpers; any thread.
//
// Byte map of a cache file:
//
//   offset  size  field
//   0       4     version  unsigned 32-bit, little-endian on every host; 1
//   4       16    digest   MD5 of the keyid's bytes (no terminator), raw
//   20      N     content  the file's bytes exactly as fetched
//
// Every size the store reports or accounts is the content size N; the header
// is never counted. A file of 20 bytes or fewer is not a cache file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "utility/md5.h"

namespace vantor {
namespace hotpush {

constexpr size_t kVersionOffset = 0;
constexpr size_t kVersionSize = 4;
constexpr size_t kDigestOffset = kVersionOffset + kVersionSize;
constexpr size_t kDigestSize = 16;
constexpr size_t kFileHeaderSize = kDigestOffset + kDigestSize;  // 20
constexpr uint32_t kFileVersion = 1;

static_assert(kFileHeaderSize == 20, "the header is 20 bytes on disk");

typedef struct tagFileHeader {
  uint32_t version;
  unsigned char digest[kDigestSize];
} FileHeader;

inline void EncodeFixed32LE(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t DecodeFixed32LE(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// MD5 over every byte of keyid, embedded NUL bytes included.
inline void KeyidDigest(const std::string& keyid, unsigned char out[kDigestSize]) {
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(keyid.data());
  size_t left = keyid.size();
  while (left > 0) {
    const unsigned int chunk = left > 0x10000000u ? 0x10000000u : static_cast<unsigned int>(left);
    MD5::MD5Update(&ctx, p, chunk);
    p += chunk;
    left -= chunk;
  }
  MD5::MD5Final(&ctx);
  std::memcpy(out, ctx.digest, kDigestSize);
}

// Writes the header of keyid's cache file into out[0..20).
inline void EncodeFileHeader(const std::string& keyid, unsigned char out[kFileHeaderSize]) {
  EncodeFixed32LE(out + kVersionOffset, kFileVersion);
  KeyidDigest(keyid, out + kDigestOffset);
}

// Decodes the fields that fit in buf[0..len): returns how many whole fields it
// read (0: none, 1: version only, 2: version and digest), never reading past
// len. A header is complete only at 2.
inline int DecodeFileHeader(const unsigned char* buf, size_t len, FileHeader* header) {
  if (buf == nullptr || header == nullptr || len < kVersionOffset + kVersionSize) return 0;
  header->version = DecodeFixed32LE(buf + kVersionOffset);
  if (len < kDigestOffset + kDigestSize) return 1;
  std::memcpy(header->digest, buf + kDigestOffset, kDigestSize);
  return 2;
}

// True when header is a version-1 header of keyid.
inline bool HeaderMatchesKeyid(const FileHeader& header, const std::string& keyid) {
  if (header.version != kFileVersion) return false;
  unsigned char digest[kDigestSize];
  KeyidDigest(keyid, digest);
  return std::memcmp(digest, header.digest, kDigestSize) == 0;
}

}  // namespace hotpush
}  // namespace vantor
