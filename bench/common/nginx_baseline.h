// NginxBaseline: Debian's nginx serving a folder over HTTP on 127.0.0.1, the
// baseline the benchmarks hold their own serving and fetching against. It
// runs in the foreground as one process (no master, one worker: its CPU and
// memory are that one pid's), with its configuration, pid file, logs and
// temporary paths in a folder of the run, and sendfile on, access log off.
// Started and stopped on the benchmark's main thread; stopped by pid when the
// object goes.
#pragma once

#include <stdint.h>

#include <string>

#include "bench_process.h"

namespace vantor {
namespace bench {

class NginxBaseline {
 public:
  NginxBaseline() = default;
  ~NginxBaseline() { Stop(); }
  NginxBaseline(const NginxBaseline&) = delete;
  NginxBaseline& operator=(const NginxBaseline&) = delete;

  // Serves root on 127.0.0.1:port (0: a free port), its own files in
  // work_dir, and waits up to 10 s until the port answers. "" on success,
  // else why not.
  std::string Start(const std::string& work_dir, const std::string& root, uint16_t port);
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path.
  std::string Url(const std::string& path) const;
  BenchProcess& process() { return process_; }

 private:
  BenchProcess process_;
  uint16_t port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none was found.
uint16_t FreeTcpPort();
// Something accepts TCP connections on 127.0.0.1:port.
bool TcpPortAnswers(uint16_t port);

}  // namespace bench
}  // namespace vantor
