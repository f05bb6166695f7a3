/*
 * Keeps one process-wide log sink in static globals. The sink is either a callback set with
 * SetLogFunc or a file that Init opens from the log path, the process name and the local start
 * time. Log drops levels below the threshold and formats the message into a fixed buffer. It hands
 * the message to the callback when one is set; otherwise it writes a timestamped line to both the
 * file and stdout. Once the counted file size passes MAX_LOG_SIZE, Log rewinds the file. Until
 * Init succeeds or a callback is set, Log writes nothing. FunctionChecker logs entry and exit of a
 * scope through Log.
 */
#include "log/logger.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>

namespace vantor {
namespace log {

namespace {
// Log reads the callback and the file pointer once into locals and uses those locals for the whole
// call.
std::atomic<log_func> g_log_func{nullptr};
std::string g_log_path = "./log";
std::string g_process;
std::string g_file_name;
std::atomic<int32_t> g_log_level{0};
FILE* g_log_file = nullptr;
// Counts bytes written to the current file since it was opened or last rewound; the stdout copy is
// not counted.
std::atomic<size_t> g_log_file_size{0};
std::atomic<int32_t> g_checker_id{0};

// Indexed by level, so only levels 0 to 3 may reach it; Log checks that range before using it.
const char* kFormats[4] = {
    "%s[%s][DEBUG][%s:%d][%s] %s\n",
    "%s[%s][INFO][%s:%d][%s] %s\n",
    "%s[%s][WARN][%s:%d][%s] %s\n",
    "%s[%s][ERROR][%s:%d][%s] %s\n",
};
}  // namespace

// Example: "/home/u/src/core/upload_service.cpp" becomes "core/upload_service". A "src/" that does
// not start a path component, as in "mysrc/", is ignored. A file with no usable "src/" keeps only
// its base name. The extension is cut only when the dot lies after the last slash. For a null file
// or a len of 0, buf is left untouched and "" is returned.
const char* SourcePath(const char* file, char* buf, size_t len) {
  if (file == nullptr || len == 0) return "";
  const char* start = file;
  const char* p = strstr(file, "src/");
  // the last "src/" that starts a path component
  const char* found = nullptr;
  while (p != nullptr) {
    if (p == file || p[-1] == '/') found = p;
    p = strstr(p + 1, "src/");
  }
  if (found != nullptr) {
    start = found + 4;
  } else {
    const char* slash = strrchr(file, '/');
    if (slash != nullptr) start = slash + 1;
  }
  const char* dot = strrchr(start, '.');
  const char* last_slash = strrchr(start, '/');
  size_t n = (dot != nullptr && (last_slash == nullptr || dot > last_slash)) ? static_cast<size_t>(dot - start)
                                                                               : strlen(start);
  // Truncates to len - 1 characters so the terminator always fits.
  if (n >= len) n = len - 1;
  memcpy(buf, start, n);
  buf[n] = '\0';
  return buf;
}

bool Logger::Init(const char* process) {
  g_process = process != nullptr ? process : "";
  // A repeated Init still updates the process name used in lines, but keeps the file already open.
  if (g_log_file != nullptr) return true;
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char stamp[32];
  snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  char path[259];
  int n = snprintf(path, sizeof(path), "%s/%s_%s.log", g_log_path.c_str(), g_process.c_str(), stamp);
  // A path that would not fit in 259 bytes fails instead of opening a file under a truncated name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return false;
  // "w+" empties an existing file of the same name, for example after two Inits within the same
  // second following ResetForTest.
  g_log_file = fopen(path, "w+");
  if (g_log_file == nullptr) return false;
  g_file_name = path;
  g_log_file_size = 0;
  return true;
}

void Logger::SetLogLevel(int level) { g_log_level = level; }
int Logger::GetLogLevel() { return g_log_level; }
void Logger::SetLogFunc(log_func func) { g_log_func = func; }
void Logger::SetLogPath(const std::string& path) { g_log_path = path; }
const std::string& Logger::GetLogPath() { return g_log_path; }
const std::string& Logger::GetLogFileName() { return g_file_name; }
void Logger::Free() {}

void Logger::ResetForTest() {
  if (g_log_file != nullptr) fclose(g_log_file);
  g_log_file = nullptr;
  g_file_name.clear();
  g_log_file_size = 0;
}

int32_t Logger::Log(const char* /*tag*/, int32_t level, const char* file, int32_t line, const char* func,
                    const char* fmt, ...) {
  if (level < g_log_level) return 0;
  log_func cb = g_log_func;
  FILE* fp = g_log_file;
  if (fp == nullptr && cb == nullptr) return 0;

  char message[BUFSIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof(message), fmt, ap);
  va_end(ap);

  // A set callback takes precedence: it receives the bare message without the header, and the file
  // and stdout are not written.
  if (cb != nullptr) {
    cb(level, message);
    return 0;
  }
  // A level above ERROR passes the threshold but writes nothing; only the flush and size check
  // below run for it.
  if (level >= LOGLEVEL_DEBUG && level <= LOGLEVEL_ERROR) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tmv;
    localtime_r(&tv.tv_sec, &tmv);
    char header[128];
    snprintf(header, sizeof(header), "%04u-%02u-%02u %02u:%02u:%02u:%06u [0x%x][0x%lx]",
             static_cast<unsigned>(tmv.tm_year + 1900), static_cast<unsigned>(tmv.tm_mon + 1),
             static_cast<unsigned>(tmv.tm_mday), static_cast<unsigned>(tmv.tm_hour),
             static_cast<unsigned>(tmv.tm_min), static_cast<unsigned>(tmv.tm_sec),
             static_cast<unsigned>(tv.tv_usec), static_cast<unsigned>(getpid()),
             static_cast<unsigned long>(pthread_self()));
    char src[256];
    int written = fprintf(fp, kFormats[level], header, g_process.c_str(), SourcePath(file, src, sizeof(src)), line,
                          func != nullptr ? func : "", message);
    if (written > 0) g_log_file_size += static_cast<size_t>(written);
    // src was already filled by the SourcePath call made for the file write, so the stdout copy
    // reuses it.
    fprintf(stdout, kFormats[level], header, g_process.c_str(), src, line, func != nullptr ? func : "", message);
    fflush(stdout);
  }
  fflush(fp);
  // After the rewind, new lines overwrite the file from its start; the file is not truncated, so
  // bytes beyond the new lines stay as they were.
  if (g_log_file_size > MAX_LOG_SIZE) {
    fseek(fp, 0, SEEK_SET);
    g_log_file_size = 0;
  }
  return 0;
}

std::string Logger::IP2Str(u_long ip) {
  struct in_addr addr;
  addr.s_addr = htonl(static_cast<uint32_t>(ip));
  char buf[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &addr, buf, sizeof(buf)) == nullptr) return "0.0.0.0";
  return buf;
}

