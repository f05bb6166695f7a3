// get_bench: P2P fetch throughput of one file from 1, 2 and 4 serving
// vantor-server nodes on loopback, found through the local tracker service,
// beside
//   - the transport's design bound times the number of nodes (one session
//     per node: window 128 x mss 1372 per 50 ms round);
//   - curl fetching the same file over HTTP from nginx, in the same run;
// with the downloading process's CPU per GiB and peak RSS: vantor-get (the
// client SDK in a process of its own) for 1, 2 and 4 nodes, and the download
// child of a node in P2P hotpush mode fetching the file from the 4 nodes
// into its cache (the same SDK, driven by the hotpush fetch). Runs inside a private network
// namespace (make bench puts it there). VANTOR_GET_MIB changes the file size
// (default 64).
//
// The nodes report their keyids a minute after their login, so the run
// starts with that wait. Node i holds the file under "/bench/nK.mp4" for
// every K >= i of 1, 2, 4: asking for /bench/nK.mp4 finds exactly K nodes.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "utility/md5.h"

namespace {

const std::string kBin = VANTOR_BINARY_DIR;
const double kBoundBytesPerSec = 128.0 * 1372.0 / 0.05;  // per transport session
const int kNginxPort = 18480;

std::string g_dir;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

pid_t Spawn(const std::vector<std::string>& args, const std::string& cwd, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for pid; its exit status (or -1), CPU seconds and peak RSS in KiB.
int Wait(pid_t pid, double* cpu = nullptr, long* maxrss_kib = nullptr) {
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  if (cpu != nullptr) *cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  if (maxrss_kib != nullptr) *maxrss_kib = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// CPU seconds (user + system) a process has used so far.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusKiB(pid_t pid, const char* key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool WaitForText(const std::string& path, const std::string& text, int times, double seconds) {
  double end = Now() + seconds;
  while (Now() < end) {
    if (Count(ReadAll(path), text) >= times) return true;
    usleep(100000);
  }
  return false;
}

std::string Md5Hex(const std::string& data) {
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned>(data.size()));
  MD5::MD5Final(&ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", ctx.digest[i]);
  return hex;
}

double Field(const std::string& out, const std::string& re) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(re)) ? atof(m[1].str().c_str()) : -1;
}

struct Figure {
  bool ok = false;
  double mibps = 0;       // bytes over the whole run of the process
  double xfer_mibps = 0;  // bytes from the first byte to the last
  double cpu_per_gib = 0;
  double rss_mib = 0;
  std::string shares;
};

}  // namespace

