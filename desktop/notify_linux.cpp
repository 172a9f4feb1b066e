// Desktop notifications on Linux: the freedesktop notification service on the session bus
// (org.freedesktop.Notifications), which every desktop's notification daemon provides.
#include <cstdint>
#include <vector>

#include "base/files.h"
#include "base/util.h"
#include "dbus_linux.h"
#include "enginecheck.h"
#include "notify.h"

namespace q {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

Result<std::string> sessionBus() {
  std::string addr = getenvStr("DBUS_SESSION_BUS_ADDRESS");
  if (!addr.empty()) return addr;
  std::string run = getenvStr("XDG_RUNTIME_DIR");
  if (!run.empty() && fileExists(run + "/bus")) return "unix:path=" + run + "/bus";
  return Error("no session bus");
}

// Sends m and returns the reply, or the error the bus or the service gave.
Result<DBusMessage*> callOn(DBusConnection* c, DBusMessage* m) {
  const DBusLib& d = dbusLib();
  DBusError e;
  d.errorInit(&e);
  DBusMessage* reply = d.call(c, m, int(kNotifyTimeout.count()), &e);
  d.messageUnref(m);
  if (reply) return reply;
  std::string text = trim(e.message ? e.message : "no answer");
  if (d.errorIsSet(&e)) d.errorFree(&e);
  return Error("notification service: " + text);
}

// Whether the service renders markup in the body: then the text must be escaped to show as
// it is. A service that does not answer is asked no further.
Result<bool> bodyMarkup(DBusConnection* c) {
  const DBusLib& d = dbusLib();
  DBusMessage* m = d.newCall(kService, kPath, kService, "GetCapabilities");
  if (!m) return Error("notification service: out of memory");
  auto reply = callOn(c, m);
  if (!reply.ok()) return reply.error();
  bool markup = false;
  DBusMessageIter it, caps;
  if (d.iterInit(*reply, &it) && d.iterType(&it) == DBUS_TYPE_ARRAY) {
    d.iterRecurse(&it, &caps);
    for (int n = 0; n < 256 && d.iterType(&caps) == DBUS_TYPE_STRING; n++) {
      const char* cap = nullptr;
      d.iterGet(&caps, &cap);
      if (cap && std::string_view(cap) == "body-markup") markup = true;
      if (!d.iterNext(&caps)) break;
    }
  }
  d.messageUnref(*reply);
  return markup;
}

}  // namespace

Status osNotify(const std::string& title, const std::string& text, const std::string& icon) {
  const DBusLib& d = dbusLib();
  if (!d.ok) return Error("libdbus-1.so.3 is not installed");
  auto addr = sessionBus();
  if (!addr.ok()) return addr.error();
  DBusConn conn;
  if (Status s = conn.connect(*addr); !s.ok()) return Error("session bus: " + s.error().msg);
  auto markup = bodyMarkup(conn.get());
  if (!markup.ok()) return markup.error();

  DBusMessage* m = d.newCall(kService, kPath, kService, "Notify");
  if (!m) return Error("notification service: out of memory");
  // libdbus refuses text that is not UTF-8, and a game's program name may be anything.
  std::string head = validUTF8(title, ""), iconPath = validUTF8(icon, "");
  std::string body = validUTF8(*markup ? escapeMarkup(text) : text, "");
  const char* app = kNotifyName;
  const char* iconC = iconPath.c_str();
  const char* summary = head.c_str();
  const char* bodyC = body.c_str();
  dbus_uint32_t replaces = 0;
  dbus_int32_t expire = -1;  // the service's own default
  DBusMessageIter it, arr;
  d.iterInitAppend(m, &it);
  bool ok = d.iterAppend(&it, DBUS_TYPE_STRING, &app) && d.iterAppend(&it, DBUS_TYPE_UINT32, &replaces) &&
            d.iterAppend(&it, DBUS_TYPE_STRING, &iconC) && d.iterAppend(&it, DBUS_TYPE_STRING, &summary) &&
            d.iterAppend(&it, DBUS_TYPE_STRING, &bodyC);
  // No actions and no hints.
  ok = ok && d.iterOpen(&it, DBUS_TYPE_ARRAY, "s", &arr) && d.iterClose(&it, &arr);
  ok = ok && d.iterOpen(&it, DBUS_TYPE_ARRAY, "{sv}", &arr) && d.iterClose(&it, &arr);
  ok = ok && d.iterAppend(&it, DBUS_TYPE_INT32, &expire);
  if (!ok) {
    d.messageUnref(m);
    return Error("notification service: out of memory");
  }
  auto reply = callOn(conn.get(), m);
  if (!reply.ok()) return reply.error();
  d.messageUnref(*reply);
  return {};
}

}  // namespace q
