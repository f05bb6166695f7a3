// Functions shared across the protocols: the keyid that names a resource in
// the whole network, the string hash of in-memory tables, and the back-off
// delay of reconnecting sessions. Stateless; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace common {

// keyid = the url's path without its query: from the first "/" after "://"
// up to the first "?" of the url (or its end). The scheme, host and port are
// dropped, so a file served by several hosts has one keyid. False, keyid
// untouched, when the url has no "://" or no "/" after it.
bool GetUrlKeyid(const std::string& url, std::string& keyid);

// BKDR hash with multiplier 131 over len bytes (h = h * 131 + byte, 64-bit,
// wrapping); 0 for a null key.
uint64_t HashFunc(const void* key, size_t len);

// Retry delay: try_times * interval, capped at max_delay.
int DelayTime(int try_times, int interval, int max_delay);

}  // namespace common
}  // namespace vantor
