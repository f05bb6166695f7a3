/*
 * Exercises the KNET/0.1 text helpers in both directions. A request from BuildRequest is found
 * again by GetHttpHeader, then taken apart by the target, range and property readers, and success
 * and failure responses are read back for status, length and file size. Table tests pin the range
 * parser and the checked decimal reader, above all their refusal of any number past 2^64-1, and
 * check that refused outputs keep the values they had before the call.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/http_helper.h"

using vantor::http::HttpHelper;

TEST(HttpHelperTest, RequestRoundTrip) {
  // The target is built with a blank in it, so the keyid read back below shows where
  // GetRequestTarget stops.
  std::string req = HttpHelper::BuildRequest("/dir/a b.mp4", 100, 199, 7, 8, 9, "1.0.3.22");
  EXPECT_EQ(req,
            "Get /dir/a b.mp4 KNET/0.1\r\nRange: bytes=100-199\r\nPeer: 7\r\nUid: 8\r\nSid: 9\r\nVer: 1.0.3.22\r\n\r\n");
  // Bytes after the blank line must stay out of the header: the header found equals the request
  // exactly, through its final CRLF CRLF.
  std::string body = req + "trailing";
  std::string header;
  ASSERT_TRUE(HttpHelper::GetHttpHeader(body.data(), body.size(), &header));
  EXPECT_EQ(header, req);
  std::string keyid;
  ASSERT_TRUE(HttpHelper::GetRequestTarget(header, &keyid));
  EXPECT_EQ(keyid, "/dir/a");  // cut at its first blank
  uint64_t start = 0, end = 0;
  ASSERT_EQ(HttpHelper::GetRequestRange(header, &start, &end), HttpHelper::kRangeOk);
  EXPECT_EQ(start, 100u);
  EXPECT_EQ(end, 199u);
  std::string sid;
  // The name is passed in lower case with its colon and still matches the "Sid:" line.
  ASSERT_TRUE(HttpHelper::GetHttpPropertyValue(header, "sid:", &sid));  // any case
  EXPECT_EQ(sid, "9");
}

TEST(HttpHelperTest, HeaderNeedsTheEmptyLine) {
  std::string text = "Get /a KNET/0.1\r\nSid: 1\r\n";
  std::string header;
  EXPECT_FALSE(HttpHelper::GetHttpHeader(text.data(), text.size(), &header));
  // a NUL inside the bytes does not end the search
  std::string with_nul("Get /a\0b KNET/0.1\r\n\r\n", 21);
  // The length is passed explicitly, so the header found covers all 21 bytes, the NUL included.
  ASSERT_TRUE(HttpHelper::GetHttpHeader(with_nul.data(), with_nul.size(), &header));
  EXPECT_EQ(header.size(), 21u);
}

TEST(HttpHelperTest, RangeTable) {
  // Worked readings from the table: "bytes=100" gives 100 and 0, "bytes=-9" gives 0 and 9, leading
  // zeros are skipped, and text with no digits reads as 0. "BYTES" in capitals or a missing
  // "bytes=" counts as no range at all.
  const int kOk = HttpHelper::kRangeOk, kMissing = HttpHelper::kRangeMissing, kOverflow = HttpHelper::kRangeOverflow;
  struct Case {
    const char* line;
    int rc;
    uint64_t start, end;
  } cases[] = {
      {"Range: bytes=0-0", kOk, 0, 0},
      {"Range: bytes=100", kOk, 100, 0},
      {"Range: bytes=0", kOk, 0, 0},
      {"range:   bytes=5-18446744073709551615 ", kOk, 5, 18446744073709551615ULL},
      {"Range: bytes=18446744073709551615-18446744073709551615", kOk, 18446744073709551615ULL,
       18446744073709551615ULL},
      {"Range: bytes=00000000000000000000000000018446744073709551615-0007", kOk, 18446744073709551615ULL, 7},
      {"Range: bytes=-", kOk, 0, 0},
      {"Range: bytes=-9", kOk, 0, 9},
      {"Range: bytes=", kOk, 0, 0},
      {"Range: bytes=x-y", kOk, 0, 0},
      // Past 2^64-1, in either number: refused, never wrapped to a small range.
      {"Range: bytes=18446744073709551616-18446744073709551625", kOverflow, 0, 0},
      {"Range: bytes=0-18446744073709551616", kOverflow, 0, 0},
      {"Range: bytes=18446744073709551616", kOverflow, 0, 0},
      {"Range: bytes=0-99999999999999999999999999999999999999999", kOverflow, 0, 0},
      {"Range: bytes=18446744073709551620-5", kOverflow, 0, 0},
      {"Range: BYTES=1-2", kMissing, 0, 0},
      {"Range: 1-2", kMissing, 0, 0},
  };
  for (const auto& c : cases) {
    std::string header = std::string("Get /k KNET/0.1\r\n") + c.line + "\r\n\r\n";
    // Both outputs start at 77, so a refusal that wrote either of them would show up in the check
    // below.
    uint64_t s = 77, e = 77;
    EXPECT_EQ(HttpHelper::GetRequestRange(header, &s, &e), c.rc) << c.line;
    if (c.rc == kOk) {
      EXPECT_EQ(s, c.start) << c.line;
      EXPECT_EQ(e, c.end) << c.line;
    } else {
      EXPECT_EQ(s, 77u) << c.line;  // outputs untouched on a refusal
      EXPECT_EQ(e, 77u) << c.line;
    }
  }
  uint64_t s, e;
  // Without any Range line the result is kMissing. s and e stay uninitialised because only the
  // return code is checked.
  EXPECT_EQ(HttpHelper::GetRequestRange("Get /k KNET/0.1\r\n\r\n", &s, &e), kMissing);
}

// Digits are read up to the first non-digit, and text with no digits gives true and 0. Overflow is
// judged on the value, not on the digit count: 21 digits with a leading zero still fit, while 20
// digits above 18446744073709551615 are refused.
TEST(HttpHelperTest, CheckedDecimalStopsAtTheFirstNonDigitAndRefusesOverflow) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 0},
      {"42abc", true, 42},
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"018446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"18446744073709551620", false, 0},
      {"99999999999999999999", false, 0},
      {"184467440737095516150", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t v = 5;
    EXPECT_EQ(HttpHelper::ParseDecimalChecked(c.text, &v), c.ok) << c.text;
    // On a refusal the output must still hold 5.
    EXPECT_EQ(v, c.ok ? c.value : 5u) << c.text;
  }
}

TEST(HttpHelperTest, ResponsesParse) {
  // Content-Length 10 matches the inclusive range 10-19, and 5000 is the total written after the
  // slash of Content-Range.
  std::string ok = HttpHelper::BuildSuccessHeader(9, 5, "/k", 10, 19, 5000, "1.0.3.57");
  EXPECT_EQ(ok,
            "KNET/0.1 206\r\nSid: 9\r\nUid: 5\r\nKeyid: /k\r\nContent-Length: 10\r\nContent-Range: bytes 10-19/5000\r\n"
            "Ver: 1.0.3.57\r\n\r\n");
  int code = 0;
  ASSERT_TRUE(HttpHelper::GetStatusCode(ok, &code));
  EXPECT_EQ(code, 206);
  EXPECT_TRUE(HttpHelper::IsSuccess(code));
  uint64_t v = 0;
  ASSERT_TRUE(HttpHelper::GetContentLength(ok, &v));
  EXPECT_EQ(v, 10u);
  // The file size is the total after the slash of Content-Range.
  ASSERT_TRUE(HttpHelper::GetFileSize(ok, &v));
  EXPECT_EQ(v, 5000u);

  std::string bad = HttpHelper::BuildFailureHeader(9, 5, 404, "read file failed", "1.0.3.57");
  EXPECT_EQ(bad, "KNET/0.1 404\r\nSid: 9\r\nUid: 5\r\nErrMsg: read file failed\r\nVer: 1.0.3.57\r\n\r\n");
  ASSERT_TRUE(HttpHelper::GetStatusCode(bad, &code));
  EXPECT_EQ(code, 404);
  EXPECT_FALSE(HttpHelper::IsSuccess(code));
  EXPECT_FALSE(HttpHelper::GetContentLength(bad, &v));
  // A Content-Length of 0 is reported as absent.
  EXPECT_FALSE(HttpHelper::GetContentLength("Content-Length: 0\r\n", &v));  // 0 counts as missing
  // A status line is recognised only by the KNET/0.1 token, matched in any case, so an HTTP/1.1
  // line is refused.
  EXPECT_FALSE(HttpHelper::GetStatusCode("HTTP/1.1 200\r\n", &code));
  ASSERT_TRUE(HttpHelper::GetStatusCode("knet/0.1 200\r\n", &code));
  EXPECT_EQ(code, 200);
  std::string msg;
  ASSERT_TRUE(HttpHelper::GetHttpPropertyValue(bad, "ErrMsg:", &msg));
  EXPECT_EQ(msg, "read file failed");
  // A property value counts only when its line ends in CRLF.
  EXPECT_FALSE(HttpHelper::GetHttpPropertyValue("Sid: 5", "Sid:", &msg));  // no line end
}
