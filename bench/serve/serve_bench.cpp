// serve_bench: how fast vantor-server serves 512 KiB ranges to 1, 8 and 64
// peers at once over loopback, what it costs in CPU per GB and how much
// memory it holds, beside
//   - the transport's design bound (window x mss per 50 ms flush round, per
//     session), timed the same way as the measurement: from the first body
//     byte to the last, so a range of k windows takes k-1 rounds;
//   - nginx serving the same file over HTTP on loopback to the same number of
//     clients, measured in the same run.
//   - a raw sender: one process sending 1400-byte datagrams with one sendto
//     each to a receiver on loopback, whose own CPU per GiB is the floor the
//     node's serving cost is held against (the node sends each flush of a
//     session with one sendmmsg);
// and the idle node's cost over a quiet minute beside an idle `sleep` and an
// idle nginx. Runs inside a private network namespace (make bench puts it
// there). VANTOR_IDLE_SECONDS shortens the idle minute.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kBin = VANTOR_BINARY_DIR;
const uint64_t kRange = 512 * 1024;
const uint64_t kFileSize = 8 * 1024 * 1024;
const double kWindowBytes = 128.0 * 1372.0;  // receive window x segment payload
const double kRoundSec = 0.05;
const char* kKeyid = "/bench/movie.mp4";
const int kNodeUid = 4242;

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

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(g_dir.c_str()) != 0) _exit(127);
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

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitForText(const std::string& path, const std::string& text, double seconds) {
  double end = Now() + seconds;
  while (Now() < end) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    usleep(20000);
  }
  return false;
}

struct Figure {
  double mbps = 0;       // MiB/s of body, from the first body byte to the last
  double bound = 0;      // design bound timed the same way
  double cpu_per_gb = 0; // server CPU seconds per GiB served
  bool ok = false;
};

// One round: n peers fetch a 512 KiB range each, at once, from one testpeer
// process (one socket, one uid and session per peer).
Figure RunVantorRound(pid_t server, int n, int rounds) {
  Figure f;
  double cpu0 = CpuSeconds(server);
  double secs = 0;
  uint64_t bytes = 0;
  f.ok = true;
  for (int r = 0; r < rounds; ++r) {
    std::string out = g_dir + "/peer.txt";
    pid_t p = Spawn({kBin + "/tools/testpeer/vantor-testpeer", "--node-uid=" + std::to_string(kNodeUid),
                     "--uid=" + std::to_string(10000 + r * 100), "--peers=" + std::to_string(n), "--keyid=" + std::string(kKeyid),
                     "--range=0-" + std::to_string(kRange - 1), "--timeout=60000"},
                    out);
    int rc = Wait(p);
    std::string text = ReadAll(out);
    if (rc != 0) {
      fprintf(stderr, "testpeer failed (rc %d):\n%s\n", rc, text.substr(0, 2000).c_str());
      f.ok = false;
      return f;
    }
    // Aggregate from the first body byte of any peer to the last of all.
    std::smatch m;
    double round_mbps = 0;
    if (n > 1 && std::regex_search(text, m, std::regex("total: (\\d+) bytes, ([0-9.]+) MB/s"))) {
      round_mbps = std::stod(m[2]);
    } else if (std::regex_search(text, m, std::regex("throughput: ([0-9.]+) MB/s"))) {
      round_mbps = std::stod(m[1]);
    }
    uint64_t round_bytes = kRange * static_cast<uint64_t>(n);
    if (round_mbps > 0) secs += static_cast<double>(round_bytes) / 1048576.0 / round_mbps;
    bytes += round_bytes;
  }
  double cpu = CpuSeconds(server) - cpu0;
  f.mbps = secs > 0 ? static_cast<double>(bytes) / 1048576.0 / secs : 0;
  // The first window arrives at the first body byte; each further window
  // needs one more 50 ms round.
  double header = 200;
  double windows = std::ceil((static_cast<double>(kRange) + header) / kWindowBytes);
  f.bound = static_cast<double>(kRange) * n / 1048576.0 / ((windows - 1) * kRoundSec);
  f.cpu_per_gb = cpu / (static_cast<double>(bytes) / 1073741824.0);
  return f;
}

