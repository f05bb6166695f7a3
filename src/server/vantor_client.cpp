#include "server/vantor_client.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "base/time/timer.h"
#include "client/vantor_sdk.h"
#include "common/common.h"
#include "global/global.h"
#include "hotpush/cache_file_format.h"
#include "log/logger.h"
#include "server/sdk_p2p_tasks.h"

namespace vantor {

VantorClient::VantorClient(const std::atomic<bool>* exit_flag, int fd)
    : exit_flag_(exit_flag), fd_(fd), tasks_(nullptr), clock_(nullptr), sdk_tasks_(nullptr), running_id_(0) {}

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
  if (task.status == kTaskStatusCancel) {
    // Its fetch has ended and been answered already.
    VLOG_INFO("cancel of request %u, which is not running, dropped", task.request_id);
    return 0;
  }
  return ProcessTask(task);
}

int VantorClient::ProcessTask(TASK_INFO& task) {
  // The texts are read up to their terminator or the field's end; the
  // record itself goes back as it came, apart from the result.
  const std::string url(task.url, strnlen(task.url, sizeof(task.url)));
  const std::string path(task.path, strnlen(task.path, sizeof(task.path)));
  std::string keyid;
  const uint64_t max_bytes = task.filesize;
  // Measured on the system's monotonic clock, which the server shares, not
  // the fetch's (a test's hand clock).
  const int64_t time_left = TaskDeadlineLeftMs(task.deadline_ms, base::time::GetUpTimeMS());
  task.status = kTaskStatusFailed;
  task.filesize = 0;
  if (!common::GetUrlKeyid(url, keyid)) {
    VLOG_ERROR("get url keyid failed !!! url: %s", url.c_str());
  } else if (url.size() >= sizeof(task.url) || path.size() >= sizeof(task.path) || path.empty()) {
    VLOG_ERROR("task %s url or path not terminated !!!", keyid.c_str());
  } else if (time_left <= 0) {
    // Taken up after the server stopped waiting: it no longer wants the
    // file, and may be fetching it another way.
    VLOG_ERROR("task %s (request %u) is past its deadline by %lld ms, not started !!!", keyid.c_str(),
               task.request_id, static_cast<long long>(-time_left));
  } else if (max_bytes == 0) {
    VLOG_ERROR("task %s (request %u) has no room, not started !!!", keyid.c_str(), task.request_id);
  } else {
    uint64_t filesize = 0;
    running_id_ = task.request_id;
    const int rc = Download(keyid, url, path, max_bytes, static_cast<uint64_t>(time_left), &filesize);
    running_id_ = 0;
    if (rc == 0) {
      VLOG_INFO("download file %s ok", url.c_str());
      task.status = kTaskStatusOk;
      task.filesize = filesize;
    }
  }
  WriteWhole(fd_, &task, sizeof(task));
  return 0;
}

bool VantorClient::CancelArrived(void* arg) {
  VantorClient* self = static_cast<VantorClient*>(arg);
  TASK_INFO record;
  const ssize_t n = recv(self->fd_, &record, sizeof(record), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) {
    VLOG_ERROR("fd(%d) closed during request %u !!!", self->fd_, self->running_id_);
    return true;
  }
  if (n != static_cast<ssize_t>(sizeof(record))) return false;  // nothing, or not whole yet
  if (!record.CheckOK() || record.status != kTaskStatusCancel) return false;  // for the loop after this fetch
  (void)!recv(self->fd_, &record, sizeof(record), MSG_DONTWAIT);
  if (record.request_id != self->running_id_) {
    VLOG_INFO("cancel of request %u, which is not running, dropped", record.request_id);
    return false;
  }
  VLOG_ERROR("request %u cancelled by the server", record.request_id);
  return true;
}

int VantorClient::Download(const std::string& keyid, const std::string& url, const std::string& path,
                           uint64_t max_bytes, uint64_t time_limit_ms, uint64_t* filesize) {
  uint64_t reported = 0;
  int rc;
  {
    hotpush::HotpushFile file(keyid, url, path);
    file.SetMaxContentBytes(max_bytes);
    file.SetTimeLimitMs(time_limit_ms);
    file.SetAbortCheck(&VantorClient::CancelArrived, this);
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
