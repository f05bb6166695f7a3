/*
 * Looks up the host's IPv4 address from the kernel's interface list and makes fresh identifiers
 * with libuuid. Neither function keeps state between calls.
 */
#include "utility/sys_utils.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <string>

namespace vantor {
namespace utility {

u_long GetLocalIP(const std::string& nic) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  char area[512];
  struct ifconf ifc;
  memset(&ifc, 0, sizeof(ifc));
  ifc.ifc_len = sizeof(area);
  ifc.ifc_buf = area;
  int rc = ioctl(fd, SIOCGIFCONF, &ifc);
  close(fd);
  if (rc != 0) return 0;
  // The kernel lowers ifc_len to the bytes it filled, so this counts the entries it returned.
  // Interfaces past the 512-byte buffer are not seen.
  size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
  u_long last = 0;
  for (size_t i = 0; i < count; ++i) {
    struct ifreq ifr;
    memcpy(&ifr, area + i * sizeof(struct ifreq), sizeof(ifr));
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    u_long ip = ntohl(sin.sin_addr.s_addr);
    // last is set before the loopback test, so the fallback is the final listed entry, loopback
    // included.
    last = ip;
    if (ip == 0x7F000001UL) continue;
    if (nic.empty() || strncmp(ifr.ifr_name, nic.c_str(), IFNAMSIZ) == 0) return ip;
  }
  return last;
}

int32_t CreateGUID(char* guid, size_t len) {
  if (guid == nullptr || len == 0) return 0;
  uuid_t uu;
  uuid_generate(uu);
  char text[33];
  // Each of the 16 bytes becomes two upper-case hex digits, giving 32 characters and a terminator.
  for (int i = 0; i < 16; ++i) snprintf(text + i * 2, 3, "%02X", uu[i]);
  // A len under 33 keeps only the first len-1 digits, and the result is still 0.
  snprintf(guid, len, "%s", text);
  return 0;
}

}  // namespace utility
}  // namespace vantor
