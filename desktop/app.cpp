#include "app.h"

#include <cerrno>
#include <thread>

#include "artifacts.h"
#include "avguard.h"
#include "awake.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "buddy.h"
#include "community.h"
#include "containers.h"
#include "engines.h"
#include "gameguard.h"
#include "gateway.h"
#include "gossip.h"
#include "groups.h"
#include "handover.h"
#include "headless.h"
#include "inventory.h"
#include "history.h"
#include "isolation.h"
#include "mesh.h"
#include "nethealth.h"
#include "node.h"
#include "notices.h"
#include "peers.h"
#include "plan.h"
#include "relay.h"
#include "retire.h"
#include "rocm.h"
#include "serve.h"
#include "setup.h"
#include "split.h"
#include "splitkeep.h"
#include "storage.h"
#include "sysinfo.h"
#include "trainer.h"
#include "tray.h"
#include "uninstall.h"
#include "updater.h"
#include "window.h"
#include "wiring.h"
#include "worker.h"

namespace q {

std::string uiPortStr() {
  std::string p = getenvStr("QUORLIN_UI_PORT");
  return p.empty() ? "47321" : p;
}

std::string uiAddr() { return "127.0.0.1:" + uiPortStr(); }

bool isAddrInUse(const Error& e) {
  if (e.code == EADDRINUSE) return true;
  std::string m = lower(e.msg);
  return m.find("address already in use") != std::string::npos ||
         m.find("only one usage of each socket address") != std::string::npos;
}

App::App(std::unique_ptr<Store> s, std::string a, AppOptions o)
    : store(std::move(s)), addr(std::move(a)), opts(o), startAtLogin(setAutostart), openLink(openExternal) {
  account = std::make_unique<Account>(Wiring::account(*this));
  uninstaller = std::make_unique<Uninstaller>(Wiring::uninstall(*this));
  updater = std::make_unique<Updater>(Wiring::updater(*this));
  devLogin.hooks = Wiring::deviceLogin(*this);
  peers = Wiring::peers(*this);
}

// Members would go in reverse declaration order, which frees the gossip, the notices and the
// keep-awake while the planner, the worker or the hub session may still be calling them. The
// hub session and the planner call each other, so both stop before anything is freed; then
// the components that run loops go, newest first, and what they call goes last.
App::~App() {
  sampler_.stop();
  updateTasks.wait();
  if (node) node->Shutdown();
  if (planner) planner->Stop();
  if (av) av->Stop();  // a repair in progress calls the planner, the worker and the split controller
  relay.reset();
  gateway.reset();
  groups.reset();
  servers.reset();
  tasks.reset();
  keeper.reset();
  planner.reset();
  av.reset();
  split.reset();
  storage.reset();
  worker.reset();
  engines.reset();
  node.reset();
}

void App::build() {
  gossip = std::make_unique<Gossip>(Wiring::gossip(*this));
  buddy = std::make_unique<Buddy>(Wiring::buddy(*this));
  notices = std::make_unique<Notices>(Wiring::notices(*this));
  community = std::make_unique<CommunityView>(Wiring::community(*this));
  node = std::make_unique<Node>(Wiring::node(*this), NodeOptions::fromEnv());
  (void)removeAll(joinPath(store->dir(), "pelvane"));
  EnginesOptions eo;
  eo.hooks.installBundle = [this](const Ctx& ctx, const std::string& engine, const std::string& version,
                                  const std::vector<std::string>& backends) {
    return engines->installBundle(ctx, engine, version, backends);
  };
  eo.hooks.writeManifest = [](const std::string& engine, const std::string& folder) {
    return writeManifest(engine, folder);
  };
  eo.hooks.installTrainer = [this](const Ctx& c) { return installTrainer(c, *engines); };
  eo.hooks.rocmUsable = [] { return rocmInfo().ok; };
  engines = std::make_unique<Engines>(store->dir(), std::move(eo));
  worker = std::make_unique<Worker>(Wiring::worker(*this));
  storage = std::make_unique<Storage>(Wiring::storage(*this));
  // The options given, not defaulted: through the default argument GCC 12 at -O3 warns falsely
  // that a std::function in them may be uninitialised (-Wmaybe-uninitialized).
  split = std::make_unique<Split>(Wiring::split(*this), SplitOptions());
  av = std::make_unique<AVGuard>(Wiring::avguard(*this), AVGuardOptions::fromEnv());
  planner = std::make_unique<Planner>(Wiring::planner(*this));
  keeper = std::make_unique<Keeper>(Wiring::keeper(*this));
  tasks = std::make_unique<Containers>(store->dir());
  auto nodeID = [this] { return store->Get().nodeId; };
  servers = std::make_unique<Servers>(*tasks, nodeID, ServersOptions::fromEnv());
  tasks->nodeID = nodeID;
  tasks->files = std::make_unique<JobFiles>([this] { return store->Get().nodeToken; });
  awake = std::make_unique<Awake>();
  tasks->hold = [this](const std::string&) { return awake->Hold(); };
  groups = std::make_unique<Groups>(Wiring::groups(*this));
  setup = std::make_unique<SystemSetup>(Wiring::setup(*this));
  servers->ownedElsewhere = [this](const std::string& name) { return groups->Owns(name); };
  gateway = std::make_unique<Gateway>(Wiring::gateway(*this));
  tasks->gatewayBase = [this] {
    auto u = gateway->URL();
    return u.ok() ? *u : std::string();
  };
  relay = std::make_unique<Relay>(*node, [this] {
    std::string t = groups->RelayTarget();
    return t.empty() ? split->RelayTarget() : t;
  });
  relay->egressAuth = [](const std::string& url, Headers& h) {
    ClientRequest rq;
    rq.url = url;
    setEgressAuth(rq);
    if (rq.headers.has(kEgressHeader)) h.set(kEgressHeader, rq.headers.get(kEgressHeader));
  };
  relay->mesh = std::make_unique<Mesh>(Wiring::mesh(*this, *relay), nodeMeshOptions());
  relay->teServer = [this] { return split->TEServer(); };
  relay->allowGossip = [this](const std::string& id) { return gossip->admits(id); };
  // A test set-up: every member may reach that address, so it is never left open unnoticed.
  if (std::string t = getenvStr("QUORLIN_RELAY_TARGET"); !t.empty())
    logf("relay: QUORLIN_RELAY_TARGET is set: every member may reach {}", maskURL(t));
  else
    relay->allow = [this](const std::string& id) { return isPartner(id); };
}

void App::startTasks() {
  announceTransportHealth();
  std::string dir = store->dir();
  // The process's own work: started now, or again as soon as a thread can be had.
  auto own = [](std::string what, std::function<void()> fn) {
    keepTrying("start-up: " + what, [fn = std::move(fn)] { return go(fn); });
  };
  own("the orphan clean-up", [dir] { stopOwnedOrphans(dir); });
  own("the machine facts", [dir] { (void)detectResources(dir); });
  own("the job clean-up", [this] { tasks->cleanLeftovers(); });
  servers->cleanLeftoversLater();
  keepTrying("the history sampler", [this] { return sampler_.start([this](const Ctx& c) { sampleLoop(Wiring::history(*this), c); }); });
  relay->gossip = [this](const std::string& from, const std::string& msg) { gossip->onMessage(from, msg); };
  relay->offline = [this](const std::string& member) { gossip->offline(member); };
  Ctx life;  // the process's own loops run for its whole life
  own("the gossip loop", [this, life] { gossip->loop(life); });
  own("the partners loop", [this, life] { partnersLoop(peers, life); });
  own("the model cache loop", [this, life] { cacheLoop(Wiring::cache(*this), life, CacheLoopOptions::fromEnv()); });
  own("the retirement loop", [this, life] { retireLoop(Wiring::retire(*this), life, RetireLoopOptions::fromEnv()); });
  reloadAll();
  own("the old copies clean-up", [this] { updater->cleanOldCopies(); });
  own("the update loop", [this, life] { updater->updateLoop(life); });
  own("the companion loop", [this, life] { buddy->run(life); });
  own("the notices loop", [this, life] { notices->loop(life); });
  own("the security-software guard loop", [this, life] { av->loop(life); });
  own("the game-pause loop", [h = Wiring::gameguard(*this), life] { gameLoop(h, life); });
  if (!opts.headless) own("the automatic set-up", [this] { autoSetup(); });
  if (opts.headless) {
    own("the headless loop", [h = Wiring::headless(*this), life] { headlessLoop(h, life); });
  } else if (!opts.background) {
    own("the window", [this] {
      std::this_thread::sleep_for(300ms);
      openWindow();
    });
  }
  own("the health report", [this] { reportHealthy(Wiring::handover(*this)); });
}

// The command line's partial App holds only some components: the absent ones are skipped.
void App::reloadAll() {
  if (node) node->Reload();
  if (planner) planner->Reload();
  if (worker) worker->Reload();
  if (storage) storage->Reload();
  if (split) split->Reload();
  if (groups) groups->Reload();
  Settings s = store->Get();
  if (awake) awake->Set(s.enabled && s.keepAwake && !s.session.empty());
}

}  // namespace q
