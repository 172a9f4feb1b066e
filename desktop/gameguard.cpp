/*
 * Recognises games and other heavy GPU work among the running processes and turns that into
 * pausing and resuming the node's sharing. Each turn gameLoop reads the member's setting and the
 * pause state through the hooks, asks gamingNow for a reason, lets gameStep weigh it against
 * earlier checks and runs gamePause or gameResume on the outcome. The pause itself is the stored
 * reason, where an empty text means not paused. The two parsers turn nvidia-smi and DRM text into
 * figures the probes can return.
 */
#include "gameguard.h"

#include <algorithm>
#include <charconv>

#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"

namespace q {

namespace {

constexpr int kBusyGPU = 24;  // a process above this share of the GPU counts as heavy
constexpr Duration kPmonTimeout{4000};

// Entries must be lower case with forward slashes: a Windows path is brought to that form first,
// while a native path keeps its letter case.
const char* const kGameFolders[] = {
    "/steamapps/common/", "/epic games/",  "/riot games/", "/xboxgames/",    "/windowsapps/",
    "/gog galaxy/games/", "/gog games/",   "/ea games/",   "/electronic arts/", "/ubisoft game launcher/games/",
    "/battle.net/",       "/blizzard/",    "/rockstar games/", "/lutris/",    "/heroic/",
    "/games/",            "/drive_c/"};

// Matched anywhere in the lower-cased program name, so "obs" also covers obs64.exe; a short entry
// can therefore rule out many programs.
const char* const kNonGames[] = {
    "chrome",   "msedge",   "firefox",   "brave",     "opera",    "vivaldi",  "safari",         "chromium",
    "arc.exe",  "vlc",      "mpv",       "mpc-hc",    "mpc-be",   "potplayer", "kmplayer",      "wmplayer",
    "movies",   "netflix",  "spotify",   "plex",      "kodi",     "stremio",  "obs",            "blender",
    "resolve",  "davinci",  "premiere",  "afterfx",   "photoshop", "lightroom", "capcut",        "handbrake",
    "ffmpeg",   "zoom",     "teams",     "discord",   "slack",    "powerpnt", "explorer.exe",   "dwm.exe",
    "steamwebhelper", "quorlin"};

const char* const kPauseTitle = "Quorlin paused: heavy workload detected";
const char* const kResumeTitle = "Quorlin is sharing again";
const char* const kResumeBody = "Your heavy workload ended, so Quorlin is earning points for you again.";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string slashes(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

// A path in the Windows form (a drive letter or back-slashes), as a game under Wine names
// itself. Only such paths are compared without regard to letter case.
bool windowsForm(std::string_view path) {
  return path.find('\\') != std::string_view::npos ||
         (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])));
}

