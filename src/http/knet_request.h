// KnetRequest: the checks the serving side makes on one "KNET/0.1" range
// request read from a transport session, as one pure function, so that the
// rules live in one place that can be unit-tested and fuzzed. It reads only
// the bytes it is given and touches no state; any thread.
//
// The checks run in this order and stop at the first failure: a complete
// header (without one there is no answer at all), "Sid:" present and equal to
// the carrying session, "Uid:" present, a request line with a target, a
// "Range:" with "bytes=" and numbers that fit 64 bits, start <= end. Every
// refusal is a 400 with the text the client sees in its "ErrMsg:" line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace http {

// Which check refused a request; the caller logs each in its own words.
enum KnetRequestError {
  KnetRequest_Ok = 0,
  KnetRequest_NoHeader,       // no CR LF CR LF: not a request yet, no answer
  KnetRequest_NoSid,
  KnetRequest_SidMismatch,    // also a "Sid:" number past 2^64-1
  KnetRequest_NoUid,          // also a "Uid:" number past 2^64-1
  KnetRequest_NoTarget,
  KnetRequest_NoRange,
  KnetRequest_RangeOverflow,  // a range number past 2^64-1
  KnetRequest_RangeReversed,  // start > end
};

struct KnetRequest {
  KnetRequestError error = KnetRequest_NoHeader;
  // The usable "Uid:" value, known as soon as the header is, even when a later
  // check refuses the request: the refusal can then be sent to that peer.
  bool has_uid = false;
  uint64_t uid = 0;
  uint64_t req_sid = 0;  // the "Sid:" value as read (0 when absent or too large)
  std::string keyid;
  uint64_t start = 0;
  uint64_t end = 0;

  bool ok() const { return error == KnetRequest_Ok; }
  // 400 for every refusal, 0 for an accepted request or one without a header.
  int status() const { return error == KnetRequest_Ok || error == KnetRequest_NoHeader ? 0 : 400; }
  // The "ErrMsg:" text of the refusal; "" when there is none.
  const char* message() const;
};

// Checks the request in data[0, len) that arrived on session sid.
KnetRequest ParseKnetRequest(const char* data, size_t len, uint64_t sid);

}  // namespace http
}  // namespace vantor
