#include "ui.h"

#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/fresh.h"
#include "base/http.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "history.h"
#include "peercred.h"
#include "sysinfo.h"
#include "window.h"

namespace q {

extern const std::pair<std::string_view, std::string_view> kWebAssets[];

namespace {

// While other state requests are being answered, a document begun this recently serves too:
// the page polls every 2 s, so this is far below what it can show, yet under load it makes a
// few builds a second serve every request.
constexpr std::chrono::milliseconds kStateShareWindow{25};

}  // namespace

std::string apiStateBody(const StateHooks& h) {
  auto snap = h.store->Snapshot();
  const Settings& s = *snap;
  json j;
  j["signedIn"] = !s.session.empty();
  j["email"] = s.email;
  j["status"] = h.node.hubStatus();
  j["enabled"] = s.enabled;
  j["consent"] = s.consented();
  j["autostart"] = s.autostart;
  j["nodeId"] = s.nodeId;
  j["version"] = kVersion;
  j["stats"] = h.node.stats();
  j["gpu"] = s.gpu;
  j["cpu"] = s.cpu;
  j["storage"] = s.storage;
  j["storageGB"] = s.storageGB;
  j["idleOnly"] = s.idleOnly;
  j["pauseForGames"] = !s.noGamePause;
  j["gamePaused"] = h.gamePaused();
  j["userIdle"] = h.userIdle();
  j["jobs"] = h.jobs();
  j["engines"] = h.engines();
  j["gpuSupported"] = h.gpuSupported();
  j["split"] = h.split(s);
  j["store"] = storageJSON(h.node.storage());
  j["dataDir"] = h.store->dir();
  j["setup"] = h.setup();
  j["keepAwake"] = s.keepAwake;
  j["notices"] = h.notices(s);
  j["av"] = h.av();
  j["tumo"] = h.buddy();
  j["update"] = h.update(s);
  j["awake"] = h.awake();
  j["peers"] = h.peers();
  j["textPart"] = h.textPart();
  j["gossip"] = h.gossip();
  j["install"] = h.install();
  // The largest part changes once per sample and the machine facts never: their text is made
  // then, not for every request.
  static const std::string resources =
      dumpHTMLSafe(json::parse(dumpJSON(resourcesJSON(detectResources(h.store->dir())))));
  std::string body = dumpHTMLSafe(j);
  body.pop_back();  // the closing brace
  body += ",\"history\":" + historyText(h.history()) + ",\"resources\":" + resources + "}\n";
  return body;
}

std::string contentSecurityPolicy(const std::string& origin) {
  return "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; "
         "frame-src " +
         origin + "; frame-ancestors 'none'";
}

std::map<std::string, std::string> showTokens(std::string_view body) {
  std::map<std::string, std::string> out;
  auto j = parseJSON(body);
  if (!j.ok() || !j->is_object()) return out;
  for (const char* k : kLaunchTokenNames) {
    if (const json* v = jfind(*j, k); v && v->is_string()) out[k] = v->get<std::string>();
  }
  return out;
}

std::function<bool(int fd)> memberOnly() {
  std::shared_ptr<PeerUsers> users = PeerUsers::open();
  if (!users) {
    static std::once_flag once;
    std::call_once(once, [] {
      logf("ui: the kernel offers no socket diagnostics: other users of this computer are kept out only by the "
           "request guard");
    });
    return {};
  }
  uid_t self = ::geteuid();
  // A user that cannot be read is refused: it may be anyone.
  return [users, self](int fd) {
    auto uid = users->uidOf(fd);
    return uid.ok() && (*uid == self || *uid == 0);
  };
}

// The embedded file server

namespace {

class WebFiles {
 public:
  WebFiles() {
    for (const auto* a = kWebAssets; !a->first.empty(); ++a) files_.emplace(a->first, a->second);
  }
  const std::string_view* find(std::string_view p) const {
    auto it = files_.find(p);
    return it == files_.end() ? nullptr : &it->second;
  }
  bool isFolder(std::string_view p) const {
    std::string prefix = std::string(p) + "/";
    auto it = files_.lower_bound(prefix);
    return it != files_.end() && startsWith(it->first, prefix);
  }

