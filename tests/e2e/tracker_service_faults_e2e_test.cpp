// The timed faults and the keyid accounting of vantor-tracker-service that the
// outage drill stands on, from a raw frame client: a connection closed a set
// time after its login, the garbage frame head after which nothing more is
// sent, and the full keyid lists of --print-keyids as AcceptedKeyids reads
// them (answered reports only).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "proto/tracker.pb.h"
#include "testutil/fake_tracker.h"
#include "testutil/frame_client.h"
#include "testutil/local_services.h"

namespace vantor {
namespace test {
namespace {

namespace tracker = proto::tracker;

void FillHeader(proto::header::RequestHeader* h, int cmd, uint32_t series, uint64_t uid, const std::string& token) {
  h->set_version(0);
  h->set_series_no(series);
  h->set_platform(500201);
  h->set_uid(uid);
  h->set_token(token);
  h->set_cmd(static_cast<uint32_t>(cmd));
  h->set_client_ver("1.0.3.57");
}

std::string KeepaliveFrame(uint64_t uid, const std::string& token, uint32_t series) {
  tracker::KeepaliveRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_KEEPALIVE_REQ, series, uid, token);
  req.set_punch_ip("127.0.0.9");
  req.set_punch_port(13501);
  req.set_udp_host_ip("127.0.0.1");
  req.set_udp_host_port(18000);
  req.set_udp_real_ip("127.0.0.1");
  req.set_udp_real_port(18000);
  req.set_nat_type(proto::nat::NATTYPE_PUBLIC);
  return FrameOf(tracker::TRACKER_CMD_KEEPALIVE_REQ, req);
}

std::string ReportFrame(uint64_t uid, const std::string& token, uint32_t series, const std::vector<std::string>& add,
                        const std::vector<std::string>& del) {
  tracker::ReportRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_REPORT_REQ, series, uid, token);
  for (const auto& k : add) req.add_increased_keyid_list(k);
  for (const auto& k : del) req.add_decreased_keyid_list(k);
  return FrameOf(tracker::TRACKER_CMD_REPORT_REQ, req);
}

class TrackerServiceFaultsTest : public ::testing::Test {
 protected:
  // Logs device in on client; the answer.
  tracker::LoginResponse LogIn(FrameClient& client, const std::string& device) {
    tracker::LoginRequest req;
    FillHeader(req.mutable_header(), tracker::TRACKER_CMD_LOGIN_REQ, 7, 0, "");
    req.set_device_id(device);
    tracker::LoginResponse rsp;
    EXPECT_EQ("", client.Ask(FrameOf(tracker::TRACKER_CMD_LOGIN_REQ, req), tracker::TRACKER_CMD_LOGIN_RSP, &rsp));
    EXPECT_EQ(rsp.header().errcode(), 0);
    return rsp;
  }

  TrackerService service_;
};

TEST_F(TrackerServiceFaultsTest, CloseAfterLoginCountsFromTheLoginAnswerOfEachConnection) {
  ASSERT_EQ("", service_.Start({"--close-after-login-ms=800"}));
  FrameClient idle;
  ASSERT_TRUE(idle.Connect(TrackerService::kPort));
  FrameClient a;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // before the login: not counted
  const tracker::LoginResponse l = LogIn(a, "DEVICE-A");
  const auto login = std::chrono::steady_clock::now();
  // Answered as usual until then.
  tracker::KeepaliveResponse keepalive;
  EXPECT_EQ("", a.Ask(KeepaliveFrame(l.uid(), l.token(), 8), tracker::TRACKER_CMD_KEEPALIVE_RSP, &keepalive));
  ASSERT_TRUE(a.ReadUntilClosed(3000)) << service_.Output();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - login).count();
  EXPECT_GE(ms, 790);
  EXPECT_LE(ms, 1500);
  // A connection without a login stays open.
  std::string payload;
  EXPECT_EQ(idle.ReadFrame(&payload, 300), 0);
  EXPECT_EQ(1, service_.CountOutput("closed (close-after-login 800 ms)")) << service_.Output();
}

