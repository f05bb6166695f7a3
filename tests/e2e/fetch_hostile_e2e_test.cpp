// vantor-fetch-range against serving peers that misbehave: a serving peer
// played in this test process (HostilePeer) answers hellos and speaks the
// transport and the "KNET/0.1" answer, wrong on purpose in one way per case.
// None of them may make the downloading side write a byte that is not the
// range's.
#include <gtest/gtest.h>

#include <string>

#include "testutil/files.h"
#include "testutil/hostile_peer.h"
#include "testutil/node.h"

namespace vantor {
namespace test {
namespace {

const uint64_t kFakeUid = 6161;
const u_short kFakePort = 18300;
const char kKeyid[] = "/v/hostile.mp4";

struct Case {
  HostilePeer::Mode mode;
  int rc;  // expected exit status of the tool
};

TEST(FetchHostileE2E, NoMisbehavingPeerGetsAWrongByteWritten) {
  const std::string content = RandomBytes(300000, 11);
  const uint64_t start = 1000, end = 100999;
  const std::string want = content.substr(start, end - start + 1);
  for (const Case& c : {Case{HostilePeer::kWrongRange, 2}, Case{HostilePeer::kSurplus, 0},
                        Case{HostilePeer::kSplitHeader, 2}, Case{HostilePeer::kNotFound, 2},
                        Case{HostilePeer::kHonest, 0},
                        // A failure as soon as the node closes, not a timeout (3).
                        Case{HostilePeer::kHeaderOnlyClose, 2}}) {
    const char* name = HostilePeer::ModeName(c.mode);
    HostilePeer peer(kKeyid, content, {{kFakeUid, kFakePort, c.mode}});
    ASSERT_TRUE(peer.Bound()) << name;
    Process tool;
    const int rc = tool.RunToExit({"--keyid=" + std::string(kKeyid), "--range=1000-100999",
                                   "--peer=" + std::to_string(kFakeUid) + "@127.0.0.1:" + std::to_string(kFakePort),
                                   "--uid=5151", "--out=range.bin", "--timeout=20"},
                                  30000, BinaryPath("tools/fetch_range/vantor-fetch-range"));
    const std::string out = tool.Stdout() + tool.Stderr();
    EXPECT_EQ(c.rc, rc) << name << "\n" << out;
    EXPECT_EQ(1, peer.Requests(kFakeUid)) << name;
    const std::string got = ReadFile(tool.WorkDir() + "/range.bin");
    if (c.rc == 0) {
      EXPECT_TRUE(got == want) << name << " got " << got.size() << " bytes";
      EXPECT_EQ(Md5Hex(want), Field(out, "md5")) << name;
    } else {
      // A failed range may have written a prefix, never anything else.
      EXPECT_TRUE(want.compare(0, got.size(), got) == 0) << name;
      EXPECT_NE(std::string::npos, out.find("result: failed")) << name << "\n" << out;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace vantor
