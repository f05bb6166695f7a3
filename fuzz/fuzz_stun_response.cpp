// libFuzzer target of the STUN answer parser and of the detection's handling
// of any datagram: ParseStunMessage must never read past the bytes it is
// given and must accept only whole messages; a datagram fed to the test
// sequence from any source on either socket must never make it report a
// public endpoint that is not a usable unicast address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stun/stun_message.h"
#include "stun/stun_probe.h"

using namespace vantor::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly size bytes, so that any read beyond is caught.
  std::vector<uint8_t> buf(data, data + size);
  tagStunMessage msg;
  const int32_t rc = ParseStunMessage(buf.data(), buf.size(), &msg);
  if (rc == 0) {
    if (size < kStunHeaderSize) std::abort();
    if (((static_cast<size_t>(buf[2]) << 8) | buf[3]) + kStunHeaderSize != size) std::abort();
  } else if (rc != -1 || msg.has_mapped || msg.has_changed) {
    std::abort();
  }

  // The same bytes as an answer to every test of a probe whose transaction
  // IDs the input may hit (all IDs share the input's own bytes 5..19).
  uint8_t random[StunProbe::kTestCount * kStunIdSize] = {};
  if (size >= kStunHeaderSize) {
    for (int i = 0; i < StunProbe::kTestCount; ++i) memcpy(random + i * kStunIdSize, buf.data() + 4, kStunIdSize);
  }
  const StunAddress4 server = {3478, 0xC6120001};
  const StunAddress4 sources[] = {server, {3478, 0xC6120002}, {3479, 0xC6120001}, {3479, 0xC6120002}};
  StunProbe probe(server, random, 0);
  std::vector<StunProbe::tagSend> sends;
  probe.Poll(0, &sends);
  for (int round = 0; round < 2; ++round) {
    for (int socket = 0; socket < 2; ++socket) {
      for (const auto& from : sources) probe.OnDatagram(socket, from, buf.data(), buf.size());
    }
    probe.Poll(1, &sends);
  }
  const tagStunObservations& obs = probe.Observations();
  if (obs.test1 && (!IsUnicastIPv4(obs.mapped.addr) || obs.mapped.port == 0)) std::abort();
  return 0;
}
