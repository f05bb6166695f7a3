// vantor-fetch-range: downloads one byte range of a keyid the way the
// download child does. It asks the tracker for the keyid's peers (or takes
// one peer from --peer), greets them through the peer connector (with a punch
// relay where the NAT types need one), opens a data channel to the first peer
// that answers and writes the range's body to a file. It prints the response
// header, the byte count and the MD5 of the body; the exit status is 0 only
// for a complete range that reached the disk (every write, the flush, the
// fsync and the close succeeded).
//
// Threads: the TCP layer, the resolver and the UDP receive thread run as in
// the child; the main thread is the scheduler thread, driving the scheduler's
// due tasks, the transport clock and the channel's reads by hand every few
// milliseconds.
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "client/data_channel.h"
#include "client/peer_manager.h"
#include "common/scheduler.h"
#include "config/config.h"
#include "dns/dns_thread.h"
#include "global/global.h"
#include "knet/knet.h"
#include "log/logger.h"
#include "network/tcp_layer.h"
#include "network/udp_channel.h"
#include "network/udp_service.h"
#include "punch/punch_helper.h"
#include "tracker/tracker_client.h"
#include "utility/md5.h"

using namespace vantor;
namespace pt = proto::tracker;

namespace {

struct Options {
  std::string keyid;
  uint64_t start = 0;
  uint64_t end = 0;
  bool has_range = false;
  std::string out;
  std::string tracker_host = config::TrackerServer;
  int tracker_port = config::TrackerPort;
  bool has_peer = false;
  pt::PeerInfo peer;
  uint64_t uid = 0;
  int nat = -1;
  int udp_port = 0;
  int64_t timeout_ms = 30000;
  bool verbose = false;
  bool punch = false;  // log in to the punch service (needed before a relay)
};

void Usage() {
  fprintf(stderr,
          "usage: vantor-fetch-range --keyid=KEYID --range=START-END --out=FILE\n"
          "         [--tracker=HOST:PORT] [--peer=UID@IP:PORT[,nat=N][,punch=IP:PORT]] [--uid=UID]\n"
          "         [--nat=N] [--udp-port=PORT] [--timeout=S] [--verbose] [--help]\n"
          "  --keyid=KEYID        the file to fetch from\n"
          "  --range=START-END    the byte range, both ends included\n"
          "  --out=FILE           where the range's body is written\n"
          "  --tracker=HOST:PORT  the tracker asked for the keyid's peers (default %s:%d)\n"
          "  --peer=...           skip the tracker: this peer (NAT type N, default 0; its punch service)\n"
          "  --uid=UID            own uid when the tracker is skipped (default from the pid)\n"
          "  --nat=N              own NAT type, 0-5 (default: the state file's)\n"
          "  --udp-port=PORT      first UDP port tried (default 18000 and up)\n"
          "  --punch              log in to the punch service first, so relays carry the outer address\n"
          "  --timeout=S          give up after S seconds, fractions allowed (e.g. 2.5; default 30)\n"
          "exit status: 0 the whole range received and written, 2 failure (no peer, no answer, a refused or\n"
          "  short range, or the output file could not be written, flushed, synced or closed), 3 timeout,\n"
          "  1 usage\n",
          config::TrackerServer.c_str(), config::TrackerPort);
}

bool SplitHostPort(const std::string& v, std::string* host, int* port) {
  size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  *host = v.substr(0, colon);
  *port = atoi(v.c_str() + colon + 1);
  return *port > 0 && *port <= 65535;
}

// A whole number lo..hi, nothing else.
bool ParseInt(const char* s, int lo, int hi, int* v) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  errno = 0;
  char* end = nullptr;
  const long x = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || x < lo || x > hi) return false;
  *v = static_cast<int>(x);
  return true;
}

