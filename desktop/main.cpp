// The entry point decides which of seven things this process is: the link helper, the update
// watchdog, a sub-command, a one-shot flag, a hand-over to a running copy, an orderly stop
// after a rollback, or the full node.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "app.h"
#include "base/alloc.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "config.h"
#include "handover.h"
#include "legacy.h"
#include "linkhelper.h"
#include "headless.h"
#include "ui.h"
#include "uninstall.h"
#include "updater.h"
#include "window.h"
#include "wiring.h"

using namespace q;

namespace {

int fullNode(const std::string& self, bool headless, bool background, const std::string& share,
             int64_t storageGB) {
  std::string addr = uiAddr();
  auto l = listenTCP(addr);
  if (!l.ok() && !getenvStr("QUORLIN_UPDATED").empty()) {
    for (int i = 0; i < 200 && !l.ok(); i++) {
      std::this_thread::sleep_for(100ms);
      l = listenTCP(addr);
    }
  }
  if (!l.ok() && isAddrInUse(l.error()) && replaceOlderInstance(addr)) l = listenTCP(addr);
  if (!l.ok()) {
    if (isAddrInUse(l.error()) && handOver(addr)) {
      // Without a window of its own, say why this start ends here; the running node may be
      // headless too, so nothing is promised of it.
      if (headless)
        std::printf("A Quorlin node already runs on %s; this start leaves it running and ends here.\n",
                    addr.c_str());
      return 0;
    }
    logf("can't start: {}", l.error().msg);
    return 1;
  }
  std::string dir = dataDir();
  if (startupGuard(dir)) return 0;
  bool claim = mayClaimDataFolder(dir);
  auto store = openStore();
  if (!store.ok()) {
    logf("can't start: {}", store.error().msg);
    return 1;
  }
  if (claim) claimDataFolder(dir);
  if (headless) setLogToStdout(true);
  openLogFile(joinPath(dir, "quorlin.log"));
  logf("Quorlin desktop {} starting (data {})", kVersion, dir);
  (*store)->logNotes();  // what the store found at opening, now that the log is open
  applyShare(**store, share, storageGB);
  bool fresh = (*store)->fresh();
  if (fresh && !headless && getenvStr("QUORLIN_DATA").empty() && getenvStr("QUORLIN_UI_PORT").empty()) {
    // The entry stays only when the settings record it.
    if (setAutostart(true).ok() && !(*store)->Update([](Settings& s) { s.autostart = true; }, nullptr).ok())
      (void)setAutostart(false);
  }
  // Never freed: the App lives as long as the process, and its threads may still run at exit.
  auto* app = new App(std::move(store.value()), addr, AppOptions{headless, background, self});
  app->build();
  app->startTasks();
  ServerOptions so;
  so.handler = app->handler();
  so.readHeaderTimeout = 10s;
  so.admit = memberOnly();  // other users of the computer are refused before a byte is read
  HttpServer* srv = new HttpServer(std::move(so));
  auto serve = [srv](Listener l) {
    Status st = srv->serve(std::move(l));
    logf("local server stopped: {}", st.ok() ? "closed" : st.error().msg);
  };
  if (headless) {
    app->watchStopSignals();
    serve(std::move(l.value()));
    return 1;
  }
  auto listener = std::make_shared<Listener>(std::move(l.value()));
  keepTrying("local server", [serve, listener] {
    return go([serve, listener] {
      serve(std::move(*listener));
      std::fflush(nullptr);
      ::_exit(1);
    });
  });
  app->runTray();
}

}  // namespace

int main(int argc, char** argv) {
  setHeapPolicy();
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // The link helper starts nothing of the node's: it only runs the WebRTC library for it.
  if (!args.empty() && args[0] == "link-helper") return runLinkHelper(args);
  std::string self = argc > 0 && argv[0][0] ? argv[0] : "quorlin";
  setProcessArgs(args);
  if (!args.empty() && args[0] == "update-watchdog") {
    runWatchdog();
    return 0;
  }
  if (auto code = runCommand(args, self, Wiring::commands())) return *code;

  FlagSet fs("quorlin");
  bool* background = fs.Bool("background", false, "start without opening the window");
  bool* headless = fs.Bool("headless", false, "run without a window and log to the terminal (servers)");
  std::string* share =
      fs.String("share", "", "with --headless: resources to share, e.g. bandwidth,cpu,gpu,storage,split or all");
  int64_t* storageGB = fs.Int("storage-gb", 0, "disk space to offer for storage, in GB");
  bool* version = fs.Bool("version", false, "print the version");
  bool* selfcheck = fs.Bool("selfcheck", false, "check this program can run here and exit (the updater uses it)");
  std::string help = commandsHelp(self) + "\n" + fs.usage();
  if (!args.empty() && args[0] == "help") {
    std::cout << help;
    return 0;
  }
  switch (fs.parse(args)) {
    case FlagSet::Outcome::help:
      std::cerr << help;
      return 0;
    case FlagSet::Outcome::error:
      std::cerr << fs.error() << "\n" << fs.usage();
      return 2;
    case FlagSet::Outcome::ok:
      break;
  }
  // A sub-command after the flags would otherwise start a node in its place.
  if (!fs.args().empty()) {
    std::cerr << "unexpected argument: " << logSafe(fs.args()[0]) << "\n" << help;
    return 2;
  }
  if (*version) {
    std::printf("quorlin %s\n", kVersion);
    return 0;
  }
  if (*selfcheck) {
    Status st = selfCheck();
    if (!st.ok()) {
      std::fprintf(stderr, "selfcheck failed: %s\n", st.error().msg.c_str());
      return 1;
    }
    return 0;
  }
  // Before anything starts, so that a mistyped resource never turns sharing off.
  if (Status st = checkShare(*share); !st.ok()) {
    std::cerr << "quorlin: " << st.error().msg << "\n";
    return 2;
  }
  return fullNode(self, *headless, *background, *share, *storageGB);
}
