#include "serve.h"

namespace q {

Servers::Servers(Containers& c, std::function<std::string()> nodeID) : c_(c), nodeID_(std::move(nodeID)) {}
void Servers::StopAll() {}
void Servers::keepOnly(const std::vector<std::string>&) {}

}  // namespace q
