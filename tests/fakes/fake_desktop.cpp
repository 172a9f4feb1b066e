/*
 * Gives a test a virtual X screen and a session bus on which it plays the status notifier watcher,
 * so a tray item, its menu and what is drawn can be checked without a real desktop. The
 * constructor starts Xvfb, then the bus, and keeps an error text if a step fails, so ok() is to be
 * checked first. A registering item is stored under a mutex; the text, menu and click calls copy
 * it and then call it over a second connection. Screenshots go another way: Xvfb's frame buffer
 * file becomes a PPM string for the two pixel counters.
 */
#include "fakes/fake_desktop.h"

#include <dbus/dbus.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "fakes/test_bus.h"

namespace q::test {

namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";

// Reads bytes at to at + 3, so the caller must have checked the size: 00 00 05 00 gives 1280. The
// uint8_t cast comes first because a signed char of 0x80 would otherwise widen to 0xffffff80.
uint32_t be32(const std::string& b, size_t at) {
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[at + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// The menu's entries, depth first: (id, label) of each entry with a label.
void walkLayout(DBusMessageIter* node, std::vector<std::pair<int32_t, std::string>>& out) {
  if (dbus_message_iter_get_arg_type(node) != DBUS_TYPE_STRUCT) return;
  DBusMessageIter s;
  dbus_message_iter_recurse(node, &s);
  int32_t id = 0;
  if (dbus_message_iter_get_arg_type(&s) != DBUS_TYPE_INT32) return;
  dbus_message_iter_get_basic(&s, &id);
  // A node is an id, a property dictionary and an array of variants holding child nodes, so the
  // iterator has to move through them in that order.
  dbus_message_iter_next(&s);
  DBusMessageIter props;
  dbus_message_iter_recurse(&s, &props);
  std::string label;
  while (dbus_message_iter_get_arg_type(&props) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter e, v;
    dbus_message_iter_recurse(&props, &e);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&e, &key);
    dbus_message_iter_next(&e);
    dbus_message_iter_recurse(&e, &v);
    if (key && std::strcmp(key, "label") == 0 && dbus_message_iter_get_arg_type(&v) == DBUS_TYPE_STRING) {
      const char* l = nullptr;
      dbus_message_iter_get_basic(&v, &l);
      label = l ? l : "";
    }
    dbus_message_iter_next(&props);
  }
  // Entries without a label, such as separators, are left out, but their children are still
  // visited. A parent is pushed before its children.
  if (!label.empty()) out.push_back({id, label});
  dbus_message_iter_next(&s);
  DBusMessageIter kids;
  dbus_message_iter_recurse(&s, &kids);
  while (dbus_message_iter_get_arg_type(&kids) == DBUS_TYPE_VARIANT) {
    DBusMessageIter v;
    dbus_message_iter_recurse(&kids, &v);
    walkLayout(&v, out);
    dbus_message_iter_next(&kids);
  }
}

}  // namespace

// The bus handler writes item, and the calls made for the test read it; mu guards that field
// alone.
struct FakeDesktop::Impl {
  std::string dir, err, display;
  std::unique_ptr<Child> xvfb;
  DBusConnection* caller = nullptr;  // the test's own calls
  mutable std::mutex mu;
  std::optional<Item> item;
  std::unique_ptr<TestBus> bus;  // its connection owns the watcher's name

  void serve(DBusMessage* m) {
    if (dbus_message_is_method_call(m, kWatcher, "RegisterStatusNotifierItem")) {
      const char* path = nullptr;
      if (dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &path, DBUS_TYPE_INVALID)) {
        // A later registration replaces the earlier one. The item is addressed by the sender's bus
        // name together with the path it passed.
        std::lock_guard lk(mu);
        item = Item{dbus_message_get_sender(m), path};
      }
      bus->send(dbus_message_new_method_return(m));
    } else if (dbus_message_get_type(m) == DBUS_MESSAGE_TYPE_METHOD_CALL && !dbus_message_get_no_reply(m)) {
      // An error reply lets the caller go on at once instead of waiting for its timeout; callers
      // that asked for no reply get none.
      bus->send(dbus_message_new_error(m, DBUS_ERROR_UNKNOWN_METHOD, "not served here"));
    }
  }

  // Holds the latest failed call as "name: message". A call that succeeds does not clear it.
  mutable std::string lastError;

