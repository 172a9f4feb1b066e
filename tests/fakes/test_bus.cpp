/*
 * Starts a dbus-daemon on a socket in a fresh folder and connects to it; an open connection marks
 * success, and a failure leaves its reason as text. A fake then claims its names, and a thread
 * pumps messages to its handler until destruction stops and joins it.
 */
#include "fakes/test_bus.h"

#include <unistd.h>

#include "base/files.h"
#include "base/proc.h"

namespace q::test {

void closeBus(DBusConnection* c) {
  if (!c) return;
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

TestBus::TestBus() {
  if (lookPath("dbus-daemon").empty()) {
    err_ = "dbus-daemon is not installed";
    return;
  }
  char tmpl[] = "/tmp/quorlin-bus-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    err_ = "no temporary folder for the bus";
    return;
  }
  dir_ = tmpl;
  std::string sock = dir_ + "/bus";
  addr_ = "unix:path=" + sock;
  auto d = Child::start(ChildOptions{.argv = {"dbus-daemon", "--session", "--nofork", "--address=" + addr_},
                                     .logPath = dir_ + "/daemon.log"});
  if (!d.ok()) {
    err_ = d.error().msg;
    return;
  }
  daemon_ = std::move(*d);
  // The daemon is ready once it answers on its socket.
  for (int i = 0; i < 500 && !conn_; i++) {
    // The socket file can exist before the daemon answers, so a failed open is tried again, for
    // about 500 * 10 ms = 5 s in all.
    if (fileExists(sock)) conn_ = open();
    if (!conn_) ::usleep(10000);
  }
  if (!conn_) err_ = "the test bus did not come up: " + readFile(dir_ + "/daemon.log").valueOr("");
}

TestBus::~TestBus() {
  stop_ = true;
  // The thread reads and flushes conn_, so it must be over before the connection closes.
  if (loop_.joinable()) loop_.join();
  closeBus(conn_);
  if (daemon_) daemon_->kill();
  if (!dir_.empty()) (void)removeAll(dir_);
}

DBusConnection* TestBus::open() const {
  DBusError e;
  dbus_error_init(&e);
  // A private connection isn't shared within the process, so its owner may close it.
  DBusConnection* c = dbus_connection_open_private(addr_.c_str(), &e);
  if (c && !dbus_bus_register(c, &e)) {
    closeBus(c);
    c = nullptr;
  }
  dbus_error_free(&e);
  return c;
}

void TestBus::own(const char* name) {
  DBusError e;
  dbus_error_init(&e);
  dbus_bus_request_name(conn_, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &e);
  dbus_error_free(&e);
}

void TestBus::serve(std::function<void(DBusMessage*)> handle) {
  loop_ = std::thread([this, handle = std::move(handle)] {
    while (!stop_) {
      // The 50 ms limit lets the loop look at stop_ again when no message comes.
      dbus_connection_read_write(conn_, 50);
      while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        handle(m);
        dbus_message_unref(m);
      }
      dbus_connection_flush(conn_);
    }
  });
}

void TestBus::send(DBusMessage* m) {
  dbus_connection_send(conn_, m, nullptr);
  dbus_connection_flush(conn_);
  dbus_message_unref(m);
}

}  // namespace q::test
