/*
 * Validates one KNET range request in a fixed order and records the first failed check in a
 * KnetRequest, together with the fields read up to that point.
 */
#include "http/knet_request.h"

#include "http/http_helper.h"

namespace vantor {
namespace http {

// Ok and NoHeader fall through to "", matching status() returning 0 for both.
const char* KnetRequest::message() const {
  switch (error) {
    case KnetRequest_NoSid:
      return "sid is not found";
    case KnetRequest_SidMismatch:
      return "sid is not not match";
    case KnetRequest_NoUid:
      return "uid is not not found";
    case KnetRequest_NoTarget:
      return "target is not found";
    case KnetRequest_NoRange:
      return "missing range";
    case KnetRequest_RangeOverflow:
    case KnetRequest_RangeReversed:
      return "range error";
    case KnetRequest_Ok:
    case KnetRequest_NoHeader:
      break;
  }
  return "";
}

KnetRequest ParseKnetRequest(const char* data, size_t len, uint64_t sid) {
  // Starts as NoHeader, so returning at the next line reports an incomplete header.
  KnetRequest req;
  std::string header;
  if (!HttpHelper::GetHttpHeader(data, len, &header)) return req;

  std::string value;
  // Uid is read before the sid checks so that every later refusal can still be addressed to that
  // peer, and a Uid that does not fit 64 bits leaves has_uid false.
  if (HttpHelper::GetHttpPropertyValue(header, "Uid:", &value) &&
      HttpHelper::ParseDecimalChecked(value, &req.uid)) {
    req.has_uid = true;
  }
  if (!HttpHelper::GetHttpPropertyValue(header, "Sid:", &value)) {
    req.error = KnetRequest_NoSid;
    return req;
  }
  // A number too large for a sid cannot name the carrying session.
  if (!HttpHelper::ParseDecimalChecked(value, &req.req_sid) || req.req_sid != sid) {
    req.error = KnetRequest_SidMismatch;
    return req;
  }
  if (!req.has_uid) {
    req.error = KnetRequest_NoUid;
    return req;
  }
  if (!HttpHelper::GetRequestTarget(header, &req.keyid)) {
    req.error = KnetRequest_NoTarget;
    return req;
  }
  const int range = HttpHelper::GetRequestRange(header, &req.start, &req.end);
  if (range == HttpHelper::kRangeMissing) {
    req.error = KnetRequest_NoRange;
    return req;
  }
  if (range == HttpHelper::kRangeOverflow) {
    req.error = KnetRequest_RangeOverflow;
    return req;
  }
  // Catches, for example, "bytes=200-100", and also "bytes=5" without a dash, whose end is 0.
  if (req.start > req.end) {
    req.error = KnetRequest_RangeReversed;
    return req;
  }
  req.error = KnetRequest_Ok;
  return req;
}

}  // namespace http
}  // namespace vantor
