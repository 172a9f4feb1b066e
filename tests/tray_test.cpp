// The tray and the real app window on a desktop without a screen (Xvfb) with its own
// session bus.
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop_proc.h"
#include "fakes/fake_desktop.h"
#include "uninstall.h"

using namespace q;
using namespace q::desk;
using q::test::FakeDesktop;

namespace {

Env desktopEnv(const FakeDesktop& desk, const std::string& data, int port) {
  Env e = nodeEnv(data, port);
  // Its uninstall item would remove the shared egress proxy and network other tests use.
  e.set("QUORLIN_NO_CONTAINERS", "1");
  e.set("DISPLAY", desk.display());
  e.set("DBUS_SESSION_BUS_ADDRESS", desk.busAddress());
  e.unset("XDG_RUNTIME_DIR");
  return e;
}

}  // namespace

// The tray registers with the desktop's tray host, shows the menu's items and status line,
// and its quit item ends the node with exit code 0.
TEST(TrayDesktop, RegistersAndQuitsFromItsMenu) {
  FakeDesktop desk;
  if (!desk.ok()) GTEST_SKIP() << "no desktop for the tray here: " << desk.error();
  TempDir d;
  int port = freePort();
  std::string browser = d.path + "/browser";
  recordingProgram(d.path + "/bin/chromium", browser);
  Env e = desktopEnv(desk, d.path + "/data", port);
  e.set("PATH", d.path + "/bin:" + getenvStr("PATH"));
  NodeRun node({QUORLIN_BIN, "--background"}, e, port, d.path + "/out");
  ASSERT_TRUE(node.up());
  ASSERT_TRUE(eventually([&] { return desk.item().has_value(); }, 60s))
      << readFile(d.path + "/data/quorlin.log").valueOr("");
  EXPECT_EQ(desk.item()->path, "/org/ayatana/NotificationItem/quorlin");
  std::vector<std::string> want{"Quorlin — signed out", "Open Quorlin", "Pause sharing", "Show Tumo",
                                "Uninstall Quorlin…", "Quit Quorlin"};
  ASSERT_TRUE(eventually([&] { return desk.menuLabels() == want; }, 30s)) << join(desk.menuLabels(), " | ");
  EXPECT_EQ(desk.itemText("Title"), "Quorlin — signed out");
  EXPECT_EQ(desk.itemText("Id"), "quorlin");

  // Pause; then resume by a member who never consented: the window opens for the consent
  // and sharing stays off.
  ASSERT_TRUE(eventually([&] { return desk.click("Pause sharing"); }, 20s)) << desk.lastError();
  ASSERT_TRUE(eventually([&] { return stateOf(port)["enabled"] == false; }));
  ASSERT_TRUE(eventually([&] { return desk.menuLabels().at(2) == "Resume sharing"; }));
  ASSERT_TRUE(eventually([&] { return desk.click("Resume sharing"); }, 20s)) << desk.lastError();
  ASSERT_TRUE(eventually([&] { return recorded(browser, 1).has_value(); }));
  EXPECT_EQ(stateOf(port)["enabled"], false);
  // Uninstall asks the page once, in the window.
  ASSERT_TRUE(eventually([&] { return desk.click("Uninstall Quorlin…"); }, 20s)) << desk.lastError();
  ASSERT_TRUE(eventually([&] { return recorded(browser, 2).has_value(); }));
  EXPECT_EQ(stateOf(port)["install"]["uninstallAsk"], true);
  EXPECT_EQ(stateOf(port)["install"]["uninstallAsk"], false);

  // The node may end before it answers the click, so the click counts by the node's end.
  std::optional<int> code;
  ASSERT_TRUE(eventually([&] {
    (void)desk.click("Quit Quorlin");
    return (code = node.child->wait(2s)).has_value();
  }, 60s)) << "the quit item did not end the node: " << desk.lastError();
  EXPECT_EQ(*code, 0);
  std::string log = readFile(d.path + "/data/quorlin.log").valueOr("");
  EXPECT_NE(log.find("quit from the tray"), std::string::npos) << log;
}

