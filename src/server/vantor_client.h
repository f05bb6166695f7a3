// VantorClient: the main object of the forked download child. It waits on its
// end of the socket pair for one request record at a time and writes the
// record back with the result. Runs on the child's main thread only.
//
// This build has no peer-to-peer download client: every request is answered
// with status -1, so that the server falls back to its HTTP fetch.
#pragma once

#include <atomic>
#include <sys/select.h>

#include "common/task_info.h"

namespace vantor {

class VantorClient {
 public:
  VantorClient(const std::atomic<bool>* exit_flag, int fd);
  int Init();
  int Run();
  int Release();

 private:
  int WaitForTask(int fd);
  int HandleSelectEvent(int fd, fd_set* read_set, fd_set* except_set);
  int ProcessTask(TASK_INFO& task);

  const std::atomic<bool>* exit_flag_;
  int fd_;
};

}  // namespace vantor
