// vantor-fetch-range against serving peers that misbehave: a small fake
// serving peer in this test process answers hellos and speaks the transport
// and the "KNET/0.1" answer, wrong on purpose in one way per case. None of
// them may make the downloading side write a byte that is not the range's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "http/http_helper.h"
#include "knet/knet.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "server_process.h"
#include "testutil/files.h"

using vantor::e2e::BinaryPath;
using vantor::e2e::Md5Hex;
using vantor::e2e::ServerProcess;
using vantor::http::HttpHelper;
using vantor::test::ReadFile;
namespace pp = vantor::proto::peer;

namespace {

const uint64_t kFakeUid = 6161;
const u_short kFakePort = 18300;
const char kKeyid[] = "/v/hostile.mp4";

enum class Mode { kWrongRange, kSurplus, kSplitHeader, kNotFound };

// The fake serving peer: one thread owns its socket and drives its
// transport (the only user of knet in this process).
class FakeServingPeer {
 public:
  FakeServingPeer(Mode mode, const std::string& content) : mode_(mode), content_(content) {
    self_ = this;
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kFakePort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    knet_setup(&RawSend, &Notify, nullptr, 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeServingPeer() {
    stop_ = true;
    thread_.join();
    knet_exit();
    close(fd_);
    self_ = nullptr;
  }
  bool Bound() const { return bound_; }
  int Requests() const { return requests_.load(); }

 private:
  static int RawSend(uint64_t, const char* data, int len) {
    return static_cast<int>(sendto(self_->fd_, data, static_cast<size_t>(len), 0,
                                   reinterpret_cast<sockaddr*>(&self_->client_), sizeof(self_->client_)));
  }
  static void Notify(uint64_t sid, int code, const char*, int) {
    if (code == KNET_NOTIFY_NEW) self_->fresh_[sid] = true;  // same thread: knet_recv_raw runs in Loop
  }

  void Loop() {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      poll(&p, 1, 5);
      for (;;) {
        sockaddr_in from{};
        socklen_t fl = sizeof(from);
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) break;
        client_ = from;
        size_t hdr = 0, pkt = 0, tail = 0;
        int cmd = vantor::proto::Unpack(buf, static_cast<size_t>(n), &hdr, &pkt, &tail);
        if (cmd == pp::PEER_CMD_HELLO_REQ) {
          pp::HelloRequest req;
          if (!req.ParseFromArray(buf + hdr, static_cast<int>(pkt))) continue;
          pp::HelloResponse rsp;
          vantor::proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, req.header().series_no(), 0);
          rsp.set_src_uid(kFakeUid);
          rsp.set_remote_uid(req.header().uid());
          std::string frame;
          vantor::proto::Pack(pp::PEER_CMD_HELLO_RSP, &rsp, &frame);
          sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        } else if (cmd < 1) {
          knet_recv_raw(buf, static_cast<int>(n));
        }
      }
      for (auto& s : fresh_) {
        if (!s.second) continue;
        int n = knet_read(s.first, buf, sizeof(buf));
        if (n <= 0) continue;
        s.second = false;
        Answer(s.first, std::string(buf, static_cast<size_t>(n)));
      }
      for (auto it = later_.begin(); it != later_.end();) {
        if (knet_waitsnd(it->first) == 0) {
          Write(it->first, it->second);
          it = later_.erase(it);
        } else {
          ++it;
        }
      }
      knet_update_clock();
    }
  }

  void Write(uint64_t sid, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 60000) {
      std::string part = bytes.substr(at, 60000);
      knet_write(sid, part.data(), static_cast<int>(part.size()));
    }
  }

  void Answer(uint64_t sid, const std::string& request) {
    ++requests_;
    uint64_t start = 0, end = 0;
    if (HttpHelper::GetRequestRange(request, &start, &end) != HttpHelper::kRangeOk) return;
    const std::string body = content_.substr(start, end - start + 1);
    const uint64_t size = content_.size();
    switch (mode_) {
      case Mode::kWrongRange: {
        // The bytes one further on, labelled as such.
        std::string h = HttpHelper::BuildSuccessHeader(sid, kFakeUid, kKeyid, start + 1, end + 1, size, "1");
        knet_write(sid, h.data(), static_cast<int>(h.size()));
        Write(sid, content_.substr(start + 1, end - start + 1));
        break;
      }
      case Mode::kSurplus: {
        std::string h = HttpHelper::BuildSuccessHeader(sid, kFakeUid, kKeyid, start, end, size, "1");
        knet_write(sid, h.data(), static_cast<int>(h.size()));
        Write(sid, body + std::string(5000, 'X'));
        break;
      }
      case Mode::kSplitHeader: {
        std::string h = HttpHelper::BuildSuccessHeader(sid, kFakeUid, kKeyid, start, end, size, "1");
        // The rest only once the first part is acknowledged, so that it
        // cannot travel in the same message.
        knet_write(sid, h.data(), 10);
        later_[sid] = h.substr(10) + body;
        break;
      }
      case Mode::kNotFound: {
        std::string h = HttpHelper::BuildFailureHeader(sid, kFakeUid, 404, "no such range", "1");
        knet_write(sid, h.data(), static_cast<int>(h.size()));
        break;
      }
    }
  }

  static FakeServingPeer* self_;
  const Mode mode_;
  const std::string content_;
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in client_{};
  std::map<uint64_t, bool> fresh_;          // loop thread only
  std::map<uint64_t, std::string> later_;   // loop thread only
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

FakeServingPeer* FakeServingPeer::self_ = nullptr;

std::string Field(const std::string& out, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("(^|\n)" + name + ": ([^\n]*)"))) return "";
  return m[2];
}

std::string Content() {
  std::mt19937 gen(11);
  std::string s(300000, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

struct Case {
  const char* name;
  Mode mode;
  int rc;  // expected exit status of the tool
};

TEST(FetchHostileE2E, NoMisbehavingPeerGetsAWrongByteWritten) {
  const std::string content = Content();
  const uint64_t start = 1000, end = 100999;
  const std::string want = content.substr(start, end - start + 1);
  for (const Case& c : {Case{"wrong content-range", Mode::kWrongRange, 2}, Case{"bytes past the range", Mode::kSurplus, 0},
                        Case{"header split over two messages", Mode::kSplitHeader, 2},
                        Case{"404", Mode::kNotFound, 2}}) {
    FakeServingPeer peer(c.mode, content);
    ASSERT_TRUE(peer.Bound()) << c.name;
    ServerProcess tool;
    const int rc = tool.RunToExit({"--keyid=" + std::string(kKeyid), "--range=1000-100999",
                                   "--peer=" + std::to_string(kFakeUid) + "@127.0.0.1:" + std::to_string(kFakePort),
                                   "--uid=5151", "--out=range.bin", "--timeout=20000"},
                                  30000, BinaryPath("tools/fetch_range/vantor-fetch-range"));
    const std::string out = tool.Stdout() + tool.Stderr();
    EXPECT_EQ(c.rc, rc) << c.name << "\n" << out;
    EXPECT_EQ(1, peer.Requests()) << c.name;
    const std::string got = ReadFile(tool.WorkDir() + "/range.bin");
    if (c.rc == 0) {
      EXPECT_TRUE(got == want) << c.name << " got " << got.size() << " bytes";
      EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << c.name;
    } else {
      // A failed range may have written a prefix, never anything else.
      EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << c.name;
      EXPECT_NE(std::string::npos, out.find("result: failed")) << c.name << "\n" << out;
    }
  }
}

}  // namespace
