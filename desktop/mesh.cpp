#include "mesh.h"

#include "relay.h"

namespace q {

// No link is ever opened in this build yet: every message takes the hub.
Mesh::Mesh(App& app, Relay& relay) : app_(app), relay_(relay) {}
json Mesh::Stats() const { return {{"links", json::array()}, {"live", 0}}; }
std::optional<std::string> Mesh::Send(const std::string&, uint32_t, uint8_t, const Payload&) { return std::nullopt; }
bool Mesh::offerSignal(const std::string&, std::string) { return false; }
json Mesh::Links() const { return json::object(); }
void Mesh::KeepWarm(const std::vector<std::string>&) {}

}  // namespace q
