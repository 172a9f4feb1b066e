#pragma once
// The tray icon and its menu: the member's status, pause and resume, the companion,
// uninstall and quit. The menu is a pure function of the node's state, refreshed every 3 s.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/task.h"

namespace q {

class Store;

inline constexpr const char* kTrayOpen = "Open Quorlin";
inline constexpr const char* kTrayOpenTip = "Show the Quorlin window";
inline constexpr const char* kTrayPause = "Pause sharing";
inline constexpr const char* kTrayResume = "Resume sharing";
inline constexpr const char* kTrayPauseTip = "Stop sharing until you resume";
inline constexpr const char* kTrayCompanion = "Show Tumo";
inline constexpr const char* kTrayCompanionTip = "Tumo, your desktop buddy";
inline constexpr const char* kTrayUninstall = "Uninstall Quorlin…";
inline constexpr const char* kTrayUninstallTip = "Remove Quorlin from this computer";
inline constexpr const char* kTrayQuit = "Quit Quorlin";
inline constexpr const char* kTrayQuitTip = "Stop sharing and close Quorlin";

// What the menu shows is read from these.
struct TrayState {
  bool signedIn = false;
  bool enabled = false;
  std::string hubStatus;
  bool companionShowing = false;
};

struct TrayView {
  std::string status;  // the status item's title and the icon's tooltip
  std::string pause;   // "Pause sharing" or "Resume sharing"
  bool companion = false;
  bool operator==(const TrayView&) const = default;
};

TrayView trayView(const TrayState& s);

enum class TrayAction { open, pause, companion, uninstall, quit };

// The desktop's tray: shows a view, reports clicks from its own thread.
class TrayUI {
 public:
  virtual ~TrayUI() = default;
  virtual void show(const TrayView& v) = 0;
  virtual void close() = 0;
};
// The platform's tray with the icon file (may be ""), or nullptr (with the reason) when this
// session has none: no display, no session bus, or no tray library.
std::unique_ptr<TrayUI> startTrayUI(std::function<void(TrayAction)> onClick, const std::string& icon,
                                    std::string& whyNot);

// What the menu reads and what its items do.
struct TrayHooks {
  Store* store = nullptr;
  std::function<std::string()> hubStatus;
  // Unset where the node has no companion.
  std::function<bool()> companionShowing;
  std::function<void()> toggleCompanion;
  std::function<void()> openWindow, reloadAll, uninstall;
  std::function<void(const std::string& why)> quit;
  // A desktop notification: an item's change that could not be made.
  std::function<void(const std::string& text)> tell;
};

// The tray's event task: clicks and the 3 s refresh, one event at a time.
class Tray {
 public:
  explicit Tray(TrayHooks h);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // False when this session has no tray.
  bool start();
  // Closes the tray once; the event task ends with it.
  void close();
  TrayState state() const;
  // What a click on an item does, on the event task.
  void act(TrayAction a);

 private:
  void post(TrayAction a);
  void loop();
  void refresh();

  TrayHooks h_;
  std::unique_ptr<TrayUI> ui_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<TrayAction> events_;
  bool closed_ = false;
  std::thread task_;
  DropLog drops_;
};

// Writes the tray icon from the embedded UI into the data folder; its path, or "".
std::string trayIconFile(const std::string& dataDir);

// SIGTERM and SIGINT call quit, with why, on a task of their own.
void watchStopSignals(std::function<void(const std::string& why)> quit);
// Ends the process: the first caller logs why, runs the clean-up and exits 0; a later caller
// waits for it.
[[noreturn]] void quitProcess(const std::string& why, const std::function<void()>& cleanUp);

}  // namespace q
