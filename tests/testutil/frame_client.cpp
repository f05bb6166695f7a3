/*
 * A blocking client for the framed protocol on a loopback TCP port. buf_ keeps unread bytes across
 * calls, so a frame split over several reads, or several frames in one read, come out one per
 * ReadFrame. Read and Ask build on ReadFrame and report failures as text, "" meaning success.
 * ReadUntilClosed reads and buffers until the peer closes the stream or the time runs out.
 */
#include "testutil/frame_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "proto/pack.h"

namespace vantor {
namespace test {

FrameClient::~FrameClient() {
  if (fd_ >= 0) close(fd_);
}

bool FrameClient::Connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

bool FrameClient::SendRaw(const std::string& bytes) {
  // True only when every byte goes out in this one call. A partial send gives false, and so does a
  // socket that never opened.
  return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

int FrameClient::ReadFrame(std::string* payload, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    size_t hdr = 0, pkt = 0, tail = 0;
    const int rc = proto::Unpack(buf_.data(), buf_.size(), &hdr, &pkt, &tail);
    // A frame already in buf_ is returned before the deadline is looked at, so it comes back even
    // with timeout_ms 0.
    if (rc > 0) {
      *payload = buf_.substr(hdr, pkt);
      buf_.erase(0, hdr + pkt + tail);
      return rc;
    }
    // Results are: the frame's command when positive, 0 on timeout, -1 when the peer closed or
    // recv failed, and -2 for bytes that are no frame.
    if (rc != proto::Errcode_UnpackHeaderNoCompleted && rc != proto::Errcode_UnpackBodyNoCompleted) return -2;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd_, POLLIN, 0};
    // After a timeout or an interrupted poll, control returns to the top, where the recomputed
    // time left ends the call with 0.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return -1;
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::string FrameClient::Read(int cmd, google::protobuf::Message* msg, int timeout_ms) {
  std::string payload;
  const int got = ReadFrame(&payload, timeout_ms);
  // Error codes show up as got, e.g. "expected cmd 5, got 0" means nothing arrived in time.
  if (got != cmd) return "expected cmd " + std::to_string(cmd) + ", got " + std::to_string(got);
  if (!msg->ParseFromString(payload)) return "payload of " + std::to_string(cmd) + " unparsable";
  return "";
}

std::string FrameClient::Ask(const std::string& bytes, int cmd, google::protobuf::Message* msg, int timeout_ms) {
  if (!SendRaw(bytes)) return "could not send " + std::to_string(bytes.size()) + " bytes";
  return Read(cmd, msg, timeout_ms);
}

bool FrameClient::ReadUntilClosed(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char chunk[4096];
    const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    // A close or a recv error both count as closed. Bytes read before that stay in buf_ for
    // ReadFrame.
    if (n <= 0) return true;
    buf_.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace test
}  // namespace vantor
