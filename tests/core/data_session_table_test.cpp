// The upload service's session table with the transport replaced by fake
// sessions that acknowledge only when the test says so, and a real cache store
// in a temporary directory whose reads can fail through its FileOps seam.
// Each Feed() is one 50 ms round of the service's schedule.
#include "core/data_session_table.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hotpush/hotpush_manager.h"
#include "http/http_helper.h"
#include "store_test_util.h"

namespace vantor {
namespace core {
namespace {

using hotpush::testutil::ContentFaultPread;
using hotpush::testutil::ContentReadsOk;

using hotpush::HotpushManager;
using hotpush::testutil::Header;
using hotpush::testutil::LogCapture;
using hotpush::testutil::Pattern;
using hotpush::testutil::WriteRaw;

const uint64_t kSegment = 1372;  // payload of one full transport segment
const char kVersion[] = "1.0.3.57";
const uint64_t kSelf = 4242;

struct FakeSession {
  std::string data;      // every byte written, in order
  uint64_t unacked = 0;  // written and not yet acknowledged
  bool gone = false;
  int short_write_after = -1;  // this many writes succeed, then one is short
};
std::map<uint64_t, FakeSession> g_sessions;

int64_t FakeWaitsnd(uint64_t sid) {
  FakeSession& s = g_sessions[sid];
  if (s.gone) return -1;
  return static_cast<int64_t>(s.unacked);
}

int FakeWrite(uint64_t sid, const char* data, int len) {
  FakeSession& s = g_sessions[sid];
  if (s.gone) return -1;
  if (s.short_write_after == 0) return len / 2 - 1;
  if (s.short_write_after > 0) --s.short_write_after;
  s.data.append(data, static_cast<size_t>(len));
  s.unacked += static_cast<uint64_t>(len);
  return len;
}

class DataSessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    g_sessions.clear();
    ContentReadsOk() = -1;
    LogCapture::Start();
    mgr_.SetCachePath(tmp_.path() + "/cache");
    mgr_.SetFileOpsForTest({::rename, ::unlink, ContentFaultPread});
    base_fds_ = test::OpenDescriptors();
  }
  void TearDown() override { LogCapture::Stop(); }

  std::string Put(const std::string& keyid, const std::string& content) {
    const std::string path = HotpushManager::GetSavePath(tmp_.path() + "/cache", keyid);
    WriteRaw(path, Header(keyid) + content);
    return path;
  }
  static std::string Expected(uint64_t sid, const std::string& keyid, const std::string& content, uint64_t start,
                              uint64_t end) {
    return http::HttpHelper::BuildSuccessHeader(sid, kSelf, keyid, start, end, content.size(), kVersion) +
           content.substr(start, end - start + 1);
  }
  int Start(DataSessionTable& t, uint64_t sid, const std::string& keyid, uint64_t start, uint64_t end) {
    t.Add(sid);
    return t.StartBody(sid, keyid, start, end, kSelf, kVersion);
  }
  static void AckAll(uint64_t sid) { g_sessions[sid].unacked = 0; }
  // Rounds with sid acknowledging everything after each, until its body is
  // out; false when that takes more than max_rounds.
  static bool Drain(DataSessionTable& t, uint64_t sid, int max_rounds = 1000) {
    for (int i = 0; i < max_rounds && t.PendingBodies() > 0; ++i) {
      t.Feed();
      AckAll(sid);
    }
    return t.PendingBodies() == 0;
  }
  static uint64_t TotalUnacked() {
    uint64_t total = 0;
    for (const auto& entry : g_sessions) total += entry.second.unacked;
    return total;
  }

  hotpush::testutil::TempDir tmp_;
  HotpushManager mgr_;
  DataSessionTable::SessionIo io_{FakeWaitsnd, FakeWrite};
  int base_fds_ = 0;
};

TEST_F(DataSessionTableTest, AllowanceIsTheBudgetSharedOutWithinFloorAndCap) {
  struct Case {
    uint64_t budget;
    size_t pending;
    uint64_t allowance;
  } cases[] = {
      {32u << 20, 0, 1u << 20},    {32u << 20, 1, 1u << 20},      {32u << 20, 32, 1u << 20},
      {32u << 20, 33, (32u << 20) / 33}, {32u << 20, 200, (32u << 20) / 200}, {32u << 20, 4096, 8192},
      {32u << 20, 8192, 8192},     {1u << 20, 1000, 8192},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.allowance, DataSessionTable::Allowance(c.budget, c.pending)) << c.budget << " / " << c.pending;
  }
}