  void serve(ServerRequest& req, ResponseWriter& w) const {
    std::string p = req.path;
    if (p.find('\0') != std::string::npos) return notFound(w);
    if (!p.empty() && p.back() == '/') p += "index.html";
    const std::string_view* body = find(p);
    if (!body) {
      // A folder without its "/": send the browser to it, as file servers do.
      if (isFolder(p) && find(p + "/index.html")) {
        // Relative to the last segment, so the answer cannot point to another host ("//evil").
        auto slash = req.path.rfind('/');
        std::string to = "./" + percentEncode(req.path.substr(slash + 1)) + "/";
        if (!req.query.empty()) to += "?" + req.query;
        w.headers().set("Location", to);
        return plainError(w, 301, "Moved Permanently");
      }
      return notFound(w);
    }
    if (req.method != "GET" && req.method != "HEAD") {
      w.headers().set("Allow", "GET, HEAD");
      return plainError(w, 405, "Method Not Allowed");
    }
    w.headers().set("Content-Type", webContentType(p));
    w.headers().set("Content-Length", std::to_string(body->size()));
    w.writeHeader(200);
    w.write(*body);
  }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};


}  // namespace

// The guard

Handler uiHandler(UiHooks h) {
  auto files = std::make_shared<WebFiles>();
  auto mux = std::make_shared<Router>();
  Router& m = *mux;

  auto docs = std::make_shared<FreshShare>(kStateShareWindow);
  auto serving = std::make_shared<std::atomic<int>>(0);
  auto state = std::make_shared<const StateHooks>(std::move(h.state));
  m.handle("GET /api/state", 0, [state, docs, serving](ServerRequest&, ResponseWriter& w) {
    bool busy = serving->fetch_add(1) > 0;
    auto body = docs->get([&state] { return apiStateBody(*state); }, busy);
    serving->fetch_sub(1);
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(*body);
  });
  if (h.routes) h.routes(m);
  m.fallback([files](ServerRequest& r, ResponseWriter& w) { files->serve(r, w); });

  std::string local = h.addr;
  std::string alt = h.addr;
  if (auto at = alt.find("127.0.0.1"); at != std::string::npos) alt.replace(at, 9, "localhost");
  std::string csp = contentSecurityPolicy(communityOrigin());

  return [relay = std::move(h.relay), mux, local, alt, csp, docs](ServerRequest& req, ResponseWriter& w) {
    // The guards below read the path as "/..."; any other target would slip past them.
    if (req.badPath || !originForm(req.target)) return plainError(w, 400, "400 Bad Request");
    // DNS rebinding: a page of another site reaches 127.0.0.1 under its own name.
    auto hosts = req.headers.values("Host");
    bool hostOK = hosts.size() == 1 && (hosts[0] == local || hosts[0] == alt);
    if (startsWith(req.path, "/relay/")) {
      if (!hostOK) return plainError(w, 403, "forbidden");
      // Engines never send these; any web page does.
      if (req.headers.has("Origin")) return plainError(w, 403, "forbidden");
      auto fetchSite = req.headers.values("Sec-Fetch-Site");
      if (!fetchSite.empty() && (fetchSite.size() != 1 || fetchSite[0] != "none"))
        return plainError(w, 403, "forbidden");
      return relay(req, w);
    }
    if (!hostOK) return plainError(w, 403, "forbidden");
    if (startsWith(req.path, "/api/")) {
      auto marks = req.headers.values("X-Quorlin");
      if (marks.size() != 1 || marks[0] != "1") return plainError(w, 403, "forbidden");
    }
    w.headers().set("X-Frame-Options", "DENY");
    w.headers().set("Content-Security-Policy", csp);
    w.headers().set("Cache-Control", "no-cache");
    mux->serve(req, w);
    // What the member just did shows in the next document, however busy the server is.
    if (req.method != "GET" && req.method != "HEAD") docs->changed();
  };
}

}  // namespace q