// Seconds as digits with an optional fraction ("30", "2.5"), more than 0 and
// at most a year; in milliseconds, rounded.
bool ParseSeconds(const char* s, int64_t* ms) {
  if (s == nullptr || *s < '0' || *s > '9') return false;
  const char* p = s;
  while (*p >= '0' && *p <= '9') ++p;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  if (*p != '\0') return false;
  const double secs = strtod(s, nullptr);
  if (!(secs > 0) || secs > 86400.0 * 365) return false;
  *ms = static_cast<int64_t>(llround(secs * 1000));
  return *ms > 0;
}

bool Complain(const char* what, const char* arg) {
  fprintf(stderr, "vantor-fetch-range: %s: %s\n", what, arg);
  return false;
}

bool ParsePeer(const std::string& v, pt::PeerInfo* p) {
  size_t at = v.find('@');
  if (at == std::string::npos) return false;
  std::string rest = v.substr(at + 1);
  std::string addr = rest.substr(0, rest.find(','));
  std::string ip;
  int port = 0;
  if (!SplitHostPort(addr, &ip, &port)) return false;
  p->set_platform(0);
  p->set_uid(strtoull(v.c_str(), nullptr, 10));
  p->set_nat_type(proto::nat::NATTYPE_PUBLIC);
  p->set_udp_host_ip(ip);
  p->set_udp_host_port(static_cast<uint32_t>(port));
  p->set_udp_real_ip(ip);
  p->set_udp_real_port(static_cast<uint32_t>(port));
  p->set_punch_ip("");
  p->set_punch_port(0);
  size_t pos = rest.find(',');
  while (pos != std::string::npos) {
    size_t next = rest.find(',', pos + 1);
    std::string item = rest.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    if (item.compare(0, 4, "nat=") == 0) {
      int nat = atoi(item.c_str() + 4);
      if (!proto::nat::NatType_IsValid(nat)) return false;
      p->set_nat_type(static_cast<proto::nat::NatType>(nat));
    } else if (item.compare(0, 6, "punch=") == 0) {
      std::string pip;
      int pport = 0;
      if (!SplitHostPort(item.substr(6), &pip, &pport)) return false;
      p->set_punch_ip(pip);
      p->set_punch_port(static_cast<uint32_t>(pport));
    } else {
      return false;
    }
    pos = next;
  }
  return p->uid() != 0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
  static const option longopts[] = {
      {"keyid", required_argument, nullptr, 'k'},   {"range", required_argument, nullptr, 'r'},
      {"out", required_argument, nullptr, 'o'},     {"tracker", required_argument, nullptr, 't'},
      {"peer", required_argument, nullptr, 'p'},    {"uid", required_argument, nullptr, 'u'},
      {"nat", required_argument, nullptr, 'n'},     {"udp-port", required_argument, nullptr, 'U'},
      {"timeout", required_argument, nullptr, 'T'}, {"verbose", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},          {"punch", no_argument, nullptr, 'P'},
      {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longopts, nullptr)) != -1) {
    switch (c) {
      case 'k': o.keyid = optarg; break;
      case 'r': {
        std::string v = optarg;
        size_t dash = v.find('-');
        if (dash == std::string::npos || dash == 0 || dash + 1 >= v.size()) return false;
        o.start = strtoull(v.c_str(), nullptr, 10);
        o.end = strtoull(v.c_str() + dash + 1, nullptr, 10);
        o.has_range = o.start <= o.end;
        if (!o.has_range) return false;
        break;
      }
      case 'o': o.out = optarg; break;
      case 't':
        if (!SplitHostPort(optarg, &o.tracker_host, &o.tracker_port)) return false;
        break;
      case 'p':
        if (!ParsePeer(optarg, &o.peer)) return false;
        o.has_peer = true;
        break;
      case 'u': o.uid = strtoull(optarg, nullptr, 10); break;
      case 'n':
        if (!ParseInt(optarg, 0, 5, &o.nat)) return Complain("bad --nat (0-5)", optarg);
        break;
      case 'U': o.udp_port = atoi(optarg); break;
      case 'T':
        if (!ParseSeconds(optarg, &o.timeout_ms)) return Complain("bad --timeout (seconds, more than 0)", optarg);
        break;
      case 'v': o.verbose = true; break;
      case 'P': o.punch = true; break;
      default: return false;
    }
  }
  return !o.keyid.empty() && o.has_range && !o.out.empty();
}

