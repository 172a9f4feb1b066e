/*
 * Builds the mesh's callbacks: each lambda forwards to the app's store and peers, to the relay or
 * to the service's HTTP client. The lambdas hold references to app and relay, so both must outlive
 * the returned hooks. The store and the environment are read when a hook runs, not when the hooks
 * are built.
 */
#include <fmt/format.h>

#include "app.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "config.h"
#include "linkhelper.h"
#include "mesh.h"
#include "nethealth.h"
#include "peers.h"
#include "relay.h"
#include "wiring.h"

namespace q {

MeshHooks Wiring::mesh(App& app, Relay& relay) {
  MeshHooks h;
  h.selfId = [&app] { return app.store->Get().nodeId; };
  // Any non-empty value of the variable allows each id without asking allowedPeer.
  h.allowed = [&app](const std::string& id) {
    return !getenvStr("QUORLIN_RELAY_TARGET").empty() || allowedPeer(app.peers, id);
  };
  h.partner = [&app](const std::string& id) { return app.isPartner(id); };
  h.signal = [&relay](const std::string& to, const std::string& bytes) {
    return relay.hubSend(to, 0, kRelaySignal, Payload{{}, bytes});
  };
  h.deliver = [&relay](const std::string& from, std::string_view chunk) { relay.deliverPayload(from, chunk); };
  h.lostWithHelper = [&relay](const std::string& member) { relay.linkLost(member); };
  h.fetchIce = [&app]() -> Result<std::vector<IceServer>> {
    // Read on each call, so a replaced token is used from the next fetch on.
    std::string token = app.store->Get().nodeToken;
    ClientRequest rq;
    rq.method = "GET";
    rq.url = apiBase() + "/v1/node/ice";
    rq.headers.set("Authorization", "Bearer " + token);
    rq.headers.set("User-Agent", kUserAgent);
    rq.timeout = 15s;
    rq.maxBody = 1u << 20;
    auto res = serviceHTTP().Do(rq);
    if (!res) return res.error();
    if (res->status != 200) return Error(fmt::format("ice: status {}", res->status));
    return parseIceList(res->body);
  };
  h.interfaces = listInterfaces;
  h.stack = nodeStack;
  return h;
}

}  // namespace q
