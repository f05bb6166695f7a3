// HostsFile: name lookups a test decides. It gives the test process a mount
// namespace of its own and bind-mounts a hosts file of the test's over
// /etc/hosts there, so that every program the test starts afterwards (a node
// given service host names) resolves those names through the system resolver
// to the loopback addresses the test chose, and to others once the test
// rewrites the file. The file is rewritten in place: the mount stays on the
// same file, and a lookup never finds it missing. Only loopback addresses
// (127.0.0.0/8) are taken. Unmounted and removed when destroyed.
//
// Used from the test's thread, inside the test's own network namespace.
// Requires: Install runs before the test process starts any thread, since a
// process that shares its file-system context with other threads cannot leave
// its mount namespace.
#pragma once

#include <map>
#include <string>

namespace vantor {
namespace test {

class HostsFile {
 public:
  HostsFile();
  ~HostsFile();
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  // Enters a mount namespace of its own, writes names (host name -> address)
  // with localhost, and mounts the file over /etc/hosts. "" on success, else
  // why not.
  std::string Install(const std::map<std::string, std::string>& names);
  // Rewrites the file so that names resolve to the new addresses. "" on
  // success, else why not.
  std::string Point(const std::map<std::string, std::string>& names);
  // The file's text as it is now.
  std::string Text() const;

 private:
  std::string dir_;   // a folder of its own holding "hosts"
  bool mounted_;
};

}  // namespace test
}  // namespace vantor
