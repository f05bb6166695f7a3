// Atomic arithmetic on plain integers shared between threads: the series
// number of request headers and the resolver's request ids. Any thread may call.
#pragma once

#include <cstdint>

namespace vantor {
namespace atomic {

// Adds n to *p atomically with a full memory barrier and returns the new value.
// Wraps around on overflow. Requires: p points to a 4-byte aligned int32_t that
// is only modified through this function while shared.
int32_t AddAndFetch(int32_t* p, int32_t n);

}  // namespace atomic
}  // namespace vantor
