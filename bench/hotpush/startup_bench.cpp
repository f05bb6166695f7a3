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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_manager.h"

namespace {

using vantor::hotpush::HotpushManager;

const double kRatioTarget = 2.0;
const double kRssTargetMiB = 64.0;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long StatusKiB(pid_t pid, const char* key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return -1;
}

std::string KeyidOf(int i) { return "/vod/bench/" + std::to_string(1000000 + i) + ".mp4"; }

bool MakeCache(const std::string& root, int files) {
  if (mkdir(root.c_str(), 0755) != 0) return false;
  for (int d = 0; d < vantor::hotpush::kDataDirectoryNum; ++d) mkdir((root + "/" + std::to_string(d)).c_str(), 0755);
  unsigned char header[vantor::hotpush::kFileHeaderSize];
  char content[200];
  memset(content, 'v', sizeof(content));
  for (int i = 0; i < files; ++i) {
    const std::string keyid = KeyidOf(i);
    vantor::hotpush::EncodeFileHeader(keyid, header);
    FILE* f = fopen(HotpushManager::GetSavePath(root, keyid).c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(header, sizeof(header), 1, f) == 1 && fwrite(content, sizeof(content), 1, f) == 1;
    if (fclose(f) != 0 || !ok) return false;
  }
  return true;
}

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
  unlink(out.c_str());  // no line of an earlier run may be read as this one's
  const double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    execl(bin.c_str(), bin.c_str(), "--path=cache", "--storage_total=100000", "--nat=0", "--log_level=1",
          "--log=log", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return r;
  const std::string loaded = "total files: " + std::to_string(files) + ",";
  const double deadline = t0 + 120;
  while (Now() < deadline && (r.running_s == 0 || r.loaded_s == 0)) {
    const std::string text = ReadAll(out);
    const double t = Now() - t0;
    if (r.running_s == 0 && text.find("upload service is running") != std::string::npos) r.running_s = t;
    if (r.loaded_s == 0 && text.find(loaded) != std::string::npos) r.loaded_s = t;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      fprintf(stderr, "vantor-server ended early:\n%s\n", text.substr(0, 4000).c_str());
      return r;
    }
    usleep(2000);
  }
  r.rss_kib = StatusKiB(pid, "VmRSS:");
  r.hwm_kib = StatusKiB(pid, "VmHWM:");
  r.ok = r.running_s > 0 && r.loaded_s > 0;
  if (!r.ok) fprintf(stderr, "vantor-server did not come up:\n%s\n", ReadAll(out).substr(0, 4000).c_str());
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) != pid; ++i) usleep(10000);
  if (kill(pid, 0) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return r;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int files = 100000;
  if (const char* env = getenv("VANTOR_STARTUP_FILES")) files = atoi(env);
  const std::string bin = std::string(VANTOR_BINARY_DIR) + "/src/server/vantor-server";
  char tmpl[] = "/tmp/vantor_startup_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string work = tmpl;
  mkdir((work + "/log").c_str(), 0755);
  printf("generating a cache of %d files ...\n", files);
  fflush(stdout);
  if (!MakeCache(work + "/cache", files)) {
    fprintf(stderr, "cannot write the cache\n");
    return 1;
  }
  BareScan(work + "/cache");  // warms the page cache for both sides

  std::vector<double> scan_s, running_s, loaded_s;
  long rss_kib = 0, hwm_kib = 0;
  bool ok = true;
  for (int round = 0; round < 3 && ok; ++round) {
    const double t0 = Now();
    int valid = BareScan(work + "/cache");
    scan_s.push_back(Now() - t0);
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
  (void)!system(("rm -rf '" + work + "'").c_str());
  if (!ok) {
    fprintf(stderr, "a measurement failed\n");
    return 1;
  }
  const double scan = Median(scan_s), loaded = Median(loaded_s), running = Median(running_s);
  const double ratio = scan > 0 ? loaded / scan : 0;
  const double rss_mib = static_cast<double>(rss_kib) / 1024.0;
  printf("start-up over %d cache files (median of 3, warm page cache)\n", files);
  printf("  %-48s %10s\n", "", "seconds");
  printf("  %-48s %10.3f\n", "bare scan: open + read + check every header", scan);
  printf("  %-48s %10.3f\n", "vantor-server: start to cache loaded", loaded);
  printf("  %-48s %10.3f\n", "vantor-server: start to upload service running", running);
  printf("  load / bare scan: %.2fx (target within %.0fx): %s\n", ratio, kRatioTarget,
         ratio <= kRatioTarget ? "ok" : "OVER TARGET");
  printf("  vantor-server RSS once loaded: %.1f MiB (peak %.1f MiB; target under %.0f MiB): %s\n", rss_mib,
         static_cast<double>(hwm_kib) / 1024.0, kRssTargetMiB, rss_mib < kRssTargetMiB ? "ok" : "OVER TARGET");
  return 0;
}
