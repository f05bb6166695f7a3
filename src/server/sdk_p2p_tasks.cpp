#include "server/sdk_p2p_tasks.h"

#include <stdint.h>

#include "client/task_scheduler.h"
#include "client/vantor_sdk.h"

namespace vantor {

namespace {

client::TaskScheduler* Scheduler() { return client::TaskScheduler::GetInstance(); }

}  // namespace

int SdkP2PTasks::CreateTask(const std::string& url, int mode) { return Scheduler()->CreateTask(url, mode); }

int SdkP2PTasks::RunTask(const std::string& url, void* caller, RecvCb recv_cb, FilesizeCb filesize_cb,
                         ErrorCb error_cb) {
  task_info info;
  info.filesize = 0;  // unknown: the first peer's answer tells it
  info.start = 0;
  info.end = UINT64_MAX;  // to the end of the file
  info.timeout = 0;
  info.caller = caller;
  info.recv_cb = recv_cb;
  info.filesize_cb = filesize_cb;
  info.error_cb = error_cb;
  return Scheduler()->RunTask(url, info);
}

int SdkP2PTasks::GetTaskStatus(const std::string& url) { return Scheduler()->GetTaskStatus(url); }

int SdkP2PTasks::GetTaskDebugInfo(const std::string& url, std::string& text) {
  return Scheduler()->GetTaskDebugInfo(url, text);
}

int SdkP2PTasks::StopTask(const std::string& url) {
  const int rc = Scheduler()->StopTask(url);
  // The stop is posted: once it has run, no callback of the task comes any
  // more and the output file belongs to the polling thread again.
  Scheduler()->WaitIdle();
  return rc;
}

int SdkP2PTasks::DestroyTask(const std::string& url) { return Scheduler()->DestroyTask(url); }

}  // namespace vantor
