// Process-wide logger. Every component writes its diagnostics through
// Logger::Log (normally through the VLOG_* macros below, which pass the
// caller's source path, line and function). Lines go to one log file per
// process start and to standard output, or to a host-installed callback
// instead. All members are static; Log may be called from any thread and
// takes no lock: each line is one formatted write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "base/time/timer.h"

namespace vantor {
namespace log {

typedef void (*log_func)(int level, const char* message);

class Logger {
 public:
  enum {
    LOGLEVEL_DEBUG = 0,
    LOGLEVEL_INFO = 1,
    LOGLEVEL_WARN = 2,
    LOGLEVEL_ERROR = 3,
  };
  static constexpr size_t BUFSIZE = 4096;
  static constexpr size_t MAX_LOG_SIZE = 10485760;

  // Opens "<log path>/<process>_<YYYYMMDD-HHMMSS>.log" unless a file is
  // already open. Returns whether a file is open.
  static bool Init(const char* process);
  static void SetLogLevel(int level);
  static int GetLogLevel();
  static void SetLogFunc(log_func func);
  static void SetLogPath(const std::string& path);
  static const std::string& GetLogPath();
  static const std::string& GetLogFileName();
  static int32_t Log(const char* tag, int32_t level, const char* file, int32_t line, const char* func,
                     const char* fmt, ...) __attribute__((format(printf, 6, 7)));
  static void Free();

  static std::string IP2Str(u_long ip);
  static std::string FormatBytes(uint64_t bytes);
  static std::string FormatSpeed(uint64_t bytes, int32_t elapse_ms);
  static std::string FormatTime(time_t t);

  // Test seam: forgets the open file so the next Init opens a new one.
  static void ResetForTest();
};

// Logs the entry into and exit from the enclosing function, with its duration.
class FunctionChecker {
 public:
  FunctionChecker(const char* file, int32_t line, const char* func);
  ~FunctionChecker();
  FunctionChecker(const FunctionChecker&) = delete;
  FunctionChecker& operator=(const FunctionChecker&) = delete;

 private:
  int32_t id_;
  base::time::Timer timer_;
  const char* file_;
  int32_t line_;
  const char* func_;
};

// The source path a log line shows: the path below "src/" without extension
// ("core/upload_service"); other files show their base name.
const char* SourcePath(const char* file, char* buf, size_t len);

}  // namespace log
}  // namespace vantor

#define VLOG(level, fmt, ...) \
  ::vantor::log::Logger::Log("vantor", (level), __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)
#define VLOG_DEBUG(fmt, ...) VLOG(::vantor::log::Logger::LOGLEVEL_DEBUG, fmt, ##__VA_ARGS__)
#define VLOG_INFO(fmt, ...) VLOG(::vantor::log::Logger::LOGLEVEL_INFO, fmt, ##__VA_ARGS__)
#define VLOG_WARN(fmt, ...) VLOG(::vantor::log::Logger::LOGLEVEL_WARN, fmt, ##__VA_ARGS__)
#define VLOG_ERROR(fmt, ...) VLOG(::vantor::log::Logger::LOGLEVEL_ERROR, fmt, ##__VA_ARGS__)
#define VANTOR_FUNCTION_CHECKER() \
  ::vantor::log::FunctionChecker vantor_function_checker_(__FILE__, __LINE__, __func__)
