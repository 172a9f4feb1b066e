/*
 * Exercises the guard that notices when engine files are deleted, altered or refused by the
 * computer, tells the member, and repairs them. The in-process tests build a GuardApp, whose hooks
 * point the guard at a temporary folder and whose collected log lines and notices are compared
 * afterwards. The usual path is to install a chain node, let one check record it, do harm, check
 * again and compare. Repairs run in the background, so the install and probe hooks are replaced
 * before startRepair, and repairState is polled until running is false. The last test drives the
 * real binary against a fake service.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "avguard.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "fakes/raw_socket.h"
#include "fakes/test_archives.h"
#include "split.h"
#include "desktop_proc.h"
#include "testutil.h"
#include "worker.h"

namespace q {
namespace {

using namespace std::chrono_literals;

// The tests compare whole notices with these two texts, so a change of wording in the guard has to
// be made here too. The first goes with removals, the second with refusals.
const std::string kAntivirus = "antivirus may be blocking my AI engine 😟 see the app";
const std::string kPolicy = "this PC's policy blocks my AI engine 🚫 see the app";

// The guard on an engine store and a split folder of its own; what it tells the member is
// kept in order.
struct GuardApp {
  ::TempDir dir;
  // The store is declared before the guard because the guard holds a raw pointer to it: members
  // are destroyed in reverse order, so the guard goes first.
  std::unique_ptr<Engines> engines;
  std::unique_ptr<AVGuard> guard;
  std::vector<std::string> lines, told;
  GuardApp() {
    engines = std::make_unique<Engines>(dir.path);
    AVGuardHooks h;
    h.engines = engines.get();
    h.dataDir = dir.path;
    h.videoEngineBuilt = pythonBuilds().count(platformKey()) > 0;
    h.pythonEnv = [] { return pyIsolatedEnv(); };
    // This hook and several below capture this, so the fixture must stay at the address where it
    // was built; its mutex member already rules out copying and moving.
    h.engineEnv = [this](const std::string& engine) { return engineEnv(*engines, engine); };
    h.splitDir = [this] { return split(); };
    h.splitStatus = [] { return std::string(); };
    h.torchKey = [this] { return torchKey(); };
    h.selftestFile = [this] { return selftestFile(); };
    // Ready means marker, program and worker folder together, which is exactly what installNode
    // creates.
    h.nodeFilesReady = [this] {
      return fileExists(split() + "/.vidloom-48") && fileExists(split() + "/vidloom") && isDir(split() + "/worker");
    };
    // A reinstall that reaches this hook fails. Tests that need the chain node to come back
    // replace reinstallSplitEngine on the guard instead.
    h.installNode = [](const Ctx&) -> Status { return Error("no chain node here"); };
    h.reloadSplit = [] {};
    h.reloadSplitWhenIdle = [] {};
    // Notices may arrive from the repair's thread while a test reads them, hence the lock here and
    // in noticeTexts.
    h.tell = [this](const std::string& text) {
      std::lock_guard lk(mu);
      told.push_back(text);
    };
    guard = std::make_unique<AVGuard>(std::move(h));
    setLogSink([this](const std::string& l) {
      std::lock_guard lk(mu);
      // Drops a fixed 20-character prefix so that tests can match the message alone. A line
      // shorter than that would make substr throw.
      lines.push_back(l.substr(20));
    });
  }
  ~GuardApp() {
    // The sink and the tell hook use mu and the vectors, which are destroyed before the guard
    // because they are declared after it. Detaching the sink and stopping the guard has to happen
    // here, while they still exist.
    setLogSink(nullptr);
    guard->Stop();
  }
  AVGuard& av() { return *guard; }
  std::string split() const { return dir.path + "/split"; }
  std::string torchKey() const { return "cpu"; }
  std::string selftestFile() const { return split() + "/.selftest-48-cpu.json"; }
  std::vector<std::string> noticeTexts() {
    std::lock_guard lk(mu);
    return told;
  }
  bool logged(const std::string& text) {
    std::lock_guard lk(mu);
    // The count becomes a bool: one match or more is true. Use countLogged where a repeated line
    // would be a failure.
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }
  size_t countLogged(const std::string& text) {
    std::lock_guard lk(mu);
    return std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }
  // The chain node as its install leaves it.
  void installNode(const std::string& body = "#!/bin/sh\nexit 0\n") {
    // A failed ASSERT in this helper returns from the helper only; the calling test goes on with a
    // half-installed node and the failure recorded.
    ASSERT_TRUE(makeDirs(split() + "/worker", 0755).ok());
    ASSERT_TRUE(writeFile(split() + "/vidloom", body, 0755).ok());
    // Calling installNode again rewrites this marker, which makes the next check take the files as
    // a new install and not as tampering.
    ASSERT_TRUE(writeFile(split() + "/.vidloom-48", "", 0644).ok());
  }
  // Guards lines and told, which are filled from callbacks and read by the test.
  std::mutex mu;
};

TEST(AVGuard, FindsTheVideoEngineRemovedAndHoldsIt) {
  GuardApp g;
  g.installNode();
  g.av().checkVidLoom();  // no list yet: the first check records one
  ASSERT_TRUE(fileExists(g.av().vlManifestPath()));
  auto m = g.av().readVLManifest();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tag, "48");
  // The version marker lies in the same folder but is not counted among the recorded files.
  EXPECT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files["vidloom"].sha, sha256Hex("#!/bin/sh\nexit 0\n"));
  EXPECT_TRUE(g.av().Issues().empty());

  // A fresh install touches the version marker: the list is made again, nothing is flagged.
  std::this_thread::sleep_for(20ms);
  // Same length as the first program, 17 bytes, so the new hash expected below can't come from a
  // comparison of sizes.
  ASSERT_TRUE(writeFile(g.split() + "/vidloom", "#!/bin/sh\nexit 1\n", 0755).ok());
  // Rewriting the marker moves its modification time; the 20 ms pause before it keeps that time
  // apart from the first install's.
  ASSERT_TRUE(writeFile(g.split() + "/.vidloom-48", "", 0644).ok());
  g.av().checkVidLoom();
  EXPECT_EQ(g.av().readVLManifest()->files["vidloom"].sha, sha256Hex("#!/bin/sh\nexit 1\n"));
  EXPECT_TRUE(g.av().vidLoomHeld().empty());

  ASSERT_EQ(::unlink((g.split() + "/vidloom").c_str()), 0);
  // Checked twice on purpose: the second check finds the same loss and must add neither a log line
  // nor a notice, as the counts below confirm.
  g.av().checkVidLoom();
  g.av().checkVidLoom();
  std::string want = "removed by security software: " + g.split() + " (vidloom is missing)";
  EXPECT_EQ(g.av().vidLoomHeld(), want);
  // The last field is the one the state document shows as gpu.
  EXPECT_EQ(g.av().Issues(), (std::vector<avIssue>{{"vidloom", "removed", want, true}}));
  EXPECT_EQ(g.av().Health(), (std::map<std::string, std::string>{{"vidloom", want}}));
  EXPECT_EQ(g.countLogged("av: video engine: " + want), 1u);
  EXPECT_EQ(g.noticeTexts(), std::vector<std::string>{kAntivirus});
  g.av().tellNew();
  EXPECT_EQ(g.noticeTexts().size(), 1u);  // told once
  json st = g.av().State();
  EXPECT_EQ(st["os"], "linux");
  EXPECT_EQ(st["folder"], g.dir.path);
  EXPECT_EQ(st["issues"].size(), 1u);
  // Before any repair has run, the repair object holds running alone, with no result or detail.
  EXPECT_EQ(st["repair"], json({{"running", false}}));
}

// Each case harms one thing after a check has recorded the list, then follows the finding through
// to the held text, the kind of issue and the notice. The second half calls verifyVidLoom directly
// on lists written by hand.
TEST(AVGuard, WhatAVerificationFinds) {
  struct Case {
    std::string name;
    std::function<void(GuardApp&)> harm;
    std::string status;  // after the split folder path
    std::vector<std::string> bad;
  };
  // The changed program keeps its 17 bytes, so only the hash can give it away; the grown one has
  // 18, and the size alone is reported.
  std::vector<Case> cases = {
      {"marker gone", [](GuardApp& g) { ::unlink((g.split() + "/.vidloom-48").c_str()); },
       "removed by security software: {split} (the engine folder was deleted)", {"."}},
      {"changed", [](GuardApp& g) { (void)writeFile(g.split() + "/vidloom", "#!/bin/sh\nexit 7\n", 0755); },
       "removed by security software: {split} (vidloom was changed after install (hash mismatch))", {"vidloom"}},
      {"grown", [](GuardApp& g) { (void)writeFile(g.split() + "/vidloom", "#!/bin/sh\nexit 0\n\n", 0755); },
       "removed by security software: {split} (vidloom changed size (18, installed 17))", {"vidloom"}},
      // Not runnable any more, even by this user: a refusal of this computer, not a removal.
      {"no longer runnable", [](GuardApp& g) { ::chmod((g.split() + "/vidloom").c_str(), 0644); },
       "blocked by this computer's policy: vidloom can't be run (access denied: locked by security software?)",
       {"vidloom"}},
  };
  for (auto& c : cases) {
    GuardApp g;
    g.installNode();
    // Records the intact files first. Without it the check after the harm would be the first one
    // and would record the damaged files as the good ones.
    g.av().checkVidLoom();
    c.harm(g);
    g.av().checkVidLoom();
    std::string want = c.status;
    // The temporary path is known only at run time, so the 7 characters of {split} are replaced
    // here. The policy text has no placeholder and stays as it is.
    if (auto p = want.find("{split}"); p != std::string::npos) want.replace(p, 7, g.split());
    EXPECT_EQ(g.av().vidLoomHeld(), want) << c.name;
    auto issues = g.av().Issues();
    ASSERT_EQ(issues.size(), 1u) << c.name;
    // The kind and the notice both follow from how the text begins, so one prefix test picks the
    // expected value for each.
    EXPECT_EQ(issues[0].kind, startsWith(want, "blocked") ? "blocked" : "removed") << c.name;
    EXPECT_EQ(g.noticeTexts(),
              std::vector<std::string>{startsWith(want, "blocked") ? kPolicy : kAntivirus})
        << c.name;
  }

  // Five recorded files, all gone: every name is bad, three messages are told; a name that
  // climbs out of the split folder is not looked at.
  GuardApp g;
  g.installNode();
  json files = json::object();
  // None of a to e exists on disk. From the split folder, the sixth name would lead two levels up,
  // out of the temporary folder.
  for (auto* n : {"a", "b", "c", "d", "e", "../../outside"}) files[n] = {{"size", 1}};
  ASSERT_TRUE(makeDirs(dirName(g.av().vlManifestPath()), 0755).ok());
  // The tag matches the installed marker, and the list is used as it stands rather than recorded
  // again, as the names found below show.
  ASSERT_TRUE(writeFile(g.av().vlManifestPath(), json{{"tag", "48"}, {"marks", json::object()}, {"files", files}}.dump(), 0644).ok());
  auto [bad, detail] = g.av().verifyVidLoom();
  EXPECT_EQ(bad, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  // Five names are bad and three are spelled out, which leaves 5 - 3 = 2 for the closing count.
  // The name outside the folder is in neither number.
  EXPECT_EQ(detail, "a is missing; b is missing; c is missing; and 2 more");
  EXPECT_TRUE(g.logged("names \"../../outside\", outside the split folder; ignored"));
  // A list that is not JSON is recorded again from the files.
  ASSERT_TRUE(writeFile(g.av().vlManifestPath(), "{garbage", 0644).ok());
  EXPECT_TRUE(g.av().verifyVidLoom().first.empty());
  // The new list was built from what is on disk, so it names the real program again and none of
  // the made-up files.
  EXPECT_EQ(g.av().readVLManifest()->files.count("vidloom"), 1u);
}

// Covers findings that don't come from a file check: errors from starting the chain node, and
// states or notes that other code leaves in the engine store. Each part has its own fixture, so
// one part's issues can't leak into the next.
TEST(AVGuard, StartsExitsAndEngineStates) {
  GuardApp g;
  // The error is built from text alone, so the wording is what sorts a vanished file from a
  // refused one.
  Error gone("fork/exec " + g.split() + "/vidloom: No such file or directory");
  // The caller gets the same message back; flagging the engine is a side effect of the call.
  EXPECT_EQ(g.av().vidLoomStartFailed(gone).msg, gone.msg);
  EXPECT_EQ(g.av().vidLoomHeld(),
            "removed by security software: " + g.split() + " (a file vanished as it started: " + gone.msg + ")");
  EXPECT_EQ(g.av().Issues().size(), 1u);

  GuardApp h;
  Error denied("fork/exec " + h.split() + "/vidloom: Permission denied");
  (void)h.av().vidLoomStartFailed(denied);
  EXPECT_EQ(h.av().vidLoomHeld(), "blocked by this computer's policy: " + denied.msg);
  EXPECT_EQ(h.av().Issues()[0].kind, "blocked");
  EXPECT_EQ(h.noticeTexts(), std::vector<std::string>{kPolicy});
  (void)h.av().vidLoomStartFailed(Error("exec: port in use"));  // other: nothing
  // The count is still the one issue from the refusal: an error that speaks of neither a vanished
  // file nor a refusal flags nothing.
  EXPECT_EQ(h.av().Issues().size(), 1u);

  // Engine-store engines: a removal beats a missing-library note of the same engine; a note
  // alone is listed as "dll" and told once.
  GuardApp e;
  Engines& eng = *e.engines;
  eng.setState("llama-cuda", "removed by security software: /x");
  // A note is read back as a state under the prefix health:, so this one becomes
  // health:av-start:llama-cuda.
  eng.note("av-start:llama-cuda", "llama-cuda exited (exit code 0xC0000135 (a DLL it needs is missing))");
  eng.note("av-start:sd", "sd exited (exit code 127): sd: error while loading shared libraries: libvulkan.so.1");
  eng.setState("sd-cuda", "blocked by this computer's policy: no");
  // Carries the code of an absent DLL but is not an av-start note, so it must not turn up among
  // the issues.
  eng.setState("health:check:x", "0xC0000135");
  // Removed and blocked states come first and library notes after them. The note on llama-cuda is
  // left out because that engine is already listed as removed.
  EXPECT_EQ(e.av().Issues(),
            (std::vector<avIssue>{{"llama-cuda", "removed", "removed by security software: /x", true},
                                  {"sd-cuda", "blocked", "blocked by this computer's policy: no", true},
                                  {"sd", "dll", eng.Status("health:av-start:sd"), true}}));
  e.av().tellNew();
  e.av().tellNew();
  // Three issues of three kinds give a single notice, the antivirus one, and the second tellNew
  // adds nothing.
  EXPECT_EQ(e.noticeTexts(), std::vector<std::string>{kAntivirus});
  // The match is case sensitive: the code counts in the upper-case form used in the note above,
  // not in this one.
  EXPECT_FALSE(dllMissing("exit code 0xc0000135"));
}

// The engine store's llama as a repair installs it: the program, and its manifest.
Status installLlama(Engines& eng, const std::string& program) {
  std::string dir = eng.engineDir("llama");
  if (auto st = makeDirs(dir, 0755); !st.ok()) return st;
  if (auto st = writeFile(dir + "/llama-server", program, 0755); !st.ok()) return st;
  if (auto st = writeFile(dir + "/libggml.so", "lib", 0644); !st.ok()) return st;
  // Written after the program and the library, so that both are there to be described.
  if (auto st = writeManifest("llama", dir); !st.ok()) return st;
  // Comes last: a step that fails returns before it and leaves the earlier state standing.
  eng.setState("llama", "ready");
  return {};
}

// Real child processes: every exit code is a start that worked, even one above 128; only a
// signal is a crash. The probe of the chain node and the start test of a repaired engine read
// the end alike.
TEST(AVGuard, ExitCodesAndSignalsOfRealChildren) {
  struct Case {
    std::string end;  // the shell's last command
    std::string crash;  // "" when the start counts as working
  };
  // Shells report a child killed by signal n as 128 + n, so 129 could be misread as signal 1. Here
  // the script itself exits with that number, which is a normal end. With kill, $$ is the script's
  // own process id, so the signal really ends the child.
  const std::vector<Case> cases = {
      {"exit 0", ""},   {"exit 1", ""},   {"exit 126", ""},
      {"exit 127", ""}, {"exit 129", ""}, {"exit 200", ""},
      {"exit 255", ""}, {"kill -KILL $$", "signal: killed (out of memory, or stopped by another program)"},
      {"kill -SEGV $$", "signal: segmentation fault"}, {"kill -TERM $$", "signal: terminated"},
  };
  GuardApp g;
  Engines& eng = *g.engines;
  for (const auto& c : cases) {
    // The line printed first shows which path keeps output: the start test adds it to its error,
    // the probe does not.
    std::string program = "#!/bin/sh\necho started\n" + c.end + "\n";
    std::string probe = g.dir.path + "/probe";
    ASSERT_TRUE(writeFile(probe, program, 0755).ok());
    Status p = g.av().probeStart(Ctx(), probe);
    // Installs over the previous round's files, with a new manifest, so the start test meets an
    // engine that matches its list.
    ASSERT_TRUE(installLlama(eng, program).ok());
    Status t = g.av().startTest(Ctx(), "llama");
    // The start test leaves its failure in the store under this name, where Issues can find it;
    // after each crash it holds that crash's text and not the one before.
    std::string note = eng.Status("health:av-start:llama");
    if (c.crash.empty()) {
      EXPECT_TRUE(p.ok()) << c.end << ": " << p.error().msg;
      EXPECT_TRUE(t.ok()) << c.end << ": " << t.error().msg;
      EXPECT_EQ(note, "") << c.end;
    } else {
      EXPECT_EQ(p.ok() ? "" : p.error().msg, "probe exited (" + c.crash + ")") << c.end;
      EXPECT_EQ(t.ok() ? "" : t.error().msg, "llama exited (" + c.crash + "): started") << c.end;
      EXPECT_EQ(note, t.ok() ? "" : t.error().msg) << c.end;
    }
  }
}

// The result is judged by what is still listed when the run ends, not by whether a step failed.
// Each case therefore pairs a program with the result, the final state and, where a failure is not
// listed, its log line.
TEST(AVGuard, RepairsOfTheEngineStore) {
  struct Case {
    std::string name, program;
    // Deletes the program after an install that itself reports success, as security software
    // would.
    bool deleteAfter;
    std::string result;
    std::string detail;  // a part of it
    std::string state;   // a start of it
    std::string logged = "";
  };
  // In the last case exit code 127 comes with the loader's message, which makes it a library
  // issue. The same code without such a message passes as a working start in the test above. The
  // state stays ready, yet the issue keeps the result at still.
  for (const auto& c : std::vector<Case>{
           {"fixed", "#!/bin/sh\necho version 1\n", false, "fixed", "", "ready"},
           {"exit code 1 passes", "#!/bin/sh\nexit 1\n", false, "fixed", "", "ready"},
           {"removed again", "#!/bin/sh\nexit 0\n", true, "still", "llama: llama-server not found in ",
            "removed by security software: "},
           // A crash that leaves nothing to list ends the run fixed; the log keeps the failure.
           {"crash", "#!/bin/sh\nkill -SEGV $$\n", false, "fixed", "", "ready",
            "av: try again: llama failed: llama exited (signal: segmentation fault)"},
           {"missing library", "#!/bin/sh\necho 'error while loading shared libraries: libggml.so' >&2\nexit 127\n", false,
            "still", "error while loading shared libraries", "ready"},
       }) {
    GuardApp g;
    Engines& eng = *g.engines;
    // The removed state is what gives the repair something to do.
    eng.setState("llama", "removed by security software: x");
    ASSERT_TRUE(makeDirs(eng.dir(), 0755).ok());
    // Files left by earlier trouble. The .blocked one must be gone before the install is called,
    // and the .reinstalled one must be gone after a run in which the program stays.
    ASSERT_TRUE(writeFile(eng.dir() + "/llama.reinstalled", "gone", 0644).ok());
    ASSERT_TRUE(writeFile(eng.dir() + "/llama.blocked", "old", 0644).ok());
    g.av().ensureEngine = [&](const Ctx&, const std::string& engine) -> Status {
      EXPECT_EQ(engine, "llama");
      // The repair clears the old state before it calls the install, so whatever stands afterwards
      // was set by this run.
      EXPECT_EQ(eng.Status("llama"), "");
      EXPECT_FALSE(fileExists(eng.dir() + "/llama.blocked"));
      auto st = installLlama(eng, c.program);
      if (c.deleteAfter) ::unlink((eng.engineDir("llama") + "/llama-server").c_str());
      return st;
    };
    ASSERT_TRUE(g.av().startRepair()) << c.name;
    // The hook refers to variables of this loop round, so the run must be over before the round
    // ends.
    ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; })) << c.name;
    avRepair r = g.av().repairState();
    EXPECT_EQ(r.result, c.result) << c.name << " " << r.detail;
    EXPECT_NE(r.detail.find(c.detail), std::string::npos) << c.name << " " << r.detail;
    EXPECT_GT(r.at, 0);
    EXPECT_TRUE(startsWith(eng.Status("llama"), c.state)) << c.name << " " << eng.Status("llama");
    // Present at the end only in the case where the program vanished again after its install.
    EXPECT_EQ(fileExists(eng.dir() + "/llama.reinstalled"), c.deleteAfter) << c.name;
    EXPECT_TRUE(g.logged("av: try again: " + c.result)) << c.name;
    if (!c.logged.empty()) {
      EXPECT_TRUE(g.logged(c.logged)) << c.name;
    }
    if (c.name == "missing library") {
      auto issues = g.av().Issues();
      ASSERT_EQ(issues.size(), 1u);
      EXPECT_EQ(issues[0].kind, "dll");
    }
  }

  // Nothing to repair: done at once.
  GuardApp g;
  // A press with nothing flagged is accepted all the same and runs through to a result.
  ASSERT_TRUE(g.av().startRepair());
  ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; }));
  EXPECT_EQ(g.av().repairState().result, "fixed");
  EXPECT_EQ(g.av().repairState().detail, "");

  // One run at a time: a press while the install runs is refused.
  g.engines->setState("llama", "removed by security software: x");
  // Keeps the install waiting inside the hook, so that the second press surely meets a run in
  // progress.
  std::atomic<bool> go{false};
  g.av().ensureEngine = [&](const Ctx&, const std::string&) -> Status {
    while (!go) std::this_thread::sleep_for(5ms);
    return Error("offline");
  };
  ASSERT_TRUE(g.av().startRepair());
  EXPECT_TRUE(eventually([&] { return startsWith(g.av().repairState().step, "Installing the text AI engine again"); }));
  // An EXPECT, like the one before it: leaving the test here would keep the hook looping, because
  // go is set only afterwards.
  EXPECT_FALSE(g.av().startRepair());
  go = true;
  ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; }));
  EXPECT_EQ(g.av().repairState().result, "fixed");  // nothing is left to list
  EXPECT_TRUE(g.logged("av: try again: llama failed: offline"));
  // An install that fails and leaves its engine flagged keeps the run's errors for the member.
  g.engines->setState("llama", "removed by security software: x");
  g.av().ensureEngine = [&](const Ctx&, const std::string&) -> Status {
    // The repair has cleared the state by now, so the hook sets it anew. A different ending, y,
    // marks it as this run's flag.
    g.engines->setState("llama", "removed by security software: y");
    return Error("offline");
  };
  ASSERT_TRUE(g.av().startRepair());
  ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; }));
  EXPECT_EQ(g.av().repairState().result, "still");
  // The detail is the engine's name and the install's error. It is kept here because the engine is
  // still listed; the offline run before ended fixed.
  EXPECT_EQ(g.av().repairState().detail, "llama: offline");
}

// Starts that this computer refuses (a program without its execute bit, a file no one may
// open) fail with a permission error, not a vanished file: the guard calls them blocked, for
// the video engine's start and for the engine store's start test alike.
TEST(AVGuard, StartsRefusedByThisComputerAreBlocked) {
  struct Case {
    std::string name;
    int mode;  // < 0: the program is gone
    // The class expected from classifyHere, and through it the kind of issue.
    int kind;
  };
  for (const auto& c : std::vector<Case>{{"no execute bit", 0644, startBlocked},
                                         {"mode 000", 0000, startBlocked},
                                         {"gone", -1, startRemoved}}) {
    GuardApp g;
    std::string prog = g.dir.path + "/prog";
    if (c.mode >= 0) {
      ASSERT_TRUE(writeFile(prog, "#!/bin/sh\nexit 0\n", 0644).ok());
      ASSERT_EQ(::chmod(prog.c_str(), mode_t(c.mode)), 0);
    }
    // A real failed start, so the message has the platform's own wording and not one made up by
    // the test.
    auto child = startCommand(ChildOptions{.argv = {prog}});
    ASSERT_FALSE(child.ok()) << c.name;
    Error err = child.error();
    EXPECT_EQ(classifyHere(err), c.kind) << c.name << ": " << err.msg;
    (void)g.av().vidLoomStartFailed(err);
    auto issues = g.av().Issues();
    ASSERT_EQ(issues.size(), 1u) << c.name;
    EXPECT_EQ(issues[0].kind, c.kind == startBlocked ? "blocked" : "removed") << c.name;
    if (c.kind == startBlocked) {
      EXPECT_EQ(issues[0].detail, "blocked by this computer's policy: " + err.msg);
      EXPECT_EQ(g.noticeTexts(), std::vector<std::string>{kPolicy});
    }
    // The start test of a repaired engine whose program may not run here (readable, so that
    // its files still prove intact for any user).
    if (c.mode != 0644) continue;
    // Goes on with the same guard, which still holds the video engine's issue from above.
    Engines& eng = *g.engines;
    eng.setState("llama", "removed by security software: x");
    // The execute bit is taken away after the manifest is written, so the install succeeds and the
    // start is the first thing to fail.
    g.av().ensureEngine = [&](const Ctx&, const std::string&) -> Status {
      auto st = installLlama(eng, "#!/bin/sh\nexit 0\n");
      ::chmod((eng.engineDir("llama") + "/llama-server").c_str(), mode_t(c.mode));
      return st;
    };
    ASSERT_TRUE(g.av().startRepair());
    ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; })) << c.name;
    EXPECT_EQ(g.av().repairState().result, "still") << c.name;
    EXPECT_TRUE(startsWith(eng.Status("llama"), "blocked by this computer's policy: ")) << eng.Status("llama");
    EXPECT_NE(eng.Status("llama").find("llama-server"), std::string::npos) << eng.Status("llama");
    // A refusal is also left on disk as this file, the same one a later repair deletes before it
    // installs.
    EXPECT_TRUE(fileExists(eng.dir() + "/llama.blocked")) << c.name;
    // The video engine may be listed as well, so the search goes through the whole list and does
    // not rely on a position.
    bool listed = false;
    for (const auto& i : g.av().Issues()) listed |= i.engine == "llama" && i.kind == "blocked";
    EXPECT_TRUE(listed) << c.name;
  }
}

TEST(AVGuard, RepairsOfTheVideoEngine) {
  struct Case {
    std::string name;
    std::vector<std::string> bad;  // what the flag named
    std::string reinstallError;
    bool reinstall;  // the files come back
    std::string result;
    bool pythonKept;
  };
  // The name . stands for the whole folder, and only that case loses the Python markers. In the
  // self-test case the reinstall returns an error though its files are back, and the run still
  // ends fixed.
  for (const auto& c : std::vector<Case>{
           {"fixed", {"vidloom"}, "", true, "fixed", true},
           {"the folder", {"."}, "", true, "fixed", false},
           {"a self-test complaint", {"vidloom"}, "split self-test failed", true, "fixed", true},
           // Nothing is left to list: the split controller shows its own state of the missing node.
           {"the install fails", {"vidloom"}, "installing the node: download refused", false, "fixed", true},
       }) {
    GuardApp g;
    g.installNode();
    g.av().checkVidLoom();
    std::string key = g.torchKey();
    // The keys mps and cuda share one marker name, others carry their key in it. GuardApp answers
    // cpu, which gives .packages-cpu-ok.
    std::string packages = key == "mps" || key == "cuda" ? ".packages-ok" : ".packages-" + key + "-ok";
    ASSERT_TRUE(makeDirs(g.split() + "/python", 0755).ok());
    ASSERT_TRUE(writeFile(g.split() + "/python/.ok", "", 0644).ok());
    ASSERT_TRUE(writeFile(g.split() + "/" + packages, "", 0644).ok());
    ASSERT_TRUE(writeFile(g.selftestFile(), "{}", 0644).ok());
    // Flags the engine by hand while its files are intact, so the repair acts on the flag and the
    // names in c.bad.
    g.av().flagVidLoom("removed by security software: " + g.split(), c.bad, "vidloom is missing");
    std::atomic<bool> held{false};
    g.av().reinstallSplitEngine = [&](const Ctx&) -> Status {
      // During the reinstall the engine is held under this word in place of the removal text. The
      // value is stored because the hook runs on the repair's thread and is judged later.
      held = g.av().vidLoomHeld() == "repairing";
      // The marker and the self-test result must be gone by now, so that the old install can't
      // pass for the new one.
      EXPECT_FALSE(fileExists(g.split() + "/.vidloom-48"));
      EXPECT_FALSE(fileExists(g.selftestFile()));
      // A body unlike the first one, so that the hash checked below proves the list was recorded
      // after the reinstall.
      if (c.reinstall) g.installNode("#!/bin/sh\necho fresh\n");
      if (!c.reinstallError.empty()) return Error(c.reinstallError);
      return {};
    };
    std::vector<std::string> probed;
    g.av().probeStart = [&](const Ctx&, const std::string& exe) -> Status {
      probed.push_back(exe);
      return {};
    };
    ASSERT_TRUE(g.av().startRepair());
    ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; })) << c.name;
    avRepair r = g.av().repairState();
    EXPECT_EQ(r.result, c.result) << c.name << " " << r.detail;
    EXPECT_TRUE(held) << c.name;
    EXPECT_TRUE(g.av().Issues().empty()) << c.name;
    EXPECT_EQ(g.av().vidLoomHeld(), "") << c.name;
    EXPECT_EQ(fileExists(g.split() + "/python/.ok"), c.pythonKept) << c.name;
    EXPECT_EQ(fileExists(g.split() + "/" + packages), c.pythonKept) << c.name;
    if (c.reinstall) {
      // Exactly one probe, and of the reinstalled program itself.
      EXPECT_EQ(probed, std::vector<std::string>{g.split() + "/vidloom"}) << c.name;
      EXPECT_EQ(g.av().readVLManifest()->files["vidloom"].sha, sha256Hex("#!/bin/sh\necho fresh\n")) << c.name;
    } else {
      // With nothing listed the error is not shown to the member; the log is where it remains.
      EXPECT_EQ(r.detail, "") << c.name;
      EXPECT_TRUE(g.logged("av: try again: vidloom failed: " + c.reinstallError)) << c.name;
    }
  }

  // Gone again right after the reinstall: flagged anew, and the repair says so.
  GuardApp g;
  g.installNode();
  g.av().checkVidLoom();
  g.av().flagVidLoom("removed by security software: " + g.split(), {"vidloom"}, "vidloom is missing");
  g.av().reinstallSplitEngine = [&](const Ctx&) -> Status {
    g.installNode();
    return {};
  };
  g.av().probeStart = [&](const Ctx&, const std::string& exe) -> Status {
    // Here the system's message is in lower case, while an earlier test has it with a capital;
    // both must be read as a vanished file.
    return Error("fork/exec " + exe + ": no such file or directory");
  };
  ASSERT_TRUE(g.av().startRepair());
  ASSERT_TRUE(eventually([&] { return !g.av().repairState().running; }));
  EXPECT_EQ(g.av().repairState().result, "still");
  EXPECT_TRUE(startsWith(g.av().vidLoomHeld(), "removed by security software: " + g.split() +
                                                   " (a file vanished as it started: "));
  // A flag told again after a repair.
  EXPECT_EQ(g.noticeTexts(), (std::vector<std::string>{kAntivirus, kAntivirus}));
}

// ---- through the binary ----------------------------------------------------------

struct HttpAnswer {
  // Stays 0 when the connection fails or the answer is too short to hold a status.
  int status = 0;
  json body;
};

// Speaks HTTP by hand over a loopback socket. The body is whatever follows the blank line, without
// regard to a length header, so the request asks the server to close after its answer.
HttpAnswer call(int port, const std::string& method, const std::string& path) {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nX-Quorlin: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  sendAll(fd, req);
  std::string raw = readFor(fd, 10000ms);
  ::close(fd);
  HttpAnswer a;
  // A status line such as HTTP/1.1 202 has its three digits at offsets 9 to 11, so at least 12
  // bytes are needed.
  if (raw.size() < 12) return a;
  a.status = std::atoi(raw.substr(9, 3).c_str());
  auto body = raw.find("\r\n\r\n");
  // A body that is not JSON becomes a null value, so callers that poll simply see no match and try
  // again.
  if (body != std::string::npos) a.body = parseJSON(raw.substr(body + 4)).valueOr(json());
  return a;
}

// The kelpd stand-in packed as a CPU bundle.
std::string standinBundle(const std::string& standin) {
  json m = {{"format", 1},  {"engine", "kelpd"}, {"version", "39"}, {"os", "linux"},
            {"arch", "amd64"}, {"gpu", "cpu"},   {"selftest", {"kelpd", "-selftest"}},
            {"selftestExpect", "self-test: ok"},
            {"files", json::array({{{"path", "kelpd"}, {"size", standin.size()}, {"sha256", sha256Hex(standin)}, {"mode", 0755}}})}};
  // The manifest's path kelpd is relative to files/ in the archive, and the installed copy is
  // later looked for under files/ too.
  return test::makeTarGz({test::file("bundle.json", m.dump()), test::file("files/kelpd", standin, 0755)});
}

// A member's node whose chain node security software deletes: one check later the state
// document lists it, the member is told, a fresh heartbeat reports it; "try again" reinstalls
// the engine bundle from the download host, refuses a second press, and reports what the
// chain node's download could not do.
TEST(AVGuardProcess, ADeletedChainNodeIsFoundAndTriedAgain) {
  ::TempDir dir;
  std::string data = dir.path + "/data", split = data + "/split";
  std::string standin = *readFile(std::string(QUORLIN_STANDINS) + "/engine_standin", 64u << 20);
  FakeService svc;
  std::string bundle = standinBundle(standin);
  // The digest is taken from the archive built above, so the pin and the served download agree.
  json pins = {{"engine", "kelpd"},
               {"version", "39"},
               {"rows", {{{"name", "kelpd-39-linux-amd64-cpu.tar.gz"}, {"os", "linux"}, {"arch", "amd64"},
                          {"gpu", "cpu"}, {"sha256", sha256Hex(bundle)}, {"size", 8}}}}};
  FakeReply slowPins;
  slowPins.body = pins.dump();
  slowPins.delay = 3000ms;  // the run is still going when the member presses again
  svc.on("GET /bundles/kelpd/39/pins.json", slowPins);
  FakeReply archive;
  archive.body = bundle;
  svc.on("GET /bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz", archive);
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array()}});
  FakeReply none;
  // Status 204 means no content, so the node gets no job; the delay slows down its repeated
  // asking.
  none.status = 204;
  none.delay = 200ms;
  svc.on("POST /v1/node/jobs/next", none);

  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = true;
    s.gpu = true;
  }));
  ASSERT_TRUE(makeDirs(split + "/worker", 0755).ok());
  ASSERT_TRUE(writeFile(split + "/vidloom", standin, 0755).ok());
  ASSERT_TRUE(writeFile(split + "/.vidloom-48", "", 0644).ok());
  // A cached plan file the heartbeat reports as held.
  ASSERT_TRUE(makeDirs(data + "/models", 0755).ok());
  ASSERT_TRUE(writeFile(data + "/models/0123456789abcdef-slice.gguf", "weights", 0644).ok());
  ASSERT_TRUE(writeFile(data + "/models/0123456789abcdef-slice.gguf.ok", "", 0644).ok());

  int port = desk::freePort();
  // Starts from this process's environment and then sets or unsets what matters, so that a
  // developer's own QUORLIN_BUNDLES or QUORLIN_UPDATED can't reach the child.
  Env env = Env::current();
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_UI_PORT", std::to_string(port));
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_NO_CONTAINERS", "1");
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("QUORLIN_AV_SECONDS", "1");
  env.unset("QUORLIN_BUNDLES");
  env.unset("QUORLIN_UPDATED");
  auto child = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = dir.path + "/node.out"});
  ASSERT_TRUE(child.ok());
  std::string log = data + "/quorlin.log";
  // The log may not exist yet when this is first called, hence the fallback.
  auto logText = [&] { return readFile(log).valueOr(""); };
  // Gives a null value while the server is not up yet. Looking up av in it finds no object, so the
  // polls below keep waiting.
  auto state = [&] { return call(port, "GET", "/api/state").body; };

  // The first check records the chain node's files; nothing is wrong yet.
  std::string manifest = data + "/engines/vidloom.files.v2.json";
  ASSERT_TRUE(eventually([&] { return fileExists(manifest); }, 30000ms)) << logText();
  ASSERT_TRUE(eventually([&] { return state()["av"].is_object(); }, 30000ms));
  EXPECT_EQ(state()["av"]["issues"], json::array());
  ASSERT_TRUE(svc.waitFor("POST /v1/node/heartbeat", 1, 30000ms));
  // The held entry is the part of the cached file's name before -slice.gguf.
  EXPECT_EQ(svc.requests("POST /v1/node/heartbeat")[0].jsonBody()["held"], json({"0123456789abcdef"}));

  // Done only once the list is known to be on disk, because the loss is found by comparing with
  // it.
  ASSERT_EQ(::unlink((split + "/vidloom").c_str()), 0);
  std::string want = "removed by security software: " + split + " (vidloom is missing)";
  ASSERT_TRUE(eventually([&] { return state()["av"]["issues"].size() == 1; }, 30000ms)) << logText();
  json issue = state()["av"]["issues"][0];
  EXPECT_EQ(issue, json({{"engine", "vidloom"}, {"kind", "removed"}, {"detail", want}, {"gpu", true}}));
  EXPECT_EQ(state()["av"]["folder"], data);
  // The state shows the issue a moment before the check logs it and tells the member.
  auto logged = [&](const std::string& line) { return logText().find(line) != std::string::npos; };
  EXPECT_TRUE(eventually([&] { return logged("av: video engine: " + want); }, 30000ms)) << logText();
  EXPECT_TRUE(eventually([&] { return logged("av: told the member: " + kAntivirus); }, 30000ms)) << logText();
  // The kicked beat carries it long before the minute between beats is up.
  auto reported = [&](const FakeRequest& r) { return r.path == "/v1/node/heartbeat" && r.jsonBody()["engineHealth"].contains("vidloom"); };
  ASSERT_TRUE(svc.waitFor(reported, 1, 30000ms));
  EXPECT_EQ(svc.last("POST /v1/node/heartbeat")->jsonBody()["engineHealth"]["vidloom"], want);
  // The split section repeats the guard's text behind its own error prefix.
  EXPECT_TRUE(eventually([&] { return state()["split"]["status"] == "error: " + want; }, 10000ms))
      << state()["split"].dump();

  HttpAnswer first = call(port, "POST", "/api/engines/repair");
  // Status 202 answers at once while the run goes on in the background; the slow pins file keeps
  // it going for the second press.
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.body, json({{"ok", true}}));
  HttpAnswer second = call(port, "POST", "/api/engines/repair");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, json({{"error", "Already trying again: wait for it to finish"}}));
  // Counted before the wait, so that the last heartbeat check needs at least one beat sent after
  // this point.
  size_t beats = svc.count("POST /v1/node/heartbeat");
  // A repair object without the running key counts as still running, so the wait doesn't end
  // early.
  ASSERT_TRUE(eventually([&] { return state()["av"]["repair"].value("running", true) == false; }, 60000ms)) << logText();
  json repair = state()["av"]["repair"];
  // The chain node could not be fetched, but nothing is left to list.
  EXPECT_EQ(repair["result"], "fixed");
  EXPECT_FALSE(repair.contains("detail"));
  EXPECT_NE(logText().find("av: try again: vidloom failed: installing the node: download refused: no pinned digest "
                           "for vidloom-48-linux-amd64"),
            std::string::npos);
  EXPECT_EQ(state()["av"]["issues"], json::array());
  // One fetch in all: the refused press started no second download.
  EXPECT_EQ(svc.count("GET /bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz"), 1u);
  EXPECT_TRUE(fileExists(data + "/engines/kelpd-39-bundle/files/kelpd"));
  // The old list is gone, and with no chain node on disk none was recorded in its place.
  EXPECT_FALSE(fileExists(manifest));
  EXPECT_TRUE(svc.waitFor("POST /v1/node/heartbeat", beats + 1, 30000ms));
  (*child)->stop(5000ms);
}

}  // namespace
}  // namespace q
