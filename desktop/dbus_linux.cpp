/*
 * Loads libdbus at run time and opens one registered private bus connection per DBusConn. The
 * first dbusLib call fills a process-wide table of function pointers that later calls share.
 * connect stops unless that table is complete, then opens the connection and registers it. The
 * destructor closes and releases the connection through the same table.
 */
#include "dbus_linux.h"

#include <dlfcn.h>

#include <mutex>
#include <type_traits>

#include "base/util.h"

namespace q {

const DBusLib& dbusLib() {
  static DBusLib d;
  static std::once_flag once;
  // The first caller loads the library while others wait for it. A failed load is not tried again:
  // ok then stays false until the process ends.
  std::call_once(once, [] {
    void* h = dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!h) return;
    bool all = true;
    // One missing symbol is enough to keep ok false, so a library that lacks any of them is
    // treated like no library.
    auto sym = [h, &all](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
      all = all && f;
    };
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
    sym(d.iterInit, "dbus_message_iter_init");
    sym(d.iterInitAppend, "dbus_message_iter_init_append");
    sym(d.iterAppend, "dbus_message_iter_append_basic");
    sym(d.iterOpen, "dbus_message_iter_open_container");
    sym(d.iterClose, "dbus_message_iter_close_container");
    sym(d.iterType, "dbus_message_iter_get_arg_type");
    sym(d.iterRecurse, "dbus_message_iter_recurse");
    sym(d.iterGet, "dbus_message_iter_get_basic");
    sym(d.iterNext, "dbus_message_iter_next");
    d.ok = all;
    if (d.ok) d.threadsInit();
  });
  return d;
}

DBusConn::~DBusConn() {
  // c_ is set only after connect found ok true, so the pointers used below are filled in.
  if (!c_) return;
  const DBusLib& d = dbusLib();
  // libdbus wants a private connection closed before its last reference is dropped.
  d.close(c_);
  d.unref(c_);
}

Status DBusConn::connect(const std::string& address, std::string* errorName) {
  const DBusLib& d = dbusLib();
  if (!d.ok) return Error("libdbus-1.so.3 is not installed");
  DBusError e;
  d.errorInit(&e);
  // Copies the name and the text out before errorFree, which releases both strings.
  auto failed = [&]() -> Status {
    if (errorName) *errorName = e.name ? e.name : "";
    std::string text = trim(e.message ? e.message : "no answer");
    d.errorFree(&e);
    return Error(text);
  };
  c_ = d.open(address.c_str(), &e);
  if (!c_) return failed();
  d.setExitOnDisconnect(c_, false);
  // A connection that opened but could not register stays in c_, so get() is not null after this
  // failure; the destructor closes it.
  if (!d.busRegister(c_, &e)) return failed();
  return {};
}

}  // namespace q
