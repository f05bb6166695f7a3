#include "common/common.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace vantor {
namespace common {
namespace {

TEST(CommonTest, GetUrlKeyid) {
  struct Case {
    const char* url;
    const char* keyid;  // null: no keyid
  } cases[] = {
      {"http://cdn.example.com:8080/dir/file.mp4?x=1", "/dir/file.mp4"},
      {"http://other-host/dir/file.mp4", "/dir/file.mp4"},
      {"https://h/a/b/c.flv?k=v?w", "/a/b/c.flv"},
      {"http://h/", "/"},
      {"http://h/?q", "/"},
      {"http://h?x=1/y", "/y"},  // "?" inside the host does not cut the path
      {"ftp://h/p?", "/p"},
      {"cdn.example.com/dir/file.mp4", nullptr},
      {"http://cdn.example.com", nullptr},
      {"http://cdn.example.com?x=1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    std::string keyid = "untouched";
    const bool ok = GetUrlKeyid(c.url, keyid);
    EXPECT_EQ(c.keyid != nullptr, ok) << c.url;
    EXPECT_EQ(c.keyid ? c.keyid : "untouched", keyid) << c.url;
  }
}

TEST(CommonTest, HashFunc) {
  EXPECT_EQ(0u, HashFunc("", 0));
  EXPECT_EQ(0u, HashFunc(nullptr, 5));
  EXPECT_EQ(97u, HashFunc("a", 1));
  EXPECT_EQ(12805u, HashFunc("ab", 2));
  EXPECT_EQ(12805u, HashFunc("abc", 2));  // only len bytes count
  const unsigned char high[] = {0xff, 0x80};
  EXPECT_EQ(255u * 131 + 128, HashFunc(high, 2));  // bytes are unsigned
  EXPECT_EQ(1677554u, HashFunc("abc", 3));
  // Forty "z": the sum passes 2^64 many times over and must wrap in 64 bits.
  const std::string longer(40, 'z');
  EXPECT_EQ(1540209529941709728ull, HashFunc(longer.data(), longer.size()));
}

TEST(CommonTest, DelayTime) {
  struct Case {
    int tries, interval, max, expected;
  } cases[] = {
      {3, 2000, 5000, 5000},       {2, 2000, 5000, 4000},        {0, 5000, 60000, 0},
      {12, 5000, 60000, 60000},    {13, 5000, 60000, 60000},     {1, 5000, 60000, 5000},
      {INT_MAX, 5000, 60000, 60000},  // a very long run of retries stays capped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, DelayTime(c.tries, c.interval, c.max)) << c.tries << " x " << c.interval;
  }
}

}  // namespace
}  // namespace common
}  // namespace vantor
