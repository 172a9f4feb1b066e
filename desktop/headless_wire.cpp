// What headless mode's status line reads of the App, and the partial App the sub-commands
// sign in and out with.
#include "app.h"
#include "engines.h"
#include "handover.h"
#include "headless.h"
#include "node.h"
#include "setup.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

// Only what sign-in needs: the store, a signed-out hub session (registration may mark it
// blocked), the engines, the worker and a storage that is off.
std::unique_ptr<App> Wiring::partialApp(std::unique_ptr<Store> store) {
  auto app = std::make_unique<App>(std::move(store), uiAddr(), AppOptions{.headless = true});
  app->node = std::make_unique<Node>(Wiring::node(*app));
  app->engines = std::make_unique<Engines>(app->store->dir());
  app->worker = std::make_unique<Worker>(Wiring::worker(*app));
  app->storage = std::make_unique<Storage>(Wiring::storage(*app));
  return app;
}

StatusHooks Wiring::status(App& app) {
  App* a = &app;
  StatusHooks h;
  h.hubStatus = [a] { return a->node->Status(); };
  h.stats = [a] { return statsJSON(a->node->GetStats()); };
  h.jobsDone = [a] { return std::pair<int64_t, int64_t>(a->worker->gpuJobs.load(), a->worker->cpuJobs.load()); };
  h.storage = [a] {
    return StatusHooks::Storage{a->storage->Status(), a->storage->used.load(), a->storage->pins.load()};
  };
  return h;
}

HeadlessHooks Wiring::headless(App& app) {
  HeadlessHooks h;
  h.store = app.store.get();
  h.program = app.opts.program;
  h.status = Wiring::status(app);
  return h;
}

CommandHooks Wiring::commands() {
  CommandHooks h;
  h.addr = uiAddr();
  h.localUI = [addr = h.addr](const std::string& method, const std::string& path, const std::string& body,
                              Duration timeout) { return localUI(addr, method, path, body, timeout); };
  h.signIn = [](std::unique_ptr<Store> store, const std::string& mode, const std::string& email,
                const std::string& password) -> Result<Settings> {
    auto app = Wiring::partialApp(std::move(store));
    Status st = app->signInOnly(mode, email, password);
    if (!st.ok()) return st.error();
    return app->store->Get();
  };
  h.useSession = [](std::unique_ptr<Store> store, const std::string& token,
                    const std::string& email) -> Result<Settings> {
    auto app = Wiring::partialApp(std::move(store));
    Status st = app->useSession(token, email);
    if (!st.ok()) return st.error();
    return app->store->Get();
  };
  h.signOut = [](std::unique_ptr<Store> store) {
    App app(std::move(store), uiAddr(), AppOptions{.headless = true});  // no component runs
    return app.signOut();
  };
  h.setupSystem = [](const std::string& user) { return runSetupSystem(user); };
  return h;
}

}  // namespace q
