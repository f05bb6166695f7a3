// The network's own services as real processes for process tests: the local
// tracker and hotpush service (vantor-tracker-service, TCP 13500) and the
// local punch service (vantor-punch-service, UDP 13501). Each starts with the
// options a test gives it, waits until it prints that it listens, and is
// stopped by pid when destroyed (see Process). What a service printed, one
// line per frame or datagram with its own timestamps, is the record of what
// the nodes did: Events() parses it. Used from the test's thread, inside the
// test's own network namespace.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "testutil/process.h"

namespace vantor {
namespace test {

// One line of a service's output:
//   tracker  "T #conn recv|send|withhold NAME(cmd) key=value ..."
//            "T #conn open|closed rest"
//   punch    "T recv|send|withhold NAME[(cmd)] from|to ip:port key=value ..."
struct ServiceEvent {
  double t = 0;      // seconds since the service started
  int conn = 0;      // tracker: the connection's number
  std::string kind;  // open, closed, recv, send, withhold
  std::string name;  // command name, e.g. TRACKER_CMD_LOGIN_REQ, KEEPALIVE_RAW
  int cmd = 0;
  std::string peer;                          // punch: ip:port it came from or went to
  std::map<std::string, std::string> kv;     // key=value fields (the first of a key)
  std::string rest;                          // open/closed: the rest of the line
  std::string Get(const std::string& key) const;
};

std::vector<ServiceEvent> ParseServiceEvents(const std::string& out);

// Keeps the events of one kind and command (name "" for any).
std::vector<ServiceEvent> SelectEvents(const std::vector<ServiceEvent>& events, const std::string& kind,
                                       const std::string& name = "");

// How often a tracker service took a keyid in as added and as removed.
struct KeyidCount {
  int adds = 0;
  int dels = 0;
  bool operator==(const KeyidCount& o) const { return adds == o.adds && dels == o.dels; }
};
// For test failure messages.
inline void PrintTo(const KeyidCount& c, std::ostream* os) { *os << "adds=" << c.adds << " dels=" << c.dels; }
// Per keyid, the additions and removals of the keyid reports a tracker
// service (run with --print-keyids) accepted: those it answered on the same
// connection, with the same series number, with errcode 0. A report whose
// answer was withheld, refused or never sent does not count, since the node
// is right to send it again.
std::map<std::string, KeyidCount> AcceptedKeyids(const std::vector<ServiceEvent>& events);

class ServiceProcess : public Process {
 public:
  std::vector<ServiceEvent> Events() const { return ParseServiceEvents(Stdout()); }
  std::vector<ServiceEvent> Select(const std::string& kind, const std::string& name = "") const {
    return SelectEvents(Events(), kind, name);
  }
  bool WaitForCount(const std::string& kind, const std::string& name, size_t n, int timeout_ms) const;
  // What it printed on both streams, for a failure message.
  std::string Output() const { return Stdout() + Stderr(); }

 protected:
  // Starts binary with args and waits until it prints "listening on
  // <ip>:<port>". "" on success, else why not.
  std::string StartListening(const std::string& binary, const std::vector<std::string>& args,
                             const std::string& listening, int timeout_ms);
};

class TrackerService : public ServiceProcess {
 public:
  static constexpr int kPort = 13500;
  // Starts it on 127.0.0.1 (options as in vantor-tracker-service --help).
  std::string Start(const std::vector<std::string>& args = {}, int timeout_ms = 10000);
  // Starts it on another loopback address ip (127.0.0.0/8) with --bind.
  std::string StartOn(const std::string& ip, const std::vector<std::string>& args = {}, int timeout_ms = 10000);
  // Its program, for runs that are not to listen (--help, bad options).
  static std::string Binary();

  // AcceptedKeyids of what it printed so far.
  std::map<std::string, KeyidCount> AcceptedKeyids() const { return test::AcceptedKeyids(Events()); }

  // Keyid reports received, and those naming keyid (added or removed).
  int Reports() const;
  int ReportsOf(const std::string& keyid) const;
  bool WaitForReports(int n, int timeout_ms = 30000) const;
  // Waits for a report that adds keyid as its first or last addition.
  bool WaitForReportedAdd(const std::string& keyid, int timeout_ms = 30000) const;
  // Waits for a report whose first removal is keyid.
  bool WaitForReportedDel(const std::string& keyid, int timeout_ms = 30000) const;
  // Additions over every report so far.
  int ReportedAdds() const;
};

class PunchService : public ServiceProcess {
 public:
  static constexpr int kPort = 13501;
  // Starts it on 127.0.0.1 (options as in vantor-punch-service --help).
  std::string Start(const std::vector<std::string>& args = {}, int timeout_ms = 10000);
  // Starts it on another loopback address ip (127.0.0.0/8) with --bind.
  std::string StartOn(const std::string& ip, const std::vector<std::string>& args = {}, int timeout_ms = 10000);
  // Its program, for runs that are not to listen (--help, bad options).
  static std::string Binary();
};

}  // namespace test
}  // namespace vantor
