#pragma once
// What every handler of the local HTTP API shares: JSON and plain answers, the route
// multiplexer, a short reply cache and the community site's address.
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

// A JSON answer with HTML characters escaped and one line end.
void writeJSON(ResponseWriter& w, int status, const json& v);
// A plain-text answer with one line end.
void plainError(ResponseWriter& w, int status, std::string_view text);
void notFound(ResponseWriter& w);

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

// The content type of a web file by its extension.
std::string webContentType(std::string_view path);

// Whether a request target is in origin form: an absolute path, then perhaps a query. The
// local API answers nothing else (no "api/x", "http://host/x", "host:port" or "*"): its
// guards read paths that begin with "/".
bool originForm(std::string_view target);

// A method-and-path multiplexer: "GET /api/state", "{name}" matches one segment, GET also
// answers HEAD. A path known only under other methods is answered 405 with Allow; every
// other request goes to the fallback; a target not in origin form is answered 400. Each
// route reads at most `bodyLimit` bytes of the body before its handler runs (0: none); a
// longer body is refused with 413.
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
