// TrackerService: a local tracker and hotpush service for tests and the demo.
// It accepts TCP connections from nodes, answers every request of the tracker
// protocol (configuration update, login, keepalive, report, peer query) from
// an in-memory directory, answers the hotpush video request with the hot and
// cool URLs it was given (on the command line, or in a file read again for
// every request), and prints one line per frame received and sent so a test
// can follow the conversation. Failure options make it refuse, withhold,
// delay or spoil answers, so that every failure path of a node can be driven.
// Listing options make every peer query answer name serving peers that never
// logged in: given ones (a test's own peers, hostile or not) and any number of
// synthetic ones at addresses nobody listens on (a tracker that floods the
// downloader with peers). Timed faults act on each connection some time after
// its login answer: closing it, or sending the head of a frame whose body never
// comes, after which the connection gets nothing more.
//
// Owned by main; single-threaded: Run() is an epoll loop that handles every
// connection, the delayed answers and the stop request on the calling thread.
//
// Output lines (stdout, flushed per line):
//   <seconds since start> #<conn> open <ip>:<port>
//   <seconds since start> #<conn> recv|send <ENUM_NAME>(<cmd>) key=value ...
//   <seconds since start> #<conn> recv UNKNOWN(<cmd>) len=<payload length>
//   <seconds since start> #<conn> closed (<reason>)
//   <seconds since start> #<conn> send <ENUM_NAME>(<cmd>) injected=... len=<frame length>
//   <seconds since start> #<conn> send GARBAGE_FRAME(<cmd>) injected=garbage-frame start=0xaa
//                                  declared_len=100000 len=24
//   <seconds since start> #<conn> withhold <ENUM_NAME>(<cmd>) ... muted=garbage-frame
//   <seconds since start> hotlist: <what was wrong with the file>
// A peer query answer lists, per keyid, peers=<uids of logged-in holders>,
// then listed=<uids of --peer entries> when there are any, filled=<count of
// synthetic peers> when there are any, and total_peer_num=<count>.
// With --print-keyids a report line also lists adds=<keyid>,<keyid>,... and
// dels=<keyid>,... in request order (each list only when not empty; a comma
// inside a keyid is printed as %2C), so that a test can account for every keyid.
// A video answer lists hot=<count> cool=<count>, then hot_url=<url> for each
// hot entry and cool_url=<url> for each cool entry, in list order.
// Values are printed with bytes outside '!'..'~' and '%' as %XX, so a value
// never contains a blank. A request's token is printed only as token_len.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "service_output.h"

namespace vantor {
namespace tools {

// A serving peer named on the command line (--peer=UID@IP:PORT).
struct ListedPeer {
  uint64_t uid = 0;
  std::string ip;
  uint16_t port = 0;
};

// Synthetic peers of --fill-peers: the i-th (from 0) has uid kFillUidBase + 1 + i
// and the address 127.0.(1 + i / 254).(1 + i % 254):kFillPort, so that none is
// 127.0.0.1, where the tests' own programs listen.
constexpr uint64_t kFillUidBase = 900000000;
constexpr uint16_t kFillPort = 9;
constexpr int kMaxFillPeers = 255 * 254;

struct TrackerServiceOptions {
  std::string bind_ip = "127.0.0.1";
  int port = 13500;
  int refuse_login = 0;              // logins answered with errcode 100; -1: all
  std::set<int> no_answer;           // request commands never answered
  std::map<int, int> delay_ms;       // request command -> delay of its answer
  std::set<int> close_after;         // close the connection after answering
  std::set<int> odd_after;           // then send a frame with a request command
  std::set<int> unknown_after;       // then send a frame with an unknown even command
  std::set<int> garbage_after;       // then send bytes that are no frame
  uint32_t keepalive_interval = 30;  // seconds, in keepalive answers
  int keepalive_errcode = 0;
  int report_errcode = 0;
  int query_errcode = 0;
  // Listed in every peer query answer for any keyid, after the holders and
  // whatever peer_num the query asked for.
  std::vector<ListedPeer> listed_peers;  // --peer, in the order given
  int fill_peers = 0;                    // --fill-peers: synthetic peers after those
  // The hotpush half.
  std::vector<std::string> hot;      // URLs in every video answer's hot list
  std::vector<std::string> cool;     // and in its cool list
  std::string hotlist;               // file of "hot URL" / "cool URL" lines, read per request
  int video_errcode = 0;
  std::string stray_before_video;    // "", "keepalive", "odd" or "unknown": a frame sent first
  std::set<int> close_before;        // close the connection on these requests, unanswered
  // Timed faults, counted from a connection's first login answer; 0: off.
  int close_after_login_ms = 0;    // the connection is closed this long after it
  int garbage_frame_every_ms = 0;  // a frame head promising 100000 bytes this long after it, and again
                                   // every as long; nothing else is sent on the connection after the first
  bool print_keyids = false;       // report lines list every keyid added and removed
};

// The garbage frame of --garbage-frame-every-ms: the 24 bytes of a frame head
// with the start byte 0xAA (a frame starts with 0x04), the command of a
// keepalive answer and a length of 100000, well within the largest frame, so
// that only the start byte gives it away; its body never comes.
constexpr uint8_t kGarbageFrameStartByte = 0xAA;
constexpr uint32_t kGarbageFrameLength = 100000;
std::string GarbageFrameHead();

class TrackerService {
 public:
  explicit TrackerService(const TrackerServiceOptions& options);
  ~TrackerService();
  TrackerService(const TrackerService&) = delete;
  TrackerService& operator=(const TrackerService&) = delete;

