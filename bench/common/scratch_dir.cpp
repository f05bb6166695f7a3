/*
 * Makes a benchmark's scratch folder under /tmp, builds subfolders in it, removes it, and reads
 * numbers from the environment. When mkdtemp fails path_ stays empty; Make and the destructor then
 * do nothing, so ok() is the one check callers need.
 */
#include "scratch_dir.h"

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantor {
namespace bench {

namespace {

// Returns 0 even after a failed remove, so the walk goes on with the remaining entries.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (remove(path) != 0) fprintf(stderr, "cannot remove %s\n", path);
  return 0;
}

}  // namespace

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) {
    perror("mkdtemp");
    return;
  }
  // mkdtemp makes the folder 0700.
  chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  if (getenv("VANTOR_KEEP_BENCH_DIR") != nullptr) {
    fprintf(stderr, "kept %s\n", path_.c_str());
    return;
  }
  // Depth first, not across mounts, links removed as links.
  nftw(path_.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

std::string ScratchDir::Make(const std::string& relative) const {
  if (path_.empty()) return "";
  std::string path = path_;
  size_t at = 0;
  // Splits relative on '/', making each level in turn; empty pieces are skipped, so "a//b/" makes
  // path/a then path/a/b.
  while (at <= relative.size()) {
    size_t slash = relative.find('/', at);
    if (slash == std::string::npos) slash = relative.size();
    if (slash > at) {
      path += "/" + relative.substr(at, slash - at);
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return "";
    }
    at = slash + 1;
  }
  return path;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long v = strtoull(text, &end, 10);
  // Any trailing character rejects the value, so "12x" gives fallback.
  return *end == '\0' ? v : fallback;
}

}  // namespace bench
}  // namespace vantor
