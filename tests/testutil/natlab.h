// NatLab: the NAT lab (scripts/natlab) as a process of a test. A test adds
// the lab's public services (the tracker and punch services on 198.18.0.1,
// their output in WorkDir()/tracker.out and punch.out), prepares node folders
// below WorkDir() and adds sites running them, then runs one command in the
// lab's first site and waits for its end. Everything the lab started ends
// with it. Nodes inherit the lab's environment, and with it the short test
// delays of FastDelays. Used from the test's thread, inside the test's own
// network namespace.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testutil/node.h"
#include "testutil/process.h"

namespace vantor {
namespace test {

class NatLab : public Process {
 public:
  static constexpr const char* kPublicIp = "198.18.0.1";

  NatLab();

  // The tracker (and hotpush) service on the public side, with args.
  void ServeTracker(const std::vector<std::string>& args = {"--keepalive-interval=5"});
  // The punch service on the public side.
  void ServePunch();
  // Any shell command line on the public side.
  void Serve(const std::string& command);
  // Another site of type running the shell command line.
  void Site(const std::string& type, const std::string& command);

  // A node folder WorkDir()/name (its log folder, its state, cache files
  // keyid -> content); "" on success.
  std::string PrepareNode(const std::string& name, const NodeState& state,
                          const std::vector<std::pair<std::string, std::string>>& files);
  // PrepareNode and a site of type running that node: a node not logged in
  // yet (guid name) of NAT type nat, holding files. "" on success.
  std::string SiteWithNode(const std::string& type, const std::string& name, int nat,
                           const std::vector<std::pair<std::string, std::string>>& files);
  // The shell command line that runs the node of folder name with
  // --path=cache --storage_total=100 --log_level=1 --nat=<nat> and extra,
  // its output in name/out.txt.
  std::string NodeCommand(const std::string& name, int nat, const std::string& extra = "") const;
  // A shell fragment that waits (up to bound_s) until the tracker service
  // has had n keyid reports; it exits the command with status 3 when not.
  static std::string WaitForReportsCommand(int n, int bound_s = 120);
  // A shell fragment that waits (up to bound_s) until the node behind
  // public address ip can be reached through a relayed punch request: the
  // punch service knows it by its uid (a login or keepalive from ip carrying
  // one), and the tracker service has its outer address, which a seeker's
  // request names (a keepalive with udp_real_ip=ip). A node whose punch
  // login comes before its tracker login tells its uid at its first punch
  // keepalive, 30 s later (VANTOR_TEST_PUNCH_KEEPALIVE_S shortens that); one
  // whose punch login comes after tells its outer address at its second
  // tracker keepalive, 30 s after the login. It exits the command with
  // status 3 when not.
  static std::string WaitForRelayReadyCommand(const std::string& ip, int bound_s = 60);

  // Runs command (argv) in the first site, of type, and waits up to
  // timeout_ms for the lab to end; its exit status, -1 on timeout.
  int Run(const std::string& type, const std::vector<std::string>& command, int timeout_ms);
  // The same for a shell command line.
  int RunShell(const std::string& type, const std::string& command, int timeout_ms) {
    return Run(type, {"/bin/sh", "-c", command}, timeout_ms);
  }
  // Starts the lab without waiting for its end.
  bool StartLab(const std::string& type, const std::vector<std::string>& command);

  std::string TrackerOutput() const;
  std::string PunchOutput() const;
  // What node folder name's node printed.
  std::string NodeOutput(const std::string& name) const;
  // Keyid reports the tracker service received (naming keyid, when given).
  int ReportsOf(const std::string& keyid = "") const;

 private:
  std::vector<std::string> args_;
};

}  // namespace test
}  // namespace vantor