  // Binds and listens; prints "listening on <ip>:<port>". 0 or -1 (the
  // reason on stderr).
  int Listen();
  // Serves until SIGTERM or SIGINT; returns 0, or -1 when epoll fails.
  // Requires: Listen() returned 0.
  int Run();

 private:
  struct Conn;
  struct PendingAnswer {
    uint64_t conn_id;
    int req_cmd;
    int rsp_cmd;
    std::string frame;
    std::string text;  // the send line after the command
  };
  struct PeerRecord;

  void Accept();
  void OnReadable(Conn* conn);
  void OnWritable(Conn* conn);
  void HandleFrame(Conn* conn, int cmd, const std::string& payload);
  void HandleGetVideo(Conn* conn, int cmd, const std::string& payload);
  // The hot and cool lists of one answer: the options' URLs, then the file's.
  void VideoLists(std::vector<std::string>* hot, std::vector<std::string>* cool) const;
  void SendStray(Conn* conn, const std::string& kind);
  void Answer(Conn* conn, int req_cmd, int rsp_cmd, const google::protobuf::Message& rsp, const std::string& text);
  void Deliver(Conn* conn, const PendingAnswer& answer);
  void SendAfterActions(Conn* conn, int req_cmd);
  void QueueBytes(Conn* conn, const std::string& bytes);
  void Close(Conn* conn, const std::string& reason);
  void RunDueAnswers();
  // The timed faults of every connection that are due.
  void RunConnTimers();
  void Sweep();
  int NextTimeoutMs() const;
  Conn* Find(uint64_t id);
  void Print(uint64_t conn_id, const std::string& text) const;
  // Header uid and token of a request match a login of this service.
  bool Authorised(uint64_t uid, const std::string& token) const;

  TrackerServiceOptions options_;
  int listen_fd_;
  int epoll_fd_;
  ServiceOutput output_;
  uint64_t next_conn_id_;
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::multimap<uint64_t, PendingAnswer> delayed_;  // due time (ms) -> answer; equal times in posting order

  // The directory.
  uint64_t next_uid_;
  int logins_seen_;
  std::map<std::string, uint64_t> uid_by_device_;
  std::map<std::string, uint64_t> uid_by_token_;  // every token issued, for its uid
  std::map<uint64_t, std::unique_ptr<PeerRecord>> peers_;  // uid -> last keepalive
  std::map<std::string, std::set<uint64_t>> holders_;       // keyid -> uids
  // The records of --peer and --fill-peers, made once.
  std::vector<std::unique_ptr<PeerRecord>> listed_;
  std::vector<std::unique_ptr<PeerRecord>> filled_;
};

// Request command of a name (login, config, keepalive, report, query, video)
// or a decimal number; 0 when it is neither.
int ParseTrackerCommand(const std::string& text);

// "UID@IP:PORT" (uid 1 or more, an IPv4 address, port 1-65535); false when
// text is not that.
bool ParseListedPeer(const std::string& text, ListedPeer* peer);

// The keyid of a URL: its path from the first "/" after "://" up to the
// first "?"; the whole text when it has no "://".
std::string UrlKeyid(const std::string& url);

}  // namespace tools
}  // namespace vantor
