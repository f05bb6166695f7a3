// ScratchDir: the folder one benchmark run works in: made under /tmp with a
// name of its own (readable by all, for servers that drop privileges), and
// removed with everything in it when the object goes, unless
// VANTOR_KEEP_BENCH_DIR is set (to look at the logs of a run).
//
// Beside it, EnvNumber: a size or count a run takes from the environment
// (VANTOR_GET_MIB, VANTOR_STARTUP_FILES, ...). Used on the benchmark's main
// thread.
#pragma once

#include <stdint.h>

#include <string>

namespace vantor {
namespace bench {

class ScratchDir {
 public:
  // /tmp/<prefix>XXXXXX; ok() is false when it could not be made.
  explicit ScratchDir(const std::string& prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  // path()/relative, made as a folder (with its parents inside path()).
  // "" when it could not be made.
  std::string Make(const std::string& relative) const;

 private:
  std::string path_;
};

// The decimal number in environment variable `name`, or `fallback` when it
// is unset, empty or not a number.
uint64_t EnvNumber(const char* name, uint64_t fallback);

}  // namespace bench
}  // namespace vantor
