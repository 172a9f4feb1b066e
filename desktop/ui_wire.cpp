// The local UI's wiring: what its state document reads, and the route table that maps the
// API's addresses to the components that answer them.
#include "account.h"
#include "app.h"
#include "avguard.h"
#include "awake.h"
#include "buddy.h"
#include "community.h"
#include "devicelogin.h"
#include "engines.h"
#include "gossip.h"
#include "groups.h"
#include "mesh.h"
#include "node.h"
#include "notices.h"
#include "peers.h"
#include "plan.h"
#include "relay.h"
#include "split.h"
#include "ui.h"
#include "updater.h"
#include "wiring.h"
#include "worker.h"

namespace q {

namespace {

// Each value is loaded on its own, so a job ending meanwhile can show in one field and not yet in
// another. The busy numbers become booleans: 2 gives true, 0 gives false. An empty error becomes
// null.
json jobsDoc(const Worker& w) {
  std::string err = w.lastError.get();
  int64_t gpuBusy = w.gpuBusy.load(), cpuBusy = w.cpuBusy.load();
  return {{"gpu", w.gpuJobs.load()},
          {"cpu", w.cpuJobs.load()},
          {"gpuBusy", gpuBusy > 0},
          {"cpuBusy", cpuBusy > 0},
          {"lastError", err.empty() ? json(nullptr) : json(err)}};
}

}  // namespace

// The settings come from the snapshot that the whole state document is built from, so "on" agrees
// with its "gpu" field. The other values are read live from the components.
json Wiring::splitDoc(App& app, const Settings& s) {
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

// Every API route but the state document, each answered by its component.
void Wiring::routes(App& app, Router& m) {
  // The handlers keep this pointer and look up the component when a request comes, so the app must
  // outlive the router.
  App* a = &app;
  m.handle("GET /buddy/sprites/{file}", 0, [a](ServerRequest& r, ResponseWriter& w) { a->buddy->serveSprite(r, w); });
  m.handle("GET /api/buddy/state", 0, [a](ServerRequest& r, ResponseWriter& w) { a->buddy->apiState(r, w); });
  m.handle("POST /api/buddy/do", 1024, [a](ServerRequest& r, ResponseWriter& w) { a->buddy->apiDo(r, w); });
  m.handle("POST /api/buddy/brain", 32768, [a](ServerRequest& r, ResponseWriter& w) { a->buddy->apiBrain(r, w); });
  m.handle("GET /api/me", 0, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiMe(r, w); });
  m.handle("POST /api/auth", 65536, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiAuth(r, w); });
  m.handle("POST /api/auth/device", 0, [a](ServerRequest& r, ResponseWriter& w) { apiDeviceStart(a->devLogin, r, w); });
  m.handle("GET /api/auth/device", 0, [a](ServerRequest& r, ResponseWriter& w) { apiDeviceState(a->devLogin, r, w); });
  m.handle("POST /api/auth/device/cancel", 0,
           [a](ServerRequest& r, ResponseWriter& w) { apiDeviceCancel(a->devLogin, r, w); });
  m.handle("GET /api/referrals", 0, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiReferrals(r, w); });
  m.handle("POST /api/referrer", 4096, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiReferrer(r, w); });
  m.handle("POST /api/open", 8192, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiOpen(r, w); });
  m.handle("POST /api/logout", 0, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiLogout(r, w); });
  m.handle("POST /api/settings", 65536, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiSettings(r, w); });
  m.handle("POST /api/notices/dismiss", 4096,
           [a](ServerRequest& r, ResponseWriter& w) { a->notices->apiDismiss(r, w); });
  m.handle("POST /api/engines/repair", 0, [a](ServerRequest& r, ResponseWriter& w) {
    // The guard may not be built yet when the route is registered, so each request tests for it.
    if (!a->av) return writeJSON(w, 503, {{"error", "not ready"}});
    a->av->apiRepair(r, w);
  });
  m.handle("POST /api/consent", 4096, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiConsent(r, w); });
  m.handle("GET /api/network", 0, [a](ServerRequest& r, ResponseWriter& w) { apiNetwork(a->peers, r, w); });
  m.handle("GET /api/quality", 0, [a](ServerRequest& r, ResponseWriter& w) { a->account->apiQuality(r, w); });
  m.handle("POST /api/update", 0, [a](ServerRequest& r, ResponseWriter& w) { a->updater->apiUpdate(r, w); });
  // A setup that cannot start answers 400 with the reason; the 200 says that startSystemSetup
  // returned without an error.
  m.handle("POST /api/setup", 0, [a](ServerRequest&, ResponseWriter& w) {
    Status st = a->startSystemSetup();
    if (!st.ok()) return writeJSON(w, 400, {{"error", st.error().msg}});
    writeJSON(w, 200, {{"ok", true}});
  });
  // Unlike the handlers above, these two run during registration, so community must already exist
  // here.
  app.installRoutes(m);
  app.community->routes(m);
  m.handle("POST /api/show", 4096, [a](ServerRequest& r, ResponseWriter& w) {
    // An unreadable body counts as empty: no tokens are passed on, but the window is still opened.
    auto tokens = showTokens(r.readBody(4096).valueOr(""));
    if (!a->opts.headless)  // headless: no window
      if (auto st = go([a, tokens] { a->openWindowWith(tokens); }); !st.ok())
        return writeJSON(w, 503, {{"error", st.error().msg}});
    writeJSON(w, 200, {{"ok", true}});
  });
}


// The store pointer is taken now, so the store must exist by this call. The lambdas read their
// component each time a state document is built, so every document shows current values.
StateHooks Wiring::state(App& app) {
  App* a = &app;
  StateHooks h;
  h.store = app.store.get();
  h.node = Wiring::status(app);
  h.gamePaused = [a] { return a->game.reason.get(); };
  h.userIdle = [a] { return a->idleNow.load(); };
  h.jobs = [a] { return jobsDoc(*a->worker); };
  h.engines = [a] { return a->engines->State(); };
  h.gpuSupported = [a] { return a->engines->supported("sd"); };
  h.split = [a](const Settings& s) { return Wiring::splitDoc(*a, s); };
  h.setup = [a] { return a->setupState(); };
  h.notices = [a](const Settings& s) { return a->notices->VisibleJSON(s); };
  // The guard is optional: without it the document carries null, and the same holds for awake
  // below.
  h.av = [a] { return a->av ? a->av->State() : json(nullptr); };
  h.buddy = [a] { return a->buddy->State(); };
  h.update = [a](const Settings& s) { return a->updater->UpdateState(s); };
  h.awake = [a] { return a->awake ? a->awake->State() : json(nullptr); };
  h.peers = [a] { return peersState(a->peers); };
  h.textPart = [a] { return a->planner->textPart(); };
  h.gossip = [a] { return a->gossip->State(); };
  h.install = [a] { return a->installState(); };
  // The pointer is loaded on each call, so a history published after the UI started is picked up
  // without new wiring.
  h.history = [a]() -> const History* { return a->hist.load(); };
  return h;
}

UiHooks Wiring::ui(App& app) {
  UiHooks h;
  h.addr = app.addr;
  h.state = Wiring::state(app);
  h.relay = [a = &app](ServerRequest& r, ResponseWriter& w) { a->relay->ServeHTTP(r, w); };
  // uiHandler calls this once, while it builds its router.
  h.routes = [a = &app](Router& m) { Wiring::routes(*a, m); };
  return h;
}

// Each call builds a separate router and a separate share of state documents, and the handler
// points into this app.
Handler App::handler() { return uiHandler(Wiring::ui(*this)); }

}  // namespace q
