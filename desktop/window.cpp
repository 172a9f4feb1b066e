#include "window.h"

#include <cstdlib>
#include <map>

#include "app.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

std::map<std::string, std::string> launchTokens() {
  std::map<std::string, std::string> m;
  for (const char* k : kLaunchTokenNames) {
    if (const char* v = std::getenv(k)) m[k] = v;
  }
  return m;
}

void App::openWindow() {}

void App::openWindowWith(const std::map<std::string, std::string>&) { openWindow(); }

Status setAutostart(bool) { return Error("start-at-login is not available"); }

Status openExternal(const std::string& link) {
  // The browser gets web links only; "mailto:" goes to the mail program.
  if (!(startsWith(link, "https://") || startsWith(link, "http://") || startsWith(lower(link), "mailto:")))
    return Error("refusing to open " + link);
  auto c = Child::start(ChildOptions{.argv = {"xdg-open", link}, .ownGroup = false});
  if (!c.ok()) return c.error();
  go([c = std::shared_ptr<Child>(std::move(c.value()))] { c->wait(60s); });
  return {};
}

}  // namespace q