  // Takes over the caller's reference to m and blocks for up to 30 seconds. An error reply also
  // comes back as null, with its text in lastError; a reply that is returned must be unreferenced
  // by the caller.
  DBusMessage* call(DBusMessage* m) const {
    DBusError e;
    dbus_error_init(&e);
    DBusMessage* r = dbus_connection_send_with_reply_and_block(caller, m, 30000, &e);
    dbus_message_unref(m);
    if (dbus_error_is_set(&e)) lastError = std::string(e.name ? e.name : "") + ": " + (e.message ? e.message : "");
    dbus_error_free(&e);
    return r;
  }

  std::string property(const std::string& prop, int type) const {
    // The item is copied and the lock dropped before the blocking call, since serve needs the same
    // lock to take a registration.
    auto it = [&] {
      std::lock_guard lk(mu);
      return item;
    }();
    if (!it) return "";
    DBusMessage* m =
        dbus_message_new_method_call(it->bus.c_str(), it->path.c_str(), "org.freedesktop.DBus.Properties", "Get");
    const char* iface = "org.kde.StatusNotifierItem";
    const char* p = prop.c_str();
    dbus_message_append_args(m, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &p, DBUS_TYPE_INVALID);
    DBusMessage* r = call(m);
    if (!r) return "";
    std::string out;
    DBusMessageIter i, v;
    if (dbus_message_iter_init(r, &i) && dbus_message_iter_get_arg_type(&i) == DBUS_TYPE_VARIANT) {
      dbus_message_iter_recurse(&i, &v);
      // The value is read as a char pointer, so type must be one of D-Bus's string-like types. The
      // pointer refers into the reply, which is why the text is copied out before the unref.
      if (dbus_message_iter_get_arg_type(&v) == type) {
        const char* s = nullptr;
        dbus_message_iter_get_basic(&v, &s);
        out = s ? s : "";
      }
    }
    dbus_message_unref(r);
    return out;
  }

  std::vector<std::pair<int32_t, std::string>> layout() const {
    std::vector<std::pair<int32_t, std::string>> out;
    std::string menu = property("Menu", DBUS_TYPE_OBJECT_PATH);
    auto it = [&] {
      std::lock_guard lk(mu);
      return item;
    }();
    if (menu.empty() || !it) return out;
    DBusMessage* m = dbus_message_new_method_call(it->bus.c_str(), menu.c_str(), kMenuIface, "GetLayout");
    // Parent 0 is the menu's root, depth -1 asks for every level, and the empty name list below
    // asks for all properties.
    int32_t parent = 0, depth = -1;
    DBusMessageIter a, names;
    dbus_message_iter_init_append(m, &a);
    dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &parent);
    dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &depth);
    dbus_message_iter_open_container(&a, DBUS_TYPE_ARRAY, "s", &names);
    dbus_message_iter_close_container(&a, &names);
    DBusMessage* r = call(m);
    if (!r) return out;
    DBusMessageIter i;
    // The reply starts with the layout's revision number, which is skipped to reach the root node.
    if (dbus_message_iter_init(r, &i) && dbus_message_iter_get_arg_type(&i) == DBUS_TYPE_UINT32 &&
        dbus_message_iter_next(&i))
      walkLayout(&i, out);
    dbus_message_unref(r);
    return out;
  }
};

