// PeerManager on a hand-driven scheduler and a capturing channel: the hello
// schedule and its budget, which answers are believed, records and their
// expiry, the punch relay, and the transport taking only sessions this side
// opened.
#include "client/peer_manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/thread/task_thread.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "network/udp_channel.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"

namespace vantor {
namespace client {
namespace {

namespace pp = proto::peer;

// The one fake clock shared by the scheduler (through Clock), knet (through KnetClock) and every
// capture stamp. SetUp starts it at 1000000, so test times are offsets from that base and never
// reach zero.
base::time::tick_t g_now = 0;
base::time::tick_t Clock() { return g_now; }

// One datagram as the channel saw it. cmd comes from proto::Unpack. remote_uid is decoded only for
// hello and keepalive requests and is 0 otherwise. at is g_now at the moment of sending.
struct Sent {
  int cmd;
  uint64_t remote_uid;
  std::string ip;
  u_short port;
  int ttl;
  std::string raw;
  base::time::tick_t at;
};

// Filled by CaptureLog with every line the logger emits at WARN or above, because SetUp sets that
// level. SetUp and the table test clear it, so counts cover only the current case.
std::vector<std::string> g_warnings;
void CaptureLog(int, const char* text) { g_warnings.push_back(text); }
// Counts lines, not occurrences: a line holding part twice still counts once.
int CountLogged(const std::string& part) {
  int n = 0;
  for (const auto& line : g_warnings) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Keeps every SendTo instead of sending it. Send returns -1, so any use of a connected send shows
// up as a failure rather than a silent success.
class CaptureChannel : public network::IUdpChannel {
 public:
  int Send(const char*, int, int, int) override { return -1; }
  int SendTo(const char* data, int len, const std::string& ip, u_short port, int ttl, int) override {
    // cmd and remote_uid start at 0 and are filled in below, so a frame that fails to unpack or
    // parse still gets recorded.
    Sent s{0, 0, ip, port, ttl, std::string(data, static_cast<size_t>(len)), g_now};
    size_t hdr = 0, pkt = 0, tail = 0;
    // Unpack's return value is taken as the command. hdr is used as the offset of the message body
    // and pkt as its length.
    s.cmd = proto::Unpack(data, static_cast<size_t>(len), &hdr, &pkt, &tail);
    if (s.cmd == pp::PEER_CMD_HELLO_REQ) {
      pp::HelloRequest r;
      // If parsing fails, remote_uid stays 0. Per-uid tallies in the tests then miss that send.
      if (r.ParseFromArray(data + hdr, static_cast<int>(pkt))) s.remote_uid = r.remote_uid();
    } else if (s.cmd == pp::PEER_CMD_KEEPALIVE_REQ) {
      pp::KeepaliveRequest r;
      if (r.ParseFromArray(data + hdr, static_cast<int>(pkt))) s.remote_uid = r.remote_uid();
    }
    sent.push_back(s);
    return len;
  }
  void OnRecvFrom(socket_t, const char*, int, const std::string&, u_short) override {}
  void OnError(socket_t, int, int) override {}
  // Counts over the whole history, so the tests compare cumulative totals after each clock step.
  int Count(int cmd) const {
    int n = 0;
    for (const auto& s : sent) n += s.cmd == cmd ? 1 : 0;
    return n;
  }
  std::vector<Sent> sent;
};

struct Connect {
  uint64_t uid;
  std::string ip;
  uint16_t port;
  int errcode;
  base::time::tick_t at;
};

// Records each OnPeerConnect together with g_now. This lets tests check that every request ends in
// exactly one result, and when that result came.
class ConnectRecorder : public PeerConnectListener {
 public:
  void OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) override {
    calls.push_back(Connect{uid, ip, port, errcode, g_now});
  }
  std::vector<Connect> calls;
};

// The uid the manager reports as its own. Answers whose remote_uid is anything else are expected
// to be ignored.
const uint64_t kOwnUid = 5005;

PeerManager* g_manager = nullptr;
// RawSend is the plain function handed to knet_setup, and it reaches the manager only through
// g_manager. g_manager is therefore set right after construction and cleared in TearDown once the
// manager is gone.
int RawSend(uint64_t sid, const char* data, int len) { return g_manager->SendSessionDatagram(sid, data, len); }
void Notify(uint64_t, int, const char*, int) {}
// Truncates to 32 bits; the offsets used here stay far below that range.
uint32_t KnetClock(void*) { return static_cast<uint32_t>(g_now); }

class PeerManagerTest : public ::testing::Test {
 protected:
  // Order matters here. The fake clock and the log capture are in place before anything runs, and
  // knet is set up before the manager exists. g_manager is set before Start, so any send knet
  // makes already finds a manager.
  void SetUp() override {
    g_now = 1000000;
    g_warnings.clear();
    log_level_ = log::Logger::GetLogLevel();
    log::Logger::SetLogLevel(log::Logger::LOGLEVEL_WARN);
    log::Logger::SetLogFunc(&CaptureLog);
    sched_.SetClockForTest(&Clock);
    knet_setup(&RawSend, &Notify, nullptr, 0);
    knet_set_clock(&KnetClock, nullptr);
    manager_.reset(new PeerManager(
        &sched_, &channel_, &rec_,
        [this](const proto::tracker::PeerInfo& p) {
          relays_.push_back(p.uid());
          relay_at_.push_back(g_now);
          return 0;
        },
        [] { return kOwnUid; }, [this] { return own_nat_; }));
    g_manager = manager_.get();
    manager_->Start();
  }
  void TearDown() override {
    // The manager goes first, while knet and the logger it may use are still set up. Logging is
    // restored last.
    manager_.reset();
    g_manager = nullptr;
    knet_set_clock(nullptr, nullptr);
    knet_exit();
    log::Logger::SetLogFunc(nullptr);
    log::Logger::SetLogLevel(log_level_);
  }
  // Moves the clock to t (ms after the start) and runs what is due.
  void RunTo(base::time::tick_t t) {
    // One pass at time t. Tasks that would have fired at separate moments before t all run here
    // and see the same clock.
    g_now = 1000000 + t;
    sched_.RunDueTasksForTest();
  }
  // The same in 10 ms steps, so that every task runs when it is due.
  void StepTo(base::time::tick_t t) {
    // Starts 10 ms past the current offset. For example, from 0 to 30 it runs at 10, 20 and then
    // 30. If already within 10 ms of t, only RunTo(t) runs.
    for (base::time::tick_t at = g_now - 1000000 + 10; at < t; at += 10) RunTo(at);
    RunTo(t);
  }
  static proto::tracker::PeerInfo Peer(uint64_t uid, int nat = 0) {
    proto::tracker::PeerInfo p;
    p.set_platform(0);
    p.set_uid(uid);
    p.set_nat_type(static_cast<proto::nat::NatType>(nat));
    p.set_udp_host_ip("10.0.0.5");
    p.set_udp_host_port(18000);
    p.set_udp_real_ip("127.0.0.9");
    p.set_udp_real_port(28000);
    p.set_punch_ip("127.0.0.1");
    p.set_punch_port(13501);
    return p;
  }
  // Feeds a hello answer from src, addressed to remote, into the manager as if it arrived from
  // ip:port, then runs whatever that made due at the current time. An ASSERT failure here returns
  // only from this helper.
  void HelloRsp(uint64_t src, uint64_t remote, const std::string& ip, u_short port, int errcode = 0) {
    pp::HelloResponse rsp;
    proto::BuildRspHeader(rsp.mutable_header(), pp::PEER_CMD_HELLO_RSP, 1, errcode);
    rsp.set_src_uid(src);
    rsp.set_remote_uid(remote);
    std::string frame;
    ASSERT_EQ(0, proto::Pack(pp::PEER_CMD_HELLO_RSP, &rsp, &frame));
    manager_->OnUdpRecvFrom(-1, frame.data(), static_cast<int>(frame.size()), ip, port);
    sched_.RunDueTasksForTest();
  }

