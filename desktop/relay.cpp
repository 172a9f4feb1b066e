#include "relay.h"

#include "base/json.h"
#include "mesh.h"

namespace q {

Relay::Relay(Node& node, std::function<std::string()> target) : node_(node), target_(std::move(target)) {}
Relay::~Relay() = default;

void Relay::ServeHTTP(ServerRequest&, ResponseWriter& w) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(503);
  w.write("{\"error\":\"the member relay is not available\"}\n");
}

void Relay::onHubFrame(const std::string&) {}

}  // namespace q
