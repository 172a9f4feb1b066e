#pragma once
// The one App that owns every component for the life of the process. Components never see
// it: each takes its own hooks, which only the wiring (Wiring, *_wire.cpp) builds from it.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/router.h"
#include "base/task.h"
#include "account.h"
#include "config.h"
#include "devicelogin.h"
#include "peers.h"
#include "updater.h"
#include "window.h"

namespace q {

class App;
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
class CommunityView;
class Notices;
class Awake;
class Router;
class Tray;
class Uninstaller;
struct SystemSetup;

// Why sharing is paused for a game or heavy workload; empty when not paused.
struct GamePause {
  AtomicText reason;
};

struct AppOptions {
  bool headless = false;
  bool background = false;
  std::string program = "quorlin";  // as the member ran it (argv[0]), for the hints the node prints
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

  // Account (sign-in, registration). signInOnly does not reload the components (the command
  // line's partial App); signOut says whether a session was removed.
  Status signIn(const std::string& mode, const std::string& email, const std::string& password,
                const std::string& ref);
  Status signInOnly(const std::string& mode, const std::string& email, const std::string& password,
                    const std::string& ref = {});
  Status useSession(const std::string& token, const std::string& email);
  Status registerNode();
  Result<bool> signOut();

  // The local UI's routes and request guard.
  Handler handler();

  void openWindow();
  // The window with a second start's launch tokens (POST /api/show).
  void openWindowWith(const std::map<std::string, std::string>& tokens);
  // The window at a page fragment such as "#community".
  void openWindowAt(const std::string& fragment);
  void openWindowHash(const std::map<std::string, std::string>& tokens, const std::string& fragment);
  // Window mode's main flow: the tray (where the desktop has one) until the node quits.
  [[noreturn]] void runTray();
  // Ends the node from the tray or a stop signal: keep-awake off, children stopped, exit 0.
  [[noreturn]] void quit(const std::string& why);
  // SIGTERM and SIGINT quit the node, in window and headless mode alike.
  void watchStopSignals();
  // The container-runtime set-up the member asked for; an error when it cannot start.
  Status startSystemSetup();
  json setupState();
  std::pair<bool, std::string> systemSetupNeeded();
  void waitForRuntime();
  void autoSetup();
  // The install object of the state document; reading it clears the uninstall request.
  json installState();
  void installRoutes(Router& m);
  // Every child activity stopped: nothing this node started may outlive it.
  void stopChildren();
  void desktopNotify(const std::string& title, const std::string& body);
  bool isPartner(const std::string& nodeId);

  // Members in declaration order, which is the order they go in: tests of the whole App
  // reach the public ones, the wiring alone the rest.
  GamePause game;
  DeviceLogin devLogin;
  std::unique_ptr<Store> store;
 private:
  std::unique_ptr<Node> node;
 public:
  std::unique_ptr<Engines> engines;
  std::unique_ptr<Worker> worker;
 private:
  std::unique_ptr<Storage> storage;
  std::atomic<History*> hist{nullptr};
  std::unique_ptr<Relay> relay;
 public:
  std::unique_ptr<Split> split;
 private:
  std::unique_ptr<AVGuard> av;
 public:
  std::unique_ptr<Planner> planner;
 private:
  std::unique_ptr<Keeper> keeper;
  std::unique_ptr<Containers> tasks;
  std::unique_ptr<Servers> servers;
  std::unique_ptr<Groups> groups;
  std::unique_ptr<Gateway> gateway;
  std::unique_ptr<SystemSetup> setup;
  DirectoryCache directory;
  // The container group's and the split chain's partners.
  peerSet groupPartners, chainPartners;
  PeersHooks peers;  // the partner tests over the lists above
  std::unique_ptr<Gossip> gossip;
 public:
  std::unique_ptr<Buddy> buddy;
  std::unique_ptr<Notices> notices;
 private:
  std::unique_ptr<Awake> awake;
  std::unique_ptr<Updater> updater;
  TaskGroup updateTasks;                  // attempts the UI started; the App outlives them
 public:
  Wake updateNow;
 private:
  std::string addr;
  AppOptions opts;
 public:
  std::unique_ptr<Account> account;
 private:
  std::atomic<bool> idleNow{false};
 public:
  // The platform's start-at-login entry and link opener; tests record them instead.
  std::function<Status(bool)> startAtLogin;
  std::function<Status(const std::string&)> openLink;  // userIdle as the sampling task last read it
 private:
  std::unique_ptr<Uninstaller> uninstaller;
  std::unique_ptr<Tray> tray;
 public:
  std::unique_ptr<CommunityView> community;

 private:
  friend struct Wiring;
  std::unique_ptr<History> histOwner_;
  Loop sampler_;
};

bool isAddrInUse(const Error& e);

// The account routes as the UI's route table calls them.
void apiMe(App& app, ServerRequest& req, ResponseWriter& w);
void apiReferrals(App& app, ServerRequest& req, ResponseWriter& w);
void apiReferrer(App& app, ServerRequest& req, ResponseWriter& w);
void apiAuth(App& app, ServerRequest& req, ResponseWriter& w);
void apiConsent(App& app, ServerRequest& req, ResponseWriter& w);
void apiSettings(App& app, ServerRequest& req, ResponseWriter& w);
void apiQuality(App& app, ServerRequest& req, ResponseWriter& w);
void apiOpen(App& app, ServerRequest& req, ResponseWriter& w);

}  // namespace q