int main() {
  uint64_t mib = 64;
  if (const char* env = getenv("VANTOR_GET_MIB")) mib = strtoull(env, nullptr, 10);
  const uint64_t size = mib << 20;
  const double gib = static_cast<double>(size) / 1073741824.0;

  char tmpl[] = "/tmp/vantor-get-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  chmod(g_dir.c_str(), 0755);
  mkdir((g_dir + "/www").c_str(), 0755);
  mkdir((g_dir + "/www/bench").c_str(), 0755);
  std::string content(size, '\0');
  {
    std::mt19937 gen(17);
    for (auto& c : content) c = static_cast<char>(gen() & 0xFF);
    std::ofstream(g_dir + "/www/bench/movie.mp4", std::ios::binary) << content;
  }
  const std::string md5 = Md5Hex(content);
  content.clear();
  content.shrink_to_fit();

  // The hotpush service names the 4-node file as hot: the serving nodes hold
  // it already; the node in P2P mode, started last, fetches it through its
  // download child.
  pid_t tracker = Spawn({kBin + "/tools/tracker_service/vantor-tracker-service", "--keepalive-interval=1",
                         "--hot=http://127.0.0.1:" + std::to_string(kNginxPort) + "/bench/n4.mp4"},
                        g_dir, g_dir + "/tracker.txt");
  if (!WaitForText(g_dir + "/tracker.txt", "listening on", 1, 10)) {
    fprintf(stderr, "tracker service did not start\n");
    return 1;
  }
  const int kNodes = 4;
  std::vector<pid_t> nodes;
  for (int i = 1; i <= kNodes; ++i) {
    const std::string dir = g_dir + "/node" + std::to_string(i);
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/log").c_str(), 0755);
    std::ofstream(dir + "/user.ini") << "[*]\nguid=BENCHNODE" << i << "\nplatform=500201\nnat=0\nouter_ip=\nuid="
                                     << 6100 + i << "\ntoken=t\nhotpush=0\n";
    for (int k : {1, 2, 4}) {
      if (i > k) continue;
      const std::string keyid = "/bench/n" + std::to_string(k) + ".mp4";
      if (Wait(Spawn({kBin + "/tools/cachetool/vantor-cachetool", dir + "/cache", keyid, g_dir + "/www/bench/movie.mp4"},
                     dir, dir + "/cachetool.txt")) != 0) {
        fprintf(stderr, "cachetool failed: %s\n", ReadAll(dir + "/cachetool.txt").c_str());
        return 1;
      }
    }
    nodes.push_back(Spawn({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=1024", "--nat=0",
                           "--log_level=2", "--log=log", "--upnp_port=" + std::to_string(18000 + i)},
                          dir, dir + "/stdout.txt"));
  }
  std::ofstream(g_dir + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << g_dir << "/nginx.pid;\n"
      << "error_log " << g_dir << "/nginx-error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http { access_log off; sendfile on; client_body_temp_path " << g_dir << "/t-body; proxy_temp_path " << g_dir
      << "/t-proxy; fastcgi_temp_path " << g_dir << "/t-fcgi; uwsgi_temp_path " << g_dir << "/t-uwsgi; scgi_temp_path "
      << g_dir << "/t-scgi;\n  server { listen 127.0.0.1:" << kNginxPort << "; root " << g_dir << "/www; } }\n";
  pid_t nginx = Spawn({"/usr/sbin/nginx", "-e", g_dir + "/nginx-error.log", "-p", g_dir, "-c", g_dir + "/nginx.conf"},
                      g_dir, g_dir + "/nginx.txt");

  printf("waiting for the %d nodes' first keyid report to the tracker (a minute after their login)\n", kNodes);
  fflush(stdout);
  bool ok = WaitForText(g_dir + "/tracker.txt", "recv TRACKER_CMD_REPORT_REQ", kNodes, 120);
  if (!ok) fprintf(stderr, "the nodes did not report: %s\n", ReadAll(g_dir + "/tracker.txt").substr(0, 3000).c_str());

  // HTTP from nginx, the baseline: the same bytes, one TCP connection.
  Figure http;
  if (ok) {
    const double t0 = Now();
    double cpu = 0;
    long rss = 0;
    int rc = Wait(Spawn({"/usr/bin/curl", "-s", "-o", g_dir + "/http.bin",
                         "http://127.0.0.1:" + std::to_string(kNginxPort) + "/bench/movie.mp4"},
                        g_dir, g_dir + "/curl.txt"),
                  &cpu, &rss);
    const double secs = Now() - t0;
    struct stat st;
    http.ok = rc == 0 && stat((g_dir + "/http.bin").c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
    http.mibps = http.xfer_mibps = secs > 0 ? static_cast<double>(mib) / secs : 0;
    http.cpu_per_gib = cpu / gib;
    http.rss_mib = static_cast<double>(rss) / 1024.0;
    unlink((g_dir + "/http.bin").c_str());
  }

  std::vector<std::pair<int, Figure>> rows;
  for (int k : {1, 2, 4}) {
    if (!ok) break;
    const std::string run = g_dir + "/get" + std::to_string(k);
    mkdir(run.c_str(), 0755);
    std::ofstream(run + "/user.ini") << "[*]\nguid=BENCHGET" << k << "\nplatform=500201\nnat=0\nouter_ip=\nuid=0\n";
    double cpu = 0;
    long rss = 0;
    int rc = Wait(Spawn({kBin + "/tools/get/vantor-get", "--nat", "0", "--md5", md5, "-o", "out.bin",
                         "--log", "get.log", "--timeout", "600", "/bench/n" + std::to_string(k) + ".mp4"},
                        run, run + "/out.txt"),
                  &cpu, &rss);
    const std::string out = ReadAll(run + "/out.txt");
    Figure f;
    const double secs = Field(out, "result: complete, [0-9]+ bytes in ([0-9.]+) s");
    const double first = Field(out, "\nfirst-byte: ([0-9.]+) s");
    f.ok = rc == 0 && secs > 0;
    if (!f.ok) fprintf(stderr, "vantor-get from %d node(s) failed (rc %d):\n%s\n", k, rc, out.c_str());
    f.mibps = secs > 0 ? static_cast<double>(mib) / secs : 0;
    f.xfer_mibps = secs > first && first >= 0 ? static_cast<double>(mib) / (secs - first) : 0;
    f.cpu_per_gib = cpu / gib;
    f.rss_mib = static_cast<double>(rss) / 1024.0;
    std::smatch m;
    for (std::string rest = out; std::regex_search(rest, m, std::regex("share=([0-9]+)%")); rest = m.suffix()) {
      f.shares += (f.shares.empty() ? "" : "/") + m[1].str();
    }
    rows.emplace_back(k, f);
    ok = ok && f.ok;
    unlink((run + "/out.bin").c_str());
  }

  // The download child: a node in P2P hotpush mode fetching the same file
  // from the 4 nodes into its cache. Its CPU and peak RSS are read from /proc
  // while it still runs; the time is the one the node logs for the fetch.
  Figure child;
  pid_t p2p_node = -1;
  if (ok) {
    const std::string dir = g_dir + "/p2p";
    mkdir(dir.c_str(), 0755);
    mkdir((dir + "/log").c_str(), 0755);
    std::ofstream(dir + "/user.ini") << "[*]\nguid=BENCHP2P\nplatform=500201\nnat=0\nouter_ip=\nuid=0\n";
    p2p_node = Spawn({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=1024", "--nat=0",
                      "--log_level=1", "--log=log", "--hotpush_mode=2", "--upnp_port=18010"},
                     dir, dir + "/stdout.txt");
    const std::string out = dir + "/stdout.txt";
    const double end = Now() + 300;
    while (Now() < end && ReadAll(out).find("by p2p ok") == std::string::npos &&
           ReadAll(out).find("by p2p failed") == std::string::npos) {
      usleep(100000);
    }
    std::string children = ReadAll("/proc/" + std::to_string(p2p_node) + "/task/" + std::to_string(p2p_node) +
                                   "/children");
    const pid_t kid = static_cast<pid_t>(atoi(children.c_str()));
    const std::string text = ReadAll(out);
    const double ms = Field(text, "download by P2P return, status: 3, elapse: ([0-9]+) ms");
    if (kid > 0 && ms > 0 && text.find("by p2p ok") != std::string::npos) {
      child.ok = true;
      child.mibps = static_cast<double>(mib) / (ms / 1000.0);
      child.cpu_per_gib = CpuSeconds(kid) / gib;
      child.rss_mib = static_cast<double>(StatusKiB(kid, "VmHWM:")) / 1024.0;
    } else {
      fprintf(stderr, "the download child's fetch failed:\n%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
    }
  }

  printf("\nP2P fetch of one %llu MiB file from N nodes on loopback with vantor-get, beside the design bound and\n"
         "curl fetching it from nginx over HTTP (MiB/s of file; 'run' counts from the start of the task, with its\n"
         "tracker query and greetings; 'xfer' from the first byte to the last)\n",
         static_cast<unsigned long long>(mib));
  printf("%-6s %9s %9s %11s %8s %11s %11s %14s %12s %12s\n", "nodes", "run", "xfer", "bound x N", "ratio",
         "nginx HTTP", "xfer/HTTP", "CPU s/GiB", "peak RSS", "node share%");
  for (const auto& r : rows) {
    const Figure& f = r.second;
    const double bound = kBoundBytesPerSec * r.first / 1048576.0;
    printf("%-6d %9.2f %9.2f %11.2f %7.0f%% %11.1f %10.3fx %14.2f %8.1f MiB %12s%s\n", r.first, f.mibps,
           f.xfer_mibps, bound, bound > 0 ? 100.0 * f.xfer_mibps / bound : 0, http.mibps,
           http.mibps > 0 ? f.xfer_mibps / http.mibps : 0, f.cpu_per_gib, f.rss_mib, f.shares.c_str(),
           f.ok ? "" : "  FAILED");
  }
  if (child.ok) {
    printf("%-6s %9.2f %9s %11.2f %7.0f%% %11.1f %10.3fx %14.2f %8.1f MiB  (download child of a node in P2P mode)\n",
           "4", child.mibps, "", kBoundBytesPerSec * 4 / 1048576.0, 100.0 * child.mibps * 1048576.0 / (kBoundBytesPerSec * 4),
           http.mibps, http.mibps > 0 ? child.mibps / http.mibps : 0, child.cpu_per_gib, child.rss_mib);
  } else if (ok) {
    printf("4 (download child): FAILED\n");
  }
  if (http.ok) {
    printf("%-6s %9.2f %9s %11s %8s %11s %11s %14.2f %8.1f MiB\n", "curl", http.mibps, "", "", "", "", "",
           http.cpu_per_gib, http.rss_mib);
  } else {
    printf("curl from nginx: FAILED\n");
  }
  printf("design bound: 128 segments x 1372 bytes per 50 ms round per transport session = %.2f MiB/s, one session "
         "per node\n",
         kBoundBytesPerSec / 1048576.0);
  printf("CPU and peak RSS: the whole downloading process (vantor-get: SDK threads, file writes, MD5 check; the "
         "download child: from its fork on, its\nlogin and STUN included, time as the node logs the fetch; curl: the "
         "client alone)\n");

  if (p2p_node > 0) {
    kill(p2p_node, SIGTERM);
    Wait(p2p_node);
  }
  for (pid_t p : nodes) kill(p, SIGTERM);
  for (pid_t p : nodes) Wait(p);
  kill(tracker, SIGTERM);
  Wait(tracker);
  kill(nginx, SIGTERM);
  Wait(nginx);
  if (getenv("VANTOR_KEEP_BENCH_DIR") == nullptr) {
    std::string cmd = "rm -rf '" + g_dir + "'";
    if (system(cmd.c_str()) != 0) return 1;
  }
  return ok && http.ok && child.ok ? 0 : 1;
}
