// Container-runtime set-up: its output lines and step, the UI's run through a fake pkexec,
// and the setup-system sub-command on fake programs.
#include "setup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "containers.h"
#include "desktop_proc.h"

using namespace q;
using namespace q::desk;

TEST(SetupLines, KeepsTheNewest401AndFindsTheStep) {
  std::vector<std::string> lines;
  // A thousand lines go in and 600 to 1000 stay, which is 1000 - 600 + 1 = 401.
  for (int i = 1; i <= 1000; i++) addSetupLine(lines, "line " + std::to_string(i));
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_EQ(lines.front(), "line 600");
  EXPECT_EQ(lines.back(), "line 1000");
  // A line of blanks is refused with false and pushes no older line out.
  EXPECT_FALSE(addSetupLine(lines, " \t "));
  EXPECT_EQ(lines.size(), 401u);

  // The step is the text of the newest marked line, trimmed. In the first case the two unmarked
  // lines after "Installing podman" don't clear it; a bare mark or no mark at all gives an empty
  // step.
  struct Case {
    std::vector<std::string> out;
    std::string step;
  } cases[] = {
      {{"» Downloading", "»", "» \t Installing podman  \t", "Reading package lists...", "done"}, "Installing podman"},
      {{"no marks", "at all"}, ""},
      {{"»"}, ""},
      {{"  » indented mark", "x"}, "indented mark"},
  };
  for (auto& c : cases) {
    std::vector<std::string> l;
    for (auto& s : c.out) addSetupLine(l, s);
    EXPECT_EQ(setupStep(l), c.step);
  }
  EXPECT_TRUE(setupExit(0).ok());
  // These are the codes pkexec itself gives when no authorisation was obtained, so they are told
  // apart from a failure of the set-up proper, such as 1.
  for (int code : {126, 127}) EXPECT_EQ(setupExit(code).error().msg, "the password dialog was closed");
  EXPECT_EQ(setupExit(1).error().msg, "exit status 1");
  // A shell reports death by a signal as 128 plus its number, so 137 is read back as signal 9.
  EXPECT_EQ(setupExit(128 + 9).error().msg, "signal: 9");
}

// The card's reason follows the runtime's last verdict, whoever probed it: the heartbeat and
// the worker refresh the verdict long before the page finds it stale.
TEST(SetupState, ReasonFollowsTheVerdictWhoeverProbed) {
  TempDir d;
  // Writes an executable shell script with the given body and returns its path, to be used as the
  // runtime.
  auto fake = [&](const std::string& name, const std::string& body) {
    std::string p = d.path + "/" + name;
    EXPECT_TRUE(writeFile(p, "#!/bin/sh\n" + body + "\n", 0755).ok());
    return p;
  };
  const std::string missing = "Install Podman to run container workloads (Finish setup does it for you)";
  const std::string broken =
      "Podman is installed but doesn't run containers for you yet: Finish setup sets it up";
  // Both failing kinds need set-up, but the reason differs: a runtime that isn't there reads as
  // missing, while one that fails or answers something other than JSON reads as broken.
  struct Case {
    std::string what, cli;
    bool needed;
    std::string why;
  } cases[] = {
      {"no runtime", d.path + "/none/podman", true, missing},
      {"installed, not working", fake("podman", "echo 'Cannot connect to Podman socket'; exit 125"), true,
       broken},
      {"installed, answering garbage", fake("docker", "echo 'not json'"), true, broken},
      {"working", fake("podman-ok", "echo '{}'"), false, ""},
  };
  for (auto& c : cases)
    for (bool byPage : {false, true}) {
      SCOPED_TRACE(c.what + (byPage ? ", probed for the page" : ", probed by the heartbeat"));
      ScopedEnv cli("QUORLIN_CONTAINER_CLI", c.cli);
      Containers tasks(d.path, ContainersOptions{.facts = [] { return Resources{}; }});
      std::vector<std::function<void()>> spawned;
      // The spawn hook stores the work instead of running it, so the test decides when the probe
      // happens and can count how many were asked for.
      SystemSetup s(SetupHooks{.containers = &tasks,
                               .runtimeChanged = [] {},
                               .spawn =
                                   [&](std::function<void()> fn) {
                                     spawned.push_back(std::move(fn));
                                     return okStatus();
                                   },
                               .readSettings = {}});
      if (byPage) {
        // With no verdict yet the page is answered at once with "not needed", and the probe is
        // handed to spawn. The next line but two runs it on this thread, so the verdict is there
        // for the second look.
        json first = s.setupState();
        EXPECT_EQ(first["needed"], false) << "no verdict yet";
        ASSERT_EQ(spawned.size(), 1u);
        spawned[0]();
      } else {
        (void)tasks.Check();
      }
      json st = s.setupState();
      EXPECT_EQ(spawned.size(), byPage ? 1u : 0u) << "a fresh verdict is not probed again";
      EXPECT_EQ(st["needed"], c.needed);
      EXPECT_EQ(st["why"], c.why);
      // The pair from needed() must agree with the JSON, or two readers of the same verdict would
      // tell different stories.
      EXPECT_EQ(s.needed(), std::make_pair(c.needed, c.why));
    }
}

