/*
 * Picks a handler for a request by comparing its method and its decoded path segments with the
 * registered routes, first registered first, and falls back to 405, the fallback handler or 404.
 * Beside that stand the plain and JSON answers, a cache of one reply under its own mutex, the
 * community address and the content types of web files. Routes are added with handle and the
 * fallback before serve runs: the route table has no lock, so registering while requests are
 * served would race.
 */
#include "base/router.h"

#include <cctype>
#include <set>
#include <utility>

#include "base/http.h"
#include "base/proc.h"
#include "base/util.h"

namespace q {

void writeJSON(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(dumpHTMLSafe(v) + "\n");
}

void plainError(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

void notFound(ResponseWriter& w) { plainError(w, 404, "404 page not found"); }

std::optional<std::string> shortCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  // An entry counts as expired once its age equals life_. It stays stored after that; the next put
  // overwrites it.
  if (!has_ || key != key_ || Clock::now() - at_ >= life_) return std::nullopt;
  return body_;
}

// There is one slot, so a put under another key evicts the earlier body even when that is still
// fresh.
void shortCache::put(const std::string& key, std::string_view body) {
  std::lock_guard lk(mu_);
  key_ = key;
  body_ = std::string(body);
  at_ = Clock::now();
  has_ = true;
}

namespace {

// A deployment setting: where the community site lives when no override is given.
constexpr const char* kCommunityBase = "https://community.quorlin.net";

// "https://host:port" of an http(s) base, or "" when it has no host.
std::string originOf(std::string_view base) {
  // A scheme is required: "host:81" alone gives "". The host part "u@Host:81/x" ends at the slash,
  // loses "u@" and comes out as "host:81".
  auto sep = base.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme = lower(base.substr(0, sep));
  for (char c : scheme)
    if (!(std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.')) return {};
  std::string_view rest = base.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  // ":81" is a port without a host and counts as no host.
  if (host.empty() || host.front() == ':') return {};
  // A policy text must not be broken open by what the variable holds.
  for (char c : host)
    if (std::isspace((unsigned char)c) || c == ';' || c == ',' || c == '\'' || c == '"') return {};
  return scheme + "://" + lower(host);
}

}  // namespace

std::string communityURL() {
  std::string u = getenvStr("QUORLIN_COMMUNITY_URL");
  while (!u.empty() && u.back() == '/') u.pop_back();
  // A value made of slashes alone is empty by now and counts as unset.
  return u.empty() ? kCommunityBase : u;
}

std::string communityOrigin() {
  std::string o = originOf(communityURL());
  // An override without a usable host falls back to the built-in origin here, while communityURL
  // still returns the override as it stands.
  return o.empty() ? originOf(kCommunityBase) : o;
}

// Routing

namespace {

std::vector<std::string> splitPath(std::string_view p) {
  // One leading slash goes, so "/a/b" gives two segments. "/a/" gives "a" and "", which keeps it
  // distinct from "/a"; "/" gives one empty segment.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  return split(p, '/');
}

}  // namespace

bool originForm(std::string_view target) { return !target.empty() && target[0] == '/'; }

void Router::handle(std::string_view pattern, size_t bodyLimit, Handler h) {
  // The pattern needs its space: the text before it becomes the method, the text after it the
  // path.
  auto sp = pattern.find(' ');
  Route r;
  r.method = std::string(pattern.substr(0, sp));
  r.segs = splitPath(pattern.substr(sp + 1));
  r.bodyLimit = bodyLimit;
  r.h = std::move(h);
  routes_.push_back(std::move(r));
}

void Router::serve(ServerRequest& req, ResponseWriter& w) const {
  if (!originForm(req.target)) return plainError(w, 400, "400 Bad Request");
  // Segments are matched decoded, one by one, so an escaped "/" never joins two of them.
  std::vector<std::string> segs;
  for (auto& s : splitPath(req.rawPath)) {
    std::string d;
    if (!percentDecode(s, d)) return plainError(w, 400, "400 Bad Request");
    segs.push_back(std::move(d));
  }
  // Collects the methods of routes whose path fits but whose method does not; the set keeps the
  // Allow list sorted and free of duplicates.
  std::set<std::string> allowed;
  for (auto& r : routes_) {
    if (r.segs.size() != segs.size()) continue;
    std::map<std::string, std::string> vals;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; i++) {
      const std::string& p = r.segs[i];
      // "{}" is too short to be a placeholder and is compared literally. A placeholder refuses an
      // empty segment, so "/item/" does not match "/item/{id}".
      if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        if (segs[i].empty()) match = false;
        else vals[p.substr(1, p.size() - 2)] = segs[i];
      } else {
        match = p == segs[i];
      }
    }
    if (!match) continue;
    if (r.method != req.method && !(r.method == "GET" && req.method == "HEAD")) {
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      // The search goes on, since a later route may have the same path under the wanted method.
      continue;
    }
    req.pathValues = std::move(vals);
    if (r.bodyLimit > 0) {
      auto b = req.readBody(r.bodyLimit);
      if (!b.ok()) {
        // The status hangs on the wording of readBody's error: without "too large" in the text, an
        // oversized body would be answered 400.
        bool large = b.error().msg.find("too large") != std::string::npos;
        return writeJSON(w, large ? 413 : 400, {{"error", large ? "request body too large" : b.error().msg}});
      }
    }
    return r.h(req, w);
  }
  // A path known under other methods gets its 405 before the fallback is asked.
  if (!allowed.empty()) {
    w.headers().set("Allow", join(std::vector<std::string>(allowed.begin(), allowed.end()), ", "));
    return plainError(w, 405, "Method Not Allowed");
  }
  if (fallback_) return fallback_(req, w);
  notFound(w);
}

// The embedded file server

std::string webContentType(std::string_view path) {
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension and is
  // served as a byte stream.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)
                        ? ""
                        : lower(path.substr(dot));
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".webm", "video/webm"},
      {".mp4", "video/mp4"},
  };
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace q
