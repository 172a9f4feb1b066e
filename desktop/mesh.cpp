#include "mesh.h"

namespace q {

Mesh::Mesh(App& app, Relay& relay) : app_(app), relay_(relay) {}
json Mesh::Stats() const { return {{"links", json::array()}, {"live", 0}}; }

}  // namespace q
