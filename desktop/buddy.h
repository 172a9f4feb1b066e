#pragma once
// The desktop companion Tumo: its memory in buddy.json, the event stream its page reacts to,
// the watch loop that turns what the node does into events, and the window program that
// shows the page over the desktop.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace q {

class Child;
class Store;
struct Stats;
class ServerRequest;
class ResponseWriter;

struct buddyMemory {
  int64_t xp = 0, streak = 0;
  std::string lastCheckin;
  int64_t jobs = 0, pets = 0, hideUntil = 0, coins = 0;
  std::string coinDay;
  int64_t coinsToday = 0;
  bool off = false, clicked = false, menued = false;
};
json memoryJSON(const buddyMemory& m);
buddyMemory memoryFrom(const json& j);

int64_t buddyLevel(int64_t xp);
// The experience at which the level after this one begins.
int64_t nextLevelXP(int64_t level);
// The moves above the level, sorted; null when nothing is locked.
json lockedActions(int64_t level);
// "2026-12-16" in the local time zone.
std::string localDate(int64_t unixSec);
// 08:00 local time of the calendar day after the one holding unixSec.
int64_t nextMorning(int64_t unixSec);

// One member action on the memory at now: unknown actions change nothing; xp is what it earns
// (given through gain once the lock is released); extra holds the answer's added keys.
struct buddyOutcome {
  bool known = false;
  int64_t xp = 0;
  json extra = json::object();
};
buddyOutcome applyAction(buddyMemory& m, std::string_view action, int64_t now);

// The thresholds today's points passed between two refreshes ("100", "500", ...).
std::vector<std::string> milestonesPassed(double before, double after);

// What the watch loop reads each tick, and the marks it keeps between ticks.
struct watchSample {
  std::string hub{}, split{};
  int64_t bytes = 0, gpuBusy = 0, cpuBusy = 0, pins = 0;
};
struct watchMarks {
  std::string hub, split;
  int64_t bytes = 0, gpuBusy = 0, cpuBusy = 0, pins = 0;
  int64_t onlineMark = 0;
  int64_t lastBandwidth = INT64_MIN / 2, lastGpu = INT64_MIN / 2, lastCpu = INT64_MIN / 2,
          lastStorage = INT64_MIN / 2;
};
struct watchResult {
  std::vector<std::pair<std::string, std::string>> events;
  bool online = false;
  int64_t xp = 0;
};
watchResult watchStep(watchMarks& m, const watchSample& s, int64_t now);

// The first n UTF-8 characters of s (a broken sequence at the cut is dropped).
std::string firstChars(std::string_view s, size_t n);

struct brainReply {
  std::string action, say;
};
brainReply readBrainReply(std::string_view content, const std::vector<std::string>& choices);

// Where the window program and the sprite files come from. The digests are pinned when a
// release of the window program is adopted; a file without one is refused before any byte.
struct tumoFiles {
  std::string host;                                                    // the maker's download host
  std::string release;                                                 // the release folder
  std::map<std::string, std::pair<std::string, std::string>> builds;  // platform -> file, sha256
  std::string assetsSHA;
  static tumoFiles builtin();
};

// A sprite file's name: ^[a-z0-9_]+\.(webp|json)$.
bool spriteName(std::string_view n);
// The file exists and its SHA-256 is exactly sha (never for an empty sha).
bool fileHas(const std::string& path, const std::string& sha);

// A neighbour on the gossip network: fresh while its status record is known.
struct buddyFriend {
  std::string id;
  bool fresh = false;
  std::string country;
};

// What the companion watches. A hook that is unset reads as a component the node lacks.
struct BuddyHooks {
  Store* store = nullptr;
  std::string addr;  // the UI's address: the window program shows its page
  std::function<std::string()> hubStatus{}, splitStatus{}, storageStatus{};
  std::function<Stats()> hubStats{};
  std::function<int64_t()> gpuBusy{}, cpuBusy{}, pins{};
  std::function<std::vector<buddyFriend>()> neighbours{};
  std::function<bool()> idle{};
};

class Buddy {
 public:
  explicit Buddy(BuddyHooks h);
  ~Buddy();
  Buddy(const Buddy&) = delete;
  Buddy& operator=(const Buddy&) = delete;

  void run(const Ctx& ctx);
  void emit(const std::string& kind, const std::string& text);
  void gain(int64_t points);
  void JobDone();
  json State() const;
  bool Showing() const;
  void SetOn(bool on);
  bool visible() const;
  std::string Status() const;
  json events() const;
  buddyMemory memory() const;
  std::string runID() const { return runID_; }

  void refreshToday();
  void watchFriends();
  // The window step: start, keep or stop the window program.
  void ensureWindow();
  // The window step on a task of the companion's own, right after a member's action.
  void kickWindow();
  void stop();
  // The uninstaller: off for this process, without saving, and the window gone.
  void retire();

  std::string dir() const;
  std::string memPath() const;
  std::string windowPath() const;

  void serveSprite(ServerRequest& r, ResponseWriter& w);
  void apiState(ServerRequest& r, ResponseWriter& w);
  void apiDo(ServerRequest& r, ResponseWriter& w);
  void apiBrain(ServerRequest& r, ResponseWriter& w);

  // Unix seconds; tests move it.
  std::function<int64_t()> clock;
  tumoFiles files = tumoFiles::builtin();

 private:
  void saveLocked();
  void setStatus(const std::string& s);
  q::Status prepare(const Ctx& ctx);
  q::Status prepareAssets(const Ctx& ctx);
  void start();
  void windowStep();

  BuddyHooks h_;
  mutable std::mutex mu_;
  buddyMemory mem_;
  std::deque<json> events_;
  int64_t seq_ = 0;
  std::shared_ptr<Child> proc_;
  int fails_ = 0;
  int64_t noRunTo_ = 0;
  std::string status_ = "starting";
  std::map<std::string, bool> friends_;
  bool online_ = false;
  json where_;
  std::string runID_;
  json today_;
  int64_t todayAt_ = INT64_MIN / 2;
  std::atomic<bool> stepping_{false};
  Ctx life_;
  DropLog drops_;
  TaskGroup tasks_;
};

}  // namespace q
