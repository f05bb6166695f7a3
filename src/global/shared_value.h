// SharedText: a text setting that is written while the node runs and read on
// other threads (public address, tracker token, ...). Readers get a copy taken
// under a small lock, so they always see one whole value. Any thread may call
// Get and Set.
#pragma once

#include <mutex>
#include <string>

namespace vantor {
namespace global {

class SharedText {
 public:
  SharedText() = default;
  explicit SharedText(const char* initial) : value_(initial) {}
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;

  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Set(const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = value;
  }
  bool empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::string value_;  // guarded by mutex_
};

}  // namespace global
}  // namespace vantor