TEST_F(DataSessionTableTest, HeaderThenTheWholeRangeAsTheSessionDrains) {
  const std::string content = Pattern(3 * 1024 * 1024 + 5);
  Put("/v/a.mp4", content);
  DataSessionTable t(&mgr_, io_);
  struct Case {
    uint64_t start, end;
  } cases[] = {{0, 0}, {100, 2500000}, {0, content.size() - 1}, {content.size() - 1, content.size() - 1}};
  uint64_t sid = 10;
  uint64_t served = 0;
  for (const Case& c : cases) {
    ++sid;
    ASSERT_EQ(0, Start(t, sid, "/v/a.mp4", c.start, c.end));
    EXPECT_EQ(1u, t.PendingBodies());
    EXPECT_EQ(base_fds_ + 1, test::OpenDescriptors());
    EXPECT_TRUE(g_sessions[sid].data.empty());  // nothing before the first round
    uint64_t peak = 0;
    for (int i = 0; i < 100 && t.PendingBodies() > 0; ++i) {
      t.Feed();
      peak = std::max(peak, g_sessions[sid].unacked);
      AckAll(sid);
    }
    EXPECT_EQ(0u, t.PendingBodies());
    EXPECT_TRUE(g_sessions[sid].data == Expected(sid, "/v/a.mp4", content, c.start, c.end)) << c.start;
    EXPECT_LE(peak, DataSessionTable::kCapBytes + 200);  // plus the header
    served += c.end - c.start + 1;
    EXPECT_EQ(served, t.ServedBytes()) << "body bytes only, headers not counted";
    EXPECT_EQ(base_fds_, test::OpenDescriptors());  // closed once the body is out
  }
}

TEST_F(DataSessionTableTest, ABodyKeepsTheBytesOfTheFileItStartedWith) {
  const std::string old_content = Pattern(2 * 1024 * 1024, 1);
  const std::string new_content = Pattern(3 * 1024 * 1024, 2);
  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replaced while served" : "deleted while served");
    const std::string path = Put("/v/b.mp4", old_content);
    DataSessionTable t(&mgr_, io_);
    const uint64_t sid = replace ? 1 : 2;
    ASSERT_EQ(0, Start(t, sid, "/v/b.mp4", 0, old_content.size() - 1));
    t.Feed();
    AckAll(sid);
    ASSERT_GT(g_sessions[sid].data.size(), 0u);
    ASSERT_EQ(1u, t.PendingBodies());
    if (replace) {
      WriteRaw(path + ".tmp", Header("/v/b.mp4") + new_content);
      ASSERT_EQ(0, ::rename((path + ".tmp").c_str(), path.c_str()));
    } else {
      ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    ASSERT_TRUE(Drain(t, sid));
    EXPECT_TRUE(g_sessions[sid].data == Expected(sid, "/v/b.mp4", old_content, 0, old_content.size() - 1))
        << "the body mixes two versions of the file";
  }
  EXPECT_EQ(base_fds_, test::OpenDescriptors());
}

TEST_F(DataSessionTableTest, AFailureInTheMiddleOfABodyEndsItAndClosesTheFile) {
  const std::string content = Pattern(2 * 1024 * 1024);
  Put("/v/c.mp4", content);
  const uint64_t piece = DataSessionTable::kPieceBytes;
  enum Kind { kReadError, kShortWrite, kSessionGone };
  struct Case {
    const char* what;
    Kind kind;
    const char* log;
  } cases[] = {
      {"disk read error", kReadError, "send body failed !!! rc: -1, buflen: 262144"},
      {"short write", kShortWrite, "send body failed !!! rc: 131071, buflen: 262144"},
      {"session gone", kSessionGone, nullptr},
  };
  uint64_t sid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++sid;
    LogCapture::Clear();
    ContentReadsOk() = -1;
    DataSessionTable t(&mgr_, io_);
    ASSERT_EQ(0, Start(t, sid, "/v/c.mp4", 0, content.size() - 1));
    t.Feed();  // header and the first 1 MiB
    AckAll(sid);
    const size_t before = g_sessions[sid].data.size();
    if (c.kind == kReadError) ContentReadsOk() = 1;            // one more piece, then EIO
    if (c.kind == kShortWrite) g_sessions[sid].short_write_after = 1;
    if (c.kind == kSessionGone) g_sessions[sid].gone = true;
    t.Feed();
    EXPECT_EQ(0u, t.PendingBodies());
    EXPECT_EQ(base_fds_, test::OpenDescriptors());
    const size_t expected = c.kind == kSessionGone ? before : before + piece;
    EXPECT_EQ(expected, g_sessions[sid].data.size());
    // Only pieces the session took whole count as served, headers never.
    const uint64_t header =
        http::HttpHelper::BuildSuccessHeader(sid, kSelf, "/v/c.mp4", 0, content.size() - 1, content.size(), kVersion)
            .size();
    EXPECT_EQ(expected - header, t.ServedBytes());
    EXPECT_TRUE(g_sessions[sid].data == Expected(sid, "/v/c.mp4", content, 0, content.size() - 1).substr(0, expected));
    if (c.log != nullptr) {
      EXPECT_TRUE(LogCapture::Contains(c.log));
    }
    // Nothing more is written for the ended body.
    AckAll(sid);
    t.Feed();
    EXPECT_EQ(expected, g_sessions[sid].data.size());
    EXPECT_TRUE(t.Contains(sid));
  }
}

