/*
 * Keeps the companion's memory, turns what the node does into events and points, and runs the
 * window program. The loop in run() samples the hooks about every five seconds, lets watchStep
 * compare the sample with the last one, passes the outcome to emit and gain, then refreshes the
 * day's figures, the neighbours and the window. The functions ahead of the constructor touch no
 * Buddy state, and those that depend on time take it as an argument. The mutable fields are shared
 * under mu_: emit, gain and setStatus lock it themselves and must be called without it, while
 * saveLocked needs it held.
 */
#include "buddy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "account.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "download.h"
#include "node.h"

#ifndef QUORLIN_TUMO_HOST
// The build may define this name and the next beforehand; builtin() takes them as the download
// host and release folder.
#define QUORLIN_TUMO_HOST "https://download.quorlin.net"
#endif
#ifndef QUORLIN_TUMO_RELEASE
#define QUORLIN_TUMO_RELEASE "00000000"
#endif

namespace q {

namespace {
constexpr const char* kMemTmp = ".quorlin-tmp";  // the memory's temporary neighbour
}

// Memory

json memoryJSON(const buddyMemory& m) {
  json j = {{"xp", m.xp}, {"streak", m.streak}, {"lastCheckin", m.lastCheckin},
            {"jobs", m.jobs}, {"pets", m.pets}, {"coins", m.coins}};
  // From here on a key is written only when its field differs from the default. A field added to
  // the memory needs a line here and one in memoryFrom, or it is lost at the next start.
  if (m.hideUntil != 0) j["hideUntil"] = m.hideUntil;
  if (!m.coinDay.empty()) j["coinDay"] = m.coinDay;
  if (m.coinsToday != 0) j["coinsToday"] = m.coinsToday;
  if (m.off) j["off"] = true;
  if (m.clicked) j["clicked"] = true;
  if (m.menued) j["menued"] = true;
  return j;
}

buddyMemory memoryFrom(const json& j) {
  buddyMemory m;
  // Anything but an object gives a fresh memory; below, a negative xp or streak counts as 0.
  if (!j.is_object()) return m;
  m.xp = std::max<int64_t>(0, jint(j, "xp"));
  m.streak = std::max<int64_t>(0, jint(j, "streak"));
  m.lastCheckin = jstr(j, "lastCheckin");
  m.jobs = jint(j, "jobs");
  m.pets = jint(j, "pets");
  m.hideUntil = jint(j, "hideUntil");
  m.coins = jint(j, "coins");
  m.coinDay = jstr(j, "coinDay");
  m.coinsToday = jint(j, "coinsToday");
  m.off = jbool(j, "off");
  m.clicked = jbool(j, "clicked");
  m.menued = jbool(j, "menued");
  return m;
}

// Level n begins at 8 * (n - 1)^2 points: 0 to 7 is level 1, 8 to 31 level 2, and 32 begins level
// 3.
int64_t buddyLevel(int64_t xp) {
  if (xp < 0) xp = 0;
  int64_t l = int64_t(std::sqrt(double(xp) / 8.0));
  // The square root of a double may land one off near a level's start.
  while (8 * (l + 1) * (l + 1) <= xp) l++;
  while (l > 0 && 8 * l * l > xp) l--;
  return l + 1;
}

// Must stay the inverse of buddyLevel: for level 2 it gives 32, the first xp at which buddyLevel
// answers 3.
int64_t nextLevelXP(int64_t level) { return 8 * level * level; }

json lockedActions(int64_t level) {
  static const std::vector<std::pair<int64_t, std::vector<std::string>>> table = {
      {2, {"sunglasses", "selfie", "skateboard"}}, {3, {"pirate", "dj", "guitar"}},
      {4, {"superhero", "breakdance", "magic"}},  {5, {"fireworks", "helicopter", "moonwalk"}},
      {6, {"drums", "kite", "telescope"}},        {8, {"conga", "backflip", "ninja"}},
  };
  std::vector<std::string> out;
  // A row opens on reaching its level, so at level 5 the rows for 6 and 8 are still locked, and
  // from level 8 the answer is null.
  for (auto& [l, names] : table)
    if (l > level) out.insert(out.end(), names.begin(), names.end());
  if (out.empty()) return nullptr;
  std::sort(out.begin(), out.end());
  return out;
}

std::string localDate(int64_t unixSec) {
  time_t t = time_t(unixSec);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

// The local date of the calendar day before, as mktime normalises day 0.
std::string dayBefore(int64_t unixSec) {
  time_t t = time_t(unixSec);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_mday -= 1;
  tm.tm_hour = 12;  // away from any change of the clocks
  // Lets mktime work out whether summer time holds on that day instead of carrying over today's
  // flag.
  tm.tm_isdst = -1;
  time_t y = mktime(&tm);
  return localDate(int64_t(y));
}

}  // namespace

int64_t nextMorning(int64_t unixSec) {
  time_t t = time_t(unixSec);
  struct tm tm {};
  localtime_r(&t, &tm);
  // Day 32 of January is fine here: mktime turns it into 1 February. Adding 24 hours instead would
  // miss 08:00 by an hour when the clocks change overnight.
  tm.tm_mday += 1;
  tm.tm_hour = 8;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return int64_t(mktime(&tm));
}

// Changes only the memory it is given and reports the points in o.xp. The caller holds the lock,
// saves, and calls gain afterwards, since gain locks and saves by itself.
buddyOutcome applyAction(buddyMemory& m, std::string_view a, int64_t now) {
  buddyOutcome o;
  o.known = true;
  if (a == "on") {
    m.off = false;
    m.hideUntil = 0;
  } else if (a == "off") {
    m.off = true;
  } else if (a == "pet") {
    m.pets++;
  } else if (a == "clicked") {
    m.clicked = true;
  } else if (a == "menued") {
    m.menued = true;
  } else if (a == "hide1h") {
    m.hideUntil = now + 3600;
  } else if (a == "hideday") {
    m.hideUntil = nextMorning(now);
  } else if (a == "coin") {
    std::string today = localDate(now);
    if (m.coinDay != today) {
      m.coinDay = today;
      m.coinsToday = 0;
    }
    // The first 20 coins of a local day count and earn a point each; the 21st changes nothing, but
    // the answer still carries the total.
    if (m.coinsToday < 20) {
      m.coinsToday++;
      m.coins++;
      o.xp = 1;
    }
    o.extra["coins"] = m.coins;
  } else if (a == "checkin") {
    std::string today = localDate(now);
    if (m.lastCheckin != today) {
      // The streak grows only when the last check-in was yesterday by the local calendar; a missed
      // day starts it again at 1. The first day earns 4 points, the seventh and later ones 10, and
      // a second check-in on the same day earns none.
      m.streak = m.lastCheckin == dayBefore(now) ? m.streak + 1 : 1;
      m.lastCheckin = today;
      o.xp = std::min<int64_t>(m.streak, 7) + 3;
      o.extra["new"] = true;
    }
    o.extra["streak"] = m.streak;
  } else {
    o.known = false;
  }
  return o;
}

std::vector<std::string> milestonesPassed(double before, double after) {
  std::vector<std::string> out;
  // A rise from 90 to 600 gives "100" and "500". A start from 0 gives nothing, so the first figure
  // fetched after a launch does not announce thresholds passed earlier.
  for (int t : {100, 500, 1000, 5000, 10000, 50000})
    if (before > 0 && before < t && after >= t) out.push_back(std::to_string(t));
  return out;
}

// Compares one sample with the marks and moves the marks on. The counters are stored even when a
// 600-second pause holds an event back, so that change is dropped, not announced later.
watchResult watchStep(watchMarks& m, const watchSample& s, int64_t now) {
  watchResult o;
  auto ev = [&](const char* k, std::string t = {}) { o.events.emplace_back(k, std::move(t)); };
  if (s.hub != m.hub) {
    // The first status after a start finds an empty mark, so being connected already at launch is
    // not announced as coming online.
    if (s.hub == "connected" && !m.hub.empty()) ev("online");
    if (m.hub == "connected") ev("offline");
    m.hub = s.hub;
  }
  o.online = s.hub == "connected";
  if (s.split != m.split) {
    if (s.split == "running") ev("qln");
    m.split = s.split;
  }
  // One point at most per 600 seconds, given only on a tick that finds the node online; the mark
  // moves only with a point.
  if (o.online && now - m.onlineMark >= 600) {
    o.xp = 1;
    m.onlineMark = now;
  }
  constexpr int64_t kMiB2 = 2097152;
  // The traffic of a single tick must exceed 2 MiB: a rise of 3145728 bytes reads "3.0 MB". The
  // first sample has nothing to compare with and is skipped. The time marks start at INT64_MIN /
  // 2, far enough back for a first event to pass at once, yet the subtraction cannot overflow.
  if (m.bytes > 0 && s.bytes - m.bytes > kMiB2 && now - m.lastBandwidth > 600) {
    ev("bandwidth", fmt::format("{:.1f} MB", double(s.bytes - m.bytes) / 1048576.0));
    m.lastBandwidth = now;
  }
  m.bytes = s.bytes;
  if (s.gpuBusy > 0 && m.gpuBusy <= 0 && now - m.lastGpu > 600) {
    ev("gpujob");
    m.lastGpu = now;
  }
  m.gpuBusy = s.gpuBusy;
  if (s.cpuBusy > 0 && m.cpuBusy <= 0 && now - m.lastCpu > 600) {
    ev("cpujob");
    m.lastCpu = now;
  }
  m.cpuBusy = s.cpuBusy;
  // A count rising from 0 is silent, so the pieces already held at launch do not raise an event.
  if (s.pins > m.pins && m.pins > 0 && now - m.lastStorage > 600) {
    ev("storage", std::to_string(s.pins));
    m.lastStorage = now;
  }
  m.pins = s.pins;
  return o;
}

std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = s[i];
    // The lead byte tells the length of the sequence; a stray byte that cannot lead one counts as
    // a character of its own.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) break;
    i += len;
    count++;
  }
  return std::string(s.substr(0, i));
}

