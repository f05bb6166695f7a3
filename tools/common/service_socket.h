// The listening socket of a local service: OpenServiceSocket makes and binds
// it, LocalAddrText names where it ended up (for the "listening on" line,
// the real port when port 0 was asked for). Called on the service's thread
// from its Listen().
#pragma once

#include <string>

namespace vantor {
namespace tools {

// A non-blocking, close-on-exec socket of `type` (SOCK_STREAM, SOCK_DGRAM)
// bound to bind_ip:port, with the int socket option (level, name) set to 1
// before the bind: SO_REUSEADDR for a listener, IP_RECVTTL for a socket that
// reports each datagram's time-to-live. Returns the descriptor, or -1 with the
// reason on stderr: "bad bind address: IP", "socket failed: ...",
// "setsockopt(OPTION_TEXT) failed: ...", "bind IP:PORT failed: ...".
int OpenServiceSocket(int type, const std::string& bind_ip, int port, int level, int name, const char* option_text);

// "ip:port" the socket is bound to.
std::string LocalAddrText(int fd);

}  // namespace tools
}  // namespace vantor
