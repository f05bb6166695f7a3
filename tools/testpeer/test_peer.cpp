// vantor-testpeer: a downloading peer for tests, benchmarks and the demo.
//
// It greets a node with a hello frame, opens transport sessions to it and
// downloads a byte range of a keyid with a "KNET/0.1" request, then prints
// the response header, the byte count, the MD5 of the body and the
// throughput. With --peers=N it runs N peers (consecutive uids and sids) at
// once from one socket. Other modes send a keepalive or byebye, or a raw
// request text, so tests can see every answer of the node.
//
// Single-threaded: one loop receives datagrams, feeds transport segments to
// knet and, every 50 ms, updates the transport and reads the sessions, as a
// real client does.
//
// A hostile peer for memory tests: --stall never reads what the node sends, so
// its transport announces a receive window of 0 once its queue is full, and
// --repeat=N writes the request N times into each session, one copy per
// 50 ms round.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/http_helper.h"
#include "knet/knet.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/peer.pb.h"
#include "utility/md5.h"

namespace peer = vantor::proto::peer;
using vantor::http::HttpHelper;

namespace {

// The one nonblocking UDP socket of the process: RawSend, SendFrame and the receive loop all use
// it, so every peer and every session shares one local port. It is -1 until main opens it.
int g_fd = -1;
// The node's address. Every datagram goes here, both transport segments and frames. main sets it
// before knet_setup, so RawSend never sees it unset.
sockaddr_in g_server;
bool g_verbose = false;

// Uses the monotonic clock, so deadlines, the 50 ms schedule and throughput are unaffected by
// wall-clock jumps; e.g. tv_sec 5, tv_nsec 250000000 gives 5250.
uint64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The transport's output callback passed to knet_setup. The session id is ignored because all
// sessions go to g_server, and sendto's result (-1 on error) is handed back as is.
int RawSend(uint64_t, const char* data, int len) {
  return static_cast<int>(
      sendto(g_fd, data, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&g_server), sizeof(g_server)));
}

// Notify and KnetLog print only with --verbose, so the default output stays limited to the lines
// tests parse.
void Notify(uint64_t sid, int code, const char*, int) {
  if (g_verbose) fprintf(stderr, "knet notify: sid %llu code %d\n", static_cast<unsigned long long>(sid), code);
}

void KnetLog(int, const char* text) {
  if (g_verbose) fprintf(stderr, "knet: %s\n", text);
}

// Command-line settings. sid 0 makes main derive the base sid from the pid and clock. The get mode
// needs keyid and a range, and the raw mode needs request (checked in ParseOptions).
struct Options {
  std::string server_ip = "127.0.0.1";
  int server_port = 18000;
  uint64_t node_uid = 0;
  uint64_t uid = 1000;
  uint64_t sid = 0;
  std::string keyid;
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_range = false;
  std::string out;
  std::string mode = "get";
  std::string request;
  int peers = 1;
  int timeout_ms = 30000;
  bool hello = true;
  uint64_t series_base = 0;
  bool stall = false;
  int repeat = 1;
};

// Per-peer download state, one per --peers. Progress runs greeted, requested, header_done, then
// done, and each flag is only ever set, never cleared.
struct Peer {
  uint64_t uid = 0;
  uint64_t sid = 0;
  bool greeted = false;
  bool requested = false;
  bool header_done = false;
  bool done = false;
  int status = 0;
  std::string header;
  std::string pending;  // bytes before the header was complete
  std::string request;  // the request text, for --repeat
  int repeats_left = 0;
  // Content-Length of a successful answer; the peer is done once received reaches it.
  uint64_t expected = 0;
  uint64_t received = 0;
  MD5::MD5_CTX md5;
  FILE* out = nullptr;
  // start_ms is when the request was written, first_byte_ms is the first body byte (0: none yet),
  // and end_ms is when the peer became done. All are NowMs values.
  uint64_t start_ms = 0;
  uint64_t first_byte_ms = 0;
  uint64_t end_ms = 0;
};

std::string Unescape(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      if (c == 'r') r += '\r';
      else if (c == 'n') r += '\n';
      else if (c == '0') r += '\0';
      else if (c == '\\') r += '\\';
      else { r += '\\'; r += c; }
    } else {
      r += s[i];
    }
  }
  return r;
}

