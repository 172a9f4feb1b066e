#include "app.h"
#include "gossip.h"
#include "mesh.h"
#include "relay.h"
#include "wiring.h"

namespace q {

// The gossip is built before the relay and its mesh: they are looked up when a round runs.
GossipHooks Wiring::gossip(App& app) {
  GossipHooks h;
  h.store = app.store.get();
  GossipNet& n = h.net;
  n.isPartner = [&app](const std::string& id) { return app.isPartner(id); };
  n.hubSend = [&app](const std::string& to, int kind, const std::string& msg) {
    return app.relay->hubSend(to, app.relay->nextId(), uint8_t(kind), Payload{{}, msg});
  };
  n.hubHeard = [&app] { return app.relay->hubHeard(); };
  n.ranked = [&app](const std::string& id) { app.relay->rankHubGossip(id); };
  n.linkSend = [&app](const std::string& to, int kind, const std::string& msg) {
    return app.relay->mesh->Send(to, app.relay->nextId(), uint8_t(kind), Payload{{}, msg}).has_value();
  };
  n.openPeers = [&app] { return app.relay->mesh->OpenPeers(); };
  n.openedAt = [&app](const std::string& id) { return app.relay->mesh->OpenedAt(id); };
  n.back = [&app](const std::string& id) { app.relay->mesh->Back(id); };
  n.links = [&app] {
    std::map<std::string, gossipLink> out;
    json links = app.relay->mesh->Links();  // items() of a temporary would outlive it
    for (auto& [id, l] : links.items())
      out[id] = {id, jstr(l, "path"), jint(l, "rttMs")};
    return out;
  };
  return h;
}

}  // namespace q