// The real browser opens the node's page in its app window: seen through its debugging
// port and on the screen, which is saved as window-screenshot.ppm in the test folder.
TEST(WindowDesktop, ChromiumShowsTheNodePage) {
  if (lookPath("chromium").empty() && !fileExists("/usr/bin/chromium"))
    GTEST_SKIP() << "chromium is not installed (scripts/setup --tests installs it)";
  FakeDesktop desk;
  if (!desk.ok()) GTEST_SKIP() << "no desktop for the window here: " << desk.error();
  TempDir d;
  int port = freePort();
  std::string bin = d.path + "/bin", profile = d.path + "/data/window";
  // The sandbox needs a non-root user. The debugging port is the browser's own pick, named in
  // its profile once it listens: a port chosen here could be taken by another test before the
  // browser binds it. Its temporary files (the single-instance socket stays when it is ended)
  // go in the test's folder.
  std::string tmp = d.path + "/tmp";
  recordingProgram(bin + "/chromium", d.path + "/browser",
                   "/bin/mkdir -p '" + tmp + "'\nTMPDIR='" + tmp +
                       "' exec /usr/bin/chromium --no-sandbox --disable-gpu --remote-debugging-port=0 \"$@\"\n");
  Env e = desktopEnv(desk, d.path + "/data", port);
  e.set("PATH", bin + ":" + getenvStr("PATH"));
  e.set("HOME", d.path);
  // The browser is the member's program and outlives the node: end this test's own one.
  Finally closeWindow{[&] { closeAppWindows(profile); }};
  NodeRun node({QUORLIN_BIN}, e, port, d.path + "/out");
  ASSERT_TRUE(node.up());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  json page;
  std::string seen = "no DevToolsActivePort in the profile yet";
  auto loaded = [&] {
    std::string named = readFile(profile + "/DevToolsActivePort").valueOr("");
    int devtools = std::atoi(named.substr(0, named.find('\n')).c_str());
    if (devtools <= 0 || devtools > 65535) return false;
    HttpClient c(ClientOptions{.timeout = scaled(5s), .shared = false});
    ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(devtools) + "/json/list";
    auto res = c.Do(r);
    if (!res.ok()) {
      seen = "port " + std::to_string(devtools) + ": " + res.error().msg;
      return false;
    }
    seen = "port " + std::to_string(devtools) + ": " + cutTail(res->body, 2000);
    json list = parseJSON(res->body).valueOr(json());
    if (!list.is_array()) return false;
    for (auto& p : list)
      if (p.is_object() && jstr(p, "url") == url && jstr(p, "title") == "Quorlin") page = p;
    return page.is_object();
  };
  ASSERT_TRUE(eventually(loaded, scaled(60s)))
      << "the window did not load " << url << "; the browser " << (recorded(d.path + "/browser", 1) ? "started" : "never started")
      << "; its debugging port answered " << seen << "\n--- the node and the browser said ---\n"
      << cutTail(readFile(d.path + "/out").valueOr(""), 4000) << "\n--- the node's log ---\n"
      << cutTail(readFile(d.path + "/data/quorlin.log").valueOr(""), 4000);
  EXPECT_EQ(jstr(page, "type"), "page");
  // The window lights up 1120 x 740 of the black screen, and the page's text is drawn in
  // it below the browser's own bar.
  std::string shot;
  EXPECT_TRUE(eventually(
      [&] {
        shot = desk.screenshot();
        return FakeDesktop::litPixels(shot) >= size_t(1120 * 740 / 2) &&
               FakeDesktop::inkPixels(shot, 20, 80, 1100, 730) >= 20;
      },
      scaled(15s)))
      << FakeDesktop::litPixels(shot) << " pixels lit, " << FakeDesktop::inkPixels(shot, 20, 80, 1100, 730)
      << " drawn on the page";
  ASSERT_TRUE(writeFile(d.path + "/window-screenshot.ppm", shot, 0644).ok());
  node.child->kill();
}
