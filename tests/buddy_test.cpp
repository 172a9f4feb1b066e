// The companion: its rules as tables (levels, days, coins, hiding, watch ticks, chat replies),
// its routes over real HTTP, its window program as a stand-in process, and its downloads
// from a fake host.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>

#include "app.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "buddy.h"
#include "config.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "testutil.h"
#include "ui.h"

using namespace q;

namespace {

// Local time one hour east of UTC all year, so the tables need no zone database.
struct ZoneCET {
  // POSIX TZ offsets count hours west of Greenwich, so minus one puts local time an hour ahead of
  // UTC. No summer rule follows, so the offset is the same in every month.
  ScopedEnv tz{"TZ", "CET-1"};
  // The tz member is initialised before this body runs, so tzset already reads the new TZ value.
  ZoneCET() { tzset(); }
  ~ZoneCET() { tzset(); }
};

// Builds epoch seconds from a UTC date with timegm, which ignores TZ, so the tables mean the same
// instants whether or not a ZoneCET is active. struct tm counts years from 1900 and months from 0.
int64_t utc(int y, int mo, int d, int h, int mi, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return int64_t(timegm(&tm));
}

// Processes of this user whose arguments contain text.
int programsWith(const std::string& text) {
  // Purely numeric names under /proc are process ids. Arguments in cmdline are separated by NUL
  // bytes, so text has to lie within a single argument to match.
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the failed read then counts as an empty
    // command line.
    if (readFile(e.path().string() + "/cmdline", 1 << 16).valueOr("").find(text) != std::string::npos) n++;
  }
  return n;
}

std::string standin() { return std::string(QUORLIN_STANDINS) + "/tumo_window"; }

// A node's App on a loopback port, signed in and consented, with a clock the test moves.
struct Companion {
  // Member order matters. svc must exist before api takes its URL, and both variables are set
  // before the constructor builds the App. Destruction runs backwards, so srv goes before the app
  // whose handler it holds, and the folder goes last.
  TempDir dir;
  FakeService svc;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  ScopedEnv hub{"QUORLIN_RELAY", "ws://127.0.0.1:1/"};
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> srv;
  std::string addr;
  // Atomic because the buddy's clock can be read while serving a request as the test moves the
  // time.
  std::atomic<int64_t> now{utc(2026, 12, 16, 10, 0)};
  HttpClient client;

  explicit Companion(bool signedIn = true) {
    // Port 0 lets the kernel pick a free port. The socket is opened first because the App needs
    // the real address, and it stays open until the server takes it over.
    auto l = listenTCP("127.0.0.1:0");
    addr = "127.0.0.1:" + std::to_string(l->port());
    auto store = Store::open(dir.path);
    // The sign-in is written before the store moves into the App, so the App starts out with it.
    // With signedIn false the store is left as opened.
    if (signedIn)
      (*store)->Update([](Settings& s) {
        s.session = "sess-1";
        s.nodeToken = "tok-1";
        s.consent = 1;
      });
    app = std::make_unique<App>(std::move(*store), addr, AppOptions{.headless = true});
    app->build();
    // The clock is replaced after build and before the server starts, so no request is answered
    // with the real time.
    app->buddy->clock = [this] { return now.load(); };
    srv = std::make_unique<HttpServer>(ServerOptions{.handler = app->handler()});
    srv->start(std::move(*l));
  }
  // The buddy is stopped while the app and server still exist; the members are destroyed after
  // this body.
  ~Companion() {
    app->buddy->stop();
    srv->shutdown();
  }
  Buddy& b() { return *app->buddy; }
  // Returns the response whatever its status, so tests can check refusals too. A POST is marked as
  // having a body even when that body is empty, which lets the empty case reach the route.
  ClientResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                      Headers extra = {}) {
    ClientRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.headers = extra;
    r.headers.set("X-Quorlin", "1");
    if (method == "POST") {
      r.body = body;
      r.hasBody = true;
      r.headers.set("Content-Type", "application/json");
    }
    return client.Do(r).value();
  }
  // A reply that isn't JSON becomes a null value here, so the comparison in the test fails instead
  // of the parse.
  json act(const std::string& what) { return parseJSON(call("POST", "/api/buddy/do", json{{"do", what}}.dump()).body).valueOr(json()); }
  json state(const std::string& q = "") { return parseJSON(call("GET", "/api/buddy/state" + q).body).valueOr(json()); }
};

}  // namespace

