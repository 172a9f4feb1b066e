/*
 * Checks the planner's heartbeat against a fake service: what a beat posts, when it is skipped,
 * what an answer sets off and how the background loop spaces its beats. Rig holds the inputs; its
 * hooks hand them to the planner and record the effects. Tests that only call beat() run it on
 * their own thread and change the inputs directly, while those that call Reload() have a loop
 * running beside them, so inputs changed meanwhile need the mutex. The last two tests cover the
 * hardware figures and the report of a whole App.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app.h"
#include "base/http_client.h"
#include "config.h"
#include "fakes/fake_h2.h"
#include "fakes/fake_service.h"
#include "plan.h"
#include "sysinfo.h"
#include "testutil.h"

using namespace q;

namespace {

// Method and path together are the key under which the fake service finds its reply and counts
// requests.
const char* kBeat = "POST /v1/node/heartbeat";

// A planner wired to the fake service, with a report the test controls and a record of
// every effect an answer has.
struct Rig {
  FakeService svc;
  HttpClient client;
  // Guards the inputs and the recorded lists below, as a hook can run on the planner's loop while
  // the test thread reads or writes them. The counters are atomic instead.
  std::mutex mu;
  BeatReport report;
  std::string hub = "connected";
  std::string splitWord = "running";
  // The planner's only clock in the Rig's hooks. It stands still until advance() moves it, so the
  // ten-minute rule is tested without waiting.
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(24);
  std::atomic<int> splitReloads{0}, groupReloads{0}, keeperKicks{0}, keeps{0};
  // One entry for each call of the hook, with an empty optional for an answer that names no
  // channel.
  std::vector<std::optional<std::string>> channels;
  std::vector<std::string> logs;
  std::vector<std::vector<std::string>> prunes;
  std::vector<std::string> dates;

  // The baseline values sit next to a limit on purpose of the skip tests: 23 GB free is below the
  // 25 GB mark, and the single link is already direct.
  Rig() {
    report.body = json{{"cores", 8}, {"diskFreeGB", 23}, {"busy", false}, {"prep", json::object()}};
    report.held = {"abc"};
    report.links = json{{"n1", {{"path", "direct"}, {"rttMs", 5}}}};
    report.containersOk = true;
  }

  PlannerHooks hooks() {
    PlannerHooks h;
    h.shouldRun = [] { return true; };
    h.nodeToken = [] { return std::string("node-tok"); };
    h.nodeId = [] { return std::string("me"); };
    h.apiBase = [this] { return svc.url(); };
    // The return type is spelled out because a lambda would otherwise deduce HttpClient by value
    // and lose the reference.
    h.client = [this]() -> HttpClient& { return client; };
    h.gather = [this](const Ctx&) {
      std::lock_guard lk(mu);
      return report;
    };
    h.hubStatus = [this] {
      std::lock_guard lk(mu);
      return hub;
    };
    h.splitStatus = [this] {
      std::lock_guard lk(mu);
      return splitWord;
    };
    h.splitReloadWhenIdle = [this] { splitReloads++; };
    h.reloadGroups = [this] { groupReloads++; };
    h.kickKeeper = [this] { keeperKicks++; };
    h.sendRequestedLog = [this](const std::string& id) {
      std::lock_guard lk(mu);
      logs.push_back(id);
    };
    h.setRingChannel = [this](const std::optional<std::string>& c) {
      std::lock_guard lk(mu);
      channels.push_back(c);
    };
    h.keepServers = [this](const std::vector<PlanItem>&) { keeps++; };
    h.pruneImages = [this](const std::vector<std::string>& imgs) {
      std::lock_guard lk(mu);
      prunes.push_back(imgs);
    };
    h.noteServerDate = [this](const Headers& hd, auto, auto) {
      std::lock_guard lk(mu);
      dates.push_back(hd.get("Date"));
    };
    // Runs the work inline, so whatever the planner hands over is finished when the hook returns
    // and a test can check its effects right after beat().
    h.spawn = [](std::function<void()> fn) {
      fn();
      return okStatus();
    };
    h.now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    return h;
  }

  // Sets the standing reply to every later beat until the next call replaces it.
  void answer(const json& v, int status = 200) {
    FakeReply r = FakeReply::json(v, status);
    r.headers.set("Date", "Tue, 15 Dec 2026 06:54:32 GMT");
    svc.on(kBeat, r);
  }
  // Sends the body as it stands, so that a test can answer with text that is not JSON or not a
  // plan.
  void answerRaw(std::string body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    svc.on(kBeat, r);
  }
  void advance(std::chrono::seconds d) {
    std::lock_guard lk(mu);
    now += d;
  }
};

// Starts from an explicit empty array, so a plan without items goes out as [] and not as null.
json planOf(std::vector<json> items) {
  json a = json::array();
  for (auto& i : items) a.push_back(i);
  return json{{"plan", a}};
}

// kHead is the item that SplitItem() returns. A plan holding only kKeep leaves SplitItem() empty.
const json kHead = {{"model", "m"}, {"role", "head"}, {"engine", "kelpd"}, {"blockStart", 0}, {"blockEnd", 10}};
const json kKeep = {{"model", "k"}, {"role", "keep"}};

}  // namespace

TEST(Heartbeat, PostsTheReportWithTheNodeToken) {
  Rig r;
  r.answer(planOf({kHead}));
  Planner p(r.hooks());
  ASSERT_TRUE(p.beat(Ctx()).ok());

  auto req = r.svc.last(kBeat);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.get("Authorization"), "Bearer node-tok");
  EXPECT_EQ(req->headers.get("Content-Type"), "application/json");
  json body = req->jsonBody();
  EXPECT_EQ(body["cores"], 8);
  EXPECT_EQ(body["diskFreeGB"], 23);  // exact in the body, floored only in the signature
  EXPECT_EQ(body["held"], json::array({"abc"}));
  EXPECT_EQ(body["meshLive"], 1);
  EXPECT_EQ(body["mesh"]["n1"]["rttMs"], 5);
  // Keys go out sorted, so the signature and the body read alike.
  EXPECT_LT(req->body.find("\"busy\""), req->body.find("\"cores\""));
  // The closing quote is part of the search, so "mesh" cannot match the start of "meshLive".
  EXPECT_LT(req->body.find("\"mesh\""), req->body.find("\"meshLive\""));

  EXPECT_EQ(p.version(), 1);
  ASSERT_TRUE(p.SplitItem());
  EXPECT_EQ(p.SplitItem()->model, "m");
  EXPECT_EQ(r.splitReloads, 1);
  EXPECT_EQ(r.groupReloads, 1);
  EXPECT_EQ(r.keeperKicks, 1);
  EXPECT_EQ(r.keeps, 1);

  // An answer that does not decode leaves the skip state alone: the next beat is sent
  // even with an unchanged report and the hub connected.
  Rig fresh;
  Planner q(fresh.hooks());
  fresh.answerRaw("{\"plan\":7}");
  EXPECT_FALSE(q.beat(Ctx()).ok());
  fresh.answer(planOf({kKeep}));
  ASSERT_TRUE(q.beat(Ctx()).ok());
  EXPECT_EQ(fresh.svc.count(kBeat), 2u);
  EXPECT_EQ(q.version(), 1);
  ASSERT_TRUE(q.beat(Ctx()).ok());
  // The second beat was accepted, so the third finds nothing new to report and returns ok without
  // a request.
  EXPECT_EQ(fresh.svc.count(kBeat), 2u);
  ASSERT_EQ(r.dates.size(), 1u);
  EXPECT_EQ(r.dates[0], "Tue, 15 Dec 2026 06:54:32 GMT");
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_FALSE(r.channels[0]);  // missing channel: no change
  EXPECT_TRUE(r.prunes.empty());  // no taskImages: nothing pruned
}

TEST(Heartbeat, AnswerEffects) {
  Rig r;
  Planner p(r.hooks());
  r.answer({{"plan", {kHead, kKeep}}, {"taskImages", json::array()}, {"channel", "beta"}, {"sendLog", "req-7"}});
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(p.version(), 1);
  EXPECT_EQ(r.logs, (std::vector<std::string>{"req-7"}));
  ASSERT_EQ(r.channels.size(), 1u);
  EXPECT_EQ(r.channels[0], "beta");
  ASSERT_EQ(r.prunes.size(), 1u);  // an empty list still prunes
  EXPECT_TRUE(r.prunes[0].empty());

  // The same plan in another order: no new version, nothing reloaded.
  json reordered = kHead;
  // The added chain is not one of the differences that raise the version, so it must reach
  // SplitItem() without a reload.
  reordered["chain"] = {"a", "b"};
  r.answer({{"plan", {kKeep, reordered}}, {"taskImages", {"img"}}});
  // The report has not changed and the hub is connected, so without a kick this beat would be
  // skipped and the new answer never fetched.
  p.Kick();
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(p.version(), 1);
  EXPECT_EQ(r.splitReloads, 1);
  EXPECT_EQ(r.groupReloads, 1);
  EXPECT_EQ(r.keeperKicks, 1);
  EXPECT_EQ(p.SplitItem()->chain.size(), 2u);  // the new chain is visible all the same
  EXPECT_EQ(r.prunes.back(), (std::vector<std::string>{"img"}));

  // Without a working container runtime nothing is pruned.
  r.report.containersOk = false;
  p.Kick();
  ASSERT_TRUE(p.beat(Ctx()).ok());
  // The standing answer still lists an image, so the count staying at two is due to containersOk
  // alone.
  EXPECT_EQ(r.prunes.size(), 2u);

  // A changed plan raises the version once.
  r.answer(planOf({kKeep}));
  p.Kick();
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(p.version(), 2);
  EXPECT_EQ(r.splitReloads, 2);
  EXPECT_FALSE(p.SplitItem());
}

// Each beat is compared with the last accepted one. Small changes must not cause a post, while
// each step in the table must cause exactly one.
TEST(Heartbeat, SkipsAnUnchangedReportWhileConnected) {
  Rig r;
  r.answer(planOf({}));
  Planner p(r.hooks());
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(r.svc.count(kBeat), 1u);

  r.advance(std::chrono::seconds(60));
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(r.svc.count(kBeat), 1u) << "unchanged report, hub connected: skipped";

  // Busy and a link's ping time alone never post.
  r.report.body["busy"] = true;
  r.report.links["n1"]["rttMs"] = 90;
  // 24 GB is still under the 25 GB mark, as 23 was, so the rounded figure in the signature stays
  // the same.
  r.report.body["diskFreeGB"] = 24;
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(r.svc.count(kBeat), 1u);

  // The steps build on each other and their order matters: the hub step leaves the hub
  // disconnected, and the last one reconnects it so that only the elapsed time can cause the post.
  struct Step {
    const char* what;
    std::function<void()> change;
  } steps[] = {
      {"free disk crosses 25 GB", [&] { r.report.body["diskFreeGB"] = 25; }},
      {"a link goes direct", [&] { r.report.links["n2"] = {{"path", "direct"}, {"rttMs", 1}}; }},
      {"progress reaches a new tenth", [&] { r.report.body["prep"]["m"] = 0.5; }},
      {"a kick", [&] { p.Kick(); }},
      {"the hub is not connected", [&] { r.hub = "connecting"; }},
      {"ten minutes passed", [&] { r.hub = "connected"; r.advance(std::chrono::seconds(600)); }},
  };
  // Counts all posts so far. The first beat makes 1, the six steps add one each and the hub step a
  // second one, which ends at 8.
  size_t want = 1;
  for (auto& s : steps) {
    s.change();
    ASSERT_TRUE(p.beat(Ctx()).ok()) << s.what;
    EXPECT_EQ(r.svc.count(kBeat), ++want) << s.what;
    if (std::string(s.what) == "the hub is not connected") {
      ASSERT_TRUE(p.beat(Ctx()).ok());
      EXPECT_EQ(r.svc.count(kBeat), ++want) << "every beat posts without the hub";
    }
  }
  // One second short of the 600 that made the last step post, counted from that post.
  r.advance(std::chrono::seconds(599));
  ASSERT_TRUE(p.beat(Ctx()).ok());
  EXPECT_EQ(r.svc.count(kBeat), want);
}

TEST(Heartbeat, FailedAnswersKeepThePlan) {
  Rig r;
  r.answer(planOf({kHead}));
  Planner p(r.hooks());
  ASSERT_TRUE(p.beat(Ctx()).ok());
  ASSERT_EQ(p.version(), 1);

  // Each answer is refused as a whole. In the last case both block numbers are extreme, and the
  // message names blockStart, the first one out of range.
  struct Case {
    std::string body;
    int status;
    // Only a part of the message is compared, so the JSON parser's own wording after "answer: " is
    // left open.
    std::string err;
  } cases[] = {
      {"oops", 500, "heartbeat: 500 Internal Server Error"},
      {"{\"plan\":[{\"model\":1}]}", 200, "answer: plan[0].model: want text"},
      {"not json", 200, "answer: "},
      {"{\"plan\":\"none\"}", 200, "answer: plan: want a list"},
      {R"({"plan":[{"model":"m","role":"hold","blockStart":-2147483648,"blockEnd":2147483647}]})", 200,
       "answer: plan[0].blockStart: out of range (0 to 65536)"},
  };
  for (auto& c : cases) {
    r.answerRaw(c.body, c.status);
    // Needed for the request to go out at all: the accepted first beat would otherwise let this
    // one be skipped and return ok.
    p.Kick();
    auto st = p.beat(Ctx());
    ASSERT_FALSE(st.ok()) << c.body;
    EXPECT_NE(st.error().msg.find(c.err), std::string::npos) << st.error().msg;
    EXPECT_EQ(p.version(), 1);
    ASSERT_TRUE(p.SplitItem());
    EXPECT_EQ(p.SplitItem()->model, "m");
  }
  // Only the first, good answer reached keepServers; none of the refused ones did.
  EXPECT_EQ(r.keeps, 1);

  // Unreachable service: a transport error.
  PlannerHooks h = r.hooks();
  h.apiBase = [] { return std::string("http://127.0.0.1:1"); };
  Planner down(h);
  auto st = down.beat(Ctx());
  EXPECT_FALSE(st.ok());
}

// Runs the real loop. With an interval of an hour, a second beat within the 30 second limit can
// only come from the 20 ms retry.
TEST(Heartbeat, LoopRetriesSoonerAfterAFailureAndWakesOnKick) {
  Rig r;
  std::atomic<int> n{0};
  r.svc.on(kBeat, [&](const FakeRequest&) {
    FakeReply rep = FakeReply::json(planOf({kHead}));
    // The body is a valid plan even here, so the status alone makes the first beat fail.
    if (n++ == 0) rep.status = 503;
    return rep;
  });
  PlannerOptions o;
  o.interval = std::chrono::hours(1);
  o.retry = 20ms;
  Planner p(r.hooks(), o);
  p.Reload();
  ASSERT_TRUE(r.svc.waitFor(kBeat, 2, 30s)) << "the beat after a failure comes at the short wait";
  // Five times the retry wait, enough for a third beat to show if the loop still used the short
  // wait.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.svc.count(kBeat), 2u) << "after a success the loop waits the full interval";

  p.Kick();
  ASSERT_TRUE(r.svc.waitFor(kBeat, 3, 30s)) << "a kick posts at once, report unchanged";
  p.Stop();
  // Two good answers arrived, but with the same plan, so the version rose once.
  EXPECT_EQ(p.version(), 1);
}

TEST(Heartbeat, AFailedBeatClosesTheIdleConnectionsOfTheTransport) {
  Rig r;
  test::FakeH2 svc;  // HTTP/2, as the service speaks: a failed stream leaves its connection pooled
  ClientOptions co;
  co.caFile = svc.caFile();
  HttpClient client(co);
  PlannerHooks h = r.hooks();
  h.apiBase = [&] { return svc.url(""); };
  h.client = [&]() -> HttpClient& { return client; };
  PlannerOptions o;
  o.interval = std::chrono::hours(1);
  // As long as the interval, so no retry after the failed beat opens a new connection and spoils
  // the counts below.
  o.retry = std::chrono::hours(1);
  Planner p(h, o);

  svc.setBody(R"({"plan":[]})");
  p.Reload();
  ASSERT_TRUE(eventually([&] { return svc.requests() == 1; }, 30s));
  std::this_thread::sleep_for(100ms);  // room for a close, were there one
  EXPECT_EQ(svc.open(), 1) << "a good beat keeps its connection for the next";

  svc.setBody("not a plan");
  p.Kick();
  EXPECT_TRUE(eventually([&] { return svc.requests() == 2; }, 30s));
  EXPECT_TRUE(svc.waitOpen(0, 30s)) << "the failed beat's connection was closed";
  // Counts every connection made: the failed beat used the one kept from the good beat.
  EXPECT_EQ(svc.connections(), 1);
  p.Stop();
}

TEST(Heartbeat, LoopRestartsAnIdlePlannedStage) {
  Rig r;
  r.answer(planOf({kHead}));
  r.splitWord = "standby";
  {
    // The beat that brings the plan restarts the stage once, not once more for its old word.
    PlannerOptions o;
    o.interval = std::chrono::hours(1);
    Planner p(r.hooks(), o);
    p.Reload();
    ASSERT_TRUE(r.svc.waitFor(kBeat, 1, 30s));
    ASSERT_TRUE(eventually([&] { return r.splitReloads >= 1; }, 10s));
    std::this_thread::sleep_for(100ms);  // room for a second start, were there one
    EXPECT_EQ(r.splitReloads, 1);
    p.Kick();
    EXPECT_TRUE(eventually([&] { return r.splitReloads >= 2; }, 10s));
    EXPECT_EQ(r.splitReloads, 2) << "a later beat restarts a stage that still idles";
    p.Stop();
  }
  // The first planner has stopped, so the shared counter can start again for the second.
  r.splitReloads = 0;
  PlannerOptions o;
  // The clock stands still and the report is unchanged, so after the first post these beats are
  // skipped. The restarts have to come from skipped beats too.
  o.interval = 10ms;
  Planner p(r.hooks(), o);
  p.Reload();
  // One restart for the plan change, then one after every beat while the stage idles.
  for (int i = 0; i < 500 && r.splitReloads < 4; i++) std::this_thread::sleep_for(5ms);
  EXPECT_GE(r.splitReloads, 4);
  {
    std::lock_guard lk(r.mu);
    r.splitWord = "running";
  }
  // Lets a beat that had already read "standby" finish before the count is taken. The second sleep
  // then spans about five intervals.
  std::this_thread::sleep_for(50ms);
  int settled = r.splitReloads;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.splitReloads, settled);
  p.Stop();
}

TEST(Heartbeat, NoLoopWhileSignedOutOrDisabled) {
  Rig r;
  r.answer(planOf({}));
  PlannerHooks h = r.hooks();
  h.shouldRun = [] { return false; };
  PlannerOptions o;
  o.interval = 10ms;
  Planner p(h, o);
  p.Reload();
  // Six intervals long, so a loop that had started would have posted by now.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(r.svc.count(kBeat), 0u);
  p.Stop();
}

// Without a GPU the figure is 0. A discrete card gives its own memory, or 4096 if that is unknown.
// The integrated Intel one counts as 2048 even when it reports 8000. Apple's gives its own figure,
// or else half the RAM rounded down: 32001 becomes 16000.
TEST(HeartbeatFigures, GpuMemoryAndHeadJobs) {
  struct Case {
    bool gpu;
    int64_t mem;
    const char* vendor;
    bool integrated;
    int64_t ram, want;
  } cases[] = {
      {false, 8000, "NVIDIA", false, 32000, 0},     {true, 8000, "NVIDIA", false, 32000, 8000},
      {true, 0, "NVIDIA", false, 32000, 4096},      {true, 0, "Intel", true, 32000, 2048},
      {true, 8000, "Intel", true, 32000, 2048},     {true, 0, "Apple", true, 32001, 16000},
      {true, 24000, "Apple", true, 32000, 24000},
  };
  for (auto& c : cases) {
    Resources r;
    r.ramMB = c.ram;
    if (c.gpu) r.gpus.push_back(GPU{.memMB = c.mem, .vendor = c.vendor, .integrated = c.integrated});
    EXPECT_EQ(vramFigure(r), c.want) << c.vendor << " " << c.mem;
  }
  // The number of jobs steps up exactly at 12000 and at 20000, so each limit is checked on both
  // sides.
  EXPECT_EQ(headJobsFor(0), 1);
  EXPECT_EQ(headJobsFor(11999), 1);
  EXPECT_EQ(headJobsFor(12000), 2);
  EXPECT_EQ(headJobsFor(19999), 2);
  EXPECT_EQ(headJobsFor(20000), 3);
}

TEST(HeartbeatApp, BeatReportsEveryComponent) {
  TempDir dir;
  FakeService svc;
  svc.onJSON(kBeat, planOf({kHead}));
  ScopedEnv api("QUORLIN_API", svc.url());
  auto store = Store::open(dir.path);
  ASSERT_TRUE(store.ok()) << store.error().msg;
  (*store)->Update([](Settings& s) {
    s.session = "sess";
    s.nodeToken = "tok-1";
    s.nodeId = "me";
    s.storage = true;
    s.cpu = true;
  });
  App app(std::move(*store), "127.0.0.1:0", {});
  app.build();
  // Set before the beat, so the report shows the pause: shareCpu goes out false although the
  // settings have cpu on.
  app.game.reason.set("a game");
  ASSERT_TRUE(app.planner->beat(Ctx()).ok());

  auto req = svc.last(kBeat);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.get("Authorization"), "Bearer tok-1");
  json b = req->jsonBody();
  for (const char* key :
       {"arch", "bundle", "busy", "containerGpu", "containerGpuAmd", "containerNet", "containers", "cores", "diskFreeGB",
        "diskShort", "diskTotalGB", "engineHealth", "engines", "gamePaused", "gossipPub", "gpuBackends",
        "gpuDedicatedMB", "gpuIntegrated", "gpuName", "gpuSharedMB", "gpuVendor", "have", "headJobs", "held", "kelpd",
        "kpimg", "mesh", "meshLive", "os", "prep", "proto", "ramMB", "ready", "shareCpu", "shareGpu", "shareSplit",
        "split", "splitBlocks", "splitOk", "storage", "update", "vidloom", "vramMB"})
    EXPECT_TRUE(b.contains(key)) << key;
  // The loop above looks for 43 names, so an equal size means there is no further key. A new key
  // in the report has to be added to the list and to this count.
  EXPECT_EQ(b.size(), 43u) << b.dump();
  EXPECT_EQ(b["proto"], 2);
  EXPECT_EQ(b["vidloom"], 48);
  EXPECT_EQ(b["kelpd"], 39);
  EXPECT_EQ(b["gamePaused"], "a game");
  EXPECT_EQ(b["shareCpu"], false);  // paused
  EXPECT_EQ(b["storage"], "off");   // the storage status while its daemon is not started
  EXPECT_EQ(b["update"]["auto"], true);
  EXPECT_TRUE(b["update"]["state"].is_null());
  EXPECT_EQ(app.planner->version(), 1);
  // The first report went out before any plan was known. A second post is needed to see the
  // planned model under prep.
  app.planner->Kick();
  ASSERT_TRUE(app.planner->beat(Ctx()).ok());
  EXPECT_EQ(svc.last(kBeat)->jsonBody()["prep"]["m"], 0.0);  // the planned stage is not prepared yet
  EXPECT_EQ(app.planner->version(), 1);
  ASSERT_TRUE(app.planner->SplitItem());
  EXPECT_EQ(app.planner->textPart()["model"], "m");
  app.planner->Stop();
}
