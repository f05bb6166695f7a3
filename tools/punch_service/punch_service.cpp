/*
 * A UDP punch server for tests. Run waits on the socket with ppoll until a stop signal arrives,
 * and ReceiveAll drains up to 64 datagrams per wake, reading each one's TTL from ancillary data
 * and passing it to Handle. Handle logs raw keepalives; it unpacks framed commands and answers
 * login, keepalive, punch and logout requests with the address it sees each sender at. It also
 * records each node's address by uid and the latest login, which SendConfiguredRelay uses after a
 * successful login answer and on SIGUSR1. Listen opens fd_, which Run, ReceiveAll and Send all
 * use, so it must run first.
 */
#include "punch_service.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "proto/pack.h"
#include "proto/pdu_header.h"
#include "proto/punch.pb.h"
#include "service_output.h"
#include "service_signals.h"
#include "service_socket.h"

namespace vantor {
namespace tools {

namespace pp = vantor::proto::punch;

namespace {

// The raw keepalive datagram is exactly these nine bytes, with no terminator.
const char kPortKeepText[] = "keepalive";
const size_t kPortKeepLen = 9;
const size_t kMaxDatagram = 65536;
// Caps the reads per wake so Run gets back to checking signals even under a steady flood.
const int kReadsPerWake = 64;

// Gives the enum name or UNKNOWN, plus the number, e.g. "UNKNOWN(99)".
std::string CmdName(int cmd) {
  std::string name = pp::PunchCommand_IsValid(cmd) ? pp::PunchCommand_Name(static_cast<pp::PunchCommand>(cmd))
                                                   : std::string("UNKNOWN");
  return name + "(" + std::to_string(cmd) + ")";
}

// The fields of a punch request or a relayed one (the same fields).
template <typename Req>
std::string PunchFieldsText(const Req& r) {
  // Serves both the relayed request and the direct punch request, which share these fields. A
  // missing keyid prints as "-".
  return "remote_uid=" + std::to_string(r.remote_uid()) + " remote_platform=" + std::to_string(r.remote_platform()) +
         " remote_nat_type=" + std::to_string(r.remote_nat_type()) + " remote_udp_real_ip=" +
         Esc(r.remote_udp_real_ip()) + " remote_udp_real_port=" + std::to_string(r.remote_udp_real_port()) +
         " my_uid=" + std::to_string(r.my_uid()) + " my_nat_type=" + std::to_string(r.my_nat_type()) +
         " my_udp_real_ip=" + Esc(r.my_udp_real_ip()) + " my_udp_real_port=" + std::to_string(r.my_udp_real_port()) +
         " keyid=" + (r.has_keyid() ? Esc(r.keyid()) : std::string("-"));
}

// Serves both the punch response and the relay response, which share these fields.
template <typename Rsp>
std::string PunchAnswerText(const Rsp& r) {
  return "remote_uid=" + std::to_string(r.remote_uid()) + " src_udp_real_ip=" + Esc(r.src_udp_real_ip()) +
         " src_udp_real_port=" + std::to_string(r.src_udp_real_port()) + " src_uid=" + std::to_string(r.src_uid()) +
         " keyid=" + (r.has_keyid() ? Esc(r.keyid()) : std::string("-"));
}

}  // namespace

bool ParseRelayTarget(const std::string& text, uint64_t* uid, std::string* ip, int* port) {
  const size_t at = text.find('@');
  const size_t colon = text.rfind(':');
  if (at == std::string::npos || colon == std::string::npos || colon < at) return false;
  const std::string uid_text = text.substr(0, at);
  const std::string ip_text = text.substr(at + 1, colon - at - 1);
  const std::string port_text = text.substr(colon + 1);
  if (uid_text.empty() || uid_text.size() > 19 || uid_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  in_addr a;
  if (inet_pton(AF_INET, ip_text.c_str(), &a) != 1) return false;
  *uid = strtoull(uid_text.c_str(), nullptr, 10);
  *ip = ip_text;
  *port = atoi(port_text.c_str());
  return *port <= 65535;
}

PunchService::PunchService(const PunchServiceOptions& options)
    : options_(options), fd_(-1), keepalives_seen_(0), has_last_login_(false) {
  // Zeroed so last_login_ has defined contents until the first login sets it.
  memset(&last_login_, 0, sizeof(last_login_));
}

PunchService::~PunchService() {
  if (fd_ >= 0) close(fd_);
}

void PunchService::Print(const std::string& text) const { output_.Print(text); }

int PunchService::Listen() {
  // Each datagram arrives with the time-to-live it had on the wire.
  fd_ = OpenServiceSocket(SOCK_DGRAM, options_.bind_ip, options_.port, IPPROTO_IP, IP_RECVTTL, "IP_RECVTTL");
  if (fd_ < 0) return -1;
  Print("listening on " + LocalAddrText(fd_));
  return 0;
}

int PunchService::Run() {
  // SIGUSR1 is taken at the top of each pass, before waiting, so a relay request is sent at most
  // once per wake.
  ServiceSignals signals({SIGUSR1});
  while (signals.StopSignal() == 0) {
    if (signals.Take(SIGUSR1)) SendConfiguredRelay();
    pollfd pfd = {fd_, POLLIN, 0};
    // ppoll swaps in the signals' wait mask only for the wait, so a signal arriving then
    // interrupts it with EINTR and the loop rechecks the stop flag.
    int n = ppoll(&pfd, 1, nullptr, signals.WaitMask());
    if (n < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "ppoll failed: %s\n", strerror(errno));
      return -1;
    }
    if (n > 0) ReceiveAll();
  }
  Print("stopping on signal " + std::to_string(signals.StopSignal()));
  return 0;
}

void PunchService::ReceiveAll() {
  // A single static buffer is reused for every datagram, since Handle is done with each one before
  // the next read.
  static char buf[kMaxDatagram];
  for (int i = 0; i < kReadsPerWake; ++i) {
    sockaddr_in from;
    memset(&from, 0, sizeof(from));
    iovec iov = {buf, sizeof(buf)};
    // Room for two int-sized control messages, enough for the TTL.
    char control[CMSG_SPACE(sizeof(int)) * 2];
    msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd_, &msg, 0);
    if (n < 0) {
      // An interrupted read is retried but still counts toward the kReadsPerWake limit.
      if (errno == EINTR) continue;
      // EAGAIN or EWOULDBLOCK means the queue is drained and ends the loop without a message.
      if (errno != EAGAIN && errno != EWOULDBLOCK) Print(std::string("recvmsg failed: ") + strerror(errno));
      return;
    }
    // Stays -1 when no IP_TTL message came with the datagram.
    int ttl = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        memcpy(&ttl, CMSG_DATA(c), sizeof(int));
      }
    }
    Handle(buf, static_cast<size_t>(n), from, ttl);
  }
}

