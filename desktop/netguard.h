#pragma once
// The safe dialer: requests and tunnels made for the hub never reach private or local
// addresses. The check runs on the address actually connected (after name resolution), so
// a name that resolves to 127.0.0.1 is refused just like the literal.
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_client.h"

namespace q {

inline constexpr const char* kBlockedErr = "blocked: private or local address";

// An IPv4 (4 bytes) or IPv6 (16 bytes) address.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> b{};
  std::string text() const;
};

// Parses an IP literal ("10.0.0.1", "::1", "[fe80::1]"); nullopt for anything else.
std::optional<IPAddr> parseIP(std::string_view s);
std::optional<IPAddr> ipOf(const sockaddr* sa, socklen_t len);

// True for addresses that hub requests and tunnels must not reach.
bool blockedIP(const IPAddr& ip);
// Text form; anything that is not an IP literal counts as blocked.
bool blockedIP(std::string_view ip);

// The dial check of the safe dialer: refuses non-IP sockets and blockedIP addresses with
// kBlockedErr.
DialCheck safeDialCheck();
// Options of an HttpClient for hub requests: its own pool (never shared with a permissive
// client, since a pooled connection is reused without the check), 10 s connect time-out.
ClientOptions safeClientOptions();

// Splits "host:port" or "[v6]:port"; the error says what is wrong.
Result<std::pair<std::string, int>> splitHostPort(std::string_view addr);

struct DialOptions {
  Duration timeout{10000};  // whole dial: resolution and connect
  DialCheck check;          // empty = any address
  Duration keepAlive{30000};
};

// Resolves host (cancellable; the resolver thread is left to finish on its own), then
// connects to the first address the check allows. The socket is blocking, with TCP
// keep-alive. A name-resolution failure has Error::kind "dns"; a refusal has kind "dial"
// and the check's reason text.
Result<int> dialTCP(const Ctx& ctx, const std::string& host, int port, const DialOptions& o = {});
// dialTCP with the safe check and a 10 s time-out: the dialer of hub tunnels.
Result<int> safeDial(const Ctx& ctx, const std::string& host, int port, Duration timeout = Duration(10000));

// The system resolver's addresses for host, as texts in its order; kind "dns" on failure.
Result<std::vector<std::string>> systemLookup(const Ctx& ctx, const std::string& host, Duration timeout);

}  // namespace q
