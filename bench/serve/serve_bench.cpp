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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "bench_table.h"
#include "nginx_baseline.h"
#include "scratch_dir.h"

namespace {

using vantor::bench::BenchProcess;
using vantor::bench::BenchTable;
using vantor::bench::KiBToMiB;
using vantor::bench::SteadySeconds;

const std::string kBin = VANTOR_BINARY_DIR;
const uint64_t kRange = 512 * 1024;
const uint64_t kFileSize = 8 * 1024 * 1024;
const double kWindowBytes = 128.0 * 1372.0;  // receive window x segment payload
const double kRoundSec = 0.05;
const char* kKeyid = "/bench/movie.mp4";
const int kNodeUid = 4242;
const uint16_t kNginxPort = 18080;

std::string g_dir;

struct Figure {
  double mbps = 0;       // MiB/s of body, from the first body byte to the last
  double bound = 0;      // design bound timed the same way
  double cpu_per_gb = 0; // server CPU seconds per GiB served
  bool ok = false;
};

// One round: n peers fetch a 512 KiB range each, at once, from one testpeer
// process (one socket, one uid and session per peer).
Figure RunVantorRound(const BenchProcess& server, int n, int rounds) {
  Figure f;
  double cpu0 = server.CpuSeconds();
  double secs = 0;
  uint64_t bytes = 0;
  f.ok = true;
  for (int r = 0; r < rounds; ++r) {
    BenchProcess peer;
    peer.Start({kBin + "/tools/testpeer/vantor-testpeer", "--node-uid=" + std::to_string(kNodeUid),
                "--uid=" + std::to_string(10000 + r * 100), "--peers=" + std::to_string(n),
                "--keyid=" + std::string(kKeyid), "--range=0-" + std::to_string(kRange - 1), "--timeout=60000"},
               g_dir, g_dir + "/peer.txt");
    int rc = peer.Wait();
    std::string text = peer.Output();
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
  double cpu = server.CpuSeconds() - cpu0;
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
// the child's own CPU per GiB sent, from its usage at its end.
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
  BenchProcess sender;
  sender.StartFunction([&] {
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
    return 0;
  });
  const bool ok = sender.Wait() == 0;
  stop = true;
  drain.join();
  close(rx);
  return ok ? sender.usage().cpu_s / (static_cast<double>(bytes) / 1073741824.0) : 0;
}

struct Idle {
  double cpu_pct = 0;  // of one core over the window
  long rss_kib = 0;
};

// CPU and resident memory of idle processes over the same window.
std::vector<Idle> MeasureIdle(const std::vector<const BenchProcess*>& procs, double seconds) {
  std::vector<double> cpu0;
  for (const BenchProcess* p : procs) cpu0.push_back(p->CpuSeconds());
  double t0 = SteadySeconds();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  double wall = SteadySeconds() - t0;
  std::vector<Idle> out;
  for (size_t i = 0; i < procs.size(); ++i) {
    Idle idle;
    idle.cpu_pct = 100.0 * (procs[i]->CpuSeconds() - cpu0[i]) / wall;
    idle.rss_kib = procs[i]->StatusKiB("VmRSS:");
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

Figure RunNginxRound(vantor::bench::NginxBaseline& nginx, int n, int rounds) {
  Figure f;
  f.ok = true;
  double cpu0 = nginx.process().CpuSeconds();
  double secs = 0;
  uint64_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<CurlJob> jobs(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    double t0 = SteadySeconds();
    for (auto& job : jobs) {
      job.url = nginx.Url("/movie.bin");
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
    secs += SteadySeconds() - t0;
    for (auto& job : jobs) {
      if (job.got != kRange) f.ok = false;
      bytes += job.got;
    }
  }
  double cpu = nginx.process().CpuSeconds() - cpu0;
  f.mbps = secs > 0 ? static_cast<double>(bytes) / 1048576.0 / secs : 0;
  f.cpu_per_gb = bytes > 0 ? cpu / (static_cast<double>(bytes) / 1073741824.0) : 0;
  return f;
}

}  // namespace

int main() {
  vantor::bench::ScratchDir scratch("vantor-serve-bench-");
  if (!scratch.ok()) return 1;
  g_dir = scratch.path();
  scratch.Make("log");
  scratch.Make("www");

  // The same bytes for both servers.
  {
    std::mt19937 gen(7);
    std::string data(kFileSize, '\0');
    for (auto& c : data) c = static_cast<char>(gen() & 0xFF);
    std::ofstream(g_dir + "/www/movie.bin", std::ios::binary) << data;
    std::ofstream(g_dir + "/user.ini") << "[*]\nguid=BENCH\nplatform=500201\nnat=0\nouter_ip=\nuid=" << kNodeUid
                                       << "\ntoken=t\nhotpush=0\n";
  }
  if (!BenchProcess().Run({kBin + "/tools/cachetool/vantor-cachetool", g_dir + "/cache", kKeyid,
                           g_dir + "/www/movie.bin"},
                          g_dir, g_dir + "/cachetool.txt"))
    return 1;

  BenchProcess server;
  server.Start({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=64", "--nat=0", "--log_level=2",
                "--log=log"},
               g_dir, g_dir + "/server.txt");
  if (!server.WaitForOutput("vantor-server is running", 10)) {
    fprintf(stderr, "server did not start\n");
    return 1;
  }
  usleep(500000);  // cache loaded, upload service running

  vantor::bench::NginxBaseline nginx;
  const std::string why = nginx.Start(g_dir, g_dir + "/www", kNginxPort);
  if (!why.empty()) {
    fprintf(stderr, "nginx: %s\n", why.c_str());
    return 1;
  }

  // Idle first: the node with its cache loaded and no peer, beside an idle
  // sleep process and an idle nginx, over the same window.
  {
    const double seconds = static_cast<double>(vantor::bench::EnvNumber("VANTOR_IDLE_SECONDS", 60));
    BenchProcess sleeper;
    sleeper.Start({"/bin/sleep", "3600"}, g_dir, "");
    usleep(200000);
    std::vector<Idle> idle = MeasureIdle({&server, &sleeper, &nginx.process()}, seconds);
    sleeper.Stop();
    printf("idle for %.0f s (cache loaded, no peer); target: node <= 0.2 %% of one core, <= 10 MiB\n", seconds);
    BenchTable table("", 24, {BenchTable::FigureColumn("CPU % of one core", 3), BenchTable::MiBColumn("RSS")});
    table.PrintHeader();
    const char* names[] = {"vantor-server", "sleep (baseline)", "nginx idle (reference)"};
    for (size_t i = 0; i < idle.size(); ++i)
      table.PrintRow(names[i], {BenchTable::Value(idle[i].cpu_pct), BenchTable::Value(KiBToMiB(idle[i].rss_kib))});
    printf("\n");
  }

  curl_global_init(CURL_GLOBAL_ALL);
  printf("serving 512 KiB ranges to N peers at once over loopback (MiB/s of body)\n");
  BenchTable table("peers", 6, {BenchTable::FigureColumn("vantor", 2), BenchTable::FigureColumn("design", 2),
      BenchTable::PercentColumn("of design"), BenchTable::FigureColumn("nginx HTTP", 2),
      BenchTable::RatioColumn("vantor/nginx", 2), BenchTable::FigureColumn("vantor CPU s/GiB", 2),
      BenchTable::FigureColumn("nginx CPU s/GiB", 2), BenchTable::RatioColumn("CPU ratio", 1)});
  table.PrintHeader();
  bool all_ok = true;
  struct Plan {
    int peers, rounds;
  } plans[] = {{1, 24}, {4, 12}, {8, 6}, {64, 2}};
  double node4_cpu = 0;
  for (const auto& plan : plans) {
    Figure v = RunVantorRound(server, plan.peers, plan.rounds);
    // nginx needs many more bytes before its CPU time shows in clock ticks.
    Figure h = RunNginxRound(nginx, plan.peers, plan.rounds * 16);
    all_ok = all_ok && v.ok && h.ok;
    if (plan.peers == 4) node4_cpu = v.cpu_per_gb;
    table.PrintRow(std::to_string(plan.peers),
                   {BenchTable::Value(v.mbps), BenchTable::Value(v.bound), BenchTable::Ratio(v.mbps, v.bound),
                    BenchTable::Value(h.mbps), BenchTable::Ratio(v.mbps, h.mbps), BenchTable::Value(v.cpu_per_gb),
                    BenchTable::Value(h.cpu_per_gb), BenchTable::Ratio(v.cpu_per_gb, h.cpu_per_gb)},
                   "", !(v.ok && h.ok));
  }
  double raw = RawSendtoCpuPerGiB(2ull << 30);
  printf("\nCPU s/GiB sent (target: ratio <= 1.0)\n");
  BenchTable cpu_table("", 20, {BenchTable::FigureColumn("vantor", 2),
      BenchTable::FigureColumn("raw sendto sender alone", 2), BenchTable::RatioColumn("ratio", 2)});
  cpu_table.PrintHeader();
  cpu_table.PrintRow("vantor, 4 peers",
                     {BenchTable::Value(node4_cpu), BenchTable::Value(raw), BenchTable::Ratio(node4_cpu, raw)});
  printf("(node: whole process per GiB of body; raw: the sending process alone per GiB of 1400-byte datagrams)\n");
  printf("vantor-server peak RSS: %.1f MiB (VmHWM), now %.1f MiB\n", KiBToMiB(server.StatusKiB("VmHWM:")),
         KiBToMiB(server.StatusKiB("VmRSS:")));
  printf("design bound: 128 segments x 1372 bytes per 50 ms round per session; a range of k windows takes k-1 "
         "rounds from its first body byte\n");

  server.Stop();
  nginx.Stop();
  curl_global_cleanup();
  return all_ok ? 0 : 1;
}
