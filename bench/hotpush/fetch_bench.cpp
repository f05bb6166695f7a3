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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "hotpush/hotpush_file.h"
#include "log/logger.h"

namespace {

const double kCpuRatioTarget = 1.5;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

double SelfCpu() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
}

uint64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs args to the end; its exit status (or -1) and the CPU seconds it used.
int Run(const std::vector<std::string>& args, double* cpu) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  *cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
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
  uint64_t mib = 256;
  if (const char* env = getenv("VANTOR_FETCH_MIB")) mib = strtoull(env, nullptr, 10);
  const uint64_t bytes = mib << 20;
  const double gib = static_cast<double>(bytes) / 1073741824.0;

  char tmpl[] = "/tmp/vantor_fetch_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  mkdir((dir + "/www").c_str(), 0755);
  mkdir((dir + "/out").c_str(), 0755);
  {
    std::ofstream f(dir + "/www/hot.mp4", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (uint64_t i = 0; i < mib; ++i) f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const uint16_t port = FreePort();
  std::ofstream(dir + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/nginx-error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http { access_log off; sendfile on; client_body_temp_path " << dir << "/tmp-body; proxy_temp_path " << dir
      << "/tmp-proxy; fastcgi_temp_path " << dir << "/tmp-fcgi; uwsgi_temp_path " << dir
      << "/tmp-uwsgi; scgi_temp_path " << dir << "/tmp-scgi;\n"
      << "  server { listen 127.0.0.1:" << port << "; root " << dir << "/www; } }\n";
  pid_t nginx = fork();
  if (nginx == 0) {
    execl("/usr/sbin/nginx", "nginx", "-e", (dir + "/nginx-error.log").c_str(), "-p", dir.c_str(), "-c",
          (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 500 && !Answers(port); ++i) usleep(10000);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/hot.mp4";
  const std::string out = dir + "/out/hot.mp4";

  std::vector<Figure> ours, curl, curl_sync;
  bool ok = Answers(port);
  for (int round = 0; round < 3 && ok; ++round) {
    {
      unlink((out + ".tmp").c_str());
      vantor::hotpush::HotpushFile file("/hot.mp4", url, out + ".tmp");
      const double t0 = Now(), c0 = SelfCpu();
      int rc = file.CurlDownload();
      const double secs = Now() - t0, cpu = SelfCpu() - c0;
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
      const double t0 = Now();
      int rc = Run({"curl", "-s", "-o", out, url}, &cpu);
      const double secs = Now() - t0;
      if (rc != 0 || FileSize(out) != bytes) {
        fprintf(stderr, "curl failed: %d\n", rc);
        ok = false;
        break;
      }
      curl.push_back(Figure{static_cast<double>(mib) / secs, cpu / gib});
    }
    {
      unlink(out.c_str());
      double cpu = 0, sync_cpu = 0;
      const double t0 = Now();
      int rc = Run({"curl", "-s", "-o", out, url}, &cpu);
      int src = Run({"sync", out}, &sync_cpu);
      const double secs = Now() - t0;
      if (rc != 0 || src != 0 || FileSize(out) != bytes) {
        fprintf(stderr, "curl + sync failed: %d %d\n", rc, src);
        ok = false;
        break;
      }
      curl_sync.push_back(Figure{static_cast<double>(mib) / secs, (cpu + sync_cpu) / gib});
    }
  }
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  (void)!system(("rm -rf '" + dir + "'").c_str());
  if (!ok) {
    fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  const Figure v = Median(ours), c = Median(curl), cs = Median(curl_sync);
  printf("HTTP fetch of a %llu MiB file from nginx on loopback to disk (median of 3)\n",
         static_cast<unsigned long long>(mib));
  printf("  %-40s %10s %14s\n", "", "MiB/s", "CPU s/GiB");
  printf("  %-40s %10.1f %14.3f\n", "vantor HotpushFile::CurlDownload", v.mibps, v.cpu_per_gib);
  printf("  %-40s %10.1f %14.3f\n", "curl -o (baseline)", c.mibps, c.cpu_per_gib);
  printf("  %-40s %10.1f %14.3f\n", "curl -o + sync FILE", cs.mibps, cs.cpu_per_gib);
  const double ratio = c.cpu_per_gib > 0 ? v.cpu_per_gib / c.cpu_per_gib : 0;
  printf("  CPU per GiB, vantor / curl: %.2fx (target within %.1fx): %s\n", ratio, kCpuRatioTarget,
         ratio <= kCpuRatioTarget ? "ok" : "OVER TARGET");
  printf("  throughput, vantor / curl: %.2fx\n", c.mibps > 0 ? v.mibps / c.mibps : 0);
  return 0;
}
