#pragma once
// libdbus, loaded on first use: a node that never keeps awake or notifies does not map it,
// and a desktop without it runs all the same.
#include <dbus/dbus.h>

#include <string>

#include "base/error.h"

namespace q {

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
  decltype(&dbus_message_iter_init) iterInit = nullptr;
  decltype(&dbus_message_iter_init_append) iterInitAppend = nullptr;
  decltype(&dbus_message_iter_append_basic) iterAppend = nullptr;
  decltype(&dbus_message_iter_open_container) iterOpen = nullptr;
  decltype(&dbus_message_iter_close_container) iterClose = nullptr;
  decltype(&dbus_message_iter_get_arg_type) iterType = nullptr;
  decltype(&dbus_message_iter_recurse) iterRecurse = nullptr;
  decltype(&dbus_message_iter_get_basic) iterGet = nullptr;
  decltype(&dbus_message_iter_next) iterNext = nullptr;
  bool ok = false;
};

const DBusLib& dbusLib();

// One private connection to a bus, registered and closed with the object. libdbus would end
// the whole process when a shared connection drops; a private one is told not to.
class DBusConn {
 public:
  DBusConn() = default;
  ~DBusConn();
  DBusConn(const DBusConn&) = delete;
  DBusConn& operator=(const DBusConn&) = delete;
  // The error name (DBUS_ERROR_…) of a failed connect, for callers that tell "no bus" apart.
  Status connect(const std::string& address, std::string* errorName = nullptr);
  DBusConnection* get() const { return c_; }

 private:
  DBusConnection* c_ = nullptr;
};

}  // namespace q
