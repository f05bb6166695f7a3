// The upload service in one process, with nothing real but its own code, the
// transport and the cache store: every datagram it sends is captured instead of
// reaching a socket, one hand-moved clock drives its task queue, its peer
// records and the transport, and a downloading peer is a second transport
// state in the same process that the test moves tick by tick. The store is a
// real HotpushManager on a temporary directory whose reads can be made to fail
// through its FileOps seam. The service's thread never runs: the test plays
// the UDP receive thread (OnUdpRecvFrom) and runs the due tasks itself.
#include "core/upload_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/data_session_table.h"
#include "global/global.h"
#include "hotpush/hotpush_manager.h"
#include "http/http_helper.h"
#include "knet/knet.h"
#include "knet/knet_internal.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "store_test_util.h"

namespace vantor {
namespace core {
namespace {

using hotpush::testutil::ContentFaultPread;
using hotpush::testutil::ContentReadsOk;

namespace peer = proto::peer;
using base::time::tick_t;
using hotpush::HotpushManager;
using hotpush::testutil::Header;
using hotpush::testutil::LogCapture;
using hotpush::testutil::WriteRaw;

const uint64_t kSelf = 700001;   // this node's uid
const uint64_t kPeer = 900002;   // the downloading peer's uid
const char kPeerIp[] = "10.1.2.3";
const u_short kPeerPort = 40000;
const tick_t kStart = 1000000;   // clock value when the service starts
const uint32_t kTick = 50;       // the service's transport schedule
const uint64_t kSegment = 1372;  // payload of one full transport segment
const uint64_t kPiece = DataSessionTable::kPieceBytes;

// One clock for the task queue, the peer records and both transport states.
tick_t g_now = 0;
tick_t NowMs() { return g_now; }
uint32_t KnetNow(void*) { return static_cast<uint32_t>(g_now); }

struct Datagram {
  std::string data;
  std::string ip;
  u_short port;
};

// Stands in for the default UDP channel: keeps what the service sends.
class CaptureSender : public network::IUdpChannel {
 public:
  int Send(const char*, int, int, int) override {
    ADD_FAILURE() << "the service sends with an address";
    return -1;
  }
  int SendTo(const char* data, int len, const std::string& ip, u_short port, int, int) override {
    sent.push_back(Datagram{std::string(data, static_cast<size_t>(len)), ip, port});
    return len;
  }
  // One flush of a session arrives as one batch; kept datagram by datagram.
  int SendBatchTo(const struct iovec* dgrams, int count, const sockaddr_in& to, int) override {
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to.sin_addr, ip, sizeof(ip));
    for (int i = 0; i < count; ++i)
      sent.push_back(Datagram{std::string(static_cast<const char*>(dgrams[i].iov_base), dgrams[i].iov_len), ip,
                              ntohs(to.sin_port)});
    ++batches;
    return count;
  }
  void OnRecvFrom(socket_t, const char*, int, const std::string&, u_short) override {}
  void OnError(socket_t, int, int) override {}

