/*
 * URLEncode and URLDecode each make one pass over the C string, using toHex and fromHex for the
 * two digits of an escape. stristr compares through lower, and TrimString removes one character
 * kind per pass.
 */
#include "utility/string_utils.h"

#include <cstring>

namespace vantor {
namespace utility {

namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsKeptInUrl(unsigned char c) { return c != '\0' && std::strchr("=!~*'()&?.-", c) != nullptr; }

}  // namespace

std::string URLEncode(const char* sIn, bool isUrl) {
  std::string out;
  if (sIn == nullptr) return out;
  const size_t n = std::strlen(sIn);
  // Three output bytes per input byte is the most an escape needs, so the string does not grow
  // during the loop.
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(sIn[i]);
    if (c == ' ') {
      out += '+';
    } else if (IsAsciiAlnum(c) || (isUrl && IsKeptInUrl(c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c >> 4 and c & 0x0f are each 0..15, so byte 0xE9 gives "%E9".
      out += static_cast<char>(toHex(c >> 4));
      out += static_cast<char>(toHex(c & 0x0f));
    }
  }
  return out;
}

std::string URLDecode(const char* sIn) {
  std::string out;
  if (sIn == nullptr) return out;
  const size_t n = std::strlen(sIn);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(sIn[i]);
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && n - i > 2) {
      const unsigned char high = fromHex(static_cast<unsigned char>(sIn[i + 1]));
      const unsigned char low = fromHex(static_cast<unsigned char>(sIn[i + 2]));
      out += static_cast<char>(static_cast<unsigned char>(high * 16 + low));
      // Together with the loop's ++i, this skips both digits, so "%41" yields the single byte
      // 0x41.
      i += 2;
    } else {
      // Includes a "%" too close to the end to be an escape: kept literally.
      out += static_cast<char>(c);
    }
  }
  return out;
}

unsigned char toHex(const unsigned char& x) { return x > 9 ? x + 55 : x + 48; }

unsigned char fromHex(const unsigned char& x) {
  if (x >= '0' && x <= '9') return x - '0';
  return static_cast<unsigned char>(x - 55);
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const char* stristr(const char* str1, const char* str2) {
  if (str1 == nullptr || str2 == nullptr) return nullptr;
  if (*str2 == '\0') return str1;
  for (const char* start = str1; *start != '\0'; ++start) {
    const char* a = start;
    const char* b = str2;
    // Each start position compares forward until a mismatch or the end of either text; reaching
    // the end of str2 means a full match at start.
    while (*a != '\0' && *b != '\0' && lower(*a) == lower(*b)) {
      ++a;
      ++b;
    }
    if (*b == '\0') return start;
    if (*a == '\0') return nullptr;  // the rest of str1 is shorter than str2
  }
  return nullptr;
}

void TrimString(std::string& str, char c) {
  // A text made only of c, or an empty one, has no other character and is cleared.
  const size_t first = str.find_first_not_of(c);
  if (first == std::string::npos) {
    str.clear();
    return;
  }
  const size_t last = str.find_last_not_of(c);
  // last is never before first, so the length last - first + 1 is at least 1.
  str = str.substr(first, last - first + 1);
}

void TrimString(std::string& str) {
  TrimString(str, ' ');
  TrimString(str, '\t');
  TrimString(str, '\n');
  TrimString(str, '\r');
}

}  // namespace utility
}  // namespace vantor
