// The container groups' hooks, wired to the App.
#include "app.h"
#include "awake.h"
#include "containers.h"
#include "gateway.h"
#include "groups.h"
#include "plan.h"
#include "split.h"
#include "wiring.h"

namespace q {

// The lambdas hold a reference to the App and look up its members when they run, so the App must
// outlive the hooks. The container runtime is the exception: its pointer is taken once, here.
GroupsHooks Wiring::groups(App& app) {
  GroupsHooks h;
  h.settings = [&app] { return app.store->Get(); };
  // While the App has no planner, this reports no group item.
  h.groupItem = [&app] { return app.planner ? app.planner->GroupItem() : std::nullopt; };
  h.containers = app.tasks.get();
  h.setPartners = [&app](std::function<Result<splitPeers>()> f) { app.groupPartners.set(std::move(f)); };
  h.holdAwake = [&app] { return app.awake ? app.awake->Hold() : std::function<void()>(); };
  h.gatewayURL = [&app] { return app.gateway->URL(); };
  h.gatewayToken = [&app] { return app.gateway->Token(); };
  h.lendFiles = [&app](const std::string& job, const jobArtifacts& files) { return app.gateway->AddJob(job, files); };
  return h;
}

}  // namespace q
