/*
 * Forks benchmark children, either exec'd programs with stdout and stderr in a file or functions,
 * and follows each one through pid_, ended_ and status_. Running, Wait and Stop all reap with
 * wait4 and pass the status and rusage to Reaped, so whichever call reaps first records the usage,
 * and later calls return the stored status. WaitForOutput rereads the whole output file every 50
 * ms and counts matches. The free functions read CPU ticks, status lines and a first child
 * straight from /proc, for processes that are still running or that the object did not start.
 */
#include "bench_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace vantor {
namespace bench {

namespace {

const useconds_t kPollUs = 50000;

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  // The next search starts one past the last match, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// The destructor uses SIGKILL rather than Terminate so it does not wait out a grace period; Wait
// then reaps the child so no zombie is left.
BenchProcess::~BenchProcess() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

bool BenchProcess::Start(const std::vector<std::string>& args, const std::string& work_dir,
                         const std::string& output_path, const std::vector<std::string>& env) {
  // The child only calls what is safe after a fork: every string is made here.
  std::vector<char*> argv;
  // The pointers point into args, which lives until Start returns, so the child's copy of argv
  // stays valid up to execvpe.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This process's environment with env added (a name given again replaces
  // the inherited value).
  std::vector<std::string> vars(env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    const size_t eq = var.find('=');
    // The name keeps its '=' so that "PATH=" does not match an added "PATHX=1"; an inherited
    // "HOME=/x" gives "HOME=", and an added "HOME=/y" starts with it, so the inherited entry is
    // dropped.
    const std::string name = var.substr(0, eq == std::string::npos ? var.size() : eq + 1);
    bool replaced = false;
    for (const auto& added : env) replaced = replaced || added.compare(0, name.size(), name) == 0;
    if (!replaced) vars.push_back(var);
  }
  std::vector<char*> envp;
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  // The file is emptied here, before the fork: a poll that comes before the
  // child runs must not read the lines of an earlier process.
  const int out = output_path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                      : open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    fprintf(stderr, "cannot open %s: %s\n", output_path.c_str(), strerror(errno));
    return false;
  }
  // The output path is set only after the file opened; a failed open returns before any state
  // changes.
  output_path_ = output_path;
  started_at_ = SteadySeconds();
  pid_ = fork();
  if (pid_ == 0) {
    // A working directory that cannot be entered gives the same status 127 as a program that
    // cannot be run.
    if (!work_dir.empty() && chdir(work_dir.c_str()) != 0) _exit(127);
    // dup2'd descriptors do not carry O_CLOEXEC, so 1 and 2 survive the exec while the original
    // out descriptor closes.
    dup2(out, 1);
    dup2(out, 2);
    execvpe(argv[0], argv.data(), envp.data());
    // _exit rather than exit, so the child neither flushes the parent's copied stdio buffers nor
    // runs its atexit handlers.
    _exit(127);
  }
  close(out);
  ended_ = false;
  terminated_ = false;
  status_ = -1;
  usage_ = ProcessUsage();
  return pid_ > 0;
}

bool BenchProcess::Run(const std::vector<std::string>& args, const std::string& work_dir,
                       const std::string& output_path, const std::vector<std::string>& env) {
  const int rc = Start(args, work_dir, output_path, env) ? Wait() : -1;
  if (rc == 0) return true;
  fprintf(stderr, "%s failed (exit status %d): %s\n", args[0].c_str(), rc, Output().substr(0, 4000).c_str());
  return false;
}

bool BenchProcess::StartFunction(const std::function<int()>& fn) {
  // Clearing the path makes Output return "" for a function child, which writes to the inherited
  // stdout.
  output_path_.clear();
  started_at_ = SteadySeconds();
  pid_ = fork();
  // The exit status keeps only the low 8 bits of fn's result, so 256 reads as 0 in Wait.
  if (pid_ == 0) _exit(fn());
  ended_ = false;
  terminated_ = false;
  status_ = -1;
  usage_ = ProcessUsage();
  return pid_ > 0;
}

void BenchProcess::Reaped(int status, const struct rusage& ru) {
  ended_ = true;
  // A child ended by a signal records -1, the same value as no process at all.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  usage_.cpu_s = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  // ru_maxrss is in KiB on Linux, matching peak_rss_kib.
  usage_.peak_rss_kib = ru.ru_maxrss;
}

bool BenchProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  struct rusage ru;
  // Only a return equal to pid_ means the child was reaped; any other result leaves it counted as
  // running.
  if (wait4(pid_, &status, WNOHANG, &ru) != pid_) return true;
  Reaped(status, ru);
  return false;
}

