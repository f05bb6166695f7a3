// Node: a vantor-server process for process tests, in a folder of its own
// (Process's working directory) holding its cache ("cache"), its state file
// ("user.ini"), its logs ("log") and its metrics file ("vantor.prom"). A
// test puts files into the cache and writes the state before the start,
// starts the node with the usual options (the test's own appended: a later
// option overrides an earlier one), and reads what it printed, logged, kept
// on disk and published. The delays a process test would otherwise wait out
// are shortened through the node's test settings (see FastDelays); a test of
// a real default removes them with UseDefaultDelays. Used from the test's
// thread, inside the test's own network namespace.
#pragma once

#include <stdint.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testutil/process.h"
#include "testutil/prom_text.h"

namespace vantor {
namespace test {

// What a node keeps in its state file.
struct NodeState {
  std::string guid;  // "" lets the node make its identity at start
  int platform = 500201;
  int nat = 0;
  std::string outer_ip;
  uint64_t uid = 0;
  std::string token;
  // The last hotpush answer: 0 asks at once; kNow (the time of writing)
  // keeps a serving node from asking for an hour.
  long long hotpush = 0;
  static constexpr long long kNow = -1;
};

// The state file's text for state.
std::string StateFileText(const NodeState& state);
// Writes dir/user.ini; true on success.
bool WriteNodeState(const std::string& dir, const NodeState& state);
// Writes content as keyid's cache file below dir/cache with
// vantor-cachetool; "" on success, else what the tool printed.
std::string AddToCache(const std::string& dir, const std::string& keyid, const std::string& content);

// Where a keyid's cache file lies below a cache root, worked out here on its
// own rather than through the node's code: directory = (h = h * 131 + byte
// over the keyid, 64-bit) mod 997; name = the keyid with letters and digits
// kept, a blank as "+" and every other byte as %XX.
std::string CachePath(const std::string& root, const std::string& keyid);
// The 20-byte cache file header of keyid: version 1, then MD5(keyid).
std::string CacheHeader(const std::string& keyid);
// Every file (not directory) below root.
std::set<std::string> ListFiles(const std::string& root);
// Value of "key=" in a state file's text, or "" when the line is missing.
std::string IniValue(const std::string& ini, const std::string& key);

// The test settings that shorten a node's delays: keyid reports every 2 s
// (the first 2 s after a login) instead of every minute. The download child
// inherits them.
std::vector<std::pair<std::string, std::string>> FastDelays();

// n pseudo-random bytes made from seed (the same seed, the same bytes).
std::string RandomBytes(size_t n, uint32_t seed);

// A run of vantor-testpeer, the downloading peer of the process tests.
struct PeerRun {
  int rc = -1;      // its exit status; -1 when it had not ended in time
  std::string out;  // what it printed, standard output then error
};
// Runs vantor-testpeer against the node of uid node_uid (--node-uid) with
// args, in a folder of its own, and waits up to timeout_ms for its end.
PeerRun RunTestPeer(uint64_t node_uid, const std::vector<std::string>& args, int timeout_ms = 60000);

class Node : public Process {
 public:
  Node();

  // Puts a file into the cache before the start; "" on success.
  std::string AddFile(const std::string& keyid, const std::string& content);
  bool WriteState(const NodeState& state) { return WriteNodeState(WorkDir(), state); }
  // Gives the node its real delays (the test settings removed).
  void UseDefaultDelays();
  // Starts the node without --nat, so that it detects its NAT type.
  void DetectNat();

  // Starts vantor-server with --path=cache --storage_total=100 --nat=0
  // --log_level=1 --log=log and then extra, and waits until it says it is
  // running (and, with wait_for_cache, has loaded its cache). "" on success,
  // else why not, with what it printed.
  std::string Start(const std::vector<std::string>& extra = {}, bool wait_for_cache = false, int timeout_ms = 10000);
  // Starts it and waits only for "ready_line" (for nodes that never get as
  // far as running, or other milestones).
  std::string StartUntil(const std::vector<std::string>& extra, const std::string& ready_line, int timeout_ms = 10000);
  // An open node that serves files (keyid -> content): puts them into the
  // cache, writes the state of a node logged in before as uid (guid
  // "NODE<uid>", token "t"), starts it with extra and waits until its cache
  // is loaded and its upload service runs. "" on success, else why not.
  std::string StartServing(uint64_t uid, const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::string>& extra = {});
  // Starts it and waits only until it holds its UDP socket, for a node whose
  // log level keeps it from saying anything when it is ready.
  std::string StartUntilBound(const std::vector<std::string>& extra, int timeout_ms = 10000);
  // The port of its UDP socket once it holds one (waiting up to timeout_ms);
  // 0 when it does not.
  uint16_t WaitForUdpPort(int timeout_ms = 10000) const;

  std::string CacheDir() const { return WorkDir() + "/cache"; }
  std::string CachePathOf(const std::string& keyid) const { return CachePath(CacheDir(), keyid); }
  std::set<std::string> CacheFiles() const { return ListFiles(CacheDir()); }
  std::string State() const;
  std::string StateValue(const std::string& key) const { return IniValue(State(), key); }

  std::string MetricsPath() const { return WorkDir() + "/vantor.prom"; }
  // Waits for a metrics page that satisfies check (see WaitForPage).
  std::string WaitForMetrics(int timeout_ms, const std::function<bool(const PromText&)>& check, PromText* page) const;

  // The pid of the download child, from "vantor-client is running, pid: N";
  // -1 when it has not said so yet.
  pid_t ChildPid() const;
  // "download file KEYID ok, total_cache_size" seen: the keyid is cached.
  bool WaitForCached(const std::string& keyid, int timeout_ms) const;

  // What it printed and logged, for a failure message.
  std::string Diagnostics() const;

 private:
  // Starts vantor-server with the usual options and then extra.
  bool Launch(const std::vector<std::string>& extra);

  std::vector<std::string> base_args_;
};

}  // namespace test
}  // namespace vantor
