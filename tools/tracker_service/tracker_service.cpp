/*
 * Runs a test tracker over TCP that answers login, config, keepalive, report, query-peer and
 * get-video requests and can inject faults chosen by options. Run waits in epoll_pwait and
 * dispatches to Accept, OnWritable and OnReadable, then runs delayed answers, per-connection
 * timers and Sweep. A request travels OnReadable → HandleFrame → Answer → Deliver → QueueBytes →
 * OnWritable, and Deliver then arms the login timers and lets SendAfterActions append injected
 * bytes. Tokens issued at login gate keepalive, report and query; keepalive fills peers_, report
 * fills holders_, and query combines both with the listed and filled peers. Closed connections
 * stay in conns_ until Sweep at the end of each loop pass, so Conn pointers stay valid for the
 * whole pass.
 */
#include "tracker_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <random>

#include "base/time/timer.h"
#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/hotpush.pb.h"
#include "proto/tracker.pb.h"
#include "service_output.h"
#include "service_signals.h"
#include "service_socket.h"

namespace vantor {
namespace tools {

namespace tracker = vantor::proto::tracker;
namespace hotpush = vantor::proto::hotpush;

namespace {

// Size of one recv and of the stack buffer OnReadable reads into.
const size_t kReadChunk = 64 * 1024;
// An incomplete frame is at most one largest frame; with the bytes of one read
// on top of it, anything more means the receive loop is not consuming.
const size_t kMaxInBuffer = proto::kMaxFrameSize + kReadChunk;
// A client that does not read its answers is cut off rather than buffered for.
const size_t kMaxOutBuffer = 16 * 1024 * 1024;
// Compared with conns_.size(), which still counts connections closed earlier in the same loop pass
// that Sweep has not removed yet.
const size_t kMaxConns = 1024;
// Caps recv calls per readable event so one busy connection cannot hold the loop. The sockets are
// registered without EPOLLET, so any data left over is reported again on the next wait.
const int kReadsPerEvent = 16;

const int kOddCmd = static_cast<int>(tracker::TRACKER_CMD_KEEPALIVE_REQ);  // a request number sent towards the node
const int kUnknownEvenCmd = 65600;                       // even, outside the tracker's commands
// Length of the run of 0xFF bytes that garbage_after sends.
const size_t kGarbageSize = 64;
const uint32_t kListedPlatform = 500201;  // what the project's nodes report

// Every deadline here (delayed answers, close and garbage timers) is an absolute value on this
// clock; 0 is used throughout to mean "not set".
uint64_t NowMs() { return base::time::GetUpTimeMS(); }

// The tracker enumeration is tried first, so a number valid in both gets the tracker name;
// anything else becomes e.g. "UNKNOWN(65600)".
std::string CmdName(int cmd) {
  std::string name = tracker::TrackerCommand_IsValid(cmd)
                         ? tracker::TrackerCommand_Name(static_cast<tracker::TrackerCommand>(cmd))
                     : hotpush::HotpushCommand_IsValid(cmd)
                         ? hotpush::HotpushCommand_Name(static_cast<hotpush::HotpushCommand>(cmd))
                         : std::string("UNKNOWN");
  return name + "(" + std::to_string(cmd) + ")";
}

// 32 hex characters from the kernel's random source.
std::string NewToken() {
  unsigned char raw[16];
  bool ok = false;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ok = read(fd, raw, sizeof(raw)) == static_cast<ssize_t>(sizeof(raw));
    close(fd);
  }
  // Falls back to std::random_device when /dev/urandom cannot be opened or returns fewer than 16
  // bytes.
  if (!ok) {
    std::random_device rd;
    for (auto& b : raw) b = static_cast<unsigned char>(rd());
  }
  std::string token;
  char hex[3];
  for (unsigned char b : raw) {
    // A buffer of 3 holds two hex digits plus the terminator, so 16 bytes give exactly 32
    // characters.
    snprintf(hex, sizeof(hex), "%02x", b);
    token += hex;
  }
  return token;
}

// "k1,k2,..." with each keyid escaped and its commas as %2C, so that the list
// splits back into the keyids it was made of.
std::string KeyidListText(const google::protobuf::RepeatedPtrField<std::string>& keyids) {
  std::string text;
  for (const auto& keyid : keyids) {
    if (!text.empty()) text += ',';
    // Only commas coming out of Esc are rewritten, so the separator added just above is the only
    // raw comma in the result.
    for (char c : Esc(keyid)) {
      if (c == ',') {
        text += "%2C";
      } else {
        text += c;
      }
    }
  }
  return text;
}

}  // namespace

// Per-connection state, owned by conns_ and keyed by id; the object outlives its socket until
// Sweep erases it.
struct TrackerService::Conn {
  // Also the epoll data value for this socket; ids start at 1 because 0 marks the listening
  // socket.
  uint64_t id = 0;
  int fd = -1;
  std::string in;
  size_t in_off = 0;  // bytes of `in` already consumed as frames
  std::string out;    // bytes the socket has not taken yet
  // Mirrors the mask currently registered with epoll, so OnWritable only calls EPOLL_CTL_MOD when
  // the wanted mask differs.
  uint32_t events = 0;
  // Set by Close once the fd is closed and removed from epoll; Find then hides the connection and
  // every path that might touch it checks this first.
  bool closed = false;
  std::string close_reason;  // set: close once `out` is flushed, read nothing more
  bool logged_in = false;    // a login answer went out: the timed faults are armed
  uint64_t close_due_ms = 0;    // --close-after-login-ms: when it is closed; 0: never
  uint64_t garbage_due_ms = 0;  // --garbage-frame-every-ms: the next garbage frame; 0: none
  bool muted = false;           // a garbage frame went out: every later answer is withheld
};

// Holds the PeerInfo that is copied verbatim into query answers.
struct TrackerService::PeerRecord {
  tracker::PeerInfo info;
};

// Builds only a frame head with no body behind it: an altered start byte, the keepalive-response
// command and a declared length of kGarbageFrameLength. A reader waiting for that body would
// swallow later bytes, which is why the connection is muted once this goes out.
std::string GarbageFrameHead() {
  std::string head(proto::kFrameHeadSize, '\0');
  head[0] = static_cast<char>(kGarbageFrameStartByte);
  proto::PutBigEndian32(&head[proto::kOffsetCmd], tracker::TRACKER_CMD_KEEPALIVE_RSP);
  proto::PutBigEndian32(&head[proto::kOffsetLen], kGarbageFrameLength);
  return head;
}

// Maps a name or a plain decimal to a command number and returns 0 for anything else, e.g. "query"
// gives the query request, "42" gives 42, and "", "12a" or "1234567890" give 0.
int ParseTrackerCommand(const std::string& text) {
  static const std::map<std::string, int> kNames = {
      {"login", tracker::TRACKER_CMD_LOGIN_REQ},
      {"config", tracker::TRACKER_CMD_CONFIG_UPDATE_REQ},
      {"keepalive", tracker::TRACKER_CMD_KEEPALIVE_REQ},
      {"report", tracker::TRACKER_CMD_REPORT_REQ},
      {"query", tracker::TRACKER_CMD_QUERY_PEER_REQ},
      {"video", hotpush::HOTPUSH_CMD_GET_VIDEO_REQ},
  };
  auto it = kNames.find(text);
  if (it != kNames.end()) return it->second;
  // At most 9 digits always fit in an int, so atoi cannot overflow here.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  return atoi(text.c_str());
}

// Builds the fixed peer records once; they are added to every successful query answer.
TrackerService::TrackerService(const TrackerServiceOptions& options)
    : options_(options),
      listen_fd_(-1),
      epoll_fd_(-1),
      next_conn_id_(1),
      next_uid_(1000001),
      logins_seen_(0) {
  // A serving node that greets from an open address: any downloader may
  // greet it directly, with no punch first.
  auto record = [](uint64_t uid, const std::string& ip, uint16_t port) {
    std::unique_ptr<PeerRecord> r(new PeerRecord);
    r->info.set_platform(kListedPlatform);
    r->info.set_uid(uid);
    r->info.set_nat_type(proto::nat::NATTYPE_PUBLIC);
    r->info.set_udp_host_ip(ip);
    r->info.set_udp_host_port(port);
    r->info.set_udp_real_ip(ip);
    r->info.set_udp_real_port(port);
    r->info.set_punch_ip("");
    r->info.set_punch_port(0);
    return r;
  };
  for (const ListedPeer& p : options_.listed_peers) listed_.push_back(record(p.uid, p.ip, p.port));
  for (int i = 0; i < options_.fill_peers; ++i) {
    const std::string ip = "127.0." + std::to_string(1 + i / 254) + "." + std::to_string(1 + i % 254);
    filled_.push_back(record(kFillUidBase + 1 + static_cast<uint64_t>(i), ip, kFillPort));
  }
}

// Only sockets that Close has not already closed are closed here, so no fd is closed twice.
TrackerService::~TrackerService() {
  for (auto& entry : conns_) {
    if (!entry.second->closed) close(entry.second->fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

// conn_id 0 marks service-wide lines; any other id is prefixed as "#id ".
void TrackerService::Print(uint64_t conn_id, const std::string& text) const {
  output_.Print(conn_id == 0 ? text : "#" + std::to_string(conn_id) + " " + text);
}

// Must succeed before Run, which waits on epoll_fd_. On failure it returns -1 and leaves any
// opened fds for the destructor.
int TrackerService::Listen() {
  listen_fd_ = OpenServiceSocket(SOCK_STREAM, options_.bind_ip, options_.port, SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR");
  if (listen_fd_ < 0) return -1;
  if (listen(listen_fd_, 128) != 0) {
    fprintf(stderr, "listen failed: %s\n", strerror(errno));
    return -1;
  }
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    fprintf(stderr, "epoll_create1 failed: %s\n", strerror(errno));
    return -1;
  }
  epoll_event ev;
  memset(&ev, 0, sizeof(ev));
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // connection ids start at 1
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0) {
    fprintf(stderr, "epoll_ctl failed: %s\n", strerror(errno));
    return -1;
  }
  Print(0, "listening on " + LocalAddrText(listen_fd_));
  return 0;
}

// One pass handles ready sockets, then due answers and timers, then frees closed connections;
// returns -1 only when epoll_pwait fails for a reason other than EINTR.
int TrackerService::Run() {
  ServiceSignals signals;
  // A peer that closes while an answer is being written is a failed send, not
  // the end of the service.
  signal(SIGPIPE, SIG_IGN);
  epoll_event events[64];
  // epoll_pwait swaps in the wait mask only for the wait itself, so a stop signal interrupts the
  // wait with EINTR and this condition is checked again.
  while (signals.StopSignal() == 0) {
    // The timeout comes from the nearest deadline; -1 blocks until a socket is ready.
    int n = epoll_pwait(epoll_fd_, events, 64, NextTimeoutMs(), signals.WaitMask());
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "epoll_pwait failed: %s\n", strerror(errno));
      return -1;
    }
    for (int i = 0; i < n; ++i) {
      // Data value 0 is the listening socket, as registered in Listen.
      if (events[i].data.u64 == 0) {
        Accept();
        continue;
      }
      // Returns null for a connection closed earlier in this same batch of events, which is still
      // in the map until Sweep.
      Conn* conn = Find(events[i].data.u64);
      if (conn == nullptr) continue;
      const uint32_t ev = events[i].events;
      // A draining connection whose peer errored or hung up cannot flush any more, so it is closed
      // without waiting for the output.
      if (!conn->close_reason.empty() && (ev & (EPOLLERR | EPOLLHUP)) != 0) {
        Close(conn, conn->close_reason + ", peer gone before the flush");
        continue;
      }
      // Writing first lets queued output drain before newly read frames add to it.
      if ((ev & EPOLLOUT) != 0) OnWritable(conn);
      if (!conn->closed && (ev & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0) OnReadable(conn);
    }
    // Delayed answers and timers run after socket events, and Sweep runs last so no pointer taken
    // in this pass outlives its object.
    RunDueAnswers();
    RunConnTimers();
    Sweep();
  }
  Print(0, "stopping on signal " + std::to_string(signals.StopSignal()));
  // Pending output and any delayed answers that are not yet due are dropped.
  for (auto& entry : conns_) Close(entry.second.get(), "service stopping");
  Sweep();
  return 0;
}

TrackerService::Conn* TrackerService::Find(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->closed) return nullptr;
  return it->second.get();
}

// Accepts until the backlog is empty. An id is used up even by a rejected connection, so each
// "open" line has its own matching "closed" line.
void TrackerService::Accept() {
  for (;;) {
    sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Print(0, std::string("accept failed: ") + strerror(errno));
      return;
    }
    const uint64_t id = next_conn_id_++;
    Print(id, "open " + AddrText(peer));
    if (conns_.size() >= kMaxConns) {
      close(fd);
      Print(id, "closed (too many connections)");
      continue;
    }
    std::unique_ptr<Conn> conn(new Conn);
    conn->id = id;
    conn->fd = fd;
    conn->events = EPOLLIN;
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = conn->events;
    ev.data.u64 = id;
    // A connection that cannot be registered is closed before it ever enters conns_.
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      close(fd);
      Print(id, std::string("closed (epoll_ctl: ") + strerror(errno) + ")");
      continue;
    }
    conns_[id] = std::move(conn);
  }
}

