// HotpushManager: the node's disk cache of hot video files and the task thread
// that keeps it. It owns the cache root with its 997 data directories, the
// table of cached files (keyid -> record) and the size accounting; it loads and
// verifies the cache when its thread starts, deletes temporary and foreign
// files, asks the hotpush service every hour which files to hold (through its
// HotpushClient) and fetches the hot ones, evicts files nobody has read for an
// hour while the cache is nearly full, and serves byte ranges of cached files
// to the upload service.
//
// One process-wide instance (base::Singleton<HotpushManager>::GetInstance()),
// living until exit. Threads:
// - SetCachePath, SetMaxCacheSize, SetFileOpsForTest: the owner, before Run().
// - ReadFile, OpenForServing, ReadServing, CloseServing, HasCachedFile, the
//   size getters, GetSavePath, GetFileSize: any thread (OpenForServing and
//   ReadServing are the upload service's path to file data).
// - Everything else: the manager's own task thread once it runs. Before Run()
//   one owning thread (a test, a tool) may drive those operations directly.
//
// Locking: the table is written only on the manager's thread, always under
// table_mutex_; other threads read it only under table_mutex_ (ReadFile builds
// the path and marks the record read under it, then reads the file without the lock).
// The manager's thread reads the table structure without the lock, since it is
// the only writer, except each record's last_read, which ReadFile sets. The
// size accounting is atomic, so the getters read a value at most a moment old.
//
// Keyids and paths: a keyid from a peer is served from whatever cache file is
// at its path, whether or not the table holds it yet (the cache may still be
// loading, a fetch may just have been moved into place); the file's header
// must name that keyid. Paths are built only by GetSavePath, whose file name is made of ASCII letters,
// digits, "+" and "%" alone, so no keyid (with "/", "..", NUL bytes or any
// other byte) names anything but one file directly inside one numbered data
// directory of the root.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "base/thread/mutex.h"
#include "common/scheduler.h"
#include "common/task_info.h"
#include "hotpush/hotpush_client.h"

namespace vantor {
namespace hotpush {

constexpr int kDataDirectoryNum = 997;
constexpr int kDeleteNouploadFileInterval = 10000;  // ms between eviction passes
constexpr double kEvictThreshold = 0.95;            // of max_cache_size
constexpr time_t kMaxAccess = 3600;                 // s idle before a file may be evicted
constexpr int64_t kGetHotpushFileInterval = 3600;   // s between hotpush requests
constexpr int64_t kHotpushStartMargin = 10;         // s added to a wait for the hour to pass
// Free disk space below which no fetch starts, and which no fetch may eat into.
constexpr uint64_t kDiskReserveBytes = 4ull << 20;
// Longest wait for the download child's reply to one request. The wait
// blocks the manager's thread (eviction included), and a P2P task has no
// limit of its own; a reply that comes later is discarded as stale. Five
// minutes: config::P2PReplyTimeoutMs, which tests may shorten.

enum CacheStatus {
  CacheStatus_Initialized = 0,
  CacheStatus_Downloading = 1,
  CacheStatus_Cached = 2,
  CacheStatus_Error = 3,
};

// One cached keyid. Owned by the table; freed by DeleteCache or the destructor.
typedef struct tagCacheFile {
  tagCacheFile(const std::string& k, CacheStatus s) : keyid(k), status(s), filesize(0), last_read(0) {}
  const std::string keyid;
  CacheStatus status;
  uint64_t filesize;  // content bytes, header excluded; 0 until cached
  // Wall-clock second of the last ReadFile or OpenForServing of this keyid
  // since start, 0 if none. Eviction takes it besides the file's access time, which many mounts
  // (relatime, noatime) do not move on every read.
  time_t last_read;
} CacheFile;

// A cache file opened once to serve one body. The descriptor keeps the bytes
// of the file as they were when it was opened: a file replaced at its path
// (renamed over) or deleted meanwhile is still served whole from it. Owned by
// whoever opened it; closed with HotpushManager::CloseServing.
typedef struct tagServingFile {
  int fd = -1;
  uint64_t content_offset = 0;  // where the content starts in the file (the header's size)
  uint64_t content_size = 0;    // content bytes, measured on the open file
} ServingFile;

typedef struct tagHotpushStat {
  std::atomic<int32_t> total_files{0};
  std::atomic<uint64_t> total_cache_size{0};  // content bytes
  std::atomic<uint64_t> max_cache_size{0};
  // Since start; written by the manager's thread only, read by any.
  std::atomic<uint64_t> fetched_http{0};
  std::atomic<uint64_t> failed_http{0};
  std::atomic<uint64_t> fetched_p2p{0};
  std::atomic<uint64_t> failed_p2p{0};
  std::atomic<uint64_t> evictions{0};  // idle files deleted to make room
} HotpushStat;

// A copy of the fetch and eviction counters, for monitoring.
struct HotpushCounters {
  uint64_t fetched_http = 0;  // fetches by HTTP that delivered a whole file
  uint64_t failed_http = 0;
  uint64_t fetched_p2p = 0;   // fetches through the download child
  uint64_t failed_p2p = 0;
  uint64_t evictions = 0;
};

// The file-system calls whose failure paths matter, replaceable by tests so
// that a rename, unlink, read or stat can fail on demand.
struct FileOps {
  int (*rename_file)(const char* from, const char* to);
  int (*unlink_file)(const char* path);
  ssize_t (*pread_file)(int fd, void* buf, size_t count, off_t offset);
  int (*stat_file)(const char* path, struct stat* st) = ::stat;  // eviction's look at a cached file
};

class HotpushManager : public vantor::common::IScheduler, public HotpushClient::Owner {
 public:
  HotpushManager();
  // Stops the thread if it runs, then frees every record; files stay on disk.
  ~HotpushManager() override;
  HotpushManager(const HotpushManager&) = delete;
  HotpushManager& operator=(const HotpushManager&) = delete;