  std::vector<Datagram> sent;
  int batches = 0;
};

// A control frame the service sent, decoded.
struct Control {
  int cmd = 0;
  std::string payload;
  std::string ip;
  u_short port = 0;
};

// cmd >= 1 and the payload for a control frame; 0 for anything else.
Control DecodeControl(const Datagram& d) {
  Control c;
  size_t hdr = 0, pkt = 0, tail = 0;
  int cmd = proto::Unpack(d.data.data(), d.data.size(), &hdr, &pkt, &tail);
  if (cmd < 1) return c;
  c.cmd = cmd;
  c.payload = d.data.substr(hdr, pkt);
  c.ip = d.ip;
  c.port = d.port;
  return c;
}

template <typename Req>
std::string RequestFrame(int cmd, uint64_t from_uid, uint64_t to_uid, uint32_t serial) {
  Req req;
  proto::BuildReqHeader(req.mutable_header(), cmd);
  req.mutable_header()->set_uid(from_uid);
  req.mutable_header()->set_series_no(serial);
  req.set_remote_uid(to_uid);
  std::string frame;
  EXPECT_EQ(0, proto::Pack(cmd, &req, &frame));
  return frame;
}

std::string HelloFrame(uint64_t from, uint64_t to, uint32_t serial) {
  return RequestFrame<peer::HelloRequest>(peer::PEER_CMD_HELLO_REQ, from, to, serial);
}
std::string KeepaliveFrame(uint64_t from, uint64_t to, uint32_t serial) {
  return RequestFrame<peer::KeepaliveRequest>(peer::PEER_CMD_KEEPALIVE_REQ, from, to, serial);
}

std::string RangeRequest(const std::string& keyid, uint64_t start, uint64_t end, uint64_t uid, uint64_t sid) {
  return "Get " + keyid + " KNET/0.1\r\nRange: bytes=" + std::to_string(start) + "-" + std::to_string(end) +
         "\r\nPeer: " + std::to_string(kSelf) + "\r\nUid: " + std::to_string(uid) + "\r\nSid: " +
         std::to_string(sid) + "\r\nVer: 1.0.3.22\r\n\r\n";
}

class UploadServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
  // A fresh service, peer and clock, for tables of cases in one test.
  void Restart() {
    Stop();
    Start();
  }

  void Start() {
    ASSERT_FALSE(tmp_.path().empty());
    LogCapture::Start();
    g_now = kStart;
    ContentReadsOk() = -1;
    saved_uid_ = global::TrackerUid.load();
    global::TrackerUid = kSelf;
    store_.SetCachePath(tmp_.path() + "/cache");
    store_.SetFileOpsForTest({::rename, ::unlink, ContentFaultPread});
    knet_set_clock(&KnetNow, nullptr);
    svc_.reset(new UploadService(&store_, &sender_));
    svc_->SetClockForTest(&NowMs);
    svc_->OnStart();
    svc_->RunDueTasksForTest();

    peer_ctx_ = knet_ctx_new();
    ASSERT_NE(nullptr, peer_ctx_);
    self_ = this;
    OnPeer([] { knet_setup(&UploadServiceTest::PeerSend, &UploadServiceTest::PeerNotify, nullptr, 0); });
  }

  void Stop() {
    svc_->OnStop();
    svc_.reset();
    knet_ctx_free(peer_ctx_);
    peer_ctx_ = nullptr;
    peer_out_.clear();
    received_.clear();
    tick_control_.clear();
    sender_.sent.clear();
    drop_every_ = 0;
    link_count_ = 0;
    knet_set_clock(nullptr, nullptr);
    global::TrackerUid = saved_uid_;
    self_ = nullptr;
    LogCapture::Stop();
  }

  // Moves the clock to t and runs what the service's thread would run by then.
  void AdvanceTo(tick_t t) {
    ASSERT_GE(t, g_now);
    g_now = t;
    svc_->RunDueTasksForTest();
  }
  // A datagram from ip:port, handed over as the UDP receive thread does.
  void Receive(const std::string& d, const std::string& ip = kPeerIp, u_short port = kPeerPort) {
    svc_->OnUdpRecvFrom(-1, d.data(), static_cast<int>(d.size()), ip, port);
    svc_->RunDueTasksForTest();
  }
  std::vector<Control> TakeControl() {
    std::vector<Control> out;
    for (const Datagram& d : sender_.sent) {
      Control c = DecodeControl(d);
      EXPECT_GE(c.cmd, 1) << "a transport datagram where only control frames were due";
      out.push_back(c);
    }
    sender_.sent.clear();
    return out;
  }

  // Runs fn with the peer's transport state current.
  template <typename F>
  void OnPeer(F fn) {
    knet_ctx* prev = knet_ctx_use(peer_ctx_);
    fn();
    knet_ctx_use(prev);
  }

  // The peer opens sid with a request in it (after greeting the node, unless
  // it did so before).
  void OpenRange(uint64_t sid, const std::string& request, bool greet = true) {
    if (greet) Receive(HelloFrame(kPeer, kSelf, 7));
    OnPeer([&] {
      ASSERT_EQ(sid, knet_create(sid));
      ASSERT_EQ(static_cast<int>(request.size()), knet_write(sid, request.data(), static_cast<int>(request.size())));
    });
  }

