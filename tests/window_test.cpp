// The app window, start at login and window mode's way out, through fake browsers on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "app.h"
#include "autostart.h"
#include "log_lines.h"
#include "base/log.h"
#include "config.h"
#include "desktop_proc.h"
#include "netns.h"
#include "tray.h"
#include "updater.h"
#include "window.h"

using namespace q;
using namespace q::desk;

namespace {

// The size flag has to stay first: expectedArgs puts element 0 ahead of the profile folder and the
// other flags after it. The tests compare whole argument lists, so a change of order here fails
// them as surely as a missing flag.
const std::vector<std::string> kWindowFlags = {
    "--window-size=1120,740",         "--no-first-run",         "--no-default-browser-check",
    "--disable-extensions",           "--disable-sync",         "--disable-background-networking",
    "--disable-component-update",     "--disable-features=Translate,MediaRouter",
    "--disable-default-apps",         "--no-pings"};

// The arguments a window on url with profile gets, in their order.
std::vector<std::string> expectedArgs(const std::string& url, const std::string& profile) {
  std::vector<std::string> a{"--app=" + url, kWindowFlags[0], "--user-data-dir=" + profile};
  // begin() + 1 skips the size flag, which already stands in front of --user-data-dir.
  a.insert(a.end(), kWindowFlags.begin() + 1, kWindowFlags.end());
  return a;
}

}  // namespace

// Control bytes, among them tab, newline and 0x7f, are dropped from a token while the rest is
// kept, so "id\tx" becomes "idx". A token with nothing left is omitted instead of being kept
// empty, and names such as PATH never get through. A 4 MiB token is cut to kLaunchTokenMax, not
// refused.
TEST(WindowTokens, OnlyTheTwoNamesCleanedAndCapped) {
  struct Case {
    std::map<std::string, std::string> in, out;
  } cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "gnome-shell/x-123"}}, {{"XDG_ACTIVATION_TOKEN", "gnome-shell/x-123"}}},
      {{{"XDG_ACTIVATION_TOKEN", "a\nb\rc\x01\x7f"}, {"DESKTOP_STARTUP_ID", "id\tx"}},
       {{"XDG_ACTIVATION_TOKEN", "abc"}, {"DESKTOP_STARTUP_ID", "idx"}}},
      {{{"DESKTOP_STARTUP_ID", "\n\n"}, {"LD_PRELOAD", "/tmp/evil.so"}, {"PATH", "/tmp"}}, {}},
      {{{"XDG_ACTIVATION_TOKEN", std::string(4 << 20, 'z')}},
       {{"XDG_ACTIVATION_TOKEN", std::string(kLaunchTokenMax, 'z')}}},
  };
  for (auto& c : cases) EXPECT_EQ(cleanLaunchTokens(c.in), c.out);
}

