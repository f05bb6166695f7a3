#include "testutil/hostile_peer.h"

#include <assert.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "http/http_helper.h"
#include "knet/knet.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {

namespace {

using http::HttpHelper;
namespace pp = proto::peer;

// A transport segment's header: 28 bytes, every field little-endian.
//   offset  width  field
//        0      8  sid
//        8      1  cmd   (83: window probe, WASK)
//        9      1  frg   (0)
//       10      2  wnd   sender's free receive window, in segments
//       12      4  ts    sender's clock
//       16      4  sn
//       20      4  una   sender's next expected sequence number
//       24      4  len   payload bytes that follow (none for a probe)
const size_t kSegmentHeader = 28;
const uint8_t kCmdWindowProbe = 83;
const uint16_t kProbeWindow = 128;

const size_t kSlowFirstBytes = 1000;
const size_t kSlowSegment = 1024;  // below the transport's 1372-byte segment payload: one segment
const uint64_t kSlowIntervalMs = 2900;   // under the transport's 3000 ms idle timeout
const uint64_t kProbeIntervalMs = 1000;  // a third of it
const size_t kSurplusBytes = 5000;
const size_t kWriteChunk = 60000;
const int kFeedBelowSegments = 256;  // feed more body while fewer segments than this wait
const size_t kFeedChunk = 65536;
const int kReadBufferSize = 65536;

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void PutLe(std::string* out, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetLe(const std::string& in, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

}  // namespace

// One transport session a downloader opened with one identity.
struct HostilePeer::Session {
  size_t who = 0;  // index of the identity whose socket its first datagram came in on
  std::string ip;  // where its datagrams come from and go back to
  uint16_t port = 0;
  bool answered = false;
  std::string rest;  // bytes still to write after the answer's first ones
  size_t rest_at = 0;
  bool rest_after_ack = false;   // write rest only once everything before it is acknowledged
  bool close_after_ack = false;  // destroy once everything written is acknowledged
  uint64_t next_ms = 0;          // slow: the next segment of body; silent: the next probe
  bool gone = false;             // destroyed; forgotten after this turn
};

HostilePeer* HostilePeer::self_ = nullptr;

HostilePeer::HostilePeer(const std::string& keyid, const std::string& content, const std::vector<Identity>& identities)
    : keyid_(keyid),
      content_(content),
      identities_(identities),
      read_buf_(kReadBufferSize),
      requests_(identities.size(), 0),
      hellos_(identities.size(), 0) {
  assert(self_ == nullptr);  // knet is one per process
  self_ = this;
  bound_ = !identities_.empty();
  for (Identity& id : identities_) {
    sockets_.emplace_back(new UdpPeer(id.port));
    bound_ = bound_ && sockets_.back()->ok();
    id.port = sockets_.back()->port();
  }
  knet_setup(&RawSend, &Notify, nullptr, 0);
  thread_ = std::thread([this] { Loop(); });
}

HostilePeer::~HostilePeer() {
  stop_ = true;
  thread_.join();
  knet_exit();
  self_ = nullptr;
}

uint16_t HostilePeer::Port(uint64_t uid) const {
  for (const Identity& id : identities_) {
    if (id.uid == uid) return id.port;
  }
  return 0;
}

std::string HostilePeer::PeerArg(uint64_t uid) const {
  return std::to_string(uid) + "@127.0.0.1:" + std::to_string(Port(uid));
}

int HostilePeer::Requests(uint64_t uid) const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  for (size_t i = 0; i < identities_.size(); ++i) {
    if (identities_[i].uid == uid) return requests_[i];
  }
  return 0;
}

int HostilePeer::Hellos(uint64_t uid) const {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  for (size_t i = 0; i < identities_.size(); ++i) {
    if (identities_[i].uid == uid) return hellos_[i];
  }
  return 0;
}

const char* HostilePeer::ModeName(Mode mode) {
  switch (mode) {
    case kWrongRange: return "wrong content-range";
    case kSurplus: return "bytes past the range";
    case kSplitHeader: return "header split over two messages";
    case kNotFound: return "404";
    case kSlowAfterHeader: return "slow after the header";
    case kHeaderOnlyClose: return "header only, then closed";
    case kSilentAfterHeader: return "silent after the header";
    case kHonest: return "honest";
  }
  return "?";
}

void HostilePeer::Count(size_t who, bool request) {
  std::lock_guard<std::mutex> lock(counts_mutex_);
  ++(request ? requests_ : hellos_)[who];
}

int HostilePeer::RawSend(uint64_t sid, const char* data, int len) {
  auto it = self_->sessions_.find(sid);
  if (it == self_->sessions_.end()) return -1;
  const Session& s = *it->second;
  return self_->sockets_[s.who]->SendTo(s.ip, s.port, std::string(data, static_cast<size_t>(len))) ? len : -1;
}

void HostilePeer::Notify(uint64_t sid, int code, const char*, int) {
  // Inside knet_recv_raw or the update, both on the loop thread; the session
  // is destroyed on the loop's next turn, outside the module.
  if (code == KNET_NOTIFY_CLOSE) self_->closed_.push_back(sid);
}

void HostilePeer::Loop() {
  while (!stop_) {
    bool busy = false;
    for (size_t who = 0; who < sockets_.size(); ++who) {
      Datagram d;
      while (sockets_[who]->Receive(&d, 0)) {
        busy = true;
        OnDatagram(who, d.data, d.from_ip, d.from_port, d.cmd, d.payload);
      }
    }
    const uint64_t now = NowMs();
    for (auto& entry : sessions_) Serve(entry.first, entry.second.get(), now);
    knet_update_clock();
    for (uint64_t sid : closed_) {
      auto it = sessions_.find(sid);
      if (it == sessions_.end() || it->second->gone) continue;
      knet_destroy(sid);  // its datagrams still go out through the session's socket
      it->second->gone = true;
    }
    closed_.clear();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (!it->second->gone) {
        ++it;
        continue;
      }
      destroyed_.insert(it->first);
      it = sessions_.erase(it);
    }
    if (!busy) usleep(1000);
  }
}