TEST_F(DataSessionTableTest, RefusedBodiesWriteNothingAndLeaveNothingOpen) {
  Put("/v/d.mp4", Pattern(5000));
  DataSessionTable t(&mgr_, io_);
  struct Case {
    const char* keyid;
    uint64_t start, end;
    int rc;
  } cases[] = {{"/v/missing.mp4", 0, 10, DataSessionTable::kRefusedNoFile},
               {"/v/d.mp4", 4000, 5000, DataSessionTable::kRefusedRange},
               {"/v/d.mp4", 5000, 5000, DataSessionTable::kRefusedRange},
               {"/v/d.mp4", 0, 18446744073709551615ULL, DataSessionTable::kRefusedRange}};
  uint64_t sid = 200;
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, Start(t, ++sid, c.keyid, c.start, c.end)) << c.keyid << " " << c.start;
    t.Feed();
    EXPECT_TRUE(g_sessions[sid].data.empty());
    EXPECT_TRUE(t.CanReadRequest(sid));
  }
  EXPECT_EQ(0u, t.PendingBodies());
  EXPECT_EQ(0u, t.ServedBytes());
  EXPECT_EQ(base_fds_, test::OpenDescriptors());
  EXPECT_TRUE(LogCapture::Contains("start(4000) or end(5000) is bigger then filesize(5000) !!! keyid: /v/d.mp4"));
}

TEST_F(DataSessionTableTest, OpenFilesAreBoundedAndClosedWithTheirSession) {
  Put("/v/e.mp4", Pattern(5000));
  DataSessionTable t(&mgr_, io_);
  t.SetMaxOpenFiles(2);
  ASSERT_EQ(0, Start(t, 1, "/v/e.mp4", 0, 4999));
  ASSERT_EQ(0, Start(t, 2, "/v/e.mp4", 0, 4999));
  EXPECT_EQ(DataSessionTable::kRefusedBusy, Start(t, 3, "/v/e.mp4", 0, 4999));
  EXPECT_TRUE(LogCapture::Contains("too many bodies pending !!! pending: 2, max: 2"));
  EXPECT_EQ(base_fds_ + 2, test::OpenDescriptors());
  t.Remove(1);  // the session ends before its body went out
  EXPECT_EQ(base_fds_ + 1, test::OpenDescriptors());
  ASSERT_EQ(0, t.StartBody(3, "/v/e.mp4", 0, 0, kSelf, kVersion));
  t.Clear();
  EXPECT_EQ(base_fds_, test::OpenDescriptors());
  EXPECT_EQ(0u, t.PendingBodies());
}

