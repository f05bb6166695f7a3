// vantor-tracker-service from the outside: a raw TCP client speaking frames
// checks its directory (uids, tokens, keyid holders, peer records), its frame
// handling on a byte stream and the failure options tests drive nodes with.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "proto/hotpush.pb.h"
#include "proto/tracker.pb.h"
#include "testutil/fake_tracker.h"
#include "testutil/frame_client.h"
#include "testutil/local_services.h"

namespace vantor {
namespace test {
namespace {

namespace tracker = proto::tracker;
namespace hotpush = proto::hotpush;

// Fills every request header field the service reads. The fixed platform, version 0 and client_ver
// come back verbatim in the service's recv log lines that later tests match. cmd is taken as an
// int and cast, so callers can pass enum values or a raw number the service does not know.
void FillHeader(proto::header::RequestHeader* h, int cmd, uint32_t series, uint64_t uid, const std::string& token) {
  h->set_version(0);
  h->set_series_no(series);
  h->set_platform(500201);
  h->set_uid(uid);
  h->set_token(token);
  h->set_cmd(static_cast<uint32_t>(cmd));
  h->set_client_ver("1.0.3.57");
}

// Login is the first request on a connection, so it carries uid 0 and an empty token; the service
// logs these as "uid=0 ... token_len=0".
std::string LoginFrame(const std::string& device, uint32_t series) {
  tracker::LoginRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_LOGIN_REQ, series, 0, "");
  req.set_device_id(device);
  return FrameOf(tracker::TRACKER_CMD_LOGIN_REQ, req);
}

// Needs no login: uid 0 and an empty token. A service started without extra options answers
// current_version 0 with newest_version 0.
std::string ConfigFrame(uint32_t series) {
  tracker::ConfigUpdateRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_CONFIG_UPDATE_REQ, series, 0, "");
  req.set_current_version(0);
  return FrameOf(tracker::TRACKER_CMD_CONFIG_UPDATE_REQ, req);
}

// Only the host address varies per call. The punch address, real address and NAT type are fixed,
// and the query test expects exactly these values back in the holder's PeerInfo, so changing them
// here means changing those expectations too.
std::string KeepaliveFrame(uint64_t uid, const std::string& token, uint32_t series, const std::string& host_ip,
                           uint32_t host_port) {
  tracker::KeepaliveRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_KEEPALIVE_REQ, series, uid, token);
  req.set_punch_ip("127.0.0.9");
  req.set_punch_port(13501);
  req.set_udp_host_ip(host_ip);
  req.set_udp_host_port(host_port);
  req.set_udp_real_ip("127.0.0.7");
  req.set_udp_real_port(40000);
  req.set_nat_type(proto::nat::NATTYPE_PORTRESTRICTED);
  return FrameOf(tracker::TRACKER_CMD_KEEPALIVE_REQ, req);
}

// The add and delete lists go into one request unchanged, so a keyid may appear in both. The query
// test relies on such a keyid ending with no holder. Series is always 50.
std::string ReportFrame(uint64_t uid, const std::string& token, const std::vector<std::string>& add,
                        const std::vector<std::string>& del) {
  tracker::ReportRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_REPORT_REQ, 50, uid, token);
  for (const auto& k : add) req.add_increased_keyid_list(k);
  for (const auto& k : del) req.add_decreased_keyid_list(k);
  return FrameOf(tracker::TRACKER_CMD_REPORT_REQ, req);
}

// Always asks about exactly one keyid, which is why the tests read only file_peer_map(0). peer_num
// caps how many holders are listed, not how many are counted.
std::string QueryFrame(uint64_t uid, const std::string& token, const std::string& keyid, uint32_t peer_num) {
  tracker::QueryPeerRequest req;
  FillHeader(req.mutable_header(), tracker::TRACKER_CMD_QUERY_PEER_REQ, 60, uid, token);
  req.add_keyid(keyid);
  req.set_nat_type(proto::nat::NATTYPE_UNKNOWN);
  req.set_peer_num(peer_num);
  return FrameOf(tracker::TRACKER_CMD_QUERY_PEER_REQ, req);
}

// Every field is set explicitly because the service prints each one in its recv line. The video
// test matches that line character for character, including the empty cpu_info.
std::string VideoFrame(uint32_t series) {
  hotpush::GetVideoRequest req;
  FillHeader(req.mutable_header(), hotpush::HOTPUSH_CMD_GET_VIDEO_REQ, series, 0, "");
  req.set_disk_total(10737418240ull);
  req.set_disk_free(10737418000ull);
  req.set_mem_total(0);
  req.set_mem_free(0);
  req.set_cpu_info("");
  req.set_res_count(3);
  req.set_res_size(240);
  req.set_nat_type(5);
  return FrameOf(hotpush::HOTPUSH_CMD_GET_VIDEO_REQ, req);
}

