#include "server/vantor_client.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/common.h"
#include "global/global.h"
#include "log/logger.h"

namespace vantor {

using log::Logger;

VantorClient::VantorClient(const std::atomic<bool>* exit_flag, int fd) : exit_flag_(exit_flag), fd_(fd) {}

int VantorClient::Init() {
  Logger::Init("vantor-sdk");
  global::Load();
  VLOG_WARN("peer-to-peer fetching is not available in this build: every request is answered with status -1");
  return 0;
}

int VantorClient::Run() {
  while (!exit_flag_->load() && WaitForTask(fd_) >= 0) {
  }
  return 0;
}

int VantorClient::Release() { return 0; }

int VantorClient::WaitForTask(int fd) {
  fd_set read_set;
  fd_set except_set;
  FD_ZERO(&read_set);
  FD_ZERO(&except_set);
  FD_SET(fd, &read_set);
  FD_SET(fd, &except_set);
  struct timeval tv = {60, 0};
  int rc = select(fd + 1, &read_set, nullptr, &except_set, &tv);
  if (rc == 0) {
    VLOG_ERROR("no task to process");
    return 0;
  }
  if (rc < 0) {
    // A termination signal interrupts the wait; the loop then sees the flag.
    if (errno == EINTR) return 0;
    VLOG_ERROR("select error !!! errno: %d, errmsg: %s", errno, strerror(errno));
    return -1;
  }
  return HandleSelectEvent(fd, &read_set, &except_set);
}

int VantorClient::HandleSelectEvent(int fd, fd_set* read_set, fd_set* except_set) {
  if (FD_ISSET(fd, except_set)) {
    VLOG_ERROR("fd(%d) except !!!", fd);
    return -1;
  }
  if (FD_ISSET(fd, read_set)) {
    TASK_INFO task;
    task.magic = 0;
    ssize_t n;
    do {
      n = read(fd, &task, sizeof(task));
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(task))) {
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
  return -1;
}

int VantorClient::ProcessTask(TASK_INFO& task) {
  task.url[sizeof(task.url) - 1] = '\0';
  task.path[sizeof(task.path) - 1] = '\0';
  std::string url = task.url;
  std::string keyid;
  task.status = kTaskStatusFailed;
  task.filesize = 0;
  if (!common::GetUrlKeyid(url, keyid)) {
    VLOG_ERROR("get url keyid failed !!! url: %s", url.c_str());
  } else {
    VLOG_ERROR("download file %s by p2p failed !!! peer-to-peer fetching is not available", keyid.c_str());
  }
  ssize_t ignored = write(fd_, &task, sizeof(task));
  (void)ignored;
  return 0;
}

}  // namespace vantor
