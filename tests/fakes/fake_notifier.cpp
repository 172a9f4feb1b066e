#include "fakes/fake_notifier.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/proc.h"

namespace q::test {

struct FakeNotifier::Impl {
  std::string dir, addr, err;
  bool markup = true;
  std::unique_ptr<Child> daemon;
  DBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<Shown> shown;
  dbus_uint32_t next = 1;

  void serve() {
    while (!stop) {
      dbus_connection_read_write(conn, 50);
      while (DBusMessage* m = dbus_connection_pop_message(conn)) {
        if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "GetCapabilities")) capabilities(m);
        if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) notify(m);
        dbus_message_unref(m);
      }
    }
  }

  void send(DBusMessage* reply) {
    dbus_connection_send(conn, reply, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(reply);
  }

  void capabilities(DBusMessage* m) {
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    std::vector<const char*> caps = {"body", "icon-static"};
    if (markup) caps.push_back("body-markup");
    for (const char*& c : caps) dbus_message_iter_append_basic(&arr, DBUS_TYPE_STRING, &c);
    dbus_message_iter_close_container(&it, &arr);
    send(reply);
  }

  void notify(DBusMessage* m) {
    const char *app = "", *icon = "", *summary = "", *body = "";
    dbus_uint32_t replaces = 0;
    DBusMessageIter it;
    Shown s;
    // The signature is checked whole: a call of another shape is refused as the real one does.
    if (std::string(dbus_message_get_signature(m)) != "susssasa{sv}i") {
      send(dbus_message_new_error(m, DBUS_ERROR_INVALID_ARGS, "wrong arguments"));
      return;
    }
    dbus_message_iter_init(m, &it);
    dbus_message_iter_get_basic(&it, &app);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &replaces);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &icon);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &summary);
    dbus_message_iter_next(&it);
    dbus_message_iter_get_basic(&it, &body);
    dbus_uint32_t id;
    {
      std::lock_guard lk(mu);
      shown.push_back({app, icon, summary, body});
      id = next++;
    }
    DBusMessage* reply = dbus_message_new_method_return(m);
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
    send(reply);
  }
};

FakeNotifier::FakeNotifier(bool markup, bool own) : impl_(std::make_unique<Impl>()) {
  impl_->markup = markup;
  if (lookPath("dbus-daemon").empty()) {
    impl_->err = "dbus-daemon is not installed";
    return;
  }
  char tmpl[] = "/tmp/quorlin-session-XXXXXX";
  impl_->dir = ::mkdtemp(tmpl);
  std::string sock = impl_->dir + "/bus";
  impl_->addr = "unix:path=" + sock;
  auto d = Child::start(ChildOptions{.argv = {"dbus-daemon", "--session", "--nofork", "--address=" + impl_->addr},
                                     .logPath = impl_->dir + "/daemon.log"});
  if (!d.ok()) {
    impl_->err = d.error().msg;
    return;
  }
  impl_->daemon = std::move(*d);
  DBusError e;
  dbus_error_init(&e);
  for (int i = 0; i < 500 && !impl_->conn; i++) {
    if (fileExists(sock)) {
      impl_->conn = dbus_connection_open_private(impl_->addr.c_str(), &e);
      if (impl_->conn && !dbus_bus_register(impl_->conn, &e)) {
        dbus_connection_close(impl_->conn);
        dbus_connection_unref(impl_->conn);
        impl_->conn = nullptr;
      }
      dbus_error_free(&e);
    }
    if (!impl_->conn) ::usleep(10000);
  }
  if (!impl_->conn) {
    impl_->err = "the test bus did not come up: " + readFile(impl_->dir + "/daemon.log").valueOr("");
    return;
  }
  if (own) dbus_bus_request_name(impl_->conn, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
  dbus_error_free(&e);
  impl_->loop = std::thread([this] { impl_->serve(); });
}

FakeNotifier::~FakeNotifier() {
  impl_->stop = true;
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->conn) {
    dbus_connection_close(impl_->conn);
    dbus_connection_unref(impl_->conn);
  }
  if (impl_->daemon) impl_->daemon->kill();
  if (!impl_->dir.empty()) (void)removeAll(impl_->dir);
}

bool FakeNotifier::ok() const { return impl_->conn != nullptr; }
std::string FakeNotifier::error() const { return impl_->err; }
std::string FakeNotifier::address() const { return impl_->addr; }

std::vector<FakeNotifier::Shown> FakeNotifier::shown() const {
  std::lock_guard lk(impl_->mu);
  return impl_->shown;
}

}  // namespace q::test
