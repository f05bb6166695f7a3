/*
 * Implements the fake peer and the helpers beside it. FakeTracker's constructor binds port 0 on
 * loopback and reads the port the kernel chose back with getsockname. Poll accepts connections and
 * reads bytes into buf_, and Split cuts complete frames off the front of buf_ into frames_, which
 * outlives connections. HandLoop alternates the caller's task runner with 5 ms rounds of serving
 * the peer. Its limits are real time, while the static clock moves only in Advance. TempWorkDir
 * remembers the previous directory so Leave can return there before deleting.
 */
#include "testutil/fake_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include "proto/pack.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace test {

std::string FrameOf(int cmd, const google::protobuf::Message& msg) {
  std::string out;
  // A failed Pack is recorded through EXPECT and the test goes on with whatever out holds.
  EXPECT_EQ(0, proto::Pack(cmd, &msg, &out)) << "cmd " << cmd;
  return out;
}

FakeTracker::FakeTracker() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(listen_fd_, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address leaves port 0, so the kernel picks a free port. EXPECT rather than ASSERT,
  // because a constructor cannot return early through ASSERT.
  EXPECT_EQ(0, bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)));
  EXPECT_EQ(0, listen(listen_fd_, 8));
  socklen_t len = sizeof(a);
  EXPECT_EQ(0, getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len));
  port_ = ntohs(a.sin_port);
}

FakeTracker::~FakeTracker() {
  CloseConn();
  StopListening();
}

void FakeTracker::Poll(int wait_ms) {
  // A closed socket's entry (-1) is skipped by poll.
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {conn_fd_, POLLIN, 0}};
  // Timeout or error: nothing is accepted or read.
  if (poll(fds, 2, wait_ms) <= 0) return;
  if (listen_fd_ >= 0 && (fds[0].revents & POLLIN)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      // The previous connection is dropped and buf_ emptied, so an unfinished frame from it is
      // never joined to the new connection's bytes.
      CloseConn();
      conn_fd_ = fd;
      ++accepted_;
      buf_.clear();
    }
  }
  // Only the connection polled above: one accepted just now is read next time.
  if (conn_fd_ >= 0 && conn_fd_ == fds[1].fd && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
    char chunk[65536];
    // MSG_DONTWAIT keeps a POLLHUP or POLLERR wake-up with no data from blocking. A negative n is
    // ignored and the connection kept.
    const ssize_t n = recv(conn_fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      Split();
    } else if (n == 0) {
      CloseConn();
      ++peer_closes_;
    }
  }
}

void FakeTracker::Split() {
  for (;;) {
    size_t h = 0, p = 0, t = 0;
    // Example: buf_ holds one whole frame and half of another. The first pass stores the frame and
    // erases its h + p + t bytes. The second pass reports an incomplete frame, and the half stays
    // for the next recv.
    const int cmd = proto::Unpack(buf_.data(), buf_.size(), &h, &p, &t);
    if (cmd < 0) {
      // Any other negative code fails the test. The bad bytes stay at the front of buf_, so every
      // later read reports them again.
      EXPECT_TRUE(cmd == proto::Errcode_UnpackHeaderNoCompleted || cmd == proto::Errcode_UnpackBodyNoCompleted)
          << "the node sent an invalid frame: " << cmd;
      return;
    }
    frames_.push_back(Frame{cmd, buf_.substr(h, p)});
    buf_.erase(0, h + p + t);
  }
}

std::vector<std::string> FakeTracker::Payloads(int cmd) const {
  std::vector<std::string> out;
  for (const Frame& f : frames_)
    if (f.cmd == cmd) out.push_back(f.payload);
  return out;
}

size_t FakeTracker::Count(int cmd) const {
  size_t n = 0;
  for (const Frame& f : frames_) n += f.cmd == cmd ? 1 : 0;
  return n;
}

void FakeTracker::SendRaw(const std::string& bytes) {
  // The result is discarded and a partial send is not retried. MSG_NOSIGNAL turns a closed peer
  // into an error instead of SIGPIPE.
  if (conn_fd_ >= 0) (void)!send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void FakeTracker::CloseConn() {
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = -1;
}

void FakeTracker::StopListening() {
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

proto::tracker::LoginResponse FakeTracker::LoginAnswer(int errcode, uint64_t uid, const std::string& token) {
  proto::tracker::LoginResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), proto::tracker::TRACKER_CMD_LOGIN_RSP, 1, errcode);
  rsp.set_uid(uid);
  rsp.set_token(token);
  return rsp;
}

// One clock for every HandLoop in the process, starting at 0 until a test sets it.
base::time::tick_t HandLoop::now = 0;

HandLoop::HandLoop(std::function<void()> run_due_tasks, std::function<void(int)> serve_peer, int settle_ms)
    : run_due_tasks_(std::move(run_due_tasks)), serve_peer_(std::move(serve_peer)), settle_ms_(settle_ms) {}

bool HandLoop::Pump(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    run_due_tasks_();
    if (done()) return true;
    serve_peer_(5);
  }
  // One more run after the real-time limit, so a task that became due during the last serve still
  // gets to satisfy done.
  run_due_tasks_();
  return done();
}

void HandLoop::Settle(int ms) {
  // ms <= 0 falls back to settle_ms_.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : settle_ms_);
  while (std::chrono::steady_clock::now() < until) {
    run_due_tasks_();
    serve_peer_(5);
  }
}

void HandLoop::Advance(base::time::tick_t ms) {
  // The clock moves before settling, so tasks due within ms run during the 30 ms that follow.
  now += ms;
  Settle(30);
}

bool TempWorkDir::Enter(const std::string& prefix) {
  // A second Enter first leaves and removes the directory made by the first.
  Leave();
  char cwd[4096];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) return false;
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return false;
  // Stored before chdir, so the Leave on failure still removes the new directory.
  path_ = tmpl;
  old_cwd_ = cwd;
  if (chdir(path_.c_str()) != 0) {
    Leave();
    return false;
  }
  return true;
}

void TempWorkDir::Leave() {
  if (path_.empty()) return;
  (void)!chdir(old_cwd_.c_str());
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace test
}  // namespace vantor
