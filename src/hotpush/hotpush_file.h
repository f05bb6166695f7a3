// HotpushFile: one fetch of a hot file into its output path (the ".tmp" path
// beside its cache file), written in the cache file format: the 20-byte
// header, then the content. CurlDownload fetches over HTTP(S) with libcurl
// (loaded through http::CurlLibrary); the three P2P callbacks let a P2P
// download task deliver the size, the data ranges and its errors.
//
// Owned by whoever runs the fetch, for that fetch only: HotpushManager::
// Download in the server (on its task thread), the download child's task
// handler for P2P. CurlDownload runs on the calling thread and blocks it for
// at most the transfer timeout. The P2P callbacks run on the P2P task's
// thread, the only one that touches the file from the task's start until
// its stop has returned; P2PDownload's thread only reads the progress count
// meanwhile.
//
// A fetch either leaves a complete file or none: every write is checked, the
// file is synced, its size must be the header plus the announced content
// length, and on any failure the output file is removed.
//
// P2PDownload runs in the download child on its main thread and only polls
// the task; the task's scheduler is reached through IP2PTasks, which the
// child fills from its client scheduler (the hotpush library does not know
// the client).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace vantor {
namespace hotpush {

// The download tasks of the process's P2P scheduler, one per URL (keyid), as
// P2PDownload drives them. Implemented by the download child over its client
// scheduler and by fakes in tests. Every method may be called from the
// polling thread; the callbacks given to RunTask run on the scheduler's
// thread.
class IP2PTasks {
 public:
  typedef int32_t (*RecvCb)(void* caller, uint64_t offset, const char* data, uint64_t data_len, uint32_t check_code);
  typedef int32_t (*FilesizeCb)(void* caller, uint64_t filesize);
  typedef int32_t (*ErrorCb)(void* caller, int32_t errcode, const char* errmsg);

  // Task states as GetTaskStatus reports them; -1 when there is no task.
  static constexpr int kStatusNone = -1;
  static constexpr int kStatusRunning = 2;
  static constexpr int kStatusDone = 3;

  virtual ~IP2PTasks() {}
  virtual int CreateTask(const std::string& url, int mode) = 0;
  // Starts the whole file (size unknown) with the three callbacks.
  virtual int RunTask(const std::string& url, void* caller, RecvCb recv_cb, FilesizeCb filesize_cb,
                      ErrorCb error_cb) = 0;
  virtual int GetTaskStatus(const std::string& url) = 0;
  virtual int GetTaskDebugInfo(const std::string& url, std::string& text) = 0;
  // Requires: once it has returned no callback of the task runs any more.
  virtual int StopTask(const std::string& url) = 0;
  virtual int DestroyTask(const std::string& url) = 0;
};

// Time as P2PDownload sees it: the monotonic clock and a sleep. Tests give a
// hand clock whose sleep moves time on.
class IP2PClock {
 public:
  virtual ~IP2PClock() {}
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
};

class HotpushFile {
 public:
  // CurlDownload results besides 0, the positive errno of a failed open and
  // libcurl's positive error codes.
  static constexpr int kErrHttpStatus = -1;    // the final HTTP status is not 200
  static constexpr int kErrLength = -2;        // received bytes differ from the content length (or none given)
  static constexpr int kErrRefused = -3;       // not an http or https URL
  static constexpr int kErrIncomplete = -4;    // the file could not be written, synced or closed whole
  static constexpr int kErrEmpty = -5;         // a 200 with an empty body: no file to cache

  // P2PDownload results besides 0.
  static constexpr int kErrP2P = -1;
  // The task mode P2PDownload creates its task with (peers only).
  static constexpr int kP2PTaskMode = 1;

  static constexpr long kConnectTimeoutSecs = 3;
  // A P2P task that delivers no new byte for config::P2PIdleMs (60 s) has
  // failed, and so has one that does not exist for kP2PNoTaskMs (its
  // creation was lost).
  static constexpr uint64_t kP2PNoTaskMs = 10000;
  static constexpr uint32_t kP2PPollMs = 1000;
  static constexpr long kTransferTimeoutSecs = 10;
  static constexpr long kMaxRedirects = 10;

  HotpushFile(const std::string& keyid, const std::string& url, const std::string& filepath);
  // Closes the output file if it is still open.
  ~HotpushFile();
  HotpushFile(const HotpushFile&) = delete;
  HotpushFile& operator=(const HotpushFile&) = delete;

  // The most content bytes this fetch may write (the space the cache can
  // spare); a larger body aborts the transfer. Unlimited by default.
  void SetMaxContentBytes(uint64_t max_bytes) { max_content_ = max_bytes; }

