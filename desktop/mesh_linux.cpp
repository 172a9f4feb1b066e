/*
 * Lists the machine's IPv4 and IPv6 addresses, one entry per address, so an interface holding
 * several addresses appears several times. The system is asked once per family which source
 * address it would use towards the outside, then the getifaddrs list is walked and entries with
 * that address are marked as outbound. The match compares inet_ntop text, so both sides must stay
 * formatted the same way.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>

#include "mesh.h"

namespace q {

namespace {

// The source address the system picks towards an outside address: a UDP socket's connect
// only looks the route up and sends nothing. "" without such a route.
std::string outboundAddr(int fam) {
  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_storage to{};
  socklen_t len;
  if (fam == AF_INET) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &s4->sin_addr);  // documentation range: never a real host
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(9);
    ::inet_pton(AF_INET6, "2001:db8::1", &s6->sin6_addr);
    len = sizeof *s6;
  }
  std::string out;
  sockaddr_storage from{};
  socklen_t flen = sizeof from;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&from), &flen) == 0) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* a = fam == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&from)->sin_addr)
                                   : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
    // A failure in any of these calls leaves out empty, and the socket is still closed below.
    if (::inet_ntop(fam, a, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

int maskBits(const sockaddr* m, int fam) {
  if (!m || m->sa_family != fam) return -1;
  const unsigned char* b;
  size_t n;
  if (fam == AF_INET) {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(m)->sin_addr);
    n = 4;
  } else {
    b = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(m)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(b[i]);
  return bits;
}

}  // namespace

std::vector<NetIf> listInterfaces() {
  std::vector<NetIf> out;
  struct ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return out;
  const std::string out4 = outboundAddr(AF_INET), out6 = outboundAddr(AF_INET6);
  for (auto* i = all; i; i = i->ifa_next) {
    // getifaddrs reports a null ifa_addr for an interface without an address, so this must come
    // before sa_family is read.
    if (!i->ifa_addr || !i->ifa_name) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int fam = i->ifa_addr->sa_family;
    if (fam == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    } else if (fam == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    NetIf n{i->ifa_name, text, (i->ifa_flags & IFF_UP) != 0, (i->ifa_flags & IFF_LOOPBACK) != 0};
    n.prefix = maskBits(i->ifa_netmask, fam);
    // Without a route the right side is "", which no formatted address equals, so nothing in that
    // family is marked.
    n.outbound = n.addr == (fam == AF_INET ? out4 : out6);
    out.push_back(std::move(n));
  }
  ::freeifaddrs(all);
  return out;
}

}  // namespace q
