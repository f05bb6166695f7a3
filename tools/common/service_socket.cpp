/*
 * Opens and binds a service's IPv4 socket, closing the descriptor on each failure after socket()
 * so none is left open, and reports the address it ended up bound to.
 */
#include "service_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service_output.h"

namespace vantor {
namespace tools {

int OpenServiceSocket(int type, const std::string& bind_ip, int port, int level, int name, const char* option_text) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton accepts only a dotted IPv4 address, so a host name such as "localhost" is rejected
  // here.
  if (inet_pton(AF_INET, bind_ip.c_str(), &addr.sin_addr) != 1) {
    fprintf(stderr, "bad bind address: %s\n", bind_ip.c_str());
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fprintf(stderr, "socket failed: %s\n", strerror(errno));
    return -1;
  }
  int one = 1;
  // The option is set before bind, so SO_REUSEADDR applies to the bind itself.
  if (setsockopt(fd, level, name, &one, sizeof(one)) != 0) {
    fprintf(stderr, "setsockopt(%s) failed: %s\n", option_text, strerror(errno));
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    fprintf(stderr, "bind %s:%d failed: %s\n", bind_ip.c_str(), port, strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

std::string LocalAddrText(int fd) {
  sockaddr_in addr;
  memset(&addr, 0, sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return AddrText(addr);
}

}  // namespace tools
}  // namespace vantor