// Reads up to kReadsPerEvent chunks and handles each complete frame as it arrives. Reading stops
// as soon as the connection is closed or draining, since a close reason means nothing more is
// read.
void TrackerService::OnReadable(Conn* conn) {
  char chunk[kReadChunk];
  for (int round = 0; round < kReadsPerEvent && !conn->closed && conn->close_reason.empty(); ++round) {
    ssize_t n = recv(conn->fd, chunk, sizeof(chunk), 0);
    if (n == 0) {
      Close(conn, "closed by peer");
      return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      Close(conn, std::string("recv error: ") + strerror(errno));
      return;
    }
    conn->in.append(chunk, static_cast<size_t>(n));
    // Only unconsumed bytes count, so a partial frame plus one chunk is always allowed.
    if (conn->in.size() - conn->in_off > kMaxInBuffer) {
      Close(conn, "receive buffer full");
      return;
    }
    while (!conn->closed && conn->close_reason.empty()) {
      size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
      const char* p = conn->in.data() + conn->in_off;
      // A non-negative rc is the frame's command; the two incomplete codes mean wait for more
      // bytes, and any other negative code ends the connection.
      int rc = proto::Unpack(p, conn->in.size() - conn->in_off, &hdr_len, &pkt_len, &tail_len);
      if (rc == proto::Errcode_UnpackHeaderNoCompleted || rc == proto::Errcode_UnpackBodyNoCompleted) break;
      if (rc < 0) {
        Close(conn, "invalid frame, rc " + std::to_string(rc));
        return;
      }
      // The payload is copied and in_off advanced before HandleFrame runs, so answers queued by
      // the handler never see this frame again.
      std::string payload(p + hdr_len, pkt_len);
      conn->in_off += hdr_len + pkt_len + tail_len;
      HandleFrame(conn, rc, payload);
    }
    // No compaction on a closed connection; Sweep discards its buffers.
    if (conn->closed) return;
    // Compacts once per recv rather than once per frame, so a chunk holding many small frames is
    // shifted only once.
    conn->in.erase(0, conn->in_off);
    conn->in_off = 0;
  }
}