  // One 50 ms step of the whole link: the service's due tasks (its transport
  // schedule among them), its datagrams to the peer, the peer's update and
  // reads, the peer's datagrams back. A link without delay that loses every
  // drop_every_-th transport datagram (counted over both ways; 0: none).
  void Tick(uint64_t sid) {
    AdvanceTo(g_now + kTick);
    std::vector<Datagram> out;
    out.swap(sender_.sent);
    OnPeer([&] {
      for (const Datagram& d : out) {
        if (DecodeControl(d).cmd >= 1) {  // the hello answers
          tick_control_.push_back(d);
          continue;
        }
        EXPECT_EQ(kPeerIp, d.ip);
        EXPECT_EQ(kPeerPort, d.port);
        if (Lost()) continue;
        knet_recv_raw(d.data.data(), static_cast<int>(d.data.size()));
      }
      knet_update_all(static_cast<uint32_t>(g_now));
      std::vector<char> buf(65536);
      for (;;) {
        int n = knet_read(sid, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        received_.append(buf.data(), static_cast<size_t>(n));
      }
    });
    std::vector<std::string> back;
    back.swap(peer_out_);
    for (const std::string& d : back) {
      if (!Lost()) Receive(d);
    }
  }
  bool Lost() { return drop_every_ > 0 && ++link_count_ % drop_every_ == 0; }

  std::string Put(const std::string& keyid, const std::string& content) {
    const std::string path = HotpushManager::GetSavePath(tmp_.path() + "/cache", keyid);
    WriteRaw(path, Header(keyid) + content);
    return path;
  }

  hotpush::testutil::TempDir tmp_;
  HotpushManager store_;
  CaptureSender sender_;
  std::unique_ptr<UploadService> svc_;
  knet_ctx* peer_ctx_ = nullptr;
  std::vector<std::string> peer_out_;  // the peer's datagrams, not yet delivered
  std::string received_;               // every byte the peer read
  std::vector<Datagram> tick_control_;  // control frames Tick passed over
  uint64_t drop_every_ = 0;
  uint64_t link_count_ = 0;
  uint64_t saved_uid_ = 0;

 private:
  static int PeerSend(uint64_t, const char* data, int len) {
    self_->peer_out_.emplace_back(data, static_cast<size_t>(len));
    return len;
  }
  static void PeerNotify(uint64_t, int, const char*, int) {}

  static inline UploadServiceTest* self_ = nullptr;
};

// ---- greeting ---------------------------------------------------------------

TEST_F(UploadServiceTest, HelloIsAnsweredAtZeroFiveHundredAndThousandMsOnlyWhenAddressedToThisNode) {
  struct Case {
    const char* name;
    uint64_t target;
    bool answered;
  } cases[] = {{"this node", kSelf, true}, {"another node", kSelf + 1, false}};
  // Answers sent so far, checked at each clock offset from the hello.
  const struct {
    tick_t at;
    size_t answers;
  } checkpoints[] = {{0, 1}, {499, 1}, {500, 2}, {999, 2}, {1000, 3}, {5000, 3}};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const tick_t t0 = g_now + 123;
    AdvanceTo(t0);
    Receive(HelloFrame(kPeer, c.target, 4711), "1.2.3.4", 5000);
    std::vector<Control> all;
    for (const auto& cp : checkpoints) {
      AdvanceTo(t0 + cp.at);
      for (const Control& ctl : TakeControl()) all.push_back(ctl);
      EXPECT_EQ(c.answered ? cp.answers : 0u, all.size()) << "at +" << cp.at << " ms";
    }
    for (const Control& ctl : all) {
      EXPECT_EQ(peer::PEER_CMD_HELLO_RSP, ctl.cmd);
      EXPECT_EQ("1.2.3.4", ctl.ip);
      EXPECT_EQ(5000, ctl.port);
      peer::HelloResponse rsp;
      ASSERT_TRUE(rsp.ParseFromString(ctl.payload));
      EXPECT_EQ(4711u, rsp.header().series_no());
      EXPECT_EQ(0, rsp.header().errcode());
      EXPECT_EQ(kSelf, rsp.src_uid());
      EXPECT_EQ(kPeer, rsp.remote_uid());
    }
    const PeerChannel* rec = svc_->FindPeer(kPeer);
    EXPECT_EQ(c.answered, rec != nullptr);
    EXPECT_EQ(c.answered ? 1u : 0u, svc_->PeerCount());
    if (rec != nullptr) {
      EXPECT_EQ("1.2.3.4", rec->GetRemoteIP());
      EXPECT_EQ(5000, rec->GetRemotePort());
    }
    EXPECT_EQ(c.answered ? 0 : 1, LogCapture::Count("target_uid(" + std::to_string(kSelf + 1) +
                                                    ") is not match my uid(" + std::to_string(kSelf) + ") !!!"));
  }
}

// The expiry task first runs 60000 ms after start and then every 60000 ms; a
// record silent for 60000 ms or more is dropped by a run, one silent for
// 59999 ms is kept. A hello refreshes (same address) or replaces (new address)
// the record; a keepalive is answered but refreshes nothing.
TEST_F(UploadServiceTest, RecordsAreRefreshedByHelloOnlyAndExpireAfterSixtySecondsOfSilence) {
  enum Kind { kHello, kKeepalive };
  struct Event {
    tick_t at;  // ms after start
    Kind kind;
    u_short port;
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    bool kept_at_first_run;  // the run at start + 60000
    u_short port;            // the record's port while it exists
  } cases[] = {
      {"silent 60000 ms", {{0, kHello, 5000}}, false, 5000},
      {"silent 59999 ms", {{1, kHello, 5000}}, true, 5000},
      {"keepalives do not refresh", {{0, kHello, 5000}, {30000, kKeepalive, 5000}, {59999, kKeepalive, 5000}},
       false, 5000},
      {"a second hello refreshes", {{0, kHello, 5000}, {1, kHello, 5000}}, true, 5000},
      {"a hello from a new address replaces", {{0, kHello, 5000}, {1, kHello, 6000}}, true, 6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    int keepalives = 0;
    for (const Event& e : c.events) {
      AdvanceTo(kStart + e.at);
      if (e.kind == kHello) {
        Receive(HelloFrame(kPeer, kSelf, 1), kPeerIp, e.port);
      } else {
        Receive(KeepaliveFrame(kPeer, kSelf, 50 + keepalives), kPeerIp, e.port);
        ++keepalives;
      }
      const PeerChannel* rec = svc_->FindPeer(kPeer);
      ASSERT_NE(nullptr, rec);
      if (e.kind == kHello) {
        EXPECT_EQ(e.port, rec->GetRemotePort());
      }
    }
    AdvanceTo(kStart + 59999);
    ASSERT_NE(nullptr, svc_->FindPeer(kPeer)) << "expired before the first run";
    std::vector<Control> answers = TakeControl();
    int keepalive_rsps = 0;
    for (const Control& ctl : answers) {
      if (ctl.cmd != peer::PEER_CMD_KEEPALIVE_RSP) continue;
      peer::KeepaliveResponse rsp;
      ASSERT_TRUE(rsp.ParseFromString(ctl.payload));
      EXPECT_EQ(50u + keepalive_rsps, rsp.header().series_no());
      EXPECT_EQ(kSelf, rsp.src_uid());
      EXPECT_EQ(kPeer, rsp.remote_uid());
      ++keepalive_rsps;
    }
    EXPECT_EQ(keepalives, keepalive_rsps);

    AdvanceTo(kStart + 60000);
    const PeerChannel* rec = svc_->FindPeer(kPeer);
    EXPECT_EQ(c.kept_at_first_run, rec != nullptr);
    EXPECT_LE(svc_->PeerCount(), 1u);
    if (rec != nullptr) {
      EXPECT_EQ(c.port, rec->GetRemotePort());
      AdvanceTo(kStart + 120000);
      EXPECT_EQ(nullptr, svc_->FindPeer(kPeer)) << "still there after the second run";
    }
    EXPECT_EQ(1, LogCapture::Count("upload channel(" + std::to_string(kPeer) + ") is invalid, delete it"));
  }
}

// A punch relay's seeker address is a claim of whoever asked the punch
// service, not where a datagram came from. Naming a peer that greeted from its
// own address, it gets the three hello answers at the claimed address but
// leaves the peer's record, and the range being sent through it, where they
// are; a uid without a record gets one; only the peer's own hello from a new
// address moves its record.
TEST_F(UploadServiceTest, ARelayedGreetingNeverMovesTheRecordOfAPeerThatGreetedFromItsOwnAddress) {
  const std::string keyid = "/video/relay.mp4";
  const std::string content = hotpush::testutil::Pattern(512 * 1024, 3);
  const uint64_t sid = 0x7171;
  const std::string expected =
      http::HttpHelper::BuildSuccessHeader(sid, kSelf, keyid, 0, content.size() - 1, content.size(), kServerVersion) +
      content;
  Put(keyid, content);
  OpenRange(sid, RangeRequest(keyid, 0, content.size() - 1, kPeer, sid));
  for (int i = 0; i < 10 && received_.empty(); ++i) Tick(sid);
  ASSERT_FALSE(received_.empty());
  ASSERT_LT(received_.size(), expected.size());
  TakeControl();

  // Tick checks that every transport datagram still goes to kPeerIp:kPeerPort.
  const tick_t relayed_at = g_now;
  EXPECT_EQ(0, svc_->SendHelloRspForRelay(kPeer, "198.51.100.66", 7000, 31));
  EXPECT_EQ(0, svc_->SendHelloRspForRelay(kPeer + 1, "198.51.100.67", 7001, 32));
  for (int i = 0; i < 400 && (received_.size() < expected.size() || g_now < relayed_at + 1000); ++i) Tick(sid);
  ASSERT_EQ(expected.size(), received_.size());
  EXPECT_TRUE(received_ == expected) << "the bytes differ";
  const PeerChannel* rec = svc_->FindPeer(kPeer);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(kPeerIp, rec->GetRemoteIP());
  EXPECT_EQ(kPeerPort, rec->GetRemotePort());
  const PeerChannel* fresh = svc_->FindPeer(kPeer + 1);
  ASSERT_NE(nullptr, fresh);
  EXPECT_EQ("198.51.100.67", fresh->GetRemoteIP());
  EXPECT_EQ(7001, fresh->GetRemotePort());
  // The relayed greetings went out all the same, three to each claimed address.
  size_t to_claimed = 0;
  for (const Datagram& d : tick_control_) {
    const Control c = DecodeControl(d);
    if (c.cmd == peer::PEER_CMD_HELLO_RSP && (c.port == 7000 || c.port == 7001)) ++to_claimed;
  }
  EXPECT_EQ(6u, to_claimed);

  Receive(HelloFrame(kPeer, kSelf, 33), "198.51.100.66", 7000);
  rec = svc_->FindPeer(kPeer);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ("198.51.100.66", rec->GetRemoteIP());
  EXPECT_EQ(7000, rec->GetRemotePort());
}

TEST_F(UploadServiceTest, UnknownCommandsAndUnparsablePayloadsAreDroppedAndChangeNothing) {
  // A hello frame whose payload bytes are all 0xff: a valid frame that no
  // message parses from.
  std::string garbled = HelloFrame(kPeer, kSelf, 3);
  {
    size_t hdr = 0, pkt = 0, tail = 0;
    ASSERT_EQ(peer::PEER_CMD_HELLO_REQ, proto::Unpack(garbled.data(), garbled.size(), &hdr, &pkt, &tail));
    for (size_t i = hdr; i < hdr + pkt; ++i) garbled[i] = '\xff';
    ASSERT_EQ(peer::PEER_CMD_HELLO_REQ, proto::Unpack(garbled.data(), garbled.size(), &hdr, &pkt, &tail));
  }
  const struct {
    const char* name;
    std::string frame;
    const char* log;  // the line the service writes, or null
  } cases[] = {
      {"an unused command of the peer protocol",
       RequestFrame<peer::HelloRequest>(peer::PEER_CMD_BITMAP_REQ, kPeer, kSelf, 1), "recv invalid cmd: 196613"},
      {"a hello frame sent under the hello answer's command",
       RequestFrame<peer::HelloRequest>(peer::PEER_CMD_HELLO_RSP, kPeer, kSelf, 1), "recv invalid cmd: 196610"},
      {"command outside the peer protocol", RequestFrame<peer::HelloRequest>(0x12345, kPeer, kSelf, 1),
       "recv invalid cmd: 74565"},
      {"hello with an unparsable payload", garbled, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::Clear();
    Receive(c.frame);
    AdvanceTo(g_now + 2000);
    EXPECT_TRUE(sender_.sent.empty());
    EXPECT_EQ(0u, svc_->PeerCount());
    EXPECT_EQ(0u, svc_->SessionCount());
    EXPECT_FALSE(LogCapture::Contains("recv unknown packet")) << "went to the transport";
    EXPECT_FALSE(LogCapture::Contains("recv hello req"));
    if (c.log != nullptr) {
      EXPECT_EQ(1, LogCapture::Count(c.log));
    }
  }
}

// ---- range serving through the transport ------------------------------------

TEST_F(UploadServiceTest, ThreeMebibyteRangeArrivesWholeWithTheBacklogWithinItsAllowance) {
  const std::string keyid = "/video/big.mp4";
  const std::string content = hotpush::testutil::Pattern(3 * 1024 * 1024 + 5000, 5);
  const uint64_t start = 1000, end = start + 3 * 1024 * 1024 - 1;
  const uint64_t sid = 0x5151;
  const std::string expected =
      http::HttpHelper::BuildSuccessHeader(sid, kSelf, keyid, start, end, content.size(), kServerVersion) +
      content.substr(start, end - start + 1);
  const uint64_t allowance = DataSessionTable::Allowance(DataSessionTable::kBudgetBytes, 1);
  const struct {
    const char* name;
    uint64_t drop_every;
  } cases[] = {{"lossless", 0}, {"every 10th datagram lost", 10}, {"every 3rd datagram lost", 3}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Put(keyid, content);
    drop_every_ = c.drop_every;
    // The greeting alone would expire at the run at start + 60000: the
    // transfer's datagrams, sent through the record, keep it.
    Receive(HelloFrame(kPeer, kSelf, 7));
    AdvanceTo(kStart + 50000);
    OpenRange(sid, RangeRequest(keyid, start, end, kPeer, sid), false);
    uint64_t peak = 0;
    sender_.batches = 0;
    int ticks = 0;
    for (int i = 0; i < 2000 && received_.size() < expected.size(); ++i) {
      Tick(sid);
      ++ticks;
      if (svc_->PendingBodies() == 0) continue;
      // The backlog is counted in whole segments, so the last piece written
      // may round it up by one segment past the allowance.
      const int64_t waiting = knet_waitsnd_bytes(sid);
      ASSERT_GE(waiting, 0);
      const uint64_t backlog = static_cast<uint64_t>(waiting);
      ASSERT_LE(backlog, allowance + kSegment) << "after tick " << i;
      peak = std::max(peak, backlog);
    }
    ASSERT_EQ(expected.size(), received_.size()) << "stalled at byte " << received_.size();
    EXPECT_TRUE(received_ == expected) << "the bytes differ";
    EXPECT_GT(peak, allowance / 2) << "the body was never fed up to its allowance";
    // One transport step flushes the session once, and a flush leaves in
    // batches of up to KNET_BATCH_MAX datagrams (one system call each on a
    // real socket), so a full window takes two.
    EXPECT_GT(sender_.batches, 0);
    EXPECT_LE(sender_.batches, ticks * ((KNET_WND_SND + KNET_BATCH_MAX - 1) / KNET_BATCH_MAX));
    EXPECT_EQ(0u, svc_->PendingBodies());

    AdvanceTo(std::max<tick_t>(g_now, kStart + 60000));
    EXPECT_NE(nullptr, svc_->FindPeer(kPeer));
  }
}

// A request is read and answered in one transport step: the step that reads
// it also flushes its header and a full send window, whether the request
// wakes the paused schedule or arrives between two steps of a running one.
// With a peer that reads what arrived before it acknowledges (so every
// acknowledgement reopens the whole window), each later step sends a full
// window too: a 512 KiB range takes three steps.
TEST_F(UploadServiceTest, TheStepThatReadsARequestAnswersItAndEachStepSendsAFullWindow) {
  const std::string keyid = "/video/window.mp4";
  const std::string content = hotpush::testutil::Pattern(1024 * 1024, 11);
  const uint64_t sid = 0x6161, other = 0x6162;
  const uint64_t end = 512 * 1024 - 1;
  const std::string expected =
      http::HttpHelper::BuildSuccessHeader(sid, kSelf, keyid, 0, end, content.size(), kServerVersion) +
      content.substr(0, end + 1);
  const uint64_t window = KNET_WND_SND * kSegment;
  const uint64_t steps = (expected.size() + window - 1) / window;
  ASSERT_EQ(3u, steps);
  const struct {
    const char* name;
    bool schedule_running;  // another session keeps the 50 ms schedule going
    tick_t next_step;       // ms from the request's arrival to the next step
  } cases[] = {{"the request wakes the paused schedule", false, 0},
               {"the request arrives between two steps", true, kTick - 20}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    Put(keyid, content);
    Receive(HelloFrame(kPeer, kSelf, 7));
    if (c.schedule_running) {
      OpenRange(other, RangeRequest(keyid, 0, 999, kPeer, other), false);
      for (int i = 0; i < 5; ++i) Tick(other);
      ASSERT_EQ(1000u + http::HttpHelper::BuildSuccessHeader(other, kSelf, keyid, 0, 999, content.size(),
                                                              kServerVersion)
                              .size(),
                received_.size());
      received_.clear();
      AdvanceTo(g_now + 20);  // between two steps
    } else {
      AdvanceTo(g_now + 2 * kTick);  // the schedule has found no session and paused
    }
    sender_.sent.clear();
    OpenRange(sid, RangeRequest(keyid, 0, end, kPeer, sid), false);
    OnPeer([&] { knet_update_all(static_cast<uint32_t>(g_now)); });
    std::vector<std::string> request;
    request.swap(peer_out_);
    ASSERT_FALSE(request.empty());
    const tick_t arrival = g_now;
    for (const std::string& d : request) Receive(d);

    // Up to the first step that sends anything after the request arrived: it
    // must be the first step after its arrival. The later steps follow every
    // 50 ms.
    while (g_now < arrival + 2 * kTick && sender_.sent.empty()) AdvanceTo(g_now + 1);
    ASSERT_FALSE(sender_.sent.empty()) << "nothing left within " << 2 * kTick << " ms of the request";
    EXPECT_EQ(c.next_step, g_now - arrival) << "the answer left a step late";
    // The peer takes its own step 10 ms after each of the node's.
    const tick_t first_step = g_now;
    for (uint64_t step = 1; step <= steps; ++step) {
      AdvanceTo(first_step + (step - 1) * kTick);
      std::vector<Datagram> out;
      out.swap(sender_.sent);
      AdvanceTo(g_now + 10);
      OnPeer([&] {
        for (const Datagram& d : out) knet_recv_raw(d.data.data(), static_cast<int>(d.data.size()));
        std::vector<char> buf(65536);
        for (int n; (n = knet_read(sid, buf.data(), static_cast<int>(buf.size()))) > 0;) {
          received_.append(buf.data(), static_cast<size_t>(n));
        }
        knet_update_all(static_cast<uint32_t>(g_now));
      });
      std::vector<std::string> back;
      back.swap(peer_out_);
      for (const std::string& d : back) Receive(d);
      EXPECT_EQ(std::min<uint64_t>(step * window, expected.size()), received_.size()) << "after step " << step;
    }
    EXPECT_TRUE(received_ == expected) << "the bytes differ";
  }
}

TEST_F(UploadServiceTest, AReadFailureMidBodyStopsTheBodyAndReleasesTheSessionAndItsFile) {
  const std::string keyid = "/video/flaky.mp4";
  const std::string content = hotpush::testutil::Pattern(3 * 1024 * 1024, 9);
  Put(keyid, content);
  const uint64_t sid = 0x7171, end = content.size() - 1;
  const int base_fds = test::OpenDescriptors();
  ContentReadsOk() = 2;  // the third piece cannot be read
  OpenRange(sid, RangeRequest(keyid, 0, end, kPeer, sid));

  const std::string header =
      http::HttpHelper::BuildSuccessHeader(sid, kSelf, keyid, 0, end, content.size(), kServerVersion);
  const std::string expected = header + content.substr(0, 2 * kPiece);
  bool failed = false;
  for (int i = 0; i < 200 && !failed; ++i) {
    Tick(sid);
    failed = LogCapture::Contains("send body failed");
  }
  ASSERT_TRUE(failed);
  EXPECT_EQ(0u, svc_->PendingBodies());
  EXPECT_EQ(base_fds, test::OpenDescriptors()) << "the body's file is still open";

  // What was read goes out; nothing after it. The session then idles out on
  // the node, which drops its record.
  for (int i = 0; i < 200 && svc_->SessionCount() != 0; ++i) Tick(sid);
  EXPECT_TRUE(received_ == expected) << "received " << received_.size() << " bytes, expected " << expected.size();
  EXPECT_EQ(0u, svc_->SessionCount());
  EXPECT_EQ(1, LogCapture::Count("del session: " + std::to_string(sid)));
}

TEST_F(UploadServiceTest, MonitoringCountsRefusalsByReasonServedBytesPeersAndSessions) {
  const std::string keyid = "/video/small.mp4";
  const std::string content = hotpush::testutil::Pattern(5000, 3);
  Put(keyid, content);
  EXPECT_EQ(0u, svc_->GetCounters().peers);
  EXPECT_EQ(0u, svc_->GetCounters().data_sessions);
  const struct {
    const char* name;
    uint64_t sid;
    std::string request;
    UploadService::Refusal reason;  // Refusal_Count: served
  } cases[] = {
      {"served", 0x901, RangeRequest(keyid, 100, 1099, kPeer, 0x901), UploadService::Refusal_Count},
      {"no such file", 0x902, RangeRequest("/video/none.mp4", 0, 9, kPeer, 0x902), UploadService::Refusal_NotFound},
      {"range past the end", 0x903, RangeRequest(keyid, 4000, 5000, kPeer, 0x903), UploadService::Refusal_BadRange},
      {"sid of another session", 0x904, RangeRequest(keyid, 0, 9, kPeer, 0x999), UploadService::Refusal_BadRequest},
      {"no range", 0x905, "Get " + keyid + " KNET/0.1\r\nUid: " + std::to_string(kPeer) + "\r\nSid: 2309\r\n\r\n",
       UploadService::Refusal_BadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UploadService::Counters before = svc_->GetCounters();
    OpenRange(c.sid, c.request);
    for (int i = 0; i < 20; ++i) Tick(c.sid);
    ASSERT_GT(svc_->SessionCount(), 0u);
    const UploadService::Counters after = svc_->GetCounters();
    for (int r = 0; r < UploadService::Refusal_Count; ++r) {
      EXPECT_EQ(before.refused[r] + (r == c.reason ? 1 : 0), after.refused[r]) << "reason " << r;
    }
    EXPECT_EQ(before.served_bytes + (c.reason == UploadService::Refusal_Count ? 1000u : 0u), after.served_bytes);
    EXPECT_EQ(1u, after.peers);
    EXPECT_EQ(svc_->SessionCount(), after.data_sessions);
  }
  // Silent sessions idle out; the published count follows.
  for (int i = 0; i < 200 && svc_->SessionCount() != 0; ++i) AdvanceTo(g_now + kTick);
  EXPECT_EQ(0u, svc_->SessionCount());
  EXPECT_EQ(0u, svc_->GetCounters().data_sessions);
}

}  // namespace
}  // namespace core
}  // namespace vantor