// Accepts JSON with talk around it, as it parses from the first brace to the last. An object whose
// fields are absent or null still counts as decoded, with empty strings in their place.
brainReply readBrainReply(std::string_view content, const std::vector<std::string>& choices) {
  brainReply r;
  std::string c = trim(content);
  bool decoded = false;
  auto open = c.find('{');
  auto close = c.rfind('}');
  if (open != std::string::npos && close != std::string::npos && open < close) {
    auto j = parseJSON(std::string_view(c).substr(open, close - open + 1));
    if (j.ok() && j->is_object()) {
      const json* a = jfind(*j, "action");
      const json* s = jfind(*j, "say");
      if ((!a || a->is_string() || a->is_null()) && (!s || s->is_string() || s->is_null())) {
        r.action = a && a->is_string() ? trim(a->get<std::string>()) : "";
        r.say = s && s->is_string() ? trim(s->get<std::string>()) : "";
        decoded = true;
      }
    }
  }
  if (!decoded) {
    r.say = c;
    std::string lc = lower(c);
    // Without usable JSON the whole reply becomes the line, and the first choice found anywhere in
    // it, in any case, becomes the action; the order of choices decides between several.
    for (auto& ch : choices)
      if (!ch.empty() && lc.find(lower(ch)) != std::string::npos) {
        r.action = ch;
        break;
      }
  }
  // Whatever way the action was found, it leaves here only if it equals one of the choices
  // exactly; otherwise the line goes out alone.
  if (std::find(choices.begin(), choices.end(), r.action) == choices.end()) r.action.clear();
  std::replace(r.say.begin(), r.say.end(), '\n', ' ');
  size_t b = r.say.find_first_not_of(" \"");
  if (b == std::string::npos) {
    r.say.clear();
  } else {
    size_t e = r.say.find_last_not_of(" \"");
    r.say = r.say.substr(b, e - b + 1);
  }
  // The cut comes last, so stripped quotes and spaces do not use up any of the 80 characters.
  r.say = firstChars(r.say, 80);
  return r;
}