// If packing fails, nothing is sent. A failed or short sendto still prints the send line, with
// send_failed and the errno text added.
void PunchService::Send(int cmd, const google::protobuf::Message& msg, const sockaddr_in& to,
                        const std::string& text) {
  std::string frame;
  if (proto::Pack(cmd, &msg, &frame) != 0) {
    Print("pack failed for " + CmdName(cmd));
    return;
  }
  ssize_t n = sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  std::string line = "send " + CmdName(cmd) + " to " + AddrText(to) + " " + text;
  if (n != static_cast<ssize_t>(frame.size())) line += " send_failed=" + Esc(strerror(errno));
  Print(line);
}

// Logs a response deliberately not sent, so tests can see the request was received but not
// answered.
void PunchService::Withhold(int cmd, const sockaddr_in& to) { Print("withhold " + CmdName(cmd) + " to " + AddrText(to)); }

// Needs a configured relay uid and at least one login. The request goes to the address of the
// latest login.
void PunchService::SendConfiguredRelay() {
  if (options_.relay_uid == 0) {
    Print("relay not configured");
    return;
  }
  if (!has_last_login_) {
    Print("relay skipped: no node has logged in");
    return;
  }
  pp::PunchRelayRequest req;
  proto::BuildReqHeader(req.mutable_header(), pp::PUNCH_CMD_PUNCH_RELAY_REQ);
  req.mutable_header()->set_uid(options_.relay_uid);
  req.mutable_header()->set_token("");
  const uint64_t node_uid = last_login_.uid;
  // With relay-wrong-uid the uid is offset by 1000, so the node does not see its own uid.
  req.set_remote_uid(options_.relay_wrong_uid ? node_uid + 1000 : node_uid);
  req.set_remote_platform(500201);
  req.set_remote_nat_type(proto::nat::NATTYPE_UNKNOWN);
  req.set_remote_udp_real_ip(IpOf(last_login_.addr));
  const uint32_t port = ntohs(last_login_.addr.sin_port);
  // With relay-wrong-addr the port is shifted by one, wrapping 65535 to 1, e.g. 40000 becomes
  // 40001.
  req.set_remote_udp_real_port(options_.relay_wrong_addr ? (port == 65535 ? 1 : port + 1) : port);
  req.set_my_uid(options_.relay_uid);
  req.set_my_nat_type(proto::nat::NATTYPE_PUBLIC);
  req.set_my_udp_real_ip(options_.relay_ip);
  req.set_my_udp_real_port(static_cast<uint32_t>(options_.relay_port));
  req.set_keyid("/punch/relay.mp4");
  Send(pp::PUNCH_CMD_PUNCH_RELAY_REQ, req, last_login_.addr,
       "series_no=" + std::to_string(req.header().series_no()) + " uid=" + std::to_string(req.header().uid()) + " " +
           PunchFieldsText(req));
}

