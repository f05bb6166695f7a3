// The nginx origin fixture: each fixed location answers the way the cache's
// fetch tests rely on (status, redirect target, body, length or none, rate).
#include "testutil/nginx.h"

#include <curl/curl.h>

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace vantor {
namespace test {
namespace {

// What one GET returned. status stays 0 when no response arrived, and rc holds curl's result.
struct Answer {
  long status = 0;
  std::string body;
  std::string headers;  // lower-cased
  std::string location;
  double seconds = 0;
  CURLcode rc = CURLE_OK;
};

// The curl write callback for both body and headers. Returning the full size tells curl that every
// byte was taken.
size_t Collect(char* p, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// One GET without following redirects.
Answer Get(const std::string& url, long timeout_ms = 10000) {
  Answer a;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // NOSIGNAL keeps curl's timeouts from using signals in the test's thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  auto t0 = std::chrono::steady_clock::now();
  a.rc = curl_easy_perform(c);
  a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Redirects are not followed (curl's default), so the 302 itself is measured and its target is
  // read without being fetched.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  char* loc = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) a.location = loc;
  curl_easy_cleanup(c);
  // Headers are lower-cased so the checks match whatever case nginx uses for header names.
  for (auto& ch : a.headers) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return a;
}

class NginxOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(origin_.Start(), "");
    // 200000 bytes from seed 7. The size check also catches a failed write, because
    // PutGeneratedFile returns "" in that case.
    content_ = origin_.PutGeneratedFile("v/clip.mp4", 200000, 7);
    ASSERT_EQ(content_.size(), 200000u);
  }
  NginxOrigin origin_;
  std::string content_;
};

TEST_F(NginxOriginTest, FilesAreServedWithTheirLengthAndCounted) {
  Answer a = Get(origin_.Url("/files/v/clip.mp4"));
  ASSERT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(Md5Hex(a.body), Md5Hex(content_));
  EXPECT_NE(a.headers.find("content-length: 200000"), std::string::npos) << a.headers;
  // Start's probe asked for /missing, so this path's count begins at 0 and rises by one per GET.
  EXPECT_EQ(origin_.RequestCount("/files/v/clip.mp4"), 1);
  Get(origin_.Url("/files/v/clip.mp4"));
  EXPECT_EQ(origin_.RequestCount("/files/v/clip.mp4"), 2);
  EXPECT_EQ(origin_.RequestCount("/files/v/other.mp4"), 0);
}

TEST_F(NginxOriginTest, FixedLocations) {
  Answer missing = Get(origin_.Url("/missing"));
  EXPECT_EQ(missing.status, 404);
  // A path under /files/ with no file behind it gets nginx's own 404.
  Answer unknown = Get(origin_.Url("/files/v/none.mp4"));
  EXPECT_EQ(unknown.status, 404);

  Answer redirect = Get(origin_.Url("/redirect/v/clip.mp4"));
  EXPECT_EQ(redirect.status, 302);
  EXPECT_EQ(redirect.location, origin_.Url("/files/v/clip.mp4"));

  Answer to_file = Get(origin_.Url("/redirect-file"));
  EXPECT_EQ(to_file.status, 302);
  // Read from the raw headers rather than from location.
  EXPECT_NE(to_file.headers.find("location: file:///etc/passwd"), std::string::npos) << to_file.headers;
}

TEST_F(NginxOriginTest, ChunkedHasNoLengthAndTheSameBytes) {
  Answer a = Get(origin_.Url("/chunked/v/clip.mp4"));
  ASSERT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  // Content-Length must be absent and the chunked encoding present, which shows the sub_filter
  // location dropped the length.
  EXPECT_EQ(a.headers.find("content-length"), std::string::npos) << a.headers;
  EXPECT_NE(a.headers.find("transfer-encoding: chunked"), std::string::npos) << a.headers;
  EXPECT_EQ(Md5Hex(a.body), Md5Hex(content_));
}

TEST_F(NginxOriginTest, SlowIsLimitedToAboutOneKiBPerSecond) {
  // 200000 bytes at 1 KiB/s would take over three minutes: a 2 s transfer
  // timeout ends it with only a few KiB received.
  Answer a = Get(origin_.Url("/slow/v/clip.mp4"), 2000);
  // The transfer times out but the status is 200 and the length is full: the headers arrived and
  // the body did not.
  EXPECT_EQ(a.rc, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("content-length: 200000"), std::string::npos) << a.headers;
  EXPECT_GT(a.body.size(), 0u);
  // About 2 KiB arrive in 2 s at 1 KiB/s, so 20000 bytes would mean the rate limit is not in
  // force.
  EXPECT_LT(a.body.size(), 20000u);
}

TEST_F(NginxOriginTest, PacedServesTheWholeFileWithItsLength) {
  // 200000 bytes at 2 MiB/s take about a tenth of a second, well inside the default 10 s timeout.
  Answer a = Get(origin_.Url("/paced/v/clip.mp4"));
  ASSERT_EQ(a.rc, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.headers.find("content-length: 200000"), std::string::npos) << a.headers;
  EXPECT_EQ(Md5Hex(a.body), Md5Hex(content_));
}

TEST(NginxOriginStop, StopEndsTheProcessAndAGivenPortIsUsed) {
  NginxOrigin first;
  ASSERT_EQ(first.Start(), "");
  uint16_t port = first.Port();
  pid_t pid = first.Pid();
  first.Stop();
  EXPECT_FALSE(first.Running());
  // kill with signal 0 only checks that the pid exists, so a nonzero result means the process is
  // gone.
  EXPECT_NE(kill(pid, 0), 0);
  NginxOrigin second;
  // Starting on the same port shows the stopped nginx released it.
  ASSERT_EQ(second.Start(port), "");
  EXPECT_EQ(second.Port(), port);
  EXPECT_EQ(Get(second.Url("/missing")).status, 404);
}

}  // namespace
}  // namespace test
}  // namespace vantor