// The rows fit level L starting at 8*(L-1)^2 points and ending at 8*L^2. For level 7 that is 288
// up to 392, so 391 is still level 7 and 392 is level 8. The rows sit on both sides of such edges.
TEST(BuddyRules, LevelsTable) {
  struct {
    int64_t xp, level, next;
  } cases[] = {{0, 1, 8}, {7, 1, 8}, {8, 2, 32}, {31, 2, 32}, {32, 3, 72}, {72, 4, 128}, {391, 7, 392}, {392, 8, 512}};
  for (auto& c : cases) {
    EXPECT_EQ(buddyLevel(c.xp), c.level) << c.xp;
    EXPECT_EQ(nextLevelXP(buddyLevel(c.xp)), c.next) << c.xp;
  }
  // The locked list shrinks as the level rises, from 18 names at level 1 to three at level 6. With
  // nothing left it is null, not an empty array.
  json all = lockedActions(1);
  ASSERT_EQ(all.size(), 18u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(lockedActions(6), json({"backflip", "conga", "ninja"}));
  EXPECT_TRUE(lockedActions(8).is_null());
}

// The reward is 4 points on the first day and one more for each further day, up to 10: day 7 and
// day 8 both give 10. A repeat on the same day gives 0 and leaves out "new", and a missed day sets
// the streak back to 1.
TEST(BuddyRules, CheckinStreakOverDays) {
  ZoneCET zone;
  buddyMemory m;
  int64_t day = utc(2026, 12, 1, 9, 0);
  // Seven days in a row, the eighth, a second check-in that day, a skipped day.
  struct {
    int dayOffset;
    int64_t xp, streak;
    bool fresh;
  } steps[] = {{0, 4, 1, true},  {1, 5, 2, true},  {2, 6, 3, true},  {3, 7, 4, true},   {4, 8, 5, true}, {5, 9, 6, true},
               {6, 10, 7, true}, {7, 10, 8, true}, {7, 0, 8, false}, {9, 4, 1, true}};
  for (auto& s : steps) {
    auto o = applyAction(m, "checkin", day + int64_t(s.dayOffset) * 86400);
    EXPECT_EQ(o.xp, s.xp) << s.dayOffset;
    EXPECT_EQ(o.extra["streak"], s.streak) << s.dayOffset;
    EXPECT_EQ(o.extra.contains("new"), s.fresh) << s.dayOffset;
  }
  // 23:30 local and 00:10 local the next day are two days, though 40 minutes apart.
  buddyMemory n;
  applyAction(n, "checkin", utc(2026, 12, 1, 22, 30));
  // In UTC both moments fall on 1 December, so a streak of 2 shows that days are counted in local
  // time.
  EXPECT_EQ(applyAction(n, "checkin", utc(2026, 12, 1, 23, 10)).extra["streak"], 2);
}

TEST(BuddyRules, CoinsAcrossMidnight) {
  ZoneCET zone;
  buddyMemory m;
  int64_t late = utc(2026, 12, 15, 22, 50);  // 23:50 local
  int64_t xp = 0;
  // The 21st coin of the day pays nothing, so 21 tries give 20 points.
  for (int i = 0; i < 21; i++) xp += applyAction(m, "coin", late).xp;
  EXPECT_EQ(xp, 20);
  EXPECT_EQ(m.coins, 20);
  // A refused coin is still a known action and answers with the unchanged total.
  EXPECT_EQ(applyAction(m, "coin", late).extra["coins"], 20);
  // Midnight resets the daily count but not the lifetime total: coinsToday becomes 1 while coins
  // goes on to 21.
  auto o = applyAction(m, "coin", late + 15 * 60);  // 00:05 local: a new day
  EXPECT_EQ(o.xp, 1);
  EXPECT_EQ(m.coins, 21);
  EXPECT_EQ(m.coinsToday, 1);
  EXPECT_EQ(m.coinDay, "2026-12-16");
}

// Hiding for the day lasts until 08:00 on the next local date. From 23:30 that is 8.5 hours; from
// 00:30, already the new date, it is 31.5; from 07:00 it is 25.
TEST(BuddyRules, HideForTheDay) {
  ZoneCET zone;
  struct {
    int64_t at;
    double hours;
  } cases[] = {{utc(2026, 12, 15, 22, 30), 8.5}, {utc(2026, 12, 15, 23, 30), 31.5}, {utc(2026, 12, 16, 6, 0), 25}};
  for (auto& c : cases) {
    buddyMemory m;
    applyAction(m, "hideday", c.at);
    EXPECT_EQ(m.hideUntil - c.at, int64_t(c.hours * 3600)) << c.at;
  }
  buddyMemory m;
  // One hour is added to the given time, 1000 + 3600 = 4600, and "on" clears the mark to 0.
  applyAction(m, "hide1h", 1000);
  EXPECT_EQ(m.hideUntil, 4600);
  applyAction(m, "on", 1000);
  EXPECT_EQ(m.hideUntil, 0);
  // The rules report an unknown name through known; the HTTP route answers the same name with
  // status 400.
  EXPECT_FALSE(applyAction(m, "dance", 1000).known);
}

// A mark counts when before is below it and after has reached it. Starting exactly on 100 doesn't
// report 100 again, and a before of 0 reports nothing even though 600 lies past two marks. One
// jump can pass several marks, listed in rising order.
TEST(BuddyRules, MilestonesTable) {
  struct {
    double before, after;
    std::vector<std::string> want;
  } cases[] = {{90, 120, {"100"}}, {450, 1200, {"500", "1000"}}, {0, 600, {}}, {100, 400, {}}, {9999, 60000, {"10000", "50000"}}};
  for (auto& c : cases) EXPECT_EQ(milestonesPassed(c.before, c.after), c.want) << c.before << " " << c.after;
}

// Each case feeds a series of samples through one watchMarks, so a tick's events depend on the
// ticks before it. The first sample sets the baseline: being connected, or having traffic, at the
// start is not news.
TEST(BuddyRules, WatchTicksTable) {
  using Ev = std::vector<std::pair<std::string, std::string>>;
  struct Tick {
    watchSample s;
    // Seconds since the previous tick. Two ticks of 300 make the 600 seconds online that earn one
    // point, and the 5 seconds after them earn nothing more.
    int64_t dt;
    Ev want;
    int64_t xp;
  };
  // Traffic is a running total and the rise within one tick is what counts: 3 MiB at once is
  // reported, while 1 MiB per tick stays quiet however long it goes on.
  const int64_t MiB = 1048576;
  struct {
    const char* name;
    std::vector<Tick> ticks;
  } cases[] = {
      {"connected from the start", {{{"connected"}, 5, {}, 0}, {{"connected"}, 5, {}, 0}}},
      {"connecting then connected",
       {{{"connecting"}, 5, {}, 0}, {{"connected"}, 5, {{"online", ""}}, 0}, {{"offline"}, 5, {{"offline", ""}}, 0}}},
      {"online for ten minutes earns", {{{"connected"}, 300, {}, 0}, {{"connected"}, 300, {}, 1}, {{"connected"}, 5, {}, 0}}},
      {"3 MiB in one tick",
       {{{"connected", "", 10}, 5, {}, 0}, {{"connected", "", 10 + 3 * MiB}, 5, {{"bandwidth", "3.0 MB"}}, 0}}},
      {"1 MiB per tick", {{{"", "", MiB}, 5, {}, 0}, {{"", "", 2 * MiB}, 5, {}, 0}, {{"", "", 3 * MiB}, 5, {}, 0}}},
      {"split running, jobs, pins",
       {{{"", "starting", 0, 0, 0, 5}, 5, {}, 0},
        {{"", "running", 0, 1, 1, 7}, 5, {{"qln", ""}, {"gpujob", ""}, {"cpujob", ""}, {"storage", "7"}}, 0},
        {{"", "running", 0, 0, 0, 7}, 5, {}, 0},
        {{"", "running", 0, 1, 0, 9}, 5, {}, 0}}},  // within 600 s of the last ones
  };
  for (auto& c : cases) {
    watchMarks m;
    int64_t now = 1000000;
    // The online mark starts at the case's start time, so the first tick's seconds count towards
    // the ten minutes.
    m.onlineMark = now;
    for (size_t i = 0; i < c.ticks.size(); i++) {
      now += c.ticks[i].dt;
      auto o = watchStep(m, c.ticks[i].s, now);
      EXPECT_EQ(o.events, c.ticks[i].want) << c.name << " tick " << i;
      EXPECT_EQ(o.xp, c.ticks[i].xp) << c.name << " tick " << i;
    }
  }
}

// A JSON object is found even inside other text. An action outside the choices is dropped while
// its line is kept. Without JSON the whole text becomes the line, and a choice named in it is
// matched regardless of case.
TEST(BuddyRules, BrainReplyTable) {
  std::vector<std::string> choices{"wave", "dance", "sleep"};
  // Lines are cut at 80 characters, not bytes: 79 letters and an é make 81 bytes and come through
  // whole, while the "!" after them is dropped.
  std::string longLine(100, 'a');
  struct {
    std::string content, action, say;
  } cases[] = {
      {"Let's Dance all night!", "dance", "Let's Dance all night!"},
      {"noise {\"action\": \"fly\", \"say\": \" up we go \"} noise", "", "up we go"},
      {"{\"action\": \"wave\", \"say\": \"\\\"hi\\\"\\nthere\"}", "wave", "hi\" there"},
      {"   \n  ", "", ""},
      {longLine, "", std::string(80, 'a')},
      {"<b>sleep</b> well", "sleep", "<b>sleep</b> well"},
      {std::string(79, 'x') + "é!", "", std::string(79, 'x') + "é"},
  };
  for (auto& c : cases) {
    auto r = readBrainReply(c.content, choices);
    EXPECT_EQ(r.action, c.action) << c.content;
    EXPECT_EQ(r.say, c.say) << c.content;
  }
}

TEST(Buddy, MemoryFileAndEvents) {
  Companion c;
  Buddy& b = c.b();
  // The buddy keeps the latest 50 events. The 51st pushes out number 1, and sequence numbers go on
  // rising, so the list runs from 2 to 51.
  for (int i = 0; i < 51; i++) b.emit("points", "");
  json ev = b.events();
  ASSERT_EQ(ev.size(), 50u);
  EXPECT_EQ(ev[0]["seq"], 2);
  EXPECT_EQ(ev[49]["seq"], 51);
  EXPECT_EQ(ev[49]["at"], c.now.load());

  // 30 points stay below the 32 that level 3 needs, so it is the second call that crosses the
  // edge.
  b.gain(30);
  b.gain(2);  // 32: level 3
  EXPECT_EQ(b.events().back()["kind"], "levelup");
  EXPECT_EQ(b.events().back()["text"], "3");
  b.JobDone();
  EXPECT_EQ(b.events().back()["kind"], "job");

  struct stat st {};
  ASSERT_EQ(::stat(b.memPath().c_str(), &st), 0);
  // The memory file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  json saved = parseJSON(readFile(b.memPath()).value()).value();
  // The 34 points are 30 + 2 from the gains and 2 for the finished job. The file is already up to
  // date here without stopping the buddy.
  EXPECT_EQ(saved, json({{"xp", 34}, {"streak", 0}, {"lastCheckin", ""}, {"jobs", 1}, {"pets", 0}, {"coins", 0}}));
  EXPECT_FALSE(fileExists(b.memPath() + ".quorlin-tmp"));

  // A damaged file leaves an empty memory, companion on.
  ASSERT_TRUE(writeFile(b.memPath(), "{\"xp\": 5", 0600).ok());
  // A second Buddy on the same store reads the same memory file, as a restart would. Its run id is
  // new, which tells its window and page apart from the earlier run's.
  Buddy fresh(BuddyHooks{.store = c.app->store.get(), .addr = c.addr});
  EXPECT_EQ(fresh.memory().xp, 0);
  EXPECT_TRUE(fresh.State()["on"]);
  EXPECT_NE(fresh.runID(), b.runID());
  EXPECT_EQ(fresh.runID().size(), 12u);
}

TEST(BuddyAPI, StateAndActions) {
  ZoneCET zone;
  Companion c;
  c.b().emit("points", "");
  c.b().emit("moment", "a <b>big</b> day");
  // since is exclusive: with 1 given, event 1 is left out and event 2 is returned.
  json s = c.state("?since=1");
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["text"], "a <b>big</b> day");
  // Checked on the raw body because parsing turns the escapes back into angle brackets.
  EXPECT_NE(c.call("GET", "/api/buddy/state").body.find("\\u003cb\\u003e"), std::string::npos);
  // With nothing newer the field is null, not an empty array. A since that isn't a number is
  // treated as no limit and returns both events.
  EXPECT_TRUE(c.state("?since=2")["events"].is_null());
  EXPECT_EQ(c.state("?since=junk")["events"].size(), 2u);
  // where is null until a page reports its position, and today is null until the day's points have
  // been fetched.
  EXPECT_TRUE(s["where"].is_null());
  EXPECT_TRUE(s["today"].is_null());
  EXPECT_EQ(s["run"], c.b().runID());
  EXPECT_EQ(s["level"], 1);
  EXPECT_EQ(s["locked"].size(), 18u);

  std::string act50(50, 'm');
  act50[0] = 'A';
  // A state request that carries x doubles as the page's report. Long values keep their end behind
  // an ellipsis: act its last 40 characters, so the leading A is lost, and fn its last 8.
  c.state("?x=10&y=20&chat=1&act=" + act50 + "&fn=123456789012&focus=0");
  json where = c.state()["where"];  // no x: the report stays
  EXPECT_EQ(where["x"], "10");
  EXPECT_EQ(where["act"], "…" + std::string(40, 'm'));
  EXPECT_EQ(where["fn"], "…56789012");
  // The report had no f50, and a missing value is stored as an empty string.
  EXPECT_EQ(where["f50"], "");

  json first = c.act("checkin");
  EXPECT_EQ(first, json({{"ok", true}, {"streak", 1}, {"new", true}}));
  EXPECT_EQ(c.act("checkin"), json({{"ok", true}, {"streak", 1}}));
  EXPECT_TRUE(c.state()["checkedIn"]);
  for (int i = 0; i < 20; i++) c.act("coin");
  EXPECT_EQ(c.act("coin")["coins"], 20);
  // The first check-in gave 4 points and twenty coins gave 20; the repeated check-in and the 21st
  // coin added nothing.
  EXPECT_EQ(c.b().memory().xp, 4 + 20);

  // An empty body, broken JSON, an unknown name, a body that isn't an object and a value of the
  // wrong type share one answer.
  for (std::string body : {"", "nope", "{\"do\": \"dance\"}", "[1]", "{\"do\": 5}"}) {
    auto r = c.call("POST", "/api/buddy/do", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(parseJSON(r.body).value(), json({{"error", "unknown"}})) << body;
  }
  // Too large a body is refused for its size; if these blanks were parsed, the answer would be the
  // 400 above.
  EXPECT_EQ(c.call("POST", "/api/buddy/do", std::string(2000, ' ')).status, 413);

  // Keys match regardless of case, and the text is trimmed before it becomes an event.
  c.call("POST", "/api/buddy/do", "{\"DO\": \"community\", \"text\": \"   hi   \"}");
  json last = c.b().events().back();
  EXPECT_EQ(last["kind"], "community");
  EXPECT_EQ(last["text"], "hi");

  c.act("hide1h");
  EXPECT_FALSE(c.state()["visible"]);
  EXPECT_FALSE(c.b().Showing());
  // Switching the companion on also ends a running hide, with no need to wait for the hour.
  c.b().SetOn(true);
  EXPECT_TRUE(c.b().Showing());
  c.act("off");
  json doc = parseJSON(c.call("GET", "/api/state").body).value();
  EXPECT_EQ(doc["tumo"]["on"], false);
}

TEST(BuddyAPI, Sprites) {
  Companion c;
  // The sprite folder inside a folder of the test's own, which holds the file a path must not reach.
  TempDir t;
  std::string assets = t.path + "/sprites";
  ASSERT_TRUE(makeDirs(assets, 0755).ok());
  // The variable is set after the App was built, so the sprite folder has to be looked up later
  // than that.
  ScopedEnv env("QUORLIN_TUMO_ASSETS", assets);
  ASSERT_TRUE(writeFile(assets + "/idle.webp", "RIFF0123456789", 0644).ok());
  ASSERT_TRUE(writeFile(assets + "/x.png", "png", 0644).ok());
  ASSERT_TRUE(writeFile(t.path + "/up.webp", "up", 0644).ok());
  auto r = c.call("GET", "/buddy/sprites/idle.webp");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "RIFF0123456789");
  EXPECT_EQ(r.headers.get("Cache-Control"), "max-age=86400");
  EXPECT_EQ(r.headers.get("Content-Type"), "image/webp");

  Headers range;
  range.set("Range", "bytes=4-7");
  // Both ends of a byte range are inclusive, so 4-7 is the four bytes after "RIFF", out of 14.
  auto part = c.call("GET", "/buddy/sprites/idle.webp", "", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "0123");
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 4-7/14");
  // A range starting past the last byte can't be met, which HTTP answers with 416.
  range.set("Range", "bytes=99-");
  EXPECT_EQ(c.call("GET", "/buddy/sprites/idle.webp", "", range).status, 416);
  Headers cond;
  cond.set("If-Modified-Since", r.headers.get("Last-Modified"));
  EXPECT_EQ(c.call("GET", "/buddy/sprites/idle.webp", "", cond).status, 304);

  // x.png and up.webp exist on disk, so their 404 comes from the rule on names and not from a
  // missing file. The same plain body is used for each, so a refused name looks like an absent
  // one.
  for (std::string bad : {"Idle.webp", "a-b.webp", "x.png", "..%2Fup.webp", "%2E%2E", "missing.webp", ".webp"}) {
    auto a = c.call("GET", "/buddy/sprites/" + bad);
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(a.body, "404 page not found\n") << bad;
  }
}

