// The 544-byte request/reply record exchanged over the socket pair between
// the server and its download child. Sent as raw bytes in host order: both
// ends are the same program on the same machine.
//
//   offset size field
//     0     4   magic     fixed marker (kTaskInfoMagic)
//     4   260   url       zero-terminated text
//   264   260   path      zero-terminated text (the ".tmp" output path)
//   524     4   reserved
//   528     8   filesize  0 in a request; content size in a good reply
//   536     4   status    0 in a request; 2 success, -1 failure in a reply
//   540     4   reserved
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vantor {

const uint32_t kTaskInfoMagic = 0x564E5452;  // "VNTR"
const int32_t kTaskStatusOk = 2;
const int32_t kTaskStatusFailed = -1;

typedef struct tagTaskInfo {
  uint32_t magic;
  char url[260];
  char path[260];
  uint32_t reserved1;
  uint64_t filesize;
  int32_t status;
  uint32_t reserved2;

  tagTaskInfo() { Reset(); }
  void Reset() {
    magic = kTaskInfoMagic;
    memset(url, 0, sizeof(url));
    memset(path, 0, sizeof(path));
    reserved1 = 0;
    filesize = 0;
    status = 0;
    reserved2 = 0;
  }
  bool CheckOK() const { return magic == kTaskInfoMagic; }
} TASK_INFO;

static_assert(sizeof(TASK_INFO) == 544, "the pipe record is 544 bytes");
static_assert(offsetof(TASK_INFO, filesize) == 528, "filesize at 528");
static_assert(offsetof(TASK_INFO, status) == 536, "status at 536");

}  // namespace vantor
