/*
 * Computes MD5 incrementally. MD5Update counts the bits fed, gathers input in ctx->in until 64
 * bytes are there, and folds each full block into the four state words with Transform. MD5Final
 * feeds the padding and the length through MD5Update itself, then writes the state out
 * little-endian as the digest. Calls go Init, any number of Updates, then Final.
 */
#include "utility/md5.h"

#include <cstring>

namespace MD5 {

namespace {

// T[k] = floor(2^32 * |sin(k + 1)|).
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts: four per round, repeated over the round's 16 steps.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n is always between 4 and 23 here, so neither shift reaches 32.
inline uint32_t RotateLeft(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLE32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Folds one 64-byte block into the state.
void Transform(uint32_t buf[4], const unsigned char block[64]) {
  uint32_t m[16];
  for (int k = 0; k < 16; ++k) m[k] = LoadLE32(block + 4 * k);

  uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  for (int k = 0; k < 64; ++k) {
    uint32_t f;
    int g;
    const int round = k / 16;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = k;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // The word index g visits the block in a different order each round; for k = 16 it is (80
        // + 1) % 16 = 1.
        g = (5 * k + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * k + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * k) % 16;
        break;
    }
    // Each step turns the four words: the new b is computed from all four, then a, d and c take
    // the old d, c and b.
    const uint32_t next = b + RotateLeft(a + f + kT[k] + m[g], kShift[round][k % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding the block's result to the state it started from chains the blocks together.
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

}  // namespace

void MD5Init(MD5_CTX* ctx) {
  ctx->i[0] = ctx->i[1] = 0;
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  std::memset(ctx->in, 0, sizeof(ctx->in));
  std::memset(ctx->digest, 0, sizeof(ctx->digest));
}

void MD5Update(MD5_CTX* ctx, const unsigned char* data, unsigned int len) {
  // Bytes already waiting in ctx->in, taken from the bit count before this call raises it.
  unsigned int used = (ctx->i[0] >> 3) & 0x3f;

  // 64-bit bit count kept in two words.
  const uint32_t low_bits = static_cast<uint32_t>(len) << 3;
  // A wrap of the low word carries into the high word; len >> 29 adds the bits of len << 3 that do
  // not fit in 32 bits, e.g. len 2^29 gives low_bits 0 and adds 1 to the high word.
  if (ctx->i[0] + low_bits < ctx->i[0]) ctx->i[1]++;
  ctx->i[0] += low_bits;
  ctx->i[1] += static_cast<uint32_t>(len) >> 29;

  while (len > 0) {
    unsigned int take = 64 - used;
    if (take > len) take = len;
    if (used == 0 && take == 64) {
      Transform(ctx->buf, data);  // whole block straight from the input
    } else {
      std::memcpy(ctx->in + used, data, take);
      used += take;
      // A partial block stays in ctx->in for the next call.
      if (used < 64) break;
      Transform(ctx->buf, ctx->in);
    }
    used = 0;
    data += take;
    len -= take;
  }
}

void MD5Final(MD5_CTX* ctx) {
  unsigned char length[8];
  // The length is captured before padding, because the padding goes through MD5Update and raises
  // the count.
  StoreLE32(length, ctx->i[0]);
  StoreLE32(length + 4, ctx->i[1]);

  // A 1 bit, then zeros up to 56 bytes modulo 64, then the original length.
  static const unsigned char kPadding[64] = {0x80};
  const unsigned int used = (ctx->i[0] >> 3) & 0x3f;
  // Leaves the data 8 bytes short of a block boundary: used 55 takes 1 byte, used 56 takes 64,
  // used 0 takes 56.
  const unsigned int pad = used < 56 ? 56 - used : 120 - used;
  MD5Update(ctx, kPadding, pad);
  MD5Update(ctx, length, 8);

  for (int k = 0; k < 4; ++k) StoreLE32(ctx->digest + 4 * k, ctx->buf[k]);
  std::memset(ctx->in, 0, sizeof(ctx->in));
}

}  // namespace MD5
