// SdkP2PTasks: the download child's IP2PTasks over the client SDK's task
// scheduler (client::TaskScheduler), through which HotpushFile::P2PDownload
// creates, runs, polls, stops and destroys its task. Owned by the child's
// VantorClient, used on the child's main thread; the scheduler posts every
// call to its own thread and runs the task's callbacks there.
#pragma once

#include <string>

#include "hotpush/hotpush_file.h"

namespace vantor {

class SdkP2PTasks : public hotpush::IP2PTasks {
 public:
  int CreateTask(const std::string& url, int mode) override;
  int RunTask(const std::string& url, void* caller, RecvCb recv_cb, FilesizeCb filesize_cb,
              ErrorCb error_cb) override;
  int GetTaskStatus(const std::string& url) override;
  int GetTaskDebugInfo(const std::string& url, std::string& text) override;
  int StopTask(const std::string& url) override;
  int DestroyTask(const std::string& url) override;
};

}  // namespace vantor
