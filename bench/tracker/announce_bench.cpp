// announce_bench: what announcing a large cache to the tracker costs. A cache
// of 100,000 small files is generated once; then two child processes each
// start from nothing:
//   - "load": the cache store loads the directory (the baseline: what the
//     node pays for the cache whether or not it announces it);
//   - "announce": the same load, then the store's full report handed to the
//     tracker session, which logs in to a tracker played by this program on
//     loopback and sends every keyid in batches of 1024.
// The session's clock is moved by hand from one due task to the next, so the
// 60 s before the first report and the 1 s between batches cost nothing and
// the time measured is the work itself. Each child prints its wall time; its
// CPU time and peak resident memory are taken when it ends. The difference in
// peak memory is what announcing adds, which must stay below 32 MiB for
// 100,000 keyids. Runs inside a private network
// namespace (make bench puts it there). VANTOR_ANNOUNCE_FILES changes the count.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bench_cache.h"
#include "bench_process.h"
#include "bench_table.h"
#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "hotpush/hotpush_manager.h"
#include "log/logger.h"
#include "network/tcp_layer.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/tracker.pb.h"
#include "scratch_dir.h"
#include "tracker/tracker_server.h"

namespace {

namespace pt = vantor::proto::tracker;
using vantor::bench::BenchProcess;
using vantor::bench::BenchTable;
using vantor::bench::SteadySeconds;
using vantor::hotpush::HotpushManager;
using vantor::tracker::TrackerServer;

const double kBoundMiB = 32.0;

// The tracker's end: accepts one connection, answers the login, counts the
// keyids of the report requests.
class Sink {
 public:
  explicit Sink(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_port = htons(port);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(fd_, 1);
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    if (conn_ >= 0) close(conn_);
  }
  uint16_t port() const { return port_; }
  long keyids() const { return keyids_; }
  int reports() const { return reports_; }