// Keeps the response's order, so comparing against a literal vector also checks that entries from
// options come before entries from the hotlist file.
std::vector<std::string> Urls(const google::protobuf::RepeatedPtrField<hotpush::VideoInfo>& list) {
  std::vector<std::string> urls;
  for (const auto& v : list) urls.push_back(v.url());
  return urls;
}

// Each test starts the fixture's service_ with its own options. VideoFailureOptions instead starts
// a separate local service per case, because its cases need different option sets.
class TrackerServiceTest : public ::testing::Test {
 protected:
  // Start returns an error message, empty when the process came up; args are passed as
  // command-line options.
  void StartService(const std::vector<std::string>& args = {}) { ASSERT_EQ("", service_.Start(args)); }

  // Every keepalive, report and query frame must carry both uid and token from a login; otherwise
  // the service answers with its TokenIllegal codes.
  struct Login {
    uint64_t uid = 0;
    std::string token;
  };

  // Logs device in on client; the service's answer.
  Login LogIn(FrameClient& client, const std::string& device) {
    // Always uses series 7. EXPECT rather than ASSERT lets the caller go on: a failed Ask leaves
    // rsp empty, so the caller gets uid 0 and an empty token, which its own checks then catch.
    Login login;
    tracker::LoginResponse rsp;
    EXPECT_EQ("", client.Ask(LoginFrame(device, 7), tracker::TRACKER_CMD_LOGIN_RSP, &rsp));
    EXPECT_EQ(rsp.header().errcode(), 0);
    login.uid = rsp.uid();
    login.token = rsp.token();
    return login;
  }

  // The service process; tests inspect its printed log through Stdout and WaitForOutput.
  TrackerService service_;
};

TEST_F(TrackerServiceTest, LoginGivesOneUidPerDeviceAndAFreshTokenEachTime) {
  StartService();
  FrameClient a;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));

  tracker::ConfigUpdateResponse config;
  ASSERT_EQ("", a.Ask(ConfigFrame(41), tracker::TRACKER_CMD_CONFIG_UPDATE_RSP, &config));
  EXPECT_EQ(config.header().errcode(), 0);
  EXPECT_EQ(config.header().series_no(), 41u);
  EXPECT_EQ(config.header().cmd(), static_cast<uint32_t>(tracker::TRACKER_CMD_CONFIG_UPDATE_RSP));
  EXPECT_EQ(config.newest_version(), 0);

  tracker::LoginResponse rsp;
  ASSERT_EQ("", a.Ask(LoginFrame("DEVICE-A", 42), tracker::TRACKER_CMD_LOGIN_RSP, &rsp));
  EXPECT_EQ(rsp.header().errcode(), 0);
  EXPECT_EQ(rsp.header().series_no(), 42u);
  // Uids are handed out per new device in login order on a fresh service: DEVICE-A gets 1000001,
  // DEVICE-B 1000002.
  EXPECT_EQ(rsp.uid(), 1000001u);
  // Tokens are exactly 32 lowercase hex characters.
  EXPECT_TRUE(std::regex_match(rsp.token(), std::regex("[0-9a-f]{32}"))) << rsp.token();
  const std::string first_token = rsp.token();

  FrameClient b;
  ASSERT_TRUE(b.Connect(TrackerService::kPort));
  EXPECT_EQ(LogIn(b, "DEVICE-B").uid, 1000002u);
  FrameClient again;
  ASSERT_TRUE(again.Connect(TrackerService::kPort));
  // Same device on a third connection: the uid is reused (1000001), but a new token is issued.
  Login relogin = LogIn(again, "DEVICE-A");
  EXPECT_EQ(relogin.uid, 1000001u);
  EXPECT_NE(relogin.token, first_token);

  // The request line shows only the token's length; the answer line carries it.
  const std::string out = service_.Stdout();
  // "#1" tags lines of the first connection the service accepted, here client a. The login sent on
  // it printed series 42 and its device_id.
  EXPECT_NE(out.find("#1 recv TRACKER_CMD_LOGIN_REQ(65537) series_no=42 uid=0 platform=500201 version=0 "
                     "client_ver=1.0.3.57 token_len=0 device_id=DEVICE-A"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("#1 send TRACKER_CMD_LOGIN_RSP(65538) series_no=42 errcode=0 uid=1000001 token=" + first_token),
            std::string::npos)
      << out;
  // The open line starts at a line start with a seconds timestamp with three decimals, then the
  // client's loopback address and port.
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)\\d+\\.\\d{3} #1 open 127\\.0\\.0\\.1:\\d+\n"))) << out;

  // A SIGTERM must end the service with exit status 0.
  ASSERT_TRUE(service_.Signal(SIGTERM));
  EXPECT_EQ(service_.WaitExit(), 0);
}

