// ServerProcess: starts a real binary of this project (vantor-server by
// default) in its own temporary working directory, lets a test read what it
// printed, poll for a line, signal it and wait for its exit. Whatever it
// started is stopped by pid in the destructor. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vantor {
namespace e2e {

// Path of a binary built by this project, e.g. BinaryPath("src/server/vantor-server").
std::string BinaryPath(const std::string& relative);

// Lower-case hex MD5 of data.
std::string Md5Hex(const std::string& data);

// Writes content as keyid's cache file below work_dir/cache with
// vantor-cachetool; "" on success, else what the tool printed.
std::string AddToCache(const std::string& work_dir, const std::string& keyid, const std::string& content);

class ServerProcess {
 public:
  // Creates a fresh working directory with a "log" folder in it.
  ServerProcess();
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const std::string& WorkDir() const { return dir_; }

  // Starts binary (default: vantor-server) with args in the working
  // directory; standard output and error go to files there.
  bool Start(const std::vector<std::string>& args, const std::string& binary = "");
  // Runs to completion (up to timeout_ms); returns the exit status, or -1.
  int RunToExit(const std::vector<std::string>& args, int timeout_ms = 10000, const std::string& binary = "");

  std::string Stdout() const;
  std::string Stderr() const;
  // The newest log file in WorkDir()/log, or "" when none.
  std::string LogText() const;
  // Polls standard output until it contains text; false after timeout_ms.
  bool WaitForOutput(const std::string& text, int timeout_ms = 10000) const;
  // Counts occurrences of text in standard output.
  int CountOutput(const std::string& text) const;

  bool Signal(int sig);
  // Waits for the process to end; returns its exit status, -1 on timeout,
  // or 128+signal when a signal ended it.
  int WaitExit(int timeout_ms = 10000);
  bool Running();
  pid_t Pid() const { return pid_; }
  // Resident set size in KiB from /proc, or -1.
  long RssKiB() const;

 private:
  std::string dir_;
  pid_t pid_;
  int status_;
  bool exited_;
};

}  // namespace e2e
}  // namespace vantor
