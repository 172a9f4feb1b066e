/*
 * Finds addresses for the service's own hosts when the system's name look-up fails, and dials
 * them. The curl resolver and dial both ask the system first and then call fallbackAddrs, which
 * tries the host's alternate name through the system and then each listed resolver through
 * lookupAt. Two maps carry state between calls: fallback answers, and the hosts the system
 * resolved lately. Their mutex is held only around map access and not during a look-up, so a slow
 * resolver does not block other threads, though two threads may ask the same question at once.
 */
#include "hosts.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/proc.h"
#include "base/util.h"
#include "netguard.h"

namespace q {

namespace {

// curl keeps its own look-ups for 60 s; a system answer is trusted as long.
constexpr Duration kSystemOKFor{60000};
constexpr Duration kPlainDialTimeout{30000};
constexpr Duration kFallbackDialTimeout{5000};

// The transparent comparator lets find take a string_view without building a string. The pairs
// need not be mutual: app.quorlin.app leads to api.quorlin.net, whose own alternate is
// api.quorlin.app.
const std::map<std::string, std::string, std::less<>>& alternates() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"api.quorlin.app", "api.quorlin.net"}, {"api.quorlin.net", "api.quorlin.app"},
      {"hub.quorlin.app", "hub.quorlin.net"}, {"hub.quorlin.net", "hub.quorlin.app"},
      {"app.quorlin.app", "api.quorlin.net"}, {"dl.quorlin.net", "api.quorlin.app"},
      {"cr.quorlin.net", "api.quorlin.app"},  {"ipfs.quorlin.net", "api.quorlin.app"},
  };
  return t;
}

void aresInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

std::string aresWhy(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
      return "no such host";
    case ARES_ENODATA:
      return "no addresses in the answer";
    case ARES_ETIMEOUT:
      return "i/o timeout";
    case ARES_ECONNREFUSED:
      return "no usable answer from the resolver";
    case ARES_EBADRESP:
      return "malformed answer";
    case ARES_EFORMERR:
      return "resolver reports a format error";
    case ARES_ESERVFAIL:
      return "resolver failure";
    case ARES_EREFUSED:
      return "query refused";
    default:
      return lower(ares_strerror(status));
  }
}

// The result slot of one query: onAddrinfo fills it, and done ends the poll loop in lookupAt.
struct Lookup {
  bool done = false;
  int status = 0;
  std::vector<std::string> ips;
};

// Runs on the thread inside a c-ares call, so l needs no lock. Repeated addresses are dropped and
// the first occurrence keeps its place.
void onAddrinfo(void* arg, int status, int, ares_addrinfo* res) {
  auto* l = static_cast<Lookup*>(arg);
  l->done = true;
  l->status = status;
  if (status == ARES_SUCCESS && res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      auto ip = ipOf(n->ai_addr, socklen_t(n->ai_addrlen));
      if (!ip) continue;
      auto t = ip->text();
      if (std::find(l->ips.begin(), l->ips.end(), t) == l->ips.end()) l->ips.push_back(t);
    }
  }
  // The callback owns the result list and has to free it whatever the status was.
  if (res) ares_freeaddrinfo(res);
}

// A colon marks IPv6, and colons also separate the fields of curl's entry, so "::1" becomes
// "[::1]".
std::string bracketed(const std::string& ip) {
  return ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
}

}  // namespace

