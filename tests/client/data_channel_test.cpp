// DataChannel against a scripted transport: the session id, the response
// header checked against the request, whole-kilobyte delivery, surplus bytes,
// and every way a range can fail being reported exactly once.
#include "client/data_channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "common/common.h"
#include "http/http_helper.h"

namespace vantor {
namespace client {
namespace {

using http::HttpHelper;

// The hand clock handed to each DataChannel. Tests set it so session ids and progress times are
// known beforehand.
base::time::tick_t g_now = 0;
base::time::tick_t Clock() { return g_now; }

// The transport as a script: messages queued per session, -1 once a
// session is gone or marked lost.
class FakeHost : public ISessionHost {
 public:
  // Records the peer uid of the session. refuse_create makes every creation fail, so the channel's
  // session-error path runs.
  bool CreateSession(uint64_t sid, uint64_t uid) override {
    if (refuse_create) return false;
    open[sid] = uid;
    return true;
  }
  // Appends whatever the channel sends, so a test can compare the request text byte for byte. An
  // unknown sid gives -1.
  int WriteSession(uint64_t sid, const char* data, int len) override {
    if (open.count(sid) == 0) return -1;
    written[sid].append(data, static_cast<size_t>(len));
    return len;
  }
  // Hands out one queued message per call, whole or not at all. A message longer than len stays
  // queued and the call returns 0, as if nothing had arrived. reads counts every call, including
  // those that fail.
  int ReadSession(uint64_t sid, char* buf, int len) override {
    ++reads;
    if (open.count(sid) == 0 || lost.count(sid) != 0) return -1;
    auto& q = inbox[sid];
    if (q.empty()) return 0;
    std::string m = q.front();
    if (static_cast<int>(m.size()) > len) return 0;
    q.pop_front();
    m.copy(buf, m.size());
    return static_cast<int>(m.size());
  }
  // Keeps the order of closed sessions so tests can check which session a channel tore down, and
  // how many times.
  void DestroySession(uint64_t sid) override {
    open.erase(sid);
    destroyed.push_back(sid);
  }

  bool refuse_create = false;
  int reads = 0;
  std::map<uint64_t, uint64_t> open;
  std::map<uint64_t, std::string> written;
  std::map<uint64_t, std::deque<std::string>> inbox;
  // Only the key matters: ReadSession tests count(), so even an entry holding false marks the
  // session lost.
  std::map<uint64_t, bool> lost;
  std::vector<uint64_t> destroyed;
};

// One delivery callback: where the piece starts and how many bytes it has. Zero-length deliveries
// are recorded too.
struct Piece {
  uint64_t offset;
  size_t len;
};

class Recorder : public PeerListener {
 public:
  void OnPeerFilesize(DataChannel*, uint64_t size) override { filesizes.push_back(size); }
  // body grows to cover each piece, so it ends as the bytes placed at the offsets the channel
  // reported. Gaps are filled with zero bytes, and an empty piece is listed but changes nothing.
  void OnPeerDataRecv(DataChannel*, uint64_t offset, const char* data, size_t len) override {
    pieces.push_back(Piece{offset, len});
    if (len > 0) {
      if (body.size() < offset + len) body.resize(offset + len, '\0');
      body.replace(offset, len, data, len);
    }
  }
  // Keeps start, end and received, and drops the last argument.
  void OnPeerComplete(DataChannel*, uint64_t start, uint64_t end, uint64_t received, int) override {
    completes.push_back({start, end, received});
  }
  void OnPeerFailed(DataChannel*, uint64_t sid, int errcode, uint64_t start, uint64_t, uint64_t received,
                    int return_code, int) override {
    failures.push_back(Failure{sid, errcode, start, received, return_code});
  }
  struct Failure {
    uint64_t sid;
    int errcode;
    uint64_t start;
    uint64_t received;
    int return_code;
  };
  std::vector<uint64_t> filesizes;
  std::vector<Piece> pieces;
  std::vector<std::vector<uint64_t>> completes;
  std::vector<Failure> failures;
  std::string body;
};

// A fixed 32-character key id. It enters the session-id hash, the request line and the response
// header checks.
const char kKeyid[] = "0123456789abcdef0123456789abcdef";
const uint64_t kOwnUid = 7001;
const uint64_t kPeerUid = 9002;

// A body whose every byte says where it sits.
std::string Bytes(uint64_t start, size_t n) {
  // Each byte is computed from its absolute offset, so a piece placed at the wrong offset, or
  // shifted within the range, makes body differ.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((start + i) * 131 % 251);
  return s;
}

class DataChannelTest : public ::testing::Test {
 protected:
  // A fixed uptime makes MakeSessionId give the same sid every run.
  void SetUp() override { g_now = 424242; }
  DataChannel* Make() {
    // reset destroys any earlier channel of the fixture, so a test that calls Make twice works on
    // the new one only.
    channel_.reset(new DataChannel(&rec_, &host_, kKeyid, kOwnUid, kPeerUid, "127.0.0.1", 18000, &Clock));
    return channel_.get();
  }
  std::string Header(uint64_t sid, uint64_t start, uint64_t end, uint64_t size) {
    // A success header for sid from the peer's uid, naming range start-end of a size-byte file
    // with version text 1.0.
    return HttpHelper::BuildSuccessHeader(sid, kPeerUid, kKeyid, start, end, size, "1.0");
  }
  // Queues onto the channel's current session, so it is only meaningful after CreateDataSession
  // has set the sid.
  void Queue(const std::string& m) { host_.inbox[channel_->GetSid()].push_back(m); }