template <class T>
bool number(std::string_view s, T& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::string exeName(std::string_view path) {
  std::string p = slashes(path);
  // A Wine command line can carry words before the program: "wine C:/x/Game.exe" is cut to
  // C:/x/Game.exe, then to Game.exe at the last slash.
  if (p.find(' ') != std::string::npos && endsWith(lower(p), ".exe")) p = p.substr(p.rfind(' ') + 1);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool isNonGameExe(std::string_view path) {
  std::string name = lower(exeName(path));
  for (const char* f : kNonGames)
    if (contains(name, f)) return true;
  return false;
}

bool isGameExe(std::string_view path) {
  bool win = windowsForm(path);
  std::string p = slashes(path);
  if (win) p = lower(p);
  if (p.empty()) return false;
  // A Windows-form path without a drive, such as "My Game\bin\x.exe", counts as a game by its
  // shape alone, before either list is asked. "D:\My Game\x.exe" contains ":/" by now and goes on
  // to the folders.
  if (win && p.find(' ') != std::string::npos && endsWith(p, ".exe") && !startsWith(p, "c:") && !contains(p, ":/"))
    return true;
  for (const char* f : kGameFolders)
    if (contains(p, f)) return !isNonGameExe(path);
  return false;
}

std::optional<GpuUse> parsePmon(std::string_view out, const PidSet& own) {
  std::optional<GpuUse> use;
  for (const std::string& line : split(out, '\n')) {
    std::vector<std::string_view> f;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t b = rest.find_first_not_of(" \t\r");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\r");
      f.push_back(rest.substr(0, e));
      rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    }
    if (f.size() <= 3 || startsWith(f[0], "#")) continue;
    // A data line makes the result present even if its process is "-" or our own: an empty map
    // means measured with nothing to report, none means no measurement.
    if (!use) use.emplace();
    int pid = 0, sm = 0;
    if (!number(f[1], pid) || pid <= 0 || own.count(pid)) continue;
    // Rows of one process add up: 30 on one GPU and 10 on another give 40. A "-" adds nothing.
    if (number(f[3], sm) && sm >= 0 && sm <= 100) (*use)[pid] += sm;
  }
  return use;
}

std::optional<GpuUse> nvidiaByPID(const PidSet& own) {
  std::string out = run({"nvidia-smi", "pmon", "-c", "1", "-s", "u"}, kPmonTimeout);
  if (out.empty()) return std::nullopt;
  return parsePmon(out, own);
}

bool parseDrmFdinfo(std::string_view text, std::set<std::string>& seen, DrmBusy& busy) {
  std::string client;
  // Times are gathered here first, because the client id may stand after the engine lines and
  // decides whether they count at all.
  DrmBusy mine;
  for (const std::string& line : split(text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    std::string val = trim(std::string_view(line).substr(colon + 1));
    if (key == "drm-client-id") {
      client = val;
    } else if (startsWith(key, "drm-engine-") && !startsWith(key, "drm-engine-capacity-") && endsWith(val, " ns")) {
      uint64_t ns = 0;
      if (number(std::string_view(val).substr(0, val.size() - 3), ns)) mine[key.substr(11)] += ns;
    }
  }
  if (client.empty() || mine.empty()) return false;
  // A client's descriptor may be open several times in one process: it counts once.
  if (!seen.insert(client).second) return true;
  for (auto& [engine, ns] : mine) busy[engine] += ns;
  return true;
}

int drmUse(const DrmBusy& before, const DrmBusy& now, uint64_t elapsedNs) {
  if (elapsedNs == 0) return 0;
  double best = 0;
  for (auto& [engine, ns] : now) {
    auto it = before.find(engine);
    uint64_t was = it == before.end() ? 0 : it->second;
    // Counters are unsigned, so one that went backwards is skipped rather than wrapped to a huge
    // value. With 1000 ns elapsed, render going from 200 to 500 and video from 0 to 100 give 30
    // and 10, so 30 is returned.
    if (ns > was) best = std::max(best, double(ns - was) * 100.0 / double(elapsedNs));
  }
  return int(std::min(best, 100.0));
}

std::string gamingNow(const PidSet& own, const GameProbes& p) {
  if (p.fullscreenApp() == 2) return kFullscreenReason;
  std::optional<GpuUse> use = p.gpuByPID(own);
  if (use) {
    for (auto& [pid, pct] : *use) {
      if (pct <= kBusyGPU) continue;
      std::string path = p.exeOf(pid);
      if (isGameExe(path)) return "playing " + exeName(path);
    }
  }
  // The foreground program needs no known game folder, but it must be heavy, full-screen, readable
  // and not on the non-game list.
  int fg = p.foregroundPID();
  if (fg >= 1 && !own.count(fg) && use) {
    auto it = use->find(fg);
    if (it != use->end() && it->second > kBusyGPU && p.fullscreenApp() > 0) {
      std::string path = p.exeOf(fg);
      if (!path.empty() && !isNonGameExe(path)) return "playing " + exeName(path);
    }
  }
  return "";
}

GameTurn gameStep(GameCheck& c, bool paused, bool off, const std::string& found, Clock::time_point now,
                  Duration calm) {
  GameTurn t;
  if (off) {
    if (paused) t = {GameTurn::resume, kGamePauseOff};
    c = {};
    return t;
  }
  if (!found.empty()) {
    c.hits++;
    // The third hit in a row pauses: with checks 5 s apart that is about 10 s after the first, and
    // one quiet check in between starts the count again.
    if (!paused && c.hits > 2) t = {GameTurn::pause, found};
    c.calmSince.reset();
    return t;
  }
  if (paused) {
    if (!c.calmSince) {
      c.calmSince = now;
    } else if (now - *c.calmSince >= calm) {
      t = {GameTurn::resume, kGameClosed};
      c.calmSince.reset();
    }
  }
  c.hits = 0;
  return t;
}

void gamePause(const GameHooks& h, const std::string& reason) {
  // Stored before the hooks run, so whatever reads the pause state from them sees the new one. The
  // reason must not be empty, or the next check would take the node as sharing.
  h.setPausedFor(reason);
  logf("game mode: pausing sharing ({}): engines stopped, GPU memory freed", reason);
  if (h.reloadSplit) h.reloadSplit();
  if (h.kickPlanner) h.kickPlanner();
  h.notify(kPauseTitle, "Heavy workload on your computer (" + reason +
                            "). GPU sharing is paused, so your GPU is all yours. Sharing starts again 2 "
                            "minutes after you finish.");
}

void gameResume(const GameHooks& h, const std::string& why) {
  h.setPausedFor("");
  logf("game mode: sharing again ({})", why);
  if (h.kickPlanner) h.kickPlanner();
  if (h.reloadSplit) h.reloadSplit();
  // No notice when the member turned game pause off: the text speaks of a workload that ended.
  if (why == kGameClosed) h.notify(kResumeTitle, kResumeBody);
}

void gameLoop(const GameHooks& h, const Ctx& ctx, GameOptions o) {
  GameProbes probes = o.probes ? *o.probes : GameProbes::platform();
  GameCheck check;
  while (sleepCtx(ctx, o.every)) {
    bool off = h.pauseOff();
    bool paused = !h.pausedFor().empty();
    std::string found = off ? "" : gamingNow(h.ourPIDs ? h.ourPIDs() : PidSet{}, probes);
    GameTurn t = gameStep(check, paused, off, found, Clock::now(), o.calm);
    if (t.kind == GameTurn::pause) gamePause(h, t.text);
    else if (t.kind == GameTurn::resume) gameResume(h, t.text);
  }
}

}  // namespace q
