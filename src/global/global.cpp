#include "global/global.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

bool Save() {
  char text[4096];
  std::string guid = UserGuid.Get();
  std::string real_ip = UdpRealIP.Get();
  std::string token = TrackerToken.Get();
  int n = snprintf(text, sizeof(text), "[*]\nguid=%s\nplatform=%d\nnat=%d\nouter_ip=%s\nuid=%llu\ntoken=%s\nhotpush=%lld\n",
                   guid.c_str(), Platform.load(), NatType.load(), real_ip.c_str(),
                   static_cast<unsigned long long>(TrackerUid.load()), token.c_str(),
                   static_cast<long long>(HotpushTimestamp.load()));
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) return false;

  // A crash or a full disk in the middle of a save must never leave a cut
  // state file: the identity and the tracker login would be lost. Write a
  // private temporary file beside it and rename it over the old one.
  char tmp[64];
  snprintf(tmp, sizeof(tmp), "%s.%d.tmp", kStateFile, static_cast<int>(getpid()));
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, text, static_cast<size_t>(n)) && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (!ok || rename(tmp, kStateFile) != 0) {
    unlink(tmp);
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
