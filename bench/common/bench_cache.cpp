/*
 * Writes a starting cache to disk: the root, one numbered folder for each data directory of the
 * cache format, and then, for each index, a file at the save path the hotpush manager gives for
 * its keyid, holding the encoded header followed by content_size bytes of 'v'.
 */
#include "bench_cache.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_manager.h"

namespace vantor {
namespace bench {

std::string BenchCacheKeyid(int i) { return "/vod/bench/" + std::to_string(1000000 + i) + ".mp4"; }

bool WriteBenchCache(const std::string& root, int files, size_t content_size) {
  // A root or folder that already exists is accepted, so a rerun over the same root works; "wb"
  // then overwrites each file.
  if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) return false;
  for (int d = 0; d < hotpush::kDataDirectoryNum; ++d) {
    const std::string dir = root + "/" + std::to_string(d);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  unsigned char header[hotpush::kFileHeaderSize];
  const std::string content(content_size, 'v');
  for (int i = 0; i < files; ++i) {
    const std::string keyid = BenchCacheKeyid(i);
    hotpush::EncodeFileHeader(keyid, header);
    FILE* f = fopen(hotpush::HotpushManager::GetSavePath(root, keyid).c_str(), "wb");
    if (f == nullptr) return false;
    // Empty content skips the second fwrite, because fwrite with a size of 0 returns 0 items and
    // would read as a failure.
    bool ok = fwrite(header, sizeof(header), 1, f) == 1 &&
              (content.empty() || fwrite(content.data(), content.size(), 1, f) == 1);
    // fclose runs even after a failed write, so the FILE is always released; a failing close is
    // also a failure, since buffered bytes may not have reached the file.
    if (fclose(f) != 0 || !ok) return false;
  }
  return true;
}

}  // namespace bench
}  // namespace vantor
