/*
 * Starts nginx on loopback for the benchmarks and reports when it answers. Start takes the given
 * port or one from FreeTcpPort, writes a config into the work folder, launches nginx through
 * process_, then polls TcpPortAnswers every 10 ms until it connects, the process ends or 10 s
 * pass. Url and Stop use the port_ and process_ that Start set.
 */
#include "nginx_baseline.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace vantor {
namespace bench {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

std::string NginxBaseline::Start(const std::string& work_dir, const std::string& root, uint16_t port) {
  // Another process can take a FreeTcpPort port before nginx binds it; that shows up as nginx
  // ending or the 10 s wait running out.
  port_ = port != 0 ? port : FreeTcpPort();
  if (port_ == 0) return "no free port";
  const std::string& d = work_dir;
  // Pid file, error log and all temp paths go under work_dir, so nginx writes nothing to its
  // default locations.
  std::ofstream(d + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1; pid " << d << "/nginx.pid;\n"
      << "error_log " << d << "/nginx-error.log;\n"
      << "events { worker_connections 1024; }\n"
      << "http { access_log off; sendfile on; client_body_temp_path " << d << "/nginx-body; proxy_temp_path " << d
      << "/nginx-proxy; fastcgi_temp_path " << d << "/nginx-fcgi; uwsgi_temp_path " << d
      << "/nginx-uwsgi; scgi_temp_path " << d << "/nginx-scgi;\n"
      << "  server { listen 127.0.0.1:" << port_ << "; root " << root << "; } }\n";
  if (!process_.Start({"/usr/sbin/nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}, d,
                      d + "/nginx.txt"))
    return "fork failed";
  const double end = SteadySeconds() + 10;
  while (!TcpPortAnswers(port_)) {
    // Checked every round, so an nginx that died reports its error log and output at once instead
    // of after 10 s.
    if (!process_.Running()) return "nginx ended: " + ReadFile(d + "/nginx-error.log") + process_.Output();
    if (SteadySeconds() >= end) return "nginx does not answer on port " + std::to_string(port_);
    usleep(10000);
  }
  return "";
}

void NginxBaseline::Stop() {
  // With no pid, as when Start never forked, there is nothing to stop; the destructor also calls
  // this.
  if (process_.pid() > 0) process_.Stop();
}

std::string NginxBaseline::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

uint16_t FreeTcpPort() {
  // Binds port 0 so the kernel picks a free port, reads it back, then closes; any failure gives 0.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool TcpPortAnswers(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a = Loopback(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

}  // namespace bench
}  // namespace vantor
