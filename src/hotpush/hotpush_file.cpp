/*
 * Fetches one cache file to filepath_, either over HTTP(S) through libcurl or through a P2P task,
 * and places the content after a fixed-size header at kFileHeaderSize + offset. CurlDownload
 * truncates the path, writes the header and lets OnCurlRecvData append in order. It then checks
 * status and length before Finish syncs and closes. P2PDownload lets OnP2PFilesize create the file
 * exclusively once the size is known. OnP2PRecvData then takes ranges in any order, AddDelivered
 * counts each byte once, and a polling loop runs on the calling thread until the task ends or a
 * stop reason fires. On failure, CurlDownload always unlinks the file and P2PDownload only unlinks
 * a file it created.
 */
#include "hotpush/hotpush_file.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "base/time/timer.h"
#include "config/config.h"
#include "hotpush/cache_file_format.h"
#include "http/curl_library.h"
#include "log/logger.h"

namespace vantor {
namespace hotpush {

namespace {

// Used for both the first request's protocols and the protocols any redirect may reach.
const char kAllowedProtocols[] = "http,https";

}  // namespace

// max_content_ starts at UINT64_MAX, so no size is refused until it is lowered. A time_limit_ms_
// of zero means no limit, as P2PDownload checks.
HotpushFile::HotpushFile(const std::string& keyid, const std::string& url, const std::string& filepath)
    : keyid_(keyid),
      url_(url),
      filepath_(filepath),
      fd_(-1),
      filesize_(0),
      received_(0),
      max_content_(UINT64_MAX),
      write_failed_(false),
      write_fault_in_(0),
      progress_(0),
      abort_check_(nullptr),
      abort_arg_(nullptr),
      created_(false),
      time_limit_ms_(0) {}

HotpushFile::~HotpushFile() { Close(); }

bool HotpushFile::IsFetchableUrl(const std::string& url) {
  // libcurl reads the URL up to its first NUL: the rest would be fetched as
  // another file. Control bytes belong to no URL.
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

void HotpushFile::Close() {
  // Setting fd_ to -1 makes repeated calls, including the destructor's, do nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void HotpushFile::Discard() {
  Close();
  // A missing file is not an error, so Discard can follow a failed or never-made create.
  if (unlink(filepath_.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    VLOG_ERROR("[%s] unlink file(%s) failed !!! errno: %d, errmsg: %s", keyid_.c_str(), filepath_.c_str(), err,
               strerror(err));
  }
}

int HotpushFile::Open() {
  Close();
  // O_TRUNC reuses any existing regular file from zero. O_NOFOLLOW makes open fail when the last
  // path component is a symbolic link.
  fd_ = open(filepath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    const int err = errno;
    VLOG_ERROR("open file(%s) failed !!! errno: %d, errmsg: %s", filepath_.c_str(), err, strerror(err));
    // Returns the errno, or EIO if errno is somehow zero, so a failure is never reported as 0.
    return err != 0 ? err : EIO;
  }
  return 0;
}

int HotpushFile::OpenExclusive() {
  Close();
  // O_EXCL makes this fail if anything already exists at the path. created_ is therefore set only
  // for a file this call made.
  fd_ = open(filepath_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) {
    const int err = errno;
    VLOG_ERROR("create file(%s) failed !!! errno: %d, errmsg: %s", filepath_.c_str(), err, strerror(err));
    return err != 0 ? err : EIO;
  }
  created_ = true;
  return 0;
}

bool HotpushFile::WriteAt(const char* data, size_t len, uint64_t offset, size_t* written) {
  size_t done = 0;
  if (written != nullptr) *written = 0;
  // A countdown fault. With write_fault_in_ at 2, the first call lowers it to 1 and writes, and
  // the second lowers it to 0 and fails with ENOSPC without writing.
  if (write_fault_in_ > 0 && --write_fault_in_ == 0) {
    errno = ENOSPC;
    return false;
  }
  // Loops over short writes and retries on EINTR. A zero-byte write is reported as ENOSPC so
  // callers always see a nonzero errno.
  while (done < len) {
    const ssize_t n = pwrite(fd_, data + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
    if (written != nullptr) *written = done;
  }
  return true;
}

int HotpushFile::WriteHeader() {
  unsigned char header[kFileHeaderSize];
  EncodeFileHeader(keyid_, header);
  // Only the version and digest fields of the encoded header are written, each at its own offset.
  // The return value, -1 or -2, tells which write failed.
  if (!WriteAt(reinterpret_cast<const char*>(header + kVersionOffset), kVersionSize, kVersionOffset)) {
    const int err = errno;
    VLOG_ERROR("[%s] write version failed !!! errno: %d, errmsg: %s", keyid_.c_str(), err, strerror(err));
    return -1;
  }
  if (!WriteAt(reinterpret_cast<const char*>(header + kDigestOffset), kDigestSize, kDigestOffset)) {
    const int err = errno;
    VLOG_ERROR("[%s] write md5 failed !!! errno: %d, errmsg: %s", keyid_.c_str(), err, strerror(err));
    return -2;
  }
  VLOG_INFO("[%s] write header ok", keyid_.c_str());
  return 0;
}

bool HotpushFile::Finish(uint64_t expected) {
  struct stat st;
  // The on-disk size must be exactly header plus content. Space reserved with FALLOC_FL_KEEP_SIZE
  // does not count, so only written bytes reach this size.
  if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) != kFileHeaderSize + expected) {
    VLOG_ERROR("[%s] file size is not header + content !!! size: %lld, content: %llu", keyid_.c_str(),
               static_cast<long long>(st.st_size), static_cast<unsigned long long>(expected));
    return false;
  }
  // Synced before it is moved into place, so a crash never leaves a cache
  // file whose bytes are still only in memory.
  if (fsync(fd_) != 0) {
    const int err = errno;
    VLOG_ERROR("[%s] fsync file(%s) failed !!! errno: %d, errmsg: %s", keyid_.c_str(), filepath_.c_str(), err,
               strerror(err));
    return false;
  }
  const int fd = fd_;
  // fd_ is cleared before close, so a failing close is not tried again by Close or the destructor.
  fd_ = -1;
  if (close(fd) != 0) {
    const int err = errno;
    VLOG_ERROR("[%s] close file(%s) failed !!! errno: %d, errmsg: %s", keyid_.c_str(), filepath_.c_str(), err,
               strerror(err));
    return false;
  }
  return true;
}

size_t HotpushFile::OnCurlRecvData(char* buf, size_t size, size_t nmemb, void* _this) {
  HotpushFile* self = static_cast<HotpushFile*>(_this);
  if (buf == nullptr || self == nullptr) return static_cast<size_t>(-1);
  const size_t sz = size * nmemb;
  // Written so that received_ + sz cannot overflow. With max_content_ 100 and received_ 90, a
  // 20-byte chunk fails because 90 > 100 - 20.
  if (sz > self->max_content_ || self->received_ > self->max_content_ - sz) {
    VLOG_ERROR("[%s] file is larger than the space left !!! received_: %llu, sz: %zu, max: %llu",
               self->keyid_.c_str(), static_cast<unsigned long long>(self->received_), sz,
               static_cast<unsigned long long>(self->max_content_));
    self->write_failed_ = true;
    // Returning less than sz makes libcurl stop the transfer with a write error, which reaches the
    // res check.
    return 0;
  }
  size_t written = 0;
  if (!self->WriteAt(buf, sz, kFileHeaderSize + self->received_, &written)) {
    const int err = errno;
    VLOG_ERROR("[%s] write file failed !!! written: %zu, sz: %zu, errno: %d, errmsg: %s", self->keyid_.c_str(),
               written, sz, err, strerror(err));
    self->write_failed_ = true;
    return 0;
  }
  self->received_ += sz;
  return sz;
}

int HotpushFile::OnCurlProgress(void* _this, int64_t, int64_t, int64_t, int64_t) {
  const HotpushFile* self = static_cast<const HotpushFile*>(_this);
  // A nonzero return makes libcurl abort the transfer; it is only installed when abort_check_ is
  // set.
  return self != nullptr && self->abort_check_ != nullptr && self->abort_check_(self->abort_arg_) ? 1 : 0;
}

int HotpushFile::CurlDownload() {
  VLOG_INFO("start to download by curl, url: %s, path: %s", url_.c_str(), filepath_.c_str());
  // Counters and the failure flag are reset so a second call on the same object starts clean.
  filesize_ = 0;
  received_ = 0;
  write_failed_ = false;
  if (!IsFetchableUrl(url_)) {
    VLOG_ERROR("[%s] url is not http or https, refused !!! url: %s", keyid_.c_str(), url_.c_str());
    return kErrRefused;
  }
  const int open_rc = Open();
  if (open_rc != 0) return open_rc;
  if (WriteHeader() != 0) {
    Discard();
    return kErrIncomplete;
  }

  const http::CurlApi* api = http::CurlLibrary::Get();
  // A library that is not available is handled like a failed easy_init.
  CURL* curl = api != nullptr ? api->easy_init() : nullptr;
  if (curl == nullptr) {
    VLOG_ERROR("[%s] curl perform failed !!! res: %d", keyid_.c_str(), static_cast<int>(CURLE_FAILED_INIT));
    Discard();
    return CURLE_FAILED_INIT;
  }
  base::time::Timer timer;
  // No redirect may leave http and https (a file:// or gopher:// target
  // would read local files or reach internal services); without the
  // restriction in force nothing is fetched.
  CURLcode res = api->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  // The redirect restriction is set only if the first one took. If either fails, perform is
  // skipped and res carries the error to the checks below.
  if (res == CURLE_OK) res = api->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  if (res == CURLE_OK) {
    api->easy_setopt(curl, CURLOPT_URL, url_.c_str());
    api->easy_setopt(curl, CURLOPT_READFUNCTION, static_cast<curl_read_callback>(nullptr));
    api->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HotpushFile::OnCurlRecvData);
    api->easy_setopt(curl, CURLOPT_WRITEDATA, static_cast<void*>(this));
    api->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSecs);
    api->easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutSecs);
    api->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    api->easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    api->easy_setopt(curl, CURLOPT_VERBOSE, 0L);
    api->easy_setopt(curl, CURLOPT_HEADER, 0L);
    api->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
    // Timeouts without signals: the process has many threads.
    api->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (abort_check_ != nullptr) {
      // OnCurlProgress is declared with int64_t parameters. The assertion checks that curl_off_t
      // has the same width before the pointer is cast to curl's callback type.
      static_assert(sizeof(curl_off_t) == sizeof(int64_t), "curl_off_t is 64-bit");
      typedef int (*XferInfo)(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
      api->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, static_cast<XferInfo>(&HotpushFile::OnCurlProgress));
      api->easy_setopt(curl, CURLOPT_XFERINFODATA, static_cast<void*>(this));
      api->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    res = api->easy_perform(curl);
  } else {
    VLOG_ERROR("[%s] curl cannot restrict protocols to %s !!! res: %d", keyid_.c_str(), kAllowedProtocols,
               static_cast<int>(res));
  }
  VLOG_INFO("[%s] curl_easy_perform return, res: %d, errmsg: %s, elapse: %d ms", keyid_.c_str(), static_cast<int>(res),
            api->easy_strerror(res), static_cast<int>(timer.GetElapseMs()));

