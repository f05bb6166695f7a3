// The punch decision: whether a downloading node must ask the punch server to
// relay a punch request before it greets a peer, given its own NAT type and
// the peer's (0 public, 1 full cone, 2 restricted, 3 port restricted,
// 4 symmetric, 5 unknown). Stateless; any thread may call it.
#pragma once

#include <cstdint>

namespace vantor {
namespace core {

enum PunchType {
  PunchType_NotNeedPunch = 0,  // the peer takes datagrams from anyone: greet it directly
  PunchType_NeedToPunch = 1,   // the peer's NAT must first send towards us
  PunchType_CanNotPunch = 2,   // both mappings change per destination: no way through
  PunchType_ErrorPunch = 3,    // a NAT type outside 0..5
};

PunchType GetPunchType(int32_t local_nat, int32_t remote_nat);

}  // namespace core
}  // namespace vantor