TEST_F(TrackerServiceFaultsTest, GarbageFrameHeadPromisesABodyAndNothingElseFollows) {
  ASSERT_EQ("", service_.Start({"--garbage-frame-every-ms=1500"}));
  FrameClient a;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  const tracker::LoginResponse l = LogIn(a, "DEVICE-A");
  // The head alone, 1.5 s after the login: 0xAA where a frame starts with
  // 0x04, the command of a keepalive answer (65540) and a length of 100000,
  // well below the largest frame.
  std::string payload;
  EXPECT_EQ(a.ReadFrame(&payload, 2200), 0);
  const std::string head = std::string("\xAA\x00\x00\x01\x00\x04", 6) + std::string(14, '\0') +
                           std::string("\x00\x01\x86\xA0", 4);
  EXPECT_EQ(a.Buffered(), head);
  // Requests are still read, their answers withheld; the next head comes
  // one period later.
  ASSERT_TRUE(a.SendRaw(KeepaliveFrame(l.uid(), l.token(), 9)));
  EXPECT_EQ(a.ReadFrame(&payload, 1500), 0);
  EXPECT_EQ(a.Buffered(), head + head);
  ASSERT_TRUE(service_.WaitForCount("withhold", "TRACKER_CMD_KEEPALIVE_RSP", 1, 1000)) << service_.Output();
  EXPECT_EQ(service_.Select("withhold", "TRACKER_CMD_KEEPALIVE_RSP")[0].Get("muted"), "garbage-frame");
  const auto heads = service_.Select("send", "GARBAGE_FRAME");
  ASSERT_EQ(heads.size(), 2u) << service_.Output();
  EXPECT_EQ(heads[0].Get("declared_len"), "100000");
  EXPECT_NEAR(heads[1].t - heads[0].t, 1.5, 0.2);
}

TEST_F(TrackerServiceFaultsTest, AcceptedKeyidsCountsAnsweredReportsOnly) {
  ASSERT_EQ("", service_.Start({"--print-keyids", "--delay=report:2000"}));
  std::unique_ptr<FrameClient> client(new FrameClient);
  FrameClient& a = *client;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  const tracker::LoginResponse l = LogIn(a, "DEVICE-A");
  tracker::ReportResponse rsp;
  // Keyids with a comma, a blank and a percent sign come back whole; the
  // same keyid twice counts twice.
  ASSERT_TRUE(
      a.SendRaw(ReportFrame(l.uid(), l.token(), 20, {"/v/a,b.mp4", "/v/c d.mp4", "/v/a,b.mp4"}, {"/v/x%.mp4"})));
  ASSERT_EQ("", a.Read(tracker::TRACKER_CMD_REPORT_RSP, &rsp, 4000));
  // Refused (a wrong token): not taken in.
  ASSERT_TRUE(a.SendRaw(ReportFrame(l.uid(), "wrong", 21, {"/v/refused.mp4"}, {})));
  ASSERT_EQ("", a.Read(tracker::TRACKER_CMD_REPORT_RSP, &rsp, 4000));
  EXPECT_NE(rsp.header().errcode(), 0);
  // Received, but the connection closes before the delayed answer goes out.
  ASSERT_TRUE(a.SendRaw(ReportFrame(l.uid(), l.token(), 22, {"/v/unanswered.mp4"}, {"/v/c d.mp4"})));
  ASSERT_TRUE(service_.WaitForCount("recv", "TRACKER_CMD_REPORT_REQ", 3, 2000));
  client.reset();
  ASSERT_TRUE(service_.WaitForCount("closed", "", 1, 2000));
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));

  const std::map<std::string, KeyidCount> expected = {
      {"/v/a,b.mp4", {2, 0}}, {"/v/c d.mp4", {1, 0}}, {"/v/x%.mp4", {0, 1}}};
  EXPECT_EQ(service_.AcceptedKeyids(), expected) << service_.Output();
}

}  // namespace
}  // namespace test
}  // namespace vantor
