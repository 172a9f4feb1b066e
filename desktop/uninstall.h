#pragma once
// The uninstaller: what it removes (only the node's own paths), and the removal itself.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/task.h"
#include "legacy.h"

namespace q {

class Containers;
class Router;

struct uninstallPlan {
  std::vector<std::string> trash;    // bundles for the trash (not on this platform)
  std::vector<std::string> remove;   // files, links and folders with their content
  std::vector<std::string> dirs;     // folders removed only when empty, in order
  std::vector<std::string> eject;    // mounted disk images (not on this platform)
  bool runKey = false;               // a registry start entry (not on this platform)
  std::vector<std::string> skipped;  // candidates that are not the node's own: only logged
};

uninstallPlan buildUninstallPlan(bool deleteData, const installPaths& p);
// The copies the updater leaves beside an executable: path.old* (sorted), path.new, path.prev.
std::vector<std::string> leftovers(const std::string& path);

inline constexpr size_t kUninstallBodyMax = 1024;
// The node's containers and networks; with data deletion also its volumes and images.
void removeContainers(Containers& c, const std::string& nodeId, bool deleteData);

// What the uninstaller needs of the rest of the node.
struct UninstallHooks {
  std::string dataDir;
  std::function<std::string()> nodeId;
  // The container runtime; null while the node has none.
  std::function<Containers*()> containers;
  std::function<void()> endKeepAwake;
  std::function<void()> retireCompanion;
  // Every child activity stopped, as for a quit.
  std::function<void()> stopChildren;
  std::function<Status(bool)> startAtLogin;
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void()> openWindow;
};

class Uninstaller {
 public:
  explicit Uninstaller(UninstallHooks h);
  Uninstaller(const Uninstaller&) = delete;
  Uninstaller& operator=(const Uninstaller&) = delete;

  // Removes the node from this computer and ends the process; returns when one runs already
  // or when something could not be removed (then the install state tells what).
  void uninstall(bool deleteData);
  // The tray's uninstall: the window opens and asks.
  void ask();
  // The install object of the state document; reading it clears the uninstall request.
  json installState();
  void installRoutes(Router& m);
  // POST /api/uninstall: answers at once, uninstalls 1.5 s later.
  void apiUninstall(ServerRequest& r, ResponseWriter& w);

 private:
  UninstallHooks h_;
  std::atomic<bool> uninstalling_{false}, ask_{false};
  AtomicText error_;
  DropLog drops_;
};

// The file in a data folder that says the node made it: only such a folder is ever removed
// with its content.
inline constexpr const char* kDataMarker = ".quorlin-data";
// Before the store opens the folder: whether it is the node's own to mark (absent, empty, or
// the default place); a folder that someone else filled is never marked.
bool mayClaimDataFolder(const std::string& dir);
void claimDataFolder(const std::string& dir);

// Platform layer.
// Ends this user's processes that run on the window profile (its exact --user-data-dir=).
void closeAppWindows(const std::string& profile);
// Removes one path of the plan, by its own name, never through a link: a file or link is
// unlinked; a folder goes with its content only when it holds the data marker and is not
// "/", a mount point, the home folder or one above it. A missing path is no error.
Status removeOwned(const std::string& path, const std::string& home);
// Removes a folder when it is empty; a missing or non-empty folder is no error.
Status removeEmptyDir(const std::string& path);

}  // namespace q
