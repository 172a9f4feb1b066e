/*
 * Runs the tray menu and the two ways a process is told to end. Clicks reach post through the
 * callback given to startTrayUI and queue under mu_; one event task takes them in order and
 * carries them out in act. When 3 s pass with no click, the same task reads the state again and
 * shows it. start comes before the rest, and close ends the task. Stop signals take a separate
 * path, through a pipe to a task that calls quit.
 */
#include "tray.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/log.h"
#include "base/task.h"
#include "config.h"

namespace q {

extern const std::pair<std::string_view, std::string_view> kWebAssets[];

namespace {

constexpr Duration kTrayRefresh{3000};

}  // namespace

// Signed out outranks the other states, and the pause item follows enabled alone: signed out with
// enabled set gives "signed out" beside "Pause sharing". While paused, the hub's status is not
// shown.
TrayView trayView(const TrayState& s) {
  TrayView v;
  if (!s.signedIn) v.status = "Quorlin — signed out";
  else if (s.enabled && s.hubStatus != "connected") v.status = "Quorlin — connecting…";
  else v.status = std::string("Quorlin — ") + (s.enabled ? "sharing" : "paused");
  v.pause = s.enabled ? kTrayPause : kTrayResume;
  v.companion = s.companionShowing;
  return v;
}

std::string trayIconFile(const std::string& dataDir) {
  // The table ends at the entry with an empty name.
  for (const auto* a = kWebAssets; !a->first.empty(); ++a) {
    if (a->first != "/icons/icon128.png") continue;
    std::string path = joinPath(dataDir, "icon.png");
    return writeFileAtomic(path, a->second, 0644).ok() ? path : "";
  }
  return "";
}

Tray::Tray(TrayHooks h) : h_(std::move(h)) {}

// close sets closed_ before the join, or loop would never return. A std::thread destroyed while
// joinable terminates the process.
Tray::~Tray() {
  close();
  if (task_.joinable()) task_.join();
}

bool Tray::start() {
  std::string why;
  ui_ = startTrayUI([this](TrayAction a) { post(a); }, trayIconFile(h_.store->dir()), why);
  if (!ui_) {
    logf("tray: {}; the node runs without one (stop it with SIGTERM or Ctrl+C)", why);
    return false;
  }
  // Fills the menu at once; the task's own first refresh comes only after a 3 s wait.
  refresh();
  if (auto st = startThread(task_, [this] { loop(); }); !st.ok()) {
    logf("tray: no thread for its menu ({}); the node runs without one (stop it with SIGTERM or Ctrl+C)",
         st.error().msg);
    ui_->close();
    ui_.reset();
    return false;
  }
  return true;
}

void Tray::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  cv_.notify_all();
  // Called with mu_ released, since a click arriving meanwhile needs it in post.
  if (ui_) ui_->close();
}

TrayState Tray::state() const {
  Settings s = h_.store->Get();
  return TrayState{.signedIn = !s.session.empty(),
                   .enabled = s.enabled,
                   .hubStatus = h_.hubStatus(),
                   .companionShowing = h_.companionShowing && h_.companionShowing()};
}

void Tray::post(TrayAction a) {
  {
    std::lock_guard lk(mu_);
    events_.push_back(a);
  }
  cv_.notify_all();
}

void Tray::refresh() {
  if (ui_) ui_->show(trayView(state()));
}

void Tray::loop() {
  for (;;) {
    std::optional<TrayAction> a;
    {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kTrayRefresh, [this] { return closed_ || !events_.empty(); });
      // Closing wins over clicks still queued, which are dropped.
      if (closed_) return;
      if (!events_.empty()) {
        a = events_.front();
        events_.pop_front();
      }
    }
    // Runs without mu_, so a slow action does not block post.
    if (a) act(*a);
    else refresh();
  }
}

void Tray::act(TrayAction a) {
  // Without a thread the window does not open: the member is told, and clicks again.
  auto openWindow = [this] {
    if (Status st = go([this] { h_.openWindow(); }); !st.ok()) {
      drops_.note("tray: the window not opened: " + st.error().msg);
      if (h_.tell) h_.tell("the window could not open (" + st.error().msg + "); try again");
    }
  };
  switch (a) {
    case TrayAction::open:
      openWindow();
      return;
    case TrayAction::pause: {
      Settings s = h_.store->Get();
      // Sharing starts only after consent, which the page asks for.
      if (!s.enabled && !s.consented()) {
        openWindow();
        return;
      }
      // Flips the value Update hands over, not the copy read above.
      Status saved = h_.store->Update([](Settings& st) { st.enabled = !st.enabled; }, nullptr);
      // Not saved, nothing changed: the member learns why, and the menu keeps its word.
      if (saved.ok())
        h_.reloadAll();
      else if (h_.tell)
        h_.tell(saved.error().msg);
      refresh();
      return;
    }
    case TrayAction::companion:
      if (h_.toggleCompanion) h_.toggleCompanion();
      refresh();
      return;
    case TrayAction::uninstall:
      h_.uninstall();
      return;
    case TrayAction::quit:
      h_.quit("quit from the tray");
  }
}

namespace {

int stopPipe[2] = {-1, -1};

// A signal handler may call only async-signal-safe functions, so it just writes the signal's
// number as one byte. errno is restored because the interrupted code may be about to read it.
void onStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(stopPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void watchStopSignals(std::function<void(const std::string& why)> quit) {
  // The pipe must exist before the handlers are installed, as they write to it.
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
    logf("can't watch for stop signals: {}", std::strerror(errno));
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  keepTrying("the stop-signal watcher", [quit = std::move(quit)] {
    return go([quit] {
      for (;;) {
        unsigned char sig = 0;
        ssize_t n = ::read(stopPipe[0], &sig, 1);
        if (n == 1) quit(sig == SIGINT ? "quit on SIGINT" : "quit on SIGTERM");
        // A read cut short by a signal is tried again; end of file or another error ends this
        // watcher.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
      }
    });
  });
}

void quitProcess(const std::string& why, const std::function<void()>& cleanUp) {
  static std::atomic<bool> once{false};
  // exchange returns the old value: false for the first caller, true for later ones. pause returns
  // after a handled signal, hence the loop.
  if (once.exchange(true))
    for (;;) ::pause();  // the first caller ends the process
  logLine(why);
  cleanUp();
  // _exit skips stdio flushing, atexit handlers and static destructors, so buffered output is
  // written out here.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace q
