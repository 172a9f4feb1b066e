// Game pause: the program-name rules, the GPU-use readers, one check's finding, the state
// machine of the checks, and the pause through the binary with a fake nvidia-smi and a
// fake game.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "desktop_proc.h"
#include "fakes/fake_notifier.h"
#include "fakes/fake_service.h"
#include "gameguard.h"
#include "testutil.h"
#include "worker.h"

namespace q {
namespace {

// Each path is checked for the name after its last separator, of either kind, and for whether it
// counts as a game or as a known other program. A path may be neither, as the editor's is.
// steamwebhelper lies in a game folder, yet its name takes it out.
TEST(GamePause, ProgramNames) {
  struct Case {
    std::string path, name;
    bool game, nonGame;
  };
  std::vector<Case> cases = {
      {"D:\\Games\\My Game\\game.exe", "game.exe", true, false},
      {"C:\\Tools\\editor", "editor", false, false},
      {"C:\\Program Files\\Steam\\steamapps\\common\\Portal\\portal.exe", "portal.exe", true, false},
      {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "firefox.exe", false, true},
      {"Z:\\home\\m\\.steam\\steamapps\\common\\Hades\\Hades.exe", "Hades.exe", true, false},
      {"/home/m/.local/share/Steam/steamapps/common/Dota 2/game/bin/dota2", "dota2", true, false},
      {"/home/m/.local/share/Steam/steamapps/common/x/steamwebhelper", "steamwebhelper", false, true},
      {"/home/m/Games/lutris/thing/run", "run", true, false},
      // Native paths keep their letter case: "/Steamapps/Common/" is no game folder.
      {"/home/m/Steamapps/Common/x/run", "run", false, false},
      {"/usr/bin/blender", "blender", false, true},
      {"/usr/lib/chromium/chromium", "chromium", false, true},
      {"", "", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(exeName(c.path), c.name) << c.path;
    EXPECT_EQ(isGameExe(c.path), c.game) << c.path;
    EXPECT_EQ(isNonGameExe(c.path), c.nonGame) << c.path;
  }
}

// Use is summed per process over the GPUs: 4242 has 20 on one and 15 on the other, so 35. The
// other rows drop out: 5151 has no figure, 777 is in the excluded set, one id isn't a number, 999
// is no percentage and the last row is cut short.
TEST(GamePause, PmonOutput) {
  std::string twoGPUs =
      "# gpu         pid   type     sm    mem    enc    dec    command\n"
      "# Idx           #    C/G      %      %      %      %    name\n"
      "    0       4242     G     20      3      -      -    game\n"
      "    1       4242     G     15      1      -      -    game\n"
      "    0       5151     C      -      -      -      -    idle\n"
      "    0        777     C     90      9      -      -    engine\n"
      "    0       abc!     C     50      9      -      -    garbage\n"
      "    0       6000     C    999      9      -      -    out-of-range\n"
      "    0       6001\n";
  auto use = parsePmon(twoGPUs, {777});
  ASSERT_TRUE(use);
  EXPECT_EQ(*use, (GpuUse{{4242, 35}}));
  // Headers alone, or no text, give an empty optional: no figures. The empty map below differs, as
  // it says the GPU is idle.
  EXPECT_FALSE(parsePmon("# gpu pid type sm\n# Idx # C/G %\n", {}));
  EXPECT_FALSE(parsePmon("", {}));
  // No process on the GPU: a data line with no id gives figures, all idle.
  EXPECT_EQ(parsePmon("    0          -     -     -     -     -     -    -\n", {}), GpuUse{});
}

// Engine times add up over clients, each counted once by its drm-client-id: a gives 1000000 ns of
// gfx, its duplicate nothing and b 500000, so 1500000. The duplicate still returns true, being a
// DRM client's text. The capacity line and the unreadable dec time add no engine.
TEST(GamePause, DrmClientTimes) {
  std::string a = "pos:\t0\nflags:\t02100002\ndrm-driver:\tamdgpu\ndrm-client-id:\t7\n"
                  "drm-engine-gfx:\t1000000 ns\ndrm-engine-compute:\t50 ns\ndrm-engine-capacity-gfx:\t2\n";
  std::string dup = a;  // the same client through a second descriptor
  std::string b = "drm-client-id:\t9\ndrm-engine-gfx:\t500000 ns\ndrm-engine-dec:\tlots ns\n";
  std::set<std::string> seen;
  DrmBusy busy;
  EXPECT_TRUE(parseDrmFdinfo(a, seen, busy));
  EXPECT_TRUE(parseDrmFdinfo(dup, seen, busy));
  EXPECT_TRUE(parseDrmFdinfo(b, seen, busy));
  EXPECT_FALSE(parseDrmFdinfo("pos:\t0\nflags:\t0\n", seen, busy)) << "not a DRM client";
  EXPECT_FALSE(parseDrmFdinfo("drm-client-id:\t3\ndrm-engine-gfx:\t12\n", seen, busy)) << "no unit";
  EXPECT_EQ(busy, (DrmBusy{{"gfx", 1500000}, {"compute", 50}}));
  // 30 ms of the busiest engine in 100 ms is 30 %; counters that went back count nothing.
  EXPECT_EQ(drmUse({{"gfx", 1000}, {"compute", 0}}, {{"gfx", 30001000}, {"compute", 5000000}}, 100000000), 30);
  EXPECT_EQ(drmUse({{"gfx", 900}}, {{"gfx", 100}}, 1000), 0);
  // An engine absent from the first sample starts at zero, and 5000 ns within 1000 ns is cut from
  // 500 to 100 percent.
  EXPECT_EQ(drmUse({}, {{"gfx", 5000}}, 1000), 100);
  // No elapsed time gives 0 instead of a division by zero.
  EXPECT_EQ(drmUse({}, {{"gfx", 5}}, 0), 0);
}

// One check against scripted probes.
struct Scene {
  // The cases below use 1 for a full-screen window and 2 for a full-screen game.
  int fullscreen = 0;
  std::optional<GpuUse> gpu;
  int foreground = 0;
  std::map<int, std::string> exe;
  // The probes capture this scene by pointer, so it has to outlive them.
  GameProbes probes() const {
    GameProbes p;
    p.fullscreenApp = [this] { return fullscreen; };
    p.gpuByPID = [this](const PidSet& own) {
      if (!gpu) return gpu;
      GpuUse u;
      for (auto [pid, pct] : *gpu)
        if (!own.count(pid)) u[pid] = pct;
      return std::optional<GpuUse>(u);
    };
    p.foregroundPID = [this] { return foreground; };
    p.exeOf = [this](int pid) { return exe.count(pid) ? exe.at(pid) : ""; };
    return p;
  }
};

// A full-screen game is enough alone. Otherwise GPU use counts together with the program's path:
// in a game folder 30 % is a finding and 20 % isn't, while a program elsewhere must also be in
// front and full screen, and not be a known non-game such as the browser. Own processes leave the
// figures first, so even 99 % finds nothing.
TEST(GamePause, WhatACheckFinds) {
  const std::string steam = "C:\\Program Files\\Steam\\steamapps\\common\\Portal\\portal.exe";
  const std::string browser = "/usr/lib/firefox/firefox";
  const std::string tool = "/opt/render/bin/renderer";
  struct Case {
    std::string name;
    Scene s;
    PidSet own;
    std::string want;
  };
  std::vector<Case> cases = {
      {"full-screen game", {2, std::nullopt, 0, {}}, {}, "playing a fullscreen game"},
      {"full-screen window alone", {1, std::nullopt, 0, {}}, {}, ""},
      {"game folder at 30 %", {0, GpuUse{{10, 30}}, 0, {{10, steam}}}, {}, "playing portal.exe"},
      {"game folder at 20 %", {0, GpuUse{{10, 20}}, 0, {{10, steam}}}, {}, ""},
      {"browser full screen in front", {1, GpuUse{{11, 80}}, 11, {{11, browser}}}, {}, ""},
      {"other program full screen in front", {1, GpuUse{{12, 80}}, 12, {{12, tool}}}, {}, "playing renderer"},
      {"other program in front, not full screen", {0, GpuUse{{12, 80}}, 12, {{12, tool}}}, {}, ""},
      {"own engine in front", {1, GpuUse{{12, 99}}, 12, {{12, tool}}}, {12}, ""},
      {"own engine in a game folder", {0, GpuUse{{10, 99}}, 0, {{10, steam}}}, {10}, ""},
      {"no GPU figures", {1, std::nullopt, 12, {{12, tool}}}, {}, ""},
      {"process gone before its path was read", {1, GpuUse{{13, 80}}, 13, {}}, {}, ""},
  };
  for (auto& c : cases) EXPECT_EQ(gamingNow(c.own, c.s.probes()), c.want) << c.name;
}

// Plays timed findings through gameStep, which keeps its progress in the GameCheck and answers
// with what the caller has to do. The third finding in a row pauses, and 120 s without one
// resumes.
TEST(GamePause, ChecksPauseAndResume) {
  using T = GameTurn;
  auto t0 = Clock::now();
  struct Step {
    int atSec;
    bool off;
    std::string found;
    T::Kind kind;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string g = "playing game.exe";
  // In the first case the empty check at 15 drops the two hits before it, so 20 and 25 are again
  // just two. In the third, the quiet time begun at 20 is lost to the finding at 135 and starts
  // anew at 140: 255 is 115 s in and changes nothing, 260 completes the 120 s. In the last,
  // turning the pause off resumes without that wait.
  std::vector<Case> cases = {
      {"two hits do not pause", {{5, false, g, T::none, ""}, {10, false, g, T::none, ""}, {15, false, "", T::none, ""},
                                 {20, false, g, T::none, ""}, {25, false, g, T::none, ""}}},
      {"third hit pauses", {{5, false, g, T::none, ""}, {10, false, g, T::none, ""}, {15, false, g, T::pause, g},
                            {20, false, g, T::none, ""}}},
      {"a finding restarts the two quiet minutes",
       {{5, false, g, T::none, ""}, {10, false, g, T::none, ""}, {15, false, g, T::pause, g},
        {20, false, "", T::none, ""}, {130, false, "", T::none, ""}, {135, false, g, T::none, ""},
        {140, false, "", T::none, ""}, {255, false, "", T::none, ""}, {260, false, "", T::resume, "game closed"}}},
      {"game pause turned off while paused",
       {{5, false, g, T::none, ""}, {10, false, g, T::none, ""}, {15, false, g, T::pause, g},
        {20, true, "", T::resume, "game pause turned off"}, {25, true, "", T::none, ""},
        {30, false, g, T::none, ""}}},
  };
  for (auto& c : cases) {
    GameCheck check;
    bool paused = false;
    for (auto& s : c.steps) {
      T t = gameStep(check, paused, s.off, s.found, t0 + std::chrono::seconds(s.atSec));
      EXPECT_EQ(t.kind, s.kind) << c.name << " at " << s.atSec;
      EXPECT_EQ(t.text, s.text) << c.name << " at " << s.atSec;
      // The loop carries out each turn by setting paused itself, since the next answer depends on
      // it: once paused, further hits give none.
      if (t.kind == T::pause) paused = true;
      if (t.kind == T::resume) paused = false;
    }
  }
}

using desk::stateOf;

// A program under a Steam game folder that nvidia-smi reports at 30 % pauses sharing after
// three checks: the log says so, the state shows the reason and a fresh heartbeat tells the
// service, and the desktop shows the notification.
TEST(GamePause, NodePausesForAGame) {
  test::FakeNotifier desktop;  // without dbus-daemon the pause is still checked
  TempDir d;
  std::string data = d.path + "/data";
  std::string gameDir = d.path + "/Steam/steamapps/common/Fake Game";
  ASSERT_TRUE(makeDirs(gameDir, 0755).ok());
  std::string game = gameDir + "/fakegame";
  // A copy of sleep gives a real process whose executable lies in a game folder. Its 300 s outlast
  // the waits below.
  ASSERT_TRUE(writeFile(game, readFile("/bin/sleep").value(), 0755).ok());
  auto g = Child::start(ChildOptions{.argv = {game, "300"}, .logPath = d.path + "/game.out"});
  ASSERT_TRUE(g.ok());
  std::string pmon = d.path + "/pmon.txt";
  // The table needs the pid of the running copy, so it is written after the start. Its 30 is a
  // figure that counts for a game folder.
  ASSERT_TRUE(writeFile(pmon,
                        "# gpu         pid   type     sm    mem    enc    dec    command\n"
                        "    0 " + std::to_string((*g)->pid()) + "     G     30      3      -      -    fakegame\n",
                        0644)
                  .ok());
  ASSERT_TRUE(makeDirs(d.path + "/bin", 0755).ok());
  // This folder comes first in the child's PATH, so the link wins over a real nvidia-smi.
  ASSERT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (d.path + "/bin/nvidia-smi").c_str()), 0);

  FakeService svc;
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array()}});
  svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) {
    FakeReply none;
    none.status = 204;
    // The delay holds each empty answer back, so a node that keeps asking for jobs doesn't spin.
    none.delay = 200ms;
    return none;
  });
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = true;
    s.gpu = true;
  }));
  int port = freePort().valueOr(47997);
  Env e = Env::current();
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", svc.url());
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("PATH", d.path + "/bin:" + getenvStr("PATH"));
  e.set("NVIDIA_SMI_STANDIN_PMON", pmon);
  e.unset("DISPLAY");
  if (desktop.ok()) e.set("DBUS_SESSION_BUS_ADDRESS", desktop.address());
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/out"});
  ASSERT_TRUE(node.ok());
  const std::string reason = "playing fakegame";
  auto paused = [&](const FakeRequest& r) { return r.jsonBody()["gamePaused"] == reason; };
  // Three checks 5 s apart: about 15 s.
  EXPECT_TRUE(svc.waitFor(paused, 1, 60000ms)) << readFile(data + "/quorlin.log").valueOr("");
  // The service has been told of the pause by now, so the local state is read without another
  // wait.
  json st = stateOf(port);
  EXPECT_EQ(st["gamePaused"], reason);
  EXPECT_EQ(st["split"]["status"], "paused: " + reason) << st["split"].dump();
  std::string log = readFile(data + "/quorlin.log").valueOr("");
  EXPECT_NE(log.find("game mode: pausing sharing (playing fakegame): engines stopped, GPU memory freed"),
            std::string::npos)
      << log;
  if (desktop.ok()) {
    // The notification travels over the bus and may come after the heartbeat, so it gets up to 500
    // * 10 ms = 5 s.
    for (int i = 0; i < 500 && desktop.shown().empty(); i++) std::this_thread::sleep_for(10ms);
    auto shown = desktop.shown();
    EXPECT_EQ(shown.size(), 1u);
    if (!shown.empty()) {
      EXPECT_EQ(shown[0].summary, "Quorlin paused: heavy workload detected");
      EXPECT_NE(shown[0].body.find("(playing fakegame)"), std::string::npos) << shown[0].body;
      EXPECT_EQ(shown[0].icon, data + "/notify-icon.png");
    }
  }
  (*node)->kill();
  (*g)->kill();
}

}  // namespace
}  // namespace q
