#include "ui.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <set>
#include <string_view>
#include <utility>

#include "app.h"
#include "avguard.h"
#include "awake.h"
#include "base/fresh.h"
#include "base/http.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "buddy.h"
#include "containers.h"
#include "devicelogin.h"
#include "engines.h"
#include "gossip.h"
#include "groups.h"
#include "history.h"
#include "notices.h"
#include "mesh.h"
#include "peercred.h"
#include "node.h"
#include "plan.h"
#include "relay.h"
#include "split.h"
#include "storage.h"
#include "sysinfo.h"
#include "worker.h"

namespace q {

extern const std::pair<std::string_view, std::string_view> kWebAssets[];

namespace {

// While other state requests are being answered, a document begun this recently serves too:
// the page polls every 2 s, so this is far below what it can show, yet under load it makes a
// few builds a second serve every request.
constexpr std::chrono::milliseconds kStateShareWindow{25};

json jobsDoc(const Worker& w) {
  std::string err = w.lastError.get();
  int64_t gpuBusy = w.gpuBusy.load(), cpuBusy = w.cpuBusy.load();
  return {{"gpu", w.gpuJobs.load()},
          {"cpu", w.cpuJobs.load()},
          {"gpuBusy", gpuBusy > 0},
          {"cpuBusy", cpuBusy > 0},
          {"lastError", err.empty() ? json(nullptr) : json(err)}};
}

json splitDoc(App& app, const Settings& s) {
  return {{"share", app.split->share.get()},
          {"on", s.gpu},  // split sharing follows the GPU switch
          {"status", app.split->Status()},
          {"supported", app.split->Supported()},
          {"head", app.split->CanHead()},
          {"relaySent", app.relay->sent.load()},
          {"relayReceived", app.relay->received.load()},
          {"mesh", app.relay->mesh->Stats()},
          {"group", app.groups->Status()}};
}

}  // namespace

std::string apiStateBody(App& app) {
  auto snap = app.store->Snapshot();
  const Settings& s = *snap;
  json j;
  j["signedIn"] = !s.session.empty();
  j["email"] = s.email;
  j["status"] = app.node->Status();
  j["enabled"] = s.enabled;
  j["consent"] = s.consented();
  j["autostart"] = s.autostart;
  j["nodeId"] = s.nodeId;
  j["version"] = kVersion;
  j["stats"] = statsJSON(app.node->GetStats());
  j["gpu"] = s.gpu;
  j["cpu"] = s.cpu;
  j["storage"] = s.storage;
  j["storageGB"] = s.storageGB;
  j["idleOnly"] = s.idleOnly;
  j["pauseForGames"] = !s.noGamePause;
  j["gamePaused"] = app.game.reason.get();
  j["userIdle"] = app.idleNow.load();
  j["jobs"] = jobsDoc(*app.worker);
  j["engines"] = app.engines->State();
  j["gpuSupported"] = app.engines->supported("sd");
  j["split"] = splitDoc(app, s);
  j["store"] = {{"status", app.storage->Status()},
                {"usedGB", double(app.storage->used.load()) / 1e9},
                {"pins", app.storage->pins.load()}};
  j["dataDir"] = app.store->dir();
  j["setup"] = app.setupState();
  j["keepAwake"] = s.keepAwake;
  j["notices"] = app.notices->VisibleJSON(s);
  j["av"] = app.av ? app.av->State() : json(nullptr);
  j["tumo"] = app.buddy->State();
  j["update"] = app.updater->UpdateState(s);
  j["awake"] = app.awake ? app.awake->State() : json(nullptr);
  j["peers"] = peersState(app.peers);
  j["textPart"] = app.planner->textPart();
  j["gossip"] = app.gossip->State();
  j["install"] = app.installState();
  // The largest part changes once per sample and the machine facts never: their text is made
  // then, not for every request.
  static const std::string resources =
      dumpHTMLSafe(json::parse(dumpJSON(resourcesJSON(detectResources(app.store->dir())))));
  std::string body = dumpHTMLSafe(j);
  body.pop_back();  // the closing brace
  body += ",\"history\":" + historyText(app.hist.load()) + ",\"resources\":" + resources + "}\n";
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

Handler App::handler() {
  auto files = std::make_shared<WebFiles>();
  auto mux = std::make_shared<Router>();
  Router& m = *mux;

  auto docs = std::make_shared<FreshShare>(kStateShareWindow);
  auto serving = std::make_shared<std::atomic<int>>(0);
  m.handle("GET /api/state", 0, [this, docs, serving](ServerRequest&, ResponseWriter& w) {
    bool busy = serving->fetch_add(1) > 0;
    auto body = docs->get([this] { return apiStateBody(*this); }, busy);
    serving->fetch_sub(1);
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(*body);
  });
  m.handle("GET /buddy/sprites/{file}", 0, [this](ServerRequest& r, ResponseWriter& w) { buddy->serveSprite(r, w); });
  m.handle("GET /api/buddy/state", 0, [this](ServerRequest& r, ResponseWriter& w) { buddy->apiState(r, w); });
  m.handle("POST /api/buddy/do", 1024, [this](ServerRequest& r, ResponseWriter& w) { buddy->apiDo(r, w); });
  m.handle("POST /api/buddy/brain", 32768, [this](ServerRequest& r, ResponseWriter& w) { buddy->apiBrain(r, w); });
  m.handle("GET /api/me", 0, [this](ServerRequest& r, ResponseWriter& w) { apiMe(*this, r, w); });
  m.handle("POST /api/auth", 65536, [this](ServerRequest& r, ResponseWriter& w) { apiAuth(*this, r, w); });
  m.handle("POST /api/auth/device", 0, [this](ServerRequest& r, ResponseWriter& w) { apiDeviceStart(devLogin, r, w); });
  m.handle("GET /api/auth/device", 0, [this](ServerRequest& r, ResponseWriter& w) { apiDeviceState(devLogin, r, w); });
  m.handle("POST /api/auth/device/cancel", 0,
           [this](ServerRequest& r, ResponseWriter& w) { apiDeviceCancel(devLogin, r, w); });
  m.handle("GET /api/referrals", 0, [this](ServerRequest& r, ResponseWriter& w) { apiReferrals(*this, r, w); });
  m.handle("POST /api/referrer", 4096, [this](ServerRequest& r, ResponseWriter& w) { apiReferrer(*this, r, w); });
  m.handle("POST /api/open", 8192, [this](ServerRequest& r, ResponseWriter& w) {
    apiOpen(*this, r, w);
  });
  m.handle("POST /api/logout", 0, [this](ServerRequest&, ResponseWriter& w) {
    signOut();
    writeJSON(w, 200, {{"ok", true}});
  });
  m.handle("POST /api/settings", 65536, [this](ServerRequest& r, ResponseWriter& w) { apiSettings(*this, r, w); });
  m.handle("POST /api/notices/dismiss", 4096, [this](ServerRequest& r, ResponseWriter& w) { notices->apiDismiss(r, w); });
  m.handle("POST /api/engines/repair", 0, [this](ServerRequest& r, ResponseWriter& w) {
    if (!av) return writeJSON(w, 503, {{"error", "not ready"}});
    av->apiRepair(r, w);
  });
  m.handle("POST /api/consent", 4096, [this](ServerRequest& r, ResponseWriter& w) { apiConsent(*this, r, w); });
  m.handle("GET /api/network", 0, [this](ServerRequest& r, ResponseWriter& w) { apiNetwork(peers, r, w); });
  m.handle("GET /api/quality", 0, [this](ServerRequest& r, ResponseWriter& w) { apiQuality(*this, r, w); });
  m.handle("POST /api/update", 0, [this](ServerRequest& r, ResponseWriter& w) { updater->apiUpdate(r, w); });
  m.handle("POST /api/setup", 0, [this](ServerRequest&, ResponseWriter& w) {
    Status st = startSystemSetup();
    if (!st.ok()) return writeJSON(w, 400, {{"error", st.error().msg}});
    writeJSON(w, 200, {{"ok", true}});
  });
  installRoutes(m);
  communityRoutes(m);
  m.handle("POST /api/show", 4096, [this](ServerRequest& r, ResponseWriter& w) {
    auto tokens = showTokens(r.readBody(4096).valueOr(""));
    if (!opts.headless) go([this, tokens] { openWindowWith(tokens); });  // headless: no window
    writeJSON(w, 200, {{"ok", true}});
  });
  m.fallback([files](ServerRequest& r, ResponseWriter& w) { files->serve(r, w); });

  std::string local = addr;
  std::string alt = addr;
  if (auto at = alt.find("127.0.0.1"); at != std::string::npos) alt.replace(at, 9, "localhost");
  std::string csp = contentSecurityPolicy(communityOrigin());

  return [this, mux, local, alt, csp, docs](ServerRequest& req, ResponseWriter& w) {
    if (req.badPath) return plainError(w, 400, "400 Bad Request");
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
      return relay->ServeHTTP(req, w);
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
