// Process-wide run-time state: values from the command line, from the servers
// during operation (tracker login, punch and STUN results) and from the state
// file "./user.ini". Numbers are atomics and texts are SharedText, so any thread
// may read them while another writes. Save/Load rewrite and read the state file.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

#include "global/shared_value.h"

namespace vantor {
namespace global {

enum EnumHotpushMode {
  HotpushModeHTTP = 1,
  HotpushModeP2P = 2,
};

extern SharedText UserGuid;
extern std::atomic<int32_t> Platform;
extern std::atomic<int32_t> MaxUploadSpeed;
extern std::atomic<int32_t> UploadAvgSpeed;
extern std::atomic<int32_t> NatType;
extern SharedText UdpLocalIP;
extern std::atomic<u_short> UdpLocalPort;
extern SharedText UdpRealIP;
extern std::atomic<u_short> UdpRealPort;
extern std::atomic<uint64_t> TrackerUid;
extern SharedText TrackerToken;
extern SharedText HotpushCachePath;
extern std::atomic<size_t> HotpushMaxCacheSize;
extern std::atomic<int32_t> HotpushMode;
extern std::atomic<time_t> HotpushTimestamp;
extern SharedText NicName;
extern std::atomic<int> NotifyFd;

// Path of the state file, relative to the working directory.
extern const char* const kStateFile;

// Longest text value (guid, public address, token) the state file holds.
constexpr size_t kMaxStateValueLength = 1024;

// True when value can be written under key into the state file and read back
// unchanged: no line break, NUL, "[", "]" or "#", at most
// kMaxStateValueLength bytes, and nothing the line parser would trim or cut.
bool IsPersistableValue(const char* key, const std::string& value);

// Writes the state file whole: a private temporary file beside it (mkstemp),
// written, synced and renamed over the old one (mode 0600). Saves from several
// threads are serialised, so each one either replaces the file whole or fails.
// A text value that is not persistable is kept in memory but not written: the
// file keeps the value it held for that key (a WARN names the key). False when
// the file cannot be written. Any thread.
bool Save();
// Reads the state file. False when it cannot be opened or holds no key.
bool Load();
void SetNatType(const std::string& ip, int32_t nat);
void SetTrackerInfo(uint64_t uid, const std::string& token);
void UpdateHotpushTimestamp();
bool CanLaunchServer();

// Test seam: puts every value back to its initial value.
void ResetForTest();

}  // namespace global
}  // namespace vantor
