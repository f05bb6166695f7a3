/*
 * Runs a private nginx as a child Process for tests. The constructor makes the prefix folders.
 * Start picks a port, writes nginx.conf into the prefix, starts nginx in the foreground and polls
 * until a real request is answered and logged. PutFile writes into the docroot that every location
 * reads from. AccessLog, ErrorLog and RequestCount read back the log files nginx writes under the
 * prefix. Stop, which the destructor also calls, ends the process through Process::Stop.
 */
#include "testutil/nginx.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "testutil/files.h"
#include "testutil/node.h"

namespace vantor {
namespace test {

namespace {

// Start checks that this path is executable before it writes any configuration.
const char* const kNginx = "/usr/sbin/nginx";
// The body filter that drops Content-Length looks for this text; generated
// files never hold it, so their bytes pass unchanged.
const char* const kNeverMatches = "vantor-origin-no-such-text-5c1d9e";

// Binding to port 0 lets the kernel choose an unused loopback port, which getsockname reads back.
// The socket is closed again before nginx binds. It returns 0 when no socket can be opened or
// bound, and Start reports that as "no free port".
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<struct sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// False on a refused connection, a failed send, a recv timeout or any reply not starting with
// "HTTP/1.". The /missing request also leaves the access-log line that Start waits for.
bool Answers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct sockaddr_in a;
  memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof(a)) == 0) {
    // A whole request and the first bytes of an answer: nginx is serving,
    // not only listening.
    const char req[] = "HEAD /missing HTTP/1.0\r\n\r\n";
    struct timeval tv = {1, 0};
    // The 1 s receive timeout keeps a server that accepts but never answers from blocking recv
    // past Start's deadline.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buf[16];
    // MSG_NOSIGNAL keeps a connection closed by nginx from raising SIGPIPE in the test process.
    ok = send(fd, req, sizeof(req) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(req) - 1) &&
         recv(fd, buf, sizeof(buf), 0) > 0 && memcmp(buf, "HTTP/1.", 7) == 0;
  }
  close(fd);
  return ok;
}

// Creates each prefix of path in turn, e.g. "/a/b" tries "/a" and then "/a/b". Starting at index 1
// skips the empty prefix of an absolute path, and an existing folder is not an error.
bool MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

}  // namespace

// The results of MakeDirs are not checked here. A missing folder shows up later as PutFile failing
// or nginx failing to start.
NginxOrigin::NginxOrigin() : dir_(proc_.WorkDir()), port_(0) {
  MakeDirs(dir_ + "/www/files");
  MakeDirs(dir_ + "/logs");
  MakeDirs(dir_ + "/temp");
}

NginxOrigin::~NginxOrigin() { Stop(); }

std::string NginxOrigin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string NginxOrigin::Start(uint16_t port, int timeout_ms) {
  if (proc_.Running()) return "already running";
  if (access(kNginx, X_OK) != 0) return "nginx is not installed (scripts/deps.sh installs nginx-light)";
  port_ = port != 0 ? port : FreePort();
  if (port_ == 0) return "no free port";
  const std::string& p = dir_;
  std::ofstream conf(p + "/nginx.conf");
  // daemon off and master_process off keep the nginx that proc_ started as the one serving
  // process, so Pid and Stop act on it. Every path is absolute under the prefix. The plain log
  // format writes method, URI, status and bytes separated by spaces, which RequestCount splits.
  conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << p << "/logs/nginx.pid;\n"
       << "error_log " << p << "/logs/error.log info;\n"
       << "events { worker_connections 256; }\n"
       << "http {\n"
       << "  default_type application/octet-stream;\n"
       << "  log_format plain '$request_method $request_uri $status $body_bytes_sent';\n"
       << "  access_log " << p << "/logs/access.log plain;\n"
       << "  client_body_temp_path " << p << "/temp/body;\n"
       << "  proxy_temp_path " << p << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << p << "/temp/scgi;\n"
       << "  gzip off;\n"
       << "  sendfile on;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << port_ << ";\n"
       << "    root " << p << "/www;\n"
       << "    location /files/ { }\n"
       << "    location = /missing { return 404; }\n"
       << "    location /redirect/ { rewrite ^/redirect/(.*)$ http://127.0.0.1:" << port_ << "/files/$1 redirect; }\n"
       << "    location = /redirect-file { return 302 file:///etc/passwd; }\n"
       // sub_filter takes Content-Length away whenever it is active, whether
       // or not its text is ever found: the body goes out chunked.
       << "    location /chunked/ { alias " << p << "/www/files/; sub_filter_types *; sub_filter '"
       << kNeverMatches << "' 'x'; chunked_transfer_encoding on; }\n"
       << "    location /slow/ { alias " << p << "/www/files/; limit_rate 1k; }\n"
       << "    location /paced/ { alias " << p << "/www/files/; limit_rate 2m; }\n"
       << "  }\n"
       << "}\n";
  conf.close();
  // The stream's state after close reports a failed open and a failed write alike.
  if (!conf) return "could not write nginx.conf";
  // -e sends even nginx's earliest errors into the prefix's error.log, which the failure messages
  // below include.
  if (!proc_.Start({"-e", p + "/logs/error.log", "-p", p, "-c", p + "/nginx.conf"}, kNginx)) return "fork failed";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // An early exit is reported at once with everything nginx printed, instead of waiting out the
    // deadline.
    if (!Running()) return "nginx exited: " + proc_.Stdout() + proc_.Stderr() + ErrorLog();
    if (Answers(port_)) {
      // nginx logs a request after answering it: wait (briefly) for the
      // probe's line, so that tests comparing the access log before and
      // after a step never see it arrive in between.
      const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // The probe in Answers asked for /missing, so its log line contains that text.
      while (AccessLog().find("/missing") == std::string::npos && std::chrono::steady_clock::now() < logged_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // On timeout the process is stopped, so a failed Start leaves no nginx running.
  std::string why = "nginx did not answer on port " + std::to_string(port_) + ": " + ErrorLog();
  Stop();
  return why;
}

bool NginxOrigin::Running() { return proc_.Running(); }

void NginxOrigin::Stop() { proc_.Stop(3000); }

bool NginxOrigin::PutFile(const std::string& name, const std::string& content) {
  // Refuses empty names and names holding "..", and also refuses when there is no prefix.
  if (dir_.empty() || name.empty() || name.find("..") != std::string::npos) return false;
  std::string path = DocRoot() + "/" + name;
  // The path always holds the slash added after DocRoot(). A name such as "v/clip.mp4" makes its
  // sub-folder v first.
  size_t slash = path.rfind('/');
  if (!MakeDirs(path.substr(0, slash))) return false;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  f.close();
  // False when the open or the write failed.
  return static_cast<bool>(f);
}

std::string NginxOrigin::PutGeneratedFile(const std::string& name, size_t n, uint32_t seed) {
  const std::string data = RandomBytes(n, seed);
  // The returned content is also the success signal, so n == 0 cannot be told apart from a failed
  // write.
  if (!PutFile(name, data)) return "";
  return data;
}

std::string NginxOrigin::AccessLog() const { return ReadFile(dir_ + "/logs/access.log"); }

std::string NginxOrigin::ErrorLog() const { return ReadFile(dir_ + "/logs/error.log"); }

int NginxOrigin::RequestCount(const std::string& uri) const {
  std::istringstream in(AccessLog());
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string method, u;
    // The URI is the second field and is compared exactly, so "/files/a" does not count a request
    // for "/files/a?x=1".
    fields >> method >> u;
    if (u == uri) ++n;
  }
  return n;
}

}  // namespace test
}  // namespace vantor
