// ServiceOutput: the output lines of a local service, each on stdout as
// "<seconds since start>.<milliseconds> <text>" and flushed at once, so a
// test reading them follows the conversation as it happens. The clock starts
// when the object is made (the service's start). Used on the service's one
// thread.
//
// Beside it, the texts the services' lines are made of: values from the
// network escaped so that a value never contains a blank, IPv4 addresses,
// and the common request and response headers of the control protocols.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <string>

#include "proto/header.pb.h"

namespace vantor {
namespace tools {

class ServiceOutput {
 public:
  ServiceOutput();

  void Print(const std::string& text) const;

 private:
  uint64_t start_ms_;
};

// Printable form of a value from the network: bytes outside '!'..'~' and '%'
// itself become %XX.
std::string Esc(const std::string& s);

// "a.b.c.d" and "a.b.c.d:port" of an address.
std::string IpOf(const sockaddr_in& a);
std::string AddrText(const sockaddr_in& a);

// "series_no=.. uid=.. platform=.. version=.. client_ver=.. token_len=..": a
// request's token is shown only by its length.
std::string RequestHeaderText(const proto::header::RequestHeader& h);
// "series_no=.. errcode=..".
std::string ResponseHeaderText(const proto::header::ResponseHeader& h);

}  // namespace tools
}  // namespace vantor
