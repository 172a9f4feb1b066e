/*
 * Binds the keeper to the app by reference, looking up planner and engine store at each call.
 */
#include "app.h"
#include "plan.h"
#include "splitkeep.h"
#include "wiring.h"

namespace q {

KeeperHooks Wiring::keeper(App& app) {
  KeeperHooks h;
  h.items = [&app] { return app.planner ? app.planner->Items() : std::vector<PlanItem>{}; };
  h.engines = [&app] { return app.engines.get(); };
  h.dataDir = app.store->dir();
  return h;
}

}  // namespace q