tumoFiles tumoFiles::builtin() {
  tumoFiles f;
  f.host = QUORLIN_TUMO_HOST;
  f.release = QUORLIN_TUMO_RELEASE;
  // The keys must be spelled as platformKey() spells them; prepare looks the row up by that
  // string.
  f.builds = {
      {"linux/amd64", {"tumo-window-linux-amd64", ""}},
      {"windows/amd64", {"tumo-window-windows-amd64.exe", ""}},
      {"darwin/arm64", {"tumo-window-darwin-arm64", ""}},
      {"darwin/amd64", {"tumo-window-darwin-amd64", ""}},
  };
  return f;
}

bool fileHas(const std::string& path, const std::string& sha) {
  if (sha.empty()) return false;
  auto h = fileSHA256(path);
  // Reads and hashes the file on each call. The digests are compared as text, so sha must use the
  // same spelling as fileSHA256.
  return h.ok() && *h == sha;
}

// The name is split at its last dot and the part before it may hold no dot or slash, so "a.b.webp"
// and "../a.json" are both refused. The download and the sprite route rely on this before they
// join the name to a folder.
bool spriteName(std::string_view n) {
  size_t dot = n.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = n.substr(dot + 1);
  if (ext != "webp" && ext != "json") return false;
  for (char c : n.substr(0, dot))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The component

Buddy::Buddy(BuddyHooks h)
    : clock(unixNow), h_(std::move(h)), runID_(randToken().substr(0, 12)), life_(Ctx::withCancel(Ctx::background())) {
  // What a hard kill left mid-save; anything else there fails every save, and is said.
  if (q::Status r = removeLeftover(memPath() + kMemTmp); !r.ok())
    logf("buddy: {}{} could not be removed ({}); the companion's memory is not saved until it is", memPath(),
         kMemTmp, r.error().msg);
  // A missing, oversized or malformed file leaves the defaults in place, and the next save
  // replaces it.
  if (auto raw = readFile(memPath(), 1 << 20); raw.ok())
    if (auto j = parseJSON(*raw); j.ok()) mem_ = memoryFrom(*j);
}

// The order matters: with life_ ended, start() refuses to launch and the watchers kill their
// child; then the current window goes, and wait() holds until no task uses this object. The loop
// in run() is not one of those tasks and must have returned before.
Buddy::~Buddy() {
  life_.cancel();
  stop();
  tasks_.wait();
}

std::string Buddy::dir() const { return joinPath(h_.store->dir(), "buddy"); }
std::string Buddy::memPath() const { return joinPath(h_.store->dir(), "buddy.json"); }
std::string Buddy::windowPath() const { return joinPath(dir(), "tumo-window"); }

// Needs mu_ held, also because each save uses the same temporary name. A failed write is dropped:
// mem_ keeps the values and the next save writes them all again.
void Buddy::saveLocked() {
  // Whole or not at all: a reader never finds half a memory.
  (void)writeFileAtomic(memPath(), dumpJSON(memoryJSON(mem_)), 0600, kMemTmp);
}

// Numbers start at 1 in each run and rise by one, and the newest 50 events are kept. A page that
// asks too rarely misses the older ones.
void Buddy::emit(const std::string& kind, const std::string& text) {
  int64_t now = clock();
  std::lock_guard lk(mu_);
  json e = {{"seq", ++seq_}, {"kind", kind}, {"at", now}};
  if (!text.empty()) e["text"] = text;
  events_.push_back(std::move(e));
  while (events_.size() > 50) events_.pop_front();
}

// Both totals are taken under one lock, so two gains at once see adjoining ranges and a level is
// announced once. A jump over several levels gives one event, with the last level. The event waits
// until the lock is released because emit takes it too.
void Buddy::gain(int64_t points) {
  int64_t before, after;
  {
    std::lock_guard lk(mu_);
    before = mem_.xp;
    mem_.xp += points;
    after = mem_.xp;
    saveLocked();
  }
  if (buddyLevel(after) > buddyLevel(before)) emit("levelup", std::to_string(buddyLevel(after)));
}

void Buddy::JobDone() {
  {
    std::lock_guard lk(mu_);
    // Not saved here; the gain that follows writes the count along with the points.
    mem_.jobs++;
  }
  gain(2);
  emit("job", "");
}

json Buddy::State() const {
  std::lock_guard lk(mu_);
  return {{"on", !mem_.off}, {"hiddenUntil", mem_.hideUntil}, {"status", status_}};
}

bool Buddy::Showing() const {
  int64_t now = clock();
  std::lock_guard lk(mu_);
  return !mem_.off && now >= mem_.hideUntil;
}

void Buddy::SetOn(bool on) {
  std::lock_guard lk(mu_);
  mem_.off = !on;
  if (on) {
    mem_.hideUntil = 0;
    // Ends the wait after failed starts, so the next window step tries at once.
    noRunTo_ = 0;
  }
  saveLocked();
}

// Stricter than Showing: it also wants consent in the settings and a node token. The window step
// goes by this one.
bool Buddy::visible() const {
  int64_t now = clock();
  std::lock_guard lk(mu_);
  if (mem_.off || now < mem_.hideUntil) return false;
  Settings s = h_.store->Get();
  return s.consented() && !s.nodeToken.empty();
}

std::string Buddy::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Buddy::setStatus(const std::string& s) {
  std::lock_guard lk(mu_);
  status_ = s;
}

json Buddy::events() const {
  std::lock_guard lk(mu_);
  return json(std::vector<json>(events_.begin(), events_.end()));
}

buddyMemory Buddy::memory() const {
  std::lock_guard lk(mu_);
  return mem_;
}

void Buddy::retire() {
  {
    std::lock_guard lk(mu_);
    // Set before stop(), so that a window step coming afterwards finds the companion hidden and
    // does not start the window again.
    mem_.off = true;
  }
  stop();
}

// The watch loop

void Buddy::refreshToday() {
  Settings s = h_.store->Get();
  int64_t now = clock();
  {
    std::lock_guard lk(mu_);
    if (s.session.empty() || now - todayAt_ < 600) return;
    // Stamped before the request, so a failed call also waits 600 seconds and a second caller does
    // not ask meanwhile. The lock is not held during the call.
    todayAt_ = now;
  }
  json me;
  if (!callAPI("GET", "/v1/me", s.session, nullptr, &me).ok() || !me.is_object()) return;
  json t = jobj(me, "today"), p = jobj(me, "points");
  json next = json::object();
  for (const char* k : {"points", "bytes", "bwPts", "cpuPts", "gpuPts", "stoPts", "cpuJobs", "gpuJobs"})
    next[k] = jnum(t, k);
  next["total"] = jnum(p, "total");
  double before;
  {
    std::lock_guard lk(mu_);
    before = today_.is_object() ? jnum(today_, "points") : 0;
    today_ = next;
  }
  for (auto& m : milestonesPassed(before, next["points"].get<double>())) emit("milestone", m);
}

void Buddy::watchFriends() {
  if (!h_.neighbours) return;
  for (const buddyFriend& n : h_.neighbours()) {
    const std::string& id = n.id;
    bool fresh = n.fresh;
    bool was;
    size_t held;
    {
      std::lock_guard lk(mu_);
      auto f = friends_.find(id);
      was = f != friends_.end() && f->second;
      friends_[id] = fresh;
      held = friends_.size();
    }
    // Announces a neighbour that is new or fresh again, except while it is the only one known: of
    // three fresh ones in the first pass, the second and third give events.
    if (fresh && !was && held > 1) emit("friend", n.country);
  }
}

void Buddy::run(const Ctx& ctx) {
  watchMarks marks;
  // The first point for being online thus comes 600 seconds after the loop starts at the earliest.
  marks.onlineMark = clock();
  while (!ctx.done() && !life_.done()) {
    watchSample s;
    if (h_.hubStatus) s.hub = h_.hubStatus();
    if (h_.hubStats) s.bytes = h_.hubStats().bytes;
    if (h_.splitStatus) s.split = h_.splitStatus();
    if (h_.gpuBusy) s.gpuBusy = h_.gpuBusy();
    if (h_.cpuBusy) s.cpuBusy = h_.cpuBusy();
    if (h_.pins) s.pins = h_.pins();
    watchResult o = watchStep(marks, s, clock());
    {
      std::lock_guard lk(mu_);
      online_ = o.online;
    }
    for (auto& [k, t] : o.events) emit(k, t);
    if (o.xp > 0) gain(o.xp);
    refreshToday();
    watchFriends();
    ensureWindow();
    if (!sleepCtx(ctx, 5000ms)) break;
  }
}

// The window program

void Buddy::ensureWindow() {
  // One step at a time, whether from the loop or from kickWindow; otherwise both could see no
  // process and start two windows. The latecomer returns at once, and a later tick makes up for
  // it.
  if (stepping_.exchange(true)) return;
  windowStep();
  stepping_ = false;
}

// Runs as a task so that the caller does not wait for a download.
void Buddy::kickWindow() {
  if (auto st = tasks_.spawn([this] { ensureWindow(); }); !st.ok())
    drops_.note("buddy: a window check dropped (the next one comes): " + st.error().msg);
}

void Buddy::windowStep() {
  bool vis = visible();
  bool running;
  int64_t noRunTo;
  {
    std::lock_guard lk(mu_);
    running = proc_ != nullptr;
    noRunTo = noRunTo_;
  }
  if (!vis) {
    stop();
    setStatus("hidden");
    return;
  }
  // A running window is left alone, and after a failure nothing is tried until noRunTo_.
  if (running || clock() < noRunTo) return;
  // One limit for all downloads of this step together. As a child of life_ it also ends when the
  // companion is destroyed.
  Ctx ctx = Ctx::withTimeout(life_, 30min);
  q::Status st = prepare(ctx);
  if (!st.ok()) {
    std::lock_guard lk(mu_);
    status_ = "not ready: " + st.error().msg;
    noRunTo_ = clock() + 600;
    return;
  }
  start();
}

q::Status Buddy::prepare(const Ctx& ctx) {
  (void)makeDirs(joinPath(dir(), "sprites"), 0755);
  // A program named by this variable is used in place of the download, and start() reads the same
  // variable.
  if (getenvStr("QUORLIN_TUMO_WINDOW").empty()) {
    std::string key = platformKey();
    auto row = files.builds.find(key);
    if (row == files.builds.end()) return Error("Tumo's window isn't available for " + key + " yet");
    const auto& [file, sha] = row->second;
    // Checked before each start, so a damaged or outdated program is fetched again while a
    // matching one costs no download.
    if (!fileHas(windowPath(), sha)) {
      setStatus("downloading Tumo");
      std::string url = files.host + "/buddy/v1/bin/" + files.release + "/" + file;
      if (q::Status st = downloadVerified(ctx, url, sha, 1, windowPath()); !st.ok()) return st;
      ::chmod(windowPath().c_str(), 0755);
    }
  }
  return prepareAssets(ctx);
}

q::Status Buddy::prepareAssets(const Ctx& ctx) {
  if (!getenvStr("QUORLIN_TUMO_ASSETS").empty()) return {};
  std::string list = joinPath(dir(), "assets.json");
  // The list is held to its own pinned digest first, because the digests it carries decide which
  // sprites are accepted below.
  if (!fileHas(list, files.assetsSHA))
    if (q::Status st = downloadVerified(ctx, files.host + "/buddy/v1/assets.json", files.assetsSHA, 0, list); !st.ok())
      return st;
  auto raw = readFile(list);
  if (!raw.ok()) return raw.error();
  auto j = parseJSON(*raw);
  if (!j.ok()) return Error("assets.json: " + j.error().msg);
  if (!j->is_array()) return Error("assets.json: not a list");
  json entries = *j;
  size_t n = entries.size();
  for (size_t i = 0; i < n; i++) {
    const json e = entries[i];
    if (!e.is_object()) continue;
    std::string name = jstr(e, "name"), sha = jstr(e, "sha256");
    if (!spriteName(name)) continue;
    std::string dest = joinPath(joinPath(dir(), "sprites"), name);
    // Files that already match are kept, so a broken-off run goes on where it stopped. The counter
    // shown is the position in the list, not the number of downloads.
    if (fileHas(dest, sha)) continue;
    setStatus(fmt::format("downloading Tumo's moves ({}/{})", i + 1, n));
    if (q::Status st = downloadVerified(ctx, files.host + "/buddy/v1/" + name, sha, 0, dest); !st.ok()) return st;
  }
  return {};
}

void Buddy::start() {
  if (life_.done()) return;  // the companion is ending: nothing may outlive it
  std::string program = getenvStr("QUORLIN_TUMO_WINDOW");
  if (program.empty()) program = windowPath();
  std::string url = fmt::format("http://{}/buddy/?ground={}&os={}&run={}", h_.addr, 2, goOS(), runID_);
  auto tail = std::make_shared<RingBuf>(4096);
  auto c = Child::start(ChildOptions{.argv = {program, url}, .buffer = tail});
  if (!c.ok()) {
    std::lock_guard lk(mu_);
    status_ = "could not start: " + c.error().msg;
    // A program that cannot be launched is tried again after an hour; a failed download waits only
    // ten minutes.
    noRunTo_ = clock() + 3600;
    return;
  }
  std::shared_ptr<Child> child(std::move(*c));
  int64_t at = clock();
  {
    std::lock_guard lk(mu_);
    // Stored before the watcher exists, so that stop() can already find the child.
    proc_ = child;
    status_ = "on the desktop";
  }
  auto watched = tasks_.spawn([this, child, at, tail] {
    std::optional<int> code;
    // Waits in slices of half a second, because the end of life_ has to be noticed here and the
    // child killed.
    while (!(code = child->wait(500ms)))
      if (life_.done()) child->kill();
    int64_t ran = clock() - at;
    {
      std::lock_guard lk(mu_);
      // By now stop() may have taken this child away and a later step put another in its place;
      // that one must stay.
      if (proc_ == child) proc_.reset();
      // Counts runs under 20 seconds in a row: after 5, 8 and 3 seconds the count is 3 and the
      // next try waits six hours. One longer run sets it back to 0.
      fails_ = ran >= 20 ? 0 : fails_ + 1;
      if (fails_ >= 3) {
        status_ = "can't show Tumo on this desktop";
        noRunTo_ = clock() + 6 * 3600;
      }
    }
    if (ran < 20 && *code != 0) {
      auto end = child->ended();
      std::string err = end && end->signal ? fmt::format("signal {}", end->signal) : fmt::format("exit status {}", *code);
      std::string e = trim(tail->text());
      if (e.size() > 300) e = cutTail(e, 300);
      logf("buddy: Tumo's window stopped: {} {}", err, e);
    }
  });
  // A window nobody watches is not left behind: it goes, and a later step starts it again.
  if (!watched.ok()) {
    drops_.note("buddy: Tumo's window closed: no thread to watch it: " + watched.error().msg);
    child->kill();
    (void)child->wait(5s);
    std::lock_guard lk(mu_);
    if (proc_ == child) proc_.reset();
  }
}

// Takes the child out under the lock and kills it outside, without waiting for its end; the
// watcher task collects the exit.
void Buddy::stop() {
  std::shared_ptr<Child> c;
  {
    std::lock_guard lk(mu_);
    c = std::move(proc_);
    proc_.reset();
  }
  if (c) c->kill();
}

}  // namespace q
