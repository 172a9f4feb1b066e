// Keep-awake: the member's wish and the holds combined, and the login manager's sleep
// inhibitor on a test system bus, in-process and through the binary.
#include <gtest/gtest.h>

#include <thread>

#include "awake.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "config.h"
#include "desktop_proc.h"
#include "fakes/fake_logind.h"
#include "testutil.h"
#include "worker.h"

namespace q {
namespace {

using test::FakeLogind;

// Counts the requests made and ended, and the log lines.
struct Recorder {
  // Only granted requests count in started; a refused one returns before the increment, so
  // active() stays false after a failure.
  int started = 0, stopped = 0;
  bool fail = false;
  std::vector<std::string> lines;
  // The log sink is shared by the whole process and captures this object, so the destructor clears
  // it before lines goes away. Two recorders alive at once would replace each other's sink.
  Recorder() {
    setLogSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~Recorder() { setLogSink({}); }
  // The returned function and each block's release both point back at this recorder, so it must
  // outlive the Awake that uses them. The tests declare the recorder first, which makes it the
  // last destroyed.
  Awake::Preventer preventer() {
    return [this]() -> Result<SleepBlock> {
      if (fail) return Error("login manager: Permission denied");
      started++;
      return SleepBlock{[this] { stopped++; }, "login manager"};
    };
  }
  // Counts lines that contain the text, so a line holding it twice still counts once.
  int count(const std::string& text) const {
    int n = 0;
    for (auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool active() const { return started > stopped; }
};

// Checked both in the in-process log lines and in the log file of the running binary, so the
// wording must match in full.
const char* kOnLine = "keep awake: on (the computer won't sleep while sharing or training)";

TEST(Awake, WishAndHolds) {
  Recorder r;
  Awake a(r.preventer());
  a.Set(true);
  // Repeating a wish already met makes no second request and logs no second line.
  a.Set(true);
  EXPECT_EQ(r.count(kOnLine), 1);
  EXPECT_EQ(r.started, 1);
  a.Set(false);
  EXPECT_FALSE(r.active());
  EXPECT_EQ(r.count("keep awake: off"), 1);

  // A hold while the wish is off keeps awake; releasing twice lowers it once.
  auto h1 = a.Hold();
  // The second hold joins the block the first one opened, so no further request is made.
  auto h2 = a.Hold();
  EXPECT_TRUE(r.active());
  EXPECT_TRUE(a.Training());
  // A copied release shares its spent state with the original: after h1() the copy does nothing,
  // and h2 still holds.
  auto copy = h1;
  h1();
  copy();
  EXPECT_TRUE(a.Training()) << "a copy of a release must not release a second hold";
  EXPECT_TRUE(r.active());
  a.Set(false);
  EXPECT_TRUE(r.active()) << "the wish off leaves a held keep-awake on";
  h2();
  EXPECT_FALSE(a.Training());
  EXPECT_FALSE(r.active());
  // One request for the first wish and one for the two overlapping holds: 1 + 1 = 2.
  EXPECT_EQ(r.started, 2);
  EXPECT_EQ(a.State(), json({{"on", false}, {"error", ""}}));
}

TEST(Awake, FailureIsShownAndRetried) {
  Recorder r;
  r.fail = true;
  Awake a(r.preventer());
  a.Set(true);
  EXPECT_EQ(a.State(), json({{"on", false}, {"error", "login manager: Permission denied"}}));
  EXPECT_EQ(r.count("keep awake: login manager: Permission denied"), 1);
  r.fail = false;
  // Taking a hold asks again because the wish is on but the last request failed. The success also
  // clears the stored error.
  auto release = a.Hold();
  EXPECT_EQ(a.State(), json({{"on", true}, {"error", ""}, {"by", "login manager"}}));
  release();
  EXPECT_TRUE(r.active()) << "the wish is still on";
}

TEST(Awake, LoginManagerOnTheSystemBus) {
  FakeLogind bus;
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  // The listing runs in a child, so it shows what children inherit. The count includes the shell's
  // and ls's own descriptors, so only the comparison with the count taken before the request means
  // anything.
  auto fds = [] { return runCommand({"sh", "-c", "ls /proc/self/fd | wc -l"}, 5s).out; };
  std::string before = fds();
  Awake a;
  a.Set(true);
  EXPECT_EQ(a.State(), json({{"on", true}, {"error", ""}, {"by", "login manager"}}));
  // No child inherits the inhibitor: it would outlive the request.
  EXPECT_EQ(fds(), before);
  // An assertion, not an expectation, because the next line indexes the first call.
  ASSERT_EQ(bus.calls().size(), 1u);
  auto c = bus.calls()[0];
  EXPECT_EQ(c.what, "sleep");
  EXPECT_EQ(c.who, "Quorlin");
  EXPECT_EQ(c.mode, "block");
  EXPECT_EQ(bus.held(), 1);
  a.Set(false);
  EXPECT_EQ(bus.held(), 0);
  EXPECT_EQ(a.State()["on"], false);
}

TEST(Awake, LoginManagerAnswers) {
  struct Case {
    FakeLogind::Answer answer;
    json state;
  };
  std::vector<Case> cases = {
      {FakeLogind::Answer::Deny, {{"on", false}, {"error", "login manager: Permission denied"}}},
      {FakeLogind::Answer::Garbage,
       {{"on", false},
        {"error", "login manager: unexpected answer: Argument 0 is specified to be of type \"unix_fd\", but is "
                  "actually of type \"string\""}}},
      {FakeLogind::Answer::Absent, {{"on", true}, {"error", ""}, {"by", "nothing: no login manager runs here"}}},
  };
  for (auto& c : cases) {
    // Each case gets its own bus, and the address is set before Awake makes its request.
    FakeLogind bus(c.answer);
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    Awake a;
    a.Set(true);
    EXPECT_EQ(a.State(), c.state) << int(c.answer);
    a.Set(false);
  }
  // No system bus at all: nothing to hold, nothing fails.
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quorlin-bus");
  Awake a;
  a.Set(true);
  EXPECT_EQ(a.State(), json({{"on", true}, {"error", ""}, {"by", "nothing: no login manager runs here"}}));
}

TEST(Awake, SilentLoginManagerIsAnError) {
  FakeLogind bus(FakeLogind::Answer::Silent);
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  Awake a;
  a.Set(true);
  json st = a.State();
  EXPECT_EQ(st["on"], false);
  // Only the prefix is compared; the rest of the message is left open, and the whole state is
  // printed on a mismatch.
  EXPECT_TRUE(startsWith(st["error"].get<std::string>(), "login manager: ")) << st.dump();
  // The next wish tries again.
  bus.setAnswer(FakeLogind::Answer::Inhibit);
  // The wish was already on, yet setting it again makes a new request because the last one failed.
  // After a success the same call would do nothing.
  a.Set(true);
  EXPECT_EQ(a.State()["on"], true);
  EXPECT_EQ(bus.held(), 1);
}

// The same inhibitor through the login manager's own tool, where it is installed: held while
// the request lasts, the refusal shown, and nothing to hold without a login manager.
TEST(Awake, SystemdInhibitForm) {
  std::string tool = lookPath("systemd-inhibit");
  if (tool.empty()) GTEST_SKIP() << "systemd-inhibit is not installed";
  // The tool is a separate process, so the bus may see the inhibitor taken or dropped a little
  // later than Awake reports it. This polls for up to 1000 × 10 ms, about 10 seconds, and returns
  // the last count so that a mismatch shows the real number.
  auto waitHeld = [](const FakeLogind& bus, int n) {
    for (int i = 0; i < 1000 && bus.held() != n; i++) std::this_thread::sleep_for(10ms);
    return bus.held();
  };
  struct Case {
    FakeLogind::Answer answer;
    json state;
  };
  std::vector<Case> cases = {
      {FakeLogind::Answer::Inhibit, {{"on", true}, {"error", ""}, {"by", "login manager"}}},
      // systemd-inhibit words the refusal itself.
      {FakeLogind::Answer::Deny, {{"on", false}, {"error", "login manager: Access denied"}}},
      {FakeLogind::Answer::Absent, {{"on", true}, {"error", ""}, {"by", "nothing: no login manager runs here"}}},
  };
  for (auto& c : cases) {
    FakeLogind bus(c.answer);
    if (!bus.ok()) GTEST_SKIP() << bus.error();
    ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    Awake a([tool] { return inhibitByCommand(tool); });
    a.Set(true);
    EXPECT_EQ(a.State(), c.state) << int(c.answer);
    // The other answers leave no inhibitor, so there is nothing to wait for or release.
    if (c.answer != FakeLogind::Answer::Inhibit) continue;
    EXPECT_EQ(waitHeld(bus, 1), 1);
    ASSERT_EQ(bus.calls().size(), 1u);
    EXPECT_EQ(bus.calls()[0].what, "sleep");
    EXPECT_EQ(bus.calls()[0].who, "Quorlin");
    EXPECT_EQ(bus.calls()[0].mode, "block");
    a.Set(false);
    EXPECT_EQ(waitHeld(bus, 0), 0) << "the inhibitor ends with the request";
  }
}

using desk::stateOf;

// The member's keep-awake wish through the binary: held by the login manager while it runs,
// dropped with the process.
TEST(Awake, NodeHoldsTheInhibitorWhileSharing) {
  FakeLogind bus;
  if (!bus.ok()) GTEST_SKIP() << bus.error();
  TempDir d;
  std::string data = d.path + "/data";
  {
    // The store lives in its own block, so it is closed before the binary opens the same folder
    // and reads the wish from it.
    auto st = Store::open(data);
    ASSERT_TRUE(st.ok());
    (*st)->Update([](Settings& s) {
      s.session = "session-1";
      s.enabled = true;
      s.keepAwake = true;
    });
  }
  int port = freePort().valueOr(47998);
  Env e = Env::current();
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  // A loopback address keeps the node from reaching any outside service during the test.
  e.set("QUORLIN_API", "http://127.0.0.1:9");
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/out"});
  ASSERT_TRUE(node.ok());
  json st;
  // Waits up to 500 × 20 ms, about 10 seconds. The object check comes first because st starts as
  // null and indexing by key throws on other kinds of value, such as a list.
  for (int i = 0; i < 500 && !(st.is_object() && st["awake"]["on"] == true); i++) {
    std::this_thread::sleep_for(20ms);
    st = stateOf(port);
  }
  EXPECT_EQ(st["awake"], json({{"on", true}, {"error", ""}, {"by", "login manager"}})) << st.dump();
  EXPECT_EQ(bus.held(), 1);
  EXPECT_NE(readFile(data + "/quorlin.log").valueOr("").find(kOnLine), std::string::npos);
  (*node)->kill();
  (*node)->wait(5000ms);
  // The node is killed with its wish still on, so the inhibitor goes because the process ended,
  // not because it was switched off.
  EXPECT_EQ(bus.held(), 0);
}

}  // namespace
}  // namespace q