// Collects what the pieces report and decides the outcome.
class Fetch : public client::PeerConnectListener, public client::PeerListener {
 public:
  Fetch(const Options& o, FILE* out) : o_(o), out_(out) { MD5::MD5Init(&md5_); }

  void OnPeerConnect(uint64_t uid, const std::string& ip, uint16_t port, int errcode) override {
    printf("connect: uid=%llu %s:%u errcode=%d\n", static_cast<unsigned long long>(uid), ip.c_str(), port, errcode);
    fflush(stdout);
    if (ip.empty() || errcode != 0) {
      ++failed_peers_;
      return;
    }
    if (connected_uid_ == 0) {
      connected_uid_ = uid;
      connected_ip_ = ip;
      connected_port_ = port;
    }
  }
  void OnPeerFilesize(client::DataChannel*, uint64_t size) override { filesize_ = size; }
  // Only bytes handed to the file count; the first local failure ends the
  // fetch (the main loop stops on it).
  void OnPeerDataRecv(client::DataChannel*, uint64_t offset, const char* data, size_t len) override {
    if (len == 0 || !local_error_.empty()) return;
    if (offset != o_.start + received_) {
      local_error_ = "piece out of order at " + std::to_string(offset);
      return;
    }
    if (fwrite(data, 1, len, out_) != len) {
      local_error_ = "writing " + o_.out + " failed: " + strerror(errno);
      return;
    }
    MD5::MD5Update(&md5_, reinterpret_cast<const unsigned char*>(data), static_cast<unsigned>(len));
    received_ += len;
  }
  void OnPeerComplete(client::DataChannel*, uint64_t, uint64_t, uint64_t, int elapse_ms) override {
    complete_ = true;
    elapse_ms_ = elapse_ms;
  }
  void OnPeerFailed(client::DataChannel*, uint64_t sid, int errcode, uint64_t, uint64_t, uint64_t received,
                    int return_code, int) override {
    printf("failed: sid=%llu errcode=%d return_code=%d received=%llu\n", static_cast<unsigned long long>(sid),
           errcode, return_code, static_cast<unsigned long long>(received));
    fflush(stdout);
    failed_ = true;
  }

  const Options& o_;
  FILE* out_;
  MD5::MD5_CTX md5_;
  uint64_t connected_uid_ = 0;
  std::string connected_ip_;
  uint16_t connected_port_ = 0;
  int failed_peers_ = 0;
  uint64_t filesize_ = 0;
  uint64_t received_ = 0;
  bool complete_ = false;
  bool failed_ = false;
  std::string local_error_;  // a write that failed or a piece out of order
  int elapse_ms_ = 0;
};

client::PeerManager* g_manager = nullptr;
int RawSend(uint64_t sid, const char* data, int len) {
  return g_manager != nullptr ? g_manager->SendSessionDatagram(sid, data, len) : -1;
}
// The last session the serving side closed (a FIN, or the transport's idle
// timeout); set on whichever thread feeds the transport.
std::atomic<uint64_t> g_closed_sid{0};
void Notify(uint64_t sid, int code, const char*, int) {
  if (code == KNET_NOTIFY_CLOSE) g_closed_sid.store(sid);
}
void KnetLog(int, const char* text) { VLOG_DEBUG("[knet] %s", text); }

