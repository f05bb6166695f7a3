/*
 * Helpers that prepare, start and inspect a vantor-server node for process tests. Free functions
 * build what lies in a node's folder before start: the state file, cache files written by
 * vantor-cachetool and the expected cache path and header. Node extends Process: its constructor
 * fixes the base options and the short-delay environment, and the Start variants run Launch with
 * those options plus the test's own. They then poll stdout, the UDP socket or the metrics file for
 * readiness, and return "" or a reason that ends with Diagnostics().
 */
#include "testutil/node.h"

#include <ctype.h>
#include <stdio.h>
#include <time.h>

#include <fstream>
#include <random>
#include <regex>

#include <dirent.h>
#include <sys/stat.h>

#include "testutil/files.h"
#include "testutil/udp_peer.h"

namespace vantor {
namespace test {

std::string StateFileText(const NodeState& s) {
  // kNow is replaced by the current time at writing, so each call gives a fresh timestamp; any
  // other value, including 0, is written as it stands.
  const long long hotpush = s.hotpush == NodeState::kNow ? static_cast<long long>(time(nullptr)) : s.hotpush;
  return "[*]\nguid=" + s.guid + "\nplatform=" + std::to_string(s.platform) + "\nnat=" + std::to_string(s.nat) +
         "\nouter_ip=" + s.outer_ip + "\nuid=" + std::to_string(s.uid) + "\ntoken=" + s.token +
         "\nhotpush=" + std::to_string(hotpush) + "\n";
}

bool WriteNodeState(const std::string& dir, const NodeState& state) {
  std::ofstream out(dir + "/user.ini", std::ios::trunc);
  out << StateFileText(state);
  out.close();
  // Checked after close, so the result is false when the file could not be opened or when the
  // write or flush failed.
  return static_cast<bool>(out);
}

std::string AddToCache(const std::string& dir, const std::string& keyid, const std::string& content) {
  const std::string src = dir + "/src.bin";
  {
    // The inner scope closes and flushes src.bin before the tool reads it.
    std::ofstream out(src, std::ios::binary | std::ios::trunc);
    out << content;
  }
  Process tool;
  // The tool gets the cache root, the keyid and the source file, and has 20 s; RunToExit gives -1
  // when it could not start or did not end in time, which also counts as failure.
  const int rc = tool.RunToExit({dir + "/cache", keyid, src}, 20000, BinaryPath("tools/cachetool/vantor-cachetool"));
  // The source file is removed whether or not the tool succeeded.
  remove(src.c_str());
  if (rc == 0) return "";
  return "vantor-cachetool failed: " + tool.Stdout() + tool.Stderr();
}

std::string CachePath(const std::string& root, const std::string& keyid) {
  uint64_t h = 0;
  std::string name;
  for (unsigned char c : keyid) {
    // Unsigned arithmetic wraps modulo 2^64. Example "a b": 97, then 97*131+32 = 12739, then
    // 12739*131+98 = 1668907, and 1668907 % 997 = 926, giving root/926/a+b.
    h = h * 131 + c;
    if (isalnum(c)) {
      name += static_cast<char>(c);
    } else if (c == ' ') {
      name += '+';
    } else {
      char hex[4];
      // Three characters plus the terminator fit hex[4]; '/' becomes "%2F".
      snprintf(hex, sizeof(hex), "%%%02X", c);
      name += hex;
    }
  }
  return root + "/" + std::to_string(h % 997) + "/" + name;
}

std::string CacheHeader(const std::string& keyid) {
  std::string h("\x01\x00\x00\x00", 4);
  const std::string hex = Md5Hex(keyid);
  // Each pair of the 32 hex digits becomes one byte, so the 4 version bytes are followed by 16
  // digest bytes.
  for (size_t i = 0; i < hex.size(); i += 2) h += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return h;
}

namespace {

void AddFiles(const std::string& root, std::set<std::string>* out) {
  DIR* d = opendir(root.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = root + "/" + name;
    struct stat st;
    // lstat does not follow symbolic links, so a link to a directory is listed as a file rather
    // than descended into; entries that vanish or fail lstat are skipped.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      AddFiles(path, out);
    } else {
      out->insert(path);
    }
  }
  closedir(d);
}

}  // namespace

std::set<std::string> ListFiles(const std::string& root) {
  std::set<std::string> files;
  AddFiles(root, &files);
  return files;
}

std::string IniValue(const std::string& ini, const std::string& key) {
  std::smatch m;
  // The key must start the text or follow a line feed, so "xuid=" does not match "uid"; the first
  // matching line wins and its value runs to the end of that line.
  if (std::regex_search(ini, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return "";
}

std::vector<std::pair<std::string, std::string>> FastDelays() { return {{"VANTOR_TEST_REPORT_INTERVAL_MS", "2000"}}; }

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Only the low 8 bits of each 32-bit draw are kept.
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

PeerRun RunTestPeer(uint64_t node_uid, const std::vector<std::string>& args, int timeout_ms) {
  // --node-uid comes first, so a --node-uid in args comes later.
  std::vector<std::string> all = {"--node-uid=" + std::to_string(node_uid)};
  all.insert(all.end(), args.begin(), args.end());
  Process peer;
  PeerRun run;
  run.rc = peer.RunToExit(all, timeout_ms, BinaryPath("tools/testpeer/vantor-testpeer"));
  run.out = peer.Stdout() + peer.Stderr();
  return run;
}

Node::Node() : base_args_({"--path=cache", "--storage_total=100", "--nat=0", "--log_level=1", "--log=log"}) {
  // These are stored in the environment of every later Start, so the server and any child it
  // spawns receive them.
  for (const auto& setting : FastDelays()) SetEnv(setting.first, setting.second);
}

std::string Node::AddFile(const std::string& keyid, const std::string& content) {
  return AddToCache(WorkDir(), keyid, content);
}

void Node::UseDefaultDelays() {
  // An empty value makes Start unset the variable in the child instead of leaving it unchanged.
  for (const auto& setting : FastDelays()) SetEnv(setting.first, "");
}

void Node::DetectNat() {
  for (auto it = base_args_.begin(); it != base_args_.end();) {
    // Every option starting with "--nat=" is erased, not just the first, and the change lasts for
    // every later Launch of this node.
    it = it->rfind("--nat=", 0) == 0 ? base_args_.erase(it) : it + 1;
  }
}

bool Node::Launch(const std::vector<std::string>& extra) {
  std::vector<std::string> args = base_args_;
  args.insert(args.end(), extra.begin(), extra.end());
  return Process::Start(args);
}

std::string Node::StartUntil(const std::vector<std::string>& extra, const std::string& ready_line, int timeout_ms) {
  if (!Launch(extra)) return "could not start vantor-server";
  const bool ready = WaitUntil(
      [&] { return Stdout().find(ready_line) != std::string::npos || !Running(); }, timeout_ms, 10);
  // The line is checked again because the wait also ends true when the process exits without
  // printing it.
  if (ready && Stdout().find(ready_line) != std::string::npos) return "";
  return "the node did not say \"" + ready_line + "\":\n" + Diagnostics();
}

std::string Node::Start(const std::vector<std::string>& extra, bool wait_for_cache, int timeout_ms) {
  std::string why = StartUntil(extra, "vantor-server is running", timeout_ms);
  // The cache wait gets a fresh timeout_ms of its own after the running line.
  if (why.empty() && wait_for_cache && !WaitForOutput("total files: ", timeout_ms)) {
    why = "the node did not load its cache:\n" + Diagnostics();
  }
  return why;
}

std::string Node::StartUntilBound(const std::vector<std::string>& extra, int timeout_ms) {
  if (!Launch(extra)) return "could not start vantor-server";
  // WaitForUdpPort gives 0 when no socket appeared in time.
  if (WaitForUdpPort(timeout_ms) != 0) return "";
  return "the node did not bind its UDP socket:\n" + Diagnostics();
}

uint16_t Node::WaitForUdpPort(int timeout_ms) const {
  uint16_t port = 0;
  WaitUntil(
      [&] {
        const std::vector<UdpSocketInfo> sockets = UdpSocketsOf(Pid());
        // Only the first socket listed is used; an empty list keeps the wait going.
        port = sockets.empty() ? 0 : sockets.front().port;
        return port != 0;
      },
      timeout_ms, 10);
  return port;
}

std::string Node::StartServing(uint64_t uid, const std::vector<std::pair<std::string, std::string>>& files,
                               const std::vector<std::string>& extra) {
  for (const auto& f : files) {
    const std::string why = AddFile(f.first, f.second);
    // The first failing file stops the setup before the state is written or the node is started.
    if (!why.empty()) return why;
  }
  NodeState state;
  state.guid = "NODE" + std::to_string(uid);
  state.uid = uid;
  state.token = "t";
  // hotpush stays 0 and guid is "NODE" plus uid.
  if (!WriteState(state)) return "could not write " + WorkDir() + "/user.ini";
  std::string why = Start(extra, true);
  // The cache loads on a thread of its own while the upload service starts;
  // a peer that greets the node before the latter runs goes unanswered.
  if (why.empty() && !WaitForOutput("upload service is running")) {
    why = "the node's upload service did not start:\n" + Diagnostics();
  }
  return why;
}

std::string Node::State() const { return ReadFile(WorkDir() + "/user.ini"); }

std::string Node::WaitForMetrics(int timeout_ms, const std::function<bool(const PromText&)>& check,
                                 PromText* page) const {
  return WaitForPage(MetricsPath(), timeout_ms, check, page);
}

pid_t Node::ChildPid() const {
  std::smatch m;
  const std::string out = Stdout();
  // The first match in stdout is taken, so after a restart within the same run the earlier pid
  // would be found; Start empties stdout, so a new run starts clean.
  if (!std::regex_search(out, m, std::regex("vantor-client is running, pid: (\\d+)"))) return -1;
  return static_cast<pid_t>(std::stol(m[1]));
}

bool Node::WaitForCached(const std::string& keyid, int timeout_ms) const {
  // Polls every 50 ms for at least one success line for this keyid.
  return WaitUntil([&] { return CountOutput("download file " + keyid + " ok, total_cache_size") > 0; }, timeout_ms,
                   50);
}

std::string Node::Diagnostics() const {
  std::string text = "--- node " + WorkDir() + " stdout:\n" + Stdout() + "--- stderr:\n" + Stderr();
  // Keeps the last 200000 characters, so the most recent output survives when a run printed a lot.
  return text.size() > 200000 ? text.substr(text.size() - 200000) : text;
}

}  // namespace test
}  // namespace vantor
