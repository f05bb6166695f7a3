// hotpush_fetch_bench: how fast the node fetches a hot file over HTTP into
// its cache, and what it costs in CPU, beside curl fetching the same file to
// disk in the same run. nginx serves a 256 MiB file on loopback; each side
// fetches it three times (median):
//   - vantor: HotpushFile::CurlDownload in this process (the node's own
//     fetch: libcurl, every block written at once, the file synced before it
//     counts), CPU from this process's own usage;
//   - curl -o: the command-line client writing the file (the baseline);
//   - curl -o + sync FILE: the same, then the file flushed to disk, which is
//     what the node's fetch also does before it takes a file.
// Target: vantor's CPU per GiB within 1.5x of curl's. Runs inside a private
// network namespace (make bench puts it there). VANTOR_FETCH_MIB changes the
// file size (the node's transfer timeout of 10 s bounds it).
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "bench_process.h"
#include "bench_table.h"
#include "hotpush/hotpush_file.h"
#include "log/logger.h"
#include "nginx_baseline.h"
#include "scratch_dir.h"

namespace {

using vantor::bench::BenchProcess;
using vantor::bench::BenchTable;
using vantor::bench::SteadySeconds;

const double kCpuRatioTarget = 1.5;

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs args to the end, its output to /dev/null; true when it succeeded, and
// the CPU seconds it used.
bool Run(const std::vector<std::string>& args, double* cpu) {
  BenchProcess p;
  const bool ok = p.Run(args, "", "");
  *cpu = p.usage().cpu_s;
  return ok;
}

struct Figure {
  double mibps = 0;
  double cpu_per_gib = 0;
};

Figure Median(std::vector<Figure> v) {
  Figure f;
  std::vector<double> a, b;
  for (const auto& x : v) {
    a.push_back(x.mibps);
    b.push_back(x.cpu_per_gib);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  f.mibps = a[a.size() / 2];
  f.cpu_per_gib = b[b.size() / 2];
  return f;
}

void ToStderr(int, const char* message) { fprintf(stderr, "%s\n", message); }

}  // namespace

int main() {
  vantor::log::Logger::SetLogLevel(vantor::log::Logger::LOGLEVEL_ERROR);
  vantor::log::Logger::SetLogFunc(&ToStderr);
  const uint64_t mib = vantor::bench::EnvNumber("VANTOR_FETCH_MIB", 256);
  const uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / 1073741824.0;

  vantor::bench::ScratchDir scratch("vantor_fetch_");
  if (!scratch.ok()) return 1;
  const std::string dir = scratch.path();
  scratch.Make("www");
  scratch.Make("out");
  {
    std::ofstream f(dir + "/www/hot.mp4", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (uint64_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  vantor::bench::NginxBaseline nginx;
  const std::string why = nginx.Start(dir, dir + "/www", 0);
  if (!why.empty()) {
    fprintf(stderr, "nginx: %s\n", why.c_str());
    return 1;
  }
  const std::string url = nginx.Url("/hot.mp4");
  const std::string out = dir + "/out/hot.mp4";

  std::vector<Figure> ours, curl, curl_sync;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    {
      unlink((out + ".tmp").c_str());
      vantor::hotpush::HotpushFile file("/hot.mp4", url, out + ".tmp");
      const double t0 = SteadySeconds(), c0 = vantor::bench::SelfCpuSeconds();
      int rc = file.CurlDownload();
      const double secs = SteadySeconds() - t0, cpu = vantor::bench::SelfCpuSeconds() - c0;
      if (rc != 0 || file.GetFileSize() != bytes) {
        fprintf(stderr, "HotpushFile::CurlDownload failed: %d\n", rc);
        ok = false;
        break;
      }
      ours.push_back(Figure{static_cast<double>(mib) / secs, cpu / gib});
    }
    {
      unlink(out.c_str());
      double cpu = 0;
      const double t0 = SteadySeconds();
      const bool fetched = Run({"curl", "-s", "-o", out, url}, &cpu);
      const double secs = SteadySeconds() - t0;
      if (!fetched || FileSize(out) != bytes) {
        fprintf(stderr, "curl -o gave %llu bytes\n", static_cast<unsigned long long>(FileSize(out)));
        ok = false;
        break;
      }
      curl.push_back(Figure{static_cast<double>(mib) / secs, cpu / gib});
    }
    {
      unlink(out.c_str());
      double cpu = 0, sync_cpu = 0;
      const double t0 = SteadySeconds();
      const bool fetched = Run({"curl", "-s", "-o", out, url}, &cpu);
      const bool synced = Run({"sync", out}, &sync_cpu);
      const double secs = SteadySeconds() - t0;
      if (!fetched || !synced || FileSize(out) != bytes) {
        fprintf(stderr, "curl -o + sync gave %llu bytes\n", static_cast<unsigned long long>(FileSize(out)));
        ok = false;
        break;
      }
      curl_sync.push_back(Figure{static_cast<double>(mib) / secs, (cpu + sync_cpu) / gib});
    }
  }
  nginx.Stop();
  if (!ok) {
    fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  const Figure v = Median(ours), c = Median(curl), cs = Median(curl_sync);
  printf("HTTP fetch of a %llu MiB file from nginx on loopback to disk (median of 3); the ratios are to curl -o\n",
         static_cast<unsigned long long>(mib));
  BenchTable table("", 40, {BenchTable::FigureColumn("MiB/s", 1), BenchTable::RatioColumn("ratio", 2),
      BenchTable::FigureColumn("CPU s/GiB", 3), BenchTable::RatioColumn("ratio", 2)});
  table.PrintHeader();
  const double ratio = c.cpu_per_gib > 0 ? v.cpu_per_gib / c.cpu_per_gib : 0;
  char target[64];
  snprintf(target, sizeof(target), "CPU target within %.1fx: %s", kCpuRatioTarget,
           ratio <= kCpuRatioTarget ? "ok" : "OVER TARGET");
  table.PrintRow("vantor HotpushFile::CurlDownload",
                 {BenchTable::Value(v.mibps), BenchTable::Ratio(v.mibps, c.mibps), BenchTable::Value(v.cpu_per_gib),
                  BenchTable::Ratio(v.cpu_per_gib, c.cpu_per_gib)},
                 target);
  table.PrintRow("curl -o (baseline)", {BenchTable::Value(c.mibps), BenchTable::Blank(), BenchTable::Value(c.cpu_per_gib)});
  table.PrintRow("curl -o + sync FILE",
                 {BenchTable::Value(cs.mibps), BenchTable::Ratio(cs.mibps, c.mibps), BenchTable::Value(cs.cpu_per_gib),
                  BenchTable::Ratio(cs.cpu_per_gib, c.cpu_per_gib)});
  return 0;
}
