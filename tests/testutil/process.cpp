/*
 * Runs and watches child programs for tests and supplies small shared helpers such as polling, MD5
 * hex, field lookup and a /proc check for ended processes. Process owns a mkdtemp folder under
 * /tmp. Start forks, sends the child's stdout and stderr to files there, applies the stored
 * environment changes and execs the binary. pid_, exited_ and status_ are shared by Running,
 * WaitExit, Stop and Signal: whichever reaps the child first records its status, so later calls
 * report it without waiting again. The destructor kills an unreaped child and removes the folder.
 */
#include "testutil/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "testutil/files.h"
#include "utility/md5.h"

namespace vantor {
namespace test {

namespace {

// Used both for the mkdtemp template and by the destructor, which only removes folders starting
// with it, so the "/tmp" fallback is never deleted.
const char kDirPrefix[] = "/tmp/vantor-test-";

}  // namespace

std::string BinaryPath(const std::string& relative) { return std::string(VANTOR_BINARY_DIR) + "/" + relative; }

std::string SourcePath(const std::string& relative) { return std::string(VANTOR_SOURCE_DIR) + "/" + relative; }

bool WaitUntil(const std::function<bool()>& done, int timeout_ms, int step_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the deadline, so it is checked at least once even with a
  // timeout of 0, and a condition that holds at the deadline still returns true.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return true;
}

bool ProcessGone(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ')' ends the command name, which may itself hold ')'; the state letter follows one
  // blank after it, and an unreadable or truncated file counts as gone.
  const size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z';
}

std::string Md5Hex(const std::string& data) {
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
  MD5::MD5Final(&ctx);
  char hex[33];
  // Each byte gives two digits plus a terminator that the next write overwrites; the last
  // terminator ends the 32-character string.
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", ctx.digest[i]);
  return hex;
}

std::string Field(const std::string& out, const std::string& name) {
  const std::string key = name + ": ";
  for (size_t line = 0; line < out.size();) {
    // A last line without a line feed ends at the text's end; the key must start the line, so "x
    // size: 1" does not match "size".
    const size_t end = std::min(out.find('\n', line), out.size());
    if (out.compare(line, key.size(), key) == 0) return out.substr(line + key.size(), end - line - key.size());
    line = end + 1;
  }
  return "";
}

Process::Process() : pid_(-1), status_(0), exited_(false) {
  std::string tmpl = std::string(kDirPrefix) + "XXXXXX";
  char* d = mkdtemp(&tmpl[0]);
  // When mkdtemp fails the process runs in /tmp itself.
  dir_ = d != nullptr ? d : "/tmp";
  mkdir((dir_ + "/log").c_str(), 0755);
}

Process::~Process() {
  if (pid_ > 0 && !exited_) {
    // SIGKILL and waitpid reap the child so no zombie remains after the test.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (getenv("VANTOR_KEEP_TEST_DIRS") == nullptr && dir_.rfind(kDirPrefix, 0) == 0) {
    const std::string cmd = "rm -rf '" + dir_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
}

void Process::SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

bool Process::Start(const std::vector<std::string>& args, const std::string& binary) {
  const std::string bin = binary.empty() ? BinaryPath("src/server/vantor-server") : binary;
  const std::string out = dir_ + "/stdout.txt";
  const std::string err = dir_ + "/stderr.txt";
  std::vector<std::string> argv_text;
  argv_text.push_back(bin);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // The output files are emptied here, before the fork: a test that reads
  // them right after a restart must never see the last run's lines.
  const int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (ofd < 0 || efd < 0) {
    if (ofd >= 0) close(ofd);
    if (efd >= 0) close(efd);
    return false;
  }
  // Reset before fork so a Process reused after an earlier exit tracks the new child; a failed
  // fork leaves pid_ at -1.
  exited_ = false;
  pid_ = fork();
  if (pid_ != 0) {
    close(ofd);
    close(efd);
    return pid_ > 0;
  }
  // The child: its working directory, its output files, its environment.
  if (chdir(dir_.c_str()) != 0) _exit(127);
  dup2(ofd, STDOUT_FILENO);
  dup2(efd, STDERR_FILENO);
  int nfd = open("/dev/null", O_RDONLY);
  if (nfd >= 0) dup2(nfd, STDIN_FILENO);
  for (const auto& e : env_) {
    if (e.second.empty()) {
      unsetenv(e.first.c_str());
    } else {
      setenv(e.first.c_str(), e.second.c_str(), 1);
    }
  }
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  execv(bin.c_str(), argv.data());
  _exit(127);
}

int Process::RunToExit(const std::vector<std::string>& args, int timeout_ms, const std::string& binary) {
  if (!Start(args, binary)) return -1;
  return WaitExit(timeout_ms);
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout.txt"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr.txt"); }

namespace {

// The names of the ".log" files of dir, in name order (a log file's name
// holds its start time).
std::set<std::string> LogFiles(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) names.insert(name);
  }
  closedir(d);
  return names;
}

}  // namespace

std::string Process::LogText() const {
  const std::set<std::string> names = LogFiles(dir_ + "/log");
  // Log names sort by their start time, so the last name in the set is the newest file.
  return names.empty() ? "" : ReadFile(dir_ + "/log/" + *names.rbegin());
}

std::string Process::Logs() const {
  std::string text;
  for (const auto& name : LogFiles(dir_ + "/log")) text += ReadFile(dir_ + "/log/" + name);
  return text;
}

bool Process::WaitForOutput(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeout_ms, 10);
}

bool Process::WaitForLog(const std::string& text, int timeout_ms) const {
  return WaitUntil([&] { return Logs().find(text) != std::string::npos; }, timeout_ms);
}

int Process::CountOutput(const std::string& text) const {
  const std::string out = Stdout();
  int n = 0;
  // Counting resumes after each match, so matches never overlap: "aa" occurs twice in "aaaa".
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
  return n;
}

bool Process::Signal(int sig) { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

bool Process::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // WNOHANG returns pid_ only once the child has ended and reaps it then, so its status must be
  // stored here for WaitExit.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int Process::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    // waitpid failing, for instance when the child was already reaped elsewhere, is reported like
    // a timeout.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A signal death maps to 128 plus its number, for example SIGKILL gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int Process::Stop(int timeout_ms) {
  if (pid_ <= 0) return -1;
  // An already ended child returns its stored status without sending any signal.
  if (!Running()) return WaitExit(0);
  kill(pid_, SIGTERM);
  const int status = WaitExit(timeout_ms);
  if (status != -1) return status;
  kill(pid_, SIGKILL);
  // After SIGKILL it waits up to 10 s more regardless of timeout_ms.
  return WaitExit(10000);
}

long Process::RssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the blanks after "VmRSS:" and stops at " kB", leaving the number of KiB.
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace test
}  // namespace vantor
