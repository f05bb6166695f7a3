// vantor-fetch-range against serving peers that misbehave: a small fake
// serving peer in this test process answers hellos and speaks the transport
// and the "KNET/0.1" answer, wrong on purpose in one way per case. None of
// them may make the downloading side write a byte that is not the range's.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "http/http_helper.h"
#include "knet/knet.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "testutil/files.h"
#include "testutil/node.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {
namespace {

using http::HttpHelper;
namespace pp = proto::peer;

const uint64_t kFakeUid = 6161;
const u_short kFakePort = 18300;
const char kKeyid[] = "/v/hostile.mp4";

enum class Mode { kWrongRange, kSurplus, kSplitHeader, kNotFound };

// The fake serving peer: one thread owns its socket and drives its
// transport (the only user of knet in this process).
class FakeServingPeer {
 public:
  FakeServingPeer(Mode mode, const std::string& content) : mode_(mode), content_(content), udp_(kFakePort) {
    self_ = this;
    knet_setup(&RawSend, &Notify, nullptr, 0);
    thread_ = std::thread([this] { Loop(); });
  }
  ~FakeServingPeer() {
    stop_ = true;
    thread_.join();
    knet_exit();
    self_ = nullptr;
  }
  bool Bound() const { return udp_.ok(); }
  int Requests() const { return requests_.load(); }

 private:
  static int RawSend(uint64_t, const char* data, int len) {
    const std::string bytes(data, static_cast<size_t>(len));
    return self_->udp_.SendTo(self_->client_ip_, self_->client_port_, bytes) ? len : -1;
  }
  static void Notify(uint64_t sid, int code, const char*, int) {
    if (code == KNET_NOTIFY_NEW) self_->fresh_[sid] = true;  // same thread: knet_recv_raw runs in Loop
  }

  void Loop() {
    char buf[65536];
    Datagram d;
    while (!stop_) {
      for (int wait_ms = 5; udp_.Receive(&d, wait_ms); wait_ms = 0) {
        client_ip_ = d.from_ip;
        client_port_ = d.from_port;
        if (d.cmd == pp::PEER_CMD_HELLO_REQ) {
          pp::HelloRequest req;
          if (!req.ParseFromString(d.payload)) continue;
          pp::HelloResponse rsp;
          proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, req.header().series_no(), 0);
          rsp.set_src_uid(kFakeUid);
          rsp.set_remote_uid(req.header().uid());
          udp_.SendFrame(d.from_port, pp::PEER_CMD_HELLO_RSP, rsp);
        } else if (d.cmd == 0) {
          knet_recv_raw(d.data.data(), static_cast<int>(d.data.size()));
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
  UdpPeer udp_;             // loop thread only, once it runs
  std::string client_ip_;   // loop thread only: where the last datagram came from
  uint16_t client_port_ = 0;
  std::map<uint64_t, bool> fresh_;          // loop thread only
  std::map<uint64_t, std::string> later_;   // loop thread only
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

FakeServingPeer* FakeServingPeer::self_ = nullptr;

struct Case {
  const char* name;
  Mode mode;
  int rc;  // expected exit status of the tool
};

TEST(FetchHostileE2E, NoMisbehavingPeerGetsAWrongByteWritten) {
  const std::string content = RandomBytes(300000, 11);
  const uint64_t start = 1000, end = 100999;
  const std::string want = content.substr(start, end - start + 1);
  for (const Case& c : {Case{"wrong content-range", Mode::kWrongRange, 2}, Case{"bytes past the range", Mode::kSurplus, 0},
                        Case{"header split over two messages", Mode::kSplitHeader, 2},
                        Case{"404", Mode::kNotFound, 2}}) {
    FakeServingPeer peer(c.mode, content);
    ASSERT_TRUE(peer.Bound()) << c.name;
    Process tool;
    const int rc = tool.RunToExit({"--keyid=" + std::string(kKeyid), "--range=1000-100999",
                                   "--peer=" + std::to_string(kFakeUid) + "@127.0.0.1:" + std::to_string(kFakePort),
                                   "--uid=5151", "--out=range.bin", "--timeout=20"},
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
}  // namespace test
}  // namespace vantor