// The first browser present wins; with none, xdg-open gets the address; with nothing at all
// the log tells the member where to go.
TEST(WindowOpen, FallbackChainArgsAndEnvironment) {
  TempDir d;
  std::string log = d.path + "/rec";
  std::string profile = d.path + "/data/window";
  // The test process itself carries this variable, so a launcher that merely passed its own
  // environment on would hand the old token to the browser.
  ScopedEnv stale("DESKTOP_STARTUP_ID", "stale-from-this-start");
  struct Case {
    std::vector<std::string> present;
    std::string used;  // the program that must have run; "" for none
  } cases[] = {
      {{"google-chrome", "chromium", "microsoft-edge"}, "chromium"},
      {{"microsoft-edge", "google-chrome"}, "google-chrome"},
      {{"microsoft-edge"}, "microsoft-edge"},
      {{"xdg-open"}, "xdg-open"},
      {{}, ""},
  };
  int i = 0;
  for (auto& c : cases) {
    // A fresh folder per case, bin0 to bin4, is the whole PATH, so neither an earlier case's
    // programs nor the machine's real browsers can be found.
    std::string bin = d.path + "/bin" + std::to_string(i++);
    ASSERT_TRUE(makeDirs(bin, 0755).ok());
    for (auto& p : c.present) recordingProgram(bin + "/" + p, log + "-" + p);
    ScopedEnv path("PATH", bin);
    LogLines lines;
    // The token still holds a control byte here and must arrive as "tok-1", which shows that
    // openAppWindow cleans tokens itself. Only the microsoft-edge case passes a fragment, to cover
    // both forms of the address.
    openAppWindow("127.0.0.1:47555", d.path + "/data", {{"XDG_ACTIVATION_TOKEN", "tok\x02-1"}},
                  c.used == "microsoft-edge" ? "#community" : "");
    if (c.used.empty()) {
      EXPECT_TRUE(lines.has("open window: exec: \"xdg-open\": executable file not found "
                            "(open http://127.0.0.1:47555/ yourself)"));
      continue;
    }
    std::string rec = log + "-" + c.used;
    // The browser runs on its own after openAppWindow returns, so its record may appear a little
    // later.
    ASSERT_TRUE(eventually([&] { return recorded(rec, 1).has_value(); })) << c.used;
    // The values are copied out before the record's file is removed. Record names depend on the
    // program and not on the case, so a leftover would satisfy a later case that uses the same
    // program.
    Recorded r = *recorded(rec, 1);
    (void)removeAll(rec + ".1");
    std::string url = c.used == "microsoft-edge" ? "http://127.0.0.1:47555/#community" : "http://127.0.0.1:47555/";
    if (c.used == "xdg-open") EXPECT_EQ(r.args, std::vector<std::string>{url});
    else EXPECT_EQ(r.args, expectedArgs(url, profile)) << c.used;
    EXPECT_EQ(r.env["XDG_ACTIVATION_TOKEN"], "tok-1");
    EXPECT_FALSE(r.env.count("DESKTOP_STARTUP_ID")) << "a token of another start travelled along";
    for (auto& p : c.present)
      if (p != c.used) {
        // Programs that are present but lose must not have run at all; opening two windows would
        // be wrong too.
        EXPECT_FALSE(recorded(log + "-" + p, 1).has_value()) << p;
      }
  }
}

// Links go to the member's opener only when they are web or mail links.
TEST(WindowOpen, OnlyWebAndMailLinksOpen) {
  TempDir d;
  std::string bin = d.path + "/bin", log = d.path + "/opened";
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  recordingProgram(bin + "/xdg-open", log);
  ScopedEnv path("PATH", bin);
  // The scheme is matched without regard to case. Spaces and line breaks refuse the whole link,
  // even behind an allowed scheme, and "--help" is refused because the opener could read it as an
  // option.
  struct Case {
    std::string link;
    bool opens;
  } cases[] = {
      {"https://quorlin.net/guide", true},
      {"http://status.example/x?y=1", true},
      {"mailto:support@quorlin.net?subject=Help", true},
      {"MAILTO:support@quorlin.net", true},
      {"HTTPS://quorlin.net/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy-microphone", false},
      {"ftp://files.example/", false},
      {"/usr/bin/xterm", false},
      {"--help", false},
      {"", false},
      {"https://quorlin.net/a b", false},
      {"mailto:a@b.example\nTo: c@d.example", false},
  };
  // Records are numbered by run and a refused link must leave none, so the number moves only for
  // allowed links. With five of them, the check after the loop looks for record 6, which would
  // exist if a refused link had started the opener.
  int opened = 0;
  for (auto& c : cases) {
    Status st = openExternal(c.link);
    EXPECT_EQ(st.ok(), c.opens) << c.link;
    // The check on its own and the call that opens must agree on each link, or callers asking
    // first would get a different answer from the one they meet on opening.
    EXPECT_EQ(externalLinkAllowed(c.link), c.opens) << c.link;
    if (!c.opens) {
      EXPECT_TRUE(startsWith(st.error().msg, "refusing to open")) << c.link;
      continue;
    }
    ++opened;
    ASSERT_TRUE(eventually([&] { return recorded(log, opened).has_value(); })) << c.link;
    EXPECT_EQ(recorded(log, opened)->args, std::vector<std::string>{c.link});
  }
  EXPECT_FALSE(recorded(log, opened + 1).has_value());
}

