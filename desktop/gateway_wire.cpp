// The gateway's hooks, wired to the App.
#include "app.h"
#include "config.h"
#include "containers.h"
#include "gateway.h"
#include "groups.h"
#include "relay.h"
#include "split.h"
#include "wiring.h"

namespace q {

GatewayHooks Wiring::gateway(App& app) {
  GatewayHooks h;
  useRuntime(h, *app.tasks);
  h.relay = [&app](ServerRequest& rq, ResponseWriter& w) { app.relay->ServeHTTP(rq, w); };
  h.peers = [&app](const std::string& model) { return app.groups->peers(model); };
  h.selfID = [&app] { return app.store->Get().nodeId; };
  h.api = [] { return apiBase(); };
  h.nodeToken = [&app] { return app.store->Get().nodeToken; };
  return h;
}

}  // namespace q
