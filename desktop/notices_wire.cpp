/*
 * Gives the notices the app's store and a hook that drops events while no buddy exists.
 */
#include "app.h"
#include "buddy.h"
#include "notices.h"
#include "wiring.h"

namespace q {

NoticesHooks Wiring::notices(App& app) {
  NoticesHooks h;
  h.store = app.store.get();
  h.tell = [&app](const std::string& kind, const std::string& text) {
    if (app.buddy) app.buddy->emit(kind, text);
  };
  return h;
}

}  // namespace q