  long httpcode = 0;
  curl_off_t content_length = -1;
  // Read before easy_cleanup, which frees the handle. After a failed perform, httpcode may stay 0
  // and content_length may stay -1.
  api->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpcode);
  api->easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &content_length);
  api->easy_cleanup(curl);

  if (res != CURLE_OK) {
    VLOG_ERROR("[%s] curl perform failed !!! res: %d", keyid_.c_str(), static_cast<int>(res));
    Discard();
    return static_cast<int>(res);
  }
  if (httpcode != 200) {
    VLOG_ERROR("[%s] http code is error !!! httpcode: %d", keyid_.c_str(), static_cast<int>(httpcode));
    Discard();
    return kErrHttpStatus;
  }
  const uint64_t length = static_cast<uint64_t>(content_length);
  // This case is checked before the length comparison, so an empty 200 response gets kErrEmpty and
  // not kErrLength.
  if (content_length == 0 && received_ == 0) {
    // Not a file: it would be cached as a bare header that serving refuses
    // and the next start deletes, and never fetched again meanwhile.
    VLOG_ERROR("[%s] empty body, nothing to cache !!! httpcode: %d", keyid_.c_str(), static_cast<int>(httpcode));
    Discard();
    return kErrEmpty;
  }
  // An unknown length (-1) or any mismatch is refused. For example, a content length of 500 with
  // 480 bytes received returns kErrLength.
  if (content_length < 0 || length != received_) {
    VLOG_ERROR("[%s] write file failed !!! content_length: %llu, received_: %llu", keyid_.c_str(),
               static_cast<unsigned long long>(length), static_cast<unsigned long long>(received_));
    Discard();
    return kErrLength;
  }
  // write_failed_ is checked as well, because a refused chunk can still leave res at CURLE_OK.
  if (write_failed_ || !Finish(length)) {
    Discard();
    return kErrIncomplete;
  }
  filesize_ = length;
  VLOG_INFO("[%s] download ok, res: %d, httpcode: %d, content_length: %llu, filesize: %llu", keyid_.c_str(),
            static_cast<int>(res), static_cast<int>(httpcode), static_cast<unsigned long long>(length),
            static_cast<unsigned long long>(filesize_));
  return 0;
}