// Units step by 1024. For example, 1536 gives "1.50 KB", and values under 1024 are printed with no
// unit.
std::string Logger::FormatBytes(uint64_t bytes) {
  char buf[32];
  if (bytes == 0) return "0";
  if (bytes < 1024ULL) {
    snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(bytes));
  } else if (bytes < 1048576ULL) {
    snprintf(buf, sizeof(buf), "%.2lf KB", static_cast<double>(bytes) / 1024.0);
  } else if (bytes < 1073741824ULL) {
    snprintf(buf, sizeof(buf), "%.2lf MB", static_cast<double>(bytes) / 1048576.0);
  } else if (bytes < 1099511627776ULL) {
    snprintf(buf, sizeof(buf), "%.2lf GB", static_cast<double>(bytes) / 1073741824.0);
  } else {
    snprintf(buf, sizeof(buf), "%.2lf TB", static_cast<double>(bytes) / 1099511627776.0);
  }
  return buf;
}

// The result is kilobytes per second. For example, 2048 bytes over 1000 ms give "2.00 KB/S". A
// zero or negative elapse gives 0.00.
std::string Logger::FormatSpeed(uint64_t bytes, int32_t elapse_ms) {
  char buf[64];
  double v = elapse_ms > 0 ? static_cast<double>(bytes) * 1000.0 / 1024.0 / elapse_ms : 0.0;
  snprintf(buf, sizeof(buf), "%.2lf KB/S", v);
  return buf;
}

// The result ends in a space so callers can append text directly.
std::string Logger::FormatTime(time_t t) {
  struct tm tmv;
  localtime_r(&t, &tmv);
  char buf[64];
  snprintf(buf, sizeof(buf), "%04d-%02d-%02d %02d:%02d:%02d ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
           tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

// Ids come from an atomic counter, so checkers on different threads get distinct ids for pairing
// call and exit lines.
FunctionChecker::FunctionChecker(const char* file, int32_t line, const char* func)
    : id_(g_checker_id.fetch_add(1)), file_(file), line_(line), func_(func) {
  Logger::Log("FunctionChecker", Logger::LOGLEVEL_DEBUG, file_, line_, func_, "func [%d] call", id_);
}

FunctionChecker::~FunctionChecker() {
  Logger::Log("FunctionChecker", Logger::LOGLEVEL_DEBUG, file_, line_, func_, "func [%d] exit, elapse %d ms", id_,
              timer_.GetElapseMs());
}

}  // namespace log
}  // namespace vantor
