// HttpHelper: reading and writing the "KNET/0.1" text headers that start
// every range request and response inside a transport session. Shared by the
// serving side and the downloading side. Static, stateless; any thread.
//
// Request:  "Get <keyid> KNET/0.1", "Range: bytes=<start>-<end>", "Peer: <uid>",
//           "Uid: <uid>", "Sid: <sid>", "Ver: <version>", "" (CR LF each)
// Response: "KNET/0.1 206", "Sid:", "Uid:", "Keyid:", "Content-Length:",
//           "Content-Range: bytes <start>-<end>/<filesize>", "Ver:", "", then the
//           body; or "KNET/0.1 <code>", "Sid:", "Uid:", "ErrMsg:", "Ver:", "".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace http {

class HttpHelper {
 public:
  // The bytes up to and including the first CR LF CR LF; false when absent.
  static bool GetHttpHeader(const char* data, size_t len, std::string* header);
  // Value of name (with its colon, matched ignoring case; first occurrence)
  // up to the next CR LF, trimmed. False when absent or without a line end.
  static bool GetHttpPropertyValue(const std::string& header, const char* name, std::string* value);
  // The keyid of the request line ("GET " matched ignoring case).
  static bool GetRequestTarget(const std::string& header, std::string* keyid);
  // Results of GetRequestRange.
  static constexpr int kRangeOk = 0;
  static constexpr int kRangeMissing = -1;   // no "Range:" line, or no "bytes=" in it
  static constexpr int kRangeOverflow = -2;  // a number does not fit 64 bits
  // "Range:" with "bytes=": start, and end after the first "-" (0 without).
  // A number past 2^64-1 is refused rather than wrapped, so that a huge
  // range is never served as a small one.
  static int GetRequestRange(const std::string& header, uint64_t* start, uint64_t* end);
  // The file size after "/" in "Content-Range:".
  static bool GetFileSize(const std::string& header, uint64_t* filesize);
  // "Content-Length:"; 0 counts as missing.
  static bool GetContentLength(const std::string& header, uint64_t* length);
  // The status code of a response header beginning with "KNET"; false when
  // it does not. Success is 200 or 206.
  static bool GetStatusCode(const std::string& header, int* code);
  static bool IsSuccess(int code) { return code == 200 || code == 206; }
  // Leading decimal digits as unsigned 64-bit; no digits give 0.
  static uint64_t ParseDecimal(const std::string& text);
  // ParseDecimal that reports a value past 2^64-1 (false) instead of
  // wrapping it; *value is untouched then.
  static bool ParseDecimalChecked(const std::string& text, uint64_t* value);

  static std::string BuildRequest(const std::string& keyid, uint64_t start, uint64_t end, uint64_t peer_uid,
                                  uint64_t uid, uint64_t sid, const char* version);
  static std::string BuildSuccessHeader(uint64_t sid, uint64_t uid, const std::string& keyid, uint64_t start,
                                        uint64_t end, uint64_t filesize, const char* version);
  static std::string BuildFailureHeader(uint64_t sid, uint64_t uid, int code, const char* message,
                                        const char* version);
};

}  // namespace http
}  // namespace vantor
