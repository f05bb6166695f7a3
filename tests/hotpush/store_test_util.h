// Shared helpers of the cache store tests: a temporary directory with a cache
// root below it, cache files built byte by byte independently of the library's
// encoder, and the shared log capture. Used on the test's thread; the log
// capture also takes lines from the manager's thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "testutil/files.h"
#include "testutil/log_capture.h"
#include "utility/md5.h"
#include "utility/path_utils.h"

namespace vantor {
namespace hotpush {
namespace testutil {

// The 20-byte header spelled out: version little-endian, then MD5(keyid).
inline std::string Header(const std::string& keyid, uint32_t version = 1) {
  std::string h;
  for (int i = 0; i < 4; ++i) h += static_cast<char>((version >> (8 * i)) & 0xff);
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(keyid.data()), static_cast<unsigned>(keyid.size()));
  MD5::MD5Final(&ctx);
  h.append(reinterpret_cast<const char*>(ctx.digest), 16);
  return h;
}

// Content bytes that differ at every offset of a small file.
inline std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + 3) & 0xff);
  return s;
}

inline void WriteRaw(const std::string& path, const std::string& bytes) {
  const std::string dir = utility::GetDirectory(path.c_str());
  ASSERT_TRUE(dir.empty() || utility::CreateDirectory(dir.c_str())) << dir;
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  ASSERT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), f));
  std::fclose(f);
}

// A pread for FileOps whose content reads (past the 20-byte header) succeed
// ContentReadsOk() times, then fail with EIO; -1: never. Test thread only.
inline int& ContentReadsOk() {
  static int n = -1;
  return n;
}
inline ssize_t ContentFaultPread(int fd, void* buf, size_t count, off_t offset) {
  if (offset >= 20 && ContentReadsOk() >= 0) {
    if (ContentReadsOk() == 0) {
      errno = EIO;
      return -1;
    }
    --ContentReadsOk();
  }
  return ::pread(fd, buf, count, offset);
}

using ::vantor::test::Exists;
using ::vantor::test::LogCapture;

// A fresh directory per test: <tmp>/cache is the cache root, <tmp> itself
// stands for "outside the cache".
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantor_hotpush_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace testutil
}  // namespace hotpush
}  // namespace vantor