// Two requests run one set-up; its step shows while it runs; 126 reads as a closed dialog,
// and the next run starts over.
TEST(SetupRun, OneRunForTwoRequestsThroughPkexec) {
  TempDir d;
  std::string bin = d.path + "/bin", log = d.path + "/pkexec", gate = d.path + "/go";
  // The fake prompt prints a step and some noise, then holds until the gate file appears and exits
  // with the number written in it. This keeps the run open for as long as the test wants to look
  // at it.
  recordingProgram(bin + "/pkexec", log,
                   "echo '» Checking for podman and runc…'\necho 'some noise' >&2\n"
                   "while [ ! -e \"" + gate + "\" ]; do /bin/sleep 0.05; done\n"
                   "echo '» Podman works'\necho tail\nexit $(/bin/cat \"" + gate + "\")\n");
  int port = freePort();
  Env e = nodeEnv(d.path + "/data", port);
  // The fake's directory comes first in PATH, so it is found ahead of a pkexec installed on the
  // machine.
  e.set("PATH", bin + ":" + getenvStr("PATH"));
  e.set("USER", "tester");
  NodeRun node({QUORLIN_BIN, "--headless"}, e, port, d.path + "/out");
  ASSERT_TRUE(node.up());
  EXPECT_EQ(stateOf(port)["setup"]["done"], false);

  // The second request joins the run in progress and gets the same answer as the first, not an
  // error.
  for (int i = 0; i < 2; i++) {
    Answer a = localCall(port, "POST", "/api/setup");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.doc(), json({{"ok", true}}));
  }
  ASSERT_TRUE(eventually([&] { return stateOf(port)["setup"]["step"] == "Checking for podman and runc…"; }));
  json s = stateOf(port)["setup"];
  EXPECT_EQ(s["running"], true);
  for (const char* k : {"needed", "why", "containers"}) EXPECT_TRUE(s.contains(k)) << k;
  Recorded r = *recorded(log, 1);
  // The node hands pkexec its own resolved path, so the expected one is resolved too, in case the
  // build path goes through a symbolic link.
  std::string self = std::filesystem::canonical(QUORLIN_BIN).string();
  EXPECT_EQ(r.args, (std::vector<std::string>{self, "setup-system", "--user", "tester"}));
  EXPECT_EQ(r.env["USER"], "tester");
  EXPECT_EQ(r.env.count("QUORLIN_API"), 1u) << "the prompt gets the node's own environment";

  ASSERT_TRUE(writeFile(gate, "126", 0644).ok());
  ASSERT_TRUE(eventually([&] { return stateOf(port)["setup"]["done"] == true; }));
  s = stateOf(port)["setup"];
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["error"], "the password dialog was closed");
  // "tail" was printed after this line but carries no mark, so the last step stays on show.
  EXPECT_EQ(s["step"], "Podman works");
  EXPECT_FALSE(recorded(log, 2).has_value()) << "the second request started a second run";

  // The gate still exists, so the second run won't pause. The new code must be in place before the
  // request, or the run could read 126 again.
  ASSERT_TRUE(writeFile(gate, "0", 0644).ok());
  EXPECT_EQ(localCall(port, "POST", "/api/setup").status, 200);
  // "done" is still true from the first run, so it proves nothing alone; the second recorded call
  // shows that the new run has begun.
  ASSERT_TRUE(eventually([&] { return recorded(log, 2).has_value() && stateOf(port)["setup"]["done"] == true; }));
  EXPECT_EQ(stateOf(port)["setup"]["error"], "");
  std::string nodeLog = readFile(d.path + "/data/quorlin.log").valueOr("");
  // What the helper writes to its error output ends up in the node's log, not among the steps.
  EXPECT_NE(nodeLog.find("setup: some noise"), std::string::npos) << nodeLog;

  // The install routes of this platform.
  Answer move = localCall(port, "POST", "/api/install/move");
  EXPECT_EQ(move.status, 400);
  EXPECT_EQ(move.doc(), json({{"error", "Quorlin already runs from Applications"}}));
  EXPECT_EQ(localCall(port, "POST", "/api/install/later").doc(), json({{"ok", true}}));
  EXPECT_EQ(stateOf(port)["install"]["move"], false);
}

