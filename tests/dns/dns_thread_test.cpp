// The resolver thread: submission order, ids, cancellation before and during
// a resolution, refused requests, hosts without IPv4 addresses, the cap of 16
// results and the idle wake-up. The test process gets its own mount namespace
// with its own hosts, nsswitch and resolver files, so every name is answered
// locally (a slow name by a silent resolver on 127.0.0.1 of the test's
// network namespace); nothing is asked of any other machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dns/dns_thread.h"
#include "testutil/log_capture.h"

namespace vantor {
namespace dns {
namespace {

bool g_private_files = false;

bool WriteFile(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  return fclose(f) == 0 && ok;
}

// Runs before any thread exists: a mount namespace of the test process's own
// with the resolver files replaced.
class PrivateResolverFiles : public ::testing::Environment {
 public:
  void SetUp() override {
    char dir_template[] = "/tmp/vantor-dns-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) return;
    dir_ = dir;
    std::string hosts = "127.0.0.1 localhost\n::1 v6only\n";
    for (int i = 1; i <= 20; ++i) hosts += "127.0.1." + std::to_string(i) + " manyhost\n";
    if (!WriteFile(dir_ + "/hosts", hosts) || !WriteFile(dir_ + "/nsswitch.conf", "hosts: files dns\n") ||
        !WriteFile(dir_ + "/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")) {
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) return;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    for (const char* name : {"hosts", "nsswitch.conf", "resolv.conf"}) {
      std::string target = std::string("/etc/") + name;
      if (mount((dir_ + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    }
    g_private_files = true;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      int rc = system(("rm -rf '" + dir_ + "'").c_str());
      (void)rc;
    }
  }

 private:
  std::string dir_;
};

::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new PrivateResolverFiles());

struct Answer {
  int32_t id;
  std::string host;
  int32_t errcode;
  std::vector<std::string> addrs;
};

// Records answers; the callback only copies, as sessions do.
class Answers {
 public:
  static void Callback(void* caller, int32_t id, const std::string& host, int32_t errcode,
                       const std::vector<std::string>& addrs, int32_t) {
    Answers* self = static_cast<Answers*>(caller);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->got_.push_back(Answer{id, host, errcode, addrs});
    self->cv_.notify_all();
  }
  bool WaitCount(size_t n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return got_.size() >= n; });
  }
  std::vector<Answer> Got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

class DnsThreadTest : public ::testing::Test {
 protected:
  void TearDown() override { dns.Join(); }
  test::LogCapture log;
  Answers answers;
  DnsThread dns;  // declared last: joined before the recorders go away
};

TEST_F(DnsThreadTest, AnswersInSubmissionOrderWithConsecutiveIds) {
  ASSERT_TRUE(dns.Run());
  int32_t a = dns.CreateDnsRequest("localhost", &answers, &Answers::Callback);
  int32_t b = dns.CreateDnsRequest("127.0.0.2", &answers, &Answers::Callback);
  ASSERT_GT(a, 0);
  EXPECT_EQ(a + 1, b);
  ASSERT_TRUE(answers.WaitCount(2));
  auto got = answers.Got();
  EXPECT_EQ(a, got[0].id);
  EXPECT_EQ("localhost", got[0].host);
  EXPECT_EQ(0, got[0].errcode);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1"}, got[0].addrs);
  EXPECT_EQ(b, got[1].id);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.2"}, got[1].addrs);
  EXPECT_EQ(1, log.Count("getaddrinfo(localhost)"));
  EXPECT_EQ(1, log.Count("dns host: localhost, rc: 1, elapse: "));
}

TEST_F(DnsThreadTest, RefusedRequestsNeverCallBack) {
  ASSERT_TRUE(dns.Run());
  EXPECT_EQ(-1, dns.CreateDnsRequest("", &answers, &Answers::Callback));
  EXPECT_EQ(-1, dns.CreateDnsRequest("localhost", &answers, nullptr));
  int32_t ok = dns.CreateDnsRequest("localhost", &answers, &Answers::Callback);
  ASSERT_TRUE(answers.WaitCount(1));
  // Cancelling what is already answered, or was never issued, does nothing.
  dns.CancelDnsRequest(ok);
  dns.CancelDnsRequest(-1);
  EXPECT_EQ(0, log.Count("cancel dns request"));
  ASSERT_EQ(1u, answers.Got().size());
  EXPECT_EQ(ok, answers.Got()[0].id);
}

TEST_F(DnsThreadTest, HostsWithoutIPv4AddressAnswerMinusOne) {
  std::vector<std::string> hosts = {"::1"};
  if (g_private_files) hosts.push_back("v6only");
  ASSERT_TRUE(dns.Run());
  for (const auto& h : hosts) dns.CreateDnsRequest(h, &answers, &Answers::Callback);
  ASSERT_TRUE(answers.WaitCount(hosts.size()));
  for (const auto& a : answers.Got()) {
    SCOPED_TRACE(a.host);
    EXPECT_EQ(-1, a.errcode);
    EXPECT_TRUE(a.addrs.empty());
  }
}

TEST_F(DnsThreadTest, AtMostSixteenResultsAreLookedAt) {
  if (!g_private_files) GTEST_SKIP() << "no private mount namespace for the hosts file";
  std::vector<std::string> rs;
  EXPECT_EQ(16, dns.GetHostByName("manyhost", rs));
  ASSERT_EQ(16u, rs.size());
  EXPECT_EQ("127.0.1.1", rs.front());
  EXPECT_EQ("127.0.1.16", rs.back());
}

TEST_F(DnsThreadTest, CancelBeforeTheThreadReachesTheRequest) {
  // Queued before the thread runs, so the cancel surely comes first.
  int32_t a = dns.CreateDnsRequest("localhost", &answers, &Answers::Callback);
  int32_t b = dns.CreateDnsRequest("127.0.0.3", &answers, &Answers::Callback);
  int32_t c = dns.CreateDnsRequest("127.0.0.4", &answers, &Answers::Callback);
  dns.CancelDnsRequest(b);
  EXPECT_EQ(1, log.Count("cancel dns request, host: 127.0.0.3, id: " + std::to_string(b)));
  ASSERT_TRUE(dns.Run());
  ASSERT_TRUE(answers.WaitCount(2));
  auto got = answers.Got();
  EXPECT_EQ(a, got[0].id);
  EXPECT_EQ(c, got[1].id);
  EXPECT_EQ(1, log.Count("dns request is cancel !!! host: 127.0.0.3, id: " + std::to_string(b)));
  EXPECT_EQ(0, log.Count("getaddrinfo(127.0.0.3)"));  // not resolved at all
}

// A resolver on 127.0.0.1:53 that takes queries and never answers, so a
// resolution through it lasts until the resolver's timeout.
class SilentResolver {
 public:
  SilentResolver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~SilentResolver() { close(fd_); }
  bool ok() const { return ok_; }
  bool WaitQuery(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
  }

