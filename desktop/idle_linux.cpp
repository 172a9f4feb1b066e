// clang-format off
// Our headers first: Xlib defines Status as a macro.
#include "probes.h"
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
// clang-format on
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>
#include <mutex>

namespace q {

namespace {

// libX11 and libXss are loaded on first use so that a node without X needs neither.
struct Xss {
  decltype(&XOpenDisplay) open = nullptr;
  decltype(&XCloseDisplay) close = nullptr;
  decltype(&XFree) free = nullptr;
  void (*setExitHandler)(Display*, void (*)(Display*, void*), void*) = nullptr;
  decltype(&XScreenSaverQueryExtension) query = nullptr;
  decltype(&XScreenSaverAllocInfo) alloc = nullptr;
  decltype(&XScreenSaverQueryInfo) info = nullptr;
  bool ok = false;
};

const Xss& xss() {
  static Xss x;
  static std::once_flag once;
  std::call_once(once, [] {
    void* x11 = x11Lib();
    void* ss = x11 ? dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!ss) return;
    x.open = reinterpret_cast<decltype(x.open)>(dlsym(x11, "XOpenDisplay"));
    x.close = reinterpret_cast<decltype(x.close)>(dlsym(x11, "XCloseDisplay"));
    x.free = reinterpret_cast<decltype(x.free)>(dlsym(x11, "XFree"));
    x.setExitHandler = reinterpret_cast<decltype(x.setExitHandler)>(dlsym(x11, "XSetIOErrorExitHandler"));
    x.query = reinterpret_cast<decltype(x.query)>(dlsym(ss, "XScreenSaverQueryExtension"));
    x.alloc = reinterpret_cast<decltype(x.alloc)>(dlsym(ss, "XScreenSaverAllocInfo"));
    x.info = reinterpret_cast<decltype(x.info)>(dlsym(ss, "XScreenSaverQueryInfo"));
    x.ok = x.open && x.close && x.free && x.query && x.alloc && x.info;
  });
  return x;
}

// Xlib ends the process on a lost connection unless an exit handler returns instead.
void ignoreIOError(Display*, void*) {}

uint32_t tickMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

// Milliseconds since the last input, or -1 when they cannot be read.
long long xIdleMs() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return -1;
  const Xss& x = xss();
  if (!x.ok) return -1;
  Display* d = x.open(nullptr);
  if (!d) return -1;
  if (x.setExitHandler) x.setExitHandler(d, ignoreIOError, nullptr);
  long long idle = -1;
  int ev = 0, err = 0;
  if (x.query(d, &ev, &err)) {
    if (XScreenSaverInfo* info = x.alloc()) {
      if (x.info(d, DefaultRootWindow(d), info)) idle = (long long)info->idle;
      x.free(info);
    }
  }
  x.close(d);
  return idle;
}

}  // namespace

void* x11Lib() {
  static void* h = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  return h;
}

bool userIdle() {
  long long idle = xIdleMs();
  if (idle < 0 || idle >= 0xffffffffLL) return true;
  uint32_t now = tickMs();
  return idleSince(now, now - uint32_t(idle));
}

}  // namespace q
