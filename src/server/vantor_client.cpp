#include "server/vantor_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "client/vantor_sdk.h"
#include "common/common.h"
#include "global/global.h"
#include "hotpush/cache_file_format.h"
#include "log/logger.h"
#include "server/sdk_p2p_tasks.h"

namespace vantor {

VantorClient::VantorClient(const std::atomic<bool>* exit_flag, int fd)
    : exit_flag_(exit_flag), fd_(fd), tasks_(nullptr), clock_(nullptr), sdk_tasks_(nullptr) {}

VantorClient::~VantorClient() { delete sdk_tasks_; }

int VantorClient::Init() {
  // The node and this child share the state file of the working directory;
  // the file holds the node's values, so the child's sessions never write it.
  global::SetOwnedStateKeys(global::kDownloadChildStateKeys);
  vantor_init();
  sdk_tasks_ = new (std::nothrow) SdkP2PTasks();
  if (sdk_tasks_ == nullptr) {
    VLOG_ERROR("no memory for the task adapter !!! every request will fail");
    return -1;
  }
  tasks_ = sdk_tasks_;
  return 0;
}

int VantorClient::Release() {
  if (sdk_tasks_ == nullptr) return 0;
  vantor_release();
  tasks_ = nullptr;
  delete sdk_tasks_;
  sdk_tasks_ = nullptr;
  return 0;
}

int VantorClient::Run() {
  while (!Stopping() && WaitForTask(fd_) >= 0) {
  }
  return 0;
}

int VantorClient::WaitForTask(int fd) {
  // Sliced, so that a stop signal taken by another thread of this process
  // (which does not interrupt the wait) is still seen within a second.
  for (int waited = 0; waited < kIdleLogMs; waited += kStopCheckMs) {
    if (Stopping()) return 0;
    struct pollfd pfd = {fd, POLLIN, 0};
    const int rc = poll(&pfd, 1, kStopCheckMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      VLOG_ERROR("select error !!! errno: %d, errmsg: %s", err, strerror(err));
      return -1;
    }
    if (rc > 0) return HandleEvent(fd, pfd.revents);
  }
  VLOG_ERROR("no task to process");
  return 0;
}

size_t VantorClient::ReadWhole(int fd, void* buf, size_t size) {
  char* out = static_cast<char*>(buf);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = recv(fd, out + got, size - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    // The rest of the record is on its way: wait for it, but not past a stop.
    if (Stopping()) break;
    struct pollfd pfd = {fd, POLLIN, 0};
    (void)poll(&pfd, 1, kStopCheckMs);
  }
  return got;
}

bool VantorClient::WriteWhole(int fd, const void* buf, size_t size) {
  const char* in = static_cast<const char*>(buf);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = send(fd, in + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      VLOG_ERROR("write fd(%d) error !!! sent: %zu, errno: %d, errmsg: %s", fd, sent, err, strerror(err));
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

int VantorClient::HandleEvent(int fd, short revents) {
  if ((revents & (POLLERR | POLLNVAL)) != 0) {
    VLOG_ERROR("fd(%d) except !!!", fd);
    return -1;
  }
  if ((revents & (POLLIN | POLLHUP)) == 0) return -1;
  TASK_INFO task;
  task.magic = 0;
  const size_t n = ReadWhole(fd, &task, sizeof(task));
  if (n != sizeof(task)) {
    VLOG_ERROR("fd(%d) recv error !!! received: %d, sizeof(TASK_INFO): %zu", fd, static_cast<int>(n),
               sizeof(TASK_INFO));
    return -1;
  }
  if (!task.CheckOK()) {
    VLOG_ERROR("task_info check failed !!!");
    return -1;
  }
  return ProcessTask(task);
}

int VantorClient::ProcessTask(TASK_INFO& task) {
  // The texts are read up to their terminator or the field's end; the
  // record itself goes back as it came, apart from the result.
  const std::string url(task.url, strnlen(task.url, sizeof(task.url)));
  const std::string path(task.path, strnlen(task.path, sizeof(task.path)));
  std::string keyid;
  task.status = kTaskStatusFailed;
  task.filesize = 0;
  if (!common::GetUrlKeyid(url, keyid)) {
    VLOG_ERROR("get url keyid failed !!! url: %s", url.c_str());
  } else if (url.size() >= sizeof(task.url) || path.size() >= sizeof(task.path) || path.empty()) {
    VLOG_ERROR("task %s url or path not terminated !!!", keyid.c_str());
  } else {
    uint64_t filesize = 0;
    if (Download(keyid, url, path, &filesize) == 0) {
      VLOG_INFO("download file %s ok", url.c_str());
      task.status = kTaskStatusOk;
      task.filesize = filesize;
    }
  }
  WriteWhole(fd_, &task, sizeof(task));
  return 0;
}

int VantorClient::Download(const std::string& keyid, const std::string& url, const std::string& path,
                           uint64_t* filesize) {
  uint64_t reported = 0;
  int rc;
  {
    hotpush::HotpushFile file(keyid, url, path);
    rc = file.P2PDownload(tasks_, exit_flag_, clock_);
    reported = file.GetFileSize();
  }
  if (rc != 0) {
    VLOG_ERROR("download file %s by p2p failed !!!", keyid.c_str());
    return rc;
  }
  // The reply carries what is on disk; the fetch checked it is header + the
  // size the peers reported, so the two agree unless the file was touched.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_size) != reported + hotpush::kFileHeaderSize) {
    VLOG_ERROR("download file %s by p2p failed !!! the file on disk changed", keyid.c_str());
    unlink(path.c_str());
    return -1;
  }
  VLOG_INFO("download file %s by p2p ok, filesize: %llu", keyid.c_str(), static_cast<unsigned long long>(reported));
  *filesize = reported;
  return 0;
}

}  // namespace vantor
