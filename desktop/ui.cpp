#include "ui.h"

#include <string_view>
#include <utility>

#include "app.h"
#include "avguard.h"
#include "base/log.h"
#include "base/util.h"
#include "buddy.h"
#include "devicelogin.h"
#include "engines.h"
#include "gossip.h"
#include "groups.h"
#include "mesh.h"
#include "node.h"
#include "plan.h"
#include "relay.h"
#include "split.h"
#include "storage.h"
#include "worker.h"

namespace q {

extern const std::pair<std::string_view, std::string_view> kWebAssets[];

void writeJSON(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(dumpHTMLSafe(v) + "\n");
}

json apiStateDoc(App& app) {
  json j;
  j["version"] = kVersion;
  j["status"] = app.node->Status();
  j["stats"] = statsJSON(app.node->GetStats());
  j["gamePaused"] = app.game.reason.get();
  j["jobs"] = app.worker->State();
  j["engines"] = app.engines->State();
  j["gpuSupported"] = app.engines->supported("sd");
  json split = app.split->Report();
  split["mesh"] = app.relay->mesh->Stats();
  split["group"] = app.groups->Status();
  split["relaySent"] = app.relay->relaySent.load();
  split["relayReceived"] = app.relay->relayReceived.load();
  j["split"] = split;
  j["storage"] = app.storage->Status();
  j["store"] = {{"status", app.storage->Status()},
                {"usedGB", double(app.storage->used.load()) / 1e9},
                {"pins", app.storage->pins.load()}};
  j["av"] = app.av ? app.av->State() : json(nullptr);
  j["textPart"] = app.planner->textPart();
  j["gossip"] = app.gossip->State();
  Settings s = app.store->Get();
  j["email"] = s.email;
  j["signedIn"] = !s.session.empty();
  return j;
}

namespace {

void forbidden(ResponseWriter& w) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(403);
  w.write("forbidden\n");
}

std::string contentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : lower(path.substr(dot));
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".json") return "application/json";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

void serveFile(ServerRequest& req, ResponseWriter& w) {
  std::string p = req.path == "/" ? "/index.html" : req.path;
  for (const auto* a = kWebAssets; !a->first.empty(); ++a) {
    if (a->first == p) {
      w.headers().set("Content-Type", contentType(p));
      w.headers().set("Content-Length", std::to_string(a->second.size()));
      w.writeHeader(200);
      w.write(a->second);
      return;
    }
  }
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

}  // namespace

Handler App::handler() {
  return [this](ServerRequest& req, ResponseWriter& w) {
    std::string local = addr;
    std::string alt = addr;
    if (startsWith(alt, "127.0.0.1:")) alt = "localhost:" + alt.substr(10);
    bool hostOK = req.host == local || req.host == alt;
    if (startsWith(req.path, "/relay/")) {
      if (!hostOK) return forbidden(w);
      return relay->ServeHTTP(req, w);
    }
    if (!hostOK) return forbidden(w);
    if (startsWith(req.path, "/api/") && req.headers.get("X-Quorlin") != "1") return forbidden(w);
    w.headers().set("X-Content-Type-Options", "nosniff");
    w.headers().set("X-Frame-Options", "DENY");
    w.headers().set("Referrer-Policy", "no-referrer");
    if (req.path == "/api/state" && req.method == "GET") return writeJSON(w, 200, apiStateDoc(*this));
    if (req.path == "/api/show" && req.method == "POST") {
      (void)req.readBody(64 << 10);
      if (!opts.headless) openWindow();
      return writeJSON(w, 200, {{"ok", true}});
    }
    if (req.path == "/api/auth/device" && req.method == "POST") return apiDeviceStart(*this, req, w);
    if (req.path == "/api/auth/device" && req.method == "GET") return apiDeviceState(*this, req, w);
    if (req.path == "/api/auth/device/cancel" && req.method == "POST") return apiDeviceCancel(*this, req, w);
    if (req.path == "/api/engines/repair" && req.method == "POST") return av->apiRepair(req, w);
    if (startsWith(req.path, "/api/")) return writeJSON(w, 404, {{"error", "not found"}});
    serveFile(req, w);
  };
}

}  // namespace q