bool BenchProcess::WaitForOutput(const std::string& text, double seconds, int times) {
  const double end = SteadySeconds() + seconds;
  for (;;) {
    // Read before asking whether it runs: a line written just before the end
    // still counts.
    const bool running = Running();
    if (Count(Output(), text) >= times) return true;
    if (!running || SteadySeconds() >= end) return false;
    usleep(kPollUs);
  }
}

std::string BenchProcess::Output() const { return output_path_.empty() ? "" : ReadFile(output_path_); }

int BenchProcess::Wait() {
  if (pid_ <= 0) return -1;
  if (ended_) return status_;
  int status = 0;
  struct rusage ru;
  pid_t r;
  // EINTR is retried so that a signal caught by the benchmark does not end the wait early.
  while ((r = wait4(pid_, &status, 0, &ru)) < 0 && errno == EINTR) {
  }
  // Any other failure marks the process ended with -1, so later calls do not wait on it again.
  if (r != pid_) {
    ended_ = true;
    status_ = -1;
    return -1;
  }
  Reaped(status, ru);
  return status_;
}

void BenchProcess::Terminate() {
  // terminated_ limits SIGTERM to one; Running also reaps a child that has already ended, so no
  // signal goes to a reaped pid.
  if (terminated_ || !Running()) return;
  kill(pid_, SIGTERM);
  terminated_ = true;
}

int BenchProcess::Stop(double grace_s) {
  // An ended process returns its stored status; an object that never started one returns -1.
  if (!Running()) return pid_ > 0 ? status_ : -1;
  Terminate();
  const double end = SteadySeconds() + grace_s;
  while (Running() && SteadySeconds() < end) usleep(10000);
  // The grace time is polled every 10 ms; a child still alive after it gets SIGKILL, and Wait
  // reaps it.
  if (Running()) kill(pid_, SIGKILL);
  return Wait();
}

double BenchProcess::CpuSeconds() const { return ProcCpuSeconds(pid_); }

long BenchProcess::StatusKiB(const char* key) const { return ProcStatusKiB(pid_, key); }

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double ProcCpuSeconds(pid_t pid) {
  // Fields 14 and 15 (utime, stime) count after the command name, which may
  // hold blanks and ends at the last ')'.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' is used because the command name may itself hold ')': in "7 (a) b) S ..." the
  // name ends at the second one.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  // Skipping ") " leaves field 3 (the state) as the first token, which is why i starts at 3.
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = strtoull(field.c_str(), nullptr, 10);
  }
  // Ticks become seconds through the clock rate: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long ProcStatusKiB(pid_t pid, const char* key) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // A prefix match on the key; atol skips the blanks and stops at " kB", so "VmHWM:   8192 kB"
    // gives 8192.
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

pid_t FirstChildOf(pid_t pid) {
  const std::string children =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  // The children file lists pids separated by blanks; atoi takes the first one, and an empty or
  // unreadable file gives 0, hence -1.
  const pid_t kid = static_cast<pid_t>(atoi(children.c_str()));
  return kid > 0 ? kid : -1;
}

double SelfCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

double KiBToMiB(long kib) { return kib < 0 ? -1 : static_cast<double>(kib) / 1024.0; }

}  // namespace bench
}  // namespace vantor
