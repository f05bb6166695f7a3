#include "hotpush/hotpush_manager.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "base/time/timer.h"
#include "common/common.h"
#include "common/task_info.h"
#include "config/config.h"
#include "global/global.h"
#include "hotpush/cache_file_format.h"
#include "hotpush/hotpush_file.h"
#include "log/logger.h"
#include "tracker/tracker_server.h"
#include "utility/file_utils.h"
#include "utility/path_utils.h"
#include "utility/string_utils.h"

namespace vantor {
namespace hotpush {

using base::thread::Locker;
using vantor::log::Logger;

namespace {

const FileOps kSystemFileOps = {::rename, ::unlink, ::pread, ::stat};

// Cache files are never symbolic links, FIFOs or devices: O_NOFOLLOW refuses a
// link in the last component and O_NONBLOCK keeps a FIFO from blocking the
// open (it changes nothing for a regular file).
const int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

bool EndsWith(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A keyid that came from a peer may hold any byte and any length: shown
// printable and bounded in log lines.
std::string PrintableKeyid(const std::string& keyid) {
  const size_t kMaxShown = 256;
  std::string out;
  for (size_t i = 0; i < keyid.size() && i < kMaxShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(keyid[i]);
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof(esc), "\\x%02X", c);
      out += esc;
    }
  }
  if (keyid.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace

HotpushManager::HotpushManager()
    : vantor::common::IScheduler("hotpush"),
      file_ops_(kSystemFileOps),
      disk_reserve_(kDiskReserveBytes),
      p2p_reply_timeout_ms_(static_cast<int>(config::P2PReplyTimeoutMs())),
      hotpush_client_(this, this) {}

HotpushManager::~HotpushManager() {
  Join(static_cast<uint32_t>(INFINITE));
  Locker lock(table_mutex_);
  for (auto& entry : cache_map_) delete entry.second;
  cache_map_.clear();
}


void HotpushManager::SetCachePath(const std::string& path) {
  VANTOR_FUNCTION_CHECKER();
  VLOG_INFO("cache_path_: %s", path.c_str());
  Locker lock(table_mutex_);
  cache_path_ = path;
}

void HotpushManager::SetMaxCacheSize(uint64_t size) {
  VANTOR_FUNCTION_CHECKER();
  VLOG_INFO("max cache size: %llu", static_cast<unsigned long long>(size));
  stat_.max_cache_size = size;
}

void HotpushManager::SetFileOpsForTest(const FileOps& ops) { file_ops_ = ops; }

std::string HotpushManager::GetCachePath() {
  Locker lock(table_mutex_);
  return cache_path_;
}

void HotpushManager::OnStart() {
  VANTOR_FUNCTION_CHECKER();
  const std::string root = GetCachePath();
  CreateDataDirectory(root);
  LoadAllFile(root);

  ReportAllFile();
  GetHotpushFile();
  PostTask(base::thread::Bind(this, &HotpushManager::DeleteNouploadFile), kDeleteNouploadFileInterval);
}

int HotpushManager::ReportAllFile() {
  VANTOR_ASSERT_ON_THREAD(this);
  std::vector<std::string> add_list;
  {
    Locker lock(table_mutex_);
    add_list.reserve(cache_map_.size());
    for (const auto& entry : cache_map_) {
      if (entry.second->status == CacheStatus_Cached) add_list.push_back(entry.first);
    }
  }
  VLOG_INFO("report all file, count: %zu", add_list.size());
  tracker::TrackerServer::GetInstance()->ReportKeyidList(add_list, std::vector<std::string>());
  return 0;
}

int HotpushManager::CreateDataDirectory(const std::string& root) {
  VANTOR_FUNCTION_CHECKER();
  VANTOR_ASSERT_ON_THREAD(this);
  if (root.empty()) {
    // Without a root the directories would land in "/".
    VLOG_ERROR("cache path is empty !!! no data directory created");
    return 0;
  }
  int failed = 0;
  int last_errno = 0;
  for (int i = 0; i < kDataDirectoryNum; ++i) {
    const std::string dir = root + "/" + std::to_string(i);
    errno = 0;
    if (!utility::CreateDirectory(dir.c_str())) {
      ++failed;
      last_errno = errno;
    }
  }
  // A missing directory only makes a later write into it fail, so creation
  // goes on; one line tells why the cache will not fill.
  if (failed > 0) {
    VLOG_WARN("create data directory failed !!! root: %s, failed: %d, errno: %d, errmsg: %s", root.c_str(), failed,
              last_errno, strerror(last_errno));
  }
  return 0;
}

int HotpushManager::LoadAllFile(const std::string& root) {
  VANTOR_FUNCTION_CHECKER();
  VANTOR_ASSERT_ON_THREAD(this);
  std::vector<std::string> files;
  if (!root.empty()) ListCacheEntries(root, files);
  // Sorted so that which of two files with one keyid wins does not depend on
  // the order in which the file system lists them.
  std::sort(files.begin(), files.end());
  for (const std::string& path : files) LoadFile(path);
  VLOG_INFO("total files: %d, total cache size: %s, max cache size: %s", stat_.total_files.load(),
            Logger::FormatBytes(stat_.total_cache_size).c_str(), Logger::FormatBytes(stat_.max_cache_size).c_str());
  return 0;
}

void HotpushManager::ListCacheEntries(const std::string& root, std::vector<std::string>& files) {
  // The root itself may be a link the operator chose; below it nothing is
  // followed. Each directory is opened relative to its parent's descriptor
  // with O_NOFOLLOW, so a link planted as a directory entry (or swapped in
  // during the walk) never leads the walk, and the deletions that follow it,
  // outside the cache.
  const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) {
    const int err = errno;
    VLOG_ERROR("open cache path(%s) failed !!! errno: %d, errmsg: %s", root.c_str(), err, strerror(err));
    return;
  }
  WalkCacheDirectory(root_fd, root, 0, files);
}

void HotpushManager::WalkCacheDirectory(int dir_fd, const std::string& dir_path, int depth,
                                        std::vector<std::string>& files) {
  // The store's own layout is two levels deep; the bound only keeps a deep
  // foreign tree from exhausting descriptors.
  const int kMaxDepth = 16;
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    close(dir_fd);
    return;
  }
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string path = dir_path + "/" + name;
    // Most file systems say the entry's type in the listing; only where they
    // do not is it looked up. A regular file is opened with O_NOFOLLOW and
    // checked again by fstat when it is loaded, so a swap in between is caught.
    struct stat st;
    if (entry->d_type == DT_REG) {
      st.st_mode = S_IFREG;
    } else if (entry->d_type == DT_LNK) {
      st.st_mode = S_IFLNK;
    } else if (entry->d_type == DT_DIR) {
      st.st_mode = S_IFDIR;
    } else if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      // The cache never makes links. The link itself lies inside the cache
      // and goes like any foreign entry; what it points at is never touched.
      VLOG_WARN("cache entry(%s) is a symbolic link: not followed, the link is removed", path.c_str());
      files.push_back(std::move(path));
    } else if (S_ISREG(st.st_mode)) {
      files.push_back(std::move(path));
    } else if (S_ISDIR(st.st_mode)) {
      if (depth + 1 >= kMaxDepth) {
        VLOG_WARN("cache directory(%s) is too deep, not loaded", path.c_str());
        continue;
      }
      const int sub_fd = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub_fd < 0) {
        const int err = errno;
        VLOG_ERROR("open cache directory(%s) failed !!! errno: %d, errmsg: %s", path.c_str(), err, strerror(err));
        continue;
      }
      WalkCacheDirectory(sub_fd, path, depth + 1, files);
    }
  }
  closedir(dir);
}

