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
// The nodes report their keyids 2 s after their login (the test setting
// VANTOR_TEST_REPORT_INTERVAL_MS; a minute by default), so the run starts
// with that short wait. Node i holds the file under "/bench/nK.mp4" for
// every K >= i of 1, 2, 4: asking for /bench/nK.mp4 finds exactly K nodes.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_table.h"
#include "nginx_baseline.h"
#include "scratch_dir.h"

namespace {

using vantor::bench::BenchProcess;
using vantor::bench::BenchTable;
using vantor::bench::KiBToMiB;

const std::string kBin = VANTOR_BINARY_DIR;
const double kBoundBytesPerSec = 128.0 * 1372.0 / 0.05;  // per transport session
const uint16_t kNginxPort = 18480;

double Field(const std::string& out, const std::string& re) {
  std::smatch m;
  return std::regex_search(out, m, std::regex(re)) ? atof(m[1].str().c_str()) : -1;
}

// The MD5 of a file as md5sum prints it; "" when it fails.
std::string Md5sumOf(const std::string& path, const std::string& dir) {
  BenchProcess md5sum;
  if (!md5sum.Run({"md5sum", path}, dir, dir + "/md5sum.txt")) return "";
  const std::string out = md5sum.Output();
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

struct Figure {
  bool ok = false;
  double mibps = 0;       // bytes over the whole run of the process
  double xfer_mibps = 0;  // bytes from the first byte to the last
  double cpu_per_gib = 0;
  double rss_mib = 0;
  double nodes_cpu = 0;  // the serving nodes' CPU over the run, in cores (2 on this machine)
  std::string shares;
};

// CPU seconds used so far by the serving nodes together.
// The text of the SDK log files in dir (the download child's).
std::string SdkLogs(const std::string& dir) {
  BenchProcess cat;
  if (!cat.Run({"/bin/sh", "-c", "cat " + dir + "/vantor-sdk_*.log"}, dir, dir + "/../sdk-logs.txt")) return "";
  return cat.Output();
}

double NodesCpuSeconds(const std::vector<BenchProcess>& nodes) {
  double sum = 0;
  for (const auto& node : nodes) sum += vantor::bench::ProcCpuSeconds(node.pid());
  return sum;
}

}  // namespace

int main() {
  const uint64_t mib = vantor::bench::EnvNumber("VANTOR_GET_MIB", 64);
  const uint64_t size = mib << 20;
  const double gib = static_cast<double>(size) / 1073741824.0;

  vantor::bench::ScratchDir scratch("vantor-get-bench-");
  if (!scratch.ok()) return 1;
  const std::string g_dir = scratch.path();
  scratch.Make("www/bench");
  {
    std::string content(size, '\0');
    std::mt19937 gen(17);
    for (auto& c : content) c = static_cast<char>(gen() & 0xFF);
    std::ofstream(g_dir + "/www/bench/movie.mp4", std::ios::binary) << content;
  }
  const std::string md5 = Md5sumOf(g_dir + "/www/bench/movie.mp4", g_dir);
  if (md5.empty()) {
    fprintf(stderr, "md5sum failed\n");
    return 1;
  }

  // The hotpush service names the 4-node file as hot: the serving nodes hold
  // it already; the node in P2P mode, started last, fetches it through its
  // download child.
  BenchProcess tracker;
  tracker.Start({kBin + "/tools/tracker_service/vantor-tracker-service", "--keepalive-interval=1",
                 "--hot=http://127.0.0.1:" + std::to_string(kNginxPort) + "/bench/n4.mp4"},
                g_dir, g_dir + "/tracker.txt");
  if (!tracker.WaitForOutput("listening on", 10)) {
    fprintf(stderr, "tracker service did not start\n");
    return 1;
  }
  const int kNodes = 4;
  std::vector<BenchProcess> nodes(kNodes);
  for (int i = 1; i <= kNodes; ++i) {
    const std::string dir = scratch.Make("node" + std::to_string(i));
    scratch.Make("node" + std::to_string(i) + "/log");
    std::ofstream(dir + "/user.ini") << "[*]\nguid=BENCHNODE" << i << "\nplatform=500201\nnat=0\nouter_ip=\nuid="
                                     << 6100 + i << "\ntoken=t\nhotpush=0\n";
    for (int k : {1, 2, 4}) {
      if (i > k) continue;
      const std::string keyid = "/bench/n" + std::to_string(k) + ".mp4";
      if (!BenchProcess().Run({kBin + "/tools/cachetool/vantor-cachetool", dir + "/cache", keyid,
                               g_dir + "/www/bench/movie.mp4"},
                              dir, dir + "/cachetool.txt"))
        return 1;
    }
    nodes[i - 1].Start({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=1024", "--nat=0",
                        "--log_level=2", "--log=log", "--upnp_port=" + std::to_string(18000 + i)},
                       dir, dir + "/stdout.txt", {"VANTOR_TEST_REPORT_INTERVAL_MS=2000"});
  }
  vantor::bench::NginxBaseline nginx;
  const std::string why = nginx.Start(g_dir, g_dir + "/www", kNginxPort);
  if (!why.empty()) {
    fprintf(stderr, "nginx: %s\n", why.c_str());
    return 1;
  }

  printf("waiting for the %d nodes' first keyid report to the tracker (2 s after their login)\n", kNodes);
  fflush(stdout);
  bool ok = tracker.WaitForOutput("recv TRACKER_CMD_REPORT_REQ", 120, kNodes);
  if (!ok) fprintf(stderr, "the nodes did not report: %s\n", tracker.Output().substr(0, 3000).c_str());

  // HTTP from nginx, the baseline: the same bytes, one TCP connection.
  Figure http;
  if (ok) {
    BenchProcess curl;
    curl.Start({"/usr/bin/curl", "-s", "-o", g_dir + "/http.bin", nginx.Url("/bench/movie.mp4")}, g_dir,
               g_dir + "/curl.txt");
    const int rc = curl.Wait();
    const double secs = vantor::bench::SteadySeconds() - curl.started_at();
    struct stat st;
    http.ok = rc == 0 && stat((g_dir + "/http.bin").c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
    http.mibps = http.xfer_mibps = secs > 0 ? static_cast<double>(mib) / secs : 0;
    http.cpu_per_gib = curl.usage().cpu_s / gib;
    http.rss_mib = KiBToMiB(curl.usage().peak_rss_kib);
    unlink((g_dir + "/http.bin").c_str());
  }

  std::vector<std::pair<int, Figure>> rows;
  for (int k : {1, 2, 4}) {
    if (!ok) break;
    const std::string run = scratch.Make("get" + std::to_string(k));
    std::ofstream(run + "/user.ini") << "[*]\nguid=BENCHGET" << k << "\nplatform=500201\nnat=0\nouter_ip=\nuid=0\n";
    const double cpu0 = NodesCpuSeconds(nodes);
    BenchProcess get;
    get.Start({kBin + "/tools/get/vantor-get", "--nat", "0", "--md5", md5, "-o", "out.bin", "--log", "get.log",
               "--timeout", "600", "/bench/n" + std::to_string(k) + ".mp4"},
              run, run + "/out.txt");
    const int rc = get.Wait();
    const double wall = vantor::bench::SteadySeconds() - get.started_at();
    const std::string out = get.Output();
    Figure f;
    f.nodes_cpu = wall > 0 ? (NodesCpuSeconds(nodes) - cpu0) / wall : 0;
    const double secs = Field(out, "result: complete, [0-9]+ bytes in ([0-9.]+) s");
    const double first = Field(out, "\nfirst-byte: ([0-9.]+) s");
    f.ok = rc == 0 && secs > 0;
    if (!f.ok) fprintf(stderr, "vantor-get from %d node(s) failed (rc %d):\n%s\n", k, rc, out.c_str());
    f.mibps = secs > 0 ? static_cast<double>(mib) / secs : 0;
    f.xfer_mibps = secs > first && first >= 0 ? static_cast<double>(mib) / (secs - first) : 0;
    f.cpu_per_gib = get.usage().cpu_s / gib;
    f.rss_mib = KiBToMiB(get.usage().peak_rss_kib);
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
  BenchProcess p2p_node;
  double child_cpu0 = 0;
  double child_t0 = 0;
  if (ok) {
    child_cpu0 = NodesCpuSeconds(nodes);
    child_t0 = vantor::bench::SteadySeconds();
    const std::string dir = scratch.Make("p2p");
    scratch.Make("p2p/log");
    std::ofstream(dir + "/user.ini") << "[*]\nguid=BENCHP2P\nplatform=500201\nnat=0\nouter_ip=\nuid=0\n";
    p2p_node.Start({kBin + "/src/server/vantor-server", "--path=cache", "--storage_total=1024", "--nat=0",
                    "--log_level=1", "--log=log", "--hotpush_mode=2", "--upnp_port=18010"},
                   dir, dir + "/stdout.txt");
    const double end = vantor::bench::SteadySeconds() + 300;
    while (vantor::bench::SteadySeconds() < end && p2p_node.Output().find("by p2p ok") == std::string::npos &&
           p2p_node.Output().find("by p2p failed") == std::string::npos) {
      usleep(100000);
    }
    const pid_t kid = vantor::bench::FirstChildOf(p2p_node.pid());
    const std::string text = p2p_node.Output();
    const double ms = Field(text, "download by P2P return, status: 3, elapse: ([0-9]+) ms");
    if (kid > 0 && ms > 0 && text.find("by p2p ok") != std::string::npos) {
      child.ok = true;
      child.nodes_cpu = (NodesCpuSeconds(nodes) - child_cpu0) / (vantor::bench::SteadySeconds() - child_t0);
      child.mibps = static_cast<double>(mib) / (ms / 1000.0);
      // From the first byte to the last, as the task logs them.
      const std::string sdk = SdkLogs(dir + "/log");
      const double first_ms = Field(sdk, "first byte after ([0-9]+) ms");
      const double done_ms = Field(sdk, "download complete, total_recvd_: [0-9]+, bytes_to_recv_: [0-9]+, elapse: ([0-9]+) ms");
      if (first_ms >= 0 && done_ms > first_ms) {
        child.xfer_mibps = static_cast<double>(mib) / ((done_ms - first_ms) / 1000.0);
      }
      child.cpu_per_gib = vantor::bench::ProcCpuSeconds(kid) / gib;
      child.rss_mib = KiBToMiB(vantor::bench::ProcStatusKiB(kid, "VmHWM:"));
    } else {
      fprintf(stderr, "the download child's fetch failed:\n%s\n", text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
    }
  }

  printf("\nP2P fetch of one %llu MiB file from N nodes on loopback with vantor-get, beside the design bound and\n"
         "curl fetching it from nginx over HTTP (MiB/s of file; 'run' counts from the start of the task, with its\n"
         "tracker query and greetings; 'xfer' from the first byte to the last)\n",
         static_cast<unsigned long long>(mib));
  BenchTable table("nodes", 6, {BenchTable::FigureColumn("run", 2), BenchTable::FigureColumn("xfer", 2),
      BenchTable::FigureColumn("bound x N", 2), BenchTable::PercentColumn("of bound"),
      BenchTable::FigureColumn("nginx HTTP", 1), BenchTable::RatioColumn("xfer/HTTP", 3),
      BenchTable::FigureColumn("CPU s/GiB", 2), BenchTable::MiBColumn("peak RSS"),
      BenchTable::FigureColumn("nodes CPU", 2), BenchTable::TextColumn("node share%")});
  table.PrintHeader();
  const double http_mibps = http.ok ? http.mibps : -1;
  for (const auto& r : rows) {
    const Figure& f = r.second;
    const double bound = kBoundBytesPerSec * r.first / 1048576.0;
    table.PrintRow(std::to_string(r.first),
                   {BenchTable::Value(f.mibps), BenchTable::Value(f.xfer_mibps), BenchTable::Value(bound),
                    BenchTable::Ratio(f.xfer_mibps, bound), BenchTable::Value(http_mibps),
                    BenchTable::Ratio(f.xfer_mibps, http_mibps), BenchTable::Value(f.cpu_per_gib),
                    BenchTable::Value(f.rss_mib), BenchTable::Value(f.nodes_cpu), BenchTable::Text(f.shares)},
                   "", !f.ok);
  }
  if (child.ok) {
    const double bound = kBoundBytesPerSec * 4 / 1048576.0;
    table.PrintRow("4", {BenchTable::Value(child.mibps), BenchTable::Value(child.xfer_mibps), BenchTable::Value(bound),
                         BenchTable::Ratio(child.xfer_mibps, bound), BenchTable::Value(http_mibps),
                         BenchTable::Ratio(child.xfer_mibps, http_mibps), BenchTable::Value(child.cpu_per_gib),
                         BenchTable::Value(child.rss_mib), BenchTable::Value(child.nodes_cpu)},
                   "(download child of a node in P2P mode)");
  } else if (ok) {
    table.PrintRow("4", {}, "(download child of a node in P2P mode)", true);
  }
  table.PrintRow("curl", {BenchTable::Value(http.mibps), BenchTable::Blank(), BenchTable::Blank(), BenchTable::Blank(),
                          BenchTable::Blank(), BenchTable::Blank(), BenchTable::Value(http.cpu_per_gib),
                          BenchTable::Value(http.rss_mib)},
                 "(from nginx over HTTP: the baseline)", !http.ok);
  printf("design bound: 128 segments x 1372 bytes per 50 ms round per transport session = %.2f MiB/s, one session "
         "per node\n(the downloader asks a node for its next range on a second session while the current one has its "
         "last 384 KiB to go,\nso for a while two sessions run at once and a node can give more than one session's "
         "bound)\n",
         kBoundBytesPerSec / 1048576.0);
  printf("nodes CPU: the serving nodes' CPU time over the row's wall time, in cores (this machine has %ld)\n",
         sysconf(_SC_NPROCESSORS_ONLN));
  printf("CPU and peak RSS: the whole downloading process (vantor-get: SDK threads, file writes, MD5 check; the "
         "download child: from its fork on, its\nlogin and STUN included; its 'run' is the fetch as the node logs it, which polls it once a second, its 'xfer' as its task logs it; curl: the "
         "client alone)\n");

  p2p_node.Stop();
  for (auto& node : nodes) node.Terminate();
  for (auto& node : nodes) node.Stop();
  tracker.Stop();
  nginx.Stop();
  return ok && http.ok && child.ok ? 0 : 1;
}
