#include "utility/atomic.h"

namespace vantor {
namespace atomic {

int32_t AddAndFetch(int32_t* p, int32_t n) {
  // The builtin works on two's complement with wrap-around, so a counter that
  // passes INT32_MAX has defined behaviour.
  return __atomic_add_fetch(p, n, __ATOMIC_SEQ_CST);
}

}  // namespace atomic
}  // namespace vantor