int32_t HotpushFile::OnP2PFilesize(void* caller, uint64_t filesize) {
  HotpushFile* self = static_cast<HotpushFile*>(caller);
  if (self == nullptr) return -1;
  // The first report fixes the size. Later reports must repeat it, so 1000 followed by 1200 is
  // refused.
  if (self->filesize_ == 0) {
    if (filesize == 0 || filesize > self->max_content_) {
      VLOG_ERROR("[%s] filesize is not acceptable !!! filesize: %llu", self->url_.c_str(),
                 static_cast<unsigned long long>(filesize));
      return -1;
    }
    self->filesize_ = filesize;
    VLOG_INFO("[%s] filesize: %llu", self->url_.c_str(), static_cast<unsigned long long>(filesize));
    if (self->OpenExclusive() != 0) {
      VLOG_ERROR("[%s] file_ is null !!!", self->url_.c_str());
      self->write_failed_ = true;
      return -1;
    }
    // The blocks are claimed now, so that the space the node measures for
    // its next fetch already counts this file; a disk without them fails
    // the fetch at once instead of filling up. File systems that cannot
    // reserve leave it to the size limit.
    const off_t total = static_cast<off_t>(kFileHeaderSize + filesize);
    // Filesystems without fallocate support (EOPNOTSUPP, ENOSYS) are let through; any other error
    // fails the fetch.
    if (fallocate(self->fd_, FALLOC_FL_KEEP_SIZE, 0, total) != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      const int err = errno;
      VLOG_ERROR("[%s] reserve %llu bytes failed !!! errno: %d, errmsg: %s", self->url_.c_str(),
                 static_cast<unsigned long long>(total), err, strerror(err));
      self->write_failed_ = true;
      return -1;
    }
    if (self->WriteHeader() != 0) {
      self->write_failed_ = true;
      return -1;
    }
    return 0;
  }
  if (filesize != self->filesize_) {
    VLOG_ERROR("[%s] filesize is not match !!! _this->filesize_(%llu) != filesize(%llu)", self->url_.c_str(),
               static_cast<unsigned long long>(self->filesize_), static_cast<unsigned long long>(filesize));
    return -1;
  }
  return 0;
}

