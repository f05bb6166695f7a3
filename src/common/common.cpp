#include "common/common.h"

namespace vantor {
namespace common {

bool GetUrlKeyid(const std::string& url, std::string& keyid) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  const size_t path = url.find('/', scheme_end + 3);
  if (path == std::string::npos) return false;
  const size_t query = url.find('?');
  // A "?" before the path (inside the host part) does not cut the path.
  const size_t end = (query == std::string::npos || query < path) ? url.size() : query;
  keyid = url.substr(path, end - path);
  return true;
}

uint64_t HashFunc(const void* key, size_t len) {
  if (key == nullptr) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(key);
  uint64_t h = 0;
  for (size_t i = 0; i < len; ++i) h = h * 131 + p[i];
  return h;
}

int DelayTime(int try_times, int interval, int max_delay) {
  // Computed wide so that a long run of retries cannot overflow into a
  // negative delay.
  const long long delay = static_cast<long long>(try_times) * interval;
  return delay < max_delay ? static_cast<int>(delay) : max_delay;
}

}  // namespace common
}  // namespace vantor
