// The tray on Linux: an Ayatana AppIndicator with a GTK menu, on a GTK thread of its own.
// The library is loaded when the tray starts, so a node on a server never needs a display
// or the GTK libraries; without a display or a session bus there is no tray.
#include <dlfcn.h>

#include <libayatana-appindicator/app-indicator.h>

#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/task.h"
#include "tray.h"

namespace q {

namespace {

// Each pointer takes its type from the library's header through decltype, which is never
// evaluated, so calls are type-checked without a link-time need for GTK. After a failed load some
// pointers may be null, so ok must be true before the others are called.
struct GtkLib {
  decltype(&gtk_init_check) initCheck = nullptr;
  decltype(&gtk_main) main = nullptr;
  decltype(&gtk_main_quit) mainQuit = nullptr;
  decltype(&gtk_menu_new) menuNew = nullptr;
  decltype(&gtk_menu_item_new_with_label) itemNew = nullptr;
  decltype(&gtk_check_menu_item_new_with_label) checkNew = nullptr;
  decltype(&gtk_separator_menu_item_new) separatorNew = nullptr;
  decltype(&gtk_menu_shell_append) append = nullptr;
  decltype(&gtk_menu_item_set_label) setLabel = nullptr;
  decltype(&gtk_check_menu_item_set_active) setActive = nullptr;
  decltype(&gtk_widget_set_sensitive) setSensitive = nullptr;
  decltype(&gtk_widget_set_tooltip_text) setTooltip = nullptr;
  decltype(&gtk_widget_show_all) showAll = nullptr;
  decltype(&g_signal_connect_data) connect = nullptr;
  decltype(&g_idle_add) idleAdd = nullptr;
  decltype(&g_bus_get_sync) busGetSync = nullptr;
  decltype(&g_object_unref) objectUnref = nullptr;
  decltype(&app_indicator_new) indicatorNew = nullptr;
  decltype(&app_indicator_set_status) setStatus = nullptr;
  decltype(&app_indicator_set_menu) setMenu = nullptr;
  decltype(&app_indicator_set_title) setTitle = nullptr;
  bool ok = false;
};

// The first caller loads the library and fills the table; threads that arrive meanwhile wait in
// call_once. A failed load is kept too, so a library installed later is not seen until the process
// restarts. The handle is never closed, which keeps the pointers valid.
const GtkLib& gtkLib() {
  static GtkLib g;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    bool all = true;
    // Symbols of GTK and GLib are found through the indicator library's own dependencies.
    auto sym = [h, &all](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
      // One missing symbol leaves ok false for the whole table.
      all = all && f;
    };
    sym(g.initCheck, "gtk_init_check");
    sym(g.main, "gtk_main");
    sym(g.mainQuit, "gtk_main_quit");
    sym(g.menuNew, "gtk_menu_new");
    sym(g.itemNew, "gtk_menu_item_new_with_label");
    sym(g.checkNew, "gtk_check_menu_item_new_with_label");
    sym(g.separatorNew, "gtk_separator_menu_item_new");
    sym(g.append, "gtk_menu_shell_append");
    sym(g.setLabel, "gtk_menu_item_set_label");
    sym(g.setActive, "gtk_check_menu_item_set_active");
    sym(g.setSensitive, "gtk_widget_set_sensitive");
    sym(g.setTooltip, "gtk_widget_set_tooltip_text");
    sym(g.showAll, "gtk_widget_show_all");
    sym(g.connect, "g_signal_connect_data");
    sym(g.idleAdd, "g_idle_add");
    sym(g.busGetSync, "g_bus_get_sync");
    sym(g.objectUnref, "g_object_unref");
    sym(g.indicatorNew, "app_indicator_new");
    sym(g.setStatus, "app_indicator_set_status");
    sym(g.setMenu, "app_indicator_set_menu");
    sym(g.setTitle, "app_indicator_set_title");
    g.ok = all;
  });
  return g;
}