int32_t HotpushFile::OnP2PRecvData(void* caller, uint64_t offset, const char* data, uint64_t data_len,
                                   uint32_t /*check_code*/) {
  HotpushFile* self = static_cast<HotpushFile*>(caller);
  if (self == nullptr) return -1;
  // Data arriving before the size is known, or after a failed create, is not stored; it returns 0
  // and not -1.
  if (self->fd_ < 0) {
    VLOG_ERROR("[%s] fp is null !!!", self->url_.c_str());
    return 0;
  }
  // Ranges come from peers: each must lie inside the reported size.
  if (data == nullptr || offset > self->filesize_ || data_len > self->filesize_ - offset ||
      data_len > static_cast<uint64_t>(INT32_MAX)) {
    VLOG_ERROR("[%s] range out of the file !!! offset: %llu, data_len: %llu, filesize_: %llu", self->url_.c_str(),
               static_cast<unsigned long long>(offset), static_cast<unsigned long long>(data_len),
               static_cast<unsigned long long>(self->filesize_));
    return -1;
  }
  size_t written = 0;
  if (!self->WriteAt(data, static_cast<size_t>(data_len), kFileHeaderSize + offset, &written)) {
    const int err = errno;
    VLOG_ERROR("[%s] fwrite() error !!! written: %zu, data_len: %llu, errno: %d, errmsg: %s", self->url_.c_str(),
               written, static_cast<unsigned long long>(data_len), err, strerror(err));
    self->write_failed_ = true;
    return -1;
  }
  // Only bytes not delivered before count: a range sent twice must not make
  // a file with holes look complete.
  const uint64_t fresh = self->AddDelivered(offset, data_len);
  self->received_ += fresh;
  self->progress_.fetch_add(fresh);
  // Logs only on the call whose new bytes complete the file, not on later repeats.
  if (fresh > 0 && self->received_ >= self->filesize_) {
    VLOG_INFO("[%s] donwload finish, received_: %llu, filesize_: %llu", self->url_.c_str(),
              static_cast<unsigned long long>(self->received_), static_cast<unsigned long long>(self->filesize_));
  }
  return static_cast<int32_t>(data_len);
}