// Also called straight from QueueBytes, so a send is tried at once and EPOLLOUT is only armed for
// what the socket did not take.
void TrackerService::OnWritable(Conn* conn) {
  while (!conn->out.empty()) {
    ssize_t n = send(conn->fd, conn->out.data(), conn->out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Close(conn, std::string("send error: ") + strerror(errno));
      return;
    }
    conn->out.erase(0, static_cast<size_t>(n));
  }
  // A draining connection is closed the moment its output is fully flushed.
  if (conn->out.empty() && !conn->close_reason.empty()) {
    Close(conn, conn->close_reason);
    return;
  }
  // EPOLLIN only while not draining, EPOLLOUT only while bytes remain; e.g. draining with bytes
  // left gives EPOLLOUT alone.
  const uint32_t want = (conn->close_reason.empty() ? static_cast<uint32_t>(EPOLLIN) : 0u) |
                        (conn->out.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
  if (want != conn->events) {
    epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = want;
    ev.data.u64 = conn->id;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, conn->fd, &ev);
    conn->events = want;
  }
}

// Bytes for a closed connection are dropped. Going over kMaxOutBuffer closes it instead, e.g. 20
// more bytes on top of 16 MiB minus 10 already queued.
void TrackerService::QueueBytes(Conn* conn, const std::string& bytes) {
  if (conn->closed) return;
  if (conn->out.size() + bytes.size() > kMaxOutBuffer) {
    Close(conn, "send buffer full");
    return;
  }
  conn->out += bytes;
  OnWritable(conn);
}

