#pragma once
// A private D-Bus for a test: its own dbus-daemon in a temporary folder, one connection that
// owns the names a fake serves, and a loop that hands each message arriving there to the fake.
#include <dbus/dbus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace q {
class Child;
}

namespace q::test {

class TestBus {
 public:
  TestBus();
  ~TestBus();  // the loop ends before the connections close and the daemon goes
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;

  // False when no daemon could be started here (the reason in error()).
  bool ok() const { return conn_ != nullptr; }
  std::string error() const { return err_; }
  std::string address() const { return addr_; }
  DBusConnection* conn() const { return conn_; }

  void own(const char* name);
  // Starts the loop; handle sees every incoming message and must not keep it.
  void serve(std::function<void(DBusMessage*)> handle);
  // Sends a message from the serving connection at once, and drops it.
  void send(DBusMessage* m);
  // Another connection to this bus, registered; nullptr when it can't be made.
  DBusConnection* open() const;

 private:
  std::string dir_, addr_, err_;
  std::unique_ptr<Child> daemon_;
  DBusConnection* conn_ = nullptr;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

// Closes and drops a connection made by open().
void closeBus(DBusConnection* c);

}  // namespace q::test
