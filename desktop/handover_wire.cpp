/*
 * Copies the data directory and UI address once, but asks the node for its status at each call.
 */
#include "app.h"
#include "handover.h"
#include "node.h"
#include "wiring.h"

namespace q {

HandoverHooks Wiring::handover(App& app) {
  HandoverHooks h;
  h.dataDir = app.store->dir();
  h.uiAddr = app.addr;
  h.hubStatus = [&app] { return app.node ? app.node->Status() : std::string(); };
  return h;
}

}  // namespace q
