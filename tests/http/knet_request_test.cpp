/*
 * Checks ParseKnetRequest, which turns raw request bytes plus the carrying session's id into a
 * KnetRequest. On success it holds the keyid, the inclusive range and the uid; otherwise it holds
 * one error code with its message and status. The refusal table fixes which check wins when
 * several would fail: the header first, then Sid, then Uid, each ahead of the target and range
 * checks. NoHeader gives status 0, and every other refusal gives 400.
 */
#include "http/knet_request.h"

#include <gtest/gtest.h>

#include <string>

using vantor::http::KnetRequest;
using vantor::http::ParseKnetRequest;
namespace http = vantor::http;

namespace {

// The sid defaults to 77, the session id that every Sid line in these tests is compared against.
KnetRequest Parse(const std::string& text, uint64_t sid = 77) { return ParseKnetRequest(text.data(), text.size(), sid); }

TEST(KnetRequestTest, AcceptsAWellFormedRequest) {
  KnetRequest r = Parse("Get /v/a.mp4 KNET/0.1\r\nRange: bytes=10-19\r\nPeer: 4242\r\nUid: 1001\r\nSid: 77\r\n"
                        "Ver: 1.0.3.22\r\n\r\ntrailing bytes");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status(), 0);
  EXPECT_STREQ(r.message(), "");
  EXPECT_EQ(r.keyid, "/v/a.mp4");
  EXPECT_EQ(r.start, 10u);
  EXPECT_EQ(r.end, 19u);
  EXPECT_EQ(r.uid, 1001u);
  EXPECT_TRUE(r.has_uid);
  // req_sid holds the value of the request's own Sid line, here equal to the session's.
  EXPECT_EQ(r.req_sid, 77u);
}

// Each refusal, with the check that fires first when several would.
TEST(KnetRequestTest, RefusalTable) {
  // has_uid tells whether a Uid was parsed before the refusal; where it is set, uid must be 5. A
  // Uid past 2^64-1 is reported as NoUid with has_uid false.
  struct Case {
    std::string text;
    http::KnetRequestError error;
    const char* message;
    bool has_uid;
  } cases[] = {
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nUid: 5\r\nSid: 77\r\n", http::KnetRequest_NoHeader, "", false},
      {"", http::KnetRequest_NoHeader, "", false},
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nUid: 5\r\n\r\n", http::KnetRequest_NoSid, "sid is not found", true},
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nUid: 5\r\nSid: 78\r\n\r\n", http::KnetRequest_SidMismatch,
       "sid is not not match", true},
      // 2^64 + 77 must not wrap onto the carrying session's id
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nUid: 5\r\nSid: 18446744073709551693\r\n\r\n",
       http::KnetRequest_SidMismatch, "sid is not not match", true},
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nSid: 77\r\n\r\n", http::KnetRequest_NoUid, "uid is not not found",
       false},
      {"Get /a KNET/0.1\r\nRange: bytes=0-9\r\nUid: 18446744073709551621\r\nSid: 77\r\n\r\n",
       http::KnetRequest_NoUid, "uid is not not found", false},
      {"Range: bytes=0-9\r\nUid: 5\r\nSid: 77\r\n\r\n", http::KnetRequest_NoTarget, "target is not found", true},
      {"Get /a KNET/0.1\r\nUid: 5\r\nSid: 77\r\n\r\n", http::KnetRequest_NoRange, "missing range", true},
      {"Get /a KNET/0.1\r\nRange: 0-9\r\nUid: 5\r\nSid: 77\r\n\r\n", http::KnetRequest_NoRange, "missing range", true},
      {"Get /a KNET/0.1\r\nRange: bytes=100\r\nUid: 5\r\nSid: 77\r\n\r\n", http::KnetRequest_RangeReversed,
       "range error", true},
      {"Get /a KNET/0.1\r\nRange: bytes=9-3\r\nUid: 5\r\nSid: 77\r\n\r\n", http::KnetRequest_RangeReversed,
       "range error", true},
      {"Get /a KNET/0.1\r\nRange: bytes=18446744073709551616-18446744073709551625\r\nUid: 5\r\nSid: 77\r\n\r\n",
       http::KnetRequest_RangeOverflow, "range error", true},
      // the Sid check comes before the Uid check, the Uid check before the target
      {"Range: bytes=0-9\r\nSid: 1\r\n\r\n", http::KnetRequest_SidMismatch, "sid is not not match", false},
      {"Range: bytes=9-0\r\nSid: 77\r\n\r\n", http::KnetRequest_NoUid, "uid is not not found", false},
  };
  for (const auto& c : cases) {
    KnetRequest r = Parse(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_STREQ(r.message(), c.message) << c.text;
    // Only a request with no complete header gets status 0; every other refusal answers 400.
    EXPECT_EQ(r.status(), c.error == http::KnetRequest_NoHeader ? 0 : 400) << c.text;
    EXPECT_EQ(r.has_uid, c.has_uid) << c.text;
    if (c.has_uid) {
      EXPECT_EQ(r.uid, 5u) << c.text;
    }
  }
}

TEST(KnetRequestTest, NamesMatchInAnyCaseAndTheRangeBoundsAreInclusive) {
  // Lower-case and upper-case names, a Uid with no space after the colon, and a Sid padded with a
  // tab and a trailing blank all parse. Start equal to end at 2^64-1 is accepted, since both
  // bounds are inclusive.
  KnetRequest r = Parse("get /k KNET/0.1\r\nrange: bytes=18446744073709551615-18446744073709551615\r\n"
                        "uid:9\r\nSID:\t77 \r\n\r\n");
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.keyid, "/k");
  EXPECT_EQ(r.start, 18446744073709551615ULL);
  EXPECT_EQ(r.end, 18446744073709551615ULL);
  EXPECT_EQ(r.uid, 9u);
  // Names are searched in the text before the first NUL: a NUL in the
  // request line hides every later line, and the request is refused.
  static const char kNul[] = "Get /a\0b KNET/0.1\r\nRange: bytes=0-0\r\nUid: 1\r\nSid: 77\r\n\r\n";
  // Subtracting 1 from sizeof drops only the literal's terminator, so the embedded NUL stays
  // inside the length. The header is still found, as GetHttpHeader uses the length, but the Sid
  // search stops at the NUL, giving NoSid.
  EXPECT_EQ(Parse(std::string(kNul, sizeof(kNul) - 1)).error, http::KnetRequest_NoSid);
}

}  // namespace
