// MetricsWriter: keeps the node's metrics file for the node exporter's
// textfile collector. A thread of its own renders the page (through the
// callback it was given) and replaces the file at once on Start, then every
// period, and a last time when Stop wakes it, so that the file left behind
// holds the final figures. A reader never sees a partial file: each page is
// written to "<path>.tmp" in the same directory, synced and renamed over the
// file (the collector reads only "*.prom" names, so the temporary one is
// never collected).
//
// Owned by the server lifecycle (main thread: Start, Stop, destructor). The
// render callback runs on the writer's thread and must only read values that
// are safe from any thread. A failed write is logged once, and its recovery
// once; the writer keeps trying every period.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "base/thread/thread.h"

namespace vantor {

class MetricsWriter {
 public:
  typedef std::function<std::string()> Render;

  static constexpr uint32_t kPeriodMs = 10000;
  // Environment variable naming the file; unset or empty: kDefaultName beside
  // the state file.
  static constexpr const char* kPathVariable = "VANTOR_METRICS_FILE";
  static constexpr const char* kDefaultName = "vantor.prom";

  MetricsWriter(const std::string& path, Render render, uint32_t period_ms = kPeriodMs);
  // Stops the thread if it runs.
  ~MetricsWriter();
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // False when the thread cannot be created.
  bool Start();
  // Wakes the thread, which writes the last page, and joins it. Returns at
  // once when it never started.
  void Stop();

  const std::string& Path() const { return path_; }
  // Pages written successfully so far. Any thread.
  uint64_t Written() const { return written_.load(); }

  // The file named by the environment, or the default.
  static std::string PathFromEnvironment();
  // Replaces path with text: "<path>.tmp" written whole (mode 0644, so an
  // exporter running as another user can read it), fsync'ed, then renamed
  // over path. 0, or -1 with errno set and nothing left but what path held
  // before.
  static int WriteAtomically(const std::string& path, const std::string& text);

 private:
  static int ThreadMain(void* self);
  void Loop();
  void WriteOnce();

  const std::string path_;
  const Render render_;
  const uint32_t period_ms_;
  base::thread::Thread thread_;
  bool failing_ = false;  // writer's thread: the last write failed
  std::atomic<uint64_t> written_{0};
};

}  // namespace vantor
