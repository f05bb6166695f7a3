// UdpPeer: one UDP socket of a test on 127.0.0.1, the far end of a datagram
// protocol played by the test: a node or a seeker in front of the punch
// service, the punch server in front of a node's session, a STUN server that
// never answers, a flood or a hostile peer aimed at a node, a fake serving
// peer. It binds the port it is given or one the kernel picks, sends bytes or
// frames (proto::Pack) to a port, and reads datagrams with the address and
// the IP time-to-live they came with, split into command and payload when
// they are frames (proto::Unpack). One thread uses it (the test's, or the one
// thread of a fake peer); it takes no lock.
//
// Beside it, UdpSocketsOf: the UDP sockets a process of the test holds, with
// their ports and receive queues, read from /proc.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <google/protobuf/message.h>

namespace vantor {
namespace test {

// One datagram received.
struct Datagram {
  std::string data;       // the bytes as they came
  int ttl = -1;           // the IP time-to-live it arrived with
  std::string from_ip;    // who sent it
  uint16_t from_port = 0;
  int cmd = 0;            // its command when it is a whole frame, else 0
  std::string payload;    // a frame's payload (header and tail stripped)
};

class UdpPeer {
 public:
  // Binds 127.0.0.1:port (0: a port the kernel picks); ok() says whether it
  // could.
  explicit UdpPeer(uint16_t port = 0);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Asks for a receive buffer of bytes, for a peer that receives floods.
  void SetReceiveBuffer(int bytes);

  // Sends bytes to ip:port, leaving with time-to-live ttl when ttl > 0 (this
  // send only); false when the send failed.
  bool SendTo(const std::string& ip, uint16_t port, const std::string& bytes, int ttl = 0);
  bool SendTo(uint16_t port, const std::string& bytes, int ttl = 0) { return SendTo("127.0.0.1", port, bytes, ttl); }
  // Sends msg's frame under command cmd to 127.0.0.1:port; false when it
  // cannot be packed or sent.
  bool SendFrame(uint16_t port, int cmd, const google::protobuf::Message& msg);

  // Waits up to timeout_ms (0: not at all) for the next datagram; false when
  // none came.
  bool Receive(Datagram* d, int timeout_ms);
  // Receives the next datagram as a frame of command cmd and parses its
  // payload into msg. "" on success, else what came instead.
  std::string ReceiveFrame(int cmd, google::protobuf::Message* msg, int timeout_ms = 3000);
  // True when a datagram waits within timeout_ms; nothing is read.
  bool WaitReadable(int timeout_ms);
  // Reads and drops whatever waits; how many datagrams that was.
  int Drain();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A UDP socket of a process: its local port and the bytes queued in its
// receive buffer.
struct UdpSocketInfo {
  uint16_t port = 0;
  unsigned long rx_queue = 0;
};
// The UDP sockets process pid holds, from /proc (the caller shares its
// network namespace); none when it has ended.
std::vector<UdpSocketInfo> UdpSocketsOf(pid_t pid);

}  // namespace test
}  // namespace vantor