  FakeHost host_;
  Recorder rec_;
  std::unique_ptr<DataChannel> channel_;
};

TEST(DataChannelSessionId, HashOfKeyidUidsRangeAndUptime) {
  // The expected id is HashFunc over the keyid, own uid, peer uid, inclusive range and uptime,
  // joined by '|'. Because of the uptime, the same range asked at tick 55 and at tick 56 gets
  // different ids.
  const std::string text = std::string(kKeyid) + "|7001|9002|100-1123|55";
  EXPECT_EQ(common::HashFunc(text.data(), text.size()),
            DataChannel::MakeSessionId(kKeyid, kOwnUid, kPeerUid, 100, 1123, 55));
  EXPECT_NE(DataChannel::MakeSessionId(kKeyid, kOwnUid, kPeerUid, 100, 1123, 55),
            DataChannel::MakeSessionId(kKeyid, kOwnUid, kPeerUid, 100, 1123, 56));
}

TEST_F(DataChannelTest, RequestIsTheKnetRequestOnASessionOfThatId) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(100, 1123), 0);
  const uint64_t sid = DataChannel::MakeSessionId(kKeyid, kOwnUid, kPeerUid, 100, 1123, g_now);
  EXPECT_EQ(sid, c->GetSid());
  EXPECT_EQ(kPeerUid, host_.open[sid]);
  // The request is the method line with the keyid, the inclusive byte range, both uids, the
  // session id and the client version, ended by a blank line.
  EXPECT_EQ("Get " + std::string(kKeyid) + " KNET/0.1\r\nRange: bytes=100-1123\r\nPeer: 9002\r\nUid: 7001\r\nSid: " +
                std::to_string(sid) + "\r\nVer: 1.0.3.22\r\n\r\n",
            host_.written[sid]);
  EXPECT_TRUE(c->IsBusy());
}

struct HeaderCase {
  const char* name;
  std::string header;  // %SID% stands for the session id
  int expected;
};

TEST(DataChannelHeaderCheck, TableOfResponses) {
  const uint64_t sid = 123456789;
  const std::string k = kKeyid;
  // Builds a response in which an empty argument leaves that header line out entirely. This is how
  // the missing-field cases are made.
  auto h = [&](const std::string& status, const std::string& s, const std::string& keyid, const std::string& length,
               const std::string& range) {
    std::string r = "KNET/0.1 " + status + "\r\n";
    if (!s.empty()) r += "Sid: " + s + "\r\n";
    r += "Uid: 9002\r\n";
    if (!keyid.empty()) r += "Keyid: " + keyid + "\r\n";
    if (!length.empty()) r += "Content-Length: " + length + "\r\n";
    if (!range.empty()) r += "Content-Range: " + range + "\r\n";
    return r + "Ver: 1.0\r\n\r\n";
  };
  const std::string ok_sid = std::to_string(sid);
  // Every case is checked against range 1000-1999, so the only good Content-Length is 1000 and the
  // total size must exceed 1999. For example, size 1999 fails as too small, and a size too large
  // to parse fails as a bad range.
  const std::vector<HeaderCase> cases = {
      {"valid 206", h("206", ok_sid, k, "1000", "bytes 1000-1999/5000"), HeaderCheck_Ok},
      {"valid 200", h("200", ok_sid, k, "1000", "bytes 1000-1999/2000"), HeaderCheck_Ok},
      {"no status line", "HTTP/1.1 206\r\nSid: " + ok_sid + "\r\n\r\n", HeaderCheck_NoStatus},
      {"404", "KNET/0.1 404\r\nSid: " + ok_sid + "\r\nUid: 9\r\nErrMsg: not found\r\nVer: 1\r\n\r\n",
       HeaderCheck_Status},
      {"other sid", h("206", "123456780", k, "1000", "bytes 1000-1999/5000"), HeaderCheck_Sid},
      {"sid with tail", h("206", ok_sid + "9", k, "1000", "bytes 1000-1999/5000"), HeaderCheck_Sid},
      {"no sid", h("206", "", k, "1000", "bytes 1000-1999/5000"), HeaderCheck_Sid},
      {"other keyid", h("206", ok_sid, k + "x", "1000", "bytes 1000-1999/5000"), HeaderCheck_Keyid},
      {"no keyid", h("206", ok_sid, "", "1000", "bytes 1000-1999/5000"), HeaderCheck_Keyid},
      {"range shifted", h("206", ok_sid, k, "1000", "bytes 0-999/5000"), HeaderCheck_ContentRange},
      {"range other end", h("206", ok_sid, k, "1000", "bytes 1000-1998/5000"), HeaderCheck_ContentRange},
      {"range no size", h("206", ok_sid, k, "1000", "bytes 1000-1999"), HeaderCheck_ContentRange},
      {"range star size", h("206", ok_sid, k, "1000", "bytes 1000-1999/*"), HeaderCheck_ContentRange},
      {"range size junk", h("206", ok_sid, k, "1000", "bytes 1000-1999/5000x"), HeaderCheck_ContentRange},
      {"range without unit", h("206", ok_sid, k, "1000", "1000-1999/5000"), HeaderCheck_ContentRange},
      {"range missing", h("206", ok_sid, k, "1000", ""), HeaderCheck_ContentRange},
      {"size 0", h("206", ok_sid, k, "1000", "bytes 1000-1999/0"), HeaderCheck_FileSize},
      {"size not past end", h("206", ok_sid, k, "1000", "bytes 1000-1999/1999"), HeaderCheck_FileSize},
      {"size overflow", h("206", ok_sid, k, "1000", "bytes 1000-1999/99999999999999999999999"),
       HeaderCheck_ContentRange},
      {"no length", h("206", ok_sid, k, "", "bytes 1000-1999/5000"), HeaderCheck_ContentLength},
      {"length 0", h("206", ok_sid, k, "0", "bytes 1000-1999/5000"), HeaderCheck_ContentLength},
      {"length too long", h("206", ok_sid, k, "1001", "bytes 1000-1999/5000"), HeaderCheck_ContentLength},
      {"length short", h("206", ok_sid, k, "999", "bytes 1000-1999/5000"), HeaderCheck_ContentLength},
  };
  for (const auto& c : cases) {
    // The outputs start at sentinel values. Only the returned check code is compared here.
    int code = -7;
    uint64_t size = 1, length = 1;
    EXPECT_EQ(c.expected, DataChannel::CheckResponseHeader(c.header, kKeyid, sid, 1000, 1999, &code, &size, &length))
        << c.name;
  }
}

TEST_F(DataChannelTest, DeliversWholeKilobytesAndTheLastPieceWhole) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(0, 9999), 0);
  const uint64_t sid = c->GetSid();
  const std::string body = Bytes(0, 10000);
  Queue(Header(sid, 0, 9999, 50000) + body.substr(0, 3000));
  Queue(body.substr(3000, 50));    // 952 + 50 buffered: nothing whole yet
  Queue(body.substr(3050, 2950));
  Queue(body.substr(6000, 4000));
  // The return exceeds the body's 10000 bytes, so the header bytes are counted in it too.
  EXPECT_GT(c->RecvData(), 10000);
  ASSERT_EQ(std::vector<uint64_t>{50000}, rec_.filesizes);
  // First message: 3000 body bytes give two whole KiB (2048), and 952 are kept. Adding 50 makes
  // 1002, still under 1024, so an empty piece is reported at 2048. Adding 2950 makes 3952, so 3072
  // go out and 880 stay. The last 4000 make 4880, which reaches the range's end and goes out whole
  // at 5120.
  const std::vector<std::pair<uint64_t, size_t>> want = {{0, 2048}, {2048, 0}, {2048, 3072}, {5120, 4880}};
  ASSERT_EQ(want.size(), rec_.pieces.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].first, rec_.pieces[i].offset) << i;
    EXPECT_EQ(want[i].second, rec_.pieces[i].len) << i;
  }
  EXPECT_EQ(body, rec_.body);
  ASSERT_EQ(1u, rec_.completes.size());
  // received equals end - start + 1 when the whole range arrived.
  EXPECT_EQ((std::vector<uint64_t>{0, 9999, 10000}), rec_.completes[0]);
  EXPECT_TRUE(rec_.failures.empty());
  // Idle with the session kept for the next range.
  EXPECT_FALSE(c->IsBusy());
  EXPECT_TRUE(c->IsSessionOk());
  EXPECT_TRUE(host_.destroyed.empty());
  EXPECT_EQ(10000u, c->GetReceiveBytes());
}

