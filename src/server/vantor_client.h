// VantorClient: the main object of the forked download child. It waits on its
// end of the socket pair for one request record at a time, fetches the named
// URL from peers into the record's path (HotpushFile::P2PDownload over the
// client scheduler's tasks) and writes the record back with the result:
// status 2 and the content size only when the whole file is on disk.
// The record names the child's own file (created exclusively), the most it
// may write and the time by which it must have replied; the fetch ends by
// then, or at once when a cancel record for it arrives, and still replies.
//
// Lives on the child's main thread for the child's life; every method runs
// there. The stop flag is set by the child's signal handler (or its parent
// dying, through the parent-death signal) and is checked at least once a
// second while waiting for a record and during a fetch. Neither pointer is
// owned.
#pragma once

#include <atomic>
#include <string>

#include "common/task_info.h"
#include "hotpush/hotpush_file.h"

namespace vantor {

class VantorClient {
 public:
  // How long the child waits for a record before it logs that it is idle.
  static constexpr int kIdleLogMs = 60000;
  // The slice in which waits look at the stop flag.
  static constexpr int kStopCheckMs = 1000;

  VantorClient(const std::atomic<bool>* exit_flag, int fd);
  ~VantorClient();

  // Starts the client SDK (vantor_init) and fetches through its scheduler.
  int Init();
  // Serves records until the stop flag is set, the pair is closed or broken,
  // or a record is bad. 0.
  int Run();
  // Stops the client SDK (vantor_release) if Init started it.
  int Release();

  // Fetches through tasks, with clock for the fetch's bounds (null: the
  // real one), in place of Init's SDK; neither is owned.
  void SetTasks(hotpush::IP2PTasks* tasks, hotpush::IP2PClock* clock = nullptr) {
    tasks_ = tasks;
    clock_ = clock;
  }

 private:
  // Waits up to kIdleLogMs for a record and handles it. 0 to go on (also
  // when the stop flag was seen), -1 to end.
  int WaitForTask(int fd);
  // Reads one whole record and runs it; -1 for a closed pair, an error, a
  // short record or a bad marker.
  int HandleEvent(int fd, short revents);
  // Reads exactly size bytes; retries short and interrupted reads. The
  // count read, which is less than size at end of file, on an error or on a
  // stop.
  size_t ReadWhole(int fd, void* buf, size_t size);
  int ProcessTask(TASK_INFO& task);
  int Download(const std::string& keyid, const std::string& url, const std::string& path, uint64_t max_bytes,
               uint64_t time_limit_ms, uint64_t* filesize);
  // The running fetch's abort check (arg: the client): true once a cancel of
  // the running request has been read from the pair, or the pair is closed.
  // Reads only whole cancel records; a request is left where it is.
  static bool CancelArrived(void* arg);
  bool WriteWhole(int fd, const void* buf, size_t size);
  bool Stopping() const { return exit_flag_ != nullptr && exit_flag_->load(); }

  const std::atomic<bool>* exit_flag_;
  int fd_;
  hotpush::IP2PTasks* tasks_;
  hotpush::IP2PClock* clock_;
  // The SDK's tasks, when Init started it.
  hotpush::IP2PTasks* sdk_tasks_;
  // The request being fetched (0 while idle).
  uint32_t running_id_;
};

}  // namespace vantor
