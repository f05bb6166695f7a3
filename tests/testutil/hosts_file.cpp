/*
 * Gives the test process a private mount namespace in which a hosts file of its own, kept in a
 * fresh folder under /tmp, is bind-mounted over /etc/hosts. Point checks the addresses and writes
 * the file. Install calls Point first and only then changes namespace and mounts, and later Point
 * calls rewrite the same file under the mount. The destructor lazily unmounts and removes the
 * folder unless VANTOR_KEEP_TEST_DIRS is set.
 */
#include "testutil/hosts_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "testutil/files.h"

namespace vantor {
namespace test {

namespace {

const char kSystemHosts[] = "/etc/hosts";

// "" when ip is an IPv4 address in 127.0.0.0/8.
std::string CheckLoopback(const std::string& ip) {
  in_addr addr;
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return "not an IPv4 address: " + ip;
  if ((ntohl(addr.s_addr) >> 24) != 127) return "not a loopback address: " + ip;
  return "";
}

std::string HostsText(const std::map<std::string, std::string>& names) {
  // Entries follow the map's order, sorted by host name, each as "address name" after this fixed
  // localhost line.
  std::string text = "127.0.0.1 localhost\n";
  for (const auto& entry : names) text += entry.second + " " + entry.first + "\n";
  return text;
}

}  // namespace

HostsFile::HostsFile() : mounted_(false) {
  char tmpl[] = "/tmp/vantor-test-hosts-XXXXXX";
  const char* d = mkdtemp(tmpl);
  // When mkdtemp fails, dir_ stays empty, and Install and Point then refuse.
  dir_ = d != nullptr ? d : "";
}

HostsFile::~HostsFile() {
  if (mounted_) umount2(kSystemHosts, MNT_DETACH);
  if (dir_.empty() || getenv("VANTOR_KEEP_TEST_DIRS") != nullptr) return;
  unlink((dir_ + "/hosts").c_str());
  rmdir(dir_.c_str());
}

std::string HostsFile::Install(const std::map<std::string, std::string>& names) {
  if (dir_.empty()) return "no folder for the hosts file";
  if (mounted_) return "already installed";
  // Point runs before unshare, so a bad address or an unwritable file leaves the namespace
  // untouched.
  const std::string why = Point(names);
  if (!why.empty()) return why;
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
  // Nothing mounted here may show outside this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("making / private: ") + strerror(errno);
  }
  const std::string file = dir_ + "/hosts";
  if (mount(file.c_str(), kSystemHosts, nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind mount over /etc/hosts: ") + strerror(errno);
  }
  // Set before the check below, so that the destructor unmounts even when the check fails.
  mounted_ = true;
  if (Text() != ReadFile(kSystemHosts)) return "/etc/hosts does not read as the test's file";
  return "";
}

std::string HostsFile::Point(const std::map<std::string, std::string>& names) {
  if (dir_.empty()) return "no folder for the hosts file";
  for (const auto& entry : names) {
    const std::string why = CheckLoopback(entry.second);
    if (!why.empty()) return why;
  }
  const std::string text = HostsText(names);
  // Written over the old text and then cut to length, never truncated first:
  // a lookup in between reads whole lines of the old or the new file.
  const std::string file = dir_ + "/hosts";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "open " + file + ": " + strerror(errno);
  const bool written = pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                       ftruncate(fd, static_cast<off_t>(text.size())) == 0;
  // errno is saved before close, which could change it.
  const int err = errno;
  close(fd);
  if (!written) return "write " + file + ": " + strerror(err);
  return "";
}

std::string HostsFile::Text() const { return ReadFile(dir_ + "/hosts"); }

}  // namespace test
}  // namespace vantor