// The sending process alone of a raw loop: a child sends `bytes` in 1400-byte
// datagrams, one sendto each, to a receiver thread here that drains them;
// the child's own CPU per GiB sent comes back through a pipe.
double RawSendtoCpuPerGiB(uint64_t bytes) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int big = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  if (bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 0;
  socklen_t len = sizeof(addr);
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[2048];
    timeval tv{0, 100000};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!stop) recv(rx, buf, sizeof(buf), 0);
  });
  int fds[2];
  if (pipe(fds) != 0) return 0;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    char dgram[1400];
    memset(dgram, 0x5a, sizeof(dgram));
    uint64_t sent = 0;
    while (sent < bytes) {
      if (sendto(tx, dgram, sizeof(dgram), 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) > 0) {
        sent += sizeof(dgram);
      } else {
        usleep(100);  // receive queue full: let the drain catch up
      }
    }
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    double per_gib = cpu / (static_cast<double>(sent) / 1073741824.0);
    ssize_t w = write(fds[1], &per_gib, sizeof(per_gib));
    _exit(w == sizeof(per_gib) ? 0 : 1);
  }
  close(fds[1]);
  double per_gib = 0;
  ssize_t r = read(fds[0], &per_gib, sizeof(per_gib));
  close(fds[0]);
  Wait(child);
  stop = true;
  drain.join();
  close(rx);
  return r == sizeof(per_gib) ? per_gib : 0;
}

struct Idle {
  double cpu_pct = 0;  // of one core over the window
  long rss_kib = 0;
};

// CPU and resident memory of idle processes over the same window.
std::vector<Idle> MeasureIdle(const std::vector<pid_t>& pids, double seconds) {
  std::vector<double> cpu0;
  for (pid_t p : pids) cpu0.push_back(CpuSeconds(p));
  double t0 = Now();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  double wall = Now() - t0;
  std::vector<Idle> out;
  for (size_t i = 0; i < pids.size(); ++i) {
    Idle idle;
    idle.cpu_pct = 100.0 * (CpuSeconds(pids[i]) - cpu0[i]) / wall;
    idle.rss_kib = StatusKiB(pids[i], "VmRSS:");
    out.push_back(idle);
  }
  return out;
}

struct CurlJob {
  std::string url;
  uint64_t got = 0;
};

size_t CurlSink(char*, size_t size, size_t nmemb, void* user) {
  static_cast<CurlJob*>(user)->got += size * nmemb;
  return size * nmemb;
}

