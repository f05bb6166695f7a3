// Process: starts a program (a binary of this project, vantor-server by
// default, or any other) in a temporary working directory of its own, with
// the environment a test gives it, lets a test read what it printed, poll for
// a line, signal it and wait for its exit. Whatever it started is killed by
// pid in the destructor, and the directory removed (kept when
// VANTOR_KEEP_TEST_DIRS is set). Used from the test's thread. The fixtures
// of the real services (tracker, punch, nginx, coturn, a node, the NAT lab)
// are built on it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vantor {
namespace test {

// Path of a binary built by this project, e.g. BinaryPath("src/server/vantor-server").
std::string BinaryPath(const std::string& relative);
// Path of a file of the source tree, e.g. SourcePath("scripts/natlab").
std::string SourcePath(const std::string& relative);

// Polls done every step_ms until it holds; false when timeout_ms passed first.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms, int step_ms = 20);

// True when pid has ended (a zombie counts as ended: its parent may be gone).
bool ProcessGone(pid_t pid);

// Lower-case hex MD5 of data.
std::string Md5Hex(const std::string& data);

// The value of the first "name: value" line of a program's output (the
// summary lines of vantor-get and vantor-fetch-range), or "" when none.
std::string Field(const std::string& out, const std::string& name);

class Process {
 public:
  // Creates a fresh working directory with a "log" folder in it.
  Process();
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  const std::string& WorkDir() const { return dir_; }

  // Sets (or, with an empty value, removes) a variable of the environment
  // the next Start gives the program; the rest is the test's own.
  void SetEnv(const std::string& name, const std::string& value);

  // Starts binary (default: vantor-server) with args in the working
  // directory; standard output and error go to files there.
  bool Start(const std::vector<std::string>& args, const std::string& binary = "");
  // Runs to completion (up to timeout_ms); returns the exit status, or -1.
  int RunToExit(const std::vector<std::string>& args, int timeout_ms = 10000, const std::string& binary = "");

  std::string Stdout() const;
  std::string Stderr() const;
  // The newest log file in WorkDir()/log, or "" when none.
  std::string LogText() const;
  // Every file of WorkDir()/log, one after the other.
  std::string Logs() const;
  // Polls standard output until it contains text; false after timeout_ms.
  bool WaitForOutput(const std::string& text, int timeout_ms = 10000) const;
  // Polls the log files until they contain text; false after timeout_ms.
  bool WaitForLog(const std::string& text, int timeout_ms = 10000) const;
  // Counts occurrences of text in standard output.
  int CountOutput(const std::string& text) const;

  bool Signal(int sig);
  // Waits for the process to end; returns its exit status, -1 on timeout,
  // or 128+signal when a signal ended it.
  int WaitExit(int timeout_ms = 10000);
  // SIGTERM, then SIGKILL when it has not ended within timeout_ms; the exit
  // status as WaitExit gives it (-1 when nothing runs).
  int Stop(int timeout_ms = 10000);
  bool Running();
  pid_t Pid() const { return pid_; }
  // Resident set size in KiB from /proc, or -1.
  long RssKiB() const;

 private:
  std::string dir_;
  std::map<std::string, std::string> env_;  // "" removes the variable
  pid_t pid_;
  int status_;
  bool exited_;
};

}  // namespace test
}  // namespace vantor