TEST_F(DataChannelTest, SurplusPastTheRangeIsNeverDelivered) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(2048, 4095), 0);
  const std::string body = Bytes(2048, 2048);
  Queue(Header(c->GetSid(), 2048, 4095, 10000) + body.substr(0, 1500));
  Queue(body.substr(1500) + std::string(700, 'X'));  // the range's end and 700 more
  Queue(std::string(3000, 'Y'));                      // a whole message more
  c->RecvData();
  uint64_t delivered = 0;
  // Each piece must stay within 2048..4095, and together they must come to exactly the range's
  // 2048 bytes: 1500 + 548 of body. None of the 700 X bytes or the 3000 Y bytes may get through.
  for (const auto& p : rec_.pieces) {
    EXPECT_GE(p.offset, 2048u);
    EXPECT_LE(p.offset + p.len, 4096u);
    delivered += p.len;
  }
  EXPECT_EQ(2048u, delivered);
  // body was grown from offset 0, so the range's bytes start at 2048 and the zero fill before them
  // is skipped.
  EXPECT_EQ(body, rec_.body.substr(2048));
  EXPECT_EQ(1u, rec_.completes.size());
  EXPECT_TRUE(rec_.failures.empty());
}

// Every answer that is not the range asked for ends in exactly one failure
// carrying the range, a closed session, and not one delivered byte.
TEST_F(DataChannelTest, BadAnswersFailOnceWithNoByteDelivered) {
  struct Case {
    const char* name;
    // The messages are built from the live sid, because the header has to name the session the
    // channel opened.
    std::function<std::vector<std::string>(uint64_t sid)> messages;
    int errcode;
    int return_code;
  };
  const std::string body = Bytes(0, 4096);
  const std::vector<Case> cases = {
      {"404",
       [&](uint64_t sid) {
         return std::vector<std::string>{HttpHelper::BuildFailureHeader(sid, kPeerUid, 404, "no such range", "1")};
       },
       PeerErrorCode_HeaderInvalid, 404},
      {"wrong content-range",
       [&](uint64_t sid) { return std::vector<std::string>{Header(sid, 1024, 5119, 90000) + body}; },
       PeerErrorCode_HeaderInvalid, 206},
      {"header split over two messages",
       [&](uint64_t sid) {
         const std::string h = Header(sid, 0, 4095, 90000);
         // The first message carries only 20 bytes of header. The channel gives up on a header it
         // cannot complete, with return code 0 because no status was taken from it.
         return std::vector<std::string>{h.substr(0, 20), h.substr(20) + body};
       },
       PeerErrorCode_HeaderInvalid, 0},
      {"length not the range's",
       [&](uint64_t sid) {
         std::string h = Header(sid, 0, 4095, 90000);
         // Both strings are 20 characters long, so only the length value changes, to 4000 where
         // the range needs 4096.
         h.replace(h.find("Content-Length: 4096"), 20, "Content-Length: 4000");
         return std::vector<std::string>{h + body.substr(0, 4000)};
       },
       PeerErrorCode_HeaderInvalid, 206},
  };
  for (const auto& k : cases) {
    // A fresh Recorder per case, so each case's single failure is counted on its own.
    rec_ = Recorder();
    ++g_now;  // a new session id per case
    DataChannel* c = Make();
    ASSERT_GT(c->CreateDataSession(0, 4095), 0) << k.name;
    const uint64_t sid = c->GetSid();
    for (const auto& m : k.messages(sid)) Queue(m);
    c->RecvData();
    c->RecvData();  // a closed channel reports nothing twice
    ASSERT_EQ(1u, rec_.failures.size()) << k.name;
    EXPECT_EQ(sid, rec_.failures[0].sid) << k.name;
    EXPECT_EQ(k.errcode, rec_.failures[0].errcode) << k.name;
    // The failure carries the requested range but no received bytes, because nothing was
    // delivered.
    EXPECT_EQ(0u, rec_.failures[0].received) << k.name;
    EXPECT_EQ(k.return_code, rec_.failures[0].return_code) << k.name;
    EXPECT_TRUE(rec_.body.empty()) << k.name;
    EXPECT_TRUE(rec_.completes.empty()) << k.name;
    EXPECT_FALSE(c->IsSessionOk()) << k.name;
    // A failed range leaves no session open on the host.
    EXPECT_EQ(0u, host_.open.count(sid)) << k.name;
    EXPECT_EQ(ChannelStatus_Idle, c->GetStatus()) << k.name;
  }
}

