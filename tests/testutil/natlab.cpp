/*
 * Builds and runs one scripts/natlab command line for a test. ServeTracker, ServePunch, Serve and
 * Site only append "--serve CMD" and "--site TYPE CMD" groups to args_. StartLab copies those
 * groups, adds the first site's type, "--" and the command argv, and starts the script as a
 * Process. Node folders and the service output files live under WorkDir(), which the lab's shell
 * lines reach as $LAB, and the output readers and ReportsOf read those files back. Serve and Site
 * calls must come before StartLab, since it copies args_ only at that moment.
 */
#include "testutil/natlab.h"

#include <sys/stat.h>

#include <sstream>

#include "testutil/files.h"

namespace vantor {
namespace test {

NatLab::NatLab() {
  // Set in this process's environment at construction, so the lab started later and every node it
  // runs inherit the short delays.
  for (const auto& setting : FastDelays()) SetEnv(setting.first, setting.second);
}

void NatLab::ServeTracker(const std::vector<std::string>& args) {
  // With exec the service takes the place of the shell the lab runs this line in, instead of
  // running as its child.
  std::string command = "exec " + BinaryPath("tools/tracker_service/vantor-tracker-service") + " --bind=" + kPublicIp;
  // Each arg is wrapped in single quotes, so the lab's shell passes it on as one word.
  for (const auto& a : args) command += " '" + a + "'";
  // Both streams go to tracker.out, which TrackerOutput, ReportsOf and the shell wait fragments
  // read.
  Serve(command + " > '" + WorkDir() + "/tracker.out' 2>&1");
}

void NatLab::ServePunch() {
  Serve("exec " + BinaryPath("tools/punch_service/vantor-punch-service") + " --bind=" + kPublicIp + " > '" +
        WorkDir() + "/punch.out' 2>&1");
}

void NatLab::Serve(const std::string& command) { args_.insert(args_.end(), {"--serve", command}); }

void NatLab::Site(const std::string& type, const std::string& command) {
  args_.insert(args_.end(), {"--site", type, command});
}

std::string NatLab::PrepareNode(const std::string& name, const NodeState& state,
                                const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string dir = WorkDir() + "/" + name;
  // mkdir fails when the folder already exists, so each name can be prepared only once per
  // WorkDir().
  if (mkdir(dir.c_str(), 0755) != 0) return "mkdir " + dir + " failed";
  // A node logs only into an existing folder.
  if (mkdir((dir + "/log").c_str(), 0755) != 0) return "mkdir " + dir + "/log failed";
  if (!WriteNodeState(dir, state)) return "could not write " + dir + "/user.ini";
  for (const auto& f : files) {
    const std::string why = AddToCache(dir, f.first, f.second);
    if (!why.empty()) return why;
  }
  return "";
}

std::string NatLab::SiteWithNode(const std::string& type, const std::string& name, int nat,
                                 const std::vector<std::pair<std::string, std::string>>& files) {
  NodeState state;
  state.guid = name;
  state.nat = nat;
  const std::string why = PrepareNode(name, state, files);
  // The site is added only when preparation succeeded, so a failed node leaves args_ as it was.
  if (why.empty()) Site(type, NodeCommand(name, nat));
  return why;
}

std::string NatLab::NodeCommand(const std::string& name, int nat, const std::string& extra) const {
  // The node runs from inside its own folder, so --path=cache and out.txt are relative to
  // WorkDir()/name.
  return "cd '" + WorkDir() + "/" + name + "' && exec " + BinaryPath("src/server/vantor-server") +
         " --path=cache --storage_total=100 --log_level=1 --nat=" + std::to_string(nat) +
         (extra.empty() ? "" : " " + extra) + " > out.txt 2>&1";
}

std::string NatLab::WaitForReportsCommand(int n, int bound_s) {
  // Polls five times a second, so bound_s 120 allows 600 rounds before exit 3. grep -c counts
  // matching lines, one per received report, and its error while tracker.out is still absent is
  // discarded.
  return "n=0; until [ \"$(grep -c 'recv TRACKER_CMD_REPORT_REQ' \"$LAB/tracker.out\" 2>/dev/null)\" -ge " +
         std::to_string(n) + " ]; do sleep 0.2; n=$((n+1)); [ $n -lt " + std::to_string(bound_s * 5) +
         " ] || exit 3; done";
}

std::string NatLab::WaitForRelayReadyCommand(const std::string& ip, int bound_s) {
  std::string at;  // ip in an extended regular expression
  for (char c : ip) at += c == '.' ? std::string("\\.") : std::string(1, c);
  // uid=[1-9] needs a first digit other than zero, so a login or keepalive carrying uid=0 does not
  // count.
  const std::string punch_knows_uid = "grep -Eq 'recv PUNCH_CMD_(LOGIN|KEEPALIVE)_REQ\\([0-9]+\\) from " + at +
                                      ":[0-9]+ .* uid=[1-9]' \"$LAB/punch.out\"";
  const std::string tracker_knows_address =
      "grep -Eq 'recv TRACKER_CMD_KEEPALIVE_REQ.* udp_real_ip=" + at + " ' \"$LAB/tracker.out\"";
  // Both greps must succeed in the same round; either one failing means another 0.2 s sleep.
  return "n=0; until " + punch_knows_uid + " 2>/dev/null && " + tracker_knows_address +
         " 2>/dev/null; do sleep 0.2; n=$((n+1)); [ $n -lt " + std::to_string(bound_s * 5) + " ] || exit 3; done";
}

bool NatLab::StartLab(const std::string& type, const std::vector<std::string>& command) {
  // Exported before starting so the wait fragments inside the lab can find tracker.out and
  // punch.out.
  SetEnv("LAB", WorkDir());
  std::vector<std::string> args = args_;
  args.push_back(type);
  args.push_back("--");
  args.insert(args.end(), command.begin(), command.end());
  return Start(args, SourcePath("scripts/natlab"));
}

int NatLab::Run(const std::string& type, const std::vector<std::string>& command, int timeout_ms) {
  if (!StartLab(type, command)) return -1;
  return WaitExit(timeout_ms);
}

std::string NatLab::TrackerOutput() const { return ReadFile(WorkDir() + "/tracker.out"); }
std::string NatLab::PunchOutput() const { return ReadFile(WorkDir() + "/punch.out"); }
std::string NatLab::NodeOutput(const std::string& name) const { return ReadFile(WorkDir() + "/" + name + "/out.txt"); }

int NatLab::ReportsOf(const std::string& keyid) const {
  int n = 0;
  std::istringstream lines(TrackerOutput());
  std::string line;
  while (std::getline(lines, line)) {
    // The bool adds 0 or 1 per line. An empty keyid counts every report, and a keyid is found as a
    // substring anywhere in the line.
    n += line.find("recv TRACKER_CMD_REPORT_REQ") != std::string::npos &&
         (keyid.empty() || line.find(keyid) != std::string::npos);
  }
  return n;
}

}  // namespace test
}  // namespace vantor