void HostilePeer::OnDatagram(size_t who, const std::string& data, const std::string& ip, uint16_t port, int cmd,
                             const std::string& payload) {
  if (cmd == pp::PEER_CMD_HELLO_REQ) {
    pp::HelloRequest req;
    if (!req.ParseFromString(payload)) return;
    Count(who, false);
    pp::HelloResponse rsp;
    proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, req.header().series_no(), 0);
    rsp.set_src_uid(identities_[who].uid);
    rsp.set_remote_uid(req.header().uid());
    std::string frame;
    if (proto::Pack(pp::PEER_CMD_HELLO_RSP, &rsp, &frame) == 0) sockets_[who]->SendTo(ip, port, frame);
    return;
  }
  if (cmd != 0 || data.size() < kSegmentHeader) return;  // keepalives and the like need no answer
  const uint64_t sid = GetLe(data, 8);
  if (destroyed_.count(sid) != 0) return;
  std::unique_ptr<Session>& s = sessions_[sid];
  if (!s) {
    s.reset(new Session);
    s->who = who;
    s->ip = ip;
    s->port = port;
  }
  knet_recv_raw(data.data(), static_cast<int>(data.size()));
}

void HostilePeer::Serve(uint64_t sid, Session* s, uint64_t now_ms) {
  if (s->gone) return;
  if (!s->answered) {
    const int n = knet_read(sid, read_buf_.data(), static_cast<int>(read_buf_.size()));
    if (n <= 0) return;
    s->answered = true;
    Answer(sid, s, std::string(read_buf_.data(), static_cast<size_t>(n)), now_ms);
  }
  const Mode mode = identities_[s->who].mode;
  if (s->rest_at < s->rest.size()) {
    if (s->rest_after_ack) {
      if (knet_waitsnd(sid) == 0) {
        Write(sid, s->rest.substr(s->rest_at));
        s->rest_at = s->rest.size();
      }
    } else if (mode == kSlowAfterHeader) {
      if (now_ms >= s->next_ms) {
        const size_t n = std::min(kSlowSegment, s->rest.size() - s->rest_at);
        knet_write(sid, s->rest.data() + s->rest_at, static_cast<int>(n));
        s->rest_at += n;
        s->next_ms = now_ms + kSlowIntervalMs;
      }
    } else if (knet_waitsnd(sid) >= 0 && knet_waitsnd(sid) < kFeedBelowSegments) {
      const size_t n = std::min(kFeedChunk, s->rest.size() - s->rest_at);
      Write(sid, s->rest.substr(s->rest_at, n));
      s->rest_at += n;
    }
  }
  if (mode == kSilentAfterHeader && now_ms >= s->next_ms) {
    SendProbe(sid, *s);
    s->next_ms = now_ms + kProbeIntervalMs;
  }
  if (s->close_after_ack && knet_waitsnd(sid) == 0) {
    knet_destroy(sid);  // the FIN
    s->gone = true;
  }
}

