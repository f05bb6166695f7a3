// The punch decision over every pair of NAT types, and the answer for types
// outside 0..5.
#include "core/punch_type.h"

#include <gtest/gtest.h>

namespace vantor {
namespace core {
namespace {

TEST(PunchTypeTest, WholeTableAndOutOfRangeTypes) {
  // Rows: local NAT type 0..5; columns: the remote peer's.
  const char* const kTable[6] = {"NNPPPP", "NNPPPP", "NNPPPP", "NNPPCP", "NNPCCP", "NNPPPP"};
  for (int local = 0; local < 6; ++local) {
    for (int remote = 0; remote < 6; ++remote) {
      const char want = kTable[local][remote];
      const PunchType expect = want == 'N' ? PunchType_NotNeedPunch
                               : want == 'P' ? PunchType_NeedToPunch
                                             : PunchType_CanNotPunch;
      EXPECT_EQ(expect, GetPunchType(local, remote)) << "local " << local << ", remote " << remote;
    }
  }
  for (int bad : {-1, 6, 7, 255, -2147483647 - 1, 2147483647}) {
    for (int other = 0; other < 6; ++other) {
      EXPECT_EQ(PunchType_ErrorPunch, GetPunchType(bad, other)) << bad << ", " << other;
      EXPECT_EQ(PunchType_ErrorPunch, GetPunchType(other, bad)) << other << ", " << bad;
    }
  }
  EXPECT_EQ(PunchType_ErrorPunch, GetPunchType(6, 6));
}

}  // namespace
}  // namespace core
}  // namespace vantor
