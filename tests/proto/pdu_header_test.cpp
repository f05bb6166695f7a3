/*
 * Checks the 24-byte frame header codec and the builders of the protobuf message headers.
 * EncodePduHeader writes each field big-endian at a fixed offset and DecodePduHeader reads them
 * back. BuildReqHeader fills a request header from globals, and BuildRspHeader fills a response
 * header from its arguments.
 */
#include "proto/pdu_header.h"

#include <gtest/gtest.h>

#include <string>

#include "global/global.h"
#include "proto/nat.pb.h"

namespace vantor {
namespace proto {
namespace {

TEST(PduHeaderTest, FieldsSitAtTheirOffsetsBigEndian) {
  pdu_protocol_header h;
  h.version = 0x11;
  h.cmd = 0x22334455;
  h.checksum = 0x6677;
  h.seq = 0x8899AABB;
  h.key = 0xCCDDEEFF;
  h.response_flag = 0x01;
  h.response_info = 0x0203;
  h.reserved[0] = 0x04;
  h.len = 0x05060708;
  // Byte 0, the start byte's slot, stays zero. Version sits at 1, cmd at 2, checksum at 6, seq at
  // 8, key at 12, response_flag at 16, response_info at 17, reserved at 19 and len at 20.
  std::string frame(kFrameHeadSize, '\0');
  EncodePduHeader(h, &frame[0]);
  const unsigned char expected[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB,
                                    0xCC, 0xDD, 0xEE, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(std::string(expected, expected + sizeof(expected)), frame);

  pdu_protocol_header back;
  ASSERT_TRUE(DecodePduHeader(frame.data(), frame.size(), &back));
  EXPECT_EQ(h.version, back.version);
  EXPECT_EQ(h.cmd, back.cmd);
  EXPECT_EQ(h.checksum, back.checksum);
  EXPECT_EQ(h.seq, back.seq);
  EXPECT_EQ(h.key, back.key);
  EXPECT_EQ(h.response_flag, back.response_flag);
  EXPECT_EQ(h.response_info, back.response_info);
  EXPECT_EQ(h.reserved[0], back.reserved[0]);
  EXPECT_EQ(h.len, back.len);

  pdu_protocol_header untouched;
  // One byte short fails, and the default-constructed header keeps its zero len.
  EXPECT_FALSE(DecodePduHeader(frame.data(), kFrameHeadSize - 1, &untouched));
  EXPECT_EQ(0u, untouched.len);
}

TEST(PduHeaderTest, RequestHeaderCarriesTheNodeIdentity) {
  // Globals are reset before and after, so the identity set here reaches no other test.
  global::ResetForTest();
  global::Platform = 500201;
  global::TrackerUid = 0x123456789ull;
  global::TrackerToken.Set("tok-1");

  header::RequestHeader first, second;
  BuildReqHeader(&first, 0x10001);
  BuildReqHeader(&second, 0x20001);
  EXPECT_TRUE(first.IsInitialized());
  EXPECT_EQ(0u, first.version());
  EXPECT_EQ(0x10001u, first.cmd());
  EXPECT_EQ(500201u, first.platform());
  EXPECT_EQ(0x123456789ull, first.uid());
  EXPECT_EQ("tok-1", first.token());
  EXPECT_EQ("1.0.3.57", first.client_ver());
  EXPECT_EQ(first.series_no() + 1, second.series_no());  // one counter for all protocols
  global::ResetForTest();
}

TEST(PduHeaderTest, ResponseHeaderEchoesTheSeries) {
  header::ResponseHeader rsp;
  // A series near the top of uint32 and a negative errcode both pass through unchanged.
  BuildRspHeader(&rsp, 0x30002, 0xFFFFFFF0u, -3);
  EXPECT_TRUE(rsp.IsInitialized());
  EXPECT_EQ(0u, rsp.version());
  EXPECT_EQ(0x30002u, rsp.cmd());
  EXPECT_EQ(0xFFFFFFF0u, rsp.series_no());
  EXPECT_EQ(-3, rsp.errcode());
}

TEST(PduHeaderTest, EnumerationValues) {
  // Fails if any of these enum values changes.
  EXPECT_EQ(1, header::PROTO_VERSION);
  EXPECT_EQ(5, header::DEVICE_ROUTER);
  EXPECT_EQ(2, header::OS_LINUX_X86);
  EXPECT_EQ(1, header::ZEPHRO_P2PSERVER);
  EXPECT_EQ(2, header::ZEPHRO_CLIENT);
  EXPECT_EQ(0, nat::NATTYPE_PUBLIC);
  EXPECT_EQ(3, nat::NATTYPE_PORTRESTRICTED);
  EXPECT_EQ(5, nat::NATTYPE_UNKNOWN);
}

}  // namespace
}  // namespace proto
}  // namespace vantor
