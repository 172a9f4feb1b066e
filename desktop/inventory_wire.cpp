// The model cache loop's hooks, wired to the App.
#include "app.h"
#include "inventory.h"
#include "plan.h"
#include "wiring.h"

namespace q {

CacheHooks Wiring::cache(App& app) {
  CacheHooks h;
  h.dataDir = app.store->dir();
  h.planGot = [&app] { return app.planner && app.planner->got(); };
  h.items = [&app] { return app.planner->Items(); };
  return h;
}

}  // namespace q
