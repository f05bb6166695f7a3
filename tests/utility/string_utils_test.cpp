/*
 * Checks the URL encoding and decoding helpers, hex digit conversion, case-insensitive search,
 * ASCII lowering and trimming with table-driven cases, where each failing case reports its input.
 * Encoding is checked against exact outputs, and also by a round trip through decoding for every
 * non-zero byte.
 */
#include "utility/string_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor {
namespace utility {
namespace {

// In both modes a blank becomes '+' and letters and digits stay; with is_url true, '.', '-' and
// the marks in "=!~*'()&?" also stay, and every other byte becomes %XX with upper-case hex.
TEST(StringUtilsTest, URLEncodeKeepsOnlyTheAllowedSet) {
  struct Case {
    const char* in;
    bool is_url;
    const char* out;
  } cases[] = {
      {"a b/c", false, "a+b%2Fc"},
      {"a b/c", true, "a+b%2Fc"},  // "/" is not in the kept set
      {"f.mp4-x", true, "f.mp4-x"},
      {"f.mp4-x", false, "f%2Emp4%2Dx"},
      {"=!~*'()&?", true, "=!~*'()&?"},
      {"=!~*'()&?", false, "%3D%21%7E%2A%27%28%29%26%3F"},
      {"AZaz09", false, "AZaz09"},
      {"\x01\x7f\x80\xff", true, "%01%7F%80%FF"},
      {"_:%+", true, "%5F%3A%25%2B"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.out, URLEncode(c.in, c.is_url)) << c.in << " isUrl=" << c.is_url;
  }
  EXPECT_EQ("", URLEncode(nullptr, true));
}

TEST(StringUtilsTest, URLDecodeRestoresEveryByteValue) {
  std::string all;
  // Byte 0 is left out because the value crosses the API as a C string, where it would end the
  // text.
  for (int b = 1; b <= 255; ++b) {
    const std::string one(1, static_cast<char>(b));
    for (bool is_url : {false, true}) {
      EXPECT_EQ(one, URLDecode(URLEncode(one.c_str(), is_url).c_str())) << "byte " << b << " isUrl=" << is_url;
    }
    all += one;
  }
  for (bool is_url : {false, true}) {
    EXPECT_EQ(all, URLDecode(URLEncode(all.c_str(), is_url).c_str())) << "isUrl=" << is_url;
  }
}

TEST(StringUtilsTest, URLDecodeEdgeCases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b%2Fc", "a b/c"},
      {"%41%42", "AB"},
      {"plain.text", "plain.text"},
      {"%2f", "O"},  // lower-case digits are not decoded as hexadecimal
      {"%", "%"},    // truncated escapes are kept as they are
      {"ab%4", "ab%4"},
      {"x%", "x%"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out, URLDecode(c.in)) << c.in;
  EXPECT_EQ("", URLDecode(nullptr));
}

TEST(StringUtilsTest, HexDigits) {
  const char* digits = "0123456789ABCDEF";
  for (unsigned char v = 0; v < 16; ++v) {
    EXPECT_EQ(static_cast<unsigned char>(digits[v]), toHex(v));
    EXPECT_EQ(v, fromHex(toHex(v)));
  }
}

TEST(StringUtilsTest, Stristr) {
  const char* text = "Content-Length: 10";
  EXPECT_EQ(text, stristr(text, "content-length"));
  EXPECT_EQ(text + 8, stristr(text, "LENGTH"));
  EXPECT_EQ(text, stristr(text, ""));
  EXPECT_EQ(nullptr, stristr(text, "range"));
  EXPECT_EQ(nullptr, stristr(text, ": 100"));  // runs past the end of the text
  EXPECT_EQ(nullptr, stristr("", "a"));
  EXPECT_EQ(nullptr, stristr(nullptr, "a"));
  EXPECT_EQ(nullptr, stristr("a", nullptr));
  const char* overlap = "aaAB";
  // At offset 0, "aa" matches "Aa" but 'A' fails against 'B'; the search must restart at offset 1,
  // where "aAB" matches.
  EXPECT_EQ(overlap + 1, stristr(overlap, "AaB"));
}

TEST(StringUtilsTest, Lower) {
  EXPECT_EQ('a', lower('A'));
  EXPECT_EQ('z', lower('Z'));
  EXPECT_EQ('a', lower('a'));
  EXPECT_EQ('@', lower('@'));
  EXPECT_EQ('[', lower('['));
  // Only ASCII 'A'..'Z' change: '@' and '[' sit just outside that range, and byte 0xC4 comes back
  // as it is.
  EXPECT_EQ(static_cast<char>(0xC4), lower(static_cast<char>(0xC4)));
}

TEST(StringUtilsTest, TrimString) {
  struct Case {
    const char* in;
    char c;
    const char* out;
  } cases[] = {
      {"xxabcxx", 'x', "abc"},
      {"xxxx", 'x', ""},
      {"axb", 'x', "axb"},
      {"", 'x', ""},
  };
  // Only leading and trailing runs of c are removed: an all-c string becomes empty and an inner c
  // stays.
  for (const Case& c : cases) {
    std::string s = c.in;
    TrimString(s, c.c);
    EXPECT_EQ(c.out, s) << c.in;
  }

  // Blank, tab, newline, carriage return, each trimmed in turn.
  struct Ws {
    const char* in;
    const char* out;
  } ws[] = {
      {"  value\r\n", "value"},
      {"\t \tkey", " \tkey"},  // blanks are done before the tab uncovers one
      {" \t\n\r", ""},
      {"a\n\r", "a\n"},  // newline goes before carriage return is looked at
      {"\r\n a", "\n a"},
  };
  for (const Ws& c : ws) {
    std::string s = c.in;
    // Each of the four characters is trimmed once, in a fixed order, so a character uncovered by a
    // later pass stays.
    TrimString(s);
    EXPECT_EQ(c.out, s) << c.in;
  }
}

}  // namespace
}  // namespace utility
}  // namespace vantor