TEST(Autostart, EntryWrittenQuotedAndRemoved) {
  TempDir d;
  // Moves the autostart folder into the temporary one, so the test neither reads nor removes the
  // entry of whoever runs it.
  ScopedEnv cfg("XDG_CONFIG_HOME", d.path + "/cfg");
  std::string file = d.path + "/cfg/autostart/quorlin.desktop";
  EXPECT_EQ(autostartFile(), file);
  ASSERT_TRUE(setAutostart(true).ok());
  // setAutostart names the running executable, which here is the test program.
  std::string self = selfExe().value();
  std::string text = readFile(file).valueOr("");
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=Quorlin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nExec=\"" + self + "\" --background\n"), std::string::npos) << text;
  ASSERT_TRUE(setAutostart(false).ok());
  EXPECT_FALSE(fileExists(file));
  EXPECT_TRUE(setAutostart(false).ok()) << "no entry to remove is no failure";

  // Two layers of escaping meet here. A quote, dollar sign, backtick or backslash gets a backslash
  // for the quoted argument, then each backslash is doubled for the desktop file's string value: $
  // becomes \\$ and one backslash becomes four. A percent sign is doubled because Exec uses it for
  // field codes. Spaces and apostrophes need only the surrounding quotes.
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/My Apps/quorlin", R"("/opt/My Apps/quorlin")"},
      {"/o/100%/q", R"("/o/100%%/q")"},
      {"/o/$(x)/`y`/q", R"("/o/\\$(x)/\\`y\\`/q")"},
      {"/o/a\"b/c\\d", R"("/o/a\\"b/c\\\\d")"},
      {"/o/it's/q", R"("/o/it's/q")"},
  };
  for (auto& c : cases) {
    auto e = autostartEntry(c.path);
    ASSERT_TRUE(e.ok()) << c.path;
    EXPECT_NE(e->find("\nExec=" + c.exec + " --background\n"), std::string::npos) << *e;
  }
  // A line break would end the Exec line and let the rest of the path be read as another key, so
  // no entry is made.
  EXPECT_FALSE(autostartEntry("/o/new\nline").ok());
}

// Signed out wins over paused in the status line, while the pause or resume label follows enabled
// alone: the last case shows "signed out" together with kTrayResume. A blocked hub reads as
// connecting. The last field is true only where companionShowing is set.
TEST(TrayView, LinesFollowTheState) {
  struct Case {
    TrayState s;
    TrayView v;
  } cases[] = {
      {{.signedIn = false, .enabled = true, .hubStatus = "signed-out"}, {"Quorlin — signed out", kTrayPause, false}},
      {{.signedIn = true, .enabled = true, .hubStatus = "connecting"}, {"Quorlin — connecting…", kTrayPause, false}},
      {{.signedIn = true, .enabled = true, .hubStatus = "blocked"}, {"Quorlin — connecting…", kTrayPause, false}},
      {{.signedIn = true, .enabled = true, .hubStatus = "connected", .companionShowing = true},
       {"Quorlin — sharing", kTrayPause, true}},
      {{.signedIn = true, .enabled = false, .hubStatus = "disabled"}, {"Quorlin — paused", kTrayResume, false}},
      {{.signedIn = false, .enabled = false, .hubStatus = "signed-out"}, {"Quorlin — signed out", kTrayResume, false}},
  };
  for (auto& c : cases) EXPECT_EQ(trayView(c.s), c.v) << c.v.status;
}