TEST(BuddyAPI, Brain) {
  Companion c;
  // Filled by the fake service's handler and read after the call has returned, when the request
  // has been handled.
  json seen;
  c.svc.on("POST /v1/node/tumo/chat", [&](const FakeRequest& r) {
    seen = r.jsonBody();
    EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok-1");
    return FakeReply::json({{"choices", {{{"message", {{"content", "<i>wave</i> at the friend"}}}}}}});
  });
  auto brain = [&](const json& body) {
    auto r = c.call("POST", "/api/buddy/brain", body.dump());
    return std::make_pair(r.status, parseJSON(r.body).valueOr(json()));
  };
  json hist = json::array();
  for (int i = 0; i < 9; i++) hist.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", std::to_string(i)}});
  auto [st, ans] = brain({{"system", " be kind "}, {"user", "hello"}, {"choices", {"wave", "dance"}}, {"history", hist}, {"talk", true}});
  EXPECT_EQ(st, 200);
  EXPECT_EQ(ans, json({{"action", "wave"}, {"say", "<i>wave</i> at the friend"}}));
  // Of the nine history entries the last six are passed on, between the system message and the
  // user's line: 1 + 6 + 1 = 8. The oldest one kept is therefore "3".
  ASSERT_EQ(seen["messages"].size(), 8u);
  EXPECT_EQ(seen["messages"][1]["content"], "3");
  EXPECT_EQ(seen["max_tokens"], 70);
  EXPECT_EQ(seen["user"], true);
  EXPECT_EQ(seen["messages"][0]["content"],
            "be kind\n\nReply with JSON only, exactly like {\"action\":\"<one of: wave, dance>\",\"say\":\"<one short line, under 80 characters>\"}");

  json sixty = json::array(), many = json::array();
  // Formatted, not `"m" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  for (int i = 0; i < 60; i++) sixty.push_back(fmt::format("m{}", i));
  for (int i = 0; i < 250; i++) many.push_back(fmt::format("m{}", i));
  // Sixty choices are accepted but only the first 40 are offered in the prompt, while the 250 used
  // below are refused outright.
  brain({{"choices", sixty}});
  std::string sys = seen["messages"][0]["content"];
  // Skips the nine characters of "<one of: ", leaving the comma-separated names up to the closing
  // bracket.
  std::string list = sys.substr(sys.find("<one of: ") + 9);
  list = list.substr(0, list.find('>'));
  EXPECT_EQ(split(list, ',').size(), 40u);

  for (json bad : {json({{"choices", many}}), json({{"choices", json::array()}}), json::array(), json({{"choices", "x"}})})
    EXPECT_EQ(brain(bad), std::make_pair(400, json({{"error", "bad request"}}))) << bad;

  // A valid answer with a blank line in it has its own error, distinct from an answer that can't
  // be used at all.
  c.svc.onJSON("POST /v1/node/tumo/chat", {{"choices", {{{"message", {{"content", "  \n "}}}}}}});
  EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain mumbled"}})));
  c.svc.on("POST /v1/node/tumo/chat", FakeReply{.status = 200, .body = "not json"});
  EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain resting"}})));
  // This is well-formed JSON, so it is turned down for its length.
  c.svc.on("POST /v1/node/tumo/chat", FakeReply{.status = 200, .body = "{\"choices\":[{\"message\":{\"content\":\"" +
                                                                          std::string(70000, 'a') + "\"}}]}"});
  EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain resting"}})));
  c.svc.onJSON("POST /v1/node/tumo/chat", {{"error", "x"}}, 500);
  EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain resting"}})));
  {
    // The variable is limited to this block. A failed connection gives "brain busy", whereas an
    // error status from a service that does answer gives "brain resting".
    ScopedEnv gone("QUORLIN_API", "http://127.0.0.1:9");
    EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain busy"}})));
  }
  // Without a node token the chat is not available, and the page sees the same answer as for a
  // failing service.
  c.app->store->Update([](Settings& s) { s.nodeToken.clear(); });
  EXPECT_EQ(brain({{"choices", {"wave"}}}), std::make_pair(503, json({{"error", "brain resting"}})));
}

