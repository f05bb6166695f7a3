// NginxOrigin: a real HTTP origin for tests and benchmarks. Starts Debian's
// nginx (nginx-light) in the foreground with a configuration of its own in a
// temporary prefix (pid, logs, temp paths, docroot), on 127.0.0.1 and a given
// or free port, waits until it answers, and stops it by pid when destroyed.
// Files put with PutFile/PutGeneratedFile are served at fixed locations:
//   /files/X          the file as it is, with Content-Length
//   /missing          404
//   /redirect/X       302 to http://127.0.0.1:PORT/files/X
//   /redirect-file    302 to file:///etc/passwd
//   /chunked/X        the file with no Content-Length (chunked for HTTP/1.1)
//   /slow/X           the file at 1 KiB/s
//   /paced/X          the file at 2 MiB/s (a fetch that lasts long enough
//                     for a test to act while it runs)
// Every request is written to the access log at once, one line each, so a
// test can count how often the origin was asked for a path. Used from the
// test's thread, inside the test's own network namespace.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "testutil/process.h"

namespace vantor {
namespace test {

class NginxOrigin {
 public:
  NginxOrigin();
  ~NginxOrigin();
  NginxOrigin(const NginxOrigin&) = delete;
  NginxOrigin& operator=(const NginxOrigin&) = delete;

  // Starts nginx on 127.0.0.1:port (0: a free port) and waits up to
  // timeout_ms until it answers. "" on success, else why not.
  std::string Start(uint16_t port = 0, int timeout_ms = 10000);
  void Stop();
  bool Running();

  uint16_t Port() const { return port_; }
  pid_t Pid() const { return proc_.Pid(); }
  // "http://127.0.0.1:PORT" + path, e.g. Url("/files/a.mp4").
  std::string Url(const std::string& path) const;

  // Writes content as the file served at /files/name (and /chunked/name,
  // /slow/name, /redirect/name). name may hold sub-folders. True on success.
  bool PutFile(const std::string& name, const std::string& content);
  // Writes n pseudo-random bytes made from seed as name; returns them ("" and
  // nothing written when the write fails).
  std::string PutGeneratedFile(const std::string& name, size_t n, uint32_t seed = 1);
  // Where the files live on disk.
  std::string DocRoot() const { return dir_ + "/www/files"; }

  // The access log so far: one line per request, "METHOD URI STATUS BYTES".
  std::string AccessLog() const;
  // How many requests asked for exactly this URI (e.g. "/files/a.mp4").
  int RequestCount(const std::string& uri) const;
  std::string ErrorLog() const;

 private:
  Process proc_;     // nginx in the foreground; its working directory is the prefix
  std::string dir_;  // the prefix: configuration, docroot, logs, temp paths
  uint16_t port_;
};

}  // namespace test
}  // namespace vantor
