#include "global/global.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "config/config.h"
#include "global/ini_file.h"
#include "log/logger.h"

namespace vantor {
namespace global {

SharedText UserGuid;
std::atomic<int32_t> Platform{device_type * 100000 + os_type * 100 + app_type};
std::atomic<int32_t> MaxUploadSpeed{0};
std::atomic<int32_t> UploadAvgSpeed{0};
std::atomic<int32_t> NatType{5};
SharedText UdpLocalIP;
std::atomic<u_short> UdpLocalPort{0};
SharedText UdpRealIP;
std::atomic<u_short> UdpRealPort{0};
std::atomic<uint64_t> TrackerUid{0};
SharedText TrackerToken;
SharedText HotpushCachePath;
std::atomic<size_t> HotpushMaxCacheSize{0};
std::atomic<int32_t> HotpushMode{HotpushModeHTTP};
std::atomic<time_t> HotpushTimestamp{0};
SharedText NicName;
std::atomic<int> NotifyFd{-1};

const char* const kStateFile = "./user.ini";

namespace {

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool IsPersistableValue(const char* key, const std::string& value) {
  if (value.size() > kMaxStateValueLength) return false;
  if (value.find_first_of(std::string("\n\r\0[]#", 7)) != std::string::npos) return false;
  // Whatever the parser would trim, cut at a comment marker or drop must not
  // be written either: the value has to come back byte for byte.
  std::map<std::string, std::string> parsed;
  std::string section = "*";
  analyzeini(std::string(key) + "=" + value, section, parsed);
  auto it = parsed.find(std::string("*") + MIDDLESTRING + key);
  const std::string back = it == parsed.end() ? std::string() : it->second;
  return back == value;
}

namespace {

// Saves within this process take the mutex first, so that its threads queue
// on it instead of each holding a descriptor of the lock file.
std::mutex g_save_mutex;

std::atomic<unsigned> g_owned_keys{kAllStateKeys};

// The text to write for key: the value in memory when it reads back
// unchanged, else the value the file already holds (or none).
std::string PersistedText(const char* key, const std::string& value, const IniFile& current) {
  if (IsPersistableValue(key, value)) return value;
  // The value may be a secret or hostile text: only the key is named.
  VLOG_WARN("state file: %s not saved (%zu bytes, holds a line break, '[', ']', '#' or blanks the file cannot keep)",
            key, value.size());
  const std::string kept = current.read_string("*", key, "");
  return IsPersistableValue(key, kept) ? kept : std::string();
}

// The file's own text for a key another process owns; a value that could
// not be written back unchanged is left out.
std::string FileText(const char* key, const IniFile& current) {
  const std::string kept = current.read_string("*", key, "");
  return IsPersistableValue(key, kept) ? kept : std::string();
}

// Holds an exclusive flock on the lock file beside the state file for its
// life. The state file itself cannot carry the lock: each save renames a new
// file over it, so two processes could each lock a different inode. The lock
// file is never removed, for the same reason.
class StateFileLock {
 public:
  StateFileLock() {
    const std::string path = std::string(kStateFile) + ".lock";
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~StateFileLock() {
    if (fd_ >= 0) close(fd_);  // releases the lock
  }
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

void SetOwnedStateKeys(unsigned keys) { g_owned_keys = keys & kAllStateKeys; }

unsigned OwnedStateKeys() { return g_owned_keys.load(); }

bool Save() {
  const unsigned owned = g_owned_keys.load();
  if (owned == 0) return true;
  std::lock_guard<std::mutex> lock(g_save_mutex);
  StateFileLock file_lock;
  if (!file_lock.held()) return false;
  // Read under the lock: the other process's keys keep what it last wrote.
  IniFile current;
  current.open(kStateFile);
  auto text_of = [&](unsigned bit, const char* key, const std::string& mine) {
    if ((owned & bit) == 0) return FileText(key, current);
    return PersistedText(key, mine, current);
  };
  std::string text = "[*]\n";
  text += "guid=" + text_of(kStateGuid, "guid", UserGuid.Get()) + "\n";
  text += "platform=" + text_of(kStatePlatform, "platform", std::to_string(Platform.load())) + "\n";
  text += "nat=" + text_of(kStateNat, "nat", std::to_string(NatType.load())) + "\n";
  text += "outer_ip=" + text_of(kStateOuterIp, "outer_ip", UdpRealIP.Get()) + "\n";
  text += "uid=" + text_of(kStateUid, "uid", std::to_string(static_cast<unsigned long long>(TrackerUid.load()))) + "\n";
  text += "token=" + text_of(kStateToken, "token", TrackerToken.Get()) + "\n";
  text += "hotpush=" +
          text_of(kStateHotpush, "hotpush", std::to_string(static_cast<long long>(HotpushTimestamp.load()))) + "\n";

  // A crash or a full disk in the middle of a save must never leave a cut
  // state file: the identity and the tracker login would be lost. Write a
  // private temporary file beside it and rename it over the old one.
  std::string tmp = std::string(kStateFile) + ".XXXXXX";
  int fd = mkostemp(&tmp[0], O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp.c_str(), kStateFile) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

bool Load() {
  IniFile ini;
  if (!ini.open(kStateFile)) return false;
  if (UserGuid.empty()) UserGuid.Set(ini.read_string("*", "guid", ""));
  Platform = ini.read_int("*", "platform", 0);
  // The uid is written unsigned; read it back the same way so that uids
  // above 2^63 survive a restart.
  TrackerUid = strtoull(ini.read_string("*", "uid", "0").c_str(), nullptr, 10);
  TrackerToken.Set(ini.read_string("*", "token", ""));
  HotpushTimestamp = static_cast<time_t>(ini.read_long("*", "hotpush", 0));
  return true;
}

void SetNatType(const std::string& ip, int32_t nat) {
  UdpRealIP.Set(ip);
  NatType = nat;
  Save();
}

void SetTrackerInfo(uint64_t uid, const std::string& token) {
  TrackerUid = uid;
  TrackerToken.Set(token);
  Save();
}

void UpdateHotpushTimestamp() {
  HotpushTimestamp = time(nullptr);
  Save();
}

bool CanLaunchServer() { return !HotpushCachePath.empty() && HotpushMaxCacheSize.load() != 0; }

void ResetForTest() {
  UserGuid.Set("");
  Platform = device_type * 100000 + os_type * 100 + app_type;
  MaxUploadSpeed = 0;
  UploadAvgSpeed = 0;
  NatType = 5;
  UdpLocalIP.Set("");
  UdpLocalPort = 0;
  UdpRealIP.Set("");
  UdpRealPort = 0;
  TrackerUid = 0;
  TrackerToken.Set("");
  HotpushCachePath.Set("");
  HotpushMaxCacheSize = 0;
  HotpushMode = HotpushModeHTTP;
  HotpushTimestamp = 0;
  NicName.Set("");
  NotifyFd = -1;
  g_owned_keys = kAllStateKeys;
}

}  // namespace global
}  // namespace vantor
