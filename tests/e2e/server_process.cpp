/*
 * Runs a program as a child process in a private temporary directory, for end-to-end tests. Start
 * forks and execs the program with standard output and standard error redirected to files in that
 * directory, and the reading helpers poll those files. Running and WaitExit reap the child with
 * non-blocking waitpid and record its status in exited_ and status_, so Signal refuses once the
 * exit has been seen. The destructor kills any unreaped child and removes the directory. Md5Hex
 * and AddToCache are helpers for tests that need cached content.
 */
#include "server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil/files.h"
#include "utility/md5.h"

namespace vantor {
namespace e2e {

std::string BinaryPath(const std::string& relative) { return std::string(VANTOR_BINARY_DIR) + "/" + relative; }

std::string Md5Hex(const std::string& data) {
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
  MD5::MD5Final(&ctx);
  char hex[33];
  // Each of the 16 digest bytes becomes two lowercase hex digits. The size limit of 3 leaves room
  // for the terminating NUL, so the last write ends the string at hex[32].
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", ctx.digest[i]);
  return hex;
}

std::string AddToCache(const std::string& work_dir, const std::string& keyid, const std::string& content) {
  const std::string src = work_dir + "/src.bin";
  {
    std::ofstream out(src, std::ios::binary);
    out << content;
  }
  ServerProcess tool;
  // Arguments are the cache directory, the key and the source file, with a 20 s limit. An empty
  // return means success, and a failure returns the tool's own output for diagnostics.
  if (tool.RunToExit({work_dir + "/cache", keyid, src}, 20000, BinaryPath("tools/cachetool/vantor-cachetool")) == 0)
    return "";
  return "vantor-cachetool failed: " + tool.Stdout() + tool.Stderr();
}

ServerProcess::ServerProcess() : pid_(-1), status_(0), exited_(false) {
  char tmpl[] = "/tmp/vantor-e2e-XXXXXX";
  char* d = mkdtemp(tmpl);
  // If mkdtemp fails, everything runs in /tmp itself, which the destructor then refuses to delete.
  dir_ = d != nullptr ? d : "/tmp";
  // Created up front so the server's default log location exists; a test can remove it to check
  // the server's behaviour without it.
  mkdir((dir_ + "/log").c_str(), 0755);
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // Only directories made by mkdtemp above are deleted, and setting VANTOR_KEEP_TEST_DIRS keeps
  // them for inspection.
  if (getenv("VANTOR_KEEP_TEST_DIRS") == nullptr && dir_.rfind("/tmp/vantor-e2e-", 0) == 0) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    int rc = system(cmd.c_str());
    (void)rc;
  }
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& binary) {
  std::string bin = binary.empty() ? BinaryPath("src/server/vantor-server") : binary;
  std::string out = dir_ + "/stdout.txt";
  std::string err = dir_ + "/stderr.txt";
  exited_ = false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Exit code 127 from the child means it could not set itself up or exec the binary, which
    // WaitExit reports like any other exit code.
    if (chdir(dir_.c_str()) != 0) _exit(127);
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int efd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ofd < 0 || efd < 0) _exit(127);
    dup2(ofd, STDOUT_FILENO);
    dup2(efd, STDERR_FILENO);
    int nfd = open("/dev/null", O_RDONLY);
    // Standard input reads from /dev/null, so the program cannot block waiting on the test's
    // terminal.
    if (nfd >= 0) dup2(nfd, STDIN_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(bin.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return true;
}

int ServerProcess::RunToExit(const std::vector<std::string>& args, int timeout_ms, const std::string& binary) {
  if (!Start(args, binary)) return -1;
  return WaitExit(timeout_ms);
}

std::string ServerProcess::Stdout() const { return test::ReadFile(dir_ + "/stdout.txt"); }
std::string ServerProcess::Stderr() const { return test::ReadFile(dir_ + "/stderr.txt"); }

std::string ServerProcess::LogText() const {
  std::string newest;
  DIR* d = opendir((dir_ + "/log").c_str());
  if (d == nullptr) return "";
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // Keeps the lexically greatest name ending in ".log", and skips a file named only ".log".
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0 && name > newest) newest = name;
  }
  closedir(d);
  return newest.empty() ? "" : test::ReadFile(dir_ + "/log/" + newest);
}

bool ServerProcess::WaitForOutput(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Checks at least once even with a zero timeout, and checks one final time after the deadline so
  // output written during the last sleep is still seen.
  do {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return Stdout().find(text) != std::string::npos;
}

int ServerProcess::CountOutput(const std::string& text) const {
  std::string out = Stdout();
  int n = 0;
  // Counts matches that do not overlap: "aa" occurs once in "aaa".
  for (size_t pos = out.find(text); pos != std::string::npos; pos = out.find(text, pos + text.size())) ++n;
  return n;
}

bool ServerProcess::Signal(int sig) { return pid_ > 0 && !exited_ && kill(pid_, sig) == 0; }

bool ServerProcess::Running() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // A result of 0 means the child is still running. Once it has been reaped, its status is stored
  // here because waitpid cannot report it again.
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = status;
    return false;
  }
  return true;
}

int ServerProcess::WaitExit(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!exited_) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = status;
      break;
    }
    // On a timeout the child is left running and -1 is returned; the destructor kills it later.
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A death by signal is reported shell-style: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

long ServerProcess::RssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // atol skips the spaces after "VmRSS:" and stops at the " kB" unit, so the value is in KiB.
    if (line.rfind("VmRSS:", 0) == 0) return atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace e2e
}  // namespace vantor