// A client that asks for one piece after another and never acknowledges:
// its next request is read only while its backlog is under its allowance, so
// what it holds stops growing.
TEST_F(DataSessionTableTest, ASessionThatNeverAcknowledgesStopsBeingRead) {
  const std::string content = Pattern(8 * 1024 * 1024);
  Put("/v/f.mp4", content);
  DataSessionTable t(&mgr_, io_);
  const uint64_t sid = 7;
  t.Add(sid);
  int requests = 0;
  for (int round = 0; round < 200; ++round) {
    if (t.CanReadRequest(sid)) {
      const uint64_t start = static_cast<uint64_t>(requests) * DataSessionTable::kPieceBytes;
      ASSERT_EQ(0, t.StartBody(sid, "/v/f.mp4", start, start + DataSessionTable::kPieceBytes - 1, kSelf, kVersion));
      ++requests;
    }
    t.Feed();
  }
  EXPECT_LE(g_sessions[sid].unacked, DataSessionTable::kCapBytes + DataSessionTable::kPieceBytes + 1000);
  EXPECT_LE(requests, 5);
  EXPECT_FALSE(t.CanReadRequest(sid));
  // Once it acknowledges, its body goes out and it is read again.
  AckAll(sid);
  t.Feed();
  AckAll(sid);
  EXPECT_TRUE(t.CanReadRequest(sid));

  // Without a body pending, the backlog alone decides.
  t.Add(8);
  const uint64_t allowance = DataSessionTable::Allowance(DataSessionTable::kBudgetBytes, 0);
  g_sessions[8].unacked = allowance;
  EXPECT_FALSE(t.CanReadRequest(8));
  g_sessions[8].unacked = allowance - kSegment;
  EXPECT_TRUE(t.CanReadRequest(8));
  // A session the transport no longer knows is read, so that the read reports it.
  g_sessions[8].gone = true;
  EXPECT_TRUE(t.CanReadRequest(8));
}

TEST_F(DataSessionTableTest, TheHeaderWaitsUntilTheSessionIsUnderItsAllowance) {
  Put("/v/g.mp4", Pattern(5000));
  DataSessionTable t(&mgr_, io_);
  ASSERT_EQ(0, Start(t, 9, "/v/g.mp4", 0, 4999));
  g_sessions[9].unacked = DataSessionTable::kCapBytes;  // still holding an earlier answer
  for (int i = 0; i < 3; ++i) t.Feed();
  EXPECT_TRUE(g_sessions[9].data.empty());
  // Room for about two segments: the header and as much of the body as fits.
  g_sessions[9].unacked = DataSessionTable::kCapBytes - 2 * kSegment;
  t.Feed();
  const std::string expected = Expected(9, "/v/g.mp4", Pattern(5000), 0, 4999);
  const size_t header = expected.size() - 5000;
  const std::string& got = g_sessions[9].data;
  EXPECT_GT(got.size(), header);
  EXPECT_LE(got.size(), header + 2 * kSegment);
  EXPECT_TRUE(got == expected.substr(0, got.size()));
  AckAll(9);
  t.Feed();
  EXPECT_TRUE(g_sessions[9].data == expected);
}

// 200 peers that each ask for a whole file with a receive window of 0 hold
// the budget between them, not a file each, also when the first of them got
// large shares before the others came; a peer that does acknowledge,
// arriving after they filled the budget, still gets bytes every round and
// finishes.
TEST_F(DataSessionTableTest, HostileSessionsHoldTheBudgetAndAFairPeerStillProgresses) {
  const std::string content = Pattern(1600 * 1000);
  Put("/v/h.mp4", content);
  DataSessionTable t(&mgr_, io_);
  const int kEarly = 40, kHostile = 200;
  const uint64_t bound = DataSessionTable::kBudgetBytes + (kHostile + 1) * (DataSessionTable::kFloorBytes + 200);
  for (int i = 0; i < kHostile; ++i) {
    ASSERT_EQ(0, Start(t, 1000 + i, "/v/h.mp4", 0, content.size() - 1));
    if (i + 1 == kEarly || i + 1 == kHostile) {
      for (int round = 0; round < 20; ++round) t.Feed();
      EXPECT_LE(TotalUnacked(), bound) << i + 1 << " sessions";
    }
  }
  EXPECT_GE(TotalUnacked(), DataSessionTable::kBudgetBytes - kHostile * kSegment);  // they do get their share

  const uint64_t fair = 5;
  ASSERT_EQ(0, Start(t, fair, "/v/h.mp4", 0, content.size() - 1));
  int rounds = 0;
  while (t.PendingBodies() > static_cast<size_t>(kHostile) && rounds < 2000) {
    const size_t before = g_sessions[fair].data.size();
    t.Feed();
    ASSERT_GT(g_sessions[fair].data.size(), before) << "round " << rounds << " gave the fair peer nothing";
    AckAll(fair);
    EXPECT_LE(TotalUnacked(), bound);
    ++rounds;
  }
  EXPECT_TRUE(g_sessions[fair].data == Expected(fair, "/v/h.mp4", content, 0, content.size() - 1));
  EXPECT_EQ(static_cast<size_t>(kHostile), t.PendingBodies());
}

}  // namespace
}  // namespace core
}  // namespace vantor
