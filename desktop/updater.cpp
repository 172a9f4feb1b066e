#include "updater.h"

#include <unistd.h>

#include <cstdio>
#include <optional>

#include "app.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/proc.h"
#include "config.h"

namespace q {

Status selfCheck() {
  std::string dir = dataDir();
  Status st = makeDirs(dir, 0700);
  if (!st.ok()) return st;
  std::string path = joinPath(dir, "settings.json");
  if (fileExists(path)) {
    auto data = readFile(path, 16u << 20);
    if (!data.ok()) return Error("settings: " + data.error().msg);
    auto j = parseJSON(*data);
    if (!j.ok()) return Error("settings: " + j.error().msg);
    if (!j->is_object()) return Error("settings: not an object");
  }
  std::string probe = joinPath(dir, ".selfcheck-" + std::to_string(::getpid()));
  st = writeFile(probe, "ok", 0600);
  if (!st.ok()) return st;
  ::unlink(probe.c_str());
  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return l.error();
  std::printf("quorlin %s selfcheck ok\n", kVersion);
  return {};
}

// Without an update record there is nothing to guard.
bool startupGuard(const std::string&) { return false; }
void runWatchdog() {}

void updateLoop(App&, const Ctx& ctx) {
  if (!getenvStr("QUORLIN_NO_UPDATE").empty()) return;
}

Status App::checkUpdate(const Ctx&, bool) { return Error("update checks are not available in this version yet"); }

void cleanOldCopies(App&) {}
void reportHealthy(App&) {}

void App::setRingChannel(const std::optional<std::string>& channel) {
  if (!channel || *channel == ringChannel.get()) return;
  logf("update: the network puts this device on release channel \"{}\"", *channel);
  ringChannel.set(*channel);
}

}  // namespace q