// Shows CR as the two characters \r and LF as \n followed by a real newline, so a header prints
// one line per header line with its line ends visible.
std::string Printable(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\r') r += "\\r";
    else if (c == '\n') r += "\\n\n";
    else r += c;
  }
  return r;
}

// If Pack fails nothing is sent; sendto's result is not checked, so a lost frame shows up only as
// a missing answer.
void SendFrame(int cmd, const google::protobuf::Message& msg) {
  std::string frame;
  if (vantor::proto::Pack(cmd, &msg, &frame) != 0) {
    fprintf(stderr, "pack failed for cmd %d\n", cmd);
    return;
  }
  sendto(g_fd, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&g_server), sizeof(g_server));
}

// BuildReqHeader fills the header, including its series_no; the uid is then overwritten with the
// sending peer's own uid. The series is passed out so the caller can print it and a test can match
// it to the answer's series.
template <typename Req>
void SendRequest(int cmd, uint64_t my_uid, uint64_t node_uid, uint32_t* series) {
  Req req;
  vantor::proto::BuildReqHeader(req.mutable_header(), cmd);
  req.mutable_header()->set_uid(my_uid);
  req.set_remote_uid(node_uid);
  *series = req.header().series_no();
  SendFrame(cmd, req);
}

// Handles one datagram: frames are printed (and mark greeted peers), the
// rest goes to the transport.
void OnDatagram(const char* data, int len, const sockaddr_in& from, std::vector<Peer>& peers) {
  size_t hdr = 0, pkt = 0, tail = 0;
  // Anything Unpack does not return as a command of at least 1 is treated as a transport segment
  // and fed to knet.
  int cmd = vantor::proto::Unpack(data, static_cast<size_t>(len), &hdr, &pkt, &tail);
  if (cmd < 1) {
    knet_recv_raw(data, len);
    return;
  }
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  // The message body is the pkt bytes that follow the hdr bytes of frame header; tail is not used.
  std::string payload(data + hdr, pkt);
  const char* name = nullptr;
  uint32_t series = 0;
  uint64_t src = 0, remote = 0;
  int errcode = 0;
  if (cmd == peer::PEER_CMD_HELLO_RSP) {
    peer::HelloResponse rsp;
    if (!rsp.ParseFromString(payload)) return;
    name = "hello";
    series = rsp.header().series_no();
    src = rsp.src_uid();
    remote = rsp.remote_uid();
    errcode = rsp.header().errcode();
    // A hello answer marks greeted every peer whose uid equals its remote_uid, so with --peers
    // each peer waits for its own answer before its session opens.
    for (auto& p : peers) {
      if (p.uid == remote) p.greeted = true;
    }
  } else if (cmd == peer::PEER_CMD_KEEPALIVE_RSP) {
    peer::KeepaliveResponse rsp;
    if (!rsp.ParseFromString(payload)) return;
    name = "keepalive";
    series = rsp.header().series_no();
    src = rsp.src_uid();
    remote = rsp.remote_uid();
    errcode = rsp.header().errcode();
  } else if (cmd == peer::PEER_CMD_BYEBYE_RSP) {
    peer::ByebyeResponse rsp;
    if (!rsp.ParseFromString(payload)) return;
    name = "byebye";
    series = rsp.header().series_no();
    src = rsp.src_uid();
    remote = rsp.remote_uid();
    errcode = rsp.header().errcode();
  } else {
    // Frames of any other command are only reported by number and length, not parsed.
    printf("frame: cmd %d len %d from %s:%u\n", cmd, len, ip, ntohs(from.sin_port));
    return;
  }
  printf("%s-rsp: from %s:%u series=%u src_uid=%llu remote_uid=%llu errcode=%d\n", name, ip, ntohs(from.sin_port),
         series, static_cast<unsigned long long>(src), static_cast<unsigned long long>(remote), errcode);
  fflush(stdout);
}