  // Makes a running transfer stop (with CURLE_ABORTED_BY_CALLBACK) as soon
  // as check(arg) returns true; checked on libcurl's progress calls, at
  // least once a second. Used so that a stopping node does not wait for a
  // transfer to end.
  void SetAbortCheck(bool (*check)(void* arg), void* arg) {
    abort_check_ = check;
    abort_arg_ = arg;
  }

  // HTTP GET of the URL into the output path; redirects followed (at most
  // 10, http and https only). 0 when the final status was 200 and exactly
  // the announced content length, more than 0 bytes, arrived and reached
  // the disk; else one of the codes above, with the output file removed.
  int CurlDownload();

  // Fetch from peers through tasks (the task mode is P2P), polled once a
  // second until the task ends, *stop (if given) is set, the abort check
  // (SetAbortCheck) says so, the time limit is over, no new byte came
  // for config::P2PIdleMs or the task is missing for kP2PNoTaskMs. The output
  // file is created exclusively at the first size report: a file already at
  // the path is never opened, written or removed (the fetch fails), so a
  // fetch never shares its file with another writer. A reported size above
  // SetMaxContentBytes is refused, and the size is reserved on disk as soon
  // as it is known. 0 only when the task ended done, every byte of the
  // reported size was delivered and written, and the file on disk is exactly
  // the header and that size, with a good header; else kErrP2P with the file
  // this fetch created removed. clock null: the real clock.
  int P2PDownload(IP2PTasks* tasks, const std::atomic<bool>* stop, IP2PClock* clock = nullptr);
  // The longest a P2PDownload may run, in ms of its clock from its start;
  // 0 (the default) leaves only the bounds above.
  void SetTimeLimitMs(uint64_t ms) { time_limit_ms_ = ms; }

  // Makes the nth write to the output file from now on (1 = the next one)
  // fail as a full disk would; 0 turns it off.
  void SetWriteFaultForTest(int nth) { write_fault_in_ = nth; }

  // Content size of the finished file (0 until known).
  uint64_t GetFileSize() const { return filesize_; }

  // True for an http:// or https:// URL (scheme in any case) without a
  // control byte (NUL included): the only ones a hot file is fetched from.
  static bool IsFetchableUrl(const std::string& url);

  // libcurl's write callback: size x nmemb body bytes for the HotpushFile
  // _this; returns the count taken, anything else aborts the transfer.
  static size_t OnCurlRecvData(char* buf, size_t size, size_t nmemb, void* _this);
  // libcurl's progress callback: non-zero aborts the transfer.
  static int OnCurlProgress(void* _this, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow);

  // P2P task callbacks; caller is the HotpushFile. The first size report
  // creates the output file with its header; a later different size is
  // refused (-1). Data lands at its content offset; a range past the
  // reported size is refused. Results are informative to the task.
  static int32_t OnP2PFilesize(void* caller, uint64_t filesize);
  static int32_t OnP2PRecvData(void* caller, uint64_t offset, const char* data, uint64_t data_len,
                               uint32_t check_code);
  static int32_t OnP2PError(void* caller, int32_t errcode, const char* errmsg);

 private:
  // Opens (truncating) the output path; 0 or errno (logged).
  int Open();
  // Creates the output path, failing when anything is there; 0 or errno
  // (logged). P2P only.
  int OpenExclusive();
  // Writes the 20-byte header at the start of the open file. 0, -1
  // (version) or -2 (digest), logged.
  int WriteHeader();
  // Writes len bytes at offset, retrying short and interrupted writes.
  // True when all were written; *written (if given) counts those that were.
  bool WriteAt(const char* data, size_t len, uint64_t offset, size_t* written = nullptr);
  // Checks the open file holds exactly header + expected bytes, syncs and
  // closes it. True when all of that succeeded (the file is then closed).
  bool Finish(uint64_t expected);
  void Close();
  void Discard();
  // Records [offset, offset + len) as delivered; returns how many of those
  // bytes were not delivered before.
  uint64_t AddDelivered(uint64_t offset, uint64_t len);
  // True when the open file starts with this keyid's header.
  bool HeaderIsGood();

  const std::string keyid_;
  const std::string url_;
  const std::string filepath_;
  int fd_;
  uint64_t filesize_;
  uint64_t received_;
  uint64_t max_content_;
  bool write_failed_;
  int write_fault_in_;
  // Delivered content intervals, start -> end (exclusive), disjoint and not
  // touching; P2P only. Touched on the task's thread while it runs.
  std::map<uint64_t, uint64_t> delivered_;
  // New content bytes delivered so far; read by the polling thread.
  std::atomic<uint64_t> progress_;
  bool (*abort_check_)(void* arg);
  void* abort_arg_;
  // P2P only: whether this fetch created the output file (and so may remove
  // it), and its time limit (0: none).
  bool created_;
  uint64_t time_limit_ms_;
};

}  // namespace hotpush
}  // namespace vantor