// Repeated calls do nothing. The Conn stays in conns_ marked closed until Sweep, so callers
// holding the pointer can keep checking conn->closed.
void TrackerService::Close(Conn* conn, const std::string& reason) {
  if (conn->closed) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn->fd, nullptr);
  close(conn->fd);
  conn->closed = true;
  Print(conn->id, "closed (" + reason + ")");
}

// The only place Conn objects are freed; Run calls it after each pass and once more on shutdown.
void TrackerService::Sweep() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->second->closed) {
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes the first entry of delayed_ as its earliest answer and the earliest close or garbage timer
// of any open connection. The wait is capped at 60000 ms, which also keeps the int cast in range;
// e.g. due 1500 with now 1200 gives 300, and a past deadline gives 0.
int TrackerService::NextTimeoutMs() const {
  uint64_t due = delayed_.empty() ? 0 : delayed_.begin()->first;
  for (const auto& entry : conns_) {
    const Conn& c = *entry.second;
    if (c.closed) continue;
    for (uint64_t t : {c.close_due_ms, c.garbage_due_ms}) {
      if (t != 0 && (due == 0 || t < due)) due = t;
    }
  }
  if (due == 0) return -1;
  const uint64_t now = NowMs();
  return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
}

// The next garbage frame is scheduled from now rather than from the missed deadline, so a late
// pass does not send a burst of them.
void TrackerService::RunConnTimers() {
  const uint64_t now = NowMs();
  for (auto& entry : conns_) {
    Conn* conn = entry.second.get();
    if (conn->closed) continue;
    if (conn->garbage_due_ms != 0 && conn->garbage_due_ms <= now) {
      conn->garbage_due_ms = now + static_cast<uint64_t>(options_.garbage_frame_every_ms);
      const std::string head = GarbageFrameHead();
      Print(conn->id, "send GARBAGE_FRAME(" + std::to_string(tracker::TRACKER_CMD_KEEPALIVE_RSP) +
                          ") injected=garbage-frame start=0xaa declared_len=" + std::to_string(kGarbageFrameLength) +
                          " len=" + std::to_string(head.size()));
      // Set before queuing, so later answers are withheld even if this frame has not reached the
      // socket yet.
      conn->muted = true;
      QueueBytes(conn, head);
      // QueueBytes closes the connection when its buffer is full, and then the close timer is not
      // checked.
      if (conn->closed) continue;
    }
    if (conn->close_due_ms != 0 && conn->close_due_ms <= now) {
      Close(conn, "close-after-login " + std::to_string(options_.close_after_login_ms) + " ms");
    }
  }
}

// Each answer is copied out and erased before Deliver runs. Answers for connections that are gone
// or draining are dropped without a log line.
void TrackerService::RunDueAnswers() {
  const uint64_t now = NowMs();
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    PendingAnswer answer = delayed_.begin()->second;
    delayed_.erase(delayed_.begin());
    Conn* conn = Find(answer.conn_id);
    if (conn != nullptr && conn->close_reason.empty()) Deliver(conn, answer);
  }
}

// The token must map to exactly this uid, so an unknown token or one issued to another uid fails.
// Tokens are kept service-wide, so they stay valid on later connections.
bool TrackerService::Authorised(uint64_t uid, const std::string& token) const {
  auto it = uid_by_token_.find(token);
  return it != uid_by_token_.end() && it->second == uid;
}

