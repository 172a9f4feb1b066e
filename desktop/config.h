#pragma once
// The member's settings: one JSON file in the data folder, one in-memory copy, changed
// only through Update with an edit function.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace q {

// This build's version (a build setting, desktop/version.cpp).
extern const char* const kVersion;
// The node the tests build (quorlin_test), which reads settings of theirs a release never does.
extern const bool kTestBuild;
inline constexpr const char* kUserAgent = "QuorlinDesktop/0.6.43";

struct Settings {
  std::string email;
  std::string session;
  std::string nodeId;
  std::string nodeToken;
  std::string gossipKey;
  bool enabled = true;
  bool autostart = false;
  bool gpu = false;
  bool cpu = false;
  bool storage = false;
  int64_t storageGB = 20;
  bool idleOnly = false;
  bool noGamePause = false;
  bool split = false;
  bool keepAwake = false;
  bool noAutoUpdate = false;
  bool earlyUpdates = false;
  bool setupAsked = false;
  int64_t consent = 0;
  std::string consentAt;
  std::vector<std::string> dismissedNotices;
  std::vector<std::string> saidNotices;

  bool consented() const { return consent > 0; }
};

// The file's layout: keys in their fixed order, optional ones only when set.
ojson settingsToJSON(const Settings& s);
// Decodes over the defaults; a value of the wrong type leaves that field's default.
void settingsFromJSON(const json& j, Settings& s);

// The kind of the error Update returns when the file could not be written.
inline constexpr const char* kSettingsError = "settings";

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Settings Get() const;
  // The settings as last saved, shared: readers on a hot path take no copy and hold no lock
  // while they read.
  std::shared_ptr<const Settings> Snapshot() const;
  // Runs edit on the settings and writes the file whole. A change that cannot be written is
  // undone, so the node runs with what the file holds: the error ("couldn't save settings:
  // no space left on device") is logged and returned, and *after (when given) gets the
  // settings as they now stand.
  [[nodiscard]] Status Update(const std::function<void(Settings&)>& edit, Settings* after);
  // The same for changes the node makes of itself, where nobody waits for an answer: the
  // settings as they now stand.
  Settings Update(const std::function<void(Settings&)>& edit);
  bool fresh() const { return fresh_; }
  // Lines about the file found at opening (one kept aside as unusable), logged once the log
  // is open; the store logs what is left when it goes.
  void logNotes();
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // For tests and the command line: a store over a given folder.
  static Result<std::unique_ptr<Store>> open(const std::string& dir);

 private:
  Store() = default;
  bool fresh_ = false;
  void publish();
  Status load();

  std::vector<std::string> notes_;  // only before the store is shared

  mutable std::mutex mu_;  // held by writers through the edit and the save
  std::string dir_;
  std::string path_;
  Settings s_;
  mutable std::mutex snapMu_;  // only while the shared copy is taken or replaced
  std::shared_ptr<const Settings> snap_;
};

std::string dataDir();
Result<std::unique_ptr<Store>> openStore();
std::string apiBase();
inline constexpr const char* kDefaultAPI = "https://api.quorlin.net";

// QUORLIN_UI_PORT when set, else "47321"; uiAddr is "127.0.0.1:" and that port.
std::string uiPortStr();
std::string uiAddr();

}  // namespace q
