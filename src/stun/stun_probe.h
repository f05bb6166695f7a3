// StunProbe: the test sequence of one NAT detection as a state machine over
// time and received datagrams, with no sockets and no clock of its own. The
// owner (StunClient, on its detection thread) sends what Poll returns, feeds
// every datagram of its two sockets to OnDatagram and stops when Done; tests
// drive it by hand. Also the pure decision table (ClassifyNat) and the mapping
// of its result to the node's NAT numbering (NatTypeOf).
//
// Tests, each with its own transaction ID and resent until answered:
//   1        first socket  -> server, no change          (mapped address, changed address)
//   I(2)     first socket  -> changed IP, server port     (is the mapping the same?)
//   2        second socket -> server, change IP           (answered from the other IP?)
//   3        second socket -> server, change port         (answered from the other port?)
//   hairpin  first socket  -> own mapped address          (informational only)
//
// An answer counts only when it is a Binding Response (the hairpin test: our
// own request looped back) carrying the whole transaction ID of a test sent on
// that socket, from the address that test asked for: test 1 and I(2) from
// where they were sent, test 2 from another IP than the server's, test 3 from
// the server's IP but another port. Test 1 and I(2) also need a usable mapped
// address (unicast IPv4, port not 0).
//
// Passes of sends every kPassIntervalMs, kMaxPasses of them; the first usable
// answer to test 1 starts a new series of passes. Done kPassIntervalMs after
// the last pass, and in any case kDeadlineMs after the start, whatever
// arrives in between.
#pragma once

#include <stdint.h>

#include <vector>

#include "base/time/timer.h"
#include "stun/stun_message.h"

namespace vantor {
namespace stun {

// The node's NAT numbering, the same values as everywhere in the system.
enum eNatType {
  eNatType_None = 0,
  eNatType_FullCone = 1,
  eNatType_Restricted = 2,
  eNatType_Portrestricted = 3,
  eNatType_Symmetric = 4,
  eNatType_Passive = 5,
  eNatType_Unknown = 5,
};

// Result of the classification.
enum StunClassification {
  StunTypeUnknown = 0,
  StunTypeFailure = 1,
  StunTypeOpen = 2,
  StunTypeBlocked = 3,
  StunTypeIndependentFilter = 4,
  StunTypeDependentFilter = 5,
  StunTypePortDependedFilter = 6,
  StunTypeDependentMapping = 7,
  StunTypeConeNat = 8,
  StunTypeRestrictedNat = 9,
  StunTypePortRestrictedNat = 10,
  StunTypeSymNat = 11,
  StunTypeSymFirewall = 12,
};

// What the test sequence saw.
struct tagStunObservations {
  bool test1;            // a usable answer to test 1
  bool test1_unusable;   // answers to test 1 came, but none with a usable mapped address
  bool test_i2;
  bool test2;
  bool test3;
  bool hairpin;
  bool same_mapping;     // test I(2)'s mapped address equals test 1's; true until I(2) says otherwise
  StunAddress4 mapped;   // test 1's mapped address: the node's public endpoint
  StunAddress4 changed;  // test 1's CHANGED-ADDRESS, or zero
};

// The decision table. mapped_is_local: the node could bind a socket to test
// 1's mapped IP, so that address is its own and no NAT sits in between.
StunClassification ClassifyNat(const tagStunObservations& obs, bool mapped_is_local);

// The node's NAT type for a classification into *nat (5 for anything that
// is not a usable result); 0 for a usable result, -1 otherwise.
int32_t NatTypeOf(StunClassification c, eNatType* nat);

class StunProbe {
 public:
  static const int kMaxPasses = 7;
  static const base::time::tick_t kPassIntervalMs = 150;
  static const base::time::tick_t kDeadlineMs = 5000;

  // Transaction-ID byte 0 of each test; the other 15 bytes are random.
  enum { kTest1 = 1, kTest2 = 2, kTest3 = 3, kTestI2 = 10, kTestHairpin = 11 };
  static const int kTestCount = 5;

  struct tagSend {
    int socket;  // 0 first socket, 1 second socket
    StunAddress4 to;
    uint8_t data[kBindRequestSize];
  };

  // random: kTestCount * kStunIdSize random bytes for the transaction IDs.
  StunProbe(const StunAddress4& server, const uint8_t random[kTestCount * kStunIdSize], base::time::tick_t now);

  // Appends to out, in sending order, the requests due at now.
  void Poll(base::time::tick_t now, std::vector<tagSend>* out);
  // A datagram of len bytes received on socket (0 or 1) from from.
  void OnDatagram(int socket, const StunAddress4& from, const uint8_t* data, size_t len);
  bool Done(base::time::tick_t now) const;
  // When Poll or Done next have something to say.
  base::time::tick_t NextWakeup() const;

  const tagStunObservations& Observations() const { return obs_; }

 private:
  enum { kSlot1, kSlotI2, kSlot2, kSlot3, kSlotHairpin };
  void AddSend(int slot, int socket, const StunAddress4& to, uint32_t flags, std::vector<tagSend>* out) const;
  StunAddress4 I2Destination() const;

  StunAddress4 server_;
  uint8_t ids_[kTestCount][kStunIdSize];
  base::time::tick_t start_;
  base::time::tick_t next_pass_at_;
  base::time::tick_t last_pass_at_;
  int passes_;
  tagStunObservations obs_;
};

}  // namespace stun
}  // namespace vantor