  // Owner, before Run().
  void SetCachePath(const std::string& path);
  void SetMaxCacheSize(uint64_t size);
  void SetFileOpsForTest(const FileOps& ops);
  void SetDiskReserveForTest(uint64_t bytes) { disk_reserve_ = bytes; }
  void SetP2PReplyTimeoutForTest(int ms) { p2p_reply_timeout_ms_ = ms; }

  // Manager thread, once, when it starts: creates the data directories, loads
  // the cache, announces it, runs the first hotpush step and schedules
  // eviction 10 s later.
  void OnStart() override;

  // --- hourly cycle (manager thread) ---
  // One step at the current time, re-posted after the delay it returns.
  void GetHotpushFile();
  // The step itself: asks the hotpush service when the last answer is an
  // hour old (and the cache is not full). Returns the seconds until the next
  // step. Not re-posted.
  int64_t HotpushStep(time_t now);
  // Seconds to wait before asking again, the last answer having come at
  // last_answer: 0 once an hour (interval) has passed; until the hour is
  // over plus 10 s before that; one whole cycle (3610) for a time in the
  // future, as after a clock set back.
  static int64_t HotpushWaitSeconds(int64_t now, int64_t last_answer, int64_t interval = kGetHotpushFileInterval);
  // A hot URL: fetched into the cache unless it is there already, there is
  // no room, or it is not an http(s) URL. Counted and reported to the
  // tracker once it is in place.
  void AddFile(std::string url) override;
  // A cool URL: logged only; cool files leave through eviction.
  void DelFile(std::string url) override;
  // Fetches url into path, by P2P first when the mode allows and a child
  // runs, then over HTTP when the mode allows. 0 with *filesize the content
  // size, or -1. The file at path is complete and synced on 0, absent
  // otherwise. Does not count the file.
  int Download(const std::string& keyid, const std::string& url, const std::string& path, uint64_t* filesize);
  // Hands one fetch to the download child over fd and waits (at most the
  // reply timeout, and not past a stop) for the reply to this request. The
  // child writes a file of the request's own (path + request id), which is
  // checked, synced and moved to path only on that reply; the request
  // carries the deadline and the most the child may write (free disk less
  // the reserve, and the cache's room). Nothing is sent while the child
  // still owes a reply (see P2PChildFree). When the wait ends without the
  // reply, a cancel follows and the child counts as busy until its reply
  // comes; a closed pair or a record cut short ends hand-offs on fd. 0 with
  // filesize set and the file at path, or -1 with nothing at path.
  int DownloadByP2P(int fd, const std::string& keyid, const std::string& url, const std::string& path,
                    uint64_t& filesize);
  // True when a request may be handed to the child on fd: no reply is owed
  // (a late one waiting on the pair is read and its file removed), and the
  // pair still works. Never waits for the child.
  bool P2PChildFree(int fd);
  HotpushClient* GetHotpushClient() { return &hotpush_client_; }

