#pragma once
// How App wires each component: one function per component, building its hooks from the
// App that owns it. Only app.cpp and the *_wire.cpp files include this header (and app.h);
// a component knows nothing above its own hooks.
#include <memory>

#include "base/json.h"

namespace q {

class App;
class Store;
class Planner;
class Router;
class Ctx;
struct Settings;
struct BeatReport;
struct SplitHooks;
struct KeeperHooks;
struct AccountHooks;
struct UninstallHooks;
struct UpdaterHooks;
struct AVGuardHooks;
struct BuddyHooks;
struct GameHooks;
struct NoticesHooks;
struct TrayHooks;

// work
struct WorkerHooks;
struct PlannerHooks;
struct StorageHooks;
struct CacheHooks;
struct RetireHooks;
struct SampleHooks;
struct GroupsHooks;
struct GatewayHooks;
struct SetupHooks;

// network
class Relay;
struct NodeHooks;
struct GossipHooks;
struct PeersHooks;
struct MeshHooks;
struct DeviceLoginHooks;
struct HandoverHooks;

struct Wiring {
  // --- split and its stages (split_wire.cpp, splitkeep_wire.cpp, ...) ---
  static SplitHooks split(App& app);
  static KeeperHooks keeper(App& app);

  // --- work: worker, planner, storage, history, groups, gateway, inventory, retire, set-up ---
  static WorkerHooks worker(App& app);
  static PlannerHooks planner(App& app);
  static StorageHooks storage(App& app);
  static CacheHooks cache(App& app);
  static RetireHooks retire(App& app);
  static SampleHooks history(App& app);
  static GroupsHooks groups(App& app);
  static GatewayHooks gateway(App& app);
  static SetupHooks setup(App& app);
  // The heartbeat's body: what every component reports (heartbeat_wire.cpp).
  static BeatReport beat(App& app, Planner& planner, const Ctx& ctx);

  // --- guards and the desktop: avguard, gameguard, buddy, notices, tray, notify, window ---
  static AVGuardHooks avguard(App& app);
  static GameHooks gameguard(App& app);
  static BuddyHooks buddy(App& app);
  static NoticesHooks notices(App& app);
  static TrayHooks tray(App& app);

  // --- network: node, gossip, mesh, peers, hand-over, legacy, device login ---
  static NodeHooks node(App& app);
  static GossipHooks gossip(App& app);
  static PeersHooks peers(App& app);
  static MeshHooks mesh(App& app, Relay& relay);
  static DeviceLoginHooks deviceLogin(App& app);
  static HandoverHooks handover(App& app);

  // --- the UI: ui, headless, community ---
  static struct UiHooks ui(App& app);
  static struct StateHooks state(App& app);
  static struct StatusHooks status(App& app);
  static struct HeadlessHooks headless(App& app);
  static struct CommunityHooks community(App& app);
  static struct CommandHooks commands();  // the sub-commands, which run without an App
  // The routes of the local API but the state document, and the state's split object.
  static void routes(App& app, Router& m);
  static json splitDoc(App& app, const Settings& s);
  // Only what the command line's sign-in needs: store, hub session, engines, worker, storage.
  static std::unique_ptr<App> partialApp(std::unique_ptr<Store> store);

  // --- member actions and the life-cycle: account, updater, uninstall ---
  static AccountHooks account(App& app);
  static UninstallHooks uninstall(App& app);
  static UpdaterHooks updater(App& app);
};

}  // namespace q
