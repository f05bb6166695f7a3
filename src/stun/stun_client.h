// StunClient: finds the node's NAT type and public address once per process
// start, on a thread of its own, with the classic STUN procedure against the
// STUN server of the setting config::StunServer ("host" or "host:port").
// A usable result goes to the global state (SetNatType: NatType and
// UdpRealIP, persisted in the state file); any other outcome leaves both as
// they were. There is no retry and no periodic re-detection.
//
// A process-wide singleton (tests may own private instances with a server of
// their own). Run and Join are called by the owner (the process entry); the
// detection thread alone touches the other fields until Join has returned.
// Join stops a detection in progress within a few tens of milliseconds (the
// lookup of a server given as a host name excepted, which cannot be
// interrupted).
#pragma once

#include <stdint.h>

#include <string>

#include "base/singleton.h"
#include "base/thread/thread.h"
#include "stun/stun_message.h"
#include "stun/stun_probe.h"

namespace vantor {
namespace stun {

class StunClient {
 public:
  static StunClient* GetInstance() { return base::Singleton<StunClient>::GetInstance(); }

  StunClient();
  // A client of the server "host[:port]" instead of the setting (tests).
  explicit StunClient(const std::string& server);
  ~StunClient();
  StunClient(const StunClient&) = delete;
  StunClient& operator=(const StunClient&) = delete;

  // Starts the detection thread; false when it cannot be created.
  bool Run();
  // Stops a detection in progress and waits for the thread; returns at once
  // when it was never started.
  void Join();

  // The thread body: one detection, then the thread ends.
  int32_t StunThread(void* param1, void* param2);
  // Runs the procedure against host ("host[:port]"); fills my_addr and
  // nat_type. 0 on a usable result, -1 otherwise.
  int32_t NatTest(const std::string& host, StunAddress4& my_addr, eNatType& nat_type);

  // Splits a server setting into host and port: the text after the first
  // ':' is the port in decimal; without a ':', or when that text has other
  // characters than digits, the port is config::StunPort. False (unusable) for a
  // port below 1024 or above 65534, or an empty host.
  static bool ParseServerName(const std::string& text, std::string* host, uint16_t* port);

  // Valid after Join: the last detection's endpoint and type.
  StunAddress4 MyAddress() const { return my_addr_; }
  eNatType NatType() const { return nat_type_; }

 private:
  // The classification against server from local ports port and port + 1
  // (or, when those cannot be bound, up to two other random pairs).
  StunClassification Classify(const StunAddress4& server, uint16_t port, StunAddress4* my_addr);

  base::thread::ThreadT<StunClient> thread_;
  const std::string server_setting_;
  std::string stun_host_;
  StunAddress4 my_addr_;
  eNatType nat_type_;
};

}  // namespace stun
}  // namespace vantor