void HostilePeer::Answer(uint64_t sid, Session* s, const std::string& request, uint64_t now_ms) {
  const Identity& id = identities_[s->who];
  Count(s->who, true);
  uint64_t start = 0, end = 0;
  if (HttpHelper::GetRequestRange(request, &start, &end) != HttpHelper::kRangeOk) return;
  const uint64_t size = content_.size();
  if (start >= size) {
    const std::string h = HttpHelper::BuildFailureHeader(sid, id.uid, 416, "range past the end", "1");
    Write(sid, h);
    return;
  }
  end = std::min(end, size - 1);
  const std::string body = content_.substr(start, end - start + 1);
  const std::string header = HttpHelper::BuildSuccessHeader(sid, id.uid, keyid_, start, end, size, "1");
  switch (id.mode) {
    case kWrongRange:
      Write(sid, HttpHelper::BuildSuccessHeader(sid, id.uid, keyid_, start + 1, end + 1, size, "1"));
      s->rest = content_.substr(start + 1, end - start + 1);
      break;
    case kSurplus:
      Write(sid, header);
      s->rest = body + std::string(kSurplusBytes, 'X');
      break;
    case kSplitHeader:
      // The rest only once the first part is acknowledged, so that it
      // cannot travel in the same message.
      knet_write(sid, header.data(), 10);
      s->rest = header.substr(10) + body;
      s->rest_after_ack = true;
      break;
    case kNotFound:
      Write(sid, HttpHelper::BuildFailureHeader(sid, id.uid, 404, "no such range", "1"));
      break;
    case kSlowAfterHeader:
      Write(sid, header + body.substr(0, kSlowFirstBytes));
      s->rest = body.size() > kSlowFirstBytes ? body.substr(kSlowFirstBytes) : std::string();
      s->next_ms = now_ms + kSlowIntervalMs;
      break;
    case kHeaderOnlyClose:
      Write(sid, header);
      s->close_after_ack = true;
      break;
    case kSilentAfterHeader:
      Write(sid, header);
      s->next_ms = now_ms + kProbeIntervalMs;
      break;
    case kHonest:
      Write(sid, header);
      s->rest = body;
      break;
  }
}

void HostilePeer::Write(uint64_t sid, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size(); at += kWriteChunk) {
    const std::string part = bytes.substr(at, kWriteChunk);
    knet_write(sid, part.data(), static_cast<int>(part.size()));
  }
}

void HostilePeer::SendProbe(uint64_t sid, const Session& s) {
  // The transport has no call that sends a segment without data. A window
  // probe carries none, acknowledges nothing (una 0), refreshes the far end's
  // idle timer and draws a window answer that refreshes ours.
  std::string seg;
  PutLe(&seg, sid, 8);
  PutLe(&seg, kCmdWindowProbe, 1);
  PutLe(&seg, 0, 1);
  PutLe(&seg, kProbeWindow, 2);
  PutLe(&seg, knet_clock(), 4);
  PutLe(&seg, 0, 4);
  PutLe(&seg, 0, 4);
  PutLe(&seg, 0, 4);
  sockets_[s.who]->SendTo(s.ip, s.port, seg);
}

}  // namespace test
}  // namespace vantor
