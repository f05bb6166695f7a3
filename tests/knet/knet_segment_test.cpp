// Segment format, writing, reading and input processing of one session.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knet/knet.h"
#include "knet_test_util.h"

namespace knet_test {
namespace {

// Every test here starts from KnetFixture, which supplies the sent-datagram list sent_, the clock
// now_ and the helpers Feed, UpdateAt, TakeSegments, OfCmd and View.
class KnetSegment : public KnetFixture {};

// Renders each byte as two lowercase hex digits and a space, so 255 becomes "ff ", and a failed
// comparison of two renderings points at the exact byte that differs.
std::string Hex(const std::string &bytes) {
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
    out.push_back(' ');
  }
  return out;
}

TEST_F(KnetSegment, WireBytesOfPushAndFin) {
  ASSERT_EQ(knet_create(5), 5u);
  ASSERT_EQ(knet_write(5, "abc", 3), 3);
  // Flushing at a fixed time makes the whole datagram, timestamp included, known in advance.
  UpdateAt(1000);
  const unsigned char push[] = {0x05, 0, 0, 0, 0, 0, 0, 0, 0x51, 0x00, 0x80, 0x00, 0xE8, 0x03, 0x00, 0x00,
                                0,    0, 0, 0, 0, 0, 0, 0, 0x03, 0,    0,    0,    0x61, 0x62, 0x63};
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Hex(sent_[0]), Hex(std::string(reinterpret_cast<const char *>(push), sizeof(push))));
  sent_.clear();

  // A session that is created and destroyed with nothing written sends exactly one datagram, its
  // FIN.
  ASSERT_EQ(knet_create(258), 258u);
  knet_destroy(258);
  std::string fin("\x02\x01\x00\x00\x00\x00\x00\x00\x47", 9);
  // Nine bytes plus 19 zeros make 28, the header size that also explains the 31-byte push above
  // (28 header bytes plus "abc").
  fin.append(19, '\0');
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(Hex(sent_[0]), Hex(fin));
}

// Writes are cut into mss-sized segments, and a write tops up the last
// segment still waiting in the send queue.
TEST_F(KnetSegment, WritesSplitAndMergeIntoSegments) {
  struct Case {
    const char *name;
    std::vector<int> writes;
    std::vector<size_t> lens;
  };
  // 200 writes of 21 bytes are 4200 bytes, which is 3 × 1372 + 84, hence three full segments and
  // one of 84.
  std::vector<int> small(200, 21);
  // With an mss of 1372, 3000 bytes split into 1372 + 1372 + 256, and a following 100-byte write
  // tops up the 256-byte tail to 356 instead of starting a fourth segment.
  const Case cases[] = {
      {"3000", {3000}, {1372, 1372, 256}},
      {"3000 then 100 merges", {3000, 100}, {1372, 1372, 356}},
      {"exactly one mss", {1372}, {1372}},
      {"one byte over", {1373}, {1372, 1}},
      {"small writes fill segments", small, {1372, 1372, 1372, 84}},
      {"empty write", {0}, {}},
  };
  uint64_t sid = 100;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ++sid;
    ASSERT_EQ(knet_create(sid), sid);
    std::string all;
    for (int n : c.writes) {
      // Salting each chunk with the byte count so far makes every chunk differ, so a segment
      // joined in the wrong place changes the concatenated bytes.
      std::string chunk = Pattern(static_cast<size_t>(n), static_cast<int>(all.size()));
      ASSERT_EQ(knet_write(sid, chunk.data(), n), n);
      all += chunk;
    }
    // The segment count is checked before any flush, which shows the splitting and merging happen
    // inside knet_write itself.
    EXPECT_EQ(View(sid).nsnd_que, c.lens.size());
    UpdateAt(now_ + 50);
    std::vector<Seg> pushes = OfCmd(TakeSegments(), kPush);
    ASSERT_EQ(pushes.size(), c.lens.size());
    std::string got;
    for (size_t i = 0; i < pushes.size(); ++i) {
      EXPECT_EQ(pushes[i].data.size(), c.lens[i]) << "segment " << i;
      EXPECT_EQ(pushes[i].sn, i);
      EXPECT_EQ(pushes[i].frg, 0);
      got += pushes[i].data;
    }
    EXPECT_EQ(got, all);
    // Destroying the session sends a FIN into sent_; clearing it keeps that FIN out of the next
    // case's segments.
    knet_destroy(sid);
    sent_.clear();
  }
}