int32_t HotpushFile::OnP2PError(void* caller, int32_t errcode, const char* errmsg) {
  HotpushFile* self = static_cast<HotpushFile*>(caller);
  if (self == nullptr) return 0;
  // Errors are only logged; the outcome is decided by the task status that P2PDownload polls.
  VLOG_ERROR("[%s] errcode: %d, errmsg: %s", self->url_.c_str(), errcode, errmsg != nullptr ? errmsg : "");
  return 0;
}

// delivered_ maps each start to the end of a half-open range. With [0,10) stored, adding offset 5
// and length 10 merges into [0,15) and returns 10 - 5 = 5 new bytes.
uint64_t HotpushFile::AddDelivered(uint64_t offset, uint64_t len) {
  if (len == 0) return 0;
  uint64_t start = offset;
  uint64_t end = offset + len;
  uint64_t already = 0;
  // Merge with every interval that overlaps or touches [start, end).
  auto it = delivered_.upper_bound(start);
  if (it != delivered_.begin()) {
    auto prev = std::prev(it);
    // An earlier range ending at or after start overlaps or touches the new one, so merging begins
    // there.
    if (prev->second >= start) it = prev;
  }
  while (it != delivered_.end() && it->first <= end) {
    const uint64_t lo = std::max(it->first, offset);
    const uint64_t hi = std::min(it->second, offset + len);
    if (hi > lo) already += hi - lo;
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = delivered_.erase(it);
  }
  delivered_[start] = end;
  return len - already;
}