Figure RunNginxRound(pid_t nginx, int n, int rounds, int port) {
  Figure f;
  f.ok = true;
  double cpu0 = CpuSeconds(nginx);
  double secs = 0;
  uint64_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<CurlJob> jobs(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    double t0 = Now();
    for (auto& job : jobs) {
      job.url = "http://127.0.0.1:" + std::to_string(port) + "/movie.bin";
      threads.emplace_back([&job] {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, job.url.c_str());
        curl_easy_setopt(c, CURLOPT_RANGE, ("0-" + std::to_string(kRange - 1)).c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, CurlSink);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &job);
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
        curl_easy_perform(c);
        curl_easy_cleanup(c);
      });
    }
    for (auto& t : threads) t.join();
    secs += Now() - t0;
    for (auto& job : jobs) {
      if (job.got != kRange) f.ok = false;
      bytes += job.got;
    }
  }
  double cpu = CpuSeconds(nginx) - cpu0;
  f.mbps = secs > 0 ? static_cast<double>(bytes) / 1048576.0 / secs : 0;
  f.cpu_per_gb = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1073741824.0) : 0;
  return f;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/vantor-serve-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  chmod(g_dir.c_str(), 0755);
  mkdir((g_dir + "/log").c_str(), 0755);
  mkdir((g_dir + "/www").c_str(), 0755);

  // The same bytes for both servers.
  {
    std::mt19937 gen(7);
    std::string data(kFileSize, '\0');
    for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
    std::ofstream(g_dir + "/www/movie.bin", std::ios::binary) << data;
    std::ofstream(g_dir + "/user.ini") << "[*]\nguid=BENCH\nplatform=500201\nnat=0\nouter_ip=\nuid=" << kNodeUid
                                       << "\ntoken=t\nhotpush=0\n";
  }
  if (Wait(Spawn({kBin + "/tools/cachetool/vantor-cachetool", g_dir + "/cache", kKeyid, g_dir + "/www/movie.bin"},
                 g_dir + "/cachetool.txt")) != 0) {
    fprintf(stderr, "cachetool failed: %s\n", ReadAll(g_dir + "/cachetool.txt").c_str());
    return 1;
  }

  pid_t server = Spawn({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=64", "--nat=0",
                        "--log_level=2", "--log=log"},
                       g_dir + "/server.txt");
  if (!WaitForText(g_dir + "/server.txt", "vantor-server is running", 10)) {
    fprintf(stderr, "server did not start\n");
    return 1;
  }
  usleep(500000);  // cache loaded, upload service running

  const int port = 18080;
  std::ofstream(g_dir + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; user root; pid " << g_dir << "/nginx.pid;\n"
      << "error_log " << g_dir << "/nginx-error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; sendfile on; server { listen 127.0.0.1:" << port << "; root " << g_dir
      << "/www; } }\n";
  pid_t nginx = Spawn({"/usr/sbin/nginx", "-p", g_dir, "-c", g_dir + "/nginx.conf"}, g_dir + "/nginx.txt");
  usleep(500000);

  // Idle first: the node with its cache loaded and no peer, beside an idle
  // sleep process and an idle nginx, over the same window.
  {
    double seconds = 60;
    if (const char* s = getenv("VANTOR_IDLE_SECONDS")) seconds = atof(s);
    pid_t sleeper = Spawn({"/bin/sleep", "3600"}, g_dir + "/sleep.txt");
    usleep(200000);
    std::vector<Idle> idle = MeasureIdle({server, sleeper, nginx}, seconds);
    kill(sleeper, SIGTERM);
    Wait(sleeper);
    printf("idle for %.0f s (cache loaded, no peer)   CPU %% of one core   RSS MiB   (target: node <= 0.2 %%, <= 10 MiB)\n",
           seconds);
    const char* names[] = {"vantor-server", "sleep (baseline)", "nginx idle (reference)"};
    for (size_t i = 0; i < idle.size(); ++i)
      printf("  %-24s %18.3f %9.1f\n", names[i], idle[i].cpu_pct, static_cast<double>(idle[i].rss_kib) / 1024.0);
    printf("\n");
    fflush(stdout);
  }

  curl_global_init(CURL_GLOBAL_ALL);
  printf("serving 512 KiB ranges to N peers at once over loopback (MiB/s of body)\n");
  printf("%-6s %12s %12s %8s %14s %12s %8s %16s %16s %8s\n", "peers", "vantor", "design", "ratio", "nginx HTTP",
         "vantor/nginx", "", "vantor CPU s/GiB", "nginx CPU s/GiB", "ratio");
  bool all_ok = true;
  struct Plan {
    int peers, rounds;
  } plans[] = {{1, 24}, {4, 12}, {8, 6}, {64, 2}};
  double node4_cpu = 0;
  for (const auto& plan : plans) {
    Figure v = RunVantorRound(server, plan.peers, plan.rounds);
    // nginx needs many more bytes before its CPU time shows in clock ticks.
    Figure h = RunNginxRound(nginx, plan.peers, plan.rounds * 16, port);
    all_ok = all_ok && v.ok && h.ok;
    if (plan.peers == 4) node4_cpu = v.cpu_per_gb;
    printf("%-6d %12.2f %12.2f %7.0f%% %14.2f %11.2fx %8s %16.2f %16.2f %7.1fx\n", plan.peers, v.mbps, v.bound,
           v.bound > 0 ? 100.0 * v.mbps / v.bound : 0, h.mbps, h.mbps > 0 ? v.mbps / h.mbps : 0, "",
           v.cpu_per_gb, h.cpu_per_gb, h.cpu_per_gb > 0 ? v.cpu_per_gb / h.cpu_per_gb : 0);
    fflush(stdout);
  }
  double raw = RawSendtoCpuPerGiB(2ull << 30);
  printf("\nCPU s/GiB sent          figure   raw sendto sender alone   ratio   (target <= 1.0)\n");
  printf("vantor, 4 peers      %9.2f %25.2f %7.2f\n", node4_cpu, raw, raw > 0 ? node4_cpu / raw : 0);
  printf("(node: whole process per GiB of body; raw: the sending process alone per GiB of 1400-byte datagrams)\n");
  printf("vantor-server peak RSS: %.1f MiB (VmHWM), now %.1f MiB\n", StatusKiB(server, "VmHWM:") / 1024.0,
         StatusKiB(server, "VmRSS:") / 1024.0);
  printf("design bound: 128 segments x 1372 bytes per 50 ms round per session; a range of k windows takes k-1 "
         "rounds from its first body byte\n");

  kill(server, SIGTERM);
  Wait(server);
  kill(nginx, SIGTERM);
  Wait(nginx);
  curl_global_cleanup();
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) return 1;
  return all_ok ? 0 : 1;
}
