// LogCapture: collects the logger's lines in memory for the duration of a
// test, so that tests can check what a component reported. The logger calls
// the hook from any thread; the lines are kept under a mutex.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"

namespace vantor {
namespace test {

class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    vantor::log::Logger::SetLogLevel(vantor::log::Logger::LOGLEVEL_DEBUG);
    vantor::log::Logger::SetLogFunc(&LogCapture::Hook);
  }
  ~LogCapture() { vantor::log::Logger::SetLogFunc(nullptr); }

  // Lines containing text, in logging order.
  std::vector<std::string> Matching(const std::string& text) const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  int Count(const std::string& text) const { return static_cast<int>(Matching(text).size()); }
  // Index of the first line containing text at or after from, or -1.
  int IndexOf(const std::string& text, int from = 0) const {
    std::lock_guard<std::mutex> lock(Mutex());
    for (size_t i = static_cast<size_t>(from); i < Lines().size(); ++i)
      if (Lines()[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool WaitFor(const std::string& text, int timeout_ms = 5000) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Count(text) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  static void Hook(int, const char* message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(message);
  }
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};

}  // namespace test
}  // namespace vantor
