// hotpush_startup_bench: how long vantor-server takes to come up over a cache
// of 100,000 small files, and how much memory it holds then, beside a bare
// scan measured in the same run: a loop in this program that walks the 997
// data directories, opens every file, reads its 20-byte header and checks the
// digest against the keyid its name decodes to (what the node's load must do
// at the least). The page cache is warmed by one untimed scan first, and each
// figure is the median of three runs. Targets: the node's cache load within
// 2x of the bare scan, its resident memory under 64 MiB. Runs inside a
// private network namespace (make bench puts it there); VANTOR_STARTUP_FILES
// changes the count.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench_cache.h"
#include "bench_process.h"
#include "bench_table.h"
#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_manager.h"
#include "scratch_dir.h"

namespace {

using vantor::bench::BenchProcess;
using vantor::bench::BenchTable;
using vantor::bench::SteadySeconds;

const double kRatioTarget = 2.0;
const double kRssTargetMiB = 64.0;

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The keyid a cache file name stands for ("%XX" a byte, "+" a blank).
std::string DecodeName(const char* name) {
  std::string out;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '%' && Hex(p[1]) >= 0 && Hex(p[2]) >= 0) {
      out += static_cast<char>(Hex(p[1]) * 16 + Hex(p[2]));
      p += 2;
    } else {
      out += *p == '+' ? ' ' : *p;
    }
  }
  return out;
}

// The bare scan: every header opened, read and checked. Returns the number of
// valid files.
int BareScan(const std::string& root) {
  int valid = 0;
  unsigned char header[vantor::hotpush::kFileHeaderSize];
  unsigned char digest[vantor::hotpush::kDigestSize];
  for (int d = 0; d < vantor::hotpush::kDataDirectoryNum; ++d) {
    const std::string dir = root + "/" + std::to_string(d);
    DIR* dp = opendir(dir.c_str());
    if (dp == nullptr) continue;
    while (struct dirent* e = readdir(dp)) {
      if (e->d_name[0] == '.') continue;
      int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = read(fd, header, sizeof(header));
      close(fd);
      if (n != static_cast<ssize_t>(sizeof(header))) continue;
      vantor::hotpush::KeyidDigest(DecodeName(e->d_name), digest);
      if (vantor::hotpush::DecodeFixed32LE(header) == vantor::hotpush::kFileVersion &&
          memcmp(header + vantor::hotpush::kDigestOffset, digest, sizeof(digest)) == 0)
        ++valid;
    }
    closedir(dp);
  }
  return valid;
}

struct NodeRun {
  bool ok = false;
  double running_s = 0;  // fork to "upload service is running"
  double loaded_s = 0;   // fork to the cache's "total files: N" line
  long rss_kib = 0;      // once loaded
  long hwm_kib = 0;
};

NodeRun RunNode(const std::string& bin, const std::string& work, int files) {
  NodeRun r;
  const std::string out = work + "/node.out";
  BenchProcess node;
  if (!node.Start({bin, "--path=cache", "--storage_total=100000", "--nat=0", "--log_level=1", "--log=log"}, work,
                  out))
    return r;
  const std::string loaded = "total files: " + std::to_string(files) + ",";
  const double deadline = node.started_at() + 120;
  while (SteadySeconds() < deadline && (r.running_s == 0 || r.loaded_s == 0)) {
    const std::string text = node.Output();
    const double t = SteadySeconds() - node.started_at();
    if (r.running_s == 0 && text.find("upload service is running") != std::string::npos) r.running_s = t;
    if (r.loaded_s == 0 && text.find(loaded) != std::string::npos) r.loaded_s = t;
    if (!node.Running()) {
      fprintf(stderr, "vantor-server ended early:\n%s\n", text.substr(0, 4000).c_str());
      return r;
    }
    usleep(2000);
  }
  r.rss_kib = node.StatusKiB("VmRSS:");
  r.hwm_kib = node.StatusKiB("VmHWM:");
  r.ok = r.running_s > 0 && r.loaded_s > 0;
  if (!r.ok) fprintf(stderr, "vantor-server did not come up:\n%s\n", node.Output().substr(0, 4000).c_str());
  node.Stop();
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const int files = static_cast<int>(vantor::bench::EnvNumber("VANTOR_STARTUP_FILES", 100000));
  const std::string bin = std::string(VANTOR_BINARY_DIR) + "/src/server/vantor-server";
  vantor::bench::ScratchDir scratch("vantor_startup_");
  if (!scratch.ok()) return 1;
  const std::string work = scratch.path();
  scratch.Make("log");
  printf("generating a cache of %d files ...\n", files);
  fflush(stdout);
  if (!vantor::bench::WriteBenchCache(work + "/cache", files, 200)) {
    fprintf(stderr, "cannot write the cache\n");
    return 1;
  }
  BareScan(work + "/cache");  // warms the page cache for both sides

  std::vector<double> scan_s, running_s, loaded_s;
  long rss_kib = 0, hwm_kib = 0;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    const double t0 = SteadySeconds();
    int valid = BareScan(work + "/cache");
    scan_s.push_back(SteadySeconds() - t0);
    if (valid != files) {
      fprintf(stderr, "bare scan found %d valid files of %d\n", valid, files);
      ok = false;
    }
    NodeRun node = RunNode(bin, work, files);
    ok = ok && node.ok;
    printf("  round %d: bare scan %.3f s, node loaded %.3f s, running %.3f s\n", round + 1, scan_s.back(),
           node.loaded_s, node.running_s);
    running_s.push_back(node.running_s);
    loaded_s.push_back(node.loaded_s);
    rss_kib = std::max(rss_kib, node.rss_kib);
    hwm_kib = std::max(hwm_kib, node.hwm_kib);
  }
  if (!ok) {
    fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  const double scan = Median(scan_s), loaded = Median(loaded_s), running = Median(running_s);
  const double ratio = scan > 0 ? loaded / scan : 0;
  const double rss_mib = vantor::bench::KiBToMiB(rss_kib);
  printf("start-up over %d cache files (median of 3, warm page cache)\n", files);
  BenchTable table("", 48, {BenchTable::FigureColumn("seconds", 3), BenchTable::RatioColumn("vs scan", 2)});
  table.PrintHeader();
  table.PrintRow("bare scan: open + read + check every header", {BenchTable::Value(scan)}, "(baseline)");
  char target[64];
  snprintf(target, sizeof(target), "target within %.0fx: %s", kRatioTarget, ratio <= kRatioTarget ? "ok" : "OVER TARGET");
  table.PrintRow("vantor-server: start to cache loaded", {BenchTable::Value(loaded), BenchTable::Ratio(loaded, scan)},
                 target);
  table.PrintRow("vantor-server: start to upload service running", {BenchTable::Value(running)});
  printf("vantor-server RSS once loaded: %.1f MiB (peak %.1f MiB; target under %.0f MiB): %s\n", rss_mib,
         vantor::bench::KiBToMiB(hwm_kib), kRssTargetMiB, rss_mib < kRssTargetMiB ? "ok" : "OVER TARGET");
  return 0;
}
