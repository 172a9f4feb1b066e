#pragma once
// A desktop session for the tests: an X server without a screen (Xvfb) whose frame buffer
// is readable as a screenshot, a session bus of its own, and on that bus a tray host that
// records the items that register and can click their menus.
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace q::test {

class FakeDesktop {
 public:
  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // False when Xvfb or dbus-daemon is missing or did not start (the reason in error()).
  bool ok() const;
  std::string error() const;
  std::string display() const;     // for DISPLAY
  std::string busAddress() const;  // for DBUS_SESSION_BUS_ADDRESS

  // The screen as a binary PPM, or "" when it can't be read.
  std::string screenshot() const;
  // Pixels of the screenshot that are not black.
  static size_t litPixels(const std::string& ppm);
  // Pixels darker than mid-grey inside the box [x0, x1) x [y0, y1): drawn text and lines.
  static size_t inkPixels(const std::string& ppm, int x0, int y0, int x1, int y1);

  // An item that registered with the tray host: its bus name and object path.
  struct Item {
    std::string bus, path;
  };
  std::optional<Item> item() const;
  // A text property of the registered item ("" when unreadable).
  std::string itemText(const std::string& property) const;
  // The labels of its menu, in order, and a click on the one with that label.
  std::vector<std::string> menuLabels() const;
  bool click(const std::string& label) const;
  // The last error a call to the item answered.
  std::string lastError() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
