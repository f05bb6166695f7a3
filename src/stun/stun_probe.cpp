/*
 * Drives the STUN tests from the times and datagrams its owner passes in. Poll emits the requests
 * still unanswered once per pass, and OnDatagram matches each answer to a test by transaction ID
 * and socket and records it in obs_. Done and NextWakeup tell the owner when to stop and when to
 * call again. ClassifyNat turns the observations into a classification, and NatTypeOf maps that to
 * the node's numbering.
 */
#include "stun/stun_probe.h"

#include <string.h>

#include <algorithm>

namespace vantor {
namespace stun {

using base::time::tick_t;

StunClassification ClassifyNat(const tagStunObservations& obs, bool mapped_is_local) {
  // Example: test 1 answered, mapped IP not local, test 2 unanswered and I(2) gave another
  // mapping, so the result is StunTypeSymNat. With no usable test-1 answer, unusable answers give
  // Failure and silence gives Blocked.
  if (!obs.test1) return obs.test1_unusable ? StunTypeFailure : StunTypeBlocked;
  if (mapped_is_local) return obs.test2 ? StunTypeOpen : StunTypeSymFirewall;
  if (obs.test2) return StunTypeConeNat;
  if (!obs.same_mapping) return StunTypeSymNat;
  return obs.test3 ? StunTypeRestrictedNat : StunTypePortRestrictedNat;
}

int32_t NatTypeOf(StunClassification c, eNatType* nat) {
  switch (c) {
    case StunTypeOpen:
      *nat = eNatType_None;
      return 0;
    case StunTypeConeNat:
      *nat = eNatType_FullCone;
      return 0;
    case StunTypeRestrictedNat:
      *nat = eNatType_Restricted;
      return 0;
    case StunTypePortRestrictedNat:
      *nat = eNatType_Portrestricted;
      return 0;
    case StunTypeSymNat:
    case StunTypeSymFirewall:
      *nat = eNatType_Symmetric;
      return 0;
    // Failure, Blocked and every other classification give eNatType_Unknown and -1.
    default:
      *nat = eNatType_Unknown;
      return -1;
  }
}

namespace {

bool Usable(const StunAddress4& a) { return IsUnicastIPv4(a.addr) && a.port != 0; }

}  // namespace

StunProbe::StunProbe(const StunAddress4& server, const uint8_t random[kTestCount * kStunIdSize], tick_t now)
    : server_(server), start_(now), next_pass_at_(now), last_pass_at_(now), passes_(0) {
  static const uint8_t kTestNumbers[kTestCount] = {kTest1, kTestI2, kTest2, kTest3, kTestHairpin};
  for (int i = 0; i < kTestCount; ++i) {
    memcpy(ids_[i], random + i * kStunIdSize, kStunIdSize);
    // Byte 0 is overwritten with the test number, so the five IDs differ even if the random bytes
    // repeat.
    ids_[i][0] = kTestNumbers[i];
  }
  memset(&obs_, 0, sizeof(obs_));
  // Stays true until I(2) answers, so a missing I(2) answer counts as the same mapping in
  // ClassifyNat.
  obs_.same_mapping = true;
}

StunAddress4 StunProbe::I2Destination() const {
  StunAddress4 to = {server_.port, obs_.changed.addr};
  // Without a second server address the test would only ask the same
  // address again.
  if (to.addr == 0 || to.addr == server_.addr || to.port == 0) return StunAddress4{0, 0};
  return to;
}

void StunProbe::AddSend(int slot, int socket, const StunAddress4& to, uint32_t flags, std::vector<tagSend>* out) const {
  tagSend s;
  s.socket = socket;
  s.to = to;
  EncodeBindRequest(ids_[slot], flags, s.data);
  out->push_back(s);
}

void StunProbe::Poll(tick_t now, std::vector<tagSend>* out) {
  // Example with no answers: passes at 0, 150, ..., 900 ms, seven in all; a call between passes
  // adds nothing.
  if (Done(now) || passes_ >= kMaxPasses || now < next_pass_at_) return;
  ++passes_;
  last_pass_at_ = now;
  next_pass_at_ = now + kPassIntervalMs;
  // Only unanswered tests are resent. I(2) and hairpin wait for test 1's addresses, and tests 2
  // and 3 go out on the second socket.
  if (!obs_.test1) AddSend(kSlot1, 0, server_, 0, out);
  const StunAddress4 i2 = I2Destination();
  if (obs_.test1 && !obs_.test_i2 && i2.addr != 0) AddSend(kSlotI2, 0, i2, 0, out);
  if (!obs_.test2) AddSend(kSlot2, 1, server_, ChangeIpFlag, out);
  if (!obs_.test3) AddSend(kSlot3, 1, server_, ChangePortFlag, out);
  if (obs_.test1 && !obs_.hairpin && Usable(obs_.mapped)) AddSend(kSlotHairpin, 0, obs_.mapped, 0, out);
}

void StunProbe::OnDatagram(int socket, const StunAddress4& from, const uint8_t* data, size_t len) {
  tagStunMessage msg;
  if (ParseStunMessage(data, len, &msg) != 0) return;
  int slot = -1;
  for (int i = 0; i < kTestCount; ++i) {
    // No break here: every slot is compared, and since the IDs differ in byte 0, at most one
    // matches.
    if (memcmp(msg.id, ids_[i], kStunIdSize) == 0) slot = i;
  }
  if (slot < 0) return;
  const int expected_socket = (slot == kSlot2 || slot == kSlot3) ? 1 : 0;
  if (socket != expected_socket) return;
  if (slot == kSlotHairpin) {
    // Our own request, sent to our public endpoint, came back through the NAT.
    if (msg.type == BindRequestMsg) obs_.hairpin = true;
    return;
  }
  if (msg.type != BindResponseMsg) return;
  switch (slot) {
    case kSlot1:
      // Only the first usable answer from exactly the server's endpoint counts; later duplicates
      // return here.
      if (from != server_ || obs_.test1) return;
      if (!msg.has_mapped || !Usable(msg.mapped)) {
        obs_.test1_unusable = true;
        return;
      }
      obs_.test1 = true;
      obs_.mapped = msg.mapped;
      if (msg.has_changed) obs_.changed = msg.changed;
      // A reachable server: a new series of passes for the tests that need
      // test 1's answer, starting at once.
      passes_ = 0;
      next_pass_at_ = 0;
      return;
    case kSlotI2: {
      const StunAddress4 i2 = I2Destination();
      if (!obs_.test1 || obs_.test_i2 || i2.addr == 0 || from != i2) return;
      if (!msg.has_mapped || !Usable(msg.mapped)) return;
      obs_.test_i2 = true;
      // A different public endpoint seen from the second server IP makes ClassifyNat report a
      // symmetric NAT.
      obs_.same_mapping = msg.mapped == obs_.mapped;
      return;
    }
    case kSlot2:
      if (from.addr != server_.addr) obs_.test2 = true;
      return;
    case kSlot3:
      if (from.addr == server_.addr && from.port != server_.port) obs_.test3 = true;
      return;
    default:
      return;
  }
}

bool StunProbe::Done(tick_t now) const {
  // Example: with no answers the last pass is at 900 ms, so Done holds from 1050 ms. Restarted
  // passes can push this out, but never past 5000 ms.
  if (now >= start_ + kDeadlineMs) return true;
  return passes_ >= kMaxPasses && now >= last_pass_at_ + kPassIntervalMs;
}

tick_t StunProbe::NextWakeup() const {
  // After the final pass, the next moment is the end of that pass's interval. Before it, it is the
  // next pass time, which is 0 right after test 1's reset.
  const tick_t end = std::min(start_ + kDeadlineMs,
                              passes_ >= kMaxPasses ? last_pass_at_ + kPassIntervalMs : next_pass_at_);
  return end;
}

}  // namespace stun
}  // namespace vantor
