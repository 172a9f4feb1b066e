// The retire loop's hooks, wired to the App.
#include "app.h"
#include "engines.h"
#include "plan.h"
#include "retire.h"
#include "split.h"
#include "wiring.h"

namespace q {

// The hooks hold the App by reference, so it must outlive them. Only planGot checks that a planner
// exists; items and splitItem may be called only after it returned true.
RetireHooks Wiring::retire(App& app) {
  RetireHooks h;
  h.dataDir = app.store->dir();
  h.planGot = [&app] { return app.planner && app.planner->got(); };
  h.items = [&app] { return app.planner->Items(); };
  h.splitItem = [&app] { return app.planner->SplitItem(); };
  h.chainEnginesRun = [&app] { return app.split && !app.split->enginePIDs().empty(); };
  h.engines = app.engines.get();
  return h;
}

}  // namespace q
