/*
 * Checks the frame codec. Pack wraps a protobuf message as a start byte, a 24-byte header, the
 * serialized payload and an end byte. Unpack validates such a frame at the front of a buffer and
 * reports the sizes of its header, payload and tail. The frames given to Unpack are built by
 * MakeFrame without Pack, so both directions are held to the same byte layout. Unpack returns the
 * frame's command on success or a result code, and it left its three outputs untouched in every
 * failing case tried here.
 */
#include "proto/pack.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <string>

#include "proto/header.pb.h"
#include "proto/pdu_header.h"

namespace vantor {
namespace proto {
namespace {

// A frame written byte by byte, independently of Pack: header fields other
// than cmd and len are filled with noise that receivers must ignore.
std::string MakeFrame(uint32_t cmd, uint32_t len, char start = 0x04, char end = 0x05) {
  // The buffer is never shorter than 25 bytes, so the header writes stay in range. A len below 25
  // only moves the end byte: len 5 puts 0x05 at offset 4, over a cmd byte, because it is written
  // after cmd.
  std::string f(len < 25 ? 25 : len, 'p');
  f[0] = start;
  // Offsets 1 through 23 get noise, and cmd at 2 and len at 20 are then written over it. Version,
  // checksum, seq, key and the other fields stay noise.
  for (size_t i = 1; i < 24; ++i) f[i] = static_cast<char>(0xA0 + i);
  PutBigEndian32(&f[2], cmd);
  PutBigEndian32(&f[20], len);
  // With len 0 no end byte is written at all.
  if (len >= 1) f[len - 1] = end;
  return f;
}

std::string Bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }

TEST(PackTest, EmptyMessageIsA25ByteFrame) {
  google::protobuf::Empty empty;
  std::string out = "previous content";
  // out starts non-empty to show that Pack replaces its content rather than appending to it.
  ASSERT_EQ(0, Pack(0x30001, &empty, &out));
  EXPECT_EQ(Bytes({0x04,                                          // start
                   0x00,                                          // version
                   0x00, 0x03, 0x00, 0x01,                        // cmd
                   0x00, 0x00,                                    // checksum
                   0x00, 0x00, 0x00, 0x00,                        // seq
                   0x00, 0x00, 0x00, 0x00,                        // key
                   0x00,                                          // response_flag
                   0x00, 0x00,                                    // response_info
                   0x00,                                          // reserved
                   0x00, 0x00, 0x00, 0x19,                        // len 25
                   0x05}),                                        // end
            out);

  // pkt starts at 99 so that a written zero can be seen.
  size_t hdr = 0, pkt = 99, tail = 0;
  EXPECT_EQ(0x30001, Unpack(out.data(), out.size(), &hdr, &pkt, &tail));
  // The header size includes the start byte: 24 header bytes, no payload, then a 1-byte tail.
  EXPECT_EQ(24u, hdr);
  EXPECT_EQ(0u, pkt);
  EXPECT_EQ(1u, tail);
}

TEST(PackTest, MessageFrameRoundTrip) {
  header::ResponseHeader rsp;
  BuildRspHeader(&rsp, 0x10002, 7, 0);
  std::string out;
  ASSERT_EQ(0, Pack(0x10002, &rsp, &out));
  const std::string payload = Bytes({0x08, 0x00, 0x10, 0x07, 0x18, 0x82, 0x80, 0x04, 0x20, 0x00});
  // 35 is 24 header bytes plus 10 payload bytes plus 1 end byte. The len field at offset 20 holds
  // the same 35 (0x23), so len counts the whole frame.
  ASSERT_EQ(35u, out.size());
  EXPECT_EQ(Bytes({0x04, 0x00, 0x00, 0x01, 0x00, 0x02}), out.substr(0, 6));
  EXPECT_EQ(Bytes({0x00, 0x00, 0x00, 0x23}), out.substr(20, 4));
  EXPECT_EQ(payload, out.substr(24, 10));
  EXPECT_EQ('\x05', out.back());

  size_t hdr = 0, pkt = 0, tail = 0;
  ASSERT_EQ(0x10002, Unpack(out.data(), out.size(), &hdr, &pkt, &tail));
  header::ResponseHeader back;
  // The payload is found from hdr and pkt alone and parses back.
  ASSERT_TRUE(back.ParseFromArray(out.data() + hdr, static_cast<int>(pkt)));
  EXPECT_EQ(7u, back.series_no());
  EXPECT_EQ(0x10002u, back.cmd());
}

TEST(PackTest, UnencodableMessage) {
  header::RequestHeader incomplete;  // required fields unset
  incomplete.set_cmd(1);
  std::string out = "previous content";
  EXPECT_EQ(Errcode_PackSerializeProtoFailed, Pack(1, &incomplete, &out));
  // Serialization fails after the start byte and header are written, so out keeps 24 bytes and
  // does not get its old content back.
  EXPECT_EQ(24u, out.size());  // start byte and header only
  EXPECT_EQ('\x04', out[0]);
  EXPECT_EQ(Errcode_PackSerializeProtoFailed, Pack(1, nullptr, &out));

  // Larger than any receiver accepts.
  google::protobuf::StringValue big;
  // kMaxFrameSize value bytes, plus the field's own encoding and the 25 framing bytes, come to
  // more than the limit.
  big.set_value(std::string(kMaxFrameSize, 'b'));
  EXPECT_EQ(Errcode_PackSerializeProtoFailed, Pack(1, &big, &out));
}

TEST(UnpackTest, ResultCodes) {
  // A single 40-byte frame, cut at several points, drives the short-buffer cases.
  const std::string frame40 = MakeFrame(0x20003, 40);
  struct Case {
    const char* what;
    std::string bytes;
    int expected;
  } cases[] = {
      {"nothing", "", Errcode_UnpackHeaderNoCompleted},
      {"24 bytes", frame40.substr(0, 24), Errcode_UnpackHeaderNoCompleted},
      {"30 of 40 bytes", frame40.substr(0, 30), Errcode_UnpackBodyNoCompleted},
      {"39 of 40 bytes", frame40.substr(0, 39), Errcode_UnpackBodyNoCompleted},
      {"len 4194305", MakeFrame(1, 4194305).substr(0, 25), Errcode_UnpackPacketTooLong},
      {"len 4194305, bad start", MakeFrame(1, 4194305, 0x00).substr(0, 25), Errcode_UnpackPacketTooLong},
      {"len 4194304 incomplete", MakeFrame(1, 4194304).substr(0, 100), Errcode_UnpackBodyNoCompleted},
      {"bad start byte", MakeFrame(1, 40, 0x03), Errcode_UnpacktFlagInvalid},
      {"bad end byte", MakeFrame(1, 40, 0x04, 0x06), Errcode_UnpacktFlagInvalid},
      {"end byte only at buffer end", MakeFrame(1, 40, 0x04, 'p') + "xx\x05", Errcode_UnpacktFlagInvalid},
      {"len 0", MakeFrame(1, 0), Errcode_UnpackFailed},
      {"len 5, its last byte 0x05", MakeFrame(1, 5), Errcode_UnpackFailed},
      {"len 10 without end byte", MakeFrame(1, 10, 0x04, 'p'), Errcode_UnpacktFlagInvalid},
      // A command that is no positive int would come back as a result code
      // (0xFFFFD8EE reads as -10002, "need more bytes") or as 0.
      {"cmd 0xFFFFD8EE", MakeFrame(0xFFFFD8EEu, 40), Errcode_UnpackFailed},
      {"cmd 0xFFFFD8EC", MakeFrame(0xFFFFD8ECu, 40), Errcode_UnpackFailed},
      {"cmd 0x80000000", MakeFrame(0x80000000u, 40), Errcode_UnpackFailed},
      {"cmd 0xFFFFFFFF", MakeFrame(0xFFFFFFFFu, 25), Errcode_UnpackFailed},
      {"cmd 0", MakeFrame(0, 40), Errcode_UnpackFailed},
  };
  // The cases fix the order of the checks. A len above the limit fails as too long even with a bad
  // start byte, while 4194304 is still accepted and waits for its body. The end byte is looked for
  // only at offset len-1, not at the buffer's end. A len under 25 without an end byte there is a
  // flag error, but with 0x05 there (len 5) it is a plain failure. A cmd that is not a positive
  // int fails instead of being returned.
  for (const Case& c : cases) {
    // The outputs start at 11, 22 and 33 so that any write on failure shows.
    size_t hdr = 11, pkt = 22, tail = 33;
    EXPECT_EQ(c.expected, Unpack(c.bytes.data(), c.bytes.size(), &hdr, &pkt, &tail)) << c.what;
    EXPECT_EQ(11u, hdr) << c.what;  // outputs untouched on failure
    EXPECT_EQ(22u, pkt) << c.what;
    EXPECT_EQ(33u, tail) << c.what;
  }
  // A null buffer with a nonzero size is reported like an incomplete header.
  EXPECT_EQ(Errcode_UnpackHeaderNoCompleted, Unpack(nullptr, 100, nullptr, nullptr, nullptr));
}

TEST(UnpackTest, FrameFollowedByTheNextOne) {
  const std::string next = MakeFrame(0x40001, 60);
  const std::string buf = MakeFrame(0x40002, 40) + next.substr(0, 10);
  size_t hdr = 0, pkt = 0, tail = 0;
  // The buffer holds 50 bytes, and only the first frame's 40 are claimed: 24 + 15 + 1.
  EXPECT_EQ(0x40002, Unpack(buf.data(), buf.size(), &hdr, &pkt, &tail));
  EXPECT_EQ(24u, hdr);
  EXPECT_EQ(15u, pkt);
  EXPECT_EQ(1u, tail);

  // Once the first frame is consumed, the rest waits for more bytes.
  const std::string rest = buf.substr(hdr + pkt + tail);
  EXPECT_EQ(Errcode_UnpackHeaderNoCompleted, Unpack(rest.data(), rest.size(), &hdr, &pkt, &tail));
}

TEST(UnpackTest, CommandsAtTheEdgesOfAPositiveInt) {
  for (uint32_t cmd : {1u, 0x7FFFFFFFu}) {
    const std::string f = MakeFrame(cmd, 30);
    size_t hdr = 0, pkt = 0, tail = 0;
    // Both ends of the positive int range come back unchanged, and the payload is 30 - 25 = 5
    // bytes.
    EXPECT_EQ(static_cast<int>(cmd), Unpack(f.data(), f.size(), &hdr, &pkt, &tail)) << cmd;
    EXPECT_EQ(5u, pkt);
  }
}

TEST(UnpackTest, LargestFrame) {
  // A frame of exactly kMaxFrameSize bytes is the largest that Unpack accepts.
  const std::string f = MakeFrame(0x30005, kMaxFrameSize);
  size_t hdr = 0, pkt = 0, tail = 0;
  EXPECT_EQ(0x30005, Unpack(f.data(), f.size(), &hdr, &pkt, &tail));
  EXPECT_EQ(kMaxFrameSize - 25, pkt);
}

}  // namespace
}  // namespace proto
}  // namespace vantor