TEST(BuddyAPI, PointsOfTheDay) {
  Companion c;
  // The fake's handler reads this while the test changes it, hence the atomic.
  std::atomic<double> pts{90};
  c.svc.on("GET /v1/me", [&](const FakeRequest&) {
    return FakeReply::json({{"today", {{"points", pts.load()}, {"gpuJobs", 2}}}, {"points", {{"total", 5000}}}});
  });
  // The first reading has nothing to compare with, so it sets the baseline of 90 without an event.
  c.b().refreshToday();
  json t = c.state()["today"];
  EXPECT_EQ(t["points"], 90.0);
  EXPECT_EQ(t["total"], 5000.0);
  pts = 1200;
  c.b().refreshToday();  // too soon
  EXPECT_EQ(c.svc.count("GET /v1/me"), 1u);
  // Ten minutes are enough for a new fetch. Going from 90 to 1200 passes 100, 500 and 1000, which
  // makes three events.
  c.now += 600;
  c.b().refreshToday();
  json ev = c.b().events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]["text"], "100");
  EXPECT_EQ(ev[2]["text"], "1000");
}

// The stand-in window creates its record before it writes the line: wait for the whole line.
namespace {
bool recorded(const std::string& rec) {
  auto s = readFile(rec);
  // The emptiness check has to come before back(), which is undefined on an empty string.
  return s.ok() && !s->empty() && s->back() == '\n';
}
}  // namespace

