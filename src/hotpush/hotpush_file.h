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
// thread, the only one that touches the object after the task started.
//
// A fetch either leaves a complete file or none: every write is checked, the
// file is synced, its size must be the header plus the announced content
// length, and on any failure the output file is removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vantor {
namespace hotpush {

class HotpushFile {
 public:
  // CurlDownload results besides 0, the positive errno of a failed open and
  // libcurl's positive error codes.
  static constexpr int kErrHttpStatus = -1;    // the final HTTP status is not 200
  static constexpr int kErrLength = -2;        // received bytes differ from the content length (or none given)
  static constexpr int kErrRefused = -3;       // not an http or https URL
  static constexpr int kErrIncomplete = -4;    // the file could not be written, synced or closed whole

  static constexpr long kConnectTimeoutSecs = 3;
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

  // HTTP GET of the URL into the output path; redirects followed (at most
  // 10, http and https only). 0 when the final status was 200 and exactly
  // the announced content length arrived and reached the disk; else one of
  // the codes above, with the output file removed.
  int CurlDownload();

  // Content size of the finished file (0 until known).
  uint64_t GetFileSize() const { return filesize_; }

  // True for an http:// or https:// URL (scheme in any case): the only
  // ones a hot file is fetched from.
  static bool IsFetchableUrl(const std::string& url);

  // libcurl's write callback: size x nmemb body bytes for the HotpushFile
  // _this; returns the count taken, anything else aborts the transfer.
  static size_t OnCurlRecvData(char* buf, size_t size, size_t nmemb, void* _this);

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

  const std::string keyid_;
  const std::string url_;
  const std::string filepath_;
  int fd_;
  uint64_t filesize_;
  uint64_t received_;
  uint64_t max_content_;
  bool write_failed_;
};

}  // namespace hotpush
}  // namespace vantor