std::string Printable(const std::string& s) {
  std::string r;
  for (char c : s) {
    if (c == '\r') r += "\\r";
    else if (c == '\n') r += "\\n\n";
    else r += c;
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0) {
      Usage();
      return 0;
    }
  }
  if (!ParseOptions(argc, argv, o)) {
    Usage();
    return 1;
  }
  log::Logger::Init("vantor-fetch-range");
  if (!o.verbose) log::Logger::SetLogLevel(log::Logger::LOGLEVEL_WARN);
  global::Load();
  if (o.nat >= 0) global::NatType = o.nat;
  if (o.udp_port > 0) global::UdpLocalPort = static_cast<u_short>(o.udp_port);
  if (o.has_peer) global::TrackerUid = o.uid != 0 ? o.uid : 900000000ULL + static_cast<uint64_t>(getpid());

  FILE* out = fopen(o.out.c_str(), "wb");
  if (out == nullptr) {
    fprintf(stderr, "vantor-fetch-range: cannot open %s: %s\n", o.out.c_str(), strerror(errno));
    return 1;
  }

  // Never started: this thread drives it. Static, so that it outlives the
  // punch session singleton attached to it (created after it, so destroyed
  // before it).
  static common::IScheduler sched("fetch");
  network::TcpLayer::GetInstance()->Run();
  dns::DnsThread::GetInstance()->Run();
  if (!network::UdpService::GetInstance()->Run()) {
    fprintf(stderr, "udp service failed to start\n");
    return 1;
  }
  knet_setup(&RawSend, &Notify, &KnetLog, o.verbose ? 1 : 0);

  Fetch fetch(o, out);
  network::UdpChannel<client::PeerManager> channel;
  std::unique_ptr<client::PeerManager> manager(new client::PeerManager(
      &sched, &channel, &fetch,
      [](const pt::PeerInfo& p) { return punch::PunchHelper::GetInstance()->PunchRelay(p); },
      [] { return global::TrackerUid.load(); }, [] { return global::NatType.load(); }));
  g_manager = manager.get();
  channel.SetCallback(manager.get(), &client::PeerManager::OnUdpRecvFrom, nullptr);
  channel.Create("", 0);
  manager->Start();

  std::vector<pt::PeerInfo> peers;
  bool peers_known = false;
  std::unique_ptr<tracker::TrackerClient> tracker_client;
  if (o.has_peer) {
    peers.push_back(o.peer);
    peers_known = true;
  } else {
    tracker_client.reset(new tracker::TrackerClient(o.tracker_host, static_cast<uint16_t>(o.tracker_port)));
    tracker_client->AttachScheduler(&sched);
    tracker_client->SetPeerInfoNotifier(
        [&](const std::string& keyid, const std::vector<pt::PeerInfo>& list) {
          if (keyid != o.keyid || peers_known) return;
          peers = list;
          peers_known = true;
          printf("peers: %zu\n", list.size());
          fflush(stdout);
        });
    tracker_client->Start();
    tracker_client->QueryPeer(o.keyid, config::TrackerQueryPeerNum);
  }

  punch::PunchHelper* punch_session = punch::PunchHelper::GetInstance();
  bool punch_started = false;

  const base::time::tick_t t0 = base::time::GetUpTimeMS();
  const base::time::tick_t deadline = t0 + static_cast<base::time::tick_t>(o.timeout_ms);
  bool greeted = false;
  std::unique_ptr<client::DataChannel> data;
  int rc = 3;
  while (base::time::GetUpTimeMS() < deadline) {
    sched.RunDueTasksForTest();
    // The punch login needs the uid the tracker gives.
    if (o.punch && !punch_started && global::TrackerUid.load() != 0) {
      punch_session->AttachScheduler(&sched);
      punch_session->Start();
      punch_started = true;
    }
    // A relay names our outer address: wait (at most 10 s) for the login.
    const bool punch_ready = !o.punch || (punch_started && punch_session->IsLogined()) ||
                             base::time::GetUpTimeMS() >= t0 + 10000;
    if (peers_known && !greeted && punch_ready) {
      if (peers.empty()) {
        printf("result: no peers\n");
        rc = 2;
        break;
      }
      for (const auto& p : peers) {
        printf("peer: uid=%llu nat=%d inner=%s:%u outer=%s:%u\n", static_cast<unsigned long long>(p.uid()),
               static_cast<int>(p.nat_type()), p.udp_host_ip().c_str(), p.udp_host_port(), p.udp_real_ip().c_str(),
               p.udp_real_port());
        manager->ConnectPeer(p, 0);
      }
      fflush(stdout);
      greeted = true;
    }
    if (greeted && data == nullptr) {
      const pt::PeerInfo* chosen = nullptr;
      for (const auto& p : peers) {
        if (p.uid() == fetch.connected_uid_) chosen = &p;
      }
      // A range goes only to a peer whose record is alive; an expired one
      // is greeted again first.
      if (chosen != nullptr && manager->ReadyForRange(*chosen)) {
        data.reset(new client::DataChannel(&fetch, manager.get(), o.keyid, global::TrackerUid.load(),
                                           fetch.connected_uid_, fetch.connected_ip_, fetch.connected_port_));
        data->CreateDataSession(o.start, o.end);
      } else if (fetch.failed_peers_ >= static_cast<int>(peers.size())) {
        printf("result: no peer answered\n");
        rc = 2;
        break;
      }
    }
    knet_update_clock();
    if (data != nullptr && data->IsBusy()) data->RecvData();
    // A session the node closed before the range was whole: what it sent
    // was read above, nothing more will come.
    if (data != nullptr && data->IsBusy() && data->GetSid() == g_closed_sid.load()) {
      VLOG_ERROR("the serving peer closed the session before the range was complete");
      data->Fail(client::PeerErrorCode_RecvError);
    }
    if (fetch.complete_ || fetch.failed_ || !fetch.local_error_.empty()) break;
    usleep(2000);
  }

  if (data != nullptr) {
    printf("header:\n%s", Printable(data->GetHeader()).c_str());
    data->CloseDataSession();  // the FIN tells the node at once
    knet_update_clock();
  }
  // Buffered bytes meet a full disk only at the flush, or at the close on
  // some file systems: the range counts only once all of them succeeded. A
  // file that cannot be synced at all (a device such as /dev/null) is not an
  // error.
  std::string& error = fetch.local_error_;
  if (fflush(out) != 0 && error.empty()) error = "flushing " + o.out + " failed: " + strerror(errno);
  if (fsync(fileno(out)) != 0 && errno != EINVAL && errno != EROFS && error.empty()) {
    error = "syncing " + o.out + " failed: " + strerror(errno);
  }
  if (fclose(out) != 0 && error.empty()) error = "closing " + o.out + " failed: " + strerror(errno);
  MD5::MD5Final(&fetch.md5_);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + i * 2, 3, "%02x", fetch.md5_.digest[i]);
  const uint64_t want = o.end - o.start + 1;
  printf("bytes: %llu\n", static_cast<unsigned long long>(fetch.received_));
  printf("md5: %s\n", hex);
  if (fetch.complete_ && error.empty() && fetch.received_ == want) {
    printf("result: complete in %d ms\n", fetch.elapse_ms_);
    rc = 0;
  } else if (!error.empty()) {
    printf("result: failed: %s\n", error.c_str());
    fprintf(stderr, "vantor-fetch-range: %s\n", error.c_str());
    rc = 2;
  } else if (fetch.failed_ || fetch.complete_) {
    printf("result: failed\n");
    rc = 2;
  } else if (rc == 3) {
    printf("result: timeout\n");
  }
  fflush(stdout);

  data.reset();
  manager->Stop();
  tracker_client.reset();
  channel.Close();
  g_manager = nullptr;
  network::UdpService::GetInstance()->Join();
  dns::DnsThread::GetInstance()->Join();
  network::TcpLayer::GetInstance()->Join();
  knet_exit();
  manager.reset();
  return rc;
}
