#include "core/punch_type.h"

namespace vantor {
namespace core {

namespace {

const int32_t kNatTypes = 6;
const PunchType N = PunchType_NotNeedPunch;
const PunchType P = PunchType_NeedToPunch;
const PunchType C = PunchType_CanNotPunch;

// Rows: the local NAT type; columns: the remote peer's.
const PunchType kTable[kNatTypes][kNatTypes] = {
    {N, N, P, P, P, P},  // public
    {N, N, P, P, P, P},  // full cone
    {N, N, P, P, P, P},  // restricted
    {N, N, P, P, C, P},  // port restricted
    {N, N, P, C, C, P},  // symmetric
    {N, N, P, P, P, P},  // unknown
};

}  // namespace

PunchType GetPunchType(int32_t local_nat, int32_t remote_nat) {
  if (local_nat < 0 || local_nat >= kNatTypes || remote_nat < 0 || remote_nat >= kNatTypes) {
    return PunchType_ErrorPunch;
  }
  return kTable[local_nat][remote_nat];
}

}  // namespace core
}  // namespace vantor