TEST(SetupRun, NoPasswordPromptIsAClearError) {
  TempDir d;
  int port = freePort();
  Env e = nodeEnv(d.path + "/data", port);
  // The directory is never made, so no pkexec can be found in PATH. The node itself starts, as it
  // is run by its path.
  e.set("PATH", d.path + "/empty");
  NodeRun node({QUORLIN_BIN, "--headless"}, e, port, d.path + "/out");
  ASSERT_TRUE(node.up());
  Answer a = localCall(port, "POST", "/api/setup");
  EXPECT_EQ(a.status, 400);
  std::string why = a.doc()["error"];
  EXPECT_NE(why.find("pkexec"), std::string::npos) << why;
  // The failed request also leaves a finished state with the same text, so a page that only polls
  // the state shows the error too.
  json s = stateOf(port)["setup"];
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["error"], why);
}

// setup-system as root, on fake programs only: a missing runc is installed with apt-get, a
// failing podman info fails the set-up, and a bad user name never reaches a command.
TEST(SetupSystem, InstallsWhatIsMissingAndChecksPodman) {
  if (::geteuid() != 0) GTEST_SKIP() << "setup-system runs as root; this test runs as another user";
  TempDir d;
  std::string bin = d.path + "/bin", aptLog = d.path + "/apt";
  // The last two cases fail at different points: "../etc" isn't shaped like a user name at all,
  // while "nosuchuser9" is but has no account. An aptRuns of 2 means one update and one install.
  struct Case {
    bool runc;          // runc present before
    int podmanInfo;     // podman info's exit code
    std::string user;
    int code;
    std::vector<std::string> outHas;
    std::string errHas;
    int aptRuns;
  } cases[] = {
      {true, 0, "root", 0, {"» Checking for podman and runc…", "» Checking podman as root…", "» Podman works for root"}, "", 0},
      {false, 0, "", 0, {"» Installing runc from the distribution's archive…", "» Podman works for root"}, "", 2},
      {true, 125, "root", 1, {"podman says no"}, "setup failed: podman info as root: exit status 125", 0},
      {true, 0, "../etc", 1, {}, "setup failed: not a user name: ../etc", 0},
      {true, 0, "nosuchuser9", 1, {}, "setup failed: no such user: nosuchuser9", 0},
  };
  // Programs and call records of the previous case are removed first. Otherwise the runc installed
  // in the second case, and its two apt-get records, would still be there in the third.
  for (auto& c : cases) {
    SCOPED_TRACE(c.user + " " + std::to_string(c.podmanInfo));
    (void)removeAll(bin);
    (void)removeAll(aptLog + ".1");
    (void)removeAll(aptLog + ".2");
    // The script prints the same words whatever its exit code, so success has to be judged by the
    // code and not by the output.
    writeScript(bin + "/podman", "echo podman says no\nexit " + std::to_string(c.podmanInfo) + "\n");
    if (c.runc) writeScript(bin + "/runc", "exit 0\n");
    // The fake install puts a runc program into the same directory, so a search for runc after the
    // install succeeds as it would after a real one.
    recordingProgram(bin + "/apt-get", aptLog,
                     "if [ \"$1\" = install ]; then printf '#!/bin/sh\\n' > \"" + bin + "/runc\"; /bin/chmod +x \"" +
                         bin + "/runc\"; fi\n");
    RunOptions o;
    o.env = Env::current();
    // PATH holds only the fakes' directory, which keeps the machine's own apt-get and podman out
    // of reach. That is why the fake calls chmod by its full path.
    o.env->set("PATH", bin);
    // Without this, a test run under sudo would bring in the caller's name, and the case with no
    // user expects root.
    o.env->unset("SUDO_USER");
    std::vector<std::string> argv{QUORLIN_BIN, "setup-system"};
    if (!c.user.empty()) argv.insert(argv.end(), {"--user", c.user});
    auto r = runCommand(argv, 60s, o);
    EXPECT_EQ(r.exitCode, c.code) << r.out << r.err;
    for (auto& s : c.outHas) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
    if (!c.errHas.empty()) {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    }
    // Adds two yes-or-no answers, so 0 means that apt-get was never called and 2 that both calls
    // were made.
    EXPECT_EQ(recorded(aptLog, 1).has_value() + recorded(aptLog, 2).has_value(), c.aptRuns);
    if (c.aptRuns == 2) {
      EXPECT_EQ(recorded(aptLog, 1)->args, std::vector<std::string>{"update"});
      EXPECT_EQ(recorded(aptLog, 2)->args, (std::vector<std::string>{"install", "-y", "--no-install-recommends", "runc"}));
      // Keeps package scripts from stopping to ask questions that nobody is there to answer.
      EXPECT_EQ(recorded(aptLog, 2)->env["DEBIAN_FRONTEND"], "noninteractive");
    }
  }
}