// no_answer withholds the answer, a positive delay_ms defers it, and otherwise it goes out now. A
// withheld answer or a failed Pack also skips the login timers and the after-actions in Deliver.
void TrackerService::Answer(Conn* conn, int req_cmd, int rsp_cmd, const google::protobuf::Message& rsp,
                            const std::string& text) {
  if (options_.no_answer.count(req_cmd) != 0) {
    Print(conn->id, "withhold " + CmdName(rsp_cmd) + " " + text);
    return;
  }
  PendingAnswer answer{conn->id, req_cmd, rsp_cmd, std::string(), text};
  if (proto::Pack(rsp_cmd, &rsp, &answer.frame) != 0) {
    Print(conn->id, "pack failed for " + CmdName(rsp_cmd));
    return;
  }
  auto delay = options_.delay_ms.find(req_cmd);
  if (delay != options_.delay_ms.end() && delay->second > 0) {
    delayed_.emplace(NowMs() + static_cast<uint64_t>(delay->second), answer);
    return;
  }
  Deliver(conn, answer);
}

// Once muted, neither the answer nor its after-actions are sent.
void TrackerService::Deliver(Conn* conn, const PendingAnswer& answer) {
  if (conn->muted) {
    // Whatever follows the garbage frame would only feed the body it promised.
    Print(conn->id, "withhold " + CmdName(answer.rsp_cmd) + " " + answer.text + " muted=garbage-frame");
    return;
  }
  Print(conn->id, "send " + CmdName(answer.rsp_cmd) + " " + answer.text);
  QueueBytes(conn, answer.frame);
  if (conn->closed) return;
  // Armed only on the first login answer actually sent on this connection, refused or not, since
  // only the response command is checked.
  if (answer.rsp_cmd == tracker::TRACKER_CMD_LOGIN_RSP && !conn->logged_in) {
    conn->logged_in = true;
    const uint64_t now = NowMs();
    if (options_.close_after_login_ms > 0) {
      conn->close_due_ms = now + static_cast<uint64_t>(options_.close_after_login_ms);
    }
    if (options_.garbage_frame_every_ms > 0) {
      conn->garbage_due_ms = now + static_cast<uint64_t>(options_.garbage_frame_every_ms);
    }
  }
  // After-actions follow the answer, so injected bytes come after it on the wire.
  SendAfterActions(conn, answer.req_cmd);
}

// Runs the odd, unknown, garbage and close actions in that order. Each step after the first checks
// closed, since QueueBytes may have closed the connection on a full buffer.
void TrackerService::SendAfterActions(Conn* conn, int req_cmd) {
  // A well-formed payload (shaped like a keepalive answer) under a command the
  // node must not act on.
  tracker::KeepaliveResponse shaped;
  proto::BuildRspHeader(shaped.mutable_header(), tracker::TRACKER_CMD_KEEPALIVE_RSP, 0, 0);
  shaped.set_keepalive_interval(options_.keepalive_interval);
  std::string frame;
  if (options_.odd_after.count(req_cmd) != 0 && proto::Pack(kOddCmd, &shaped, &frame) == 0) {
    Print(conn->id, "send " + CmdName(kOddCmd) + " injected=odd len=" + std::to_string(frame.size()));
    QueueBytes(conn, frame);
  }
  if (!conn->closed && options_.unknown_after.count(req_cmd) != 0 &&
      proto::Pack(kUnknownEvenCmd, &shaped, &frame) == 0) {
    Print(conn->id, "send " + CmdName(kUnknownEvenCmd) + " injected=unknown len=" + std::to_string(frame.size()));
    QueueBytes(conn, frame);
  }
  if (!conn->closed && options_.garbage_after.count(req_cmd) != 0) {
    // 0xFF throughout: start byte wrong and a declared length far above 4 MiB.
    Print(conn->id, "send GARBAGE injected=garbage len=" + std::to_string(kGarbageSize));
    QueueBytes(conn, std::string(kGarbageSize, '\xff'));
  }
  // Sets the draining state: nothing more is read and the connection closes once the output
  // drains.
  if (!conn->closed && options_.close_after.count(req_cmd) != 0) {
    conn->close_reason = "close-after " + CmdName(req_cmd);
    OnWritable(conn);  // closes at once when everything is flushed
  }
}