int HotpushManager::LoadFile(const std::string& path) {
  VANTOR_ASSERT_ON_THREAD(this);
  if (IsTempFile(path)) {
    VLOG_ERROR("filepath(%s) is a tmp file, delete it", path.c_str());
    DeleteFile(path);
    return -1;
  }
  std::string name;
  utility::GetFileName(path, name);
  const std::string keyid = utility::URLDecode(name.c_str());
  VLOG_DEBUG("filepath: %s, keyid: %s", path.c_str(), keyid.c_str());
  uint64_t physical = 0;
  if (!CheckFile(path, keyid, &physical)) {
    VLOG_ERROR("filepath(%s) is not a cache file", path.c_str());
    DeleteFile(path);
    return -2;
  }
  // Reads and deletions go to the keyid's own path only: a file elsewhere
  // (another data directory, the root) could be announced but never served
  // or evicted. It is moved to its path, or goes when that path is taken.
  const std::string root = GetCachePath();
  if (!root.empty() && path != GetSavePath(root, keyid)) {
    const std::string own = GetSavePath(root, keyid);
    struct stat st;
    if (lstat(own.c_str(), &st) == 0 || errno != ENOENT) {
      VLOG_ERROR("filepath(%s) is not at its place(%s), which is taken: delete it", path.c_str(), own.c_str());
      DeleteFile(path);
      return -4;
    }
    if (file_ops_.rename_file(path.c_str(), own.c_str()) != 0) {
      const int err = errno;
      VLOG_ERROR("move file(%s) to its place(%s) failed !!! errno: %d, errmsg: %s, delete it", path.c_str(),
                 own.c_str(), err, strerror(err));
      DeleteFile(path);
      return -4;
    }
    VLOG_INFO("filepath(%s) moved to its place(%s)", path.c_str(), own.c_str());
  }
  if (cache_map_.count(keyid) != 0) {
    VLOG_DEBUG("keyid(%s) is exist in cache map", keyid.c_str());
    return 0;
  }
  CacheFile* record = new (std::nothrow) CacheFile(keyid, CacheStatus_Cached);
  if (record == nullptr) {
    VLOG_ERROR("keyid(%s) new cache failed !!!", keyid.c_str());
    return -3;
  }
  record->filesize = physical - kFileHeaderSize;  // CheckFile saw more than a header
  {
    Locker lock(table_mutex_);
    cache_map_[keyid] = record;
  }
  AddToStat(record->filesize);
  VLOG_DEBUG("keyid(%s) filesize: %llu, total_cache_size: %s", keyid.c_str(),
             static_cast<unsigned long long>(record->filesize), Logger::FormatBytes(stat_.total_cache_size).c_str());
  return 0;
}

