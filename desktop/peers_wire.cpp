#include "app.h"
#include "gossip.h"
#include "mesh.h"
#include "peers.h"
#include "relay.h"
#include "wiring.h"

namespace q {

// The links are looked up when used: the relay and its mesh come later in start-up.
PeersHooks Wiring::peers(App& app) {
  PeersHooks h;
  h.store = app.store.get();
  h.group = &app.groupPartners;
  h.chain = &app.chainPartners;
  GossipPeers& g = h.gossip;
  g.isNeighbor = [&app](const std::string& id) { return app.gossip->isNeighbor(id); };
  g.knock = [&app] { app.gossip->knock(); };
  g.neighbors = [&app] { return app.gossip->Neighbors(); };
  g.knowsMembers = [&app] { return !app.gossip->Known().empty(); };
  g.directory = [&app] { return app.gossip->directory(); };
  h.directory = &app.directory;
  h.keepWarm = [&app](const std::vector<std::string>& partners, const std::vector<std::string>& neighbours) {
    if (app.relay && app.relay->mesh) app.relay->mesh->KeepWarm(partners, neighbours);
  };
  h.links = [&app] { return app.relay && app.relay->mesh ? app.relay->mesh->Links() : json::object(); };
  return h;
}

// The relay's admission test is this one: a refusal it remembers must not outlive the list
// it was read from.
static_assert(RelayOptions{}.refusalLife <= kPartnerMissAge);
bool App::isPartner(const std::string& id) { return q::isPartner(peers, id); }

}  // namespace q
