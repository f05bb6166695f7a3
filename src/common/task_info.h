// The 544-byte request/reply record exchanged over the socket pair between
// the server and its download child. Sent as raw bytes in host order: both
// ends are the same program on the same machine.
//
//   offset size field
//     0     4   magic        fixed marker (kTaskInfoMagic)
//     4   260   url          zero-terminated text
//   264   260   path         zero-terminated text: the file the child creates
//                            (exclusively; a name of this request's own)
//   524     4   request_id   chosen by the server, never 0; echoed in the reply
//                            and named by a cancel
//   528     8   filesize     in a request the most content bytes the child may
//                            write (the disk's free space less its reserve, and
//                            the cache's room; 0 refuses all); in a good reply
//                            the content size
//   536     4   status       0 in a request, 1 in a cancel; 2 success, -1 failure
//                            in a reply
//   540     4   deadline_ms  low 32 bits of the monotonic clock (ms) by which the
//                            child must have replied; compared modulo 2^32
//
// One request is outstanding at a time. A server that stops waiting sends a
// cancel with the same request_id, url and path; the child ends that fetch,
// removes its file and still replies (-1). A cancel for a request that is not
// running is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantor {

const uint32_t kTaskInfoMagic = 0x564E5452;  // "VNTR"
const int32_t kTaskStatusOk = 2;
const int32_t kTaskStatusFailed = -1;
const int32_t kTaskStatusCancel = 1;  // the status of a cancel record

// Milliseconds from now_ms (the monotonic clock) to deadline_ms as carried in
// a record; negative once it has passed. Valid for deadlines within 24 days.
inline int64_t TaskDeadlineLeftMs(uint32_t deadline_ms, uint64_t now_ms) {
  return static_cast<int32_t>(deadline_ms - static_cast<uint32_t>(now_ms));
}

typedef struct tagTaskInfo {
  uint32_t magic;
  char url[260];
  char path[260];
  uint32_t request_id;
  uint64_t filesize;
  int32_t status;
  uint32_t deadline_ms;

  tagTaskInfo() { Reset(); }
  void Reset() {
    magic = kTaskInfoMagic;
    memset(url, 0, sizeof(url));
    memset(path, 0, sizeof(path));
    request_id = 0;
    filesize = 0;
    status = 0;
    deadline_ms = 0;
  }
  bool CheckOK() const { return magic == kTaskInfoMagic; }
} TASK_INFO;

static_assert(sizeof(TASK_INFO) == 544, "the pipe record is 544 bytes");
static_assert(offsetof(TASK_INFO, filesize) == 528, "filesize at 528");
static_assert(offsetof(TASK_INFO, status) == 536, "status at 536");
static_assert(offsetof(TASK_INFO, request_id) == 524, "request_id at 524");
static_assert(offsetof(TASK_INFO, deadline_ms) == 540, "deadline_ms at 540");

}  // namespace vantor