// The flush moves the three segments out of the send queue, so the 256-byte tail can no longer be
// topped up and the next write becomes a new segment with sn 3.
TEST_F(KnetSegment, WriteAfterFlushStartsNewSegment) {
  ASSERT_EQ(knet_create(7), 7u);
  std::string first = Pattern(3000);
  ASSERT_EQ(knet_write(7, first.data(), 3000), 3000);
  UpdateAt(now_);
  ASSERT_EQ(OfCmd(TakeSegments(), kPush).size(), 3u);
  ASSERT_EQ(knet_write(7, "0123456789", 10), 10);
  UpdateAt(now_ + 50);
  std::vector<Seg> pushes = OfCmd(TakeSegments(), kPush);
  ASSERT_EQ(pushes.size(), 1u);  // the 256-byte segment is in flight and not resent yet
  EXPECT_EQ(pushes[0].sn, 3u);
  EXPECT_EQ(pushes[0].data, "0123456789");
}

// Each rejected write must leave the send queue empty, not partly filled.
TEST_F(KnetSegment, WriteRejectsBadArguments) {
  ASSERT_EQ(knet_create(8), 8u);
  EXPECT_EQ(knet_write(8, "x", -1), KNET_ERR_FAIL);
  EXPECT_EQ(knet_write(8, nullptr, 5), KNET_ERR_FAIL);
  EXPECT_EQ(View(8).nsnd_que, 0u);
}

