#pragma once
// The one App that owns every component for the life of the process. Components reach
// each other through it and through the function values wired at start-up.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "config.h"
#include "devicelogin.h"
#include "ui.h"

namespace q {

class Node;
class Engines;
class Worker;
class Storage;
class History;
class Relay;
class Split;
class AVGuard;
class Planner;
class Keeper;
class Containers;
class Servers;
class Groups;
class Gateway;
class Gossip;
class Buddy;
class Notices;
class Awake;

// Why sharing is paused for a game or heavy workload; empty when not paused.
struct GamePause {
  AtomicText reason;
};

// The container-runtime set-up state shown by the UI.
struct SystemSetup {
  std::mutex mu;
  bool running = false;
  bool done = false;
  std::string err;
  std::vector<std::string> lines;
};

// The cached network directory for the network view.
struct DirectoryCache {
  std::mutex mu;
  int64_t fetchedAt = 0;
  std::string body;
};

struct AppOptions {
  bool headless = false;
  bool background = false;
};

class App {
 public:
  App(std::unique_ptr<Store> store, std::string addr, AppOptions o);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the components in start-up order and wires them.
  void build();
  // Starts the background tasks of start-up (before and after the first reloadAll).
  void startTasks();
  void reloadAll();

  // Account (sign-in, registration).
  Status signIn(const std::string& mode, const std::string& email, const std::string& password,
                const std::string& ref);
  Status useSession(const std::string& token, const std::string& email);
  Status registerNode();
  void signOut();

  // The local UI's routes and request guard.
  Handler handler();

  // Update status (the updater writes them).
  void setRingChannel(const std::optional<std::string>& channel);
  void openWindow();
  // The window with a second start's launch tokens (POST /api/show).
  void openWindowWith(const std::map<std::string, std::string>& tokens);
  // The container-runtime set-up the member asked for; an error when it cannot start.
  Status startSystemSetup();
  // One update attempt; force installs even with automatic updates off.
  Status checkUpdate(const Ctx& ctx, bool force);
  void desktopNotify(const std::string& title, const std::string& body);
  bool isPartner(const std::string& nodeId);

  GamePause game;
  DeviceLogin devLogin;
  std::unique_ptr<Store> store;
  std::unique_ptr<Node> node;
  std::unique_ptr<Engines> engines;
  std::unique_ptr<Worker> worker;
  std::unique_ptr<Storage> storage;
  std::atomic<History*> hist{nullptr};
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Split> split;
  std::unique_ptr<AVGuard> av;
  std::unique_ptr<Planner> planner;
  std::unique_ptr<Keeper> keeper;
  std::unique_ptr<Containers> tasks;
  std::unique_ptr<Servers> servers;
  std::unique_ptr<Groups> groups;
  std::unique_ptr<Gateway> gateway;
  SystemSetup setup;
  DirectoryCache directory;
  std::unique_ptr<Gossip> gossip;
  std::unique_ptr<Buddy> buddy;
  std::unique_ptr<Notices> notices;
  std::unique_ptr<Awake> awake;
  AtomicText updateAvail, updateState, updateStep, updateSeen;
  std::atomic<int64_t> updateAt{0};
  Wake updateNow;
  std::string addr;
  AppOptions opts;
  AtomicText ringChannel;
  shortCache meCache{kMeCacheLife};  // the account reply of GET /api/me

 private:
  std::unique_ptr<History> histOwner_;
  friend void sampleLoop(App&);
};

// "127.0.0.1:" + QUORLIN_UI_PORT, or the default port.
std::string uiAddr();
bool isAddrInUse(const Error& e);
// The environment's launch tokens (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID) that are set.
std::map<std::string, std::string> launchTokens();

}  // namespace q