  // --- store (manager thread) ---
  int CreateDataDirectory(const std::string& root);  // 0
  // Hands the keyids of every complete file, in keyid order, to the tracker
  // session as one addition list (it only queues them). 0.
  int ReportAllFile();
  // Loads every regular file below root (LoadFile, in path order). Only real
  // directories are walked: a symbolic link below the root is never followed
  // and, being no cache file, is itself removed. Requires: root is the cache
  // path. Returns 0.
  int LoadAllFile(const std::string& root);
  // 0 loaded or already present, -1 temporary file (deleted), -2 not a cache
  // file (deleted), -3 record allocation failed, -4 a cache file away from
  // its keyid's path (GetSavePath) that could not be moved there, because
  // that path is taken or the move failed (deleted). A cache file away from
  // its path is moved there first and loaded from there.
  int LoadFile(const std::string& path);
  // A regular file of more than a header whose header names keyid; its size
  // (header included) into *physical when not null.
  bool CheckFile(const std::string& path, const std::string& keyid, uint64_t* physical);
  bool IsTempFile(const std::string& path);
  // The record of keyid or null. The table keeps ownership.
  CacheFile* GetCacheFile(const std::string& keyid);
  // Renames path to path + ".del", then unlinks that. 0, or -1 (logged) when
  // either step fails; after a failed unlink the ".del" file is removed at the
  // next start. A file whose ".del" name would be too long for the file
  // system is unlinked directly.
  int DeleteFile(const std::string& path);
  // Uncounts a cached record and reports its removal to the tracker, then
  // frees it; the caller has already taken it out of the table. A record
  // that was never counted (a failed fetch) is only freed. Does not touch
  // the file.
  void DeleteCache(CacheFile* record);
  bool CanDownloadFile();

  // --- eviction (manager thread) ---
  // One pass at the current time, then re-posts itself after 10 s.
  void DeleteNouploadFile();
  // The pass itself with an explicit clock (seconds since the epoch); returns
  // how many records it removed. Not re-posted. A record whose file is gone
  // (ENOENT) is dropped, uncounted and reported deleted; one whose file
  // cannot be looked at for any other reason is kept for a later pass.
  int EvictNouploadFiles(time_t now);
  bool IsFileExpired(time_t now, const struct stat& s);

  // --- any thread ---
  // Copies content bytes start..end (inclusive) of keyid's cache file into
  // buf and returns their count, or -1. Requires buf to hold buflen bytes.
  // Fails (-1, logged) when buf is null, buflen is 0 or short of the range,
  // start > end, the file at the keyid's path (whether or not the table holds
  // the keyid yet) is missing, unreadable or shorter than the header, or the range does not lie
  // inside the content. filesize receives the content size as soon as the file
  // is measured. Reads only the range (one open, one fstat, pread, close).
  int64_t ReadFile(const std::string& keyid, uint64_t start, uint64_t end, char* buf, uint64_t buflen,
                   uint64_t& filesize);
  // Opens keyid's cache file for serving a body from it: a regular file
  // (not a link, FIFO or device) whose header reads back as a version-1
  // header of keyid and which has content. Marks the record read like
  // ReadFile. 0 with *file filled in, or -1 (logged) with nothing left open.
  // The descriptor is close-on-exec.
  // Requires: file is not open (fd -1).
  int OpenForServing(const std::string& keyid, ServingFile* file);
  // Copies content bytes [offset, offset + len) of an open file into buf
  // through the FileOps seam and returns len, or -1 (logged) when the bytes
  // cannot all be read. Interrupted reads are retried.
  // Requires: buf holds len bytes; len fits a signed 64-bit count.
  int64_t ReadServing(const ServingFile& file, uint64_t offset, char* buf, uint64_t len);
  // Closes the descriptor if open and resets *file. Any thread.
  static void CloseServing(ServingFile* file);

