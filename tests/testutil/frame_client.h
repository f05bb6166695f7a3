// FrameClient: one TCP connection of a test to a service that speaks frames
// on a byte stream (the local tracker and hotpush service): it sends frames
// or any bytes, splits what comes back into frames (proto::Unpack) as they
// complete, and says when the service closed the connection or sent bytes
// that are no frame. The test's thread owns and uses it.
#pragma once

#include <stdint.h>

#include <string>

#include <google/protobuf/message.h>

namespace vantor {
namespace test {

class FrameClient {
 public:
  FrameClient() = default;
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // Connects to 127.0.0.1:port; false when it cannot.
  bool Connect(uint16_t port);

  // Sends every byte; false when it could not.
  bool SendRaw(const std::string& bytes);

  // Waits up to timeout_ms for one whole frame: its command with its payload
  // in *payload, 0 when none completed in time, -1 when the service closed
  // the connection, -2 when the bytes are no frame.
  int ReadFrame(std::string* payload, int timeout_ms = 5000);
  // Reads one frame, which must be of command cmd, and parses it into msg.
  // "" on success, else what came instead.
  std::string Read(int cmd, google::protobuf::Message* msg, int timeout_ms = 5000);
  // Sends bytes (a request), then reads as Read does (its answer).
  std::string Ask(const std::string& bytes, int cmd, google::protobuf::Message* msg, int timeout_ms = 5000);
  // Collects bytes until the service closes the connection; false when it
  // has not within timeout_ms.
  bool ReadUntilClosed(int timeout_ms = 5000);
  // Bytes received and not taken as frames.
  const std::string& Buffered() const { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

}  // namespace test
}  // namespace vantor
