// MD5 message digest (RFC 1321): the cache file header carries the digest of
// its keyid, and the test peers digest the bodies they download. A context belongs to the one thread that feeds it; separate contexts
// may be used on different threads at the same time.
#pragma once

#include <cstdint>

namespace MD5 {

struct MD5_CTX {
  uint32_t i[2];              // message length in bits, low word first
  uint32_t buf[4];            // state words A, B, C, D
  unsigned char in[64];       // input block being filled
  unsigned char digest[16];   // the result, valid after MD5Final
};

void MD5Init(MD5_CTX* ctx);
// Requires: data points to len readable bytes (may be null when len is 0).
void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len);
// Pads, appends the length and writes the 16-byte digest into ctx->digest.
void MD5Final(MD5_CTX* ctx);

}  // namespace MD5