// Acknowledgements and data share datagrams; a datagram never exceeds 1400
// bytes and is sent only when the next segment would not fit.
TEST_F(KnetSegment, SegmentsArePackedIntoDatagramsOfAtMost1400Bytes) {
  std::vector<Seg> pushes;
  // Sixty one-byte segments in one datagram leave 60 acknowledgements pending for the next flush.
  for (uint32_t sn = 0; sn < 60; ++sn) pushes.push_back(Seg{11, kPush, 0, 128, 500, sn, 0, "z"});
  ASSERT_EQ(Feed(pushes), 0);
  std::string data = Pattern(kMss + 100);
  ASSERT_EQ(knet_write(11, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
  UpdateAt(now_);
  // 60 ACKs: 50 fill a datagram, 10 more (280 bytes) leave no room for the
  // full segment (1400), which goes alone; the 100-byte one follows it.
  ASSERT_EQ(sent_.size(), 4u);
  // A bare acknowledgement is a 28-byte header, so 50 of them fill 1400 bytes exactly.
  EXPECT_EQ(sent_[0].size(), 1400u);
  EXPECT_EQ(sent_[1].size(), 280u);
  EXPECT_EQ(sent_[2].size(), 1400u);
  // The remaining 100 data bytes plus their 28-byte header.
  EXPECT_EQ(sent_[3].size(), 128u);
  std::vector<Seg> segs = TakeSegments();
  // Sixty acknowledgements plus the two data segments.
  ASSERT_EQ(segs.size(), 62u);
  for (uint32_t i = 0; i < 60; ++i) {
    EXPECT_EQ(segs[i].cmd, kAck);
    EXPECT_EQ(segs[i].sn, i);
    EXPECT_EQ(segs[i].ts, 500u);    // echoed
    EXPECT_EQ(segs[i].una, 60u);    // everything below 60 received
    // The 60 received segments are still unread in the receive queue, so the advertised window
    // shrinks by 60.
    EXPECT_EQ(segs[i].wnd, 128 - 60);
  }
  EXPECT_EQ(segs[60].cmd, kPush);
  // The data segment carries the same cumulative una as the acknowledgements.
  EXPECT_EQ(segs[60].una, 60u);
}

TEST_F(KnetSegment, ReadingDeliversWholeSegmentsOnly) {
  std::string d = Pattern(kMss);
  ASSERT_EQ(Feed(Seg{12, kPush, 0, 128, 0, 0, 0, d}), 0);
  char buf[2000];
  EXPECT_EQ(knet_peeksize(12), kMss);
  // A buffer smaller than the next segment gets nothing rather than a truncated segment; the call
  // returns 0 and logs both sizes.
  EXPECT_EQ(knet_read(12, buf, 100), 0);
  EXPECT_TRUE(Logged("peek size 1372, len 100"));
  // A negative length reads as a peek: the bytes are copied but the segment stays queued, as the
  // next check shows.
  EXPECT_EQ(knet_read(12, buf, -2000), kMss);  // peek
  EXPECT_EQ(std::string(buf, kMss), d);
  EXPECT_EQ(View(12).nrcv_que, 1u);
  EXPECT_EQ(knet_read(12, buf, kMss), kMss);
  EXPECT_EQ(std::string(buf, kMss), d);
  // Reading from an empty queue returns 0, while peeksize reports -1.
  EXPECT_EQ(knet_read(12, buf, sizeof(buf)), 0);
  EXPECT_EQ(knet_peeksize(12), -1);
}

TEST_F(KnetSegment, OutOfOrderSegmentsAreReadInOrder) {
  // 4, 2 and 3 wait in the receive buffer, the second 2 is only acknowledged, 0 moves rcv_nxt to
  // 1, 1 releases 2 to 4 and moves it to 5, and the last 4 falls below rcv_nxt; that is seven
  // acknowledgements and five queued segments.
  std::vector<uint32_t> order = {4, 2, 3, 2, 0, 1, 4};  // with duplicates
  for (uint32_t sn : order)
    ASSERT_EQ(Feed(Seg{13, kPush, 0, 128, 0, sn, 0, std::string(1, static_cast<char>('a' + sn))}), 0);
  knet_session_view v = View(13);
  EXPECT_EQ(v.rcv_nxt, 5u);
  EXPECT_EQ(v.nrcv_que, 5u);
  EXPECT_EQ(v.nrcv_buf, 0u);
  EXPECT_EQ(v.ackcount, order.size());  // duplicates are acknowledged again
  std::string got;
  char c;
  while (knet_read(13, &c, 1) == 1) got.push_back(c);
  EXPECT_EQ(got, "abcde");
}

// The receive window: rcv_nxt + 127 is accepted, + 128 dropped unacknowledged,
// and anything below rcv_nxt acknowledged again and dropped.
TEST_F(KnetSegment, ReceiveWindowEdges) {
  // Receiving sn 0 moves rcv_nxt to 1; the flush and TakeSegments clear its acknowledgement so
  // each case sees only its own.
  ASSERT_EQ(Feed(Seg{14, kPush, 0, 128, 0, 0, 0, "a"}), 0);
  UpdateAt(now_);
  TakeSegments();
  struct Case {
    uint32_t sn;
    bool acked;
    bool stored;
  };
  // With rcv_nxt at 1: 128 is the last sn inside the window, 129 is one past it, 0 is a duplicate
  // below rcv_nxt, and 128 a second time is acknowledged but already held.
  const Case cases[] = {{1 + 127, true, true}, {1 + 128, false, false}, {0, true, false}, {1 + 127, true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.sn);
    knet_session_view before = View(14);
    ASSERT_EQ(Feed(Seg{14, kPush, 0, 128, 77, c.sn, 0, "b"}), 0);
    knet_session_view after = View(14);
    EXPECT_EQ(after.nrcv_buf - before.nrcv_buf, c.stored ? 1u : 0u);
    UpdateAt(now_ + 50);
    std::vector<Seg> acks = OfCmd(TakeSegments(), kAck);
    ASSERT_EQ(acks.size(), c.acked ? 1u : 0u);
    if (c.acked) {
      EXPECT_EQ(acks[0].sn, c.sn);
      EXPECT_EQ(acks[0].ts, 77u);
      // una stays 1 because sn 1 never arrives.
      EXPECT_EQ(acks[0].una, 1u);
    }
  }
}

TEST_F(KnetSegment, MalformedDatagrams) {
  const std::string push = Encode(Seg{20, kPush, 0, 128, 0, 0, 0, "x"});
  struct Case {
    const char *name;
    std::string dgram;
    int rc;
    bool creates;
  };
  Seg long_len{21, kPush, 0, 128, 0, 0, 0, "abc"};
  long_len.len_override = 4;
  Seg negative_len{22, kPush, 0, 128, 0, 0, 0, "abc"};
  negative_len.len_override = 0x80000000;  // negative as a signed 32-bit number
  // A 27-byte datagram is shorter than one header and fails before any session exists, whereas a
  // bad length or command still creates the session named in the header; 27 trailing bytes are too
  // few for a header and are skipped with KNET_OK.
  const Case cases[] = {
      {"27 bytes", push.substr(0, 27), KNET_ERR_FAIL, false},
      {"length past the end", Encode(long_len), KNET_ERR_LENGTH, true},
      {"negative length", Encode(negative_len), KNET_ERR_LENGTH, true},
      {"unknown command", Encode(Seg{23, 99, 0, 128, 0, 0, 0, ""}), KNET_ERR_COMMAND, true},
      {"short tail ignored", push + std::string(27, '\x01'), KNET_OK, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The first eight bytes, little-endian, are the sid; the zero padding keeps the read in range
    // even for a short datagram.
    const uint64_t sid = GetLE(c.dgram + std::string(8, '\0'), 0, 8);
    knet_session_view v;
    // Noting whether the session existed beforehand makes "creates" count only sessions made by
    // this datagram.
    bool existed = knet_session_view_get(sid, &v) == 0;
    EXPECT_EQ(knet_recv_raw(c.dgram.data(), static_cast<int>(c.dgram.size())), c.rc);
    EXPECT_EQ(!existed && knet_session_view_get(sid, &v) == 0, c.creates);
  }
  EXPECT_EQ(knet_recv_raw(nullptr, 100), KNET_ERR_FAIL);
  // The logged sizes are those of the "length past the end" case: three payload bytes against a
  // declared length of four.
  EXPECT_TRUE(Logged("[raw recv]: size 3, len 4"));

  // Segments before the bad one have taken effect.
  std::string mixed = Encode(Seg{24, kPush, 0, 128, 0, 0, 0, "ok"}) + Encode(Seg{24, 99, 0, 0, 0, 0, 0, ""});
  EXPECT_EQ(knet_recv_raw(mixed.data(), static_cast<int>(mixed.size())), KNET_ERR_COMMAND);
  char buf[8];
  EXPECT_EQ(knet_read(24, buf, sizeof(buf)), 2);
}

// Acknowledgements retire sent segments, singly (sn) and cumulatively (una).
TEST_F(KnetSegment, AcknowledgementsRetireSegments) {
  // Six full segments go out in the first flush as sn 0 to 5.
  ASSERT_EQ(knet_create(30), 30u);
  std::string d = Pattern(kMss * 6);
  ASSERT_EQ(knet_write(30, d.data(), static_cast<int>(d.size())), static_cast<int>(d.size()));
  UpdateAt(now_);
  ASSERT_EQ(View(30).nsnd_buf, 6u);
  // Removing sn 3 alone cannot move snd_una, because sn 0 is still unacknowledged.
  ASSERT_EQ(Feed(Seg{30, kAck, 0, 128, now_, 3, 0, ""}), 0);  // selective: sn 3
  knet_session_view v = View(30);
  EXPECT_EQ(v.nsnd_buf, 5u);
  EXPECT_EQ(v.snd_una, 0u);
  // una 2 retires sn 0 and 1, and sn 0 itself was already covered, leaving 2, 4 and 5.
  ASSERT_EQ(Feed(Seg{30, kAck, 0, 128, now_, 0, 2, ""}), 0);  // una 2 and sn 0
  v = View(30);
  EXPECT_EQ(v.nsnd_buf, 3u);  // 2, 4, 5
  EXPECT_EQ(v.snd_una, 2u);
  // A window update carries una too, and una 6 retires every remaining segment.
  ASSERT_EQ(Feed(Seg{30, kWins, 0, 128, 0, 0, 6, ""}), 0);  // una alone retires the rest
  v = View(30);
  EXPECT_EQ(v.nsnd_buf, 0u);
  EXPECT_EQ(v.snd_una, 6u);
  // Only unacknowledged segments would be resent; nothing is left to resend.
  TakeSegments();
  UpdateAt(now_ + 1000);
  EXPECT_TRUE(OfCmd(TakeSegments(), kPush).empty());
}

}  // namespace
}  // namespace knet_test