// close_before wins over dispatch, so such a request is never answered. A payload that fails to
// parse is logged and gets no answer, and each answer uses cmd + 1 as its command.
void TrackerService::HandleFrame(Conn* conn, int cmd, const std::string& payload) {
  const std::string name = CmdName(cmd);
  auto bad_payload = [&]() {
    Print(conn->id, "recv " + name + " bad_payload len=" + std::to_string(payload.size()));
  };

  if (options_.close_before.count(cmd) != 0) {
    Print(conn->id, "recv " + name + " len=" + std::to_string(payload.size()));
    Close(conn, "close-before " + name);
    return;
  }
  switch (cmd) {
    case hotpush::HOTPUSH_CMD_GET_VIDEO_REQ:
      HandleGetVideo(conn, cmd, payload);
      return;
    case tracker::TRACKER_CMD_CONFIG_UPDATE_REQ: {
      tracker::ConfigUpdateRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print(conn->id, "recv " + name + " " + RequestHeaderText(req.header()) +
                          " current_version=" + std::to_string(req.current_version()));
      tracker::ConfigUpdateResponse rsp;
      // series_no is echoed so the node can match this answer to its request.
      proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, req.header().series_no(), tracker::ConfigUpdateErrNone);
      rsp.set_newest_version(0);
      Answer(conn, cmd, cmd + 1, rsp, ResponseHeaderText(rsp.header()) + " newest_version=0");
      return;
    }
    case tracker::TRACKER_CMD_LOGIN_REQ: {
      tracker::LoginRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print(conn->id, "recv " + name + " " + RequestHeaderText(req.header()) + " device_id=" + Esc(req.device_id()));
      ++logins_seen_;
      // A negative refuse_login refuses every login, N > 0 refuses the first N seen by the whole
      // service, and 0 refuses none; e.g. with 2, logins one and two are refused and the third
      // gets a uid.
      const bool refuse = options_.refuse_login < 0 || logins_seen_ <= options_.refuse_login;
      tracker::LoginResponse rsp;
      if (refuse) {
        proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, req.header().series_no(), tracker::LoginErrInternal);
        rsp.set_uid(0);
        rsp.set_token("");
      } else {
        auto it = uid_by_device_.find(req.device_id());
        // A device id keeps its uid across logins. Each login gets a new token, and earlier tokens
        // are never removed from uid_by_token_.
        const uint64_t uid = it != uid_by_device_.end() ? it->second : (uid_by_device_[req.device_id()] = next_uid_++);
        const std::string token = NewToken();
        uid_by_token_[token] = uid;
        proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, req.header().series_no(), tracker::LoginErrNone);
        rsp.set_uid(uid);
        rsp.set_token(token);
      }
      Answer(conn, cmd, cmd + 1, rsp,
             ResponseHeaderText(rsp.header()) + " uid=" + std::to_string(rsp.uid()) + " token=" + Esc(rsp.token()));
      return;
    }
    case tracker::TRACKER_CMD_KEEPALIVE_REQ: {
      tracker::KeepaliveRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print(conn->id, "recv " + name + " " + RequestHeaderText(req.header()) + " punch_ip=" + Esc(req.punch_ip()) +
                          " punch_port=" + std::to_string(req.punch_port()) + " udp_host_ip=" +
                          Esc(req.udp_host_ip()) + " udp_host_port=" + std::to_string(req.udp_host_port()) +
                          " udp_real_ip=" + Esc(req.udp_real_ip()) + " udp_real_port=" +
                          std::to_string(req.udp_real_port()) + " nat_type=" + std::to_string(req.nat_type()) +
                          " udp_upload_speed=" + std::to_string(req.udp_upload_speed()) +
                          " udp_download_speed=" + std::to_string(req.udp_download_speed()) +
                          " max_upload_speed=" + std::to_string(req.max_upload_speed()) +
                          " client_num=" + std::to_string(req.client_num()) +
                          " server_num=" + std::to_string(req.server_num()));
      const auto& h = req.header();
      // The configured error code applies only to authorised requests; others always get the
      // token-illegal code.
      const int errcode = Authorised(h.uid(), h.token()) ? options_.keepalive_errcode
                                                         : static_cast<int>(tracker::KeepaliveErrTokenIllegal);
      tracker::KeepaliveResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, h.series_no(), errcode);
      std::string text = ResponseHeaderText(rsp.header());
      // The address is stored only when the answer carries no error, so a nonzero
      // keepalive_errcode leaves the peer out of query answers.
      if (errcode == 0) {
        // operator[] creates an empty slot for a new uid, which is then filled.
        std::unique_ptr<PeerRecord>& record = peers_[h.uid()];
        if (!record) record.reset(new PeerRecord);
        tracker::PeerInfo& info = record->info;
        info.set_platform(h.platform());
        info.set_uid(h.uid());
        info.set_nat_type(req.nat_type());
        info.set_udp_host_ip(req.udp_host_ip());
        info.set_udp_host_port(req.udp_host_port());
        info.set_udp_real_ip(req.udp_real_ip());
        info.set_udp_real_port(req.udp_real_port());
        info.set_punch_ip(req.punch_ip());
        info.set_punch_port(req.punch_port());
        rsp.set_keepalive_interval(options_.keepalive_interval);
        text += " keepalive_interval=" + std::to_string(options_.keepalive_interval);
      }
      Answer(conn, cmd, cmd + 1, rsp, text);
      return;
    }
    case tracker::TRACKER_CMD_REPORT_REQ: {
      tracker::ReportRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      std::string text = "recv " + name + " " + RequestHeaderText(req.header()) +
                         " add=" + std::to_string(req.increased_keyid_list_size()) +
                         " del=" + std::to_string(req.decreased_keyid_list_size());
      if (req.increased_keyid_list_size() > 0) {
        text += " first_add=" + Esc(req.increased_keyid_list(0)) +
                " last_add=" + Esc(req.increased_keyid_list(req.increased_keyid_list_size() - 1));
      }
      if (req.decreased_keyid_list_size() > 0) {
        text += " first_del=" + Esc(req.decreased_keyid_list(0)) +
                " last_del=" + Esc(req.decreased_keyid_list(req.decreased_keyid_list_size() - 1));
      }
      if (options_.print_keyids) {
        if (req.increased_keyid_list_size() > 0) text += " adds=" + KeyidListText(req.increased_keyid_list());
        if (req.decreased_keyid_list_size() > 0) text += " dels=" + KeyidListText(req.decreased_keyid_list());
      }
      Print(conn->id, text);
      const auto& h = req.header();
      // Same rule as keepalive: bad credentials always get the token-illegal code.
      const int errcode = Authorised(h.uid(), h.token()) ? options_.report_errcode
                                                         : static_cast<int>(tracker::ReportErrTokenIllegal);
      tracker::ReportResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, h.series_no(), errcode);
      // Only additions produce result entries, so the "results" count equals the number of
      // additions.
      if (errcode == 0) {
        // Additions first: a keyid added and removed within one report ends removed.
        for (const auto& keyid : req.increased_keyid_list()) {
          holders_[keyid].insert(h.uid());
          rsp.add_increased_res_list(tracker::INCR_RET_OK);
        }
        for (const auto& keyid : req.decreased_keyid_list()) {
          auto it = holders_.find(keyid);
          // Removing a keyid nobody holds is ignored, and a set left empty is erased so a query
          // falls to the total_peer_num = 0 branch.
          if (it == holders_.end()) continue;
          it->second.erase(h.uid());
          if (it->second.empty()) holders_.erase(it);
        }
      }
      Answer(conn, cmd, cmd + 1, rsp,
             ResponseHeaderText(rsp.header()) + " results=" + std::to_string(rsp.increased_res_list_size()));
      return;
    }
    case tracker::TRACKER_CMD_QUERY_PEER_REQ: {
      tracker::QueryPeerRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      std::string keyids;
      for (const auto& keyid : req.keyid()) keyids += (keyids.empty() ? "" : ",") + Esc(keyid);
      Print(conn->id, "recv " + name + " " + RequestHeaderText(req.header()) + " keyids=" + keyids +
                          " nat_type=" + std::to_string(req.nat_type()) +
                          " peer_num=" + (req.has_peer_num() ? std::to_string(req.peer_num()) : "-"));
      const auto& h = req.header();
      const int errcode = Authorised(h.uid(), h.token()) ? options_.query_errcode
                                                         : static_cast<int>(tracker::QueryErrTokenIllegal);
      tracker::QueryPeerResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, h.series_no(), errcode);
      std::string text = ResponseHeaderText(rsp.header());
      // Without a count the node's usual one applies.
      const uint32_t limit = req.has_peer_num() ? req.peer_num() : 10;
      if (errcode == 0) {
        // One map per requested keyid, even for keyids nobody holds.
        for (const auto& keyid : req.keyid()) {
          tracker::FilePeerMap* map = rsp.add_file_peer_map();
          map->set_keyid(keyid);
          std::string uids;
          auto holders = holders_.find(keyid);
          if (holders != holders_.end()) {
            // Counts every holder, including those past the limit or with no known address.
            map->set_total_peer_num(static_cast<uint32_t>(holders->second.size()));
            for (uint64_t uid : holders->second) {
              // The limit covers holders only; e.g. 25 holders with limit 10 give 10 entries but
              // total 25, and the listed and filled peers still follow.
              if (static_cast<uint32_t>(map->peer_list_size()) >= limit) break;
              auto peer = peers_.find(uid);
              if (peer == peers_.end()) continue;  // holds it, but no address known yet
              *map->add_peer_list() = peer->second->info;
              uids += (uids.empty() ? "" : ",") + std::to_string(uid);
            }
          } else {
            map->set_total_peer_num(0);
          }
          text += " keyid=" + Esc(keyid) + " peers=" + (uids.empty() ? "-" : uids);
          // Listed for any keyid and past the count asked for: the answer of
          // a tracker that knows better than the query.
          std::string listed;
          for (const auto& record : listed_) {
            *map->add_peer_list() = record->info;
            listed += (listed.empty() ? "" : ",") + std::to_string(record->info.uid());
          }
          if (!listed.empty()) text += " listed=" + listed;
          // Reserves space so appending many filled peers does not reallocate repeatedly.
          map->mutable_peer_list()->Reserve(map->peer_list_size() + static_cast<int>(filled_.size()));
          for (const auto& record : filled_) *map->add_peer_list() = record->info;
          if (!filled_.empty()) text += " filled=" + std::to_string(filled_.size());
          // e.g. 3 holders, 2 listed and 100 filled peers give 105.
          map->set_total_peer_num(map->total_peer_num() + static_cast<uint32_t>(listed_.size() + filled_.size()));
          text += " total_peer_num=" + std::to_string(map->total_peer_num());
        }
      }
      Answer(conn, cmd, cmd + 1, rsp, text);
      return;
    }
    default:
      Print(conn->id, "recv UNKNOWN(" + std::to_string(cmd) + ") len=" + std::to_string(payload.size()));
      return;
  }
}

