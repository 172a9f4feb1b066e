// The storage component's hooks, wired to the App.
#include "app.h"
#include "storage.h"
#include "wiring.h"

namespace q {

StorageHooks Wiring::storage(App& app) {
  StorageHooks h;
  h.settings = [&app] { return app.store->Get(); };
  h.dataDir = app.store->dir();
  h.engines = app.engines.get();
  return h;
}

}  // namespace q
