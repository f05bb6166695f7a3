// libFuzzer target of the state file "./user.ini". Two kinds of input,
// chosen by the first byte:
// - even: the rest is a file's content. Load must read it without fault, and
//   what it loaded must come back unchanged through Save and Load (values the
//   file cannot keep come back empty), with no other key disturbed.
// - odd: the rest gives the values in memory (texts of any bytes and length,
//   numbers of any value). After Save and Load every number is back exactly
//   and every text is back unchanged, or empty where it cannot be kept.
// The target works in a private directory of its own (on tmpfs when there is
// one, since every save syncs), which it removes at exit.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "global/global.h"
#include "global/ini_file.h"
#include "log/logger.h"

namespace global = vantor::global;

namespace {

std::string g_workdir;

void NoLog(int, const char*) {}

void RemoveWorkdir() {
  std::error_code ec;
  if (!g_workdir.empty()) std::filesystem::remove_all(g_workdir, ec);
}

struct State {
  std::string guid;
  int32_t platform;
  uint64_t uid;
  std::string token;
  int64_t hotpush;
};

State Current() {
  return {global::UserGuid.Get(), global::Platform.load(), global::TrackerUid.load(), global::TrackerToken.Get(),
          static_cast<int64_t>(global::HotpushTimestamp.load())};
}

void WriteStateFile(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(global::kStateFile, "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  if (std::fclose(f) != 0) std::abort();
}

// Saves what is in memory, loads it back into fresh globals and checks it
// against expected: texts that cannot be kept come back empty (the file held
// none before the save, or held the same unkeepable text).
void CheckRoundTrip(const State& expected) {
  if (!global::Save()) std::abort();
  global::ResetForTest();
  if (!global::Load()) std::abort();
  const State back = Current();
  const std::string guid = global::IsPersistableValue("guid", expected.guid) ? expected.guid : "";
  const std::string token = global::IsPersistableValue("token", expected.token) ? expected.token : "";
  if (back.guid != guid || back.token != token) std::abort();
  if (back.platform != expected.platform || back.uid != expected.uid || back.hotpush != expected.hotpush) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vantor::log::Logger::SetLogFunc(&NoLog);
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string tmpl = std::string(base) + "/vantor_fuzz_state_XXXXXX";
    if (mkdtemp(&tmpl[0]) != nullptr) {
      g_workdir = tmpl;
      break;
    }
  }
  if (g_workdir.empty() || chdir(g_workdir.c_str()) != 0) std::abort();
  std::atexit(&RemoveWorkdir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  global::ResetForTest();
  if ((data[0] & 1) == 0) {
    WriteStateFile(data + 1, size - 1);
    // The parser on the same bytes held in memory agrees with the file read.
    vantor::global::IniFile ini;
    const bool parsed = ini.parse(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    if (global::Load() != parsed) std::abort();
    if (!parsed) return 0;
    if (global::UserGuid.Get() != ini.read_string("*", "guid", "")) std::abort();
    if (global::TrackerToken.Get() != ini.read_string("*", "token", "")) std::abort();
    CheckRoundTrip(Current());
    return 0;
  }
  // No file before the save: a value the file cannot keep has nothing to
  // fall back on.
  unlink(global::kStateFile);
  FuzzedDataProvider in(data + 1, size - 1);
  State s;
  s.platform = in.ConsumeIntegral<int32_t>();
  s.uid = in.ConsumeIntegral<uint64_t>();
  s.hotpush = in.ConsumeIntegral<int64_t>();
  s.guid = in.ConsumeRandomLengthString(2 * global::kMaxStateValueLength);
  s.token = in.ConsumeRandomLengthString(2 * global::kMaxStateValueLength);
  const std::string real_ip = in.ConsumeRemainingBytesAsString();
  global::UserGuid.Set(s.guid);
  global::Platform = s.platform;
  global::TrackerUid = s.uid;
  global::TrackerToken.Set(s.token);
  global::HotpushTimestamp = static_cast<time_t>(s.hotpush);
  global::UdpRealIP.Set(real_ip);
  CheckRoundTrip(s);
  return 0;
}