// Hashes, writes and counts each chunk. Done is decided by received >= expected, so bytes past
// Content-Length in the same chunk still count; e.g. expected 1000 with chunks of 600 then 500
// ends with received 1100.
void ConsumeBody(Peer& p, const char* data, size_t n) {
  if (n == 0) return;
  if (p.first_byte_ms == 0) p.first_byte_ms = NowMs();
  MD5::MD5Update(&p.md5, reinterpret_cast<const unsigned char*>(data), static_cast<unsigned>(n));
  // A failed write is reported but the download and the MD5 go on.
  if (p.out != nullptr && fwrite(data, 1, n, p.out) != n) {
    fprintf(stderr, "write failed: %s\n", strerror(errno));
  }
  p.received += n;
  if (p.received >= p.expected) {
    p.done = true;
    p.end_ms = NowMs();
  }
}

// Before the header is complete, bytes accumulate in pending. Once GetHttpHeader finds the whole
// header, its length marks where the body starts in pending.
void OnSessionData(Peer& p, const char* data, int n) {
  if (p.header_done) {
    ConsumeBody(p, data, static_cast<size_t>(n));
    return;
  }
  p.pending.append(data, static_cast<size_t>(n));
  std::string header;
  if (!HttpHelper::GetHttpHeader(p.pending.data(), p.pending.size(), &header)) return;
  p.header = header;
  p.header_done = true;
  // An unreadable status line becomes -1. A non-success status or a missing Content-Length ends
  // the peer at once, and any body is ignored.
  if (!HttpHelper::GetStatusCode(header, &p.status)) p.status = -1;
  if (!HttpHelper::IsSuccess(p.status) || !HttpHelper::GetContentLength(header, &p.expected)) {
    p.done = true;
    p.end_ms = NowMs();
    return;
  }
  // Body bytes that came in the same read as the header end.
  std::string rest = p.pending.substr(header.size());
  p.pending.clear();
  ConsumeBody(p, rest.data(), rest.size());
}

void Usage() {
  fprintf(stderr,
          "usage: vantor-testpeer --node-uid=UID [--server=IP:PORT] [--uid=UID] [--sid=SID]\n"
          "         [--mode=get|hello|keepalive|byebye|raw] [--keyid=KEYID --range=START-END]\n"
          "         [--request=TEXT (raw mode; \\r \\n \\0 escapes)] [--out=FILE|-] [--peers=N]\n"
          "         [--no-hello] [--timeout=MS] [--verbose] [--stall] [--repeat=N]\n"
          "exit status: 0 complete 206 answer (or frames answered), 2 failure answer, 3 timeout, 1 usage\n");
}