TEST(BuddyWindow, StandInGetsThePageAndBacksOff) {
  Companion c;
  TempDir t;
  std::string rec = t.path + "/args.txt";
  ScopedEnv w("QUORLIN_TUMO_WINDOW", standin());
  ScopedEnv a("QUORLIN_TUMO_ASSETS", t.path);
  ScopedEnv r("TUMO_STANDIN_RECORD", rec);
  // Log lines can arrive from threads other than the test's, so the lock guards logged on both
  // sides.
  std::mutex mu;
  std::string logged;
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    logged += l + "\n";
  });
  Buddy& b = c.b();
  b.ensureWindow();
  EXPECT_EQ(b.Status(), "on the desktop");
  ASSERT_TRUE(eventually([&] { return recorded(rec); }));
  EXPECT_EQ(readFile(rec).value(), "http://" + c.addr + "/buddy/?ground=2&os=linux&run=" + b.runID() + "\n");

  c.now += 30;  // a run long enough not to count as a quick exit
  // Hiding takes the program down at once through the action's window step.
  c.act("hide1h");
  EXPECT_TRUE(eventually([&] { return b.Status() == "hidden"; }));

  // Three quick exits pause the starts for 6 hours.
  ScopedEnv quick("TUMO_STANDIN_EXIT", "3");
  c.act("on");
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(eventually([&] {
      b.ensureWindow();
      // The record gains one line per start, and split adds an empty piece after the last newline.
      // The first start plus i + 1 new ones therefore give i + 3 pieces.
      return split(readFile(rec).valueOr(""), '\n').size() >= size_t(i + 3);
    }));
  }
  ASSERT_TRUE(eventually([&] { return b.Status() == "can't show Tumo on this desktop"; }));
  b.ensureWindow();
  // Five hours is still inside the six-hour pause, so this call must not start anything.
  c.now += 5 * 3600;
  b.ensureWindow();
  EXPECT_EQ(split(readFile(rec).value(), '\n').size(), 5u);  // 4 starts and the last line end
  {
    std::lock_guard lk(mu);
    EXPECT_NE(logged.find("buddy: Tumo's window stopped: exit status 3 no display for the window\n"), std::string::npos)
        << logged;
  }
  // The sink refers to mu and logged, which are destroyed before c, so it is removed before the
  // companion's shutdown can log through it.
  setLogSink(nullptr);
  // Turning it on ends the pause; a start that fails pauses for an hour.
  b.SetOn(true);
  ScopedEnv broken("QUORLIN_TUMO_WINDOW", t.path + "/missing-program");
  b.ensureWindow();
  EXPECT_TRUE(startsWith(b.Status(), "could not start: ")) << b.Status();
}

