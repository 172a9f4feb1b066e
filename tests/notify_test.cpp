// Desktop notifications: shown by a fake notification service on a test session bus, once a
// minute per title, and nothing (no error for the caller) where no session bus runs.
#include "notify.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "config.h"
#include "fakes/fake_notifier.h"
#include "testutil.h"

namespace q {
namespace {

using test::FakeNotifier;
using namespace std::chrono_literals;

// Sends one text to a service with markup and to one without. With markup the body arrives
// escaped, "<" as "&lt;", or the service would read it as tags; without markup escaping would show
// as literal "&lt;". The title goes out unescaped in both cases.
TEST(Notify, ShowsTextAsItIs) {
  const std::string title = "Paused <now> & \"then\"", text = "a < b & 'c' > d";
  struct Case {
    bool markup;
    std::string body;
  };
  for (Case c : {Case{true, "a &lt; b &amp; &apos;c&apos; &gt; d"}, Case{false, text}}) {
    FakeNotifier bus(c.markup);
    // A machine where the test bus cannot start skips the test, as that says nothing about
    // osNotify.
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    Status s = osNotify(title, text, "/data/notify-icon.png");
    ASSERT_TRUE(s.ok()) << s.error().msg;
    auto shown = bus.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].app, "Quorlin");
    EXPECT_EQ(shown[0].summary, title) << "the title is plain text";
    EXPECT_EQ(shown[0].body, c.body) << c.markup;
    EXPECT_EQ(shown[0].icon, "/data/notify-icon.png");
  }
}

TEST(Notify, OddTextAndAbsentServices) {
  {
    // A program name that is not UTF-8 still makes a notification, without its bad bytes.
    FakeNotifier bus(false);
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    // The literal is split before "ame" because a hex escape takes every hex digit that follows:
    // "\xfeame" would read the "a" as part of the number.
    ASSERT_TRUE(osNotify("playing g\xff\xfe" "ame", "x", "").ok());
    ASSERT_EQ(bus.shown().size(), 1u);
    EXPECT_EQ(bus.shown()[0].summary, "playing game");
  }
  // This bus runs but has no notification service on it, which is a different failure from having
  // no bus.
  FakeNotifier nobody(true, false);
  if (!nobody.ok()) GTEST_SKIP() << nobody.error();
  TempDir run;
  struct Case {
    std::optional<std::string> addr;
    std::string err;
  };
  // From the outside in reverse: a bus without the service, an address whose socket does not
  // exist, and no address at all. The prefix of the error tells them apart.
  std::vector<Case> cases = {
      {nobody.address(), "notification service: "},
      {"unix:path=" + run.path + "/missing", "session bus: "},
      {std::nullopt, "no session bus"},
  };
  for (auto& c : cases) {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", c.addr);
    // Points at an empty directory, so a lookup there cannot find the real session bus of the
    // person running the test.
    ScopedEnv xdg("XDG_RUNTIME_DIR", run.path);
    Status s = osNotify("t", "x", "");
    ASSERT_FALSE(s.ok()) << c.err;
    // rfind with position 0 matches at the start only, so this checks a prefix.
    EXPECT_EQ(s.error().msg.rfind(c.err, 0), 0u) << s.error().msg;
  }
}

TEST(Notify, OncePerTitleAMinute) {
  NotifyLimit l;
  auto t0 = Clock::now();
  struct Step {
    std::string title;
    Duration at;
    bool shown;
  };
  // A refused try does not extend the wait: "paused" is shown at 0 s, refused at 30 s and 59 s,
  // and shown again at exactly 60 s. "resumed" counts for itself: shown at 30 s, so 80 s is only
  // 50 s later and is refused.
  std::vector<Step> steps = {{"paused", 0s, true},  {"paused", 30s, false}, {"resumed", 30s, true},
                             {"paused", 59s, false}, {"paused", 60s, true},  {"resumed", 80s, false}};
  for (auto& s : steps) EXPECT_EQ(l.allow(s.title, t0 + s.at), s.shown) << s.title << " at " << s.at.count();
}

TEST(Notify, FromTheAppOnItsOwnTask) {
  FakeNotifier bus(false);
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  TempDir d;
  const std::string title = "Notify test: from the app";
  desktopNotify(d.path, title, "first");
  desktopNotify(d.path, title, "second, within the minute");
  desktopNotify(d.path, title + " (other)", "third");
  // desktopNotify hands the work to another task, so the test polls for up to 10 s and stops at
  // the second notification.
  for (int i = 0; i < 1000 && bus.shown().size() < 2; i++) std::this_thread::sleep_for(10ms);
  auto shown = bus.shown();
  ASSERT_EQ(shown.size(), 2u);
  // Compared as a set because the two tasks may reach the bus in either order.
  std::set<std::string> bodies = {shown[0].body, shown[1].body};
  EXPECT_EQ(bodies, (std::set<std::string>{"first", "third"}));
  EXPECT_EQ(shown[0].icon, d.path + "/notify-icon.png");
}

}  // namespace
}  // namespace q