FakeDesktop::FakeDesktop() : impl_(std::make_unique<Impl>()) {
  for (const char* p : {"Xvfb", "dbus-daemon"})
    if (lookPath(p).empty()) {
      impl_->err = std::string(p) + " is not installed";
      return;
    }
  char tmpl[] = "/tmp/quorlin-desktop-XXXXXX";
  impl_->dir = ::mkdtemp(tmpl);
  // A free display number: Xvfb ends at once when another server holds it.
  int base = 300 + int(::getpid() % 4000);
  for (int n = base; n < base + 40 && !impl_->xvfb; n++) {
    std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    if (fileExists("/tmp/.X" + std::to_string(n) + "-lock") || fileExists(sock)) continue;
    // A black root window (-br) is what lets litPixels count only what was drawn, and -fbdir puts
    // the frame buffer file where screenshot reads it.
    auto x = Child::start(ChildOptions{.argv = {"Xvfb", ":" + std::to_string(n), "-screen", "0", "1280x800x24", "-br",
                                                "-nolisten", "tcp", "-fbdir", impl_->dir},
                                       .logPath = impl_->dir + "/xvfb.log"});
    if (!x.ok()) continue;
    // Two desktops starting at once can pick the same number: the display is ours only
    // when its lock file names our server.
    std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    auto ours = [&] { return trim(readFile(lock).valueOr("")) == std::to_string((*x)->pid()); };
    // Waits up to 10 seconds (1000 times 10 ms), and stops early if the server exits.
    for (int i = 0; i < 1000 && (*x)->alive() && !(fileExists(sock) && ours()); i++) ::usleep(10000);
    if ((*x)->alive() && fileExists(sock) && ours()) {
      impl_->xvfb = std::move(*x);
      impl_->display = ":" + std::to_string(n);
    } else {
      (*x)->kill();
    }
  }
  if (!impl_->xvfb) {
    impl_->err = "Xvfb did not start: " + readFile(impl_->dir + "/xvfb.log").valueOr("");
    return;
  }
  impl_->bus = std::make_unique<TestBus>();
  impl_->caller = impl_->bus->ok() ? impl_->bus->open() : nullptr;
  if (!impl_->caller) {
    impl_->err = "the session bus did not come up: " + impl_->bus->error();
    return;
  }
  impl_->bus->own(kWatcher);
  impl_->bus->serve([this](DBusMessage* m) { impl_->serve(m); });
}

FakeDesktop::~FakeDesktop() {
  // The bus goes first, while the mutex and item its handler uses still exist.
  impl_->bus.reset();
  closeBus(impl_->caller);
  if (impl_->xvfb) {
    // Ended with SIGTERM, Xvfb removes its lock file and socket itself; what a server that had
    // to be killed left behind goes here, while the lock still names it.
    impl_->xvfb->stop();
    // Drops the colon: ":645" becomes "645".
    std::string n = impl_->display.substr(1);
    std::string lock = "/tmp/.X" + n + "-lock";
    if (trim(readFile(lock).valueOr("")) == std::to_string(impl_->xvfb->pid())) {
      (void)removeAll(lock);
      (void)removeAll("/tmp/.X11-unix/X" + n);
    }
  }
  if (!impl_->dir.empty()) (void)removeAll(impl_->dir);
}

bool FakeDesktop::ok() const { return impl_->err.empty(); }
std::string FakeDesktop::error() const { return impl_->err; }
std::string FakeDesktop::display() const { return impl_->display; }
std::string FakeDesktop::busAddress() const { return impl_->bus ? impl_->bus->address() : ""; }

std::string FakeDesktop::screenshot() const {
  // The frame buffer is an XWD file: a big-endian header, the colour map, then the pixels.
  auto xwd = readFile(impl_->dir + "/Xvfb_screen0", 64u << 20);
  // The header fields used below end at byte 80, so this check covers them. An empty string stands
  // for every failure here.
  if (!xwd.ok() || xwd->size() < 100) return "";
  const std::string& b = *xwd;
  uint32_t header = be32(b, 0), width = be32(b, 16), height = be32(b, 20), order = be32(b, 28),
           bpp = be32(b, 44), stride = be32(b, 48), ncolors = be32(b, 76);
  // Each colour map entry takes 12 bytes, so 256 colours put the pixels 3072 bytes after the
  // header.
  size_t at = size_t(header) + size_t(ncolors) * 12;
  if (bpp != 32 || width == 0 || height == 0 || at + size_t(stride) * height > b.size()) return "";
  std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++) {
      // Rows are stepped by stride, not by width * 4, because a row may carry padding.
      const char* p = b.data() + at + size_t(y) * stride + size_t(x) * 4;
      // Order 0 means the least significant byte is first: bytes 10 20 30 00 give 0x302010,
      // written out as red 30, green 20, blue 10.
      uint32_t v = order == 0 ? uint32_t(uint8_t(p[0])) | uint32_t(uint8_t(p[1])) << 8 | uint32_t(uint8_t(p[2])) << 16
                              : uint32_t(uint8_t(p[3])) | uint32_t(uint8_t(p[2])) << 8 | uint32_t(uint8_t(p[1])) << 16;
      ppm += char((v >> 16) & 0xff);
      ppm += char((v >> 8) & 0xff);
      ppm += char(v & 0xff);
    }
  return ppm;
}

