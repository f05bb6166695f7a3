// FakeTracker: the far end of a framed control-protocol stream, played by a
// test inside its own process. One listening TCP socket on 127.0.0.1 (a port
// the kernel picks), one accepted connection at a time: a new connection
// replaces the old one and starts with an empty buffer. What the node sends is
// split into frames (proto::Unpack) as it arrives; bytes that are no frame
// fail the test. The test answers with frames it packs (FrameOf) or with any
// bytes it likes (SendRaw), and closes the connection or stops listening to
// play a service that goes away. It plays the tracker for the tracker
// sessions and the hotpush service for the hotpush client.
//
// Beside it, what the in-process session tests share: HandLoop, which runs a
// session whose scheduler never runs as a thread against a clock the test
// moves by hand and serves the fake peer between runs; TempWorkDir, the
// working directory the session writes its state file to.
//
// The test owns these objects; only the test's thread calls them (the node's
// network threads only ever reach the sockets), so they take no lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "base/time/timer.h"
#include "proto/tracker.pb.h"

namespace vantor {
namespace test {

// One frame the node sent: its command and its payload (header and tail
// stripped).
struct Frame {
  int cmd;
  std::string payload;
};

// The frame of msg under command cmd; a message that cannot be packed fails
// the test (and gives "").
std::string FrameOf(int cmd, const google::protobuf::Message& msg);

class FakeTracker {
 public:
  // Listens at once; a socket that cannot be made fails the test.
  FakeTracker();
  ~FakeTracker();
  FakeTracker(const FakeTracker&) = delete;
  FakeTracker& operator=(const FakeTracker&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Connections the node closed (not those the test closed).
  int peer_closes() const { return peer_closes_; }
  bool connected() const { return conn_fd_ >= 0; }

  // Waits up to wait_ms for a new connection or bytes on the current one,
  // takes the connection and splits what arrived into frames.
  void Poll(int wait_ms);

  // Every frame received so far, over all connections, in arrival order.
  const std::vector<Frame>& frames() const { return frames_; }
  // Payloads of the frames of one command, in arrival order.
  std::vector<std::string> Payloads(int cmd) const;
  size_t Count(int cmd) const;

  // Sends to the current connection; nothing when there is none.
  void SendRaw(const std::string& bytes);
  // Closes the current connection from this end.
  void CloseConn();
  // Closes the listening socket: later connects are refused.
  void StopListening();

  // The tracker's answer to a login.
  static proto::tracker::LoginResponse LoginAnswer(int errcode, uint64_t uid, const std::string& token);

 private:
  void Split();

  int listen_fd_ = -1;
  int conn_fd_ = -1;
  uint16_t port_ = 0;
  int accepted_ = 0;
  int peer_closes_ = 0;
  std::string buf_;  // bytes of the current connection not yet framed
  std::vector<Frame> frames_;
};

// A base for the fixture of a session test: the session's scheduler is never
// run as a thread; the test runs its due tasks with run_due_tasks against the
// hand-moved clock below, and serves its fake peer with serve_peer(wait_ms)
// in between, so delays are checked to the millisecond while the sockets still
// carry real bytes.
class HandLoop {
 public:
  // The time the scheduler reads: give &HandLoop::Clock to SetClockForTest
  // and set now in SetUp. One per process.
  static base::time::tick_t now;
  static base::time::tick_t Clock() { return now; }

  // settle_ms: how long Settle() runs without an argument.
  HandLoop(std::function<void()> run_due_tasks, std::function<void(int wait_ms)> serve_peer, int settle_ms);

  // Runs the due tasks and serves the peer until done() holds; false when it
  // does not within two seconds of real time.
  bool Pump(const std::function<bool()>& done);
  // Runs and serves for ms of real time (settle_ms when 0) without moving
  // the clock.
  void Settle(int ms = 0);
  // Moves the clock by ms, then settles for 30 ms.
  void Advance(base::time::tick_t ms);

 private:
  std::function<void()> run_due_tasks_;
  std::function<void(int)> serve_peer_;
  int settle_ms_;
};

// A fresh directory below /tmp made the working directory, for a session that
// writes its state file (user.ini) there; left and removed with what it holds
// by Leave or the destructor.
class TempWorkDir {
 public:
  TempWorkDir() = default;
  ~TempWorkDir() { Leave(); }
  TempWorkDir(const TempWorkDir&) = delete;
  TempWorkDir& operator=(const TempWorkDir&) = delete;

  // Makes /tmp/<prefix>XXXXXX and enters it; false when either fails.
  bool Enter(const std::string& prefix);
  // Goes back to the directory Enter left and removes this one. Nothing when
  // not entered.
  void Leave();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_cwd_;
};

}  // namespace test
}  // namespace vantor
