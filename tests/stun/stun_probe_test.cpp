// The STUN codec, the decision table and the test sequence, driven by hand:
// no sockets, time moved explicitly.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "stun/stun_message.h"
#include "stun/stun_probe.h"

namespace vantor {
namespace stun {
namespace {

using base::time::tick_t;

const StunAddress4 kServer = {3478, 0xC6120001};    // 198.18.0.1:3478
const StunAddress4 kChanged = {3479, 0xC6120002};   // 198.18.0.2:3479
const StunAddress4 kMapped = {40000, 0xC6120101};   // 198.18.1.1:40000

// Writes a message: type, id and the given attributes (type, raw value).
struct Attr {
  uint16_t type;
  std::vector<uint8_t> value;
};

// An address value of 8 bytes: a zero byte, the family (1 unless a test passes 2 for the IPv6
// case), then port and address, most significant byte first.
std::vector<uint8_t> AddressValue(const StunAddress4& a, uint8_t family = 1) {
  return {0, family, static_cast<uint8_t>(a.port >> 8), static_cast<uint8_t>(a.port),
          static_cast<uint8_t>(a.addr >> 24), static_cast<uint8_t>(a.addr >> 16), static_cast<uint8_t>(a.addr >> 8),
          static_cast<uint8_t>(a.addr)};
}

// The header starts zeroed, takes the type in bytes 0 and 1 and the ID from byte 4, and gets its
// length field in bytes 2 and 3 only after all attributes are appended. Values are written as
// given with no padding, which the test of a 5-byte value relies on.
std::vector<uint8_t> Message(uint16_t type, const uint8_t* id, const std::vector<Attr>& attrs) {
  std::vector<uint8_t> m(kStunHeaderSize);
  m[0] = static_cast<uint8_t>(type >> 8);
  m[1] = static_cast<uint8_t>(type);
  memcpy(&m[4], id, kStunIdSize);
  for (const auto& a : attrs) {
    m.push_back(static_cast<uint8_t>(a.type >> 8));
    m.push_back(static_cast<uint8_t>(a.type));
    m.push_back(static_cast<uint8_t>(a.value.size() >> 8));
    m.push_back(static_cast<uint8_t>(a.value.size()));
    for (uint8_t b : a.value) m.push_back(b);
  }
  const size_t body = m.size() - kStunHeaderSize;
  m[2] = static_cast<uint8_t>(body >> 8);
  m[3] = static_cast<uint8_t>(body);
  return m;
}

// The changed address defaults to kChanged, which the probe later uses to address I(2) and to
// check where answers to tests 2 and 3 come from.
std::vector<uint8_t> Response(const uint8_t* id, const StunAddress4& mapped, const StunAddress4& changed = kChanged) {
  return Message(BindResponseMsg, id, {{MappedAddress, AddressValue(mapped)}, {ChangedAddress, AddressValue(changed)}});
}

TEST(StunMessage, BindRequestBytes) {
  uint8_t id[kStunIdSize];
  for (size_t i = 0; i < kStunIdSize; ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  uint8_t out[kBindRequestSize];
  EncodeBindRequest(id, ChangeIpFlag, out);
  // The encoded request is pinned as the 4 header bytes, the ID copied unchanged at offset 4, and
  // 8 bytes at offset 20 that carry the change flag.
  const uint8_t head[4] = {0x00, 0x01, 0x00, 0x08};
  const uint8_t tail[8] = {0x00, 0x03, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04};
  EXPECT_EQ(memcmp(out, head, 4), 0);
  EXPECT_EQ(memcmp(out + 4, id, kStunIdSize), 0);
  EXPECT_EQ(memcmp(out + 20, tail, 8), 0);
}

TEST(StunMessage, ParseWalk) {
  // Only the first ID byte is 1; the rest are zero.
  uint8_t id[kStunIdSize] = {1};
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int rc;
    bool has_mapped;
    bool has_changed;
  };
  auto cut = [](std::vector<uint8_t> m, size_t drop) {
    // Shortens the datagram and its header length alike, so only the last
    // attribute runs past the end.
    m.resize(m.size() - drop);
    const size_t body = m.size() - kStunHeaderSize;
    m[2] = static_cast<uint8_t>(body >> 8);
    m[3] = static_cast<uint8_t>(body);
    return m;
  };
  // One byte appended without updating the header length, so the datagram is longer than its
  // header says.
  std::vector<uint8_t> longer = Response(id, kMapped);
  longer.push_back(0);
  // A datagram shorter than a header or longer than its length field is rejected with -1; in every
  // other case the walk returns 0 and keeps whatever it parsed before it stopped. An unknown type
  // in the mandatory range stops the walk, one in the optional range is skipped, and an IPv6
  // family or a short address value stops it too.
  const std::vector<Case> cases = {
      {"whole response", Response(id, kMapped), 0, true, true},
      {"shorter than a header", std::vector<uint8_t>(19, 0), -1, false, false},
      {"datagram longer than its header says", longer, -1, false, false},
      {"last attribute cut", cut(Response(id, kMapped), 3), 0, true, false},
      {"only attribute cut", cut(Message(BindResponseMsg, id, {{MappedAddress, AddressValue(kMapped)}}), 1), 0, false,
       false},
      {"IPv6 family stops the walk",
       Message(BindResponseMsg, id, {{MappedAddress, AddressValue(kMapped, 2)}, {ChangedAddress, AddressValue(kChanged)}}),
       0, false, false},
      {"short address value stops the walk",
       Message(BindResponseMsg, id, {{MappedAddress, {0, 1, 0, 80}}, {ChangedAddress, AddressValue(kChanged)}}), 0,
       false, false},
      {"unknown mandatory type stops the walk",
       Message(BindResponseMsg, id, {{0x0030, {1, 2, 3, 4}}, {MappedAddress, AddressValue(kMapped)}}), 0, false,
       false},
      {"unknown optional type is skipped",
       Message(BindResponseMsg, id, {{0x802B, {1, 2, 3, 4}}, {MappedAddress, AddressValue(kMapped)}}), 0, true, false},
      {"padded optional value is skipped",
       Message(BindResponseMsg, id, {{ServerName, {'a', 'b', 'c', 'd', 'e', 0, 0, 0}}, {MappedAddress, AddressValue(kMapped)}}),
       0, true, false},
  };
  // has_mapped and has_changed are checked even when the result is -1, so a rejected datagram must
  // leave both false.
  for (const auto& c : cases) {
    tagStunMessage msg;
    EXPECT_EQ(ParseStunMessage(c.bytes.data(), c.bytes.size(), &msg), c.rc) << c.name;
    EXPECT_EQ(msg.has_mapped, c.has_mapped) << c.name;
    EXPECT_EQ(msg.has_changed, c.has_changed) << c.name;
    if (c.has_mapped) {
      EXPECT_TRUE(msg.mapped == kMapped) << c.name;
    }
  }
}

TEST(StunMessage, PaddedLengthRunningPastTheEndStops) {
  // A value of 5 bytes whose padding is missing: the walk takes no step
  // past the datagram.
  uint8_t id[kStunIdSize] = {1};
  // The 5-byte value would round up to 8 and so run 3 bytes past the datagram's end; the mapped
  // address read before it must still be kept.
  std::vector<uint8_t> m = Message(BindResponseMsg, id, {{MappedAddress, AddressValue(kMapped)}, {0x8022, {1, 2, 3, 4, 5}}});
  tagStunMessage msg;
  ASSERT_EQ(ParseStunMessage(m.data(), m.size(), &msg), 0);
  EXPECT_TRUE(msg.has_mapped);
}

TEST(StunDecision, Table) {
  struct Case {
    // Each row gives the observations, whether the mapped address is local, the expected class,
    // the NAT number and NatTypeOf's result.
    bool test1, unusable, test2, test3, same_mapping, local;
    StunClassification c;
    int nat;
    int rc;
  };
  // Rows read, for example: test 1 answered, test 2 not, test 3 answered, a local address gives a
  // symmetric firewall (4); the same without a local address and with one mapping gives a
  // restricted NAT (2), and with a second mapping a symmetric NAT (4). Without a local address an
  // answered test 2 means a cone NAT whatever the mapping. Blocked and failure both give -1 and
  // the number 5.
  const Case cases[] = {
      {false, false, false, false, true, false, StunTypeBlocked, 5, -1},
      {false, true, false, false, true, false, StunTypeFailure, 5, -1},
      {true, false, true, true, true, true, StunTypeOpen, 0, 0},
      {true, false, false, true, true, true, StunTypeSymFirewall, 4, 0},
      {true, false, true, false, true, false, StunTypeConeNat, 1, 0},
      {true, false, true, false, false, false, StunTypeConeNat, 1, 0},
      {true, false, false, true, true, false, StunTypeRestrictedNat, 2, 0},
      {true, false, false, false, true, false, StunTypePortRestrictedNat, 3, 0},
      {true, false, false, true, false, false, StunTypeSymNat, 4, 0},
      {true, false, false, false, false, false, StunTypeSymNat, 4, 0},
  };
  for (const auto& c : cases) {
    tagStunObservations obs;
    // Zeroed first so the fields no row sets, such as I(2) and hairpin, read false.
    memset(&obs, 0, sizeof(obs));
    obs.test1 = c.test1;
    obs.test1_unusable = c.unusable;
    obs.test2 = c.test2;
    obs.test3 = c.test3;
    obs.same_mapping = c.same_mapping;
    const StunClassification got = ClassifyNat(obs, c.local);
    // The row's index, from its distance to the array start, names a failing case.
    EXPECT_EQ(got, c.c) << "case " << (&c - cases);
    eNatType nat;
    EXPECT_EQ(NatTypeOf(got, &nat), c.rc);
    EXPECT_EQ(static_cast<int>(nat), c.nat);
  }
  eNatType nat;
  EXPECT_EQ(NatTypeOf(StunTypeUnknown, &nat), -1);
  EXPECT_EQ(nat, eNatType_Unknown);
  EXPECT_EQ(NatTypeOf(StunTypeDependentMapping, &nat), -1);
}

class StunProbeTest : public ::testing::Test {
 protected:
  StunProbeTest() {
    // A fixed byte pattern, one ID per test, so two probes built from random_ use the same
    // transaction IDs; the symmetric case below relies on that.
    for (size_t i = 0; i < sizeof(random_); ++i) random_[i] = static_cast<uint8_t>(i * 7 + 3);
  }

