/*
 * Implements MetricsWriter's thread. Start launches ThreadMain, which runs Loop. Loop calls
 * WriteOnce, which renders through the callback and passes the text to WriteAtomically. Between
 * pages, Loop sleeps on the thread's event until the period has passed or a stop is seen. failing_
 * is touched only on that thread and keeps the log to one line per failure and one per recovery,
 * while written_ counts the successful pages.
 */
#include "server/metrics_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "base/time/timer.h"
#include "global/global.h"
#include "log/logger.h"
#include "utility/path_utils.h"

namespace vantor {

MetricsWriter::MetricsWriter(const std::string& path, Render render, uint32_t period_ms)
    : path_(path), render_(std::move(render)), period_ms_(period_ms) {}

MetricsWriter::~MetricsWriter() { Stop(); }

bool MetricsWriter::Start() {
  VLOG_INFO("metrics file: %s, every %u ms", path_.c_str(), static_cast<unsigned>(period_ms_));
  return thread_.Start(&MetricsWriter::ThreadMain, this);
}

void MetricsWriter::Stop() { thread_.Join(INFINITE); }

int MetricsWriter::ThreadMain(void* self) {
  static_cast<MetricsWriter*>(self)->Loop();
  return 0;
}

void MetricsWriter::Loop() {
  // The stop flag is looked at after each page, so the wake-up of Stop
  // still produces the last one.
  // A wake-up that is not a stop (the thread's event also keeps the signal
  // of the join that Start begins with) goes back to waiting out the period.
  for (;;) {
    WriteOnce();
    if (thread_.IsStop()) break;
    // The due time is taken after the write on the monotonic uptime clock, so a slow write delays
    // the next page instead of shortening the gap. For example, with a 10000 ms period and a write
    // ending at 5000, the next page is due at 15000.
    const uint64_t due = base::time::GetUpTimeMS() + period_ms_;
    for (;;) {
      const uint64_t now = base::time::GetUpTimeMS();
      if (thread_.IsStop() || now >= due) break;
      // The remaining time is recomputed after every wake, so an early wake waits only for what is
      // left.
      thread_.Wait(static_cast<uint32_t>(due - now));
    }
  }
}

void MetricsWriter::WriteOnce() {
  const std::string text = render_ ? render_() : std::string();
  if (WriteAtomically(path_, text) != 0) {
    // errno is saved before the log call, which may change it.
    const int err = errno;
    if (!failing_) {
      VLOG_ERROR("write metrics file(%s) failed !!! errno: %d, errmsg: %s", path_.c_str(), err, strerror(err));
    }
    failing_ = true;
    return;
  }
  if (failing_) VLOG_INFO("write metrics file(%s) ok again", path_.c_str());
  failing_ = false;
  written_.fetch_add(1);
}

std::string MetricsWriter::PathFromEnvironment() {
  const char* env = getenv(kPathVariable);
  // A variable that is set but empty counts as unset.
  if (env != nullptr && env[0] != '\0') return env;
  std::string dir = utility::GetDirectory(global::kStateFile);
  // When the state file's path has no directory part, the file goes in the working directory.
  if (dir.empty()) return kDefaultName;
  return dir + "/" + kDefaultName;
}

int MetricsWriter::WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC drops whatever an earlier failed attempt left in the temporary file.
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return -1;
  // fchmod sets 0644 whatever the umask did to open's mode, and also applies it to a temporary
  // file that already existed.
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes would otherwise loop forever, so it is reported as EIO.
      if (n == 0) errno = EIO;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // err keeps the errno of the first failed step; a close error replaces it only when every
  // earlier step succeeded.
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return 0;
  if (ok) err = errno;
  // On any failure the temporary file is removed, and the saved errno is restored afterwards
  // because unlink may change it.
  unlink(tmp.c_str());
  errno = err;
  return -1;
}

}  // namespace vantor
