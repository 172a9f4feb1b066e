#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "peercred.h"

namespace q {

namespace {

// The kernel answers a lookup while the request is being sent; the wait only guards
// against an answer that never comes.
constexpr timeval kAnswerWait{0, 200000};

struct Lookup {
  nlmsghdr nlh;
  inet_diag_req_v2 req;
};

// Address and port of a socket address, in the diagnostics' layout (network order).
bool fill(const sockaddr_storage& ss, __be32 addr[4], __be16& port) {
  if (ss.ss_family == AF_INET) {
    auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    addr[0] = a.sin_addr.s_addr;
    port = a.sin_port;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::memcpy(addr, &a.sin6_addr, 16);
    port = a.sin6_port;
    return true;
  }
  return false;
}

// One address as 16 bytes, IPv4 in its mapped IPv6 form: a socket of either family may
// answer for a connection to an IPv4-mapped address.
void canonical(uint8_t family, const __be32 addr[4], uint8_t out[16]) {
  if (family == AF_INET) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out, prefix, 12);
    std::memcpy(out + 12, &addr[0], 4);
  } else {
    std::memcpy(out, addr, 16);
  }
}

bool sameAddr(uint8_t fa, const __be32 a[4], uint8_t fb, const __be32 b[4]) {
  uint8_t x[16], y[16];
  canonical(fa, a, x);
  canonical(fb, b, y);
  return std::memcmp(x, y, 16) == 0;
}

}  // namespace

std::unique_ptr<PeerUsers> PeerUsers::open() {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return nullptr;
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &kAnswerWait, sizeof kAnswerWait);
  std::unique_ptr<PeerUsers> p(new PeerUsers(nl));
  // A listing of no TCP states at all tells whether TCP diagnostics exist (the module may be
  // missing) without asking about any socket.
  Lookup probe{};
  probe.nlh.nlmsg_len = sizeof probe;
  probe.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  probe.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  probe.nlh.nlmsg_seq = ++p->seq_;
  probe.req.sdiag_family = AF_INET;
  probe.req.sdiag_protocol = IPPROTO_TCP;
  probe.req.idiag_states = 0;
  if (::send(nl, &probe, sizeof probe, 0) != ssize_t(sizeof probe)) return nullptr;
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return nullptr;
    // Unsigned, as the header's message lengths are: NLMSG_OK compares the two.
    unsigned len = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != probe.nlh.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return p;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return e->error == 0 ? std::move(p) : nullptr;
      }
    }
  }
}

PeerUsers::~PeerUsers() {
  if (nl_ >= 0) ::close(nl_);
}

Result<uid_t> PeerUsers::uidOf(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t ll = sizeof local, pl = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0)
    return Error("peer: " + sysText(errno), errno);
  int type = 0;
  socklen_t tl = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      local.ss_family != peer.ss_family)
    return Error("peer: not a TCP connection");
  Lookup q{};
  q.nlh.nlmsg_len = sizeof q;
  q.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  q.nlh.nlmsg_flags = NLM_F_REQUEST;
  q.req.sdiag_family = uint8_t(local.ss_family);
  q.req.sdiag_protocol = IPPROTO_TCP;
  q.req.idiag_states = ~0u;
  // The peer's own socket: its source is our peer, its destination our end.
  if (!fill(peer, q.req.id.idiag_src, q.req.id.idiag_sport) || !fill(local, q.req.id.idiag_dst, q.req.id.idiag_dport))
    return Error("peer: not an internet address");
  q.req.id.idiag_cookie[0] = q.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::lock_guard lk(mu_);
  q.nlh.nlmsg_seq = ++seq_;
  if (::send(nl_, &q, sizeof q, 0) != ssize_t(sizeof q)) return Error("peer: socket diagnostics: " + sysText(errno), errno);
  alignas(nlmsghdr) char buf[4096];
  for (;;) {
    ssize_t n = ::recv(nl_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error("peer: socket diagnostics gave no answer");
    // Unsigned, as the header's message lengths are: NLMSG_OK compares the two.
    unsigned len = unsigned(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != q.nlh.nlmsg_seq) continue;  // the late answer of an earlier lookup
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return Error("peer: " + sysText(-e->error), -e->error);
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return Error("peer: odd socket diagnostics answer");
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      // Only the very socket asked for, still held by a process: a socket already let go
      // (time-wait, orphaned) reports no user, and a listener on the same port is someone else.
      if (m->id.idiag_sport != q.req.id.idiag_sport || m->id.idiag_dport != q.req.id.idiag_dport ||
          !sameAddr(m->idiag_family, m->id.idiag_src, q.req.sdiag_family, q.req.id.idiag_src) ||
          !sameAddr(m->idiag_family, m->id.idiag_dst, q.req.sdiag_family, q.req.id.idiag_dst) ||
          m->idiag_state == TCP_LISTEN)
        return Error("peer: socket diagnostics named another socket");
      if (m->idiag_inode == 0) return Error("peer: the other end has closed");
      return uid_t(m->idiag_uid);
    }
  }
}

}  // namespace q
