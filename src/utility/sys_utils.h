// System look-ups: the node's local IPv4 address and a fresh identity.
// Stateless; any thread.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace utility {

// The local IPv4 address as a host-order number: the first configured
// interface that is not 127.0.0.1 (or the one named nic, when not empty),
// else the last listed one; 0 when none can be read.
u_long GetLocalIP(const std::string& nic);

// Writes a new UUID as 32 upper-case hex digits into guid (bounded by len).
int32_t CreateGUID(char* guid, size_t len);

}  // namespace utility
}  // namespace vantor