// Returns false on an unknown option, a malformed --server or --range, or a missing required
// value; main then prints Usage and exits 1. Non-numeric numbers parse as 0.
bool ParseOptions(int argc, char** argv, Options& o) {
  static const option longopts[] = {
      {"server", required_argument, nullptr, 's'}, {"node-uid", required_argument, nullptr, 'n'},
      {"uid", required_argument, nullptr, 'u'},    {"sid", required_argument, nullptr, 'i'},
      {"keyid", required_argument, nullptr, 'k'},  {"range", required_argument, nullptr, 'r'},
      {"out", required_argument, nullptr, 'o'},    {"mode", required_argument, nullptr, 'm'},
      {"request", required_argument, nullptr, 'q'}, {"peers", required_argument, nullptr, 'p'},
      {"timeout", required_argument, nullptr, 't'}, {"no-hello", no_argument, nullptr, 'H'},
      {"verbose", no_argument, nullptr, 'v'},      {"stall", no_argument, nullptr, 'S'},
      {"repeat", required_argument, nullptr, 'R'}, {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 's': {
        std::string v = optarg;
        size_t colon = v.rfind(':');
        if (colon == std::string::npos) return false;
        o.server_ip = v.substr(0, colon);
        o.server_port = atoi(v.c_str() + colon + 1);
        break;
      }
      case 'n': o.node_uid = strtoull(optarg, nullptr, 10); break;
      case 'u': o.uid = strtoull(optarg, nullptr, 10); break;
      case 'i': o.sid = strtoull(optarg, nullptr, 10); break;
      case 'k': o.keyid = Unescape(optarg); break;
      case 'r': {
        std::string v = optarg;
        size_t dash = v.find('-');
        // Splits at the first dash: "0-1048575" gives start 0 and end 1048575, passed unchanged to
        // BuildRequest.
        if (dash == std::string::npos) return false;
        o.start = strtoull(v.c_str(), nullptr, 10);
        o.end = strtoull(v.c_str() + dash + 1, nullptr, 10);
        o.has_range = true;
        break;
      }
      case 'o': o.out = optarg; break;
      case 'm': o.mode = optarg; break;
      case 'q': o.request = Unescape(optarg); break;
      case 'p': o.peers = atoi(optarg); break;
      case 't': o.timeout_ms = atoi(optarg); break;
      case 'H': o.hello = false; break;
      case 'v': g_verbose = true; break;
      case 'S': o.stall = true; break;
      case 'R': o.repeat = atoi(optarg); break;
      default: return false;
    }
  }
  // Modes other than get, raw, hello, keepalive and byebye pass here, but they neither greet nor
  // open sessions, so they run until the timeout and end with status 3.
  if (o.peers < 1 || o.repeat < 1) return false;
  if (o.mode == "get" && (o.keyid.empty() || !o.has_range)) return false;
  if (o.mode == "raw" && o.request.empty()) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    Usage();
    return 1;
  }
  // Nonblocking, so the drain loop below stops at the first empty read instead of blocking.
  g_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (g_fd < 0) {
    perror("socket");
    return 1;
  }
  // 4 MiB buffers absorb bursts from a fast node; the setsockopt results are not checked.
  int bufsize = 4 * 1024 * 1024;
  setsockopt(g_fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
  setsockopt(g_fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof(bufsize));
  memset(&g_server, 0, sizeof(g_server));
  g_server.sin_family = AF_INET;
  g_server.sin_port = htons(static_cast<uint16_t>(o.server_port));
  if (inet_pton(AF_INET, o.server_ip.c_str(), &g_server.sin_addr) != 1) {
    fprintf(stderr, "bad server address %s\n", o.server_ip.c_str());
    return 1;
  }
  // Must precede every knet_create; segments then leave through RawSend.
  knet_setup(RawSend, Notify, KnetLog, g_verbose ? 1 : 0);

  std::vector<Peer> peers(static_cast<size_t>(o.peers));
  // The pid shifted 20 bits plus the low 20 bits of the clock keeps the sids of parallel and
  // successive runs apart; e.g. pid 1234 gives 1293942784 plus up to 1048575. Peer i gets this
  // base plus i and uid o.uid + i.
  uint64_t base_sid = o.sid != 0 ? o.sid : (static_cast<uint64_t>(getpid()) << 20) + (NowMs() & 0xFFFFF);
  for (int i = 0; i < o.peers; ++i) {
    Peer& p = peers[static_cast<size_t>(i)];
    p.uid = o.uid + static_cast<uint64_t>(i);
    p.sid = base_sid + static_cast<uint64_t>(i);
    MD5::MD5Init(&p.md5);
    if (!o.out.empty()) {
      std::string path = o.out;
      // With several peers each file gets a ".i" suffix; "-" sends every body to the same stdout.
      if (o.peers > 1 && path != "-") path += "." + std::to_string(i);
      p.out = path == "-" ? stdout : fopen(path.c_str(), "wb");
      if (p.out == nullptr) {
        fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
        return 1;
      }
    }
  }

  uint64_t t0 = NowMs();
  uint64_t deadline = t0 + static_cast<uint64_t>(o.timeout_ms);
  uint64_t next_update = t0;
  // Starting at t0 makes the first hello go out in the loop's first pass.
  uint64_t next_hello = t0;
  int hello_rounds = 0;
  // Only keepalive and byebye expect an answer; the hello mode ends on time instead.
  int answers_wanted = 0;
  uint32_t series = 0;

  // Keepalive and byebye send one request before the loop, from o.uid only, without a greeting.
  if (o.mode == "keepalive") {
    SendRequest<peer::KeepaliveRequest>(peer::PEER_CMD_KEEPALIVE_REQ, o.uid, o.node_uid, &series);
    printf("keepalive-req: series=%u uid=%llu\n", series, static_cast<unsigned long long>(o.uid));
    answers_wanted = 1;
  } else if (o.mode == "byebye") {
    SendRequest<peer::ByebyeRequest>(peer::PEER_CMD_BYEBYE_REQ, o.uid, o.node_uid, &series);
    printf("byebye-req: series=%u uid=%llu\n", series, static_cast<unsigned long long>(o.uid));
    answers_wanted = 1;
  }
  bool control_only = o.mode == "hello" || o.mode == "keepalive" || o.mode == "byebye";
  bool sessions = o.mode == "get" || o.mode == "raw";
  if (!o.hello && sessions) {
    for (auto& p : peers) p.greeted = true;  // skip the greeting on purpose
  }

  char buf[65536];
  int answers = 0;
  bool received_burst = false;
  for (;;) {
    uint64_t now = NowMs();
    if (now >= deadline) break;
    // Greeting: a hello per peer every 500 ms until answered (hello mode:
    // exactly one, then count the answers for 1.5 s).
    if (o.hello && now >= next_hello && (o.mode != "hello" || hello_rounds == 0) && o.mode != "keepalive" &&
        o.mode != "byebye") {
      for (auto& p : peers) {
        if (!p.greeted || o.mode == "hello") {
          SendRequest<peer::HelloRequest>(peer::PEER_CMD_HELLO_REQ, p.uid, o.node_uid, &series);
          printf("hello-req: series=%u uid=%llu\n", series, static_cast<unsigned long long>(p.uid));
        }
      }
      fflush(stdout);
      ++hello_rounds;
      next_hello = now + 500;
    }
    // The hello mode always runs its full 1.5 s, however many answers came.
    if (o.mode == "hello" && now >= t0 + 1500) break;
    if (sessions) {
      for (auto& p : peers) {
        if (p.greeted && !p.requested) {
          // A session-create failure aborts the whole run with status 1.
          if (knet_create(p.sid) == 0) {
            fprintf(stderr, "knet_create(%llu) failed\n", static_cast<unsigned long long>(p.sid));
            return 1;
          }
          // The raw mode writes the same text for every peer. The get mode builds a range request
          // naming the node uid and this peer's uid and sid.
          std::string req = o.mode == "raw" ? o.request
                                            : HttpHelper::BuildRequest(o.keyid, o.start, o.end, o.node_uid, p.uid,
                                                                       p.sid, "1.0.3.22");
          knet_write(p.sid, req.data(), static_cast<int>(req.size()));
          p.request = req;
          // One copy is written now and the other repeat-1 copies are written one per 50 ms round;
          // e.g. --repeat=3 writes at about 0, 50 and 100 ms.
          p.repeats_left = o.repeat - 1;
          p.requested = true;
          p.start_ms = now;
        }
      }
    }
    // A fast client: besides the 50 ms schedule it updates right after each
    // burst of datagrams, so acknowledgements and the freed window go back
    // at once and the node's rate is bounded by its own schedule only.
    if (now >= next_update || received_burst) {
      received_burst = false;
      if (now >= next_update) {
        // One more copy of the request each round, so each travels in its
        // own segment and arrives while the node serves the previous one.
        for (auto& p : peers) {
          if (p.requested && p.repeats_left > 0) {
            knet_write(p.sid, p.request.data(), static_cast<int>(p.request.size()));
            --p.repeats_left;
          }
        }
      }
      knet_update_clock();
      for (auto& p : peers) {
        // Finished peers are no longer read; --stall skips reading for all peers.
        if (!p.requested || p.done || o.stall) continue;
        int n;
        while ((n = knet_read(p.sid, buf, sizeof(buf))) > 0) OnSessionData(p, buf, n);
      }
      // Only the schedule moves next_update, so burst-triggered updates do not postpone the 50 ms
      // round.
      if (now >= next_update) next_update = now + 50;
    }
    // Starting from sessions means the control modes never end here; they end through answers, the
    // hello time limit or the deadline.
    bool all_done = sessions;
    for (auto& p : peers) {
      if (!p.done) all_done = false;
    }
    if (all_done) break;
    if (control_only && answers_wanted > 0 && answers >= answers_wanted) break;

    pollfd pfd = {g_fd, POLLIN, 0};
    // Sleeps until the next scheduled update at most; next_hello is checked when the loop wakes,
    // which is at most 50 ms later.
    uint64_t wake = next_update;
    int wait = wake > now ? static_cast<int>(wake - now) : 0;
    if (poll(&pfd, 1, wait) > 0) {
      // At most 256 datagrams per wake, so a steady stream cannot hold off the transport update;
      // an empty read ends the drain earlier.
      for (int k = 0; k < 256; ++k) {
        sockaddr_in from;
        socklen_t fl = sizeof(from);
        ssize_t r = recvfrom(g_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (r <= 0) break;
        size_t hdr = 0, pkt = 0, tail = 0;
        // Unpacked here only to count keepalive and byebye answers, whatever their errcode;
        // OnDatagram unpacks again.
        int cmd = vantor::proto::Unpack(buf, static_cast<size_t>(r), &hdr, &pkt, &tail);
        if (cmd == peer::PEER_CMD_KEEPALIVE_RSP || cmd == peer::PEER_CMD_BYEBYE_RSP) ++answers;
        OnDatagram(buf, static_cast<int>(r), from, peers);
        received_burst = true;
      }
    }
  }

  int rc = 0;
  if (control_only) {
    // Keepalive and byebye end with 3 when their answer did not come before the deadline.
    rc = (o.mode == "hello" || answers >= answers_wanted) ? 0 : 3;
  } else {
    uint64_t total = 0;
    uint64_t first = 0, last = 0;
    for (auto& p : peers) {
      // Close the session: the FIN tells the node at once.
      if (p.requested) knet_destroy(p.sid);
      if (p.out != nullptr && p.out != stdout) fclose(p.out);
      // When the body goes to stdout, the report goes to stderr so the two do not mix.
      FILE* report = p.out == stdout ? stderr : stdout;
      fprintf(report, "peer uid=%llu sid=%llu\n", static_cast<unsigned long long>(p.uid),
              static_cast<unsigned long long>(p.sid));
      // A peer without a header counts as a timeout. Status 3 is never lowered to 2 later, because
      // 2 is set only while rc is still 0.
      if (!p.header_done) {
        fprintf(report, "result: timeout (greeted=%d)\n", p.greeted ? 1 : 0);
        rc = 3;
        continue;
      }
      MD5::MD5Final(&p.md5);
      char hex[33];
      for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", p.md5.digest[i]);
      // Measured from the first body byte to done; it is 0 when unfinished or bodiless, giving
      // 0.00 MB/s. E.g. 10485760 bytes in 2000 ms gives 5.00 MB/s.
      uint64_t ms = p.end_ms > p.first_byte_ms && p.first_byte_ms != 0 ? p.end_ms - p.first_byte_ms : 0;
      fprintf(report, "header:\n%s", Printable(p.header).c_str());
      fprintf(report, "status: %d\n", p.status);
      fprintf(report, "bytes: %llu\n", static_cast<unsigned long long>(p.received));
      if (HttpHelper::IsSuccess(p.status)) {
        fprintf(report, "md5: %s\n", hex);
        fprintf(report, "throughput: %.2f MB/s (%llu ms from the first body byte)\n",
                ms > 0 ? static_cast<double>(p.received) / 1048576.0 / (static_cast<double>(ms) / 1000.0) : 0.0,
                static_cast<unsigned long long>(ms));
        // A successful answer that stopped short of Content-Length before the deadline is a
        // timeout.
        if (!p.done) rc = 3;
      } else if (rc == 0) {
        rc = 2;
      }
      total += p.received;
      if (p.first_byte_ms != 0 && (first == 0 || p.first_byte_ms < first)) first = p.first_byte_ms;
      if (p.end_ms > last) last = p.end_ms;
    }
    // The total spans the earliest first body byte to the latest end over all peers, and is
    // printed only with several peers.
    if (o.peers > 1 && last > first && first != 0) {
      printf("total: %llu bytes, %.2f MB/s\n", static_cast<unsigned long long>(total),
             static_cast<double>(total) / 1048576.0 / (static_cast<double>(last - first) / 1000.0));
    }
    // Let the FINs leave before the process goes.
    knet_update_clock();
  }
  fflush(stdout);
  // knet_exit comes after the final update, so pending segments were handed to RawSend first.
  knet_exit();
  close(g_fd);
  return rc;
}
