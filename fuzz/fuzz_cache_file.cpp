// libFuzzer target of the cache store's load-time check: the input becomes a
// file in the cache (its name and its bytes) and LoadFile decides on it.
//
// Input: byte 0 = n, the length of the file name; the next n bytes are the
// name ("/" and NUL become "%", "." and ".." become "x"); the rest is the
// file's content. The decision is checked against the cache file format
// worked out here independently: a temporary name is deleted (-1); a file of
// more than 20 bytes whose header is version 1 and the MD5 of the keyid the
// name decodes to is loaded and counted with its content size (0); anything
// else is deleted (-2). A deleted file must be gone whatever its name's
// length. The target works in a private directory, removed at exit.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "hotpush/hotpush_manager.h"
#include "log/logger.h"
#include "utility/md5.h"
#include "utility/string_utils.h"

namespace {

std::string g_root;

void NoLog(int, const char*) {}

void RemoveRoot() {
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(std::filesystem::path(g_root).parent_path(), ec);
}

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool ValidCacheFile(const std::string& bytes, const std::string& keyid) {
  if (bytes.size() <= 20) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const uint32_t version = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  if (version != 1) return false;
  MD5::MD5_CTX ctx;
  MD5::MD5Init(&ctx);
  MD5::MD5Update(&ctx, reinterpret_cast<const unsigned char*>(keyid.data()), static_cast<unsigned>(keyid.size()));
  MD5::MD5Final(&ctx);
  return std::memcmp(ctx.digest, p + 4, 16) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantor::log::Logger::SetLogFunc(&NoLog);
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/vantor_fuzz_cache_XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) {
      g_root = tmpl + "/cache";
      break;
    }
  }
  if (g_root.empty() || mkdir(g_root.c_str(), 0755) != 0 || mkdir((g_root + "/0").c_str(), 0755) != 0) std::abort();
  std::atexit(&RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t n = data[0] < size - 1 ? data[0] : size - 1;
  std::string name(reinterpret_cast<const char*>(data + 1), n);
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '%';
  }
  if (name.empty() || name == "." || name == "..") name = "x";
  const std::string content(reinterpret_cast<const char*>(data + 1 + n), size - 1 - n);
  const std::string path = g_root + "/0/" + name;

  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size()) std::abort();
  if (std::fclose(f) != 0) std::abort();

  vantor::hotpush::HotpushManager mgr;
  mgr.SetCachePath(g_root);
  const std::string keyid = vantor::utility::URLDecode(name.c_str());
  const bool temp = path.size() <= 4 || EndsWith(path, ".tmp") || EndsWith(path, ".del");
  // The keyid's own place, whose directory exists as in a real cache.
  const std::string own = vantor::hotpush::HotpushManager::GetSavePath(g_root, keyid);
  mkdir(own.substr(0, own.rfind('/')).c_str(), 0700);
  const int rc = mgr.LoadFile(path);
  uint64_t filesize = 0;
  if (temp) {
    if (rc != -1 || Exists(path) || mgr.GetTotalFiles() != 0) std::abort();
  } else if (ValidCacheFile(content, keyid)) {
    // A valid file is loaded from its keyid's own path: one found elsewhere
    // is moved there first, or deleted (-4) when it cannot be.
    if (own != path && Exists(path)) std::abort();
    if (rc == -4) {
      if (mgr.GetTotalFiles() != 0) std::abort();
    } else {
      if (rc != 0 || !Exists(own)) std::abort();
      if (!mgr.HasCachedFile(keyid, &filesize) || filesize != content.size() - 20) std::abort();
      if (mgr.GetTotalFiles() != 1 || mgr.GetTotalCacheSize() != content.size() - 20) std::abort();
    }
  } else {
    if (rc != -2 || Exists(path) || mgr.GetTotalFiles() != 0) std::abort();
  }
  // Nothing but the file itself is ever touched, and nothing is left over.
  if (Exists(path + ".del")) std::abort();
  unlink(path.c_str());
  unlink(own.c_str());
  return 0;
}