// Counts pixels that are not pure black; an empty screenshot gives 0.
size_t FakeDesktop::litPixels(const std::string& ppm) {
  // Past the three header lines.
  size_t at = 0;
  // Stops after the third newline, since a colour byte of value 10 in the pixels looks just like
  // one.
  for (int lines = 0; lines < 3 && at < ppm.size(); at++)
    if (ppm[at] == '\n') lines++;
  size_t n = 0;
  for (; at + 2 < ppm.size(); at += 3)
    if (ppm[at] || ppm[at + 1] || ppm[at + 2]) n++;
  return n;
}

// Counts dark pixels in the rectangle from (x0, y0) up to but not including (x1, y1), clipped to
// the image. A header that can't be read gives 0.
size_t FakeDesktop::inkPixels(const std::string& ppm, int x0, int y0, int x1, int y1) {
  std::vector<std::string> head;
  size_t at = 0;
  while (head.size() < 3 && at < ppm.size()) {
    size_t nl = ppm.find('\n', at);
    if (nl == std::string::npos) return 0;
    head.push_back(ppm.substr(at, nl - at));
    at = nl + 1;
  }
  int w = 0, h = 0;
  if (head.size() < 3 || std::sscanf(head[1].c_str(), "%d %d", &w, &h) != 2) return 0;
  size_t n = 0;
  for (int y = std::max(0, y0); y < std::min(h, y1); y++)
    for (int x = std::max(0, x0); x < std::min(w, x1); x++) {
      // With a 1280 pixel wide image the header is 16 bytes, so pixel (2, 1) starts at 16 + 1282 *
      // 3 = 3862.
      size_t i = at + (size_t(y) * size_t(w) + size_t(x)) * 3;
      if (i + 2 >= ppm.size()) return n;
      // Green weighs most and blue least: pure red comes to 76 and counts as ink, pure green comes
      // to 153 and does not.
      int lum = (uint8_t(ppm[i]) * 3 + uint8_t(ppm[i + 1]) * 6 + uint8_t(ppm[i + 2])) / 10;
      if (lum < 128) n++;
    }
  return n;
}

std::optional<FakeDesktop::Item> FakeDesktop::item() const {
  std::lock_guard lk(impl_->mu);
  return impl_->item;
}

// Empty when no item has registered, the call failed or the property is not a string; lastError
// tells more only for a failed call.
std::string FakeDesktop::itemText(const std::string& property) const {
  return impl_->property(property, DBUS_TYPE_STRING);
}

std::string FakeDesktop::lastError() const { return impl_->lastError; }

std::vector<std::string> FakeDesktop::menuLabels() const {
  std::vector<std::string> out;
  for (auto& [id, label] : impl_->layout()) out.push_back(label);
  return out;
}

bool FakeDesktop::click(const std::string& label) const {
  auto it = item();
  std::string menu = impl_->property("Menu", DBUS_TYPE_OBJECT_PATH);
  if (!it || menu.empty()) return false;
  // The layout is fetched anew for each click, so the id is a current one. The label must match
  // exactly, and the first match in depth-first order is taken.
  for (auto& [id, l] : impl_->layout()) {
    if (l != label) continue;
    DBusMessage* m = dbus_message_new_method_call(it->bus.c_str(), menu.c_str(), kMenuIface, "Event");
    DBusMessageIter a, v;
    dbus_message_iter_init_append(m, &a);
    // Event takes an id, an event name, a variant of data and a timestamp; the data and the time
    // are only filled with zeros.
    int32_t which = id, zero = 0;
    uint32_t when = 0;
    const char* kind = "clicked";
    dbus_message_iter_append_basic(&a, DBUS_TYPE_INT32, &which);
    dbus_message_iter_append_basic(&a, DBUS_TYPE_STRING, &kind);
    dbus_message_iter_open_container(&a, DBUS_TYPE_VARIANT, "i", &v);
    dbus_message_iter_append_basic(&v, DBUS_TYPE_INT32, &zero);
    dbus_message_iter_close_container(&a, &v);
    dbus_message_iter_append_basic(&a, DBUS_TYPE_UINT32, &when);
    DBusMessage* r = impl_->call(m);
    if (r) dbus_message_unref(r);
    // True means the item answered the event, not that the action behind the entry has finished.
    return r != nullptr;
  }
  return false;
}

}  // namespace q::test