TEST_F(DataChannelTest, LostSessionFailsOnceWithWhatWasReceived) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(0, 9999), 0);
  const uint64_t sid = c->GetSid();
  // 5000 body bytes give four whole KiB (4096 delivered), and 904 are held back waiting for more.
  Queue(Header(sid, 0, 9999, 50000) + Bytes(0, 5000));
  c->RecvData();
  // From here every ReadSession on sid returns -1.
  host_.lost[sid] = true;
  const int reads_before = host_.reads;
  c->RecvData();
  EXPECT_EQ(reads_before + 1, host_.reads);  // no read after the failure
  c->RecvData();
  ASSERT_EQ(1u, rec_.failures.size());
  EXPECT_EQ(PeerErrorCode_RecvError, rec_.failures[0].errcode);
  EXPECT_EQ(4096u, rec_.failures[0].received);  // the tail from 4096 goes back to the caller
  // The session is destroyed exactly once, even though RecvData is called again afterwards.
  EXPECT_EQ(std::vector<uint64_t>{sid}, host_.destroyed);
}

TEST_F(DataChannelTest, SessionThatCannotBeOpenedIsReportedAsAFailure) {
  DataChannel* c = Make();
  host_.refuse_create = true;
  // The failure is reported from inside CreateDataSession, before it returns -1.
  EXPECT_EQ(-1, c->CreateDataSession(0, 1023));
  ASSERT_EQ(1u, rec_.failures.size());
  EXPECT_EQ(PeerErrorCode_SessionError, rec_.failures[0].errcode);
  EXPECT_FALSE(c->IsBusy());
}