bool HotpushManager::CheckFile(const std::string& path, const std::string& keyid, uint64_t* physical) {
  VANTOR_ASSERT_ON_THREAD(this);
  // One open, one fstat and one read: the size and the header come from the
  // same file, whatever happens to the path meanwhile. Checking a header is
  // no read by a peer: O_NOATIME keeps the access time that eviction goes by
  // (without it a relatime mount marks every file read at each start). Only
  // the file's owner may ask for it; others open it plainly.
  int fd = open(path.c_str(), kOpenFlags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = open(path.c_str(), kOpenFlags);
  if (fd < 0) {
    const int err = errno;
    VLOG_ERROR("open file(%s) failed !!! errno: %d, errmsg: %s", path.c_str(), err, strerror(err));
    return false;
  }
  struct stat st;
  const uint64_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (size <= kFileHeaderSize) {
    close(fd);
    VLOG_ERROR("file(%s) is not a cache file, filesize: %llu", path.c_str(), static_cast<unsigned long long>(size));
    return false;
  }
  if (physical != nullptr) *physical = size;
  unsigned char buf[kFileHeaderSize];
  const size_t got = ReadFully(fd, buf, sizeof(buf), 0);
  const int err = errno;
  close(fd);

  FileHeader header;
  const int fields = DecodeFileHeader(buf, got, &header);
  if (fields < 1) {
    VLOG_ERROR("read file(%s) version failed !!! errno: %d, errmsg: %s", path.c_str(), err, strerror(err));
    return false;
  }
  if (header.version != kFileVersion) {
    VLOG_ERROR("file(%s) version(%d) is not supported !!!", path.c_str(), static_cast<int>(header.version));
    return false;
  }
  if (fields < 2) {
    VLOG_ERROR("read file(%s) md5 value failed !!! errno: %d, errmsg: %s", path.c_str(), err, strerror(err));
    return false;
  }
  if (!HeaderMatchesKeyid(header, keyid)) {
    VLOG_INFO("file(%s) is not a cache file, md5 check failed !!!", path.c_str());
    return false;
  }
  return true;
}

bool HotpushManager::IsTempFile(const std::string& path) {
  return path.size() <= 4 || EndsWith(path, ".tmp") || EndsWith(path, ".del");
}

CacheFile* HotpushManager::GetCacheFile(const std::string& keyid) {
  VANTOR_ASSERT_ON_THREAD(this);
  auto it = cache_map_.find(keyid);
  return it == cache_map_.end() ? nullptr : it->second;
}

int HotpushManager::DeleteFile(const std::string& path) {
  VANTOR_ASSERT_ON_THREAD(this);
  // The rename first: a deletion cut short leaves a ".del" file, which the
  // next start removes as temporary, never a half-deleted cache file.
  const std::string del_path = path + ".del";
  std::string name;
  utility::GetFileName(path, name);
  if (name.size() + 4 > NAME_MAX) {
    // The ".del" name would exceed the file system's limit, so the file
    // could never be renamed and would stay for ever: it goes at once.
    VLOG_INFO("file(%s) name too long for a .del name, unlink it directly", path.c_str());
    return UnlinkDeleted(path, path);
  }
  if (file_ops_.rename_file(path.c_str(), del_path.c_str()) != 0) {
    const int err = errno;
    if (err == ENAMETOOLONG) {
      VLOG_INFO("file(%s) name too long for a .del name, unlink it directly", path.c_str());
      return UnlinkDeleted(path, path);
    }
    VLOG_ERROR("rename file(%s) to %s failed !!! errno: %d, errmsg: %s", path.c_str(), del_path.c_str(), err,
               strerror(err));
    return -1;
  }
  return UnlinkDeleted(path, del_path);
}

int HotpushManager::UnlinkDeleted(const std::string& path, const std::string& unlink_path) {
  if (file_ops_.unlink_file(unlink_path.c_str()) != 0) {
    const int err = errno;
    VLOG_ERROR("unlink file(%s) failed !!! errno: %d, errmsg: %s", unlink_path.c_str(), err, strerror(err));
    return -1;
  }
  VLOG_INFO("delete file(%s) ok", path.c_str());
  return 0;
}

void HotpushManager::AddToStat(uint64_t filesize) {
  stat_.total_files += 1;
  stat_.total_cache_size += filesize;
}

void HotpushManager::DeleteCache(CacheFile* record) {
  VANTOR_ASSERT_ON_THREAD(this);
  if (record == nullptr) return;
  if (record->status != CacheStatus_Cached) {
    // A failed fetch: never counted, never announced.
    VLOG_INFO("delete cache(%s), status: %d, not counted", record->keyid.c_str(), static_cast<int>(record->status));
    delete record;
    return;
  }
  // Only this thread writes the accounting, so load-then-store is safe. The
  // totals must never wrap below zero: an unsigned wrap would make the cache
  // look full for good.
  const uint64_t total = stat_.total_cache_size;
  if (record->filesize > total) {
    VLOG_WARN("delete cache(%s) uncounts more than the total !!! filesize: %llu, total_cache_size: %llu",
              record->keyid.c_str(), static_cast<unsigned long long>(record->filesize),
              static_cast<unsigned long long>(total));
    stat_.total_cache_size = 0;
  } else {
    stat_.total_cache_size = total - record->filesize;
  }
  if (stat_.total_files > 0) stat_.total_files -= 1;

  tracker::TrackerServer::GetInstance()->ReportDelKeyid(record->keyid);

  VLOG_INFO("delete cache(%s), filesize: %llu, total_cache_size: %s", record->keyid.c_str(),
            static_cast<unsigned long long>(record->filesize), Logger::FormatBytes(stat_.total_cache_size).c_str());
  delete record;
}

HotpushCounters HotpushManager::GetCounters() const {
  HotpushCounters c;
  c.fetched_http = stat_.fetched_http.load(std::memory_order_relaxed);
  c.failed_http = stat_.failed_http.load(std::memory_order_relaxed);
  c.fetched_p2p = stat_.fetched_p2p.load(std::memory_order_relaxed);
  c.failed_p2p = stat_.failed_p2p.load(std::memory_order_relaxed);
  c.evictions = stat_.evictions.load(std::memory_order_relaxed);
  return c;
}

bool HotpushManager::CanDownloadFile() { return GetFreeCacheSize() != 0; }

void HotpushManager::DeleteNouploadFile() {
  // Re-posted first, so the period holds whatever the pass does.
  PostTask(base::thread::Bind(this, &HotpushManager::DeleteNouploadFile), kDeleteNouploadFileInterval);
  EvictNouploadFiles(time(nullptr));
}

bool HotpushManager::IsFileExpired(time_t now, const struct stat& s) { return now - s.st_atime > kMaxAccess; }

int HotpushManager::EvictNouploadFiles(time_t now) {
  VANTOR_ASSERT_ON_THREAD(this);
  const uint64_t max_size = stat_.max_cache_size;
  const uint64_t upper_bound = static_cast<uint64_t>(static_cast<double>(max_size) * kEvictThreshold);
  if (stat_.total_cache_size < upper_bound) return 0;
  VLOG_INFO("start delete no upload file, total_cache_size(%s) >= max_cache_size(%s)*0.95 = %s",
            Logger::FormatBytes(stat_.total_cache_size).c_str(), Logger::FormatBytes(max_size).c_str(),
            Logger::FormatBytes(upper_bound).c_str());

  const std::string root = GetCachePath();
  int removed = 0;
  // Only this thread changes the table, so the iterator stays valid between
  // the locked erasures; the walk goes in ascending keyid order.
  auto it = cache_map_.begin();
  while (it != cache_map_.end() && stat_.total_cache_size >= upper_bound) {
    CacheFile* record = it->second;
    const std::string path = GetSavePath(root, record->keyid);
    struct stat st;
    if (file_ops_.stat_file(path.c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        // The file may well be there and served (a permission, a disk or a
        // link error): it stays counted and announced until a pass sees it.
        VLOG_ERROR("stat file(%s) failed !!! errno: %d, errmsg: %s, kept", record->keyid.c_str(), err, strerror(err));
        ++it;
        continue;
      }
      VLOG_ERROR("stat file(%s) failed !!! errno: %d, delete it", record->keyid.c_str(), err);
      {
        Locker lock(table_mutex_);
        it = cache_map_.erase(it);
      }
      DeleteCache(record);
      ++removed;
      continue;
    }
    time_t last_read;
    {
      Locker lock(table_mutex_);
      last_read = record->last_read;
    }
    if (IsFileExpired(now, st) && now - last_read > kMaxAccess) {
      VLOG_INFO("delete no upload file(%s), last_upload_time: %s", record->keyid.c_str(),
                Logger::FormatTime(std::max(st.st_atime, last_read)).c_str());
      // Uncounted only once it is gone: a file that could not be deleted
      // still fills the disk.
      if (DeleteFile(path) != 0) {
        ++it;
        continue;
      }
      {
        Locker lock(table_mutex_);
        it = cache_map_.erase(it);
      }
      DeleteCache(record);
      stat_.evictions.fetch_add(1, std::memory_order_relaxed);
      ++removed;
      continue;
    }
    ++it;
  }
  return removed;
}

size_t HotpushManager::ReadFully(int fd, void* buf, size_t len, off_t offset) {
  char* out = static_cast<char*>(buf);
  size_t readed = 0;
  errno = 0;
  while (readed < len) {
    const size_t chunk = std::min<size_t>(len - readed, 1u << 30);
    const ssize_t n = file_ops_.pread_file(fd, out + readed, chunk, offset + static_cast<off_t>(readed));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readed += static_cast<size_t>(n);
  }
  return readed;
}

int HotpushManager::OpenAtKeyidPath(const std::string& keyid, std::string* path, uint64_t* physical) {
  // Any file at the keyid's path is served, also one whose record is not in
  // the table yet (the cache is still loading, or a fetch is just being moved
  // into place). The path cannot leave its data directory: the file name
  // encodes every byte of the keyid that is not a letter or a digit, so it
  // never holds "/" and is never "." or "..".
  {
    Locker lock(table_mutex_);
    *path = GetSavePath(cache_path_, keyid);
    auto it = cache_map_.find(keyid);
    if (it != cache_map_.end() && it->second->status == CacheStatus_Cached) it->second->last_read = time(nullptr);
  }
  if (path->empty()) {
    VLOG_ERROR("keyid(%s) is not a cached file !!!", PrintableKeyid(keyid).c_str());
    return -1;
  }
  const int fd = open(path->c_str(), kOpenFlags);
  if (fd < 0) {
    const int err = errno;
    VLOG_ERROR("file(%s) open failed !!! errno: %d, errmsg: %s", path->c_str(), err, strerror(err));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    VLOG_ERROR("file(%s) is not a regular file !!! errno: %d, errmsg: %s", path->c_str(), err, strerror(err));
    close(fd);
    return -1;
  }
  *physical = static_cast<uint64_t>(st.st_size);
  return fd;
}

int64_t HotpushManager::ReadFile(const std::string& keyid, uint64_t start, uint64_t end, char* buf, uint64_t buflen,
                                 uint64_t& filesize) {
  // end - start + 1 wraps for start = 0, end = max; comparing end - start
  // with buflen does not.
  const uint64_t bytes_to_read = end - start + 1;
  if (buf == nullptr || buflen == 0 || start > end || end - start >= buflen ||
      bytes_to_read > static_cast<uint64_t>(INT64_MAX)) {
    VLOG_ERROR("buffer error !!! buf: %p, buflen: %llu, start: %llu, end: %llu, bytes_to_read: %llu",
               static_cast<void*>(buf), static_cast<unsigned long long>(buflen),
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(bytes_to_read));
    return -1;
  }

  std::string path;
  uint64_t physical = 0;
  const int fd = OpenAtKeyidPath(keyid, &path, &physical);
  if (fd < 0) return -1;
  // Measured on the open file, so the size and the bytes come from the same
  // file even if the path is replaced meanwhile.
  filesize = physical;
  if (physical < kFileHeaderSize) {
    VLOG_ERROR("file(%s) is not a cache file, filesize: %llu", path.c_str(), static_cast<unsigned long long>(physical));
    close(fd);
    return -1;
  }
  filesize = physical - kFileHeaderSize;
  if (start >= filesize || end >= filesize) {
    VLOG_ERROR("start(%llu) or end(%llu) is bigger then filesize(%llu) !!! keyid: %s",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
               static_cast<unsigned long long>(filesize), keyid.c_str());
    close(fd);
    return -1;
  }

  // start + 20 <= physical size, so the offset fits off_t.
  const off_t base = static_cast<off_t>(start + kFileHeaderSize);
  const size_t readed = ReadFully(fd, buf, static_cast<size_t>(bytes_to_read), base);
  const int err = errno;
  close(fd);
  if (readed != bytes_to_read) {
    VLOG_ERROR("file(%s) read failed !!! bytes_to_read: %llu, readed: %zu, errno: %d, errmsg: %s", path.c_str(),
               static_cast<unsigned long long>(bytes_to_read), readed, err, strerror(err));
    return -1;
  }
  return static_cast<int64_t>(bytes_to_read);
}

int HotpushManager::OpenForServing(const std::string& keyid, ServingFile* file) {
  assert(file != nullptr && file->fd < 0);
  std::string path;
  uint64_t physical = 0;
  const int fd = OpenAtKeyidPath(keyid, &path, &physical);
  if (fd < 0) return -1;
  // Everything below is measured on the open file: the size, the header and
  // later every body byte come from one file whatever happens to the path.
  if (physical <= kFileHeaderSize) {
    VLOG_ERROR("file(%s) is not a cache file, filesize: %llu", path.c_str(), static_cast<unsigned long long>(physical));
    close(fd);
    return -1;
  }
  unsigned char buf[kFileHeaderSize];
  const size_t got = ReadFully(fd, buf, sizeof(buf), 0);
  const int err = errno;
  FileHeader header;
  if (DecodeFileHeader(buf, got, &header) < 2 || !HeaderMatchesKeyid(header, keyid)) {
    VLOG_ERROR("file(%s) is not a cache file of keyid(%s) !!! readed: %zu, errno: %d, errmsg: %s", path.c_str(),
               PrintableKeyid(keyid).c_str(), got, err, strerror(err));
    close(fd);
    return -1;
  }
  file->fd = fd;
  file->content_offset = kFileHeaderSize;
  file->content_size = physical - kFileHeaderSize;
  return 0;
}

int64_t HotpushManager::ReadServing(const ServingFile& file, uint64_t offset, char* buf, uint64_t len) {
  size_t readed = 0;
  errno = 0;
  // Offsets past the content (or past off_t) are the caller's error; they
  // read nothing rather than wrap.
  const bool in_range = file.fd >= 0 && offset <= file.content_size && len <= file.content_size - offset &&
                        len <= static_cast<uint64_t>(INT64_MAX);
  if (in_range) {
    readed = ReadFully(file.fd, buf, static_cast<size_t>(len), static_cast<off_t>(file.content_offset + offset));
  }
  if (!in_range || readed != len) {
    const int err = errno;
    VLOG_ERROR("serving read failed !!! fd: %d, offset: %llu, bytes_to_read: %llu, readed: %zu, errno: %d, errmsg: %s",
               file.fd, static_cast<unsigned long long>(offset), static_cast<unsigned long long>(len), readed, err,
               strerror(err));
    return -1;
  }
  return static_cast<int64_t>(len);
}

void HotpushManager::CloseServing(ServingFile* file) {
  if (file == nullptr) return;
  if (file->fd >= 0) close(file->fd);
  *file = ServingFile();
}

bool HotpushManager::HasCachedFile(const std::string& keyid, uint64_t* filesize) {
  Locker lock(table_mutex_);
  auto it = cache_map_.find(keyid);
  if (it == cache_map_.end() || it->second->status != CacheStatus_Cached) return false;
  if (filesize != nullptr) *filesize = it->second->filesize;
  return true;
}

uint64_t HotpushManager::GetTotalFiles() { return static_cast<uint64_t>(static_cast<int64_t>(stat_.total_files)); }

uint64_t HotpushManager::GetMaxCacheSize() { return stat_.max_cache_size; }

uint64_t HotpushManager::GetTotalCacheSize() { return stat_.total_cache_size; }

uint64_t HotpushManager::GetFreeCacheSize() {
  const uint64_t max_size = stat_.max_cache_size;
  const uint64_t total = stat_.total_cache_size;
  return total >= max_size ? 0 : max_size - total;
}

std::string HotpushManager::GetSavePath(const std::string& root, const std::string& keyid) {
  if (keyid.empty()) return std::string();
  const uint64_t dir = common::HashFunc(keyid.data(), keyid.size()) % kDataDirectoryNum;
  std::string path;
  path.reserve(root.size() + 6 + keyid.size() * 3);
  path += root;
  path += '/';
  path += std::to_string(dir);
  path += '/';
  // Encodes every byte of the keyid, NUL included, so two keyids never share
  // a name; the result holds no "/" and never reads "." or "..".
  for (const char ch : keyid) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      path += static_cast<char>(c);
    } else if (c == ' ') {
      path += '+';
    } else {
      path += '%';
      path += static_cast<char>(utility::toHex(static_cast<unsigned char>(c >> 4)));
      path += static_cast<char>(utility::toHex(static_cast<unsigned char>(c & 0x0f)));
    }
  }
  return path;
}