bool ParseListedPeer(const std::string& text, ListedPeer* peer) {
  const size_t at = text.find('@');
  const size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return false;
  const std::string uid = text.substr(0, at);
  const std::string ip = text.substr(at + 1, colon - at - 1);
  const std::string port = text.substr(colon + 1);
  if (uid.empty() || uid.size() > 19 || uid.find_first_not_of("0123456789") != std::string::npos) return false;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  in_addr addr;
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return false;
  const uint64_t u = strtoull(uid.c_str(), nullptr, 10);
  const long p = strtol(port.c_str(), nullptr, 10);
  if (u == 0 || p < 1 || p > 65535) return false;
  peer->uid = u;
  peer->ip = ip;
  peer->port = static_cast<uint16_t>(p);
  return true;
}

std::string UrlKeyid(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  return url.substr(slash, url.find('?', slash) - slash);
}

// Starts from the option lists and appends the file's entries. The file is read again on every
// get-video request, so edits take effect at once, and an unreadable file leaves the option lists
// alone.
void TrackerService::VideoLists(std::vector<std::string>* hot, std::vector<std::string>* cool) const {
  *hot = options_.hot;
  *cool = options_.cool;
  if (options_.hotlist.empty()) return;
  std::ifstream in(options_.hotlist);
  if (!in) {
    Print(0, "hotlist: cannot read " + options_.hotlist + ", answering the options' lists");
    return;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Strips the carriage return of CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string kind, url, extra;
    fields >> kind >> url >> extra;
    // An empty kind means a blank line; a leading '#' marks a comment.
    if (kind.empty() || kind[0] == '#') continue;
    if ((kind != "hot" && kind != "cool") || url.empty() || !extra.empty()) {
      Print(0, "hotlist: line " + std::to_string(number) + " skipped: " + Esc(line));
      continue;
    }
    (kind == "hot" ? hot : cool)->push_back(url);
  }
}

