/*
 * Implements the test's loopback UDP endpoint and reads a process's UDP sockets from /proc. The
 * constructor binds the socket and asks the kernel to attach each datagram's arriving TTL. Receive
 * reads one datagram with recvmsg, keeps its sender and TTL, and splits it with proto::Unpack when
 * it is a frame. SendFrame and ReceiveFrame carry protobuf messages over SendTo and Receive.
 */
#include "testutil/udp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "proto/pack.h"

namespace vantor {
namespace test {

UdpPeer::UdpPeer(uint16_t port) {
  // On any failure below port_ stays 0, so ok() reports false; the destructor still closes an open
  // fd_.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  // IP_RECVTTL makes recvmsg deliver the arriving TTL as an IP_TTL control message, which Receive
  // copies into Datagram::ttl.
  setsockopt(fd_, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return;
  socklen_t len = sizeof(a);
  // With port 0 the kernel picks the port at bind; getsockname reads the chosen one back.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) close(fd_);
}

void UdpPeer::SetReceiveBuffer(int bytes) { setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }

bool UdpPeer::SendTo(const std::string& ip, uint16_t port, const std::string& bytes, int ttl) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &to.sin_addr) != 1) return false;
  if (ttl > 0) setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
  const ssize_t n = sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  if (ttl > 0) {
    const int own = -1;  // back to the route's default
    setsockopt(fd_, IPPROTO_IP, IP_TTL, &own, sizeof(own));
  }
  // A short or failed send (-1) never equals bytes.size(), so both return false.
  return n == static_cast<ssize_t>(bytes.size());
}

bool UdpPeer::SendFrame(uint16_t port, int cmd, const google::protobuf::Message& msg) {
  std::string frame;
  return proto::Pack(cmd, &msg, &frame) == 0 && SendTo(port, frame);
}

bool UdpPeer::WaitReadable(int timeout_ms) {
  pollfd p = {fd_, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

bool UdpPeer::Receive(Datagram* d, int timeout_ms) {
  // With timeout_ms 0 there is no poll; MSG_DONTWAIT then makes recvmsg fail at once when nothing
  // waits.
  if (timeout_ms > 0 && !WaitReadable(timeout_ms)) return false;
  // 65536 bytes holds the largest UDP payload, so no datagram is cut.
  char buf[65536];
  char control[64];
  iovec iov = {buf, sizeof(buf)};
  sockaddr_in from{};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof(from);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(fd_, &m, MSG_DONTWAIT);
  if (n < 0) return false;
  *d = Datagram();
  d->data.assign(buf, static_cast<size_t>(n));
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) memcpy(&d->ttl, CMSG_DATA(c), sizeof(int));
  }
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  d->from_ip = ip;
  d->from_port = ntohs(from.sin_port);
  size_t h = 0, p = 0, t = 0;
  const int cmd = proto::Unpack(d->data.data(), d->data.size(), &h, &p, &t);
  // When Unpack does not return a positive command, cmd stays 0 and payload empty; ReceiveFrame
  // then reports the raw byte count.
  if (cmd > 0) {
    d->cmd = cmd;
    d->payload = d->data.substr(h, p);
  }
  return true;
}

std::string UdpPeer::ReceiveFrame(int cmd, google::protobuf::Message* msg, int timeout_ms) {
  Datagram d;
  if (!Receive(&d, timeout_ms)) return "nothing came within " + std::to_string(timeout_ms) + " ms";
  if (d.cmd != cmd) {
    return "got " + (d.cmd == 0 ? std::to_string(d.data.size()) + " bytes that are no frame"
                                : "command " + std::to_string(d.cmd)) +
           ", wanted command " + std::to_string(cmd);
  }
  if (!msg->ParseFromString(d.payload)) return "the payload of command " + std::to_string(cmd) + " does not parse";
  return "";
}

int UdpPeer::Drain() {
  int n = 0;
  char buf[65536];
  while (recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++n;
  return n;
}

std::vector<UdpSocketInfo> UdpSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fd_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[128];
      const ssize_t n = readlink((fd_dir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      const std::string t(target);
      // A link such as "socket:[12345]" yields "12345": substr drops the 8-character prefix and
      // the closing bracket, leaving the decimal inode that the last column of /proc/net/udp
      // holds.
      if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    closedir(d);
  }
  std::vector<UdpSocketInfo> out;
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
    ss >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
    if (inodes.count(inode) == 0) continue;
    UdpSocketInfo info;
    // The local address is hex "IP:PORT", e.g. "0100007F:1F90" gives port 8000; the queue field
    // "tx:rx" is hex too, and the part after the colon is the receive queue.
    info.port = static_cast<uint16_t>(strtoul(local.substr(local.find(':') + 1).c_str(), nullptr, 16));
    info.rx_queue = strtoul(queues.substr(queues.find(':') + 1).c_str(), nullptr, 16);
    out.push_back(info);
  }
  return out;
}

}  // namespace test
}  // namespace vantor