 private:
  void Run() {
    conn_ = accept(fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string buf;
    char chunk[65536];
    while (!stop_) {
      ssize_t n = recv(conn_, chunk, sizeof(chunk), 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      size_t off = 0;
      for (;;) {
        size_t h = 0, p = 0, t = 0;
        int cmd = vantor::proto::Unpack(buf.data() + off, buf.size() - off, &h, &p, &t);
        if (cmd < 0) break;
        if (cmd == pt::TRACKER_CMD_LOGIN_REQ) {
          pt::LoginResponse rsp;
          vantor::proto::BuildRspHeader(rsp.mutable_header(), pt::TRACKER_CMD_LOGIN_RSP, 1, 0);
          rsp.set_uid(4242);
          rsp.set_token("bench-token-0000");
          std::string frame;
          vantor::proto::Pack(pt::TRACKER_CMD_LOGIN_RSP, &rsp, &frame);
          (void)!send(conn_, frame.data(), frame.size(), MSG_NOSIGNAL);
        } else if (cmd == pt::TRACKER_CMD_REPORT_REQ) {
          pt::ReportRequest req;
          if (req.ParseFromArray(buf.data() + off + h, static_cast<int>(p))) {
            keyids_ += req.increased_keyid_list_size();
            ++reports_;
          }
        }
        off += h + p + t;
      }
      buf.erase(0, off);
    }
  }

  int fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> keyids_{0};
  std::atomic<int> reports_{0};
};

base::time::tick_t g_now = 1000000;
base::time::tick_t Clock() { return g_now; }

// One measured run in this (child) process, in the scratch folder (the
// session keeps its login in ./user.ini); prints "seconds keyids reports".
int RunChild(const std::string& root, bool announce, int files) {
  const double start = SteadySeconds();
  HotpushManager store;
  store.SetCachePath(root);
  store.LoadAllFile(root);
  long sent = 0;
  int reports = 0;
  if (announce) {
    vantor::network::TcpLayer::GetInstance()->Run();
    vantor::dns::DnsThread::GetInstance()->Run();
    // The store reports to the process's tracker session, which goes to the
    // build's tracker address: this program plays the tracker there.
    Sink sink(static_cast<uint16_t>(vantor::config::TrackerPort));
    vantor::common::IScheduler sched("bench");
    sched.SetClockForTest(&Clock);
    TrackerServer& tracker = *TrackerServer::GetInstance();
    tracker.AttachScheduler(&sched);
    store.ReportAllFile();
    tracker.Start();
    const double deadline = SteadySeconds() + 120;
    while (sink.keyids() < files && SteadySeconds() < deadline) {
      if (sched.RunDueTasksForTest() == 0) {
        if (tracker.IsLogined()) {
          g_now += 1000;  // on to the next due report
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
    }
    sent = sink.keyids();
    reports = sink.reports();
    vantor::network::TcpLayer::GetInstance()->Join();
    vantor::dns::DnsThread::GetInstance()->Join();
  }
  const double seconds = SteadySeconds() - start;
  printf("%.3f %ld %d\n", seconds, sent, reports);
  fflush(stdout);
  return 0;
}

struct Run {
  bool ok = false;
  double seconds = 0;  // the child's own time for the work
  double cpu_s = 0;    // the whole child process
  long peak_kib = -1;
  long sent = 0;
  int reports = 0;
};

Run Measure(const std::string& self, const std::string& work, const std::string& root, const char* mode, int files) {
  Run r;
  BenchProcess child;
  if (!child.Start({self, std::string("--child=") + mode, root, std::to_string(files)}, work,
                   work + "/" + mode + ".txt"))
    return r;
  const int rc = child.Wait();
  const std::string out = child.Output();
  r.ok = rc == 0 && sscanf(out.c_str(), "%lf %ld %d", &r.seconds, &r.sent, &r.reports) == 3;
  if (!r.ok) fprintf(stderr, "the %s run failed (rc %d):\n%s\n", mode, rc, out.substr(0, 4000).c_str());
  r.cpu_s = child.usage().cpu_s;
  r.peak_kib = child.usage().peak_rss_kib;
  return r;
}

}  // namespace

void ToStderr(int, const char* message) { fprintf(stderr, "%s\n", message); }

int main(int argc, char** argv) {
  vantor::log::Logger::SetLogLevel(getenv("VANTOR_BENCH_LOG") ? vantor::log::Logger::LOGLEVEL_DEBUG
                                                              : vantor::log::Logger::LOGLEVEL_ERROR);
  vantor::log::Logger::SetLogFunc(&ToStderr);
  if (argc == 4 && strncmp(argv[1], "--child=", 8) == 0) {
    return RunChild(argv[2], strcmp(argv[1] + 8, "announce") == 0, atoi(argv[3]));
  }
  const int files = static_cast<int>(vantor::bench::EnvNumber("VANTOR_ANNOUNCE_FILES", 100000));
  vantor::bench::ScratchDir scratch("vantor_announce_");
  if (!scratch.ok()) return 1;
  const std::string root = scratch.path() + "/cache";
  printf("generating a cache of %d files ...\n", files);
  fflush(stdout);
  if (!vantor::bench::WriteBenchCache(root, files, 64)) {
    fprintf(stderr, "cannot write the cache\n");
    return 1;
  }
  char self[4096];
  ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (len <= 0) return 1;
  self[len] = '\0';

  const Run load = Measure(self, scratch.path(), root, "load", files);
  const Run ann = load.ok ? Measure(self, scratch.path(), root, "announce", files) : Run();
  if (!load.ok || !ann.ok) {
    fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  const double grow_mib = static_cast<double>(ann.peak_kib - load.peak_kib) / 1024.0;
  BenchTable table("", 34, {BenchTable::FigureColumn("seconds", 3), BenchTable::RatioColumn("ratio", 2),
      BenchTable::FigureColumn("CPU s", 3), BenchTable::MiBColumn("peak RSS")});
  table.PrintHeader();
  table.PrintRow("cache load alone (baseline)", {BenchTable::Value(load.seconds), BenchTable::Blank(),
                                                 BenchTable::Value(load.cpu_s),
                                                 BenchTable::Value(vantor::bench::KiBToMiB(load.peak_kib))});
  table.PrintRow("load + announce to the tracker",
                 {BenchTable::Value(ann.seconds), BenchTable::Ratio(ann.seconds, load.seconds),
                  BenchTable::Value(ann.cpu_s), BenchTable::Value(vantor::bench::KiBToMiB(ann.peak_kib))});
  printf("keyids reported: %ld of %d in %d report requests\n", ann.sent, files, ann.reports);
  printf("announcing adds %.1f MiB for %d keyids (bound %.0f MiB): %s\n", grow_mib, files, kBoundMiB,
         grow_mib < kBoundMiB && ann.sent == files ? "ok" : "OVER BOUND OR INCOMPLETE");
  return grow_mib < kBoundMiB && ann.sent == files ? 0 : 1;
}
