// libcurl opened at run time: nothing of it is in the process before the first
// Get, the functions it hands out really fetch (from a one-shot HTTP server on
// 127.0.0.1 in the test's namespace), and Release undoes the global set-up.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/curl_library.h"

namespace vantor {
namespace http {
namespace {

size_t Collect(char* data, size_t size, size_t nmemb, void* out) {
  static_cast<std::string*>(out)->append(data, size * nmemb);
  return size * nmemb;
}

TEST(CurlLibraryTest, LoadedOnFirstUseAndFetchesThroughTheResolvedFunctions) {
  // Not linked: before the first Get the process has no libcurl at all.
  EXPECT_FALSE(CurlLibrary::IsLoaded());
  EXPECT_EQ(nullptr, dlopen(CurlLibrary::kLibraryName, RTLD_NOW | RTLD_NOLOAD));

  const CurlApi* api = CurlLibrary::Get();
  ASSERT_NE(nullptr, api);
  EXPECT_TRUE(CurlLibrary::IsLoaded());
  EXPECT_EQ(api, CurlLibrary::Get());
  EXPECT_EQ(0, std::string(api->version()).rfind("libcurl/", 0)) << api->version();

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(listener, 1));
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len));
  std::string request;
  std::thread server([&] {
    int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof(buf));
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    const std::string rsp = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhot content";
    ssize_t w = write(c, rsp.data(), rsp.size());
    (void)w;
    close(c);
  });

  CURL* handle = api->easy_init();
  ASSERT_NE(nullptr, handle);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v/a.mp4";
  std::string body;
  api->easy_setopt(handle, CURLOPT_URL, url.c_str());
  api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect);
  api->easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  api->easy_setopt(handle, CURLOPT_NOPROXY, "*");
  api->easy_setopt(handle, CURLOPT_TIMEOUT, 10L);
  CURLcode rc = api->easy_perform(handle);
  long status = 0;
  api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  api->easy_cleanup(handle);
  server.join();
  close(listener);

  EXPECT_EQ(CURLE_OK, rc) << api->easy_strerror(rc);
  EXPECT_EQ(200, status);
  EXPECT_EQ("hot content", body);
  EXPECT_EQ(0u, request.rfind("GET /v/a.mp4 HTTP/1.1\r\n", 0)) << request;

  CurlLibrary::Release();
  EXPECT_FALSE(CurlLibrary::IsLoaded());
  // Loaded again on the next use.
  EXPECT_NE(nullptr, CurlLibrary::Get());
  CurlLibrary::Release();
}

}  // namespace
}  // namespace http
}  // namespace vantor
