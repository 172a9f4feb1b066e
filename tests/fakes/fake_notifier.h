#pragma once
// A test session bus (its own dbus-daemon in a temporary folder) with a fake desktop
// notification service on it that records every notification it is asked to show.
#include <memory>
#include <string>
#include <vector>

namespace q::test {

class FakeNotifier {
 public:
  struct Shown {
    std::string app, icon, summary, body;
  };
  // markup: whether the service says it renders markup in bodies; own: whether it takes the
  // service's name at all.
  explicit FakeNotifier(bool markup = true, bool own = true);
  ~FakeNotifier();
  FakeNotifier(const FakeNotifier&) = delete;
  FakeNotifier& operator=(const FakeNotifier&) = delete;

  bool ok() const;
  std::string error() const;
  // For DBUS_SESSION_BUS_ADDRESS.
  std::string address() const;
  std::vector<Shown> shown() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