  // True when the table holds keyid as a cached file; *filesize (if given)
  // receives its content size.
  bool HasCachedFile(const std::string& keyid, uint64_t* filesize = nullptr);

  uint64_t GetTotalFiles() override;
  uint64_t GetMaxCacheSize() override;
  uint64_t GetTotalCacheSize() override;
  // max - total, or 0 once total has reached max.
  uint64_t GetFreeCacheSize() override;
  std::string GetCachePath();
  // Counters since start. Any thread; each value is at most a moment old.
  HotpushCounters GetCounters() const;

  // root + "/" + (HashFunc(keyid) % 997) + "/" + encoded keyid: ASCII letters
  // and digits stay, a blank becomes "+", every other byte (NUL included)
  // becomes "%XX" with upper-case digits. "" for an empty keyid.
  static std::string GetSavePath(const std::string& root, const std::string& keyid);
  // Physical size with physical_size, else the content size (physical - 20,
  // or 0 below 20). 0 for a missing file; a symbolic link is not followed.
  static uint64_t GetFileSize(const std::string& path, bool physical_size);

 private:
  void AddToStat(uint64_t filesize);
  // True once the thread has been asked to stop (a fetch then gives up).
  static bool StopRequested(void* self);
  // Bytes available on the cache's file system (0 when it cannot be read).
  uint64_t DiskFreeBytes();
  // Reads one whole reply record from fd before deadline_ms (tick). 0; -2
  // (logged) when the deadline passes or a stop comes before any byte of it;
  // -1 (logged) on an error, the end of the stream, or a record cut short.
  int ReadReply(int fd, void* record, size_t size, int64_t deadline_ms);
  // Writes one whole record to fd before deadline_ms (tick) and before a
  // stop, waiting for room as the read side waits for bytes. 0; -2 (logged)
  // when nothing was written; -1 (logged) when a part was (the stream is
  // then out of step).
  int SendRecord(int fd, const void* record, size_t size, int64_t deadline_ms);
  // After a wait that ended without the reply: cancels the owed request
  // (the child stops and still replies) and leaves it owed.
  void CancelP2PRequest(int fd, const TASK_INFO& request);
  // Forgets fd for hand-offs (the pair is closed or out of step); the owed
  // request's file, if any, is removed.
  void BreakP2PChild(int fd);
  // Marks keyid's record read and opens the file at its path: a regular file,
  // measured (*physical, header included) on the open descriptor. The
  // descriptor, or -1 (logged). Any thread.
  int OpenAtKeyidPath(const std::string& keyid, std::string* path, uint64_t* physical);
  // preads len bytes at offset through file_ops_, retrying EINTR; returns how
  // many it got (fewer at end of file or on an error, errno then set).
  size_t ReadFully(int fd, void* buf, size_t len, off_t offset);
  // Collects, below root, the regular files and the symbolic links (neither
  // followed nor descended into), walking only real directories.
  void ListCacheEntries(const std::string& root, std::vector<std::string>& files);
  // Takes ownership of dir_fd.
  void WalkCacheDirectory(int dir_fd, const std::string& dir_path, int depth, std::vector<std::string>& files);
  // Unlinks unlink_path and logs the deletion of path. 0 or -1 (logged).
  int UnlinkDeleted(const std::string& path, const std::string& unlink_path);

  std::string cache_path_;  // guarded by table_mutex_; set before start
  std::map<std::string, CacheFile*> cache_map_;  // guarded by table_mutex_ (see above); owns the records
  base::thread::Mutex table_mutex_;
  HotpushStat stat_;
  FileOps file_ops_;  // set before start
  uint64_t disk_reserve_;     // set before start
  int p2p_reply_timeout_ms_;  // set before start
  // The hand-off to the download child, manager thread only. State belongs
  // to the pair p2p_fd_; another descriptor starts afresh.
  int p2p_fd_ = -1;
  ino_t p2p_ino_ = 0;
  uint32_t p2p_next_id_ = 1;         // never 0
  uint32_t p2p_owed_id_ = 0;         // a request the child has not answered (0: none)
  std::string p2p_owed_path_;        // the file that request names
  bool p2p_broken_ = false;          // the pair is closed or out of step: no more hand-offs
  HotpushClient hotpush_client_;
};

}  // namespace hotpush
}  // namespace vantor
