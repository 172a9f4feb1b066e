// Game pause's probes on Linux: the active window and its full-screen state from the X
// server (EWMH properties), program paths and the kernel's DRM client statistics from /proc.
// clang-format off
// Our headers first: Xlib defines Status as a macro.
#include "gameguard.h"
#include "probes.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace q {

namespace {

struct Xlib {
  decltype(&XOpenDisplay) open = nullptr;
  decltype(&XCloseDisplay) close = nullptr;
  decltype(&XFree) free = nullptr;
  decltype(&XInternAtom) atom = nullptr;
  decltype(&XGetWindowProperty) property = nullptr;
  decltype(&XSetErrorHandler) setErrorHandler = nullptr;
  void (*setExitHandler)(Display*, void (*)(Display*, void*), void*) = nullptr;
  bool ok = false;
};

// A window that vanishes between two reads is an X error, which by default ends the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }
void ignoreIOError(Display*, void*) {}

const Xlib& xlib() {
  static Xlib x;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = x11Lib();
    if (!h) return;
    auto sym = [h](auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name)); };
    sym(x.open, "XOpenDisplay");
    sym(x.close, "XCloseDisplay");
    sym(x.free, "XFree");
    sym(x.atom, "XInternAtom");
    sym(x.property, "XGetWindowProperty");
    sym(x.setErrorHandler, "XSetErrorHandler");
    sym(x.setExitHandler, "XSetIOErrorExitHandler");
    x.ok = x.open && x.close && x.free && x.atom && x.property && x.setErrorHandler;
    if (x.ok) x.setErrorHandler(ignoreXError);
  });
  return x;
}

// What the X server says of its active window.
struct ActiveWindow {
  int fullscreen = 0;  // as fullscreenApp
  int pid = 0;
};

// Up to max items of a window property of 32-bit format.
std::vector<unsigned long> prop(const Xlib& x, Display* d, Window w, const char* name, Atom type, long max) {
  std::vector<unsigned long> out;
  Atom a = x.atom(d, name, True);
  if (a == None) return out;
  Atom got = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (x.property(d, w, a, 0, max, False, type, &got, &format, &n, &after, &data) == Success && data) {
    if (got == type && format == 32) {
      auto* v = reinterpret_cast<unsigned long*>(data);  // Xlib hands 32-bit items as longs
      out.assign(v, v + n);
    }
    x.free(data);
  }
  return out;
}

ActiveWindow activeWindow() {
  ActiveWindow aw;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return aw;
  const Xlib& x = xlib();
  if (!x.ok) return aw;
  Display* d = x.open(nullptr);
  if (!d) return aw;
  if (x.setExitHandler) x.setExitHandler(d, ignoreIOError, nullptr);
  auto active = prop(x, d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW, 1);
  if (!active.empty() && active[0] != None) {
    Window w = active[0];
    Atom full = x.atom(d, "_NET_WM_STATE_FULLSCREEN", True);
    for (unsigned long s : prop(x, d, w, "_NET_WM_STATE", XA_ATOM, 64))
      if (full != None && s == full) aw.fullscreen = 1;
    // A full-screen window that asks the compositor to step aside is a game drawing the
    // screen itself, the nearest this desktop comes to exclusive full-screen.
    if (aw.fullscreen) {
      auto bypass = prop(x, d, w, "_NET_WM_BYPASS_COMPOSITOR", XA_CARDINAL, 1);
      if (!bypass.empty() && bypass[0] == 1) aw.fullscreen = 2;
    }
    auto pid = prop(x, d, w, "_NET_WM_PID", XA_CARDINAL, 1);
    if (!pid.empty() && pid[0] > 0 && pid[0] < (1ul << 31)) aw.pid = int(pid[0]);
  }
  x.close(d);
  return aw;
}

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (*s < '0' || *s > '9') return false;
  return true;
}

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n <= 0 || size_t(n) >= sizeof buf ? "" : std::string(buf, size_t(n));
}

// The busy times of every process's DRM clients; empty when no process has one with engine
// times (no such GPU, or a driver that keeps none).
// Without a DRM device no process can hold one open: the walk of every process's descriptors
// is then skipped, which was most of an idle node's CPU on a machine without a GPU.
bool drmDevices() {
  DIR* d = ::opendir("/dev/dri");
  if (!d) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode)) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

std::map<int, DrmBusy> drmSample(const PidSet& own) {
  std::map<int, DrmBusy> out;
  if (!drmDevices()) return out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (!allDigits(e->d_name)) continue;
    int pid = std::atoi(e->d_name);
    if (own.count(pid)) continue;
    std::string base = std::string("/proc/") + e->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (!fds) continue;  // gone, or not ours to read
    std::set<std::string> seen;
    DrmBusy busy;
    while (dirent* f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      if (!startsWith(readLink(base + "/fd/" + f->d_name), "/dev/dri/")) continue;
      auto text = readFile(base + "/fdinfo/" + f->d_name, 8192);
      if (text.ok()) parseDrmFdinfo(*text, seen, busy);
    }
    ::closedir(fds);
    if (!busy.empty()) out[pid] = std::move(busy);
  }
  ::closedir(proc);
  return out;
}

// Rates need two samples: the first call only primes, as a performance counter does.
std::optional<GpuUse> drmByPID(const PidSet& own) {
  static std::mutex mu;
  static std::optional<std::pair<Clock::time_point, std::map<int, DrmBusy>>> last;
  std::lock_guard lk(mu);
  auto now = Clock::now();
  std::map<int, DrmBusy> cur = drmSample(own);
  if (cur.empty()) {
    last.reset();
    return std::nullopt;
  }
  std::optional<GpuUse> use;
  if (last) {
    use.emplace();
    uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last->first).count());
    for (auto& [pid, busy] : cur) {
      auto it = last->second.find(pid);
      int pct = drmUse(it == last->second.end() ? DrmBusy{} : it->second, busy, ns);
      if (it != last->second.end() && pct >= 1) (*use)[pid] = pct;
    }
  }
  last.emplace(now, std::move(cur));
  return use;
}

// Wine runs a Windows game under its loader: the game's own path is its first argument.
std::string exeOf(int pid) {
  if (pid <= 0) return "";
  std::string base = "/proc/" + std::to_string(pid);
  std::string exe = readLink(base + "/exe");
  if (endsWith(exe, " (deleted)")) exe.resize(exe.size() - 10);
  if (startsWith(exeName(exe), "wine")) {
    std::string cmd = readFile(base + "/cmdline", 65536).valueOr("");
    std::string first = cmd.substr(0, cmd.find('\0'));
    if (endsWith(lower(first), ".exe")) return first;
  }
  return exe;
}

}  // namespace

GameProbes GameProbes::platform() {
  GameProbes p;
  p.fullscreenApp = [] { return activeWindow().fullscreen; };
  p.foregroundPID = [] { return activeWindow().pid; };
  p.gpuByPID = [](const PidSet& own) {
    auto use = drmByPID(own);
    return use ? use : nvidiaByPID(own);
  };
  p.exeOf = [](int pid) { return q::exeOf(pid); };
  return p;
}

}  // namespace q