 private:
  int fd_;
  bool ok_;
};

TEST_F(DnsThreadTest, CancelDuringResolutionSuppressesTheCallback) {
  if (!g_private_files) GTEST_SKIP() << "no private mount namespace for the resolver files";
  SilentResolver resolver;
  if (!resolver.ok()) GTEST_SKIP() << "cannot bind 127.0.0.1:53 here";
  ASSERT_TRUE(dns.Run());
  int32_t slow = dns.CreateDnsRequest("slow.test", &answers, &Answers::Callback);
  int32_t next = dns.CreateDnsRequest("localhost", &answers, &Answers::Callback);
  ASSERT_TRUE(resolver.WaitQuery(5000));  // the resolution is under way
  dns.CancelDnsRequest(slow);
  ASSERT_TRUE(answers.WaitCount(1));
  auto got = answers.Got();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(next, got[0].id);
  EXPECT_EQ(1, log.Count("dns request is cancel !!! host: slow.test, id: " + std::to_string(slow)));
  // It was resolved (and failed) all the same; only the answer was dropped.
  EXPECT_EQ(1, log.Count("getaddrinfo(slow.test) failed !!!"));
}

// A callback that submits a follow-up request: allowed, since the callback
// runs under the resolver's recursive mutex.
struct Chain {
  DnsThread* dns;
  Answers* answers;
  static void First(void* caller, int32_t id, const std::string& host, int32_t errcode,
                    const std::vector<std::string>& addrs, int32_t elapse) {
    Chain* self = static_cast<Chain*>(caller);
    self->dns->CreateDnsRequest("127.0.0.9", self->answers, &Answers::Callback);
    Answers::Callback(self->answers, id, host, errcode, addrs, elapse);
  }
};

TEST_F(DnsThreadTest, CallbackMaySubmitAnotherRequest) {
  Chain chain{&dns, &answers};
  ASSERT_TRUE(dns.Run());
  ASSERT_GT(dns.CreateDnsRequest("localhost", &chain, &Chain::First), 0);
  ASSERT_TRUE(answers.WaitCount(2));
  EXPECT_EQ(std::vector<std::string>{"127.0.0.9"}, answers.Got()[1].addrs);
}

TEST_F(DnsThreadTest, IdleThreadWakesAboutOnceASecond) {
  ASSERT_TRUE(dns.Run());
  auto start = std::chrono::steady_clock::now();
  while (dns.GetIdleWakeups() < 2 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  uint32_t wakeups = dns.GetIdleWakeups();
  EXPECT_GE(wakeups, 2u);
  // It sleeps between looks rather than spinning...
  EXPECT_LE(wakeups, static_cast<uint32_t>(elapsed_ms / 1000 + 1));
  // ...and does nothing when it wakes.
  EXPECT_EQ(0, log.Count("getaddrinfo("));
  // It still answers at once when woken by a request.
  dns.CreateDnsRequest("localhost", &answers, &Answers::Callback);
  EXPECT_TRUE(answers.WaitCount(1));
}

}  // namespace
}  // namespace dns
}  // namespace vantor