bool ourHost(std::string_view host) {
  for (std::string_view d : {std::string_view(kServiceDomain), std::string_view(kWebDomain)}) {
    if (host == d) return true;
    // The dot test keeps out names that merely end alike: "xquorlin.net" has an 'x' where the dot
    // must be. The length test comes first because it keeps the index in range, and it also
    // refuses a bare ".quorlin.net".
    if (host.size() > d.size() + 1 && endsWith(host, d) && host[host.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string alternateHost(std::string_view host) {
  auto it = alternates().find(host);
  return it == alternates().end() ? std::string() : it->second;
}

std::vector<std::string> ipv4First(std::vector<std::string> ips) {
  // The partition has to be stable, since the order inside each group is the resolver's.
  std::stable_partition(ips.begin(), ips.end(),
                        [](const std::string& s) { return s.find(':') == std::string::npos; });
  return ips;
}

HostFallback::HostFallback(HostFallbackOptions o) : o_(std::move(o)) {}

bool HostFallback::ours(std::string_view host) const { return o_.ours ? o_.ours(host) : ourHost(host); }

Result<std::vector<std::string>> HostFallback::sysLookup(const Ctx& ctx, const std::string& host) {
  if (o_.systemLookup) return o_.systemLookup(ctx, host);
  return systemLookup(ctx, host, o_.systemTimeout);
}

Result<std::vector<std::string>> HostFallback::lookupAt(const Ctx& ctx, const std::string& resolver,
                                                        const std::string& name) {
  // Drives one c-ares query to its end on the calling thread: set up a channel, start the query,
  // then poll its sockets until the callback sets done, the time is up or the context ends.
  // Channel trouble has the kind "transport", while failed look-ups have "dns".
  aresInit();
  auto fail = [&](const std::string& why, const char* kind = "dns") -> Result<std::vector<std::string>> {
    return Error(fmt::format("lookup {} on {}: {}", name, resolver, why), 0, kind);
  };
  if (ctx.done()) return fail(ctx.err(), "canceled");
  // One channel per look-up and resolver: the resolver's order and time-outs stay ours,
  // and nothing of the system's configuration (search list, hosts file) takes part.
  ares_options opts{};
  // c-ares reads only the option fields whose bit is in this mask; a field set without its bit is
  // ignored.
  int mask = ARES_OPT_FLAGS | ARES_OPT_TRIES | ARES_OPT_TIMEOUTMS | ARES_OPT_LOOKUPS;
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.tries = 2;
  // Half the whole limit for the first of two tries: 5000 ms gives 2500 ms. The floor of 1 keeps a
  // tiny limit from rounding to 0.
  opts.timeout = int(std::max<int64_t>(1, o_.lookupTimeout.count() / 2));
  // "b" means DNS only, without the hosts file. The option field is a plain char pointer, hence
  // the writable array.
  char lookups[] = "b";
  opts.lookups = lookups;
  Lookup l;  // outlives the channel, whose destruction may still call back
  ares_channel ch = nullptr;
  int rc = ares_init_options(&ch, &opts, mask);
  if (rc != ARES_SUCCESS) return fail(aresWhy(rc), "transport");
  // Every return below leaves through this destructor, so the channel is destroyed on all paths.
  struct Closer {
    ares_channel c;
    ~Closer() { ares_destroy(c); }
  } closer{ch};
  rc = ares_set_servers_ports_csv(ch, resolver.c_str());
  if (rc != ARES_SUCCESS) return fail("invalid resolver address", "transport");

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  // The callback may run before this call returns, which is why the loop tests done before it
  // polls.
  ares_getaddrinfo(ch, name.c_str(), nullptr, &hints, onAddrinfo, &l);

  auto until = Clock::now() + o_.lookupTimeout;
  while (!l.done) {
    if (ctx.done() || Clock::now() >= until) {
      // An expired deadline counts as a time-out of kind "dns"; any other end of the context is
      // the caller's own and is reported as "canceled".
      bool canceled = ctx.done() && ctx.err() != "context deadline exceeded";
      ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
      return fail(canceled ? ctx.err() : "i/o timeout", canceled ? "canceled" : "dns");
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfd[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (!ev) continue;
      pfd[n++] = {socks[i], ev, 0};
    }
    // Short slices so that the caller's context and our deadline are seen promptly.
    timeval maxtv{0, 50000}, tv{};
    // Gives the smaller of 50 ms and the wait until c-ares's next time-out. The floor of 1 ms
    // below stops a remainder under a millisecond from spinning the loop.
    timeval* t = ares_timeout(ch, &maxtv, &tv);
    int ms = int(t->tv_sec * 1000 + t->tv_usec / 1000);
    int got = ::poll(pfd, nfds_t(n), std::max(ms, 1));
    if (got <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (int i = 0; i < n; i++) {
      if (!pfd[i].revents) continue;
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket, meets the
      // error and moves on.
      bool rd = pfd[i].revents & (POLLIN | POLLERR | POLLHUP);
      bool wr = pfd[i].revents & POLLOUT;
      ares_process_fd(ch, rd ? pfd[i].fd : ARES_SOCKET_BAD, wr ? pfd[i].fd : ARES_SOCKET_BAD);
    }
  }
  if (l.status != ARES_SUCCESS) return fail(aresWhy(l.status));
  if (l.ips.empty()) return fail(aresWhy(ARES_ENODATA));
  return l.ips;
}

std::vector<std::string> HostFallback::fallbackAddrs(const Ctx& ctx, const std::string& host) {
  {
    // Answers are cached under the requested host, not its alternate, and only when some were
    // found, so a failed search is repeated on the next call.
    std::lock_guard lk(mu_);
    auto it = cache_.find(host);
    if (it != cache_.end() && Clock::now() - it->second.at < o_.cacheFor) return it->second.ips;
  }
  std::string alt = o_.alternate ? o_.alternate(host) : alternateHost(host);
  std::vector<std::string> names;
  if (!alt.empty()) names.push_back(alt);
  names.push_back(host);

  std::vector<std::string> found;
  if (!alt.empty()) {
    auto r = sysLookup(ctx, alt);
    if (r && !r->empty()) found = *r;
  }
  // For hub.quorlin.app each resolver is asked for hub.quorlin.net and then for hub.quorlin.app.
  // The first answer leaves the inner loop, and found then ends the outer one.
  for (size_t i = 0; found.empty() && i < o_.resolvers.size() && !ctx.done(); i++) {
    for (auto& name : names) {
      auto r = lookupAt(ctx, o_.resolvers[i], name);
      if (r && !r->empty()) {
        found = *r;
        break;
      }
      if (ctx.done()) break;
    }
  }
  if (!found.empty()) {
    std::lock_guard lk(mu_);
    cache_[host] = {found, Clock::now()};
  }
  return found;
}

Resolver HostFallback::resolver() {
  // The returned function keeps a pointer to this object, which must outlive it. An empty list
  // leaves the look-up to curl.
  return [this](const std::string& host, int port) -> std::vector<std::string> {
    if (!ours(host) || parseIP(host)) return {};
    {
      std::lock_guard lk(mu_);
      auto it = sysOK_.find(host);
      if (it != sysOK_.end() && Clock::now() - it->second < kSystemOKFor) return {};
    }
    // The resolver's signature carries no context, so the time limits in the options are what
    // bound this work.
    auto sys = sysLookup(Ctx::background(), host);
    if (sys && !sys->empty()) {
      std::lock_guard lk(mu_);
      sysOK_[host] = Clock::now();
      return {};
    }
    if (!sys && sys.error().kind != "dns") return {};
    // Reached after a "dns" failure and also when the system answered without error but gave no
    // address.
    auto ips = ipv4First(fallbackAddrs(Ctx::background(), host));
    if (ips.empty()) return {};
    std::string entry = fmt::format("+{}:{}:", host, port);
    // Appended piece by piece: `"," + text` sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
    for (size_t i = 0; i < ips.size(); i++) {
      if (i) entry += ',';
      entry += bracketed(ips[i]);
    }
    // "+": the entry ages out of curl's cache like a look-up of its own.
    return {entry};
  };
}

Result<int> HostFallback::dial(const Ctx& ctx, const std::string& host, int port) {
  DialOptions plain;
  plain.timeout = kPlainDialTimeout;
  if (parseIP(host) || !ours(host)) return dialTCP(ctx, host, port, plain);
  // One 30 s budget covers the system look-up and the dials to all its addresses together.
  Ctx dctx = Ctx::withTimeout(ctx, kPlainDialTimeout);
  auto sys = sysLookup(dctx, host);
  if (sys) {
    std::optional<Error> err;
    for (auto& ip : *sys) {
      auto fd = dialTCP(dctx, ip, port, plain);
      if (fd) return fd;
      if (!err) err = fd.error();
      if (dctx.done()) break;
    }
    // The name resolved, so a failed connection is final here and the first address's error is
    // reported; an empty answer becomes "no such host".
    return err ? *err : Error(fmt::format("lookup {}: no such host", host), 0, "dns");
  }
  // Only a failed name look-up falls back; every other failure is the caller's answer.
  if (sys.error().kind != "dns") return sys.error();
  // Uses the caller's ctx rather than dctx, because the failed look-up has already spent part of
  // that budget.
  for (auto& ip : ipv4First(fallbackAddrs(ctx, host))) {
    DialOptions o;
    o.timeout = kFallbackDialTimeout;
    auto fd = dialTCP(ctx, ip, port, o);
    if (fd) return fd;
    if (ctx.done()) break;
  }
  return sys.error();
}

HostFallback& hostFallback() {
  // Built on the first call, so the environment variable is read once per process.
  static HostFallback h([] {
    HostFallbackOptions o;
    // Another resolver list ("ip:port,..."): lets a test see which resolver is asked.
    if (auto v = getenvStr("QUORLIN_DNS_FALLBACK"); !v.empty()) o.resolvers = split(v, ',');
    return o;
  }());
  return h;
}

}  // namespace q
