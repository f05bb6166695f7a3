/*
 * Checks the MD5 routines against known digests. Md5Of runs init, update and final on one context,
 * feeding the text whole or in fixed-size pieces. Hex turns the 16 digest bytes into lowercase hex
 * so the result can be compared with the published strings.
 */
#include "utility/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string Hex(const unsigned char digest[16]) {
  std::string out;
  char two[3];
  for (int i = 0; i < 16; ++i) {
    // Three bytes hold two hex digits plus the terminator, and %02x keeps the leading zero so each
    // byte yields exactly two characters.
    std::snprintf(two, sizeof(two), "%02x", digest[i]);
    out += two;
  }
  return out;
}

// Digest of text fed in pieces of at most chunk bytes (0: in one call).
std::string Md5Of(const std::string& text, size_t chunk = 0) {
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  // Chunk 0 means a single update with the whole text; for empty text the loop never runs, so only
  // init and final are called.
  if (chunk == 0) chunk = left == 0 ? 1 : left;
  while (left > 0) {
    const size_t n = left < chunk ? left : chunk;
    MD5::MD5Update(&ctx, p, static_cast<unsigned int>(n));
    p += n;
    left -= n;
  }
  MD5::MD5Final(&ctx);
  return Hex(ctx.digest);
}

struct Vector {
  const char* text;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Test, Rfc1321Suite) {
  for (const Vector& v : kRfcSuite) EXPECT_EQ(v.digest, Md5Of(v.text)) << '"' << v.text << '"';
}

TEST(Md5Test, DigestDoesNotDependOnHowInputIsSplit) {
  // Lengths around the padding boundaries (55/56/63/64 bytes) and several blocks.
  for (size_t len : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
    std::string text;
    // Letters step by 7 modulo 26, giving a, h, o, v, c, and so on.
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('a' + i * 7 % 26);
    const std::string whole = Md5Of(text);
    // Pieces of 1, 3, 63, 64 and 65 bytes make update calls end before, on and past the 64-byte
    // block boundary, so partially filled blocks carried between calls are exercised.
    for (size_t chunk : {1u, 3u, 63u, 64u, 65u}) EXPECT_EQ(whole, Md5Of(text, chunk)) << len << "/" << chunk;
  }
  // The 80-digit RFC vector fed in 7-byte pieces, which never line up with the 64-byte blocks.
  EXPECT_EQ(kRfcSuite[6].digest, Md5Of(kRfcSuite[6].text, 7));
}

TEST(Md5Test, MillionA) {
  // Widely published vector for one million "a"; crosses many blocks.
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", Md5Of(std::string(1000000, 'a'), 4096 + 13));
}

}  // namespace
