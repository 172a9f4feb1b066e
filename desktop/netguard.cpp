/*
 * Resolves host names, judges the resulting addresses and opens TCP connections to them. dialTCP
 * gets socket addresses from resolve, shows each to the optional check and hands the accepted ones
 * to connectOne until one connects. The check reads the address back with ipOf and applies the
 * block rules, so it judges the same bytes that connect receives. One deadline covers the whole
 * dial, and the kind of an Error tells look-up, refusal, time-out and transport failures apart.
 */
#include "netguard.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/util.h"

namespace q {

namespace {

// Room for either address family, with the length that connect needs for the one stored.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

bool v4Mapped(const IPAddr& ip) {
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return ip.v6 && std::memcmp(ip.b.data(), prefix, 12) == 0;
}

bool blockedV4(const uint8_t* a) {
  if (a[0] == 0 || a[0] >= 224) return true;  // "this network", multicast, reserved, broadcast
  if (a[0] == 127 || a[0] == 10) return true;
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return true;
  if (a[0] == 192 && a[1] == 168) return true;
  if (a[0] == 169 && a[1] == 254) return true;
  // The upper two bits of 64 to 127 give 64; 128 gives 128 and passes.
  if (a[0] == 100 && (a[1] & 0xc0) == 64) return true;  // shared address space 100.64.0.0/10
  return false;
}

bool blockedV6(const uint8_t* b) {
  static const uint8_t zero[16] = {};
  // The first 15 bytes are compared, then the last one tells :: and ::1 from other addresses.
  if (std::memcmp(b, zero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return true;                                        // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                        // fe80::/10
  if (b[0] == 0xff) return true;  // every multicast, interface- and link-local included
  return false;
}

// Waits for a non-blocking connect; the context ends it early through an eventfd.
Result<int> connectOne(const Ctx& ctx, const SockAddr& a, Duration keepAlive) {
  int fd = ::socket(a.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(sysText(errno), errno, "transport");
  // Each failure after this point goes through here, so the descriptor is closed once. The text
  // and code are arguments, evaluated before close can change errno.
  auto fail = [&](std::string msg, int code, const char* kind) -> Result<int> {
    ::close(fd);
    return Error(std::move(msg), code, kind);
  };
  // A zero return means the connection is already up, so the wait is skipped.
  if (::connect(fd, a.sa(), a.len) != 0) {
    if (errno != EINPROGRESS) return fail(sysText(errno), errno, "transport");
    int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return fail(sysText(errno), errno, "transport");
    {
      // The inner block ends the hook before efd is closed; a later write could otherwise land on
      // a reused descriptor number.
      CancelHook hook(ctx, [efd] {
        uint64_t one = 1;
        (void)!::write(efd, &one, sizeof one);
      });
      pollfd p[2] = {{fd, POLLOUT, 0}, {efd, POLLIN, 0}};
      int rc;
      do {
        // No time-out of its own: the context's deadline or cancellation wakes it through efd. A
        // signal only restarts the wait.
        rc = ::poll(p, 2, -1);
      } while (rc < 0 && errno == EINTR);
    }
    ::close(efd);
    // Asked before the socket's result, so a context that has ended wins even if the connection
    // has just come up.
    if (ctx.done()) {
      bool timedOut = ctx.err() == "context deadline exceeded";
      return fail(timedOut ? "i/o timeout" : ctx.err(), 0, timedOut ? "timeout" : "canceled");
    }
    // Writable means only that the attempt is over; SO_ERROR says how, for example connection
    // refused.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) return fail(sysText(soerr), soerr, "transport");
  }
  int fl = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Milliseconds to whole seconds, at least 1 because the kernel refuses 0: 30000 gives 30, 500
  // gives 1.
  int secs = int(std::max<int64_t>(1, keepAlive.count() / 1000));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Codes for a name that gave no address. Others, such as EAI_MEMORY, are reported as "transport".
// The two under #ifdef are not defined on every platform.
bool isDNSFailure(int rc) {
  return rc == EAI_NONAME || rc == EAI_AGAIN || rc == EAI_FAIL
#ifdef EAI_NODATA
         || rc == EAI_NODATA
#endif
#ifdef EAI_ADDRFAMILY
         || rc == EAI_ADDRFAMILY
#endif
      ;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own that may outlive a
// cancelled caller; the shared state keeps what it writes alive.
Result<std::vector<SockAddr>> resolve(const Ctx& ctx, const std::string& host, int port, Duration timeout) {
  std::vector<SockAddr> out;
  // A literal needs no look-up, so it starts no thread and cannot time out.
  if (auto ip = parseIP(host)) {
    SockAddr a;
    if (ip->v6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(uint16_t(port));
      std::memcpy(&s6->sin6_addr, ip->b.data(), 16);
      a.len = sizeof(sockaddr_in6);
    } else {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(uint16_t(port));
      std::memcpy(&s4->sin_addr, ip->b.data(), 4);
      a.len = sizeof(sockaddr_in);
    }
    out.push_back(a);
    return out;
  }
  if (host.empty()) return Error("lookup: empty host name", 0, "dns");
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<SockAddr> addrs;
  };
  auto st = std::make_shared<State>();
  // host and port are captured by value, since the caller may have returned before the look-up
  // ends.
  auto started = go([st, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::string svc = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), svc.c_str(), &hints, &res);
    std::vector<SockAddr> v;
    for (addrinfo* p = res; rc == 0 && p; p = p->ai_next) {
      if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
      SockAddr a;
      std::memcpy(&a.ss, p->ai_addr, p->ai_addrlen);
      a.len = p->ai_addrlen;
      v.push_back(a);
    }
    if (res) ::freeaddrinfo(res);
    // Taken only after the slow look-up, so the waiting caller can still check its context. All
    // results are stored before the lock is released.
    std::lock_guard lk(st->mu);
    st->rc = rc;
    st->addrs = std::move(v);
    st->done = true;
    st->cv.notify_all();
  });
  if (!started.ok()) return Error(fmt::format("lookup {}: {}", host, started.error().msg), 0, "dns");
  auto until = Clock::now() + timeout;
  std::unique_lock lk(st->mu);
  while (!st->done) {
    if (ctx.done()) return Error(fmt::format("lookup {}: {}", host, ctx.err()), 0, "canceled");
    if (Clock::now() >= until) return Error(fmt::format("lookup {}: i/o timeout", host), 0, "dns");
    // The context does not signal cv, so the wait wakes at least every 20 ms to check for
    // cancellation and time-out; a finished look-up wakes it sooner.
    st->cv.wait_for(lk, 20ms);
  }
  if (st->rc != 0) {
    std::string why = st->rc == EAI_SYSTEM ? sysText(errno) : lower(gai_strerror(st->rc));
    return Error(fmt::format("lookup {}: {}", host, why), st->rc, isDNSFailure(st->rc) ? "dns" : "transport");
  }
  // The look-up succeeded but listed no IPv4 or IPv6 address. Past this line the result has at
  // least one entry, which dialTCP relies on.
  if (st->addrs.empty()) return Error(fmt::format("lookup {}: no such host", host), 0, "dns");
  return std::move(st->addrs);
}

}  // namespace

std::string IPAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddr> parseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  // The limit counts the terminating zero, so longer text cannot be an address. The copy below
  // exists because inet_pton needs a terminated string.
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string t(s);
  IPAddr ip;
  if (inet_pton(AF_INET, t.c_str(), ip.b.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, t.c_str(), ip.b.data()) == 1) return ip;
  return std::nullopt;
}

std::optional<IPAddr> ipOf(const sockaddr* sa, socklen_t len) {
  if (!sa) return std::nullopt;
  IPAddr ip;
  // The length is checked before the cast, so a short sockaddr is not read past its end.
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    ip.v6 = true;
    std::memcpy(ip.b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

bool blockedIP(const IPAddr& ip) {
  if (!ip.v6) return blockedV4(ip.b.data());
  if (v4Mapped(ip)) return blockedV4(ip.b.data() + 12);
  return blockedV6(ip.b.data());
}

bool blockedIP(std::string_view ip) {
  auto p = parseIP(ip);
  // A host name counts as blocked here too, since nothing is looked up.
  return !p || blockedIP(*p);
}

DialCheck safeDialCheck() {
  return [](const sockaddr* sa, socklen_t len, std::string* why) {
    // An address that ipOf cannot read is refused as well. why may be null.
    auto ip = ipOf(sa, len);
    if (ip && !blockedIP(*ip)) return true;
    if (why) *why = kBlockedErr;
    return false;
  };
}

ClientOptions safeClientOptions() {
  ClientOptions o;
  o.connectTimeout = Duration(10000);
  o.dialCheck = safeDialCheck();
  return o;
}

Result<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  std::string_view host, port;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return Error(fmt::format("address {}: missing ']'", addr));
    // For "[::1]:443" close is 4, so the host is "::1" and the port starts at index 6.
    host = addr.substr(1, close - 1);
    if (close + 1 >= addr.size() || addr[close + 1] != ':')
      return Error(fmt::format("address {}: missing port", addr));
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Error(fmt::format("address {}: missing port", addr));
    host = addr.substr(0, colon);
    // An IPv6 address without brackets is ambiguous: "::1:443" leaves "::1" as host and is
    // refused. An empty host, as in ":80", is accepted.
    if (host.find(':') != std::string_view::npos)
      return Error(fmt::format("address {}: too many colons", addr));
    port = addr.substr(colon + 1);
  }
  // At most five digits, so p stays below 100000 and cannot overflow before the range check. Port
  // 0 passes here, but dialTCP refuses it.
  if (port.empty() || port.size() > 5) return Error(fmt::format("address {}: invalid port", addr));
  int p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error(fmt::format("address {}: invalid port", addr));
    p = p * 10 + (c - '0');
  }
  if (p > 65535) return Error(fmt::format("address {}: invalid port", addr));
  return std::pair<std::string, int>{std::string(host), p};
}

Result<std::vector<std::string>> systemLookup(const Ctx& ctx, const std::string& host, Duration timeout) {
  // Port 0 only fills the parameter; ipOf drops the port again.
  auto r = resolve(ctx, host, 0, timeout);
  if (!r) return r.error();
  std::vector<std::string> out;
  for (auto& a : *r) {
    auto ip = ipOf(a.sa(), a.len);
    if (!ip) continue;
    auto t = ip->text();
    // Repeats are dropped while the resolver's order is kept.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

Result<int> dialTCP(const Ctx& ctx, const std::string& host, int port, const DialOptions& o) {
  if (port <= 0 || port > 65535)
    return Error(fmt::format("dial {}:{}: invalid port", host, port), 0, "transport");
  // Resolution and all connection attempts share this deadline: a look-up of 4 s out of 10 leaves
  // 6 s for the addresses together.
  Ctx dctx = Ctx::withTimeout(ctx, o.timeout);
  auto addrs = resolve(dctx, host, port, o.timeout);
  if (!addrs) return addrs.error();
  std::optional<Error> first;
  for (auto& a : *addrs) {
    if (o.check) {
      std::string why;
      if (!o.check(a.sa(), a.len, &why)) {
        // A refused address does not end the dial; a later one may still be allowed.
        if (!first) first = Error(why.empty() ? std::string(kBlockedErr) : why, 0, "dial");
        continue;
      }
    }
    auto fd = connectOne(dctx, a, o.keepAlive);
    if (fd) return fd;
    // Only the first failure is kept: if the first address is refused and the second cannot
    // connect, the caller sees the refusal.
    if (!first) {
      auto ip = ipOf(a.sa(), a.len);
      Error e = fd.error();
      // Formatted, not `"[" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
      std::string where = ip ? (ip->v6 ? fmt::format("[{}]", ip->text()) : ip->text()) : host;
      e.msg = fmt::format("dial tcp {}:{}: {}", where, port, e.msg);
      first = e;
    }
    if (dctx.done()) break;
  }
  // Never empty here: resolve gave at least one address, and each pass that does not return leaves
  // first set.
  return *first;
}

Result<int> safeDial(const Ctx& ctx, const std::string& host, int port, Duration timeout) {
  DialOptions o;
  o.timeout = timeout;
  o.check = safeDialCheck();
  return dialTCP(ctx, host, port, o);
}

}  // namespace q
