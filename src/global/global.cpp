#include "global/global.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Serialises saves: the temporary files are private, but two renames racing
// could still put an older content last.
std::mutex g_save_mutex;

// The text to write for key: the value in memory when it reads back
// unchanged, else the value the file already holds (or none).
std::string PersistedText(const char* key, const std::string& value, const IniFile& old) {
  if (IsPersistableValue(key, value)) return value;
  // The value may be a secret or hostile text: only the key is named.
  VLOG_WARN("state file: %s not saved (%zu bytes, holds a line break, '[', ']', '#' or blanks the file cannot keep)",
            key, value.size());
  const std::string kept = old.read_string("*", key, "");
  return IsPersistableValue(key, kept) ? kept : std::string();
}

}  // namespace

bool Save() {
  std::lock_guard<std::mutex> lock(g_save_mutex);
  const std::string guid = UserGuid.Get();
  const std::string real_ip = UdpRealIP.Get();
  const std::string token = TrackerToken.Get();
  IniFile old;
  if (!IsPersistableValue("guid", guid) || !IsPersistableValue("outer_ip", real_ip) ||
      !IsPersistableValue("token", token)) {
    old.open(kStateFile);
  }
  std::string text = "[*]\n";
  text += "guid=" + PersistedText("guid", guid, old) + "\n";
  text += "platform=" + std::to_string(Platform.load()) + "\n";
  text += "nat=" + std::to_string(NatType.load()) + "\n";
  text += "outer_ip=" + PersistedText("outer_ip", real_ip, old) + "\n";
  text += "uid=" + std::to_string(static_cast<unsigned long long>(TrackerUid.load())) + "\n";
  text += "token=" + PersistedText("token", token, old) + "\n";
  text += "hotpush=" + std::to_string(static_cast<long long>(HotpushTimestamp.load())) + "\n";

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
}

}  // namespace global
}  // namespace vantor
