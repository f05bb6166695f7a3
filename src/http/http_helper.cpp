/*
 * Parses and builds the KNET/0.1 text headers with plain string searches and no state.
 * GetHttpHeader cuts the header from raw bytes, GetHttpPropertyValue extracts one trimmed line
 * value, and the typed getters for the target, range, sizes and status build on those two.
 * ParseDecimal wraps silently, while ParseDecimalChecked refuses a value that does not fit, and
 * only the range and request checks use the checked form. The Build functions write the same line
 * layout that the getters read.
 */
#include "http/http_helper.h"

#include <string.h>

#include "utility/string_utils.h"

namespace vantor {
namespace http {

bool HttpHelper::GetHttpHeader(const char* data, size_t len, std::string* header) {
  if (data == nullptr) return false;
  static const char kEnd[] = "\r\n\r\n";
  // memmem searches exactly len bytes, so data need not be NUL terminated and may contain zeros.
  const void* found = memmem(data, len, kEnd, 4);
  if (found == nullptr) return false;
  // For "A\r\n\r\nB" the match is at offset 1, so n = 5 and the header keeps its terminating CR LF
  // CR LF.
  size_t n = static_cast<size_t>(static_cast<const char*>(found) - data) + 4;
  header->assign(data, n);
  return true;
}

bool HttpHelper::GetHttpPropertyValue(const std::string& header, const char* name, std::string* value) {
  // The first case-insensitive occurrence anywhere in the header wins, even inside another line.
  const char* at = utility::stristr(header.c_str(), name);
  if (at == nullptr) return false;
  // For "Uid: 42\r\n" the raw value is " 42", which TrimString turns into "42".
  size_t from = static_cast<size_t>(at - header.c_str()) + strlen(name);
  size_t eol = header.find("\r\n", from);
  if (eol == std::string::npos) return false;
  *value = header.substr(from, eol - from);
  utility::TrimString(*value);
  return true;
}

uint64_t HttpHelper::ParseDecimal(const std::string& text) {
  uint64_t v = 0;
  for (char c : text) {
    // Stops at the first non-digit: "12ab" gives 12, while "" or a leading blank gives 0.
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

bool HttpHelper::ParseDecimalChecked(const std::string& text, uint64_t* value) {
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Near the limit, v = 1844674407370955161 accepts digit 5 (18446744073709551615) but refuses
    // digit 6.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool HttpHelper::GetRequestTarget(const std::string& header, std::string* keyid) {
  std::string value;
  if (!GetHttpPropertyValue(header, "GET ", &value)) return false;
  // The value after "GET " is "<keyid> KNET/0.1", so it is cut at the first blank.
  size_t blank = value.find(' ');
  *keyid = blank == std::string::npos ? value : value.substr(0, blank);
  return true;
}

int HttpHelper::GetRequestRange(const std::string& header, uint64_t* start, uint64_t* end) {
  std::string value;
  if (!GetHttpPropertyValue(header, "Range:", &value)) return kRangeMissing;
  size_t bytes = value.find("bytes=");
  if (bytes == std::string::npos) return kRangeMissing;
  uint64_t first = 0, last = 0;
  // Skips the six characters of "bytes=", so "bytes=100-199" gives first = 100.
  if (!ParseDecimalChecked(value.substr(bytes + 6), &first)) return kRangeOverflow;
  size_t dash = value.find('-');
  // last is read after the first '-'; with no dash it stays 0, so only a start of 0 then passes a
  // start <= end check.
  if (dash != std::string::npos && !ParseDecimalChecked(value.substr(dash + 1), &last)) return kRangeOverflow;
  *start = first;
  *end = last;
  return kRangeOk;
}

bool HttpHelper::GetFileSize(const std::string& header, uint64_t* filesize) {
  std::string value;
  if (!GetHttpPropertyValue(header, "Content-Range:", &value)) return false;
  // "bytes 0-99/1000" gives 1000.
  size_t slash = value.find('/');
  if (slash == std::string::npos) return false;
  *filesize = ParseDecimal(value.substr(slash + 1));
  return true;
}

bool HttpHelper::GetContentLength(const std::string& header, uint64_t* length) {
  std::string value;
  if (!GetHttpPropertyValue(header, "Content-Length:", &value)) return false;
  *length = ParseDecimal(value);
  // A parsed 0, including a value with no leading digits, is reported as absent.
  return *length != 0;
}

bool HttpHelper::GetStatusCode(const std::string& header, int* code) {
  // Only headers beginning with "KNET" qualify; the code is the digits after the first blank, so
  // "KNET/0.1 206" gives 206.
  if (header.size() < 4 || strncasecmp(header.c_str(), "KNET", 4) != 0) return false;
  size_t blank = header.find(' ');
  if (blank == std::string::npos) return false;
  *code = static_cast<int>(ParseDecimal(header.substr(blank + 1)));
  return true;
}

std::string HttpHelper::BuildRequest(const std::string& keyid, uint64_t start, uint64_t end, uint64_t peer_uid,
                                     uint64_t uid, uint64_t sid, const char* version) {
  // The request line starts with "Get", which GetRequestTarget still finds because it matches "GET
  // " ignoring case.
  return "Get " + keyid + " KNET/0.1\r\nRange: bytes=" + std::to_string(start) + "-" + std::to_string(end) +
         "\r\nPeer: " + std::to_string(peer_uid) + "\r\nUid: " + std::to_string(uid) + "\r\nSid: " +
         std::to_string(sid) + "\r\nVer: " + version + "\r\n\r\n";
}

std::string HttpHelper::BuildSuccessHeader(uint64_t sid, uint64_t uid, const std::string& keyid, uint64_t start,
                                           uint64_t end, uint64_t filesize, const char* version) {
  // The range is inclusive, so bytes 0-99 give Content-Length 100.
  return "KNET/0.1 206\r\nSid: " + std::to_string(sid) + "\r\nUid: " + std::to_string(uid) + "\r\nKeyid: " + keyid +
         "\r\nContent-Length: " + std::to_string(end - start + 1) + "\r\nContent-Range: bytes " +
         std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(filesize) + "\r\nVer: " + version +
         "\r\n\r\n";
}

std::string HttpHelper::BuildFailureHeader(uint64_t sid, uint64_t uid, int code, const char* message,
                                           const char* version) {
  return "KNET/0.1 " + std::to_string(code) + "\r\nSid: " + std::to_string(sid) + "\r\nUid: " + std::to_string(uid) +
         "\r\nErrMsg: " + message + "\r\nVer: " + version + "\r\n\r\n";
}

}  // namespace http
}  // namespace vantor
