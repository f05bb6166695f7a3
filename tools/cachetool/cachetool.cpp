// vantor-cachetool: writes one source file into a node's cache directory in
// the cache file format, at the path the node derives from the keyid, so that
// the demo and the process-level tests can build sample caches. The header and
// the path come from the hotpush library itself. Single-threaded command.
//
//   vantor-cachetool <cache-dir> <keyid> <source-file | ->
//
// The file is written to "<path>.tmp" and renamed into place, so a node never
// loads a half-written file; on any failure nothing is left behind. Prints the
// cache file's path and content size on success and exits 0; exits 1 on error
// (with the reason on standard error) and 2 on a usage error. A running node
// serves a file written here at once (it serves whatever cache file is at a
// keyid's path) but counts it in its table and cache size, and reports it,
// only from its next start, when it loads the cache.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_manager.h"
#include "utility/path_utils.h"

namespace {

using vantor::hotpush::HotpushManager;
using vantor::hotpush::kFileHeaderSize;

int Fail(const char* what, const std::string& path, int err) {
  std::fprintf(stderr, "vantor-cachetool: %s(%s) failed !!! errno: %d, errmsg: %s\n", what, path.c_str(), err,
               std::strerror(err));
  return 1;
}

// Copies header + source into tmp_path. 0 or 1 (reported).
int WriteCacheFile(const std::string& tmp_path, const std::string& keyid, FILE* src, const std::string& src_name,
                   unsigned long long* content) {
  FILE* out = std::fopen(tmp_path.c_str(), "wb");
  if (out == nullptr) return Fail("open", tmp_path, errno);
  unsigned char header[kFileHeaderSize];
  vantor::hotpush::EncodeFileHeader(keyid, header);
  int rc = 0;
  if (std::fwrite(header, 1, sizeof(header), out) != sizeof(header)) rc = Fail("write", tmp_path, errno);
  static char buf[1 << 20];
  *content = 0;
  while (rc == 0) {
    const size_t n = std::fread(buf, 1, sizeof(buf), src);
    if (n > 0 && std::fwrite(buf, 1, n, out) != n) rc = Fail("write", tmp_path, errno);
    *content += n;
    if (n < sizeof(buf)) {
      if (std::ferror(src)) rc = Fail("read", src_name, errno);
      break;
    }
  }
  if (rc == 0 && std::fflush(out) != 0) rc = Fail("write", tmp_path, errno);
  if (rc == 0 && fsync(fileno(out)) != 0) rc = Fail("fsync", tmp_path, errno);
  if (std::fclose(out) != 0 && rc == 0) rc = Fail("close", tmp_path, errno);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || argv[1][0] == '\0') {
    std::fprintf(stderr,
                 "usage: vantor-cachetool <cache-dir> <keyid> <source-file | ->\n"
                 "Writes the source into the cache in the cache file format at the keyid's path.\n");
    return 2;
  }
  const std::string root = argv[1];
  const std::string keyid = argv[2];
  const std::string src_name = argv[3];
  const std::string path = HotpushManager::GetSavePath(root, keyid);
  if (path.empty()) {
    std::fprintf(stderr, "vantor-cachetool: the keyid is empty\n");
    return 2;
  }
  FILE* src = src_name == "-" ? stdin : std::fopen(src_name.c_str(), "rb");
  if (src == nullptr) return Fail("open", src_name, errno);
  const std::string dir = vantor::utility::GetDirectory(path.c_str());
  if (!vantor::utility::CreateDirectory(dir.c_str())) {
    const int err = errno;
    if (src != stdin) std::fclose(src);
    return Fail("mkdir", dir, err);
  }
  const std::string tmp_path = path + ".tmp";
  unsigned long long content = 0;
  int rc = WriteCacheFile(tmp_path, keyid, src, src_name, &content);
  if (src != stdin) std::fclose(src);
  if (rc == 0 && std::rename(tmp_path.c_str(), path.c_str()) != 0) rc = Fail("rename", tmp_path, errno);
  if (rc != 0) {
    std::remove(tmp_path.c_str());
    return rc;
  }
  std::printf("%s\t%llu\n", path.c_str(), content);
  return 0;
}
