#include "app.h"
#include "buddy.h"
#include "node.h"
#include "notices.h"
#include "plan.h"
#include "relay.h"
#include "split.h"
#include "wiring.h"
#include "worker.h"

namespace q {

// The pushes may arrive before a later component is built: each one is looked up when used.
NodeHooks Wiring::node(App& app) {
  NodeHooks h;
  h.store = app.store.get();
  h.registerNode = [&app] { return app.registerNode(); };
  h.jobWaiting = [&app] {
    if (app.worker) app.worker->Wake();
  };
  h.replan = [&app] {
    if (app.planner) app.planner->Kick();
  };
  h.updateAnnounced = [&app] { app.updateNow.notify(); };
  h.noticeWaiting = [&app] {
    if (app.notices) app.notices->kick.notify();
  };
  h.companionEvent = [&app](const std::string& kind, const std::string& body) {
    if (app.buddy) app.buddy->emit(kind, body);
  };
  h.restartStage = [&app] {
    if (app.split) app.split->Reload();
  };
  h.relayFrame = [&app](std::string_view frame) {
    if (app.relay) app.relay->deliver(frame);
  };
  return h;
}

}  // namespace q
