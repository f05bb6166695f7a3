// NoQuarantineForChildren: while it lives, processes started by the test run
// without AddressSanitizer's quarantine of freed memory, so that a memory
// bound measured on them counts what they hold, not what the sanitizer keeps
// back. Nothing in builds without AddressSanitizer. Test thread only.
#pragma once

#include <stdlib.h>

#include <string>

namespace vantor {
namespace test {

class NoQuarantineForChildren {
 public:
#if defined(__SANITIZE_ADDRESS__)
  NoQuarantineForChildren() {
    const char* asan = getenv("ASAN_OPTIONS");
    had_ = asan != nullptr;
    saved_ = had_ ? asan : "";
    setenv("ASAN_OPTIONS", (saved_.empty() ? "" : saved_ + ":").append("quarantine_size_mb=0").c_str(), 1);
  }
  ~NoQuarantineForChildren() {
    if (had_) {
      setenv("ASAN_OPTIONS", saved_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  bool had_;
  std::string saved_;
#else
  NoQuarantineForChildren() {}
#endif
  NoQuarantineForChildren(const NoQuarantineForChildren&) = delete;
  NoQuarantineForChildren& operator=(const NoQuarantineForChildren&) = delete;
};

}  // namespace test
}  // namespace vantor
