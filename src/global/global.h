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

// The keys of the state file, as bits of a set: which keys a process writes.
enum StateKey : unsigned {
  kStateGuid = 1u << 0,
  kStatePlatform = 1u << 1,
  kStateNat = 1u << 2,
  kStateOuterIp = 1u << 3,
  kStateUid = 1u << 4,
  kStateToken = 1u << 5,
  kStateHotpush = 1u << 6,
  kAllStateKeys = (1u << 7) - 1,
};

// The keys the forked download child writes: none. The file is the node's:
// the node creates the identity, logs in to the tracker, finds its NAT type
// and outer address and runs the hotpush cycle. The child's own tracker
// login and NAT results stay in its memory; written, they would replace the
// node's newer values with the child's stale copy of the file.
constexpr unsigned kDownloadChildStateKeys = 0;

// Sets the keys this process owns (a set of StateKey bits); Save writes
// only those and keeps the file's current value of every other key. A
// process owns every key until it says otherwise. Call before any session
// that saves starts; any thread.
void SetOwnedStateKeys(unsigned keys);
unsigned OwnedStateKeys();

// Writes the state file whole: under an advisory lock (flock) on
// "./user.ini.lock", which every process that saves takes, the file is read
// again, the keys this process owns get its values in memory, the others
// keep the file's, and the result goes to a private temporary file beside
// it (mkstemp), written, synced and renamed over the old one (mode 0600).
// Each save, from any thread or process, either replaces the file whole or
// fails, and never puts back an older value of a key another process owns.
// A text value that is not persistable is kept in memory but not written:
// the file keeps the value it held for that key (a WARN names the key).
// False when the file cannot be written; true without touching the file
// when this process owns no key. Any thread.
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
