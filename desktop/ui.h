#pragma once
// The local HTTP API and embedded UI on 127.0.0.1: the request guard, the route table and
// the small handlers that live beside it.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/http_server.h"
#include "base/json.h"

namespace q {

class App;

// A JSON answer with HTML characters escaped and one line end.
void writeJSON(ResponseWriter& w, int status, const json& v);
// The UI's state document.
std::string apiStateBody(App& app);

// Keeps one reply body for a short time (the account reply).
class shortCache {
 public:
  explicit shortCache(Duration life) : life_(life) {}
  shortCache(const shortCache&) = delete;
  shortCache& operator=(const shortCache&) = delete;

  // The stored body when key matches and it is younger than the lifetime.
  std::optional<std::string> get(const std::string& key) const;
  void put(const std::string& key, std::string_view body);

 private:
  mutable std::mutex mu_;
  Duration life_;
  std::string key_;
  std::string body_;
  bool has_ = false;
  Clock::time_point at_{};
};

inline constexpr Duration kMeCacheLife{30000};

// The community site: QUORLIN_COMMUNITY_URL without a trailing "/", else the built-in base.
std::string communityURL();
// Scheme and host (with port) of the community base.
std::string communityOrigin();
// The content-security policy of every page, framing only the community origin.
std::string contentSecurityPolicy(const std::string& communityOrigin);

// The accept-time check of the local UI port: a connection from a process of another local
// user is refused; the node's own user and root pass. Empty (every connection goes on to the
// request guard) when the kernel offers no socket diagnostics, which is logged once.
std::function<bool(int fd)> memberOnly();

// The content type of a web file by its extension.
std::string webContentType(std::string_view path);

// The launch tokens of a second start's POST /api/show body; every other member is dropped.
std::map<std::string, std::string> showTokens(std::string_view body);

// A method-and-path multiplexer: "GET /api/state", "{name}" matches one segment, GET also
// answers HEAD. A path known only under other methods is answered 405 with Allow; every
// other request goes to the fallback. Each route reads at most `bodyLimit` bytes of the
// body before its handler runs (0: none); a longer body is refused with 413.
class Router {
 public:
  void handle(std::string_view pattern, size_t bodyLimit, Handler h);
  void fallback(Handler h) { fallback_ = std::move(h); }
  void serve(ServerRequest& req, ResponseWriter& w) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segs;
    size_t bodyLimit = 0;
    Handler h;
  };
  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace q