// Reads the whole header back from disk and compares it with a fresh encoding for keyid_; a short
// read counts as bad.
bool HotpushFile::HeaderIsGood() {
  unsigned char want[kFileHeaderSize];
  unsigned char have[kFileHeaderSize];
  EncodeFileHeader(keyid_, want);
  size_t got = 0;
  while (got < sizeof(have)) {
    const ssize_t n = pread(fd_, have + got, sizeof(have) - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return std::memcmp(want, have, sizeof(want)) == 0;
}

namespace {

// Uses the process uptime in milliseconds and a real sleep; P2PDownload uses it when no clock is
// passed.
class RealClock : public IP2PClock {
 public:
  uint64_t NowMs() override { return base::time::GetUpTimeMS(); }
  void SleepMs(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

}  // namespace

int HotpushFile::P2PDownload(IP2PTasks* tasks, const std::atomic<bool>* stop, IP2PClock* clock) {
  VLOG_INFO("start to download by P2P, url: %s, path: %s", url_.c_str(), filepath_.c_str());
  // A null task set returns before any state is reset or any file is touched.
  if (tasks == nullptr) return kErrP2P;
  RealClock real_clock;
  if (clock == nullptr) clock = &real_clock;
  Close();
  filesize_ = 0;
  received_ = 0;
  write_failed_ = false;
  // Cleared so a failure can only unlink a file that this call's OnP2PFilesize created.
  created_ = false;
  delivered_.clear();
  progress_ = 0;

  const uint64_t started = clock->NowMs();
  tasks->CreateTask(url_, kP2PTaskMode);
  tasks->RunTask(url_, this, &HotpushFile::OnP2PRecvData, &HotpushFile::OnP2PFilesize, &HotpushFile::OnP2PError);

  int status = IP2PTasks::kStatusNone;
  const char* why = nullptr;
  uint64_t last_progress = 0;
  uint64_t progress_at = started;
  uint64_t missing_since = started;
  bool missing = false;
  for (;;) {
    // The scheduler logs the task's debug text as it answers.
    std::string text;
    tasks->GetTaskDebugInfo(url_, text);
    status = tasks->GetTaskStatus(url_);
    // Any status above running, finished or failed, ends polling without a stop reason.
    if (status > IP2PTasks::kStatusRunning) break;
    const uint64_t now = clock->NowMs();
    const uint64_t progress = progress_.load();
    if (progress != last_progress) {
      last_progress = progress;
      progress_at = now;
    }
    if (status == IP2PTasks::kStatusNone) {
      if (!missing) {
        missing = true;
        missing_since = now;
      }
    } else {
      missing = false;
    }
    // Reasons are checked in this order, so an explicit stop is reported even when a limit has
    // also passed.
    if (stop != nullptr && stop->load()) {
      why = "stop requested";
    } else if (abort_check_ != nullptr && abort_check_(abort_arg_)) {
      why = "cancelled";
    } else if (time_limit_ms_ != 0 && now - started >= time_limit_ms_) {
      why = "time limit";
    } else if (missing && now - missing_since >= kP2PNoTaskMs) {
      why = "no task";
    } else if (now - progress_at >= static_cast<uint64_t>(config::P2PIdleMs())) {
      why = "no new byte";
    }
    if (why != nullptr) break;
    uint64_t sleep_ms = kP2PPollMs;
    // The sleep never runs past the time limit. At 9900 ms of a 10000 ms limit, it sleeps at most
    // 100 ms.
    if (time_limit_ms_ != 0) sleep_ms = std::min<uint64_t>(sleep_ms, started + time_limit_ms_ - now);
    clock->SleepMs(static_cast<uint32_t>(sleep_ms));
  }
  if (why != nullptr) {
    // Only the progress count: the rest belongs to the task's thread until
    // the stop below.
    VLOG_ERROR("[%s] p2p download abandoned !!! reason: %s, status: %d, received_: %llu", keyid_.c_str(), why,
               status, static_cast<unsigned long long>(progress_.load()));
  }
  tasks->StopTask(url_);
  tasks->DestroyTask(url_);
  const int elapse = static_cast<int>(clock->NowMs() - started);
  VLOG_INFO("file(%s) download by P2P return, status: %d, elapse: %d ms", url_.c_str(), status, elapse);

  // From here on no callback runs: the file is this thread's alone.
  bool ok = why == nullptr && status == IP2PTasks::kStatusDone;
  // A done status is not enough. With filesize_ 1000 and 990 distinct bytes delivered, the file is
  // refused.
  if (ok && (fd_ < 0 || filesize_ == 0 || write_failed_ || received_ != filesize_)) {
    VLOG_ERROR("[%s] p2p download incomplete !!! received_: %llu, filesize_: %llu, write_failed: %d", keyid_.c_str(),
               static_cast<unsigned long long>(received_), static_cast<unsigned long long>(filesize_),
               write_failed_ ? 1 : 0);
    ok = false;
  }
  if (ok && !HeaderIsGood()) {
    VLOG_ERROR("[%s] p2p file header is bad !!!", keyid_.c_str());
    ok = false;
  }
  // Finish syncs and closes; if it fails, the file is discarded below as well.
  if (ok && !Finish(filesize_)) ok = false;
  if (!ok) {
    // Only a file this fetch created is its to remove: anything else at the
    // path belongs to someone else.
    if (created_) {
      Discard();
    } else {
      Close();
    }
    return kErrP2P;
  }
  return 0;
}

}  // namespace hotpush
}  // namespace vantor