// "odd" sends it under the get-video request command, "unknown" under kUnknownEvenCmd, and any
// other kind under the keepalive response command. Nothing goes out on a muted connection.
void TrackerService::SendStray(Conn* conn, const std::string& kind) {
  if (conn->muted) return;
  // Shaped like a keepalive answer in every case; only the command differs.
  tracker::KeepaliveResponse shaped;
  proto::BuildRspHeader(shaped.mutable_header(), tracker::TRACKER_CMD_KEEPALIVE_RSP, 0, 0);
  shaped.set_keepalive_interval(options_.keepalive_interval);
  const int cmd = kind == "odd" ? static_cast<int>(hotpush::HOTPUSH_CMD_GET_VIDEO_REQ)
                  : kind == "unknown" ? kUnknownEvenCmd
                                      : static_cast<int>(tracker::TRACKER_CMD_KEEPALIVE_RSP);
  std::string frame;
  if (proto::Pack(cmd, &shaped, &frame) != 0) return;
  Print(conn->id, "send " + CmdName(cmd) + " injected=stray-" + kind + " len=" + std::to_string(frame.size()));
  QueueBytes(conn, frame);
}

// Handles get-video apart from the other commands so a stray frame can be queued before the
// answer. The stray goes out immediately even when the answer itself is delayed.
void TrackerService::HandleGetVideo(Conn* conn, int cmd, const std::string& payload) {
  hotpush::GetVideoRequest req;
  if (!req.ParseFromString(payload)) {
    Print(conn->id, "recv " + CmdName(cmd) + " bad_payload len=" + std::to_string(payload.size()));
    return;
  }
  Print(conn->id, "recv " + CmdName(cmd) + " " + RequestHeaderText(req.header()) +
                      " disk_total=" + std::to_string(req.disk_total()) +
                      " disk_free=" + std::to_string(req.disk_free()) +
                      " mem_total=" + std::to_string(req.mem_total()) +
                      " mem_free=" + std::to_string(req.mem_free()) + " cpu_info=" + Esc(req.cpu_info()) +
                      " res_count=" + std::to_string(req.res_count()) +
                      " res_size=" + std::to_string(req.res_size()) + " nat_type=" + std::to_string(req.nat_type()));
  if (!options_.stray_before_video.empty()) {
    SendStray(conn, options_.stray_before_video);
    if (conn->closed) return;
  }
  hotpush::GetVideoResponse rsp;
  proto::BuildRspHeader(rsp.mutable_header(), cmd + 1, req.header().series_no(), options_.video_errcode);
  std::string text = ResponseHeaderText(rsp.header());
  // With a nonzero error code the answer carries empty lists and the hotlist file is not read.
  if (options_.video_errcode == 0) {
    std::vector<std::string> hot, cool;
    VideoLists(&hot, &cool);
    for (const auto& url : hot) {
      hotpush::VideoInfo* info = rsp.add_hot_video_info();
      info->set_keyid(UrlKeyid(url));
      info->set_url(url);
    }
    for (const auto& url : cool) {
      hotpush::VideoInfo* info = rsp.add_cool_video_info();
      info->set_keyid(UrlKeyid(url));
      info->set_url(url);
    }
    text += " hot=" + std::to_string(hot.size()) + " cool=" + std::to_string(cool.size());
    for (const auto& url : hot) text += " hot_url=" + Esc(url);
    for (const auto& url : cool) text += " cool_url=" + Esc(url);
  } else {
    text += " hot=0 cool=0";
  }
  Answer(conn, cmd, cmd + 1, rsp, text);
}

}  // namespace tools
}  // namespace vantor
