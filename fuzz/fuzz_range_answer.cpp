// Fuzz target of the downloading side's range answer: any bytes, cut into
// messages at sizes the input chooses, read by a data channel that asked for
// one range. Whatever arrives, the channel delivers only bytes of that range,
// in order, no more than its length, and ends the range at most once.
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "client/data_channel.h"

namespace {

using vantor::client::DataChannel;

base::time::tick_t Clock() { return 1000; }

class Host : public vantor::client::ISessionHost {
 public:
  bool CreateSession(uint64_t sid, uint64_t) override {
    sid_ = sid;
    return true;
  }
  int WriteSession(uint64_t, const char*, int len) override { return len; }
  int ReadSession(uint64_t sid, char* buf, int len) override {
    if (sid != sid_) return -1;
    if (messages.empty()) return 0;
    std::string m = messages.front();
    if (static_cast<int>(m.size()) > len) return 0;
    messages.pop_front();
    m.copy(buf, m.size());
    return static_cast<int>(m.size());
  }
  void DestroySession(uint64_t sid) override {
    if (sid == sid_) sid_ = 0;
  }
  std::deque<std::string> messages;
  uint64_t sid_ = 0;
};

class Check : public vantor::client::PeerListener {
 public:
  void OnPeerFilesize(DataChannel*, uint64_t) override {}
  void OnPeerDataRecv(DataChannel*, uint64_t offset, const char*, size_t len) override {
    if (offset != kStart + delivered || delivered + len > kEnd - kStart + 1) abort();
    delivered += len;
  }
  void OnPeerComplete(DataChannel*, uint64_t, uint64_t, uint64_t received, int) override {
    if (++ends > 1 || received != kEnd - kStart + 1) abort();
  }
  void OnPeerFailed(DataChannel*, uint64_t, int, uint64_t, uint64_t, uint64_t received, int, int) override {
    if (++ends > 1 || received != delivered) abort();
  }
  static constexpr uint64_t kStart = 1000;
  static constexpr uint64_t kEnd = 5999;
  uint64_t delivered = 0;
  int ends = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Host host;
  Check check;
  DataChannel channel(&check, &host, "/v/a.mp4", 1, 2, "127.0.0.1", 18000, &Clock);
  if (channel.CreateDataSession(Check::kStart, Check::kEnd) < 0) return 0;
  // A leading "=" makes the first message the valid header for this
  // session, so the body paths are reached too.
  size_t at = 0;
  if (size > 0 && data[0] == '=') {
    host.messages.push_back("KNET/0.1 206\r\nSid: " + std::to_string(channel.GetSid()) +
                            "\r\nKeyid: /v/a.mp4\r\nContent-Length: 5000\r\nContent-Range: bytes 1000-5999/9000\r\n\r\n");
    at = 1;
  }
  // Each message: one length byte (x 64), then that many bytes.
  while (at < size) {
    size_t n = static_cast<size_t>(data[at++]) * 64 + 1;
    if (n > size - at) n = size - at;
    host.messages.push_back(std::string(reinterpret_cast<const char*>(data + at), n));
    at += n;
  }
  channel.RecvData();
  channel.RecvData();
  return 0;
}
