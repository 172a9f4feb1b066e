#include "containers.h"

#include "artifacts.h"

namespace q {

Containers::Containers(std::string dataDir) : dataDir_(std::move(dataDir)) {}
Containers::~Containers() = default;
json Containers::Status() const { return {{"runtime", ""}, {"ok", false}}; }
void Containers::pruneImages(const std::vector<std::string>&) {}

}  // namespace q