// This looks for the bus without connecting to it. With no address variable and
// XDG_RUNTIME_DIR=/run/user/1000, it tests for /run/user/1000/bus.
bool haveSessionBus() {
  if (!getenvStr("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  std::string run = getenvStr("XDG_RUNTIME_DIR");
  return !run.empty() && fileExists(run + "/bus");
}

class GtkTray;

// A signal handler gets a single pointer of user data, so this pairs the tray with the action of
// one menu item.
struct Click {
  GtkTray* tray;
  TrayAction action;
};

// The caller's thread uses start, show and close; the menu belongs to the GTK thread. Build runs
// there before the loop, and later changes are queued as idle callbacks, so no lock guards the
// widgets.
class GtkTray : public TrayUI {
 public:
  explicit GtkTray(std::function<void(TrayAction)> onClick) : onClick_(std::move(onClick)) {}
  ~GtkTray() override { close(); }

  // Runs GTK on its thread; false, with why, when GTK cannot start there.
  bool start(const std::string& icon, std::string& why) {
    // The thread holds this promise by reference, so start waits for its value before returning.
    std::promise<bool> ready;
    auto started = ready.get_future();
    auto th = startThread(thread_, [this, icon, &ready] {
      const GtkLib& g = gtkLib();
      if (!g.initCheck(nullptr, nullptr)) {
        ready.set_value(false);
        return;
      }
      // The indicator looks up the tray host and its own bus connection at once, and when
      // the lookup wins it registers with no connection and is never shown. With the
      // session's shared connection made first, its connection is there in time.
      GDBusConnection* bus = g.busGetSync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      // The menu must exist before ready is set: once start returns, a show may queue apply, which
      // uses these widgets.
      build(icon);
      ready.set_value(true);
      g.main();
      if (bus) g.objectUnref(bus);
    });
    if (!th.ok()) {
      why = "no thread for it: " + th.error().msg;
      return false;
    }
    if (started.get()) return true;
    // The thread is already on its way out here. Joining it leaves thread_ not joinable, so the
    // destructor's close queues no quit for a loop that never ran.
    thread_.join();
    why = "the display can't be opened";
    return false;
  }

  void show(const TrayView& v) override {
    // The view is copied because the callback runs later on the other thread. Ownership goes with
    // the pointer, and the callback's unique_ptr frees it after apply.
    auto* job = new std::pair<GtkTray*, TrayView>(this, v);
    gtkLib().idleAdd(
        [](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<GtkTray*, TrayView>> j(static_cast<std::pair<GtkTray*, TrayView>*>(p));
          j->first->apply(j->second);
          return G_SOURCE_REMOVE;
        },
        job);
  }

  void close() override {
    // A second closer waits here, then finds the thread no longer joinable and returns.
    std::lock_guard lk(closeMu_);
    if (!thread_.joinable()) return;
    // The quit is queued instead of called directly, so it also works when start has returned but
    // the loop has not begun: the callback waits until the loop runs.
    gtkLib().idleAdd(
        [](gpointer) -> gboolean {
          gtkLib().mainQuit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
    // A thread cannot join itself, so a close made from a menu click on the GTK thread detaches
    // instead.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
    else thread_.detach();
  }

 private:
  GtkWidget* item(GtkWidget* menu, const char* title, const char* tip, TrayAction a, bool check = false) {
    const GtkLib& g = gtkLib();
    GtkWidget* w = check ? g.checkNew(title) : g.itemNew(title);
    if (tip) g.setTooltip(w, tip);
    // The handler keeps this address. Each Click is allocated on its own, so it stays put when the
    // vector grows.
    clicks_.push_back(std::make_unique<Click>(Click{this, a}));
    // The plus turns the lambda into a plain function pointer, which the cast to GCallback needs.
    g.connect(w, "activate", reinterpret_cast<GCallback>(+[](GtkWidget*, gpointer p) {
                auto* c = static_cast<Click*>(p);
                if (!c->tray->applying_) c->tray->onClick_(c->action);
              }),
              clicks_.back().get(), nullptr, GConnectFlags(0));
    g.append(reinterpret_cast<GtkMenuShell*>(menu), w);
    return w;
  }

  void build(const std::string& icon) {
    const GtkLib& g = gtkLib();
    GtkWidget* menu = g.menuNew();
    status_ = g.itemNew("Quorlin");
    g.setSensitive(status_, FALSE);
    g.append(reinterpret_cast<GtkMenuShell*>(menu), status_);
    g.append(reinterpret_cast<GtkMenuShell*>(menu), g.separatorNew());
    item(menu, kTrayOpen, kTrayOpenTip, TrayAction::open);
    pause_ = item(menu, kTrayPause, kTrayPauseTip, TrayAction::pause);
    companion_ = item(menu, kTrayCompanion, kTrayCompanionTip, TrayAction::companion, true);
    // Setting a check item's state emits "activate" just as a click does. The flag keeps this
    // first tick from reaching onClick_.
    applying_ = true;
    g.setActive(reinterpret_cast<GtkCheckMenuItem*>(companion_), TRUE);
    applying_ = false;
    g.append(reinterpret_cast<GtkMenuShell*>(menu), g.separatorNew());
    item(menu, kTrayUninstall, kTrayUninstallTip, TrayAction::uninstall);
    item(menu, kTrayQuit, kTrayQuitTip, TrayAction::quit);
    g.showAll(menu);
    // An empty icon falls back to a name from the icon theme.
    indicator_ = g.indicatorNew("quorlin", icon.empty() ? "network-transmit-receive" : icon.c_str(),
                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    g.setTitle(indicator_, "Quorlin");
    g.setMenu(indicator_, reinterpret_cast<GtkMenu*>(menu));
    // A new indicator is passive, thus hidden, until this call; the menu is set first so that it
    // is there when the icon appears.
    g.setStatus(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void apply(const TrayView& v) {
    const GtkLib& g = gtkLib();
    applying_ = true;
    g.setLabel(reinterpret_cast<GtkMenuItem*>(status_), v.status.c_str());
    g.setTitle(indicator_, v.status.c_str());
    g.setLabel(reinterpret_cast<GtkMenuItem*>(pause_), v.pause.c_str());
    // If the item is ticked and the view says false, this emits "activate" while applying_ is
    // true, so the handler drops it. Otherwise a mere refresh would toggle the companion again.
    g.setActive(reinterpret_cast<GtkCheckMenuItem*>(companion_), v.companion ? TRUE : FALSE);
    applying_ = false;
  }

  // This is called on the GTK thread, so the menu stands still until it returns.
  std::function<void(TrayAction)> onClick_;
  std::thread thread_;
  std::mutex closeMu_;
  // Widgets are touched on the GTK thread only.
  std::vector<std::unique_ptr<Click>> clicks_;
  GtkWidget* status_ = nullptr;
  GtkWidget* pause_ = nullptr;
  GtkWidget* companion_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  // Read and written on the GTK thread alone, so it needs no atomic.
  bool applying_ = false;
};

}  // namespace

// The display and the bus are tested before gtkLib, so a machine without them never loads the
// library. A null result comes with its reason in whyNot.
std::unique_ptr<TrayUI> startTrayUI(std::function<void(TrayAction)> onClick, const std::string& icon,
                                    std::string& whyNot) {
  if (getenvStr("DISPLAY").empty() && getenvStr("WAYLAND_DISPLAY").empty()) {
    whyNot = "no display";
    return nullptr;
  }
  if (!haveSessionBus()) {
    whyNot = "no session bus";
    return nullptr;
  }
  if (!gtkLib().ok) {
    whyNot = "the tray library (libayatana-appindicator3) isn't installed";
    return nullptr;
  }
  auto t = std::make_unique<GtkTray>(std::move(onClick));
  if (!t->start(icon, whyNot)) return nullptr;
  return t;
}

}  // namespace q