TEST_F(DataChannelTest, OnlyBodyBytesCountAsProgressAndFailEndsTheRange) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(0, 99999), 0);
  // No data has arrived, so the progress time still counts from when the range was requested.
  g_now += 3000;
  EXPECT_EQ(3000u, c->MsSinceProgress());
  // A header and a trickle under kProgressBytes are no progress.
  Queue(Header(c->GetSid(), 0, 99999, 200000) + Bytes(0, 2048));
  c->RecvData();
  EXPECT_EQ(3000u, c->MsSinceProgress());
  g_now += 1000;
  // kProgressBytes more body bytes move the progress mark to the current tick.
  Queue(Bytes(2048, DataChannel::kProgressBytes));
  c->RecvData();
  EXPECT_EQ(0u, c->MsSinceProgress());
  g_now += 5000;
  EXPECT_EQ(5000u, c->MsSinceProgress());
  // Fail ends the range, reports the given code once and closes the session.
  c->Fail(PeerErrorCode_Stalled);
  ASSERT_EQ(1u, rec_.failures.size());
  EXPECT_EQ(PeerErrorCode_Stalled, rec_.failures[0].errcode);
  EXPECT_FALSE(c->IsBusy());
  EXPECT_FALSE(c->IsSessionOk());
  c->Fail(PeerErrorCode_Stalled);  // not busy: nothing more
  EXPECT_EQ(1u, rec_.failures.size());
}

TEST_F(DataChannelTest, NewRangeClosesTheRunningSessionFirst) {
  DataChannel* c = Make();
  ASSERT_GT(c->CreateDataSession(0, 1023), 0);
  const uint64_t first = c->GetSid();
  // The new range and a new uptime both enter the hash, so the next sid differs from the first.
  ++g_now;
  ASSERT_GT(c->CreateDataSession(1024, 2047), 0);
  // The first session is destroyed when the second range starts, not left open alongside it.
  EXPECT_EQ(std::vector<uint64_t>{first}, host_.destroyed);
  EXPECT_NE(first, c->GetSid());
  EXPECT_TRUE(c->IsBusy());
}

}  // namespace
}  // namespace client
}  // namespace vantor
