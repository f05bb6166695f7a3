// LogCapture: collects the logger's lines (without their headers) in memory,
// so that tests can check what a component reported: as an object for its
// lifetime, or from Start to Stop in a fixture. One capture at a time per
// process. The logger calls the hook from any thread; the lines are kept
// under a mutex.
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
  // As an object: captures from construction to destruction.
  LogCapture() { Start(); }
  ~LogCapture() { Stop(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // For fixtures that capture from SetUp to TearDown.
  static void Start() {
    Clear();
    vantor::log::Logger::SetLogLevel(vantor::log::Logger::LOGLEVEL_DEBUG);
    vantor::log::Logger::SetLogFunc(&LogCapture::Hook);
  }
  static void Stop() { vantor::log::Logger::SetLogFunc(nullptr); }
  static void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }

  // Lines containing text, in logging order.
  static std::vector<std::string> Matching(const std::string& text) {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  // Every line so far, each followed by a newline.
  static std::string All() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::string all;
    for (const auto& l : Lines()) all += l + "\n";
    return all;
  }
  static int Count(const std::string& text) { return static_cast<int>(Matching(text).size()); }
  static bool Contains(const std::string& text) { return Count(text) != 0; }
  // Index of the first line containing text at or after from, or -1.
  static int IndexOf(const std::string& text, int from = 0) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (size_t i = static_cast<size_t>(from); i < Lines().size(); ++i)
      if (Lines()[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  static bool WaitFor(const std::string& text, int timeout_ms = 5000) {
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
