// Internal to knet: the bucket hash of the session table. Not part of the
// public interface.
//
// The final mixing step of Bob Jenkins' lookup3 over the two 32-bit halves of
// a session id. Peers on the network choose session ids, so the mix keeps
// sequential or patterned ids spread over the buckets. Pure function, any
// thread.
#ifndef VANTOR_KNET_JHASH_H
#define VANTOR_KNET_JHASH_H

#include <stdint.h>

static inline uint32_t jhash_rol32(uint32_t x, unsigned k) { return (x << k) | (x >> (32u - k)); }

// lookup3 final(a, b, c) with a = hi + 0xdeadbeef, b = lo + 0xdeadbeef, c = seed.
static inline uint32_t jhash_2words(uint32_t hi, uint32_t lo, uint32_t seed) {
  uint32_t a = hi + 0xdeadbeefu;
  uint32_t b = lo + 0xdeadbeefu;
  uint32_t c = seed;
  c ^= b; c -= jhash_rol32(b, 14);
  a ^= c; a -= jhash_rol32(c, 11);
  b ^= a; b -= jhash_rol32(a, 25);
  c ^= b; c -= jhash_rol32(b, 16);
  a ^= c; a -= jhash_rol32(c, 4);
  b ^= a; b -= jhash_rol32(a, 14);
  c ^= b; c -= jhash_rol32(b, 24);
  return c;
}

#endif  // VANTOR_KNET_JHASH_H
