// Keep-awake on Linux: a sleep inhibitor of the login manager (logind's Inhibit over the
// system bus). The login manager keeps the inhibitor while the file descriptor it hands out
// stays open, and drops it when the descriptor closes, also when this process ends.
#include <dbus/dbus.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "awake.h"
#include "base/proc.h"
#include "base/util.h"

namespace q {

namespace {

// libdbus is loaded on first use, so that a node that never keeps awake does not map it.
struct DBusLib {
  decltype(&dbus_threads_init_default) threadsInit = nullptr;
  decltype(&dbus_error_init) errorInit = nullptr;
  decltype(&dbus_error_free) errorFree = nullptr;
  decltype(&dbus_error_is_set) errorIsSet = nullptr;
  decltype(&dbus_connection_open_private) open = nullptr;
  decltype(&dbus_bus_register) busRegister = nullptr;
  decltype(&dbus_connection_set_exit_on_disconnect) setExitOnDisconnect = nullptr;
  decltype(&dbus_connection_close) close = nullptr;
  decltype(&dbus_connection_unref) unref = nullptr;
  decltype(&dbus_message_new_method_call) newCall = nullptr;
  decltype(&dbus_message_append_args) appendArgs = nullptr;
  decltype(&dbus_connection_send_with_reply_and_block) call = nullptr;
  decltype(&dbus_message_get_args) getArgs = nullptr;
  decltype(&dbus_message_unref) messageUnref = nullptr;
  bool ok = false;
};

const DBusLib& dbusLib() {
  static DBusLib d;
  static std::once_flag once;
  std::call_once(once, [] {
    void* h = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    auto sym = [h](auto& f, const char* name) { f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name)); };
    sym(d.threadsInit, "dbus_threads_init_default");
    sym(d.errorInit, "dbus_error_init");
    sym(d.errorFree, "dbus_error_free");
    sym(d.errorIsSet, "dbus_error_is_set");
    sym(d.open, "dbus_connection_open_private");
    sym(d.busRegister, "dbus_bus_register");
    sym(d.setExitOnDisconnect, "dbus_connection_set_exit_on_disconnect");
    sym(d.close, "dbus_connection_close");
    sym(d.unref, "dbus_connection_unref");
    sym(d.newCall, "dbus_message_new_method_call");
    sym(d.appendArgs, "dbus_message_append_args");
    sym(d.call, "dbus_connection_send_with_reply_and_block");
    sym(d.getArgs, "dbus_message_get_args");
    sym(d.messageUnref, "dbus_message_unref");
    d.ok = d.threadsInit && d.errorInit && d.errorFree && d.errorIsSet && d.open && d.busRegister &&
           d.setExitOnDisconnect && d.close && d.unref && d.newCall && d.appendArgs && d.call &&
           d.getArgs && d.messageUnref;
    if (d.ok) d.threadsInit();
  });
  return d;
}

// An answer no sooner than this is taken as no answer: the call runs under the keep-awake lock.
constexpr int kInhibitTimeoutMs = 5000;

// Errors that mean no system bus or no login manager on it.
bool noLoginManager(const char* name) {
  for (const char* n : {DBUS_ERROR_FILE_NOT_FOUND, DBUS_ERROR_NO_SERVER, DBUS_ERROR_SERVICE_UNKNOWN,
                        DBUS_ERROR_NAME_HAS_NO_OWNER, "org.freedesktop.DBus.Error.NotSupported"})
    if (name && std::strcmp(name, n) == 0) return true;
  return false;
}

}  // namespace

Result<SleepBlock> preventSleep() {
  const DBusLib& d = dbusLib();
  if (!d.ok) return Error("the login manager can't be asked: libdbus-1.so.3 is not installed");
  DBusError e;
  d.errorInit(&e);
  // libdbus reads the system bus address once per process; it is read here at each request.
  std::string addr = getenvStr("DBUS_SYSTEM_BUS_ADDRESS");
  if (addr.empty()) addr = "unix:path=/run/dbus/system_bus_socket";
  DBusConnection* c = d.open(addr.c_str(), &e);
  auto failed = [&](const std::string& step) -> Result<SleepBlock> {
    bool none = noLoginManager(e.name);
    std::string text = step + ": " + trim(e.message ? e.message : "no answer");
    d.errorFree(&e);
    if (none) return SleepBlock{[] {}, ""};
    return Error(text);
  };
  if (!c) return failed("system bus");
  // libdbus ends the whole process when a bus connection drops unless told otherwise.
  d.setExitOnDisconnect(c, false);
  if (!d.busRegister(c, &e)) {
    d.close(c);
    d.unref(c);
    return failed("system bus");
  }
  DBusMessage* m = d.newCall("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "Inhibit");
  Result<SleepBlock> res = Error("login manager: out of memory");
  if (m) {
    const char* what = "sleep";
    const char* who = "Quorlin";
    const char* why = "Sharing or training";
    const char* mode = "block";
    DBusMessage* reply = nullptr;
    if (d.appendArgs(m, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING,
                     &mode, DBUS_TYPE_INVALID))
      reply = d.call(c, m, kInhibitTimeoutMs, &e);
    d.messageUnref(m);
    if (!reply) {
      res = d.errorIsSet(&e) ? failed("login manager") : Error("login manager: no answer");
    } else {
      int fd = -1;
      if (!d.getArgs(reply, &e, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
        std::string why = trim(e.message ? e.message : "not a file descriptor");
        d.errorFree(&e);
        res = Error("login manager: unexpected answer: " + why);
      } else {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        res = SleepBlock{[fd] { ::close(fd); }, "login manager"};
      }
      d.messageUnref(reply);
    }
  }
  d.close(c);
  d.unref(c);
  return res;
}

}  // namespace q