uint64_t HotpushManager::GetFileSize(const std::string& path, bool physical_size) {
  const uint64_t size = utility::GetFileSize(path.c_str());
  if (physical_size) return size;
  return size > kFileHeaderSize ? size - kFileHeaderSize : 0;
}

// ---------------------------------------------------------------------------
// Hourly cycle and hot files

int64_t HotpushManager::HotpushWaitSeconds(int64_t now, int64_t last_answer, int64_t interval) {
  // A saved time ahead of the clock (the clock was set back) waits one
  // cycle, never a delay that grows with the distance.
  if (last_answer > now) return interval + kHotpushStartMargin;
  // Compared without subtracting: a saved time far in the past must not
  // overflow.
  if (last_answer <= now - interval) return 0;
  return interval + kHotpushStartMargin - (now - last_answer);
}

void HotpushManager::GetHotpushFile() {
  const int64_t delay = HotpushStep(time(nullptr));
  PostTask(base::thread::Bind(this, &HotpushManager::GetHotpushFile), static_cast<int>(delay * 1000));
}

int64_t HotpushManager::HotpushStep(time_t now) {
  VANTOR_ASSERT_ON_THREAD(this);
  const int64_t interval = config::HotpushIntervalSec();
  // A saved time ahead of the clock (a clock that was wrong once, or went
  // back) counts as now: one cycle from here, and not for ever on a clock
  // that stays behind it.
  const int64_t saved = static_cast<int64_t>(global::HotpushTimestamp.load());
  if (saved > static_cast<int64_t>(now)) {
    VLOG_WARN("the saved hotpush time %lld is ahead of the clock (%lld), counted as now",
              static_cast<long long>(saved), static_cast<long long>(now));
    global::HotpushTimestamp = now;
  }
  const int64_t wait =
      HotpushWaitSeconds(static_cast<int64_t>(now), static_cast<int64_t>(global::HotpushTimestamp), interval);
  if (wait > 0) {
    VLOG_INFO("hotpush will start in %d secs", static_cast<int>(wait));
    return wait;
  }
  if (stat_.total_cache_size < stat_.max_cache_size) {
    VLOG_INFO("start to get hotpush file, total_cache_size: %s, max_cache_size: %s",
              Logger::FormatBytes(stat_.total_cache_size).c_str(), Logger::FormatBytes(stat_.max_cache_size).c_str());
    hotpush_client_.Start();
  }
  VLOG_INFO("hotpush will start in %d secs", static_cast<int>(interval));
  return interval;
}