  // One pass at now; the sends by their test number (ID byte 0).
  std::vector<StunProbe::tagSend> PassAt(StunProbe& p, tick_t now) {
    std::vector<StunProbe::tagSend> out;
    p.Poll(now, &out);
    return out;
  }
  static std::vector<int> Tests(const std::vector<StunProbe::tagSend>& sends) {
    std::vector<int> t;
    // Byte 4 is the first ID byte, which the probe sets to the test number.
    for (const auto& s : sends) t.push_back(s.data[4]);
    return t;
  }
  static const StunProbe::tagSend* Find(const std::vector<StunProbe::tagSend>& sends, int test) {
    for (const auto& s : sends)
      if (s.data[4] == test) return &s;
    return nullptr;
  }
  static const uint8_t* Id(const StunProbe::tagSend& s) { return s.data + 4; }

  // Room for one transaction ID per test.
  uint8_t random_[StunProbe::kTestCount * kStunIdSize];
};

TEST_F(StunProbeTest, PassesAndRetransmissionsWithoutAnswers) {
  StunProbe p(kServer, random_, 1000);
  std::vector<tick_t> pass_times;
  std::vector<uint8_t> first_request;
  // Polled every millisecond from tick 1000 until Done, so pass_times records each pass as an
  // offset from the start.
  for (tick_t t = 1000; !p.Done(t); ++t) {
    auto sends = PassAt(p, t);
    if (sends.empty()) continue;
    pass_times.push_back(t - 1000);
    EXPECT_EQ(Tests(sends), (std::vector<int>{1, 2, 3}));
    // Test 1 to the server from the first socket; 2 and 3 from the second
    // with change IP and change port.
    EXPECT_EQ(sends[0].socket, 0);
    EXPECT_TRUE(sends[0].to == kServer);
    EXPECT_EQ(sends[1].socket, 1);
    // Byte 27, the last of the 8 bytes compared at offset 20 in BindRequestBytes, holds the change
    // flag.
    EXPECT_EQ(sends[1].data[27], ChangeIpFlag);
    EXPECT_EQ(sends[2].data[27], ChangePortFlag);
    // A retransmission carries the same transaction ID.
    if (first_request.empty()) first_request.assign(sends[0].data, sends[0].data + kBindRequestSize);
    EXPECT_EQ(memcmp(first_request.data(), sends[0].data, kBindRequestSize), 0);
  }
  // With no answer a pass repeats every 150 ms, seven times, and the probe is done 150 ms after
  // the last pass: 900 + 150 = 1050.
  EXPECT_EQ(pass_times, (std::vector<tick_t>{0, 150, 300, 450, 600, 750, 900}));
  EXPECT_FALSE(p.Done(1000 + 1049));
  EXPECT_TRUE(p.Done(1000 + 1050));
  EXPECT_EQ(ClassifyNat(p.Observations(), false), StunTypeBlocked);
}

TEST_F(StunProbeTest, FirstAnswerToTest1StartsNewPassesWithTheDependentTests) {
  StunProbe p(kServer, random_, 0);
  auto first = PassAt(p, 0);
  PassAt(p, 150);
  const StunProbe::tagSend* t1 = Find(first, StunProbe::kTest1);
  ASSERT_NE(t1, nullptr);
  auto answer = Response(Id(*t1), kMapped);
  p.OnDatagram(0, kServer, answer.data(), answer.size());
  EXPECT_TRUE(p.Observations().test1);
  // A wakeup of 0 is already due, so the pass with the newly possible tests runs at the next Poll
  // instead of waiting for the next 150 ms step.
  EXPECT_EQ(p.NextWakeup(), 0u);

  auto sends = PassAt(p, 200);
  // Test 1 is no longer resent once answered, while I(2) and the hairpin test join the pass.
  EXPECT_EQ(Tests(sends), (std::vector<int>{10, 2, 3, 11}));
  const StunProbe::tagSend* i2 = Find(sends, StunProbe::kTestI2);
  ASSERT_NE(i2, nullptr);
  EXPECT_EQ(i2->socket, 0);
  // I(2) goes from the first socket to the changed IP on the server's port, learned from the
  // answer's changed address.
  EXPECT_EQ(i2->to.addr, kChanged.addr);  // the changed IP with the server's port
  EXPECT_EQ(i2->to.port, kServer.port);
  const StunProbe::tagSend* hairpin = Find(sends, StunProbe::kTestHairpin);
  ASSERT_NE(hairpin, nullptr);
  EXPECT_TRUE(hairpin->to == kMapped);

  // A second answer to test 1 does not restart the passes again.
  p.OnDatagram(0, kServer, answer.data(), answer.size());
  int passes = 1;
  tick_t t = 201;
  // Counting from the pass at 200: seven passes 150 ms apart and done 150 ms after the last gives
  // 200 + 6 * 150 + 150 = 1250, so the repeated answer did not restart the schedule.
  for (; !p.Done(t); ++t) passes += PassAt(p, t).empty() ? 0 : 1;
  EXPECT_EQ(passes, 7);
  EXPECT_EQ(t, 200u + 6 * 150 + 150);

  // I(2) answered with another mapping: symmetric.
  auto i2_answer = Response(Id(*i2), StunAddress4{40001, kMapped.addr});
  StunProbe q(kServer, random_, 0);
  PassAt(q, 0);
  q.OnDatagram(0, kServer, answer.data(), answer.size());
  PassAt(q, 1);
  // The port differs from test 1's mapping by one, so same_mapping turns false and a non-local
  // node classes as a symmetric NAT.
  q.OnDatagram(0, StunAddress4{kServer.port, kChanged.addr}, i2_answer.data(), i2_answer.size());
  EXPECT_TRUE(q.Observations().test_i2);
  EXPECT_FALSE(q.Observations().same_mapping);
  EXPECT_EQ(ClassifyNat(q.Observations(), false), StunTypeSymNat);
}

// Answers that must not count, each delivered to a fresh probe after its
// first pass (and after test 1 was answered for the tests that depend on it).
TEST_F(StunProbeTest, HostileAnswersDoNotCount) {
  // The two sources the probe expects besides the server: the changed IP with the server's port,
  // and the server's IP with the changed port.
  const StunAddress4 kOtherIp = {kServer.port, kChanged.addr};
  const StunAddress4 kOtherPort = {kChanged.port, kServer.addr};
  enum Field { kT1, kT2, kT3, kI2 };
  struct Case {
    const char* name;
    int test;
    int socket;
    StunAddress4 from;
    // Builds the datagram from the test's real request id.
    std::vector<uint8_t> (*make)(const uint8_t* id);
    Field field;
    bool counts;
  };
  // Each builder is stateless, so a plain function pointer in Case can hold it.
  static const auto ok = [](const uint8_t* id) { return Response(id, kMapped); };
  static const auto error = [](const uint8_t* id) {
    return Message(BindErrorResponseMsg, id, {{MappedAddress, AddressValue(kMapped)}, {ErrorCode, {0, 0, 4, 20}}});
  };
  static const auto request = [](const uint8_t* id) {
    return Message(BindRequestMsg, id, {{MappedAddress, AddressValue(kMapped)}});
  };
  static const auto wrong_id = [](const uint8_t* id) {
    uint8_t other[kStunIdSize];
    memcpy(other, id, kStunIdSize);
    other[kStunIdSize - 1] ^= 1;
    return Response(other, kMapped);
  };
  static const auto no_mapped = [](const uint8_t* id) {
    return Message(BindResponseMsg, id, {{ChangedAddress, AddressValue(kChanged)}});
  };
  static const auto zero_mapped = [](const uint8_t* id) { return Response(id, StunAddress4{0, 0}); };
  static const auto multicast_mapped = [](const uint8_t* id) { return Response(id, StunAddress4{5000, 0xE0000001}); };
  static const auto cut_mapped = [](const uint8_t* id) {
    std::vector<uint8_t> m = Message(BindResponseMsg, id, {{MappedAddress, AddressValue(kMapped)}});
    m.resize(m.size() - 2);
    // The body is small, so fixing only the low length byte keeps the header consistent with the
    // shortened datagram.
    m[3] = static_cast<uint8_t>(m.size() - kStunHeaderSize);
    return m;
  };
  const std::vector<Case> cases = {
      {"test 1 answered", StunProbe::kTest1, 0, kServer, ok, kT1, true},
      {"test 1 error response", StunProbe::kTest1, 0, kServer, error, kT1, false},
      {"test 1 binding request", StunProbe::kTest1, 0, kServer, request, kT1, false},
      {"test 1 one id byte off", StunProbe::kTest1, 0, kServer, wrong_id, kT1, false},
      {"test 1 on the other socket", StunProbe::kTest1, 1, kServer, ok, kT1, false},
      {"test 1 from another address", StunProbe::kTest1, 0, kOtherIp, ok, kT1, false},
      {"test 1 from another port", StunProbe::kTest1, 0, kOtherPort, ok, kT1, false},
      {"test 1 without mapped address", StunProbe::kTest1, 0, kServer, no_mapped, kT1, false},
      {"test 1 mapped 0.0.0.0:0", StunProbe::kTest1, 0, kServer, zero_mapped, kT1, false},
      {"test 1 mapped multicast", StunProbe::kTest1, 0, kServer, multicast_mapped, kT1, false},
      {"test 1 mapped attribute cut", StunProbe::kTest1, 0, kServer, cut_mapped, kT1, false},
      {"test 2 from the other IP", StunProbe::kTest2, 1, kOtherIp, ok, kT2, true},
      {"test 2 from the server's own IP", StunProbe::kTest2, 1, kServer, ok, kT2, false},
      {"test 2 from the server's IP, other port", StunProbe::kTest2, 1, kOtherPort, ok, kT2, false},
      {"test 2 error response from the other IP", StunProbe::kTest2, 1, kOtherIp, error, kT2, false},
      {"test 2 on the first socket", StunProbe::kTest2, 0, kOtherIp, ok, kT2, false},
      {"test 3 from the other port", StunProbe::kTest3, 1, kOtherPort, ok, kT3, true},
      {"test 3 from the server's own port", StunProbe::kTest3, 1, kServer, ok, kT3, false},
      {"test 3 from another IP", StunProbe::kTest3, 1, kChanged, ok, kT3, false},
      {"test 3 error response", StunProbe::kTest3, 1, kOtherPort, error, kT3, false},
      {"I(2) from the changed IP", StunProbe::kTestI2, 0, kOtherIp, ok, kI2, true},
      {"I(2) from the server", StunProbe::kTestI2, 0, kServer, ok, kI2, false},
      {"I(2) without mapped address", StunProbe::kTestI2, 0, kOtherIp, no_mapped, kI2, false},
      {"I(2) error response", StunProbe::kTestI2, 0, kOtherIp, error, kI2, false},
  };
  for (const auto& c : cases) {
    StunProbe p(kServer, random_, 0);
    auto sends = PassAt(p, 0);
    // I(2) is sent only after test 1 is answered, so those cases answer test 1 first and take the
    // next pass's sends.
    if (c.test == StunProbe::kTestI2) {
      auto t1 = Response(Id(*Find(sends, StunProbe::kTest1)), kMapped);
      p.OnDatagram(0, kServer, t1.data(), t1.size());
      ASSERT_TRUE(p.Observations().test1);
      sends = PassAt(p, 1);
    }
    const StunProbe::tagSend* s = Find(sends, c.test);
    ASSERT_NE(s, nullptr) << c.name;
    auto bytes = c.make(Id(*s));
    p.OnDatagram(c.socket, c.from, bytes.data(), bytes.size());
    const tagStunObservations& obs = p.Observations();
    const bool got = c.field == kT1 ? obs.test1 : c.field == kT2 ? obs.test2 : c.field == kT3 ? obs.test3 : obs.test_i2;
    EXPECT_EQ(got, c.counts) << c.name;
    if (c.field == kT1 && !c.counts) {
      // Even for a local address, a test 1 answer that does not count must never lead to an open
      // result.
      EXPECT_NE(ClassifyNat(obs, true), StunTypeOpen) << c.name;
    }
  }
}

// Test 1 answered without a mapped address sets test1_unusable, which outranks an answered test 2
// and a local address and yields a failure.
TEST_F(StunProbeTest, AnswerWithoutUsableMappedAddressIsAFailureNotOpen) {
  StunProbe p(kServer, random_, 0);
  auto sends = PassAt(p, 0);
  auto bad = Message(BindResponseMsg, Id(*Find(sends, StunProbe::kTest1)), {{ChangedAddress, AddressValue(kChanged)}});
  p.OnDatagram(0, kServer, bad.data(), bad.size());
  auto t2 = Response(Id(*Find(sends, StunProbe::kTest2)), kMapped);
  p.OnDatagram(1, StunAddress4{kServer.port, kChanged.addr}, t2.data(), t2.size());
  EXPECT_TRUE(p.Observations().test1_unusable);
  EXPECT_EQ(ClassifyNat(p.Observations(), true), StunTypeFailure);
}

TEST_F(StunProbeTest, StreamOfUnrelatedDatagramsDoesNotKeepItRunning) {
  StunProbe p(kServer, random_, 0);
  uint8_t junk_id[kStunIdSize] = {1, 9, 9};
  auto junk = Response(junk_id, kMapped);
  auto garbage = std::vector<uint8_t>(64, 0xFF);
  tick_t t = 0;
  // The bound of ten deadlines only keeps a broken probe from looping for ever.
  for (; !p.Done(t) && t < 10 * StunProbe::kDeadlineMs; ++t) {
    PassAt(p, t);
    p.OnDatagram(0, kServer, junk.data(), junk.size());
    p.OnDatagram(1, kServer, garbage.data(), garbage.size());
  }
  // Done still comes at 1050, the same tick as with no traffic at all, so datagrams that match no
  // request do not extend the probe.
  EXPECT_EQ(t, 1050u);
  EXPECT_EQ(ClassifyNat(p.Observations(), false), StunTypeBlocked);
}

TEST_F(StunProbeTest, HairpinIsOurOwnRequestLoopedBack) {
  StunProbe p(kServer, random_, 0);
  auto sends = PassAt(p, 0);
  auto t1 = Response(Id(*Find(sends, StunProbe::kTest1)), kMapped);
  p.OnDatagram(0, kServer, t1.data(), t1.size());
  sends = PassAt(p, 1);
  const StunProbe::tagSend* h = Find(sends, StunProbe::kTestHairpin);
  ASSERT_NE(h, nullptr);
  // The hairpin test counts when the probe's own request comes back on the first socket from its
  // mapped address.
  p.OnDatagram(0, kMapped, h->data, sizeof(h->data));
  EXPECT_TRUE(p.Observations().hairpin);
  // Answered: not sent again.
  sends = PassAt(p, 200);
  EXPECT_EQ(Find(sends, StunProbe::kTestHairpin), nullptr);
}

}  // namespace
}  // namespace stun
}  // namespace vantor
