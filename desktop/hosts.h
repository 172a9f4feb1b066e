#pragma once
// The maker's hosts and the DNS fallback for them: when the system's name look-up fails for
// one of our hosts, its addresses come from the host's alternate on the other domain, or
// from public resolvers asked directly. The connection keeps the requested host name for
// TLS and the Host header, so an alternate's address only serves a name we run on both.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_client.h"

namespace q {

inline constexpr const char* kServiceDomain = "quorlin.net";
inline constexpr const char* kWebDomain = "quorlin.app";

// Exactly one of our two domains, or a name under one of them.
bool ourHost(std::string_view host);
// The host's alternate on the other domain, or "" when it has none.
std::string alternateHost(std::string_view host);

struct HostFallbackOptions {
  std::vector<std::string> resolvers{"1.1.1.1:53", "8.8.8.8:53", "1.0.0.1:53"};
  Duration lookupTimeout{5000};  // one name at one resolver, whole
  Duration cacheFor{600000};     // fallback answers are reused for 10 minutes
  Duration systemTimeout{10000};
  // Seams for tests; empty = the real thing.
  std::function<Result<std::vector<std::string>>(const Ctx&, const std::string&)> systemLookup;
  std::function<bool(std::string_view)> ours;
  std::function<std::string(std::string_view)> alternate;
};

class HostFallback {
 public:
  explicit HostFallback(HostFallbackOptions o = {});
  HostFallback(const HostFallback&) = delete;
  HostFallback& operator=(const HostFallback&) = delete;

  // Addresses for host after the system look-up failed; empty when none were found.
  std::vector<std::string> fallbackAddrs(const Ctx& ctx, const std::string& host);
  // One look-up of name at one resolver ("ip:port") over UDP through c-ares: its IPv4 and
  // IPv6 addresses, or a clear error (no such host, time-out, refused, malformed answer).
  Result<std::vector<std::string>> lookupAt(const Ctx& ctx, const std::string& resolver,
                                            const std::string& name);

  // The HttpClient resolver: "+host:port:addr,..." entries for one of our hosts when the
  // system resolver fails for it, IPv4 first; none otherwise (curl resolves as usual).
  Resolver resolver();
  // The shared dial function for raw connections (the hub's WebSocket): a plain dial with a
  // 30 s time-out, and for our hosts whose look-up failed the fallback addresses, each with
  // 5 s; the first dial's error when all fail. The socket is connected and blocking.
  Result<int> dial(const Ctx& ctx, const std::string& host, int port);

 private:
  struct fbEntry {
    std::vector<std::string> ips;
    Clock::time_point at;
  };
  Result<std::vector<std::string>> sysLookup(const Ctx& ctx, const std::string& host);
  bool ours(std::string_view host) const;

  HostFallbackOptions o_;
  std::mutex mu_;
  std::map<std::string, fbEntry> cache_;
  // Hosts the system resolved lately, so the resolver does not ask twice per request.
  std::map<std::string, Clock::time_point> sysOK_;
};

// Addresses ordered IPv4 first, each group in its order.
std::vector<std::string> ipv4First(std::vector<std::string> ips);

// The process's fallback, used by the shared service transport and the hub session.
HostFallback& hostFallback();

}  // namespace q