bool HotpushManager::StopRequested(void* self) { return static_cast<HotpushManager*>(self)->IsStop(); }

uint64_t HotpushManager::DiskFreeBytes() {
  struct statvfs vfs;
  if (statvfs(GetCachePath().c_str(), &vfs) != 0) return 0;
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

void HotpushManager::DelFile(std::string url) {
  VANTOR_ASSERT_ON_THREAD(this);
  VLOG_INFO("delete url %s", url.c_str());
}

void HotpushManager::AddFile(std::string url) {
  VANTOR_ASSERT_ON_THREAD(this);
  if (!CanDownloadFile()) {
    VLOG_INFO("can not download file %s, total_cache_size(%s) > max cache size(%s)", url.c_str(),
              Logger::FormatBytes(stat_.total_cache_size).c_str(), Logger::FormatBytes(stat_.max_cache_size).c_str());
    return;
  }
  std::string keyid;
  if (!common::GetUrlKeyid(url, keyid) || keyid.empty()) {
    VLOG_ERROR("get url keyid failed !!! url: %s", url.c_str());
    return;
  }
  if (!HotpushFile::IsFetchableUrl(url)) {
    VLOG_ERROR("url is not http or https, refused !!! url: %s", url.c_str());
    return;
  }
  CacheFile* old = GetCacheFile(keyid);
  if (old != nullptr) {
    if (old->status == CacheStatus_Cached) {
      VLOG_INFO("file %s is cached", url.c_str());
      return;
    }
    VLOG_INFO("file %s is in cache_map, but status = %d, detete it", url.c_str(), static_cast<int>(old->status));
    {
      Locker lock(table_mutex_);
      cache_map_.erase(keyid);
    }
    delete old;  // never counted
  }
  const uint64_t disk_free = DiskFreeBytes();
  if (disk_free <= disk_reserve_) {
    VLOG_ERROR("disk is nearly full, file %s not fetched !!! free: %s, reserve: %s", url.c_str(),
               Logger::FormatBytes(disk_free).c_str(), Logger::FormatBytes(disk_reserve_).c_str());
    return;
  }

  CacheFile* record = new (std::nothrow) CacheFile(keyid, CacheStatus_Initialized);
  if (record == nullptr) {
    VLOG_ERROR("create file %s failed !!! errno: %d, errmsg: %s", keyid.c_str(), ENOMEM, strerror(ENOMEM));
    return;
  }
  {
    Locker lock(table_mutex_);
    cache_map_[keyid] = record;
    record->status = CacheStatus_Downloading;
  }
  const std::string filepath = GetSavePath(GetCachePath(), keyid);
  const std::string download_path = filepath + ".tmp";
  uint64_t size = 0;
  if (Download(keyid, url, download_path, &size) != 0) {
    Locker lock(table_mutex_);
    record->status = CacheStatus_Error;
    return;
  }
  const int rc = file_ops_.rename_file(download_path.c_str(), filepath.c_str());
  if (rc != 0) {
    const int err = errno;
    VLOG_ERROR("move file from %s to %s failed !!! rc: %d, errno: %d, errmsg: %s", download_path.c_str(),
               filepath.c_str(), rc, err, strerror(err));
    unlink(download_path.c_str());
    Locker lock(table_mutex_);
    record->status = CacheStatus_Error;
    return;
  }
  // Counted only now that the file is in place.
  const uint64_t filesize = GetFileSize(filepath, false);
  {
    Locker lock(table_mutex_);
    record->status = CacheStatus_Cached;
    record->filesize = filesize;
  }
  AddToStat(filesize);
  VLOG_INFO("download file %s ok, total_cache_size: %s", keyid.c_str(),
            Logger::FormatBytes(stat_.total_cache_size).c_str());
  tracker::TrackerServer::GetInstance()->ReportAddKeyid(keyid);
}

int HotpushManager::Download(const std::string& keyid, const std::string& url, const std::string& path,
                             uint64_t* filesize) {
  VANTOR_ASSERT_ON_THREAD(this);
  const int mode = global::HotpushMode.load();
  const int notify_fd = global::NotifyFd.load();
  if ((mode & global::HotpushModeP2P) != 0 && notify_fd > 0) {
    if (!P2PChildFree(notify_fd)) {
      // Never a second request behind an unanswered one: the child may
      // still be working on it.
      VLOG_ERROR("download child busy or gone, file %s not handed off !!!", keyid.c_str());
    } else {
      uint64_t size = 0;
      if (DownloadByP2P(notify_fd, keyid, url, path, size) == 0) {
        VLOG_INFO("download file %s by p2p ok, filesize: %s", keyid.c_str(), Logger::FormatBytes(size).c_str());
        stat_.fetched_p2p.fetch_add(1, std::memory_order_relaxed);
        *filesize = size;
        return 0;
      }
      VLOG_ERROR("download file %s by p2p failed !!!", keyid.c_str());
      stat_.failed_p2p.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if ((mode & global::HotpushModeHTTP) != 0) {
    HotpushFile file(keyid, url, path);
    file.SetAbortCheck(&HotpushManager::StopRequested, this);
    const uint64_t disk_free = DiskFreeBytes();
    file.SetMaxContentBytes(disk_free > disk_reserve_ ? disk_free - disk_reserve_ : 0);
    if (file.CurlDownload() != 0) {
      VLOG_ERROR("download file %s by curl failed !!!", keyid.c_str());
      stat_.failed_http.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    stat_.fetched_http.fetch_add(1, std::memory_order_relaxed);
    VLOG_INFO("download file %s by curl ok, filesize: %s", keyid.c_str(),
              Logger::FormatBytes(file.GetFileSize()).c_str());
    *filesize = file.GetFileSize();
    return 0;
  }
  return -1;
}

int HotpushManager::ReadReply(int fd, void* record, size_t size, int64_t deadline_ms) {
  char* out = static_cast<char*>(record);
  size_t got = 0;
  while (got < size) {
    const int64_t left = deadline_ms - static_cast<int64_t>(base::time::GetUpTimeMS());
    // A stopping node does not wait for the child: the wait is sliced so
    // that a stop request is seen within a second.
    const bool stop = IsStop();
    if (left <= 0 || stop) {
      VLOG_ERROR("wait fd(%d) reply %s !!! received: %zu, sizeof(task_info): %zu", fd, stop ? "stopped" : "timeout",
                 got, size);
      // Part of a record leaves the stream out of step.
      return got == 0 ? -2 : -1;
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      VLOG_ERROR("select error !!! errno: %d, errmsg: %s", err, strerror(err));
      return -1;
    }
    if (rc == 0) continue;
    if ((pfd.revents & (POLLERR | POLLNVAL)) != 0) {
      VLOG_ERROR("fd(%d) except !!!", fd);
      return -1;
    }
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      VLOG_ERROR("read fd(%d) error !!! rc: %d, sizeof(task_info): %zu", fd, static_cast<int>(n + got), size);
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int HotpushManager::SendRecord(int fd, const void* record, size_t size, int64_t deadline_ms) {
  const char* bytes = static_cast<const char*>(record);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, bytes + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A child that is alive but does not read: wait for room as the read
      // side waits for bytes, bounded and sliced for the stop flag.
      const int64_t left = deadline_ms - static_cast<int64_t>(base::time::GetUpTimeMS());
      const bool stop = IsStop();
      if (left <= 0 || stop) {
        VLOG_ERROR("write fd(%d) %s !!! sent: %zu, sizeof(task_info): %zu", fd, stop ? "stopped" : "timeout", sent,
                   size);
        return sent == 0 ? -2 : -1;
      }
      struct pollfd pfd = {fd, POLLOUT, 0};
      (void)poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
      continue;
    }
    const int err = n == 0 ? EIO : errno;
    VLOG_ERROR("write fd(%d) error !!! sent: %zu, errno: %d, errmsg: %s", fd, sent, err, strerror(err));
    return -1;
  }
  return 0;
}

void HotpushManager::BreakP2PChild(int fd) {
  VLOG_ERROR("download child on fd(%d) is gone or out of step, no more p2p fetches !!!", fd);
  p2p_broken_ = true;
  if (p2p_owed_id_ != 0) unlink(p2p_owed_path_.c_str());
  p2p_owed_id_ = 0;
  p2p_owed_path_.clear();
}

void HotpushManager::CancelP2PRequest(int fd, const TASK_INFO& request) {
  TASK_INFO cancel = request;
  cancel.status = kTaskStatusCancel;
  cancel.filesize = 0;
  const int rc = SendRecord(fd, &cancel, sizeof(cancel), static_cast<int64_t>(base::time::GetUpTimeMS()) + 1000);
  if (rc == -1) {
    BreakP2PChild(fd);
    return;
  }
  // The request stays owed either way: its deadline stops the child even
  // without the cancel, and its file is removed when the reply comes.
  VLOG_ERROR("request %u unanswered, cancel %s; the child is busy until it replies", request.request_id,
             rc == 0 ? "sent" : "not sent");
}

bool HotpushManager::P2PChildFree(int fd) {
  // Hand-off state belongs to one pair; a socket's inode tells pairs apart
  // even when a descriptor number is reused.
  struct stat st;
  const ino_t ino = fstat(fd, &st) == 0 ? st.st_ino : 0;
  if (fd != p2p_fd_ || ino != p2p_ino_) {
    p2p_fd_ = fd;
    p2p_ino_ = ino;
    p2p_owed_id_ = 0;
    p2p_owed_path_.clear();
    p2p_broken_ = false;
  }
  if (p2p_broken_) return false;
  while (p2p_owed_id_ != 0) {
    struct pollfd pfd = {fd, POLLIN, 0};
    if (poll(&pfd, 1, 0) <= 0) {
      VLOG_INFO("download child still owes the reply to request %u", p2p_owed_id_);
      return false;
    }
    // A record that has begun to arrive comes whole at once.
    TASK_INFO reply;
    if (ReadReply(fd, &reply, sizeof(reply), static_cast<int64_t>(base::time::GetUpTimeMS()) + 1000) != 0) {
      BreakP2PChild(fd);
      return false;
    }
    if (reply.CheckOK() && reply.request_id == p2p_owed_id_ && reply.status != kTaskStatusCancel) {
      // Too late to be taken: the file was fetched another way or not at all.
      VLOG_INFO("late reply of request %u discarded, status: %d", reply.request_id, reply.status);
      unlink(p2p_owed_path_.c_str());
      p2p_owed_id_ = 0;
      p2p_owed_path_.clear();
    } else {
      VLOG_ERROR("discard a reply of another request !!! magic: %u, request: %u", reply.magic, reply.request_id);
    }
  }
  return true;
}

int HotpushManager::DownloadByP2P(int fd, const std::string& keyid, const std::string& url, const std::string& path,
                                  uint64_t& filesize) {
  VLOG_INFO("download file %s by p2p", keyid.c_str());
  if (!P2PChildFree(fd)) {
    VLOG_ERROR("download child on fd(%d) busy or gone, task %s not handed off !!!", fd, keyid.c_str());
    return -1;
  }
  const uint32_t id = p2p_next_id_;
  // The child's own file: no other writer ever opens this name, and a late
  // child cannot meet a later request's file.
  const std::string stem = EndsWith(path, ".tmp") ? path.substr(0, path.size() - 4) : path;
  const std::string child_path = stem + ".p2p" + std::to_string(id) + ".tmp";
  TASK_INFO request;
  // A cut path would name another file: such a fetch is not handed off.
  if (url.size() >= sizeof(request.url) || child_path.size() >= sizeof(request.path)) {
    VLOG_ERROR("task %s url or path too long for the child !!! url: %zu, path: %zu", keyid.c_str(), url.size(),
               child_path.size());
    return -1;
  }
  const uint64_t disk_free = DiskFreeBytes();
  const uint64_t limit = std::min(disk_free > disk_reserve_ ? disk_free - disk_reserve_ : 0, GetFreeCacheSize());
  if (limit == 0) {
    VLOG_ERROR("no room for task %s, not handed off !!! disk free: %s, reserve: %s, cache free: %s", keyid.c_str(),
               Logger::FormatBytes(disk_free).c_str(), Logger::FormatBytes(disk_reserve_).c_str(),
               Logger::FormatBytes(GetFreeCacheSize()).c_str());
    return -1;
  }
  p2p_next_id_ = id == UINT32_MAX ? 1 : id + 1;
  std::memcpy(request.url, url.data(), url.size());
  std::memcpy(request.path, child_path.data(), child_path.size());
  request.request_id = id;
  request.filesize = limit;
  const int64_t deadline = static_cast<int64_t>(base::time::GetUpTimeMS()) + p2p_reply_timeout_ms_;
  // The child's deadline comes a little earlier, so that a fetch it ends
  // there is still answered within this wait.
  request.deadline_ms = static_cast<uint32_t>(deadline - std::min(p2p_reply_timeout_ms_ / 10, 2000));
  // A name left by an earlier run of the node (ids start again at 1) would
  // make the child's exclusive create fail.
  unlink(child_path.c_str());
  const int sent = SendRecord(fd, &request, sizeof(request), deadline);
  if (sent != 0) {
    if (sent == -1) BreakP2PChild(fd);
    return -1;
  }
  p2p_owed_id_ = id;
  p2p_owed_path_ = child_path;

  for (;;) {
    TASK_INFO reply;
    const int rc = ReadReply(fd, &reply, sizeof(reply), deadline);
    if (rc == -2) {
      CancelP2PRequest(fd, request);
      return -1;
    }
    if (rc != 0) {
      BreakP2PChild(fd);
      return -1;
    }
    // Bytes that are no record at all, or a record of no request now owed.
    if (!reply.CheckOK() || reply.request_id != id || reply.status == kTaskStatusCancel ||
        std::memcmp(reply.url, request.url, sizeof(request.url)) != 0 ||
        std::memcmp(reply.path, request.path, sizeof(request.path)) != 0) {
      reply.url[sizeof(reply.url) - 1] = '\0';
      VLOG_ERROR("discard a reply of another request !!! magic: %u, request: %u, url: %s", reply.magic,
                 reply.request_id, reply.url);
      continue;
    }
    p2p_owed_id_ = 0;
    p2p_owed_path_.clear();
    if (reply.status != kTaskStatusOk) {
      VLOG_ERROR("task %s download error !!! status: %d", keyid.c_str(), reply.status);
      unlink(child_path.c_str());
      return -1;
    }
    // The child wrote the file: it must be a whole cache file of this keyid
    // within the limit before it is taken, and on disk before it is moved.
    bool good = reply.filesize > 0 && reply.filesize <= limit &&
                GetFileSize(child_path, true) == reply.filesize + kFileHeaderSize && CheckFile(child_path, keyid, nullptr);
    if (good) {
      const int file = open(child_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      good = file >= 0 && fsync(file) == 0;
      if (file >= 0) close(file);
    }
    if (!good) {
      VLOG_ERROR("task %s reply does not match its file !!! filesize: %llu, limit: %llu", keyid.c_str(),
                 static_cast<unsigned long long>(reply.filesize), static_cast<unsigned long long>(limit));
      unlink(child_path.c_str());
      return -1;
    }
    if (file_ops_.rename_file(child_path.c_str(), path.c_str()) != 0) {
      const int err = errno;
      VLOG_ERROR("move file from %s to %s failed !!! errno: %d, errmsg: %s", child_path.c_str(), path.c_str(), err,
                 strerror(err));
      unlink(child_path.c_str());
      return -1;
    }
    VLOG_INFO("download file %s by p2p ok, filesize: %llu", keyid.c_str(),
              static_cast<unsigned long long>(reply.filesize));
    filesize = reply.filesize;
    return 0;
  }
}

}  // namespace hotpush
}  // namespace vantor
