// PunchService: a local punch server for tests and the demo. On one UDP
// socket it answers logins and keepalives with the address it observes the
// node at, records each node's observed address under the uid of its request
// headers, forwards punch requests to the node sought as relayed requests and
// answers the seeker. It prints one line per datagram, with the IP
// time-to-live each arrived with, so a test can follow the conversation and
// check the port-keeping datagrams. Options make it withhold or refuse
// answers, and send a relayed request of its own (right or wrong) to the node
// after its login or on SIGUSR1.
//
// Owned by main; single-threaded: Run() is a poll loop that handles the
// socket and the signals on the calling thread.
//
// Output lines (stdout, flushed per line):
//   <seconds since start> listening on <ip>:<port>
//   <seconds> recv <ENUM_NAME>(<cmd>) from <ip>:<port> ttl=<N> key=value ...
//   <seconds> send|withhold <ENUM_NAME>(<cmd>) to <ip>:<port> key=value ...
//   <seconds> recv KEEPALIVE_RAW from <ip>:<port> ttl=<N> len=9
//   <seconds> recv UNKNOWN(<cmd>)|GARBAGE from <ip>:<port> ttl=<N> len=<bytes>
// Values are printed with bytes outside '!'..'~' and '%' as %XX, so a value
// never contains a blank. A request's token is printed only as token_len.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <map>
#include <string>

#include <google/protobuf/message.h>

#include "service_output.h"

namespace vantor {
namespace tools {

struct PunchServiceOptions {
  std::string bind_ip = "127.0.0.1";
  int port = 13501;
  uint32_t keepalive_interval = 30;  // seconds, in keepalive answers
  bool ignore_login = false;
  bool ignore_keepalive = false;
  int answer_keepalives = 0;  // with ignore_keepalive: the first N are still answered
  int login_errcode = 0;
  int keepalive_errcode = 0;
  // A relayed request sent to the node after each login answer and on
  // SIGUSR1, naming this seeker; relay_uid 0: none.
  uint64_t relay_uid = 0;
  std::string relay_ip;
  int relay_port = 0;
  bool relay_wrong_uid = false;   // names a uid the node does not have
  bool relay_wrong_addr = false;  // names an outer port the node does not have
};

class PunchService {
 public:
  explicit PunchService(const PunchServiceOptions& options);
  ~PunchService();
  PunchService(const PunchService&) = delete;
  PunchService& operator=(const PunchService&) = delete;

  // Binds the socket; prints "listening on <ip>:<port>". 0 or -1 (the reason
  // on stderr).
  int Listen();
  // Serves until SIGTERM or SIGINT; returns 0, or -1 when polling fails.
  // Requires: Listen() returned 0.
  int Run();

 private:
  struct Node {
    sockaddr_in addr;
    uint64_t uid;
  };

  void ReceiveAll();
  void Handle(const char* data, size_t len, const sockaddr_in& from, int ttl);
  void Send(int cmd, const google::protobuf::Message& msg, const sockaddr_in& to, const std::string& text);
  void Withhold(int cmd, const sockaddr_in& to);
  // The configured relayed request, to the node that logged in last.
  void SendConfiguredRelay();
  void Print(const std::string& text) const;

  PunchServiceOptions options_;
  int fd_;
  ServiceOutput output_;
  int keepalives_seen_;
  std::map<uint64_t, sockaddr_in> node_by_uid_;  // observed address per header uid
  bool has_last_login_;
  Node last_login_;  // the node of the last login, with its latest header uid
};

// "UID@IP:PORT" into its parts; false when malformed.
bool ParseRelayTarget(const std::string& text, uint64_t* uid, std::string* ip, int* port);

}  // namespace tools
}  // namespace vantor