TEST_F(TrackerServiceTest, QueryReturnsTheKeepaliveRecordsOfTheHolders) {
  StartService();
  FrameClient a, b;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  ASSERT_TRUE(b.Connect(TrackerService::kPort));
  Login la = LogIn(a, "NODE-A");
  Login lb = LogIn(b, "NODE-B");

  tracker::KeepaliveResponse ka;
  ASSERT_EQ("",
            a.Ask(KeepaliveFrame(la.uid, la.token, 8, "127.0.0.1", 18000), tracker::TRACKER_CMD_KEEPALIVE_RSP, &ka));
  EXPECT_EQ(ka.header().errcode(), 0);
  // 30 is the interval when no --keepalive-interval option is given; the failure-option test sets
  // 7.
  EXPECT_EQ(ka.keepalive_interval(), 30u);

  tracker::ReportResponse report;
  // Three keyids added and one of them removed in the same report. The answer still has one result
  // per added keyid, all INCR_RET_OK, three in total.
  ASSERT_EQ("", a.Ask(ReportFrame(la.uid, la.token, {"/v/one.mp4", "/v/two.mp4", "/v/gone.mp4"}, {"/v/gone.mp4"}),
                      tracker::TRACKER_CMD_REPORT_RSP, &report));
  EXPECT_EQ(report.header().errcode(), 0);
  ASSERT_EQ(report.increased_res_list_size(), 3);
  for (int r : report.increased_res_list()) EXPECT_EQ(r, tracker::INCR_RET_OK);
  // B holds /v/one.mp4 too but has sent no keepalive: counted, not listed.
  ASSERT_EQ("", b.Ask(ReportFrame(lb.uid, lb.token, {"/v/one.mp4"}, {}), tracker::TRACKER_CMD_REPORT_RSP, &report));

  tracker::QueryPeerResponse q;
  ASSERT_EQ("", b.Ask(QueryFrame(lb.uid, lb.token, "/v/one.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  EXPECT_EQ(q.header().errcode(), 0);
  ASSERT_EQ(q.file_peer_map_size(), 1);
  EXPECT_EQ(q.file_peer_map(0).keyid(), "/v/one.mp4");
  // Total counts both reporters, A and B. The list holds only A because only A has a keepalive
  // record.
  EXPECT_EQ(q.file_peer_map(0).total_peer_num(), 2u);
  ASSERT_EQ(q.file_peer_map(0).peer_list_size(), 1);
  // The record is A's last keepalive, with punch, host and real addresses and NAT type, plus the
  // platform from A's request header.
  const tracker::PeerInfo& p = q.file_peer_map(0).peer_list(0);
  EXPECT_EQ(p.uid(), la.uid);
  EXPECT_EQ(p.platform(), 500201u);
  EXPECT_EQ(p.nat_type(), proto::nat::NATTYPE_PORTRESTRICTED);
  EXPECT_EQ(p.udp_host_ip(), "127.0.0.1");
  EXPECT_EQ(p.udp_host_port(), 18000u);
  EXPECT_EQ(p.udp_real_ip(), "127.0.0.7");
  EXPECT_EQ(p.udp_real_port(), 40000u);
  EXPECT_EQ(p.punch_ip(), "127.0.0.9");
  EXPECT_EQ(p.punch_port(), 13501u);

  // A newer keepalive replaces the record; peer_num 0 lists nobody; the keyid
  // added and removed in one report has no holder.
  ASSERT_EQ("",
            a.Ask(KeepaliveFrame(la.uid, la.token, 9, "127.0.0.1", 18001), tracker::TRACKER_CMD_KEEPALIVE_RSP, &ka));
  ASSERT_EQ("", b.Ask(QueryFrame(lb.uid, lb.token, "/v/one.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  ASSERT_EQ(q.file_peer_map(0).peer_list_size(), 1);
  EXPECT_EQ(q.file_peer_map(0).peer_list(0).udp_host_port(), 18001u);
  // peer_num 0 empties the list while total_peer_num still counts both holders.
  ASSERT_EQ("", b.Ask(QueryFrame(lb.uid, lb.token, "/v/one.mp4", 0), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  EXPECT_EQ(q.file_peer_map(0).peer_list_size(), 0);
  EXPECT_EQ(q.file_peer_map(0).total_peer_num(), 2u);
  ASSERT_EQ("", b.Ask(QueryFrame(lb.uid, lb.token, "/v/gone.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  EXPECT_EQ(q.file_peer_map(0).total_peer_num(), 0u);
  EXPECT_EQ(q.file_peer_map(0).peer_list_size(), 0);

  // A removal takes A off the list.
  ASSERT_EQ("", a.Ask(ReportFrame(la.uid, la.token, {}, {"/v/one.mp4"}), tracker::TRACKER_CMD_REPORT_RSP, &report));
  // An empty add list gives an empty result list even though a removal was applied.
  EXPECT_EQ(report.increased_res_list_size(), 0);
  ASSERT_EQ("", b.Ask(QueryFrame(lb.uid, lb.token, "/v/one.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  // Only B remains counted (2 drops to 1), and B still has no record to list.
  EXPECT_EQ(q.file_peer_map(0).total_peer_num(), 1u);
  EXPECT_EQ(q.file_peer_map(0).peer_list_size(), 0);
}

// --peer and --fill-peers: a tracker that lists serving peers nobody logged
// in, for any keyid and past the count a query asks for, up to an answer of
// 64,770 synthetic peers (the largest, which must still fit in one frame).
TEST_F(TrackerServiceTest, ListedAndSyntheticPeersFollowTheHoldersInEveryAnswer) {
  // --peer takes uid@ip:port and may repeat; --fill-peers takes the number of synthetic peers. The
  // malformed-value loop at the end rejects uid 0, a non-numeric uid, a missing port or '@', ports
  // 0 and 65536, and a fill count of -1 or above 64770.
  StartService({"--peer=7001@127.0.0.1:18300", "--peer=7002@127.0.0.5:18301", "--fill-peers=64770"});
  FrameClient a;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  Login la = LogIn(a, "NODE-A");
  tracker::KeepaliveResponse ka;
  ASSERT_EQ("",
            a.Ask(KeepaliveFrame(la.uid, la.token, 8, "127.0.0.1", 18000), tracker::TRACKER_CMD_KEEPALIVE_RSP, &ka));
  tracker::ReportResponse report;
  ASSERT_EQ("", a.Ask(ReportFrame(la.uid, la.token, {"/v/one.mp4"}, {}), tracker::TRACKER_CMD_REPORT_RSP, &report));

  struct Query {
    const char* keyid;
    uint32_t peer_num;
    bool holder;  // A is listed first
  };
  // Cases: the holder's keyid with room for one holder; the same keyid with peer_num 0, so A is
  // left out; and a keyid nobody reported. The listed and synthetic peers appear in all three
  // regardless of peer_num.
  for (const Query& c : {Query{"/v/one.mp4", 1, true}, Query{"/v/one.mp4", 0, false},
                         Query{"/v/nobody.mp4", 10, false}}) {
    const std::string what = std::string(c.keyid) + " peer_num=" + std::to_string(c.peer_num);
    tracker::QueryPeerResponse q;
    // A longer wait than the default, since each answer holds tens of thousands of peers.
    ASSERT_EQ("", a.Ask(QueryFrame(la.uid, la.token, c.keyid, c.peer_num), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q,
                        10000))
        << what;
    ASSERT_EQ(q.file_peer_map_size(), 1) << what;
    const tracker::FilePeerMap& map = q.file_peer_map(0);
    // Index of the first --peer entry: 1 when A fits in the list (peer_num 1), else 0.
    const int first = c.holder ? 1 : 0;
    // Holder case: 1 + 2 + 64770 = 64773 entries; the other two cases have 64772.
    ASSERT_EQ(map.peer_list_size(), first + 2 + 64770) << what;
    // A is counted as holder of /v/one.mp4 even when peer_num 0 keeps it off the list: 64773 for
    // that keyid, 64772 for /v/nobody.mp4.
    EXPECT_EQ(map.total_peer_num(), (c.keyid == std::string("/v/one.mp4") ? 1u : 0u) + 2 + 64770) << what;
    if (c.holder) {
      EXPECT_EQ(map.peer_list(0).uid(), la.uid);
    }
    // The --peer entries in their order, open and greeted directly at the
    // address given.
    const tracker::PeerInfo& p1 = map.peer_list(first);
    const tracker::PeerInfo& p2 = map.peer_list(first + 1);
    EXPECT_EQ(p1.uid(), 7001u) << what;
    EXPECT_EQ(p2.uid(), 7002u) << what;
    // Listed peers are reported as public, with the host address equal to the real address, both
    // as given in the option.
    EXPECT_EQ(p1.nat_type(), proto::nat::NATTYPE_PUBLIC);
    EXPECT_EQ(p1.udp_host_ip(), "127.0.0.1");
    EXPECT_EQ(p1.udp_host_port(), 18300u);
    EXPECT_EQ(p1.udp_real_ip(), "127.0.0.1");
    EXPECT_EQ(p1.udp_real_port(), 18300u);
    EXPECT_EQ(p2.udp_host_ip(), "127.0.0.5");
    EXPECT_EQ(p2.udp_real_port(), 18301u);
    // The synthetic ones: distinct uids and addresses, none of them where the
    // tests' programs listen, none a uid the service gives at login.
    std::set<uint64_t> uids;
    std::set<std::string> addrs;
    // All checks fold into one flag, so a bad entry produces one failure rather than one per peer.
    bool well_formed = true;
    for (int i = first + 2; i < map.peer_list_size(); ++i) {
      const tracker::PeerInfo& p = map.peer_list(i);
      uids.insert(p.uid());
      addrs.insert(p.udp_real_ip());
      well_formed = well_formed && p.nat_type() == proto::nat::NATTYPE_PUBLIC && p.uid() != la.uid &&
                    p.uid() != 7001 && p.uid() != 7002 && p.udp_host_ip() == p.udp_real_ip() &&
                    p.udp_real_ip().rfind("127.0.", 0) == 0 && p.udp_real_ip() != "127.0.0.1" &&
                    p.udp_real_port() > 0 && p.udp_real_port() <= 65535 && p.udp_host_port() == p.udp_real_port();
    }
    EXPECT_TRUE(well_formed) << what;
    // The set sizes equal the fill count only if every synthetic peer has a distinct uid and a
    // distinct IP address.
    EXPECT_EQ(uids.size(), 64770u) << what;
    EXPECT_EQ(addrs.size(), 64770u) << what;
  }
  // The answer line names the holders and the listed peers and counts the rest.
  EXPECT_TRUE(service_.WaitForOutput("peers=" + std::to_string(la.uid) +
                                     " listed=7001,7002 filled=64770 total_peer_num=64773"))
      << service_.Stdout().substr(0, 4000);

  // Malformed values are usage errors.
  for (const char* bad : {"--peer=7001@127.0.0.1", "--peer=0@127.0.0.1:5", "--peer=x@127.0.0.1:5",
                          "--peer=7001@127.0.0:5", "--peer=7001@127.0.0.1:0", "--peer=7001@127.0.0.1:65536",
                          "--peer=7001127.0.0.1:5", "--fill-peers=-1", "--fill-peers=64771"}) {
    // Each bad option runs the binary alone, and the run must end with exit status 1.
    Process bad_run;
    EXPECT_EQ(1, bad_run.RunToExit({bad}, 10000, TrackerService::Binary())) << bad;
  }
}

TEST_F(TrackerServiceTest, RequestsWithoutAMatchingLoginGetTokenIllegal) {
  StartService();
  FrameClient a, b;
  ASSERT_TRUE(a.Connect(TrackerService::kPort));
  ASSERT_TRUE(b.Connect(TrackerService::kPort));
  Login la = LogIn(a, "NODE-A");
  Login lb = LogIn(b, "NODE-B");
  struct Case {
    const char* what;
    uint64_t uid;
    std::string token;
  };
  // A well-formed token that was never issued, an empty token, and B's valid token presented with
  // A's uid must all be refused.
  const Case cases[] = {
      {"unknown token", la.uid, "00000000000000000000000000000000"},
      {"empty token", la.uid, ""},
      {"another node's token", la.uid, lb.token},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tracker::KeepaliveResponse ka;
    // All three request kinds are sent on connection a, and each has its own TokenIllegal code.
    ASSERT_EQ("",
              a.Ask(KeepaliveFrame(c.uid, c.token, 3, "127.0.0.1", 18000), tracker::TRACKER_CMD_KEEPALIVE_RSP, &ka));
    EXPECT_EQ(ka.header().errcode(), tracker::KeepaliveErrTokenIllegal);
    tracker::ReportResponse report;
    ASSERT_EQ("", a.Ask(ReportFrame(c.uid, c.token, {"/v/x.mp4"}, {}), tracker::TRACKER_CMD_REPORT_RSP, &report));
    EXPECT_EQ(report.header().errcode(), tracker::ReportErrTokenIllegal);
    tracker::QueryPeerResponse q;
    ASSERT_EQ("", a.Ask(QueryFrame(c.uid, c.token, "/v/x.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
    EXPECT_EQ(q.header().errcode(), tracker::QueryErrTokenIllegal);
    // A refused query carries no file map at all.
    EXPECT_EQ(q.file_peer_map_size(), 0);
  }
  // Nothing refused was recorded.
  tracker::QueryPeerResponse q;
  // Still on a's real login: the refused reports of /v/x.mp4 left no holder (total 0), and A's own
  // token still works after the refusals.
  ASSERT_EQ("", a.Ask(QueryFrame(la.uid, la.token, "/v/x.mp4", 10), tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
  EXPECT_EQ(q.header().errcode(), 0);
  EXPECT_EQ(q.file_peer_map(0).total_peer_num(), 0u);
}

TEST_F(TrackerServiceTest, AnswersEveryFrameOfAStreamAndClosesOnAnInvalidOne) {
  StartService();
  FrameClient c;
  ASSERT_TRUE(c.Connect(TrackerService::kPort));
  tracker::ConfigUpdateResponse config;
  tracker::LoginResponse login;

  // Two frames in one write.
  ASSERT_TRUE(c.SendRaw(ConfigFrame(1) + LoginFrame("STREAM", 2)));
  ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_CONFIG_UPDATE_RSP, &config));
  ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_LOGIN_RSP, &login));
  EXPECT_EQ(login.header().series_no(), 2u);

  // One frame in three writes, the header itself cut; no answer before the last byte.
  const std::string frame = LoginFrame("STREAM", 3);
  std::string payload;
  // The cut at 10 bytes falls inside the header. ReadFrame returning 0 after its wait means no
  // frame arrived.
  ASSERT_TRUE(c.SendRaw(frame.substr(0, 10)));
  EXPECT_EQ(c.ReadFrame(&payload, 200), 0);
  // The middle piece stops one byte short, so only the final byte completes the frame.
  ASSERT_TRUE(c.SendRaw(frame.substr(10, frame.size() - 11)));
  EXPECT_EQ(c.ReadFrame(&payload, 200), 0);
  ASSERT_TRUE(c.SendRaw(frame.substr(frame.size() - 1)));
  ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_LOGIN_RSP, &login));
  EXPECT_EQ(login.header().series_no(), 3u);

  // A request command it does not know is printed and skipped; the stream goes on.
  tracker::ConfigUpdateRequest odd;
  // 65551 serves as a request command the service has no handler for; the config body is only
  // there to give the frame a payload.
  FillHeader(odd.mutable_header(), 65551, 4, 0, "");
  odd.set_current_version(0);
  ASSERT_TRUE(c.SendRaw(FrameOf(65551, odd) + ConfigFrame(5)));
  ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_CONFIG_UPDATE_RSP, &config));
  EXPECT_EQ(config.header().series_no(), 5u);
  // The service prints unknown commands as UNKNOWN with the payload length, which equals the
  // serialized size of the body.
  EXPECT_TRUE(service_.WaitForOutput("#1 recv UNKNOWN(65551) len=" + std::to_string(odd.ByteSizeLong())));

  // A wrong end byte closes the connection.
  std::string bad = ConfigFrame(6);
  // Overwriting the last byte spoils the frame's end marker.
  bad.back() = 0x06;
  ASSERT_TRUE(c.SendRaw(bad));
  // -1 from ReadFrame means the service closed the connection.
  EXPECT_EQ(c.ReadFrame(&payload), -1);
  EXPECT_TRUE(service_.WaitForOutput("#1 closed (invalid frame, rc -10005)"));

  // Other connections are not affected.
  FrameClient d;
  ASSERT_TRUE(d.Connect(TrackerService::kPort));
  // "STREAM" logged in on the closed connection, and it keeps uid 1000001 here, so the directory
  // outlived that connection.
  EXPECT_EQ(LogIn(d, "STREAM").uid, 1000001u);
}

TEST_F(TrackerServiceTest, FailureOptionsRefuseSpoilWithholdAndDelayAnswers) {
  StartService({"--refuse-login=1", "--odd-after=config", "--unknown-after=config", "--garbage-after=config",
                "--close-after=65545", "--no-answer=report", "--delay=keepalive:300", "--keepalive-interval=7",
                "--query-errcode=103"});
  std::string payload;
  {
    // Refused once, then accepted.
    FrameClient c;
    ASSERT_TRUE(c.Connect(TrackerService::kPort));
    tracker::LoginResponse rsp;
    // --refuse-login=1 refuses only the first login, with LoginErrInternal; the next login of the
    // same device succeeds as the first uid.
    ASSERT_EQ("", c.Ask(LoginFrame("F", 1), tracker::TRACKER_CMD_LOGIN_RSP, &rsp));
    EXPECT_EQ(rsp.header().errcode(), tracker::LoginErrInternal);
    Login l = LogIn(c, "F");
    EXPECT_EQ(l.uid, 1000001u);

    // The report is never answered; the delayed keepalive answer comes after
    // the query's, which carries the configured error.
    ASSERT_TRUE(c.SendRaw(ReportFrame(l.uid, l.token, {"/v/a.mp4"}, {}) +
                          KeepaliveFrame(l.uid, l.token, 2, "127.0.0.1", 18000) +
                          QueryFrame(l.uid, l.token, "/v/a.mp4", 10)));
    tracker::QueryPeerResponse q;
    // The query answer arrives first although it was sent last: the report gets no answer, and the
    // keepalive answer is held back 300 ms. The configured 103 is expected to arrive as
    // QueryErrProto.
    ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_QUERY_PEER_RSP, &q));
    EXPECT_EQ(q.header().errcode(), tracker::QueryErrProto);
    tracker::KeepaliveResponse ka;
    ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_KEEPALIVE_RSP, &ka));
    // 7 comes from --keepalive-interval=7.
    EXPECT_EQ(ka.keepalive_interval(), 7u);
    // Nothing arrives within a further 300 ms, so the report stays unanswered.
    EXPECT_EQ(c.ReadFrame(&payload, 300), 0);
  }
  {
    // After the configuration answer: an odd command, an unknown even one,
    // bytes that are no frame, then the end of the connection.
    FrameClient c;
    ASSERT_TRUE(c.Connect(TrackerService::kPort));
    tracker::ConfigUpdateResponse config;
    // The config answer comes first; the odd, unknown and garbage frames are all sent after it.
    ASSERT_EQ("", c.Ask(ConfigFrame(1), tracker::TRACKER_CMD_CONFIG_UPDATE_RSP, &config));
    tracker::KeepaliveResponse shaped;
    // The odd frame carries a request command code; it is read into a keepalive response only to
    // parse its payload.
    ASSERT_EQ("", c.Read(tracker::TRACKER_CMD_KEEPALIVE_REQ, &shaped));
    ASSERT_EQ("", c.Read(65600, &shaped));
    EXPECT_TRUE(c.ReadUntilClosed());
    // The garbage is 64 bytes of 0xff. They stay in the client's buffer because they do not form a
    // frame.
    EXPECT_EQ(c.Buffered(), std::string(64, '\xff'));
    // The service's log names close-after code 65545 as TRACKER_CMD_CONFIG_UPDATE_REQ.
    EXPECT_TRUE(service_.WaitForOutput("closed (close-after TRACKER_CMD_CONFIG_UPDATE_REQ(65545))"));
  }
}

TEST_F(TrackerServiceTest, VideoAnswerListsTheOptionsThenTheFileReadAgainForEachRequest) {
  const std::string list = service_.WorkDir() + "/hotlist.txt";
  std::ofstream(list) << "# comment\nhot http://127.0.0.1:8080/v/b.mp4?x=1\ncool http://h/c.mp4\nwarm http://h/d\n\n";
  // Entries from --hot and --cool come before the file's entries in each list.
  StartService({"--hot=http://127.0.0.1:8080/v/a.mp4", "--cool=http://h/gone.mp4", "--hotlist=" + list});
  FrameClient c;
  ASSERT_TRUE(c.Connect(TrackerService::kPort));
  hotpush::GetVideoResponse rsp;
  ASSERT_EQ("", c.Ask(VideoFrame(11), hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, &rsp));
  EXPECT_EQ(rsp.header().errcode(), 0);
  EXPECT_EQ(rsp.header().series_no(), 11u);
  EXPECT_EQ(Urls(rsp.hot_video_info()),
            (std::vector<std::string>{"http://127.0.0.1:8080/v/a.mp4", "http://127.0.0.1:8080/v/b.mp4?x=1"}));
  EXPECT_EQ(Urls(rsp.cool_video_info()), (std::vector<std::string>{"http://h/gone.mp4", "http://h/c.mp4"}));
  ASSERT_EQ(rsp.hot_video_info_size(), 2);
  EXPECT_EQ(rsp.hot_video_info(1).keyid(), "/v/b.mp4");
  EXPECT_EQ(rsp.cool_video_info(1).keyid(), "/c.mp4");

  // The file changed: the next request sees it, on the same connection.
  std::ofstream(list) << "cool http://h/b.mp4\n";
  ASSERT_EQ("", c.Ask(VideoFrame(12), hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, &rsp));
  EXPECT_EQ(Urls(rsp.hot_video_info()), (std::vector<std::string>{"http://127.0.0.1:8080/v/a.mp4"}));
  EXPECT_EQ(Urls(rsp.cool_video_info()), (std::vector<std::string>{"http://h/gone.mp4", "http://h/b.mp4"}));

  const std::string out = service_.Stdout();
  EXPECT_NE(out.find("#1 recv HOTPUSH_CMD_GET_VIDEO_REQ(262145) series_no=11 uid=0 platform=500201 version=0 "
                     "client_ver=1.0.3.57 token_len=0 disk_total=10737418240 disk_free=10737418000 mem_total=0 "
                     "mem_free=0 cpu_info= res_count=3 res_size=240 nat_type=5"),
            std::string::npos)
      << out;
  // The send line counts each list, then names hot URLs before cool ones and ends the line after
  // the last URL.
  EXPECT_NE(out.find("#1 send HOTPUSH_CMD_GET_VIDEO_RSP(262146) series_no=11 errcode=0 hot=2 cool=2 "
                     "hot_url=http://127.0.0.1:8080/v/a.mp4 hot_url=http://127.0.0.1:8080/v/b.mp4?x=1 "
                     "cool_url=http://h/gone.mp4 cool_url=http://h/c.mp4\n"),
            std::string::npos)
      << out;
  // Skipped lines are reported with their line number, with the space shown as %20.
  EXPECT_NE(out.find("hotlist: line 4 skipped: warm%20http://h/d"), std::string::npos) << out;
}

TEST_F(TrackerServiceTest, VideoFailureOptions) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int first_cmd;      // the first frame the client reads; -1: the service closes first
    int errcode;        // of the video answer, when one comes
    const char* line;   // printed by the service
  };
  const Case cases[] = {
      {"error code", {"--video-errcode=102"}, hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, 102,
       "send HOTPUSH_CMD_GET_VIDEO_RSP(262146) series_no=5 errcode=102 hot=0 cool=0"},
      {"stray keepalive answer", {"--stray-before-video"}, tracker::TRACKER_CMD_KEEPALIVE_RSP, 0,
       "send TRACKER_CMD_KEEPALIVE_RSP(65540) injected=stray-keepalive"},
      {"stray request command", {"--stray-before-video=odd"}, hotpush::HOTPUSH_CMD_GET_VIDEO_REQ, 0,
       "send HOTPUSH_CMD_GET_VIDEO_REQ(262145) injected=stray-odd"},
      {"stray unknown command", {"--stray-before-video=unknown"}, 65600, 0, "send UNKNOWN(65600) injected=stray-unknown"},
      {"closed unanswered", {"--close-before-video"}, -1, 0, "closed (close-before HOTPUSH_CMD_GET_VIDEO_REQ(262145))"},
      {"closed after the answer", {"--close-after=video"}, hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, 0,
       "closed (close-after HOTPUSH_CMD_GET_VIDEO_REQ(262145))"},
      {"withheld", {"--no-answer=video"}, 0, 0, "withhold HOTPUSH_CMD_GET_VIDEO_RSP(262146)"},
  };
  // A fresh service per case. The added --hot URL gives a normal answer exactly one hot entry.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TrackerService service;
    std::vector<std::string> args = k.args;
    args.push_back("--hot=http://127.0.0.1/v/a.mp4");
    ASSERT_EQ("", service.Start(args));
    FrameClient c;
    ASSERT_TRUE(c.Connect(TrackerService::kPort));
    ASSERT_TRUE(c.SendRaw(VideoFrame(5)));
    std::string payload;
    // first_cmd 0 means no frame is expected, so a short 500 ms wait suffices; otherwise the wait
    // is up to 5000 ms.
    int got = c.ReadFrame(&payload, k.first_cmd == 0 ? 500 : 5000);
    EXPECT_EQ(got, k.first_cmd);
    hotpush::GetVideoResponse rsp;
    // A stray frame came first, so the real video answer must follow it on the same connection.
    if (k.first_cmd > 0 && k.first_cmd != hotpush::HOTPUSH_CMD_GET_VIDEO_RSP) {
      ASSERT_EQ("", c.Read(hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, &rsp));
    } else if (got == hotpush::HOTPUSH_CMD_GET_VIDEO_RSP) {
      // Otherwise the first frame read is the answer itself, and its payload is parsed directly.
      ASSERT_TRUE(rsp.ParseFromString(payload));
    }
    if (k.first_cmd > 0) {
      EXPECT_EQ(rsp.header().errcode(), k.errcode);
      // With errcode 102 the answer carries no hot entries; otherwise it carries the one --hot
      // URL.
      EXPECT_EQ(rsp.hot_video_info_size(), k.errcode == 0 ? 1 : 0);
    }
    // The log line is checked in every case, including closes and the withheld answer.
    EXPECT_TRUE(service.WaitForOutput(k.line, 2000)) << service.Stdout();
  }
}

TEST_F(TrackerServiceTest, DelayedVideoAnswerComesAfterTheStrayFrameInItsOwnWrite) {
  StartService({"--delay=video:300", "--stray-before-video", "--hot=http://127.0.0.1/v/a.mp4"});
  FrameClient c;
  ASSERT_TRUE(c.Connect(TrackerService::kPort));
  ASSERT_TRUE(c.SendRaw(VideoFrame(5)));
  std::string payload;
  // The stray keepalive answer is sent at once, before the delay runs.
  EXPECT_EQ(c.ReadFrame(&payload, 2000), tracker::TRACKER_CMD_KEEPALIVE_RSP);
  // Nothing more arrives within 150 ms because the video answer waits 300 ms, so the stray frame
  // and the answer go out in separate writes.
  EXPECT_EQ(c.ReadFrame(&payload, 150), 0);
  hotpush::GetVideoResponse rsp;
  ASSERT_EQ("", c.Read(hotpush::HOTPUSH_CMD_GET_VIDEO_RSP, &rsp));
  EXPECT_EQ(rsp.hot_video_info_size(), 1);
}

}  // namespace
}  // namespace test
}  // namespace vantor
