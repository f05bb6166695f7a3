// Text helpers shared by the components: URL escaping for the HTTP fetcher and
// the hotpush client, hexadecimal digits, and the case-insensitive search and
// trimming used to read "KNET/0.1" text headers. Stateless free functions; any
// thread may call them. Pointer arguments stay owned by the caller.
#pragma once

#include <string>

namespace vantor {
namespace utility {

// A blank becomes "+", ASCII letters and digits stay, and with isUrl the
// characters of "=!~*'()&?.-" stay too; every other byte becomes "%XX" with
// upper-case digits. Null or empty input gives "".
std::string URLEncode(const char* sIn, bool isUrl);

// "+" becomes a blank and "%" with the two characters after it becomes the byte
// they spell (digits 0-9 and A-F, as URLEncode writes them); other bytes stay.
// A "%" with fewer than two characters left is kept as it is, together with
// what follows it. Null or empty input gives "".
std::string URLDecode(const char* sIn);

// 0..9 -> '0'..'9', 10..15 -> 'A'..'F'.
unsigned char toHex(const unsigned char& x);
// Inverse of toHex for '0'..'9' and 'A'..'F'. Any other character c gives
// c - 55 (so lower-case letters do not decode to their values).
unsigned char fromHex(const unsigned char& x);

// First occurrence of str2 in str1, ASCII letters compared without regard to
// case; str1 when str2 is empty; null when absent or when either is null.
const char* stristr(const char* str1, const char* str2);
// Upper-case ASCII letters to lower case; every other character unchanged.
char lower(char c);

// Removes every leading and trailing c; a text made only of c becomes empty.
void TrimString(std::string& str, char c);
// TrimString with blank, then tab, then newline, then carriage return.
void TrimString(std::string& str);

}  // namespace utility
}  // namespace vantor
