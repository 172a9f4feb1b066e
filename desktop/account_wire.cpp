/*
 * Gives the account component its links to the rest of the process and forwards the App's account
 * calls to it. The App's constructor makes these hooks before build() has created most components,
 * so each hook holds a reference to the App and looks a component up when it is called. No hook
 * may therefore be called once the App is gone.
 */
#include "account.h"

#include "app.h"
#include "awake.h"
#include "node.h"
#include "notices.h"
#include "plan.h"
#include "split.h"
#include "storage.h"
#include "wiring.h"
#include "worker.h"

namespace q {

AccountHooks Wiring::account(App& app) {
  AccountHooks h;
  // Read at once, unlike the hooks below, so the store must already be set; the App still owns it.
  h.store = app.store.get();
  h.reloadAll = [&app] { app.reloadAll(); };
  h.blocked = [&app] {
    if (app.node) app.node->setStatus("blocked");
  };
  // An unknown name, or one whose component is absent, matches no branch and does nothing.
  h.reload = [&app](const std::string& part) {
    if (part == "node" && app.node) app.node->Reload();
    else if (part == "planner" && app.planner) app.planner->Reload();
    else if (part == "worker" && app.worker) app.worker->Reload();
    else if (part == "storage" && app.storage) app.storage->Reload();
    else if (part == "split" && app.split) app.split->Reload();
  };
  h.keepAwake = [&app](bool on) {
    if (app.awake) app.awake->Set(on);
  };
  h.checkUpdateSoon = [&app] { app.updateNow.notify(); };
  h.startAtLogin = [&app](bool on) { return app.startAtLogin(on); };
  h.openLink = [&app](const std::string& url) { return app.openLink(url); };
  h.noticeLink = [&app](const std::string& link) { return app.notices && app.notices->HasLink(link); };
  return h;
}

Status App::signIn(const std::string& mode, const std::string& email, const std::string& password,
                   const std::string& ref) {
  return account->signIn(mode, email, password, ref);
}
Status App::signInOnly(const std::string& mode, const std::string& email, const std::string& password,
                       const std::string& ref) {
  return account->signInOnly(mode, email, password, ref);
}
Status App::useSession(const std::string& token, const std::string& email) {
  return account->useSession(token, email);
}
Status App::registerNode() { return account->registerNode(); }
Result<bool> App::signOut() { return account->signOut(); }

}  // namespace q
