#pragma once
// Game pause: while the member plays a game or runs other heavy GPU work, the node stops its
// split engines, takes no jobs and tells the service it no longer shares the GPU; two
// minutes after the workload ends it shares again.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace q {

inline constexpr const char* kFullscreenReason = "playing a fullscreen game";
inline constexpr const char* kGameClosed = "game closed";
inline constexpr const char* kGamePauseOff = "game pause turned off";

using PidSet = std::set<int>;
// Process id -> whole GPU use in percent.
using GpuUse = std::map<int, int>;

// The platform probes a check asks, replaceable by tests.
struct GameProbes {
  std::function<int()> fullscreenApp;  // 0 none, 1 a full-screen window, 2 a full-screen game
  std::function<std::optional<GpuUse>(const PidSet& own)> gpuByPID;
  std::function<int()> foregroundPID;         // 0 when none
  std::function<std::string(int pid)> exeOf;  // "" when it cannot be read
  static GameProbes platform();
};

struct GameOptions {
  Duration every{5000};
  Duration calm{120000};
  std::optional<GameProbes> probes;  // default: the platform's
};

// The reason a game or heavy workload is running now; "" when none.
std::string gamingNow(const PidSet& own, const GameProbes& p);

// The checks' memory: hits in a row and when the quiet began.
struct GameCheck {
  int hits = 0;
  std::optional<Clock::time_point> calmSince;
};
struct GameTurn {
  enum Kind { none, pause, resume } kind = none;
  std::string text;  // the pause reason or why sharing resumes
};
// One check's step: off is noGamePause, found what gamingNow gave.
GameTurn gameStep(GameCheck& c, bool paused, bool off, const std::string& found, Clock::time_point now,
                  Duration calm = Duration(120000));

// What a game pause reads and stops. The split hooks are unset where the node has none.
struct GameHooks {
  std::function<bool()> pauseOff;  // the member turned game pause off
  std::function<std::string()> pausedFor;
  std::function<void(const std::string& reason)> setPausedFor;
  // The split controller's running engine processes: never a game.
  std::function<PidSet()> ourPIDs;
  std::function<void()> reloadSplit, kickPlanner;
  std::function<void(const std::string& title, const std::string& body)> notify;
};

void gameLoop(const GameHooks& h, const Ctx& ctx, GameOptions o = {});
void gamePause(const GameHooks& h, const std::string& reason);
void gameResume(const GameHooks& h, const std::string& why);

std::string exeName(std::string_view path);
bool isGameExe(std::string_view path);
bool isNonGameExe(std::string_view path);
// nvidia-smi pmon's table: streaming-multiprocessor use per process, added up over GPUs;
// none when the output has no data line.
std::optional<GpuUse> parsePmon(std::string_view out, const PidSet& own);
std::optional<GpuUse> nvidiaByPID(const PidSet& own);

// The kernel's DRM client statistics (fdinfo): busy nanoseconds per engine of one process.
using DrmBusy = std::map<std::string, uint64_t>;
// Adds one fdinfo text's engine times into busy, once per DRM client id (seen); false when
// the text is no DRM client with engine times.
bool parseDrmFdinfo(std::string_view text, std::set<std::string>& seen, DrmBusy& busy);
// Use in percent between two samples elapsedNs apart: the busiest engine, capped at 100.
int drmUse(const DrmBusy& before, const DrmBusy& now, uint64_t elapsedNs);

}  // namespace q