TEST(BuddyWindow, RowsWithoutDigestFetchNothing) {
  Companion c;
  test::FakeDownloadHost host;
  // No window program is set in the environment here, so the buddy turns to its download table. A
  // row without a digest is refused before any request is sent.
  c.b().files.host = host.base();
  c.b().ensureWindow();
  EXPECT_TRUE(startsWith(c.b().Status(), "not ready: download refused: no pinned digest")) << c.b().Status();
  EXPECT_TRUE(host.requests().empty());
  // Retried only after 10 minutes.
  c.b().files.builds["linux/amd64"].second = sha256Hex("x");
  c.b().ensureWindow();
  EXPECT_TRUE(host.requests().empty());
}

TEST(BuddyWindow, SpritesFromTheHost) {
  Companion c;
  test::FakeDownloadHost host;
  std::string idle = "RIFF-idle", manifest = "{\"moves\":[]}";
  // Besides two good entries the list has a name with a capital and one that climbs out of the
  // folder. size is optional: the manifest entry has none and is still fetched.
  json list = json::array({{{"name", "idle.webp"}, {"sha256", sha256Hex(idle)}, {"size", 9}},
                           {{"name", "Idle.webp"}, {"sha256", sha256Hex(idle)}},
                           {{"name", "../x.webp"}, {"sha256", sha256Hex(idle)}},
                           {{"name", "manifest.json"}, {"sha256", sha256Hex(manifest)}}});
  host.put("/buddy/v1/assets.json", list.dump());
  host.put("/buddy/v1/idle.webp", idle);
  host.put("/buddy/v1/manifest.json", manifest);
  ScopedEnv w("QUORLIN_TUMO_WINDOW", standin());
  c.b().files.host = host.base();
  // The pinned digest covers the exact bytes of the list, and the list in turn holds the digest of
  // each sprite.
  c.b().files.assetsSHA = sha256Hex(list.dump());
  c.b().ensureWindow();
  EXPECT_EQ(c.b().Status(), "on the desktop");
  EXPECT_EQ(readFile(c.b().dir() + "/sprites/idle.webp").valueOr(""), idle);
  EXPECT_EQ(readFile(c.b().dir() + "/sprites/manifest.json").valueOr(""), manifest);
  // From the sprites folder, "../x.webp" would land exactly here.
  EXPECT_FALSE(fileExists(c.b().dir() + "/x.webp"));
  // One request for the list and one for each of the two accepted names; the other two entries are
  // skipped without asking the host.
  EXPECT_EQ(host.requests().size(), 3u);
  EXPECT_EQ(c.call("GET", "/buddy/sprites/idle.webp").body, idle);
}

