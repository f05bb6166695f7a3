// The cache a benchmark starts from: `files` small files in the node's cache
// format under a cache root, as the node's store finds them. Keyid i is
// "/vod/bench/<1000000 + i>.mp4"; each file is the header for its keyid and
// content_size bytes of content. Used on the benchmark's main thread before
// anything that reads the cache starts.
#pragma once

#include <stddef.h>

#include <string>

namespace vantor {
namespace bench {

std::string BenchCacheKeyid(int i);

// Makes root (if missing) and its data folders, then writes the files.
// False when a folder or file cannot be written.
bool WriteBenchCache(const std::string& root, int files, size_t content_size);

}  // namespace bench
}  // namespace vantor
