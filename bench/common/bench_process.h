// BenchProcess: one process a benchmark starts, waits for and measures. It
// starts a program (fork and exec, in a working directory of its own, with
// its standard output and error in a file and extra environment variables)
// or a function in a forked copy of the benchmark; waits for it to end or
// for a line in its output; stops it by pid; and measures it: CPU seconds
// (user + system) and peak RSS from wait4 once it has ended, or from
// /proc/<pid> while it runs.
//
// Used on the benchmark's main thread only. The object owns its child: one
// that still runs when the object is destroyed is killed and reaped.
//
// Beside it, the /proc readers for processes the benchmark did not start
// itself (a node's download child), and the clock and file reader the
// benchmarks time and poll with.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vantor {
namespace bench {

// What a process used, as wait4 reports it once the process has ended.
struct ProcessUsage {
  double cpu_s = 0;        // user + system
  long peak_rss_kib = -1;  // ru_maxrss
};

class BenchProcess {
 public:
  BenchProcess() = default;
  ~BenchProcess();
  BenchProcess(const BenchProcess&) = delete;
  BenchProcess& operator=(const BenchProcess&) = delete;

  // Starts args[0] (a path, or a name looked up in PATH) with args in
  // work_dir, standard output and error into output_path (truncated first;
  // "" sends them to /dev/null), with env ("NAME=value") added to this
  // process's environment. False when the fork fails; a program that cannot
  // be run exits with status 127.
  // Requires: args is not empty; no process of this object is running.
  bool Start(const std::vector<std::string>& args, const std::string& work_dir, const std::string& output_path,
             const std::vector<std::string>& env = {});
  // Start, then Wait: true when the program exits with status 0; otherwise
  // false, with the program, its exit status and the start of its output on
  // stderr. usage() holds what it used.
  bool Run(const std::vector<std::string>& args, const std::string& work_dir, const std::string& output_path,
           const std::vector<std::string>& env = {});
  // Runs fn in a forked copy of this process, which exits with fn's result.
  // fn runs in the child only; it may use what the benchmark set up before
  // the fork, and should call only async-signal-safe functions when other
  // threads were running at the fork.
  // Requires: no process of this object is running.
  bool StartFunction(const std::function<int()>& fn);

  pid_t pid() const { return pid_; }
  // The steady clock (SteadySeconds) at the fork.
  double started_at() const { return started_at_; }
  // True while the process has not ended; reaps it (and takes its usage)
  // when it has.
  bool Running();

  // Polls the output file until `text` stands in it `times` times: true; false
  // when `seconds` pass or the process ends first.
  bool WaitForOutput(const std::string& text, double seconds, int times = 1);
  // All the output so far.
  std::string Output() const;

  // Waits for the end: the exit status, or -1 when a signal ended it or
  // nothing was started. usage() holds what it used.
  int Wait();
  // Sends SIGTERM once, if it runs; several processes told at once end
  // side by side.
  void Terminate();
  // Terminate, then up to grace_s for the end, then SIGKILL; as Wait.
  int Stop(double grace_s = 10);
  // Valid after Wait, Stop or a Running() that returned false.
  const ProcessUsage& usage() const { return usage_; }

  // While it runs, from /proc: CPU seconds so far, and a "VmRSS:" or
  // "VmHWM:" line of its status in KiB (-1 when unreadable).
  double CpuSeconds() const;
  long StatusKiB(const char* key) const;

 private:
  void Reaped(int status, const rusage& ru);

  pid_t pid_ = -1;
  bool ended_ = false;
  bool terminated_ = false;
  int status_ = -1;
  double started_at_ = 0;
  std::string output_path_;
  ProcessUsage usage_;
};

// Seconds of the steady clock.
double SteadySeconds();
// The whole file; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// CPU seconds (user + system) a running process has used, from
// /proc/<pid>/stat (clock-tick resolution); 0 when unreadable.
double ProcCpuSeconds(pid_t pid);
// A "Key:" line of /proc/<pid>/status in KiB; -1 when unreadable.
long ProcStatusKiB(pid_t pid, const char* key);
// The first child of a process (its main thread's), or -1.
pid_t FirstChildOf(pid_t pid);
// CPU seconds (user + system) of this process so far, in microseconds'
// resolution.
double SelfCpuSeconds();
// MiB of a KiB count; -1 (not measured) stays -1.
double KiBToMiB(long kib);

}  // namespace bench
}  // namespace vantor