  // Declared before manager_, so in any destruction order the manager is destroyed before the
  // scheduler it posts to.
  base::thread::TaskThread sched_{"peer_manager_test"};
  CaptureChannel channel_;
  ConnectRecorder rec_;
  std::vector<uint64_t> relays_;
  std::vector<base::time::tick_t> relay_at_;
  int32_t own_nat_ = 0;
  int log_level_ = 0;
  std::unique_ptr<PeerManager> manager_;
};

TEST_F(PeerManagerTest, UnansweredPeerGetsThreeHelloPairsAndOneFailureAt3000) {
  // The first pair goes out at once: inner address with kHelloTtl, then outer address with ttl 0.
  manager_->ConnectPeer(Peer(42), 0);
  ASSERT_EQ(2u, channel_.sent.size());
  EXPECT_EQ("10.0.0.5", channel_.sent[0].ip);
  EXPECT_EQ(PeerManager::kHelloTtl, channel_.sent[0].ttl);
  EXPECT_EQ("127.0.0.9", channel_.sent[1].ip);
  EXPECT_EQ(28000, channel_.sent[1].port);
  EXPECT_EQ(0, channel_.sent[1].ttl);
  EXPECT_EQ(42u, channel_.sent[1].remote_uid);
  // Just short of the first retry; the pairs then follow at 1000 and 2000.
  RunTo(999);
  EXPECT_EQ(2, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  RunTo(1000);
  EXPECT_EQ(4, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  RunTo(2000);
  EXPECT_EQ(6, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  RunTo(2999);
  EXPECT_TRUE(rec_.calls.empty());
  // The failure is reported with an empty ip and -1, and the peer stops counting as connecting.
  RunTo(3000);
  ASSERT_EQ(1u, rec_.calls.size());
  EXPECT_EQ(42u, rec_.calls[0].uid);
  EXPECT_EQ("", rec_.calls[0].ip);
  EXPECT_EQ(-1, rec_.calls[0].errcode);
  EXPECT_FALSE(manager_->IsConnecting(42));
  // Nothing is sent after the failure.
  RunTo(6000);
  EXPECT_EQ(6, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  EXPECT_TRUE(relays_.empty());  // both public: no relay
}

TEST_F(PeerManagerTest, AnswerCreatesRecordAtItsSourceAndStopsGreeting) {
  manager_->ConnectPeer(Peer(42), 0);
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  // A repeated identical answer must not produce a second result.
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  ASSERT_NE(nullptr, manager_->GetPeerChannel(42));
  EXPECT_EQ("127.0.0.9", manager_->GetPeerChannel(42)->GetRemoteIP());
  EXPECT_EQ(28000, manager_->GetPeerChannel(42)->GetRemotePort());
  // The node answers each hello three times: once greeting is over, only a
  // pooled peer's repeats are taken.
  EXPECT_EQ(1u, rec_.calls.size());
  RunTo(3000);
  // Only the first pair: the answer cancelled the retries due at 1000 and 2000.
  EXPECT_EQ(2, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  EXPECT_EQ(1u, rec_.calls.size());
  manager_->AddToPool(43);
  manager_->ConnectPeer(Peer(43), 0);
  HelloRsp(43, kOwnUid, "127.0.0.9", 28000);
  HelloRsp(43, kOwnUid, "127.0.0.9", 28000);
  // Pooled peer 43 has both of its answers reported, so the total rises from one to three.
  EXPECT_EQ(3u, rec_.calls.size());
  EXPECT_EQ(43u, rec_.calls.back().uid);
}

TEST_F(PeerManagerTest, AnswersNobodyAskedForChangeNothing) {
  // Three answers that must all be ignored: wrong addressee, a uid never greeted nor pooled, and a
  // pooled uid whose addresses were never given.
  manager_->AddToPool(42);
  manager_->ConnectPeer(Peer(42), 0);
  HelloRsp(42, kOwnUid + 1, "127.0.0.9", 28000);  // addressed to someone else
  HelloRsp(43, kOwnUid, "127.0.0.9", 28000);      // a uid never greeted nor pooled
  manager_->AddToPool(45);
  HelloRsp(45, kOwnUid, "127.0.0.9", 28000);  // pooled, but no greeting named its addresses
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(42));
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(43));
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(45));
  EXPECT_TRUE(rec_.calls.empty());

  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  // Greeting over: an unasked answer, even from the other listed address,
  // cannot move the pooled peer.
  HelloRsp(42, kOwnUid, "10.0.0.5", 18000);
  ASSERT_NE(nullptr, manager_->GetPeerChannel(42));
  EXPECT_EQ("127.0.0.9", manager_->GetPeerChannel(42)->GetRemoteIP());
  EXPECT_EQ(28000, manager_->GetPeerChannel(42)->GetRemotePort());
  EXPECT_EQ(1u, rec_.calls.size());
}

TEST_F(PeerManagerTest, PooledPeerIsTakenUnaskedOnlyFromItsListedAddresses) {
  // The node's answer to a relayed punch may come after the greeting gave up.
  manager_->AddToPool(44);
  manager_->ConnectPeer(Peer(44), 0);
  // Stepped so each attempt fires on time and the failure lands exactly at 3000.
  StepTo(3000);
  ASSERT_EQ(1u, rec_.calls.size());
  EXPECT_EQ(-1, rec_.calls[0].errcode);
  HelloRsp(44, kOwnUid, "127.0.0.44", 5000);
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(44));
  HelloRsp(44, kOwnUid, "127.0.0.9", 28000);
  ASSERT_NE(nullptr, manager_->GetPeerChannel(44));
  ASSERT_EQ(2u, rec_.calls.size());
  EXPECT_EQ(44u, rec_.calls[1].uid);
  EXPECT_EQ(0, rec_.calls[1].errcode);
  // Out of every pool, nothing more is taken.
  manager_->RemoveFromPool(44);
  HelloRsp(44, kOwnUid, "127.0.0.9", 28000);
  EXPECT_EQ(2u, rec_.calls.size());
}

TEST_F(PeerManagerTest, EveryAttemptRelaysWhenTheNatTypesNeedIt) {
  // Both sides port restricted, so each of the three attempts (at 0, 1000 and 2000) relays a
  // punch.
  own_nat_ = 3;  // port restricted
  manager_->ConnectPeer(Peer(50, 3), 0);
  RunTo(1000);
  RunTo(2000);
  EXPECT_EQ((std::vector<uint64_t>{50, 50, 50}), relays_);
  own_nat_ = 4;  // symmetric to symmetric: no relay, only the failure
  manager_->ConnectPeer(Peer(51, 4), 0);
  // Also runs peer 51's failure; no relay was added for it.
  RunTo(6000);
  EXPECT_EQ(3u, relays_.size());
}

TEST_F(PeerManagerTest, HelloAnswerIsTakenOnlyFromAnAddressThePeerListGave) {
  // Peer() lists inner 10.0.0.5:18000 and outer 127.0.0.9:28000.
  struct Case {
    const char* name;
    int own_nat;
    int peer_nat;
    const char* ip;
    u_short port;
    bool taken;
  };
  const Case cases[] = {
      {"inner", 0, 0, "10.0.0.5", 18000, true},
      {"outer", 0, 0, "127.0.0.9", 28000, true},
      {"inner ip, wrong port", 0, 0, "10.0.0.5", 18001, false},
      {"outer ip, wrong port", 0, 0, "127.0.0.9", 28001, false},
      {"wrong ip, outer port", 0, 0, "127.0.0.10", 28000, false},
      {"outer ip, inner port", 0, 0, "127.0.0.9", 18000, false},
      // A cone NAT answers a relayed punch through the mapping it listed.
      {"relayed to a port restricted NAT, outer ip, new port", 0, 3, "127.0.0.9", 41000, false},
      // A symmetric one through a new mapping: only its ip is known.
      {"relayed to a symmetric NAT, outer ip, new port", 0, 4, "127.0.0.9", 41000, true},
      {"relayed to a symmetric NAT, wrong ip", 0, 4, "127.0.0.10", 41000, false},
      {"symmetric NAT not relayed, outer ip, new port", 4, 4, "127.0.0.9", 41000, false},
  };
  // A fresh uid per case, so no record or greeting left over from an earlier case can affect this
  // one.
  uint64_t uid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    // Set before ConnectPeer, since the relay choice is made when the greeting runs.
    own_nat_ = c.own_nat;
    rec_.calls.clear();
    g_warnings.clear();
    manager_->ConnectPeer(Peer(uid, c.peer_nat), 0);
    for (int i = 0; i < 3; ++i) HelloRsp(uid, kOwnUid, c.ip, c.port);  // a node answers each hello three times
    if (c.taken) {
      ASSERT_EQ(1u, rec_.calls.size());
      EXPECT_EQ(c.ip, rec_.calls[0].ip);
      EXPECT_EQ(c.port, rec_.calls[0].port);
      ASSERT_NE(nullptr, manager_->GetPeerChannel(uid));
      EXPECT_EQ(c.ip, manager_->GetPeerChannel(uid)->GetRemoteIP());
      continue;
    }
    EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(nullptr, manager_->GetPeerChannel(uid));
    EXPECT_TRUE(manager_->IsConnecting(uid));
    // Three identical refused answers must log the refusal exactly once.
    EXPECT_EQ(1, CountLogged("hello rsp for peer(" + std::to_string(uid) + ") from " + c.ip + ":" +
                             std::to_string(c.port) + " refused"));
    // The peer's own answer still gets through.
    HelloRsp(uid, kOwnUid, "127.0.0.9", 28000);
    // rec_ was cleared for this case, so the listed outer address's answer is the first result.
    ASSERT_EQ(1u, rec_.calls.size());
    EXPECT_EQ("127.0.0.9", rec_.calls[0].ip);
    EXPECT_EQ(0, rec_.calls[0].errcode);
  }
}

// The most sends of times that fall within one window of kBudgetWindowMs.
size_t MostInAWindow(std::vector<base::time::tick_t> times) {
  std::sort(times.begin(), times.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= static_cast<base::time::tick_t>(PeerManager::kBudgetWindowMs)) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

TEST_F(PeerManagerTest, GreetingBurstKeepsToTheBudgetAndEveryRequestEndsInOneResult) {
  const uint64_t kPeers = 5000;
  const uint64_t kBudget = PeerManager::kMaxGreetingsPerWindow;
  const uint64_t kQueue = PeerManager::kMaxQueuedGreetings;
  // Every peer has NAT type 3 and own_nat_ is 0. Each greeting that runs therefore also relays on
  // every attempt.
  for (uint64_t uid = 1; uid <= kPeers; ++uid) manager_->ConnectPeer(Peer(uid, 3), 0);  // each needs a relay too
  EXPECT_EQ(kQueue, manager_->QueuedGreetings());
  const std::string first_drop = "greeting of peer(" + std::to_string(kBudget + 1) + ") dropped";
  // The first peer beyond the immediate budget is the first one dropped, and that is logged once.
  EXPECT_EQ(1, CountLogged(first_drop + ": the greeting queue is full"));
  StepTo(30000);
  EXPECT_EQ(0u, manager_->QueuedGreetings());

  // One result for every request; none answered, so every one a failure.
  std::map<uint64_t, int> results;
  base::time::tick_t last_result = 0;
  for (const auto& c : rec_.calls) {
    EXPECT_EQ(-1, c.errcode);
    ++results[c.uid];
    // Kept relative to the test start, to match the expected formula below.
    last_result = std::max(last_result, c.at - 1000000);
  }
  ASSERT_EQ(kPeers, results.size());
  for (const auto& r : results) EXPECT_EQ(1, r.second) << "peer " << r.first;
  // The first budget's worth began at once, the oldest waiting ones made
  // room for the newest, and the queue took 20 s at 50 a second.
  EXPECT_EQ(static_cast<base::time::tick_t>((kQueue / kBudget) * PeerManager::kBudgetWindowMs +
                                            PeerManager::kMaxAttempts * PeerManager::kAttemptIntervalMs),
            last_result);

  std::map<uint64_t, int> hellos;
  std::map<uint64_t, base::time::tick_t> began;
  std::vector<base::time::tick_t> hello_at;
  for (const auto& s : channel_.sent) {
    if (s.cmd != pp::PEER_CMD_HELLO_REQ) continue;
    ++hellos[s.remote_uid];
    // emplace keeps only the first hello per uid, which is when that peer's greeting began.
    began.emplace(s.remote_uid, s.at);
    hello_at.push_back(s.at);
  }
  for (uint64_t uid = 1; uid <= kPeers; ++uid) {
    // Only the first kBudget and the last kQueue peers were ever greeted; the dropped middle ones
    // got a failure without any hello.
    const bool greeted = uid <= kBudget || uid > kPeers - kQueue;
    ASSERT_EQ(greeted ? 2 * PeerManager::kMaxAttempts : 0, hellos[uid]) << "peer " << uid;
  }
  std::vector<base::time::tick_t> began_at;
  for (const auto& b : began) began_at.push_back(b.second);
  // Greeting starts fill each window exactly to the budget. The hello and relay counts below are
  // bounded per attempt.
  EXPECT_EQ(kBudget, MostInAWindow(began_at));
  EXPECT_LE(MostInAWindow(hello_at), 2 * PeerManager::kMaxAttempts * kBudget);
  EXPECT_LE(MostInAWindow(relay_at_), PeerManager::kMaxAttempts * kBudget);
  // Relays come only from greeted peers, one per attempt each.
  EXPECT_EQ(PeerManager::kMaxAttempts * (kBudget + kQueue), relays_.size());
}

TEST_F(PeerManagerTest, APeerIsGreetedOnceAtATime) {
  manager_->ConnectPeer(Peer(42), 0);
  manager_->ConnectPeer(Peer(42), 0);  // a second task names the same peer
  // The duplicate request sends nothing of its own.
  EXPECT_EQ(2, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  StepTo(500);
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  StepTo(700);
  // A new greeting starts at 700. Its pairs go out at 700, 1700 and 2700, and it fails at 3700.
  manager_->ConnectPeer(Peer(42), 0);  // greeted again (its record expired, say)
  EXPECT_EQ(4, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  StepTo(1000);  // the first greeting's next attempt, over since its answer
  EXPECT_EQ(4, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  StepTo(1700);
  EXPECT_EQ(6, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  StepTo(3699);
  EXPECT_EQ(8, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  // The duplicate request never got a separate result; only the first greeting's success is
  // reported before 3700.
  ASSERT_EQ(1u, rec_.calls.size());
  StepTo(3700);
  ASSERT_EQ(2u, rec_.calls.size());
  EXPECT_EQ(0, rec_.calls[0].errcode);
  EXPECT_EQ(-1, rec_.calls[1].errcode);
}

TEST_F(PeerManagerTest, QueuedPeerWaitsItsTurnUnlessItLeftEveryPoolOrAnswered) {
  // This fills the window's budget, so every later request waits in the queue.
  for (uint64_t uid = 1; uid <= PeerManager::kMaxGreetingsPerWindow; ++uid) manager_->ConnectPeer(Peer(uid), 0);
  for (uint64_t uid : {900, 901, 903}) {
    manager_->AddToPool(uid);
    manager_->ConnectPeer(Peer(uid), 0);
  }
  manager_->ConnectPeer(Peer(902), 0);  // a caller without pools
  EXPECT_EQ(4u, manager_->QueuedGreetings());
  EXPECT_TRUE(manager_->IsConnecting(900));
  // Leaving its only pool takes 900 out of the queue. It still ends with one -1 result, checked
  // below.
  manager_->RemoveFromPool(900);
  EXPECT_FALSE(manager_->IsConnecting(900));
  // 903 is pooled and its addresses are known from ConnectPeer, so the answer is taken while it
  // waits. It ends with result 0, which leaves two in the queue.
  HelloRsp(903, kOwnUid, "127.0.0.9", 28000);  // answered before its turn: no greeting needed
  EXPECT_EQ(2u, manager_->QueuedGreetings());
  auto hellos_to = [this](uint64_t uid) {
    int n = 0;
    for (const auto& s : channel_.sent) n += s.cmd == pp::PEER_CMD_HELLO_REQ && s.remote_uid == uid ? 1 : 0;
    return n;
  };
  StepTo(999);
  EXPECT_EQ(0, hellos_to(901));
  EXPECT_EQ(0, hellos_to(902));
  // The two still queued start together once the next window opens, first seen at 1000.
  StepTo(1000);
  EXPECT_EQ(2, hellos_to(901));
  EXPECT_EQ(2, hellos_to(902));
  StepTo(6000);
  EXPECT_EQ(0, hellos_to(900));
  EXPECT_EQ(0, hellos_to(903));
  EXPECT_EQ(6, hellos_to(901));
  std::map<uint64_t, std::vector<int>> results;
  for (const auto& c : rec_.calls) results[c.uid].push_back(c.errcode);
  EXPECT_EQ(std::vector<int>{-1}, results[900]);
  EXPECT_EQ(std::vector<int>{0}, results[903]);
  EXPECT_EQ(std::vector<int>{-1}, results[901]);
  EXPECT_EQ(std::vector<int>{-1}, results[902]);
}

TEST_F(PeerManagerTest, KeepalivesEveryFiveSecondsAndIdleRecordsExpire) {
  manager_->ConnectPeer(Peer(42), 0);
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  RunTo(4999);
  EXPECT_EQ(0, channel_.Count(pp::PEER_CMD_KEEPALIVE_REQ));
  RunTo(5000);
  // The keepalive goes to the address the answer came from.
  EXPECT_EQ(1, channel_.Count(pp::PEER_CMD_KEEPALIVE_REQ));
  EXPECT_EQ("127.0.0.9", channel_.sent.back().ip);
  RunTo(10000);
  EXPECT_EQ(2, channel_.Count(pp::PEER_CMD_KEEPALIVE_REQ));
  RunTo(60000);  // keepalives do not keep the record
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(42));
}

TEST_F(PeerManagerTest, ExpiredPeerIsGreetedAgainBeforeARange) {
  const auto peer = Peer(42);
  manager_->ConnectPeer(peer, 0);
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  EXPECT_TRUE(manager_->ReadyForRange(peer));
  const int hellos = channel_.Count(pp::PEER_CMD_HELLO_REQ);
  // Jumps the clock without running tasks, so only ReadyForRange itself can notice the expiry.
  g_now += 60000;  // idle past the limit, before any expiry run
  EXPECT_FALSE(manager_->ReadyForRange(peer));
  EXPECT_EQ(nullptr, manager_->GetPeerChannel(42));
  // ReadyForRange dropped the stale record and began a fresh greeting pair at once.
  EXPECT_EQ(hellos + 2, channel_.Count(pp::PEER_CMD_HELLO_REQ));
  EXPECT_TRUE(manager_->IsConnecting(42));
  HelloRsp(42, kOwnUid, "10.0.0.5", 18000);  // greeting: the other listed address is taken
  EXPECT_TRUE(manager_->ReadyForRange(peer));
  EXPECT_EQ("10.0.0.5", manager_->GetPeerChannel(42)->GetRemoteIP());
}

// A transport segment for sid: a PUSH of four bytes.
std::string Segment(uint64_t sid) {
  // The sid is written least significant byte first into bytes 0 to 7; the other bytes are fixed.
  std::string s(28 + 4, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<size_t>(i)] = static_cast<char>((sid >> (8 * i)) & 0xff);
  s[8] = 81;
  s[24] = 4;
  return s;
}

TEST_F(PeerManagerTest, TransportTakesOnlySessionsThisSideOpened) {
  const uint64_t foreign = 0x1122334455667788ULL;
  const std::string seg = Segment(foreign);
  // Ten datagrams from an unknown address, each for a session this side never opened.
  for (int i = 0; i < 10; ++i) manager_->OnUdpRecvFrom(-1, seg.data(), static_cast<int>(seg.size()), "127.0.0.3", 9);
  EXPECT_EQ(10u, manager_->DroppedForeignDatagrams());
  // The test takes -1 from knet_waitsnd to mean no such session exists.
  EXPECT_EQ(-1, knet_waitsnd(foreign));  // no session came into being

  manager_->ConnectPeer(Peer(42), 0);
  HelloRsp(42, kOwnUid, "127.0.0.9", 28000);
  // Needs the peer record made by the answer above.
  ASSERT_TRUE(manager_->CreateSession(777, 42));
  ASSERT_EQ(5, manager_->WriteSession(777, "hello", 5));
  const size_t before = channel_.sent.size();
  // Flushes knet on the fake clock. Output goes through RawSend and SendSessionDatagram into the
  // capture channel.
  knet_update_all(static_cast<uint32_t>(g_now));
  ASSERT_GT(channel_.sent.size(), before);  // the data leaves through the peer's record
  EXPECT_EQ("127.0.0.9", channel_.sent.back().ip);
  // A foreign segment riding behind one of ours is refused with it.
  std::string ack = Segment(777).substr(0, 28);
  ack[8] = 82;
  ack[24] = 0;
  const std::string mixed = ack + seg;
  manager_->OnUdpRecvFrom(-1, mixed.data(), static_cast<int>(mixed.size()), "127.0.0.3", 9);
  // The whole mixed datagram is refused and counted once, and the foreign session is still not
  // created.
  EXPECT_EQ(11u, manager_->DroppedForeignDatagrams());
  EXPECT_EQ(-1, knet_waitsnd(foreign));
  manager_->DestroySession(777);
  // After DestroySession, session 777 is gone too.
  EXPECT_EQ(-1, knet_waitsnd(777));
}

}  // namespace
}  // namespace client
}  // namespace vantor