// Window mode without a display: the window opens 300 ms after start, a second start hands
// its token over, and a stop signal ends the node in order with exit code 0.
TEST(WindowMode, OpensShowsAndQuitsOnSignal) {
  TempDir d;
  std::string bin = d.path + "/bin", log = d.path + "/browser", data = d.path + "/data";
  recordingProgram(bin + "/chromium", log);
  int port = freePort();
  Env e = nodeEnv(data, port);
  // bin goes in front of the real PATH, so the fake chromium is found before an installed one and
  // the node keeps its other tools.
  e.set("PATH", bin + ":" + getenvStr("PATH"));
  e.set("XDG_ACTIVATION_TOKEN", "first-launch");
  NodeRun node({QUORLIN_BIN}, e, port, d.path + "/out");
  ASSERT_TRUE(node.up());
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(eventually([&] { return recorded(log, 1).has_value(); }));
  EXPECT_EQ(recorded(log, 1)->args, expectedArgs(url, data + "/window"));
  EXPECT_EQ(recorded(log, 1)->env["XDG_ACTIVATION_TOKEN"], "first-launch");

  // The second start shares data folder and port with the first, but its environment is not given
  // bin. Record 2 in the same log therefore comes from a window the running node opened, and exit
  // code 0 within 20 seconds shows that the second process did not stay as a node.
  RunOptions o;
  o.env = nodeEnv(data, port);
  o.env->set("XDG_ACTIVATION_TOKEN", "second-launch");
  auto second = runCommand({QUORLIN_BIN}, 20s, o);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  ASSERT_TRUE(eventually([&] { return recorded(log, 2).has_value(); }));
  EXPECT_EQ(recorded(log, 2)->env["XDG_ACTIVATION_TOKEN"], "second-launch");
  // Bodies that are not the launch tokens open a window without them.
  EXPECT_EQ(localCall(port, "POST", "/api/show", "{\"XDG_ACTIVATION_TOKEN\": [1]}").status, 200);
  ASSERT_TRUE(eventually([&] { return recorded(log, 3).has_value(); }));
  EXPECT_FALSE(recorded(log, 3)->env.count("XDG_ACTIVATION_TOKEN"));
  // A megabyte of tokens is refused before any window opens.
  EXPECT_EQ(localCall(port, "POST", "/api/show", "{\"XDG_ACTIVATION_TOKEN\": \"" + std::string(1 << 20, 'x') + "\"}").status,
            413);

  // Three windows are all there may be: the first start, the second start and the call with a
  // malformed token. A fourth would mean that the refused body had opened one.
  EXPECT_FALSE(recorded(log, 4).has_value());
  ::kill(node.child->pid(), SIGTERM);
  // The log is read only after the process has ended, so its last lines are there.
  auto code = node.child->wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::string nodeLog = readFile(data + "/quorlin.log").valueOr("");
  EXPECT_NE(nodeLog.find("tray: no display; the node runs without one"), std::string::npos) << nodeLog;
  EXPECT_NE(nodeLog.find("quit on SIGTERM"), std::string::npos) << nodeLog;
}

// A fresh install in window mode, on the default folders and port, turns start at login on.
// The default port is the machine's: the node runs in a network of its own, where it is free
// whatever else runs here.
TEST(WindowMode, FreshInstallStartsAtLogin) {
  test::LoopNetns ns("qwin");
  // The test is skipped only when both ways fail. Without a namespace it can still run on the
  // machine's own network if the port is free.
  if (!ns.ok && !listenTCP("127.0.0.1:47321").ok())
    GTEST_SKIP() << "no network namespace (" << ns.err << ") and the default UI port is in use";
  TempDir d;
  test::inNetns(ns.ok ? ns.name : "", [&] {
    Env e = nodeEnv("", 47321);
    // With both overrides gone the node has to choose its data folder and port itself, which is
    // what a fresh install does.
    e.unset("QUORLIN_DATA");
    e.unset("QUORLIN_UI_PORT");
    // The default folders are derived from these two, so the entry and the data folder land in the
    // temporary folder and not in the real home.
    e.set("HOME", d.path);
    e.set("XDG_CONFIG_HOME", d.path + "/cfg");
    e.set("PATH", d.path + "/nobin");  // no browser: the window only logs where to go
    NodeRun node({QUORLIN_BIN, "--background"}, e, 47321, d.path + "/out");
    ASSERT_TRUE(node.up()) << readFile(d.path + "/out").valueOr("");
    std::string entry = readFile(d.path + "/cfg/autostart/quorlin.desktop").valueOr("");
    // The entry holds the path with links resolved, so the expected one is made canonical too.
    EXPECT_NE(entry.find("Exec=\"" + std::filesystem::canonical(QUORLIN_BIN).string() + "\" --background"),
              std::string::npos)
        << entry;
    EXPECT_EQ(stateOf(47321)["autostart"], true);
    EXPECT_TRUE(fileExists(d.path + "/cfg/Quorlin/.quorlin-data"));
  });
}