void PunchService::Handle(const char* data, size_t len, const sockaddr_in& from, int ttl) {
  const std::string src = " from " + AddrText(from) + " ttl=" + std::to_string(ttl);
  // The raw keepalive text is only logged and never answered.
  if (len == kPortKeepLen && memcmp(data, kPortKeepText, kPortKeepLen) == 0) {
    Print("recv KEEPALIVE_RAW" + src + " len=" + std::to_string(len));
    return;
  }
  size_t hdr_len = 0, pkt_len = 0, tail_len = 0;
  const int cmd = proto::Unpack(data, len, &hdr_len, &pkt_len, &tail_len);
  // Unpack returns a command below 1 for anything that does not parse as a frame.
  if (cmd < 1) {
    Print("recv GARBAGE" + src + " len=" + std::to_string(len));
    return;
  }
  // Only the packet part is parsed, and any tail after it is ignored.
  const std::string payload(data + hdr_len, pkt_len);
  const std::string name = CmdName(cmd);
  auto bad_payload = [&]() { Print("recv " + name + src + " bad_payload len=" + std::to_string(payload.size())); };

  switch (cmd) {
    case pp::PUNCH_CMD_LOGIN_REQ: {
      pp::LoginRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print("recv " + name + src + " " + RequestHeaderText(req.header()));
      // The node is recorded before deciding whether to answer, so punch lookups and relays work
      // even when logins are withheld.
      node_by_uid_[req.header().uid()] = from;
      has_last_login_ = true;
      last_login_.addr = from;
      last_login_.uid = req.header().uid();
      if (options_.ignore_login) return Withhold(pp::PUNCH_CMD_LOGIN_RSP, from);
      pp::LoginResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_LOGIN_RSP, req.header().series_no(),
                            options_.login_errcode);
      rsp.set_udp_real_ip(IpOf(from));
      rsp.set_udp_real_port(ntohs(from.sin_port));
      Send(pp::PUNCH_CMD_LOGIN_RSP, rsp, from,
           ResponseHeaderText(rsp.header()) + " udp_real_ip=" + rsp.udp_real_ip() +
               " udp_real_port=" + std::to_string(rsp.udp_real_port()));
      // The relay follows a login only when the login was answered with errcode 0.
      if (options_.login_errcode == 0 && options_.relay_uid != 0) SendConfiguredRelay();
      return;
    }
    case pp::PUNCH_CMD_KEEPALIVE_REQ: {
      pp::KeepaliveRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print("recv " + name + src + " " + RequestHeaderText(req.header()));
      node_by_uid_[req.header().uid()] = from;
      // Only a keepalive from the latest login's exact address and port updates its uid, so a
      // SIGUSR1 relay names the uid from that node's latest request.
      if (has_last_login_ && last_login_.addr.sin_addr.s_addr == from.sin_addr.s_addr &&
          last_login_.addr.sin_port == from.sin_port) {
        last_login_.uid = req.header().uid();
      }
      ++keepalives_seen_;
      // keepalives_seen_ counts keepalives from all nodes. With answer-keepalives=2, the first two
      // are answered and the third and later are withheld.
      if (options_.ignore_keepalive && keepalives_seen_ > options_.answer_keepalives) {
        return Withhold(pp::PUNCH_CMD_KEEPALIVE_RSP, from);
      }
      pp::KeepaliveResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_KEEPALIVE_RSP, req.header().series_no(),
                            options_.keepalive_errcode);
      rsp.set_udp_real_ip(IpOf(from));
      rsp.set_udp_real_port(ntohs(from.sin_port));
      rsp.set_keepalive_interval(options_.keepalive_interval);
      Send(pp::PUNCH_CMD_KEEPALIVE_RSP, rsp, from,
           ResponseHeaderText(rsp.header()) + " udp_real_ip=" + rsp.udp_real_ip() +
               " udp_real_port=" + std::to_string(rsp.udp_real_port()) +
               " keepalive_interval=" + std::to_string(rsp.keepalive_interval()));
      return;
    }
    case pp::PUNCH_CMD_PUNCH_REQ: {
      // Same fields as the relayed form, which is what the node sought gets.
      pp::PunchRelayRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print("recv " + name + src + " " + RequestHeaderText(req.header()) + " " + PunchFieldsText(req));
      auto node = node_by_uid_.find(req.remote_uid());
      pp::PunchResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_PUNCH_RSP, req.header().series_no(),
                            node != node_by_uid_.end() ? 0 : 1);
      rsp.set_remote_uid(req.remote_uid());
      rsp.set_src_uid(req.remote_uid());
      if (node != node_by_uid_.end()) {
        // The seeker is where this service sees it, whatever it says.
        req.set_my_udp_real_ip(IpOf(from));
        req.set_my_udp_real_port(ntohs(from.sin_port));
        // The relayed request goes to the sought node's last recorded address.
        Send(pp::PUNCH_CMD_PUNCH_RELAY_REQ, req, node->second,
             "series_no=" + std::to_string(req.header().series_no()) + " uid=" + std::to_string(req.header().uid()) +
                 " " + PunchFieldsText(req));
        rsp.set_src_udp_real_ip(IpOf(node->second));
        rsp.set_src_udp_real_port(ntohs(node->second.sin_port));
      } else {
        rsp.set_src_udp_real_ip("");
        rsp.set_src_udp_real_port(0);
      }
      Send(pp::PUNCH_CMD_PUNCH_RSP, rsp, from, ResponseHeaderText(rsp.header()) + " " + PunchAnswerText(rsp));
      return;
    }
    case pp::PUNCH_CMD_PUNCH_RELAY_RSP: {
      pp::PunchRelayResponse rsp;
      if (!rsp.ParseFromString(payload)) return bad_payload();
      Print("recv " + name + src + " " + ResponseHeaderText(rsp.header()) + " " + PunchAnswerText(rsp));
      return;
    }
    // The answer is always errcode 0, and the node stays in node_by_uid_.
    case pp::PUNCH_CMD_LOGOUT_REQ: {
      pp::LogoutRequest req;
      if (!req.ParseFromString(payload)) return bad_payload();
      Print("recv " + name + src + " " + RequestHeaderText(req.header()));
      pp::LogoutResponse rsp;
      proto::BuildRspHeader(rsp.mutable_header(), pp::PUNCH_CMD_LOGOUT_RSP, req.header().series_no(), 0);
      Send(pp::PUNCH_CMD_LOGOUT_RSP, rsp, from, ResponseHeaderText(rsp.header()));
      return;
    }
    default:
      // Unknown commands are logged with their payload size and never answered.
      Print("recv UNKNOWN(" + std::to_string(cmd) + ")" + src + " len=" + std::to_string(payload.size()));
      return;
  }
}

}  // namespace tools
}  // namespace vantor
