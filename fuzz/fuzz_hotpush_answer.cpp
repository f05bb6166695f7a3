// libFuzzer target of the hotpush client's receive path: any bytes, cut into
// chunks of a size taken from the first byte, arrive while the client waits
// for its answer (one exchange). Whatever they hold, the client must stay
// within its bounds: at most kMaxHotFiles hot and kMaxCoolFiles cool URLs handed on,
// each hot keyid once, no URL longer than kMaxUrlLength, and no state but
// waiting or idle.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/common.h"
#include "common/scheduler.h"
#include "hotpush/hotpush_client.h"

namespace {

using vantor::hotpush::HotpushClient;

class Owner : public HotpushClient::Owner {
 public:
  uint64_t GetMaxCacheSize() override { return 1 << 30; }
  uint64_t GetFreeCacheSize() override { return 1 << 30; }
  uint64_t GetTotalFiles() override { return 0; }
  uint64_t GetTotalCacheSize() override { return 0; }
  void AddFile(std::string url) override { added.push_back(url); }
  void DelFile(std::string url) override { deleted.push_back(url); }
  std::vector<std::string> added;
  std::vector<std::string> deleted;
};

std::string g_dir;

void RemoveDir() {
  unlink((g_dir + "/user.ini").c_str());
  rmdir(g_dir.c_str());
}

bool Init() {
  // An answer saves the state file in the working directory: keep it out
  // of the way, on a memory file system where there is one, and remove it
  // at exit.
  char tmpl[] = "/dev/shm/vantor_fuzz_hotpush_XXXXXX";
  char tmpl2[] = "/tmp/vantor_fuzz_hotpush_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (dir == nullptr) dir = mkdtemp(tmpl2);
  if (dir == nullptr || chdir(dir) != 0) std::abort();
  g_dir = dir;
  atexit(&RemoveDir);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Init();
  (void)ready;
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0] % 64) + 1;
  vantor::common::IScheduler scheduler("fuzz");
  Owner owner;
  {
    HotpushClient client(&scheduler, &owner, "127.0.0.1", 1);
    for (size_t at = 1; at < size; at += chunk) {
      const size_t n = size - at < chunk ? size - at : chunk;
      client.ReceiveForTest(std::string(reinterpret_cast<const char*>(data + at), n));
      const HotpushClient::Status status = client.GetStatus();
      if (status != HotpushClient::Status_WaitAnswer && status != HotpushClient::Status_Idle) std::abort();
      // An answer or a failure ends the exchange; bytes after it would start
      // another one, whose list may name the same keyids again.
      if (status == HotpushClient::Status_Idle) break;
    }
    // Runs the handed-on URLs (the retry and timeouts lie in the future).
    scheduler.RunDueTasksForTest();
  }
  if (owner.added.size() > HotpushClient::kMaxHotFiles) std::abort();
  if (owner.deleted.size() > HotpushClient::kMaxCoolFiles) std::abort();
  std::set<std::string> keyids;
  for (const std::string& url : owner.added) {
    if (url.size() > HotpushClient::kMaxUrlLength) std::abort();
    std::string keyid;
    if (!vantor::common::GetUrlKeyid(url, keyid)) keyid = url;
    if (!keyids.insert(keyid).second) std::abort();
  }
  for (const std::string& url : owner.deleted) {
    if (url.size() > HotpushClient::kMaxUrlLength) std::abort();
  }
  return 0;
}
