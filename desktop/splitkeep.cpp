#include "splitkeep.h"

namespace q {

Keeper::Keeper(App& app) : app_(app) {}
Keeper::~Keeper() = default;
json Keeper::Report() const { return json::object(); }
int kpimgEngineTag() { return 8; }

}  // namespace q
