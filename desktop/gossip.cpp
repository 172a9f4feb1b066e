#include "gossip.h"

namespace q {

Gossip::Gossip(App& app) : app_(app) {}
void Gossip::onMessage(const std::string&, const std::string&) {}
void Gossip::loop(const Ctx&) {}
json Gossip::State() const { return {{"known", 0}}; }
void Gossip::refreshSelf() {}

}  // namespace q
