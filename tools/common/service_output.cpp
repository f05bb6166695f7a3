/*
 * Prints timestamped service lines and turns network values, addresses and protocol headers into
 * blank-free text for them.
 */
#include "service_output.h"

#include <arpa/inet.h>
#include <stdio.h>

#include "base/time/timer.h"

namespace vantor {
namespace tools {

ServiceOutput::ServiceOutput() : start_ms_(base::time::GetUpTimeMS()) {}

void ServiceOutput::Print(const std::string& text) const {
  // Time since construction, split into whole seconds and a zero-padded millisecond part: 12345 ms
  // prints "12.345 text".
  const uint64_t ms = base::time::GetUpTimeMS() - start_ms_;
  printf("%llu.%03llu %s\n", static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000),
         text.c_str());
  fflush(stdout);
}

std::string Esc(const std::string& s) {
  std::string r;
  for (unsigned char c : s) {
    // Bytes 0x21..0x7e other than '%' are kept as they are; "a b%" becomes "a%20b%25", so an
    // escaped value never contains a blank.
    if (c > 0x20 && c < 0x7f && c != '%') {
      r += static_cast<char>(c);
    } else {
      char hex[4];
      // Four bytes hold '%', two hex digits and the terminating NUL.
      snprintf(hex, sizeof(hex), "%%%02X", c);
      r += hex;
    }
  }
  return r;
}

std::string IpOf(const sockaddr_in& a) {
  // The buffer starts empty, so a failed inet_ntop yields an empty string.
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof(ip));
  return ip;
}

std::string AddrText(const sockaddr_in& a) { return IpOf(a) + ":" + std::to_string(ntohs(a.sin_port)); }

std::string RequestHeaderText(const proto::header::RequestHeader& h) {
  return "series_no=" + std::to_string(h.series_no()) + " uid=" + std::to_string(h.uid()) +
         " platform=" + std::to_string(h.platform()) + " version=" + std::to_string(h.version()) +
         " client_ver=" + Esc(h.client_ver()) + " token_len=" + std::to_string(h.token().size());
}

std::string ResponseHeaderText(const proto::header::ResponseHeader& h) {
  return "series_no=" + std::to_string(h.series_no()) + " errcode=" + std::to_string(h.errcode());
}

}  // namespace tools
}  // namespace vantor