TEST(BuddyProcess, NodeStartsTheWindowProgramAndHidesIt) {
  TempDir d;
  std::string data = d.path + "/data", rec = d.path + "/args.txt";
  {
    // The store lives in its own block so that it is closed before the node process opens the same
    // folder.
    auto st = Store::open(data);
    ASSERT_TRUE(st.ok());
    (*st)->Update([](Settings& s) {
      s.session = "sess-p";
      s.nodeToken = "tok-p";
      s.nodeId = "n-p";
      s.consent = 1;
    });
  }
  // The listener is a temporary that ends with this statement, leaving the port number free for
  // the node to bind.
  int port = listenTCP("127.0.0.1:0").value().port();
  // The settings go into a copy of the environment given to the child, so this process keeps its
  // own.
  Env e = Env::current();
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", "http://127.0.0.1:9");
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/");
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("QUORLIN_NO_CONTAINERS", "1");
  e.set("QUORLIN_TUMO_WINDOW", standin());
  e.set("QUORLIN_TUMO_ASSETS", d.path);
  e.set("TUMO_STANDIN_RECORD", rec);
  e.unset("TUMO_STANDIN_EXIT");
  e.unset("QUORLIN_UPDATED");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/node.txt"});
  ASSERT_TRUE(node.ok());
  // A failed ASSERT returns from the test early; this guard stops the node on that path too.
  Finally stopNode{[&] { node.value()->stop(); }};
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpClient client;
  auto get = [&](const std::string& path) {
    ClientRequest r{.url = base + path};
    r.headers.set("X-Quorlin", "1");
    auto a = client.Do(r);
    // A refused connection or an unreadable body gives null, so the polling below can simply try
    // again.
    return a.ok() ? parseJSON(a->body).valueOr(json()) : json();
  };
  // No request has been sent yet: the node starts the window by itself once it is up. On failure
  // its log is added to the message.
  ASSERT_TRUE(eventually([&] { return recorded(rec); })) << readFile(d.path + "/node.txt").valueOr("");
  std::string run = get("/api/buddy/state").value("run", "");
  EXPECT_EQ(readFile(rec).value(), base.substr(0, 7) + "127.0.0.1:" + std::to_string(port) +
                                       "/buddy/?ground=2&os=linux&run=" + run + "\n");
  EXPECT_TRUE(eventually([&] { return get("/api/state")["tumo"]["status"] == "on the desktop"; }));

  ClientRequest hide{.method = "POST", .url = base + "/api/buddy/do", .body = "{\"do\":\"hide1h\"}", .hasBody = true};
  hide.headers.set("X-Quorlin", "1");
  ASSERT_EQ(client.Do(hide).value().status, 200);
  EXPECT_TRUE(eventually([&] { return get("/api/state")["tumo"]["status"] == "hidden"; }));
  // This node runs on the real clock, so the end of the hide is compared with the actual time.
  EXPECT_GT(get("/api/state")["tumo"]["hiddenUntil"].get<int64_t>(), unixNow());
  // The stand-in is gone with the hide: no program of this run is left.
  EXPECT_TRUE(eventually([&] { return programsWith("run=" + run) == 0; }));
}
