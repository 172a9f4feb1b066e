/*
 * Answers desktop notification calls on a private test bus and keeps the strings that each
 * well-formed Notify call carried. The constructor creates the bus, claims the service name if
 * asked to, and installs a handler that passes two known method calls to Impl, which builds and
 * sends the replies. The bus handler fills the list and shown() copies it out, so both hold the
 * same mutex.
 */
#include "fakes/fake_notifier.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <mutex>

#include "fakes/test_bus.h"

namespace q::test {

struct FakeNotifier::Impl {
  bool markup = true;
  mutable std::mutex mu;
  std::vector<Shown> shown;
  // Ids start at 1 because the notification protocol keeps 0 to mean "replaces nothing".
  dbus_uint32_t next = 1;
  std::unique_ptr<TestBus> bus;  // last: its loop ends before the rest goes

  void send(DBusMessage* reply) { bus->send(reply); }

  void capabilities(DBusMessage* m) {
    DBusMessage* reply = dbus_message_new_method_return(m);
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(reply, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &arr);
    std::vector<const char*> caps = {"body", "icon-static"};
    if (markup) caps.push_back("body-markup");
    // libdbus wants the address of the char pointer, not the pointer itself, hence the reference.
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
    // The signature check above makes these typed reads valid; the actions, hints and timeout that
    // follow the body are not read.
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
      // The pointers belong to the message, so Shown copies the text into its own strings.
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
  impl_->bus = std::make_unique<TestBus>();
  // The bus object is kept even when it failed, because ok() and error() ask it.
  if (!impl_->bus->ok()) return;
  if (own) impl_->bus->own("org.freedesktop.Notifications");
  impl_->bus->serve([this](DBusMessage* m) {
    if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "GetCapabilities")) impl_->capabilities(m);
    if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) impl_->notify(m);
  });
}

FakeNotifier::~FakeNotifier() = default;

bool FakeNotifier::ok() const { return impl_->bus->ok(); }
std::string FakeNotifier::error() const { return impl_->bus->error(); }
std::string FakeNotifier::address() const { return impl_->bus->address(); }

std::vector<FakeNotifier::Shown> FakeNotifier::shown() const {
  std::lock_guard lk(impl_->mu);
  return impl_->shown;
}

}  // namespace q::test
