/*
 * Runs the worker's polling loops and job handling against a fake HTTP service, with the rest of
 * the node played by a Scene. hooksFor turns the Scene into the hooks the worker calls, so a test
 * can change plan, settings or engine states while loops run. Some tests call types, pollBody, run
 * or report directly and need no loop; others call Reload and wait for requests to arrive.
 * Outcomes are judged mostly by the requests the service logged and by the worker's counters. The
 * worker has to be gone before the Scene and the test locals its hooks refer to.
 */
#include "worker.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "base/files.h"
#include "base/util.h"
#include "fakes/fake_service.h"
#include "testutil.h"

using namespace q;

namespace {

// The rest of the node as the worker sees it, scripted by each test.
struct Scene {
  // Guards the plan, settings and state fields, which tests change while worker threads read them.
  // The chat, image and task handlers are called without it, so set them before any loop starts.
  mutable std::mutex mu;
  Settings s;
  bool planGot = true;
  int64_t version = 1;
  std::vector<PlanItem> items;
  std::optional<PlanItem> split, group;
  // With another value, such as "starting", the gpu poll offers neither chat nor images nor video,
  // so the default is the state in which chains can serve.
  std::string splitStatus = "running";
  std::set<std::string> chains, images;  // servesModel, servesImage
  bool canHead = false, gpuWorks = true, groupReady = false;
  std::string game, hub = "signed-out";
  bool idle = true;
  // The gpu loop polls only when "llama" is in here, so a test that empties the set switches that
  // loop off.
  std::set<std::string> supported = {"llama"};
  // An engine missing from this map reads as "off"; only those a test names can be ready.
  std::map<std::string, std::string> engineState;
  std::set<std::string> readyImages, allowedImages;
  Resources res;
  std::string dataDir;
  // Raised from worker threads without the lock, hence atomic.
  std::atomic<int> replans{0}, jobsDone{0};
  // Left empty, chat and image give the fixed answers in hooksFor, so a test sets them only to
  // block, fail or watch a job.
  std::function<Result<ChatResult>(const Ctx&, const std::string&, const json&)> chat;
  std::function<Result<ChatResult>(const Ctx&, const std::string&, const std::string&)> image;
  TaskHandler runContainer, callServer, callGroup;

  // Signed in, sharing and cpu only. A loop test that wants gpu polls has to switch gpu on and
  // list a GPU in res as well.
  Scene() {
    s.session = "sess";
    s.nodeToken = "node-tok";
    s.enabled = true;
    s.cpu = true;
  }
  // Changes several fields as one step, so a loop never sees half an edit. f must not call with
  // again or a hook that takes the lock: the mutex is not recursive.
  template <class F>
  auto with(F f) {
    std::lock_guard lk(mu);
    return f(*this);
  }
};

// The hooks keep a reference to sc, which must outlive the worker; the address is copied.
WorkerHooks hooksFor(Scene& sc, const std::string& api) {
  WorkerHooks h;
  // Wraps a getter so that it runs under the Scene's lock. The getters return by value, so the
  // copy is complete before the lock is released and the worker never holds a reference into the
  // Scene.
  auto read = [&sc](auto f) {
    return [&sc, f](auto&&... a) {
      std::lock_guard lk(sc.mu);
      return f(sc, a...);
    };
  };
  h.settings = read([](Scene& s) { return s.s; });
  h.apiBase = [api] { return api; };
  h.dataDir = read([](Scene& s) { return s.dataDir; });
  h.planGot = read([](Scene& s) { return s.planGot; });
  h.planVersion = read([](Scene& s) { return s.version; });
  h.items = read([](Scene& s) { return s.items; });
  h.splitItem = read([](Scene& s) { return s.split; });
  h.groupItem = read([](Scene& s) { return s.group; });
  h.gpuWorks = read([](Scene& s) { return s.gpuWorks; });
  h.replan = [&sc] { sc.replans++; };
  h.resources = read([](Scene& s) { return s.res; });
  h.gamePause = read([](Scene& s) { return s.game; });
  h.userIdle = read([](Scene& s) { return s.idle; });
  h.hubStatus = read([](Scene& s) { return s.hub; });
  h.engineSupported = read([](Scene& s, const std::string& e) { return s.supported.count(e) > 0; });
  h.engineState = read([](Scene& s, const std::string& e) {
    auto it = s.engineState.find(e);
    return it == s.engineState.end() ? std::string("off") : it->second;
  });
  h.fileReady = [](const ModelFile&) { return true; };
  h.splitStatus = read([](Scene& s) { return s.splitStatus; });
  h.servesModel = read([](Scene& s, const std::string& m) { return s.chains.count(m) > 0; });
  h.servesImage = read([](Scene& s, const std::string& m) { return s.images.count(m) > 0; });
  h.canHead = read([](Scene& s) { return s.canHead; });
  h.groupHeadReady = read([](Scene& s, const std::string&) { return s.groupReady; });
  h.containerUsable = read([](Scene& s, const TaskSpec& t) { return s.allowedImages.count(t.image) > 0; });
  h.containerReady = read([](Scene& s, const TaskSpec& t) { return s.readyImages.count(t.image) > 0; });
  // No lock is held here. A chat handler may block for seconds, and with the lock taken each state
  // hook of the other threads, and the test's own edits, would wait for it. The default of 7 units
  // is an easily recognised figure for the tests to look for.
  h.chat = [&sc](const Ctx& c, const std::string& m, const json& in) -> Result<ChatResult> {
    if (sc.chat) return sc.chat(c, m, in);
    return ChatResult{{{"choices", json::array()}}, 7};
  };
  h.image = [&sc](const Ctx& c, const std::string& m, const std::string& in) -> Result<ChatResult> {
    if (sc.image) return sc.image(c, m, in);
    return ChatResult{{{"data", json::array({1, 2})}}, 2};
  };
  // One wrapper serves the three task hooks through a pointer to the Scene's member. The handler
  // is looked up at call time, not when the hooks are built. The default answer says which hook
  // ran, and its model "other" shows whether the worker put the job's own model name in its place.
  auto task = [&sc](TaskHandler Scene::*f, const char* who) -> TaskHandler {
    return
        [&sc, f, who](const Ctx& c, const jobMsg& m, const TaskSpec& t, const ProgressFn& p) -> Result<json> {
          if (sc.*f) return (sc.*f)(c, m, t, p);
          return json{{"by", who}, {"model", "other"}};
        };
  };
  h.runContainer = task(&Scene::runContainer, "container");
  h.callServer = task(&Scene::callServer, "server");
  h.callGroup = task(&Scene::callGroup, "group");
  h.jobDone = [&sc] { sc.jobsDone++; };
  return h;
}

// Cuts the waits to milliseconds, with one exception: hubWait stays at 10 seconds so that a poll
// following an empty one within a test's short window must have been caused by Wake. The 20 ms
// resultBackoff is the unit behind the 120 ms that the retry tests expect.
WorkerOptions fast() {
  WorkerOptions o;
  o.noTypesWait = o.pauseWait = o.idleWait = o.drainStep = o.pollErrorWait = 20ms;
  o.videoStep = 10ms;
  o.hubWait = 10s;
  o.resultBackoff = 20ms;
  o.generatingEvery = 30ms;
  o.pullRetry = o.pullFailWait = 20ms;
  return o;
}

PlanItem item(std::string model, std::string role, std::string engine, std::string kind = {}) {
  PlanItem it;
  it.model = std::move(model);
  it.role = std::move(role);
  it.engine = std::move(engine);
  it.kind = std::move(kind);
  return it;
}

// Builds a whole-machine task item. The engineOrImage argument lands in image for the container
// runtime and in engine for any other, so the field not used stays empty. A test that needs
// another role sets it afterwards.
PlanItem taskItem(std::string model, std::string runtime, std::string kind, std::string accel,
                  std::string engineOrImage, int64_t version = 0, int64_t timeoutSec = 0,
                  std::string api = {}) {
  PlanItem it = item(std::move(model), "whole", "");
  TaskSpec t;
  t.runtime = std::move(runtime);
  t.kind = std::move(kind);
  t.accel = std::move(accel);
  if (t.runtime == "container")
    t.image = engineOrImage;
  else
    t.engine = engineOrImage;
  t.version = version;
  t.timeoutSec = timeoutSec;
  t.api = std::move(api);
  it.task = t;
  return it;
}

// Gives a null value when no result was posted. Indexing that yields null again, so a missing
// result fails the comparison instead of crashing the test.
json resultOf(const FakeService& svc, const std::string& id) {
  auto r = svc.last("POST /v1/node/jobs/" + id + "/result");
  return r ? r->jsonBody() : json();
}

FakeReply jobReply(const json& msg) { return FakeReply::json(msg); }

// Status 204 is the service's answer for "nothing to do"; it is an empty poll and not an error.
FakeReply noJob() {
  FakeReply r;
  r.status = 204;
  return r;
}

// Answers the polls from a list, then 204s.
struct PollScript {
  std::mutex mu;
  std::vector<FakeReply> replies;
  size_t at = 0;
  // The lock gives overlapping polls different replies. Once the list is used up the answers stay
  // empty, so the loop can go on polling without repeating a job.
  FakeReply next() {
    std::lock_guard lk(mu);
    if (at < replies.size()) return replies[at++];
    return noJob();
  }
};

// Members are destroyed in reverse order, so w goes before the Scene its hooks refer to. TearDown
// drops it earlier still, while the whole fixture is intact.
struct WorkerTest : ::testing::Test {
  // Before svc: a poll the service is still answering when a test ends may read it.
  PollScript ps;
  FakeService svc;
  Scene sc;
  std::unique_ptr<Worker> w;
  // The new worker is built before an old one in w is destroyed. Tests that call this in a loop
  // therefore reset w first, or two workers would share the Scene for a moment.
  void make(WorkerOptions o = fast()) { w = std::make_unique<Worker>(hooksFor(sc, svc.url()), o); }
  void TearDown() override { w.reset(); }
};

}  // namespace

TEST_F(WorkerTest, PollOffersExactlyWhatThePlanAllows) {
  // The items cover the reasons for leaving something out: mistral is held only as a part,
  // llama-8b has no chain led here, task:unready is allowed but not ready, and task:blocked is not
  // allowed. The accel field decides which loop may offer a task: task:gpu appears only for gpu,
  // task:echo only for cpu.
  sc.items = {
      item("llama-70b", "head", "kelpd"),
      item("llama-8b", "head", "kelpd"),  // not led here
      item("flux", "head", "kelpd-img"),
      item("ltx", "head", "kelpd-img", "video"),
      item("mistral", "part", "kelpd"),
      taskItem("task:echo", "container", "job", "cpu", "reg/echo", 3),
      taskItem("task:gpu", "container", "server", "cuda", "reg/gpu", 5),
      taskItem("task:unready", "container", "job", "cpu", "reg/unready", 9),
      taskItem("task:blocked", "container", "job", "cpu", "reg/blocked"),
      taskItem("task:fasttext", "native", "job", "cpu", "fasttext", 2),
      taskItem("task:oldsd", "native", "job", "gpu", "sd"),
  };
  sc.chains = {"llama-70b"};
  sc.images = {"flux", "ltx"};
  sc.allowedImages = {"reg/echo", "reg/gpu", "reg/unready"};
  sc.readyImages = {"reg/echo", "reg/gpu"};
  sc.supported = {"llama", "fasttext", "sd"};
  sc.engineState = {{"fasttext", "ready"}, {"sd", "ready"}};
  TempDir d;
  sc.dataDir = d.path;
  ASSERT_TRUE(makeDirs(d.path + "/engines", 0755).ok());
  // task:oldsd has a supported and ready engine, and this file lies in the engines folder; no case
  // expects the task to be offered.
  ASSERT_TRUE(writeFile(d.path + "/engines/sd-crashed-master-1080-a3f46b6", "", 0644).ok());
  make();

  struct Case {
    const char* name;
    std::function<void(Scene&)> edit;
    std::string kind;
    std::vector<std::string> types, models;
  };
  // Types and models are separate lists and not pairs: the plain cpu case has two types but three
  // models, because two tasks share one "task". Images and video are offered by the gpu loop
  // alone. A stopped chain or a broken gpu backend takes chat, image and video off that loop but
  // leaves task:gpu, and without a plan both lists are empty.
  std::vector<Case> cases = {
      {"gpu", {}, "gpu", {"chat", "image", "video", "task"}, {"llama-70b", "flux", "ltx", "task:gpu"}},
      {"cpu", {}, "cpu", {"chat", "task"}, {"llama-70b", "task:echo", "task:fasttext"}},
      {"chain not running", [](Scene& s) { s.splitStatus = "starting"; }, "gpu", {"task"}, {"task:gpu"}},
      {"no working gpu backend", [](Scene& s) { s.gpuWorks = false; }, "gpu", {"task"}, {"task:gpu"}},
      {"no plan yet", [](Scene& s) { s.planGot = false; }, "cpu", {}, {}},
      // A split item takes the gpu loop off whole-machine tasks; a text chain's item
      // offers no video.
      {"text split item",
       [](Scene& s) {
         s.split = item("llama-70b", "head", "kelpd");
         s.canHead = true;
       },
       "gpu",
       {"chat", "image", "video"},
       {"llama-70b", "flux", "ltx"}},
      {"image split item",
       [](Scene& s) {
         // ltx is now both an ordinary item and the split item. The expected lists name it twice,
         // and "video" twice with it, so doubles are not removed.
         s.split = item("ltx", "head", "kelpd-img", "video");
         s.canHead = true;
       },
       "gpu",
       {"chat", "image", "video", "video"},
       {"llama-70b", "flux", "ltx", "ltx"}},
      {"group head ready",
       [](Scene& s) {
         s.group = taskItem("task:grp", "container", "group", "cpu", "reg/grp");
         // taskItem sets the role to "whole", but a group task is offered by its head, and only
         // once groupReady is true.
         s.group->role = "head";
         s.groupReady = true;
       },
       "cpu",
       {"chat", "task"},
       {"llama-70b", "task:echo", "task:fasttext", "task:grp"}},
  };
  for (auto& c : cases) {
    // Puts the shared fields back before each edit, so a case starts from the same state whatever
    // ran before it.
    sc.with([&](Scene& s) {
      s.splitStatus = "running";
      s.gpuWorks = true;
      s.planGot = true;
      s.split.reset();
      s.group.reset();
      s.canHead = s.groupReady = false;
      if (c.edit) c.edit(s);
      return 0;
    });
    auto [ts, ms] = w->types(c.kind);
    EXPECT_EQ(ts, c.types) << c.name;
    EXPECT_EQ(ms, c.models) << c.name;
  }
}

TEST_F(WorkerTest, PollBodyAndVRAMFigure) {
  // The task comes first in the plan, yet the body is expected to list chat before it, so the
  // order of the poll does not follow the order of the plan.
  sc.items = {taskItem("task:echo", "container", "job", "cpu", "reg/echo", 3),
              item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  sc.allowedImages = sc.readyImages = {"reg/echo"};
  make();
  json b = w->pollBody("cpu");
  EXPECT_EQ(b["device"], "cpu");
  EXPECT_EQ(b["types"], json({"chat", "task"}));
  EXPECT_EQ(b["models"], json({"llama-70b", "task:echo"}));
  // Only tasks carry a version; the chat model has no entry here.
  EXPECT_EQ(b["taskVersions"], json({{"task:echo", 3}}));
  EXPECT_EQ(b["wait"], 55);

  struct Case {
    std::vector<GPU> gpus;
    int64_t ram, want;
  };
  // A card that reports its own memory is taken at that figure. With 0 reported, the amount is
  // derived from RAM by vendor: half for Apple, 16384 / 2 = 8192, and a quarter for Intel, 16384 /
  // 4 = 4096. No card at all gives 0.
  std::vector<Case> cases = {
      {{}, 16384, 0},
      {{GPU{.name = "rtx", .memMB = 8192, .vendor = "NVIDIA"}}, 16384, 8192},
      {{GPU{.name = "m2", .memMB = 0, .vendor = "Apple"}}, 16384, 8192},
      {{GPU{.name = "igpu", .memMB = 0, .vendor = "Intel"}}, 16384, 4096},
  };
  for (auto& c : cases) {
    sc.with([&](Scene& s) {
      s.res.gpus = c.gpus;
      s.res.ramMB = c.ram;
      return 0;
    });
    EXPECT_EQ(w->pollBody("gpu")["vramMB"], c.want);
  }
}

TEST_F(WorkerTest, LoopPollsWithTokenAndKeepsPollingOn204) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  FakeReply replan = noJob();
  // An empty answer can still ask for a new plan through this header, which the worker passes on
  // by calling replan.
  replan.headers.set("X-Quorlin-Replan", "1");
  svc.on("POST /v1/node/jobs/next", replan);
  make();
  w->Reload();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 4));
  auto r = svc.last("POST /v1/node/jobs/next");
  EXPECT_EQ(r->headers.get("Authorization"), "Bearer node-tok");
  EXPECT_EQ(r->jsonBody()["device"], "cpu");
  // Four polls have reached the service, but the worker may not have handled the fourth answer
  // yet, so only three replans are certain.
  EXPECT_GE(sc.replans.load(), 3);
  // Only the cpu loop runs: the gpu setting is off.
  for (auto& q : svc.requests("POST /v1/node/jobs/next")) EXPECT_EQ(q.jsonBody()["device"], "cpu");
}

TEST_F(WorkerTest, EmptyPollWithHubConnectedWaitsForAPush) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  // With the hub connected, jobs are announced by a push, so an empty poll is followed by the long
  // hubWait. In the other loop tests the hub is "signed-out" and polling simply goes on.
  sc.hub = "connected";
  svc.on("POST /v1/node/jobs/next", noJob());
  make();
  w->Reload();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 1));
  // Long enough for several of the 20 ms waits, so a loop that ignored the hub would have polled
  // again by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);
  w->Wake();
  EXPECT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 2, 2s));
}

TEST_F(WorkerTest, GatesKeepLoopsFromPolling) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  svc.on("POST /v1/node/jobs/next", noJob());
  struct Case {
    const char* name;
    std::function<void(Scene&)> set, clear;
  };
  // Each case closes one gate on a worker that could otherwise poll. Where clear is given, opening
  // the gate must be enough for polling to start, with no Reload or Wake from the test. The last
  // two cases check only that the closed gate holds.
  std::vector<Case> cases = {
      {"game pause", [](Scene& s) { s.game = "a game is running"; }, [](Scene& s) { s.game.clear(); }},
      {"idle only, user busy",
       [](Scene& s) {
         s.s.idleOnly = true;
         s.idle = false;
       },
       [](Scene& s) { s.idle = true; }},
      {"nothing to offer", [](Scene& s) { s.chains.clear(); }, [](Scene& s) { s.chains = {"llama-70b"}; }},
      {"signed out", [](Scene& s) { s.s.session.clear(); }, {}},
      {"sharing off", [](Scene& s) { s.s.enabled = false; }, {}},
  };
  // Each case's worker polls with its own token, so a late poll of the previous case's
  // worker is not taken for a gate that let this one through.
  auto pollOf = [](const std::string& token) {
    return [token](const FakeRequest& r) {
      return r.route() == "POST /v1/node/jobs/next" && r.headers.get("Authorization") == "Bearer " + token;
    };
  };
  for (size_t i = 0; i < cases.size(); i++) {
    auto& c = cases[i];
    std::string token = "node-tok-" + std::to_string(i);
    // Used only for its default settings, which undo whatever the previous case changed in them.
    Scene fresh;
    sc.with([&](Scene& s) {
      s.s = fresh.s;
      s.s.nodeToken = token;
      s.game.clear();
      s.idle = true;
      s.chains = {"llama-70b"};
      c.set(s);
      return 0;
    });
    // The gate is closed before the worker exists, so its first look at the Scene already finds it
    // shut.
    make();
    w->Reload();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(svc.count(pollOf(token)), 0u) << c.name;
    if (c.clear) {
      sc.with([&](Scene& s) {
        c.clear(s);
        return 0;
      });
      EXPECT_TRUE(svc.waitFor(pollOf(token), 1, scaled(5s))) << c.name;
    }
    // A worker left running would read the next case's token from the Scene, and its polls would
    // be counted against that case.
    w.reset();
  }
}

TEST_F(WorkerTest, GpuLoopNeedsAGpuAndALlamaBuild) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  sc.s.gpu = true;
  sc.s.cpu = false;
  svc.on("POST /v1/node/jobs/next", noJob());
  struct Case {
    const char* name;
    bool gpu, llama, polls;
  };
  // The case that polls comes last, so no late poll from it can fall into a case that expects
  // silence.
  for (auto c : {Case{"no gpu", false, true, false}, Case{"no llama build", true, false, false},
                 Case{"both", true, true, true}}) {
    sc.with([&](Scene& s) {
      s.res.gpus.clear();
      if (c.gpu) s.res.gpus.push_back(GPU{.name = "rtx", .memMB = 8192, .vendor = "NVIDIA"});
      s.supported = c.llama ? std::set<std::string>{"llama"} : std::set<std::string>{};
      return 0;
    });
    svc.clearLog();
    make();
    w->Reload();
    if (c.polls) {
      ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 1)) << c.name;
      EXPECT_EQ(svc.last()->jsonBody()["device"], "gpu");
    } else {
      std::this_thread::sleep_for(100ms);
      // Counts requests of any kind, so the loop must not contact the service at all.
      EXPECT_EQ(svc.count(), 0u) << c.name;
    }
    w.reset();
  }
}

TEST_F(WorkerTest, JobsAreAnsweredWithOutputUnitsAndSeconds) {
  sc.items = {item("llama-70b", "head", "kelpd"), item("flux", "head", "kelpd-img"),
              taskItem("task:srv", "container", "server", "cpu", "reg/srv", 1, 60, "openai"),
              taskItem("task:grp", "container", "group", "cpu", "reg/grp")};
  sc.chains = {"llama-70b"};
  sc.images = {"flux"};
  sc.image = [](const Ctx& c, const std::string&, const std::string&) -> Result<ChatResult> {
    // With a tick due every 30 ms, this leaves room for about three, so the check for at least one
    // is not a close race.
    c.waitFor(100ms);  // long enough for a "generating" tick
    return ChatResult{{{"data", json::array({1, 2})}}, 2};
  };
  svc.on("POST /v1/node/jobs/j1/result", FakeReply::json({}));
  make();
  struct Case {
    jobMsg msg;
    std::function<void(const json&)> check;
  };
  std::vector<Case> cases = {
      {{"c1", "chat", "llama-70b", R"({"messages":[]})"},
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["units"], 7);
         EXPECT_TRUE(r["output"].contains("choices"));
       }},
      {{"i1", "image", "flux", R"({"prompt":"a cat"})"},
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["units"], 2);
       }},
      // A model server's answer names the job's model without "task:"; units are seconds.
      {{"t1", "task", "task:srv", "{}"},
       [](const json& r) {
         EXPECT_EQ(r["ok"], true);
         EXPECT_EQ(r["output"]["model"], "srv");
         EXPECT_EQ(r["output"]["by"], "server");
         EXPECT_LT(r["units"].get<double>(), 1.0);
       }},
      {{"g1", "task", "task:grp", "{}"},
       [](const json& r) {
         EXPECT_EQ(r["output"]["by"], "group");
         EXPECT_EQ(r["output"]["model"], "other");  // no api: left as the group gave it
       }},
  };
  for (auto& c : cases) {
    svc.on("POST /v1/node/jobs/" + c.msg.id + "/result", FakeReply::json({}));
    // run works through the job and posts its result before it returns, so the result can be read
    // on the next line without waiting. The device given decides which counters move: the image
    // job counts as a cpu job here.
    w->run(Ctx(), "cpu", c.msg);
    json r = resultOf(svc, c.msg.id);
    ASSERT_TRUE(r.is_object()) << c.msg.id;
    EXPECT_FALSE(r.contains("error")) << c.msg.id;
    EXPECT_GE(r["seconds"].get<double>(), 0.0);
    c.check(r);
  }
  // Each of the four jobs succeeded, so each is reported through jobDone and counted once, and the
  // busy count is back at zero.
  EXPECT_EQ(sc.jobsDone.load(), 4);
  EXPECT_EQ(w->cpuJobs.load(), 4);
  EXPECT_EQ(w->cpuBusy.load(), 0);
  auto ticks = svc.requests("POST /v1/node/jobs/i1/progress");
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(ticks[0].jsonBody(), json({{"progress", {{"stage", "generating"}}}}));
}

TEST_F(WorkerTest, RefusedJobsGetClearErrors) {
  sc.items = {item("llama-70b", "head", "kelpd"), taskItem("task:llm", "native", "job", "cpu", "llama"),
              taskItem("task:sd", "native", "job", "cpu", "sd"),
              taskItem("task:py", "native", "job", "cpu", "python"),
              taskItem("task:throws", "container", "server", "cpu", "reg/t")};
  // Throws instead of returning an error. The worker has to catch it and turn it into an "internal
  // error" result, since an exception leaving a loop's thread would end the process.
  sc.callServer = [](const Ctx&, const jobMsg&, const TaskSpec&, const ProgressFn&) -> Result<json> {
    return json::parse("{oops");
  };
  make();
  struct Case {
    jobMsg msg;
    std::string err;
  };
  // A message already marked invalid is refused with that text before its model is looked up: r13
  // names a model without a chain and still gets the parse error. A JSON null counts as "not an
  // object" just as an array does. r13 has to stay last, because lastError is compared with its
  // text after the loop.
  std::vector<Case> cases = {
      {{"r1", "embed", "bge", "{}"}, errRetired},
      {{"r2", "image", "sdxl", "{}"}, errRetired},
      {{"r3", "video", "wan", "{}"}, errRetired},
      {{"r4", "task", "task:llm", "{}"}, errRetired},
      {{"r5", "task", "task:sd", "{}"}, errRetired},
      {{"r6", "task", "task:gone", "{}"}, "task type is no longer in this member's plan"},
      {{"r7", "task", "task:py", "{}"}, "this app can't run native/python"},
      {{"r14", "task", "task:throws", "{}"},
       "internal error: [json.exception.parse_error.101] parse error at line 1, column 2: syntax error while "
       "parsing object key - invalid literal; last read: '{o'; expected string literal"},
      {{"r8", "translate", "x", "{}"}, "unsupported job type"},
      {{"r9", "", "x", "{}"}, "unsupported job type"},
      {{"r10", "chat", "llama-70b", "[1,2]"}, "chat input is not a JSON object"},
      {{"r11", "chat", "llama-70b", "null"}, "chat input is not a JSON object"},
      {{"r12", "chat", "mixtral", "{}"},
       "this member leads no chain of mixtral (whole models on one member are retired)"},
      {{"r13", "chat", "x", "{}", "job message: type is not a string"}, "job message: type is not a string"},
  };
  for (auto& c : cases) {
    svc.on("POST /v1/node/jobs/" + c.msg.id + "/result", FakeReply::json({}));
    w->run(Ctx(), "gpu", c.msg);
    json r = resultOf(svc, c.msg.id);
    EXPECT_EQ(r["ok"], false) << c.msg.id;
    EXPECT_EQ(r["error"], c.err) << c.msg.id;
    EXPECT_EQ(r["output"], json::object()) << c.msg.id;
    // Task units are elapsed seconds, so even a refused task may show a tiny amount; for the other
    // types the figure must be exactly 0.
    if (c.msg.type != "task") {
      EXPECT_EQ(r["units"], 0) << c.msg.id;
    }
  }
  // Refused jobs move neither the done hook nor the job counter, though each of them was answered.
  EXPECT_EQ(sc.jobsDone.load(), 0);
  EXPECT_EQ(w->gpuJobs.load(), 0);
  EXPECT_EQ(w->lastError.get(), "chat: job message: type is not a string");
}

TEST_F(WorkerTest, TimeLimits) {
  sc.items = {taskItem("task:a", "container", "job", "cpu", "reg/a", 0, 600)};
  sc.images = {"flux"};
  // Plain default options, because the figures below are the worker's real limits.
  make(WorkerOptions{});
  struct Case {
    jobMsg msg;
    int64_t seconds;
  };
  // The base limit is 240 seconds, also for an image model not served here and for a task missing
  // from the plan. A served image model gets 720, and video gets 1200 even though ltx is not in
  // images. A task gets its own timeout plus 180: 600 + 180 = 780. Input artifacts add another
  // 3600, which makes 4380.
  std::vector<Case> cases = {
      {{"1", "chat", "m", "{}"}, 240},
      {{"2", "image", "flux", "{}"}, 720},
      {{"3", "image", "sdxl", "{}"}, 240},
      {{"4", "video", "ltx", "{}"}, 1200},
      {{"5", "task", "task:a", "{}"}, 780},
      {{"6", "task", "task:a", R"({"artifacts":{"in":[{"name":"a.bin"}]}})"}, 4380},
      {{"7", "task", "task:none", "{}"}, 240},
  };
  for (auto& c : cases)
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(w->limitFor(c.msg)).count(), c.seconds)
        << c.msg.id;
}

TEST_F(WorkerTest, JobOutlivingItsLimitIsEndedAndReportedFailed) {
  sc.chains = {"llama-70b"};
  sc.items = {item("llama-70b", "head", "kelpd")};
  // Waits up to 10 seconds but wakes when the job's context ends. Had the limit not applied, the
  // error would be "finished", which separates a cut from a job that merely ran out.
  sc.chat = [](const Ctx& c, const std::string&, const json&) -> Result<ChatResult> {
    c.waitFor(10s);
    return Error(c.err().empty() ? "finished" : c.err());
  };
  svc.on("POST /v1/node/jobs/slow/result", FakeReply::json({}));
  WorkerOptions o = fast();
  // Replaces the limit worked out per job type, so the test need not wait out the 240 seconds of a
  // chat.
  o.jobLimit = 150ms;
  make(o);
  auto t0 = Clock::now();
  w->run(Ctx(), "cpu", {"slow", "chat", "llama-70b", "{}"});
  EXPECT_LT(Clock::now() - t0, 3s);
  json r = resultOf(svc, "slow");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "context deadline exceeded");
  // The reported time covers the whole run up to the limit, also for a failed job.
  EXPECT_GE(r["seconds"].get<double>(), 0.15);
  EXPECT_EQ(w->lastError.get(), "chat: context deadline exceeded");
}

TEST_F(WorkerTest, CancelledTaskStopsOn409ButModelServerDoesNot) {
  sc.items = {taskItem("task:job", "container", "job", "cpu", "reg/job"),
              taskItem("task:srv", "container", "server", "cpu", "reg/srv")};
  TaskHandler waitsAfterProgress = [](const Ctx& c, const jobMsg&, const TaskSpec&,
                                      const ProgressFn& p) -> Result<json> {
    // The progress call hands back the service's status. After a 409 the same handler acts in two
    // ways: as a container job its context is cancelled and the wait ends early with an error,
    // while as a model server call the wait runs its full 300 ms and the job succeeds.
    EXPECT_EQ(p({{"step", 3}, {"steps", 10}, {"loss", 0.5}, {"note", "x"}}), 409);
    if (c.waitFor(300ms)) return Error(c.err());
    return json{{"done", true}};
  };
  sc.runContainer = sc.callServer = waitsAfterProgress;
  for (auto id : {"job", "srv"}) {
    svc.on(std::string("POST /v1/node/jobs/") + id + "/progress", FakeReply::json({}, 409));
    svc.on(std::string("POST /v1/node/jobs/") + id + "/result", FakeReply::json({}));
  }
  make();
  w->run(Ctx(), "cpu", {"job", "task", "task:job", "{}"});
  w->run(Ctx(), "cpu", {"srv", "task", "task:srv", "{}"});
  EXPECT_EQ(resultOf(svc, "job")["error"], "context canceled");
  EXPECT_EQ(resultOf(svc, "srv")["ok"], true);
  json p = svc.last("POST /v1/node/jobs/job/progress")->jsonBody();
  // The step, steps and loss fields are repeated at the top level beside the full progress object;
  // a field the worker does not know, such as note, stays inside it.
  EXPECT_EQ(p, json({{"progress", {{"step", 3}, {"steps", 10}, {"loss", 0.5}, {"note", "x"}}},
                     {"step", 3},
                     {"steps", 10},
                     {"loss", 0.5}}));
}

TEST_F(WorkerTest, ResultPostIsRetriedOnlyOnServerErrors) {
  make();
  struct Case {
    // A 5xx answer is tried three times in all, and with a 20 ms unit that takes at least 20 + 40
    // + 60 = 120 ms. A 4xx is final: the service has understood the result and turned it down, so
    // sending the same body again would change nothing.
    int status;
    size_t posts;
    Duration minWait;
  };
  // Waits of 1, 2 and 3 backoff units follow failed tries, also the last.
  for (auto c :
       {Case{503, 3, 120ms}, Case{500, 3, 120ms}, Case{400, 1, 0ms}, Case{409, 1, 0ms}, Case{200, 1, 0ms}}) {
    std::string id = "res" + std::to_string(c.status);
    svc.on("POST /v1/node/jobs/" + id + "/result", FakeReply::json({}, c.status));
    auto t0 = Clock::now();
    w->report(id, json{{"x", 1}}, std::nullopt, 1, 0.5);
    EXPECT_GE(Clock::now() - t0, c.minWait) << c.status;
    EXPECT_EQ(svc.count("POST /v1/node/jobs/" + id + "/result"), c.posts) << c.status;
  }
  auto body = resultOf(svc, "res200");
  // A successful result has no "error" key at all, not even an empty one.
  EXPECT_EQ(body, json({{"ok", true}, {"output", {{"x", 1}}}, {"units", 1}, {"seconds", 0.5}}));
}

TEST(WorkerResult, UnreachableServiceIsRetriedThenDropped) {
  int port;
  {
    // The service takes a port and goes away at the end of this block, which leaves an address
    // where nobody listens and each connection fails.
    FakeService gone;
    port = gone.port();
  }
  // Declared before the worker so that it is destroyed after it.
  Scene sc;
  WorkerOptions o = fast();
  Worker w(hooksFor(sc, "http://127.0.0.1:" + std::to_string(port)), o);
  auto t0 = Clock::now();
  w.report("x", json::object(), Error("boom"), 0, 1);
  // A failed connection counts like a server error: the same three tries and the same 120 ms of
  // waits. After that report gives up and returns, so a dead service cannot hold a loop for good.
  EXPECT_GE(Clock::now() - t0, 120ms);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(WorkerParse, JobMessages) {
  // The ok field tells whether the message can be answered at all. The result's path contains the
  // id, so a message whose id is missing, empty, not a string or contains a path is dropped. One
  // with a usable id but a wrong field is kept with invalid set, so that the service still hears
  // why.
  struct Case {
    const char* name;
    std::string body;
    bool truncated;
    bool ok;
    std::string id, type, input, invalid;
  };
  // Input is kept as JSON text: a string keeps its quotes, and a missing input becomes "null". A
  // body cut off at the size limit cannot be parsed, so its id is recovered only when it is the
  // first key; the type then stays empty.
  std::vector<Case> cases = {
      {"whole", R"({"id":"j1","type":"chat","model":"m","input":{"a":[1]}})", false, true, "j1", "chat",
       R"({"a":[1]})", ""},
      {"keys in any case", R"({"ID":"j2","Type":"task","INPUT":"s"})", false, true, "j2", "task", R"("s")",
       ""},
      {"no input", R"({"id":"j3","type":"embed"})", false, true, "j3", "embed", "null", ""},
      {"type not a string", R"({"id":"j4","type":5})", false, true, "j4", "", "null",
       "job message: type is not a string"},
      {"model not a string", R"({"id":"j5","type":"chat","model":{}})", false, true, "j5", "chat", "null",
       "job message: model is not a string"},
      {"missing id", R"({"type":"chat"})", false, false, "", "", "", ""},
      {"empty id", R"({"id":"","type":"chat"})", false, false, "", "", "", ""},
      {"id a number", R"({"id":7,"type":"chat"})", false, false, "", "", "", ""},
      {"id leaves its path", R"({"id":"../x","type":"chat"})", false, false, "", "", "", ""},
      {"not json", "<html>", false, false, "", "", "", ""},
      {"an array", "[1]", false, false, "", "", "", ""},
      {"oversize, id first", R"({"id":"big1","type":"chat","input":"xxxxxxxx)", true, true, "big1", "",
       "null", "job message larger than 1024 bytes"},
      {"oversize, id later", R"({"type":"chat","id":"big2","input":"xxxx)", true, false, "", "", "", ""},
  };
  for (auto& c : cases) {
    auto m = parseJobMsg(c.body, c.truncated, 1024);
    ASSERT_EQ(m.ok(), c.ok) << c.name;
    // A failed parse holds no message, so its fields must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(m->id, c.id) << c.name;
    EXPECT_EQ(m->type, c.type) << c.name;
    EXPECT_EQ(m->input, c.input) << c.name;
    EXPECT_EQ(m->invalid, c.invalid) << c.name;
  }
}

TEST_F(WorkerTest, BadMessagesAreAnsweredOrSkippedAndPollingGoesOn) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  FakeReply garbage;
  garbage.body = "{not json";
  // More than 4096 bytes against a limit of 1024, with the id first so that the refusal can still
  // be addressed to the job.
  std::string big = R"({"id":"big","type":"chat","input":")" + std::string(4096, 'x') + "\"}";
  FakeReply oversize;
  oversize.body = big;
  // The first two replies have no id to answer to and are skipped, the next three are answered
  // with errors, and the last is an ordinary job that shows the loop came through all of them.
  ps.replies = {
      garbage,
      jobReply({{"type", "chat"}}),
      jobReply({{"id", "u1"}, {"type", "weird"}}),
      jobReply({{"id", "m1"}, {"type", "chat"}, {"model", "llama-70b"}, {"input", "text"}}),
      oversize,
      jobReply({{"id", "ok1"}, {"type", "chat"}, {"model", "llama-70b"}, {"input", json::object()}})};
  svc.on("POST /v1/node/jobs/next", [this](const FakeRequest&) { return ps.next(); });
  for (auto id : {"u1", "m1", "big", "ok1"})
    svc.on(std::string("POST /v1/node/jobs/") + id + "/result", FakeReply::json({}));
  WorkerOptions o = fast();
  o.maxJobBytes = 1024;
  make(o);
  w->Reload();
  // One cpu loop takes the replies in turn, so once the last job has reported, the earlier results
  // are in as well.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/ok1/result", 1));
  EXPECT_EQ(resultOf(svc, "u1")["error"], "unsupported job type");
  EXPECT_EQ(resultOf(svc, "m1")["error"], "chat input is not a JSON object");
  EXPECT_EQ(resultOf(svc, "big")["error"], "job message larger than 1024 bytes");
  EXPECT_EQ(resultOf(svc, "ok1")["ok"], true);
  // One poll more than there are replies, which shows that the loop goes on after the last job
  // too.
  EXPECT_TRUE(svc.waitFor("POST /v1/node/jobs/next", ps.replies.size() + 1));
  // Of the four messages that could be answered, only ok1 ran, so only that one counts as a job.
  EXPECT_EQ(w->cpuJobs.load(), 1);
  w.reset();
}

TEST_F(WorkerTest, PollErrorIsRecordedAndTheLoopPauses) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  FakeReply oops;
  oops.status = 500;
  // The spaces and the line break around the text must be gone from the recorded error.
  oops.body = "  oops \n";
  svc.on("POST /v1/node/jobs/next", oops);
  WorkerOptions o = fast();
  // Longer than the 100 ms sleep below, so a second poll seen by then would mean that the loop did
  // not pause. It is still short enough for the final wait to see polling resume.
  o.pollErrorWait = 300ms;
  make(o);
  w->Reload();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w->lastError.get(), "cpu: job poll 500: oops");
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);
  EXPECT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 2, scaled(2s)));
}

TEST_F(WorkerTest, DrainEndsThePollInFlightAndTakesNoJob) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  FakeReply held = noJob();
  // Holds the poll open far longer than the 2 seconds allowed below, so the loop can only get free
  // because Drain cancels the request.
  held.delay = 10s;
  svc.on("POST /v1/node/jobs/next", held);
  make();
  w->Reload();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 1));
  auto t0 = Clock::now();
  w->Drain();
  // The loop notices the cancelled poll and stays in its drain steps.
  for (int i = 0; i < 100 && w->lastError.get().empty(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(w->lastError.get(), "cpu: context canceled");
  // Several drain steps pass in this time, and none of them may send a poll.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);
  // A direct call while draining returns success with no request sent: refusing to poll is not an
  // error, and the count stays at 1.
  EXPECT_TRUE(w->next(Ctx(), "cpu").ok());  // refuses to poll
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);
  // The delayed answer has to be replaced before polling resumes, or the next poll would be held
  // for 10 seconds as well.
  svc.on("POST /v1/node/jobs/next", noJob());
  w->Undrain();
  EXPECT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 2, scaled(2s)));
}

TEST_F(WorkerTest, DrainLetsTheRunningJobFinishAndReleasesLateOnes) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  // Shared between the test and the worker's thread: one says that the job has begun, the other
  // lets it end.
  std::atomic<bool> started{false}, finish{false};
  // Keeps the job running until the test lets it go. It also watches the context, so that a test
  // that stops early can still shut the worker down instead of hanging.
  sc.chat = [&](const Ctx& c, const std::string&, const json&) -> Result<ChatResult> {
    started = true;
    while (!finish && !c.done()) std::this_thread::sleep_for(5ms);
    return ChatResult{json::object(), 1};
  };
  ps.replies = {
      jobReply({{"id", "run1"}, {"type", "chat"}, {"model", "llama-70b"}, {"input", json::object()}})};
  svc.on("POST /v1/node/jobs/next", [this](const FakeRequest&) { return ps.next(); });
  svc.on("POST /v1/node/jobs/run1/result", FakeReply::json({}));
  svc.on("POST /v1/node/jobs/late/result", FakeReply::json({}));
  make();
  w->Reload();
  for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  w->Drain();
  // Drain has returned while the job is still running, so it does not wait for jobs; a caller that
  // needs an idle worker has to watch busy.
  EXPECT_EQ(w->cpuBusy.load(), 1);
  finish = true;
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/run1/result", 1));
  EXPECT_EQ(resultOf(svc, "run1")["ok"], true);
  // The result reaches the service shortly before the worker counts itself free, so this needs a
  // wait of its own.
  for (int i = 0; i < 100 && w->busy(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w->busy());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);

  // Stands for a job that arrives after draining began. It is handed back and not run.
  w->release({"late", "chat", "llama-70b", "{}"});
  w.reset();  // the hooks use this test's locals
  // The release flag is what tells this answer from an ordinary failure, as both have ok set to
  // false and an empty output.
  EXPECT_EQ(resultOf(svc, "late"), json({{"ok", false},
                                         {"release", true},
                                         {"error", "released: the member's app is updating"},
                                         {"output", json::object()}}));
}

TEST_F(WorkerTest, StopAllEndsRunningJobsWhichStillReport) {
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  std::atomic<bool> started{false};
  sc.chat = [&](const Ctx& c, const std::string&, const json&) -> Result<ChatResult> {
    started = true;
    c.waitFor(10s);
    return Error(c.err());
  };
  // Each poll would get this same job again, so a loop still alive after StopAll would show up as
  // a second poll.
  svc.on("POST /v1/node/jobs/next",
         jobReply({{"id", "s1"}, {"type", "chat"}, {"model", "llama-70b"}, {"input", json::object()}}));
  svc.on("POST /v1/node/jobs/s1/result", FakeReply::json({}));
  make();
  w->Reload();
  for (int i = 0; i < 200 && !started; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started);
  w->StopAll();
  // The job's context is cancelled, yet its result must still be sent; posting under that same
  // context would lose the report.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/s1/result", 1));
  EXPECT_EQ(resultOf(svc, "s1")["error"], "context canceled");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(svc.count("POST /v1/node/jobs/next"), 1u);
  EXPECT_FALSE(w->busy());
  // The chat handler uses the local flag above, so the worker has to end before this scope does.
  w.reset();
}

TEST_F(WorkerTest, UnservedVideoRunsDetachedAndOthersWait) {
  sc.s.gpu = true;
  sc.s.cpu = false;
  sc.res.gpus = {GPU{.name = "rtx", .memMB = 8192, .vendor = "NVIDIA"}};
  sc.items = {item("llama-70b", "head", "kelpd")};
  sc.chains = {"llama-70b"};
  // No chain here serves wan, so the video job goes down the detached path. The chat job behind it
  // is the one that has to wait.
  ps.replies = {
      jobReply({{"id", "v1"}, {"type", "video"}, {"model", "wan"}, {"input", json::object()}}),
      jobReply({{"id", "c1"}, {"type", "chat"}, {"model", "llama-70b"}, {"input", json::object()}})};
  svc.on("POST /v1/node/jobs/next", [this](const FakeRequest&) { return ps.next(); });
  FakeReply slow = FakeReply::json({});
  // Keeps the video job busy with its report for a while. A chat job that did not wait would have
  // time to overtake it.
  slow.delay = 200ms;
  svc.on("POST /v1/node/jobs/v1/result", slow);
  svc.on("POST /v1/node/jobs/c1/result", FakeReply::json({}));
  make();
  w->Reload();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/c1/result", 1, scaled(5s)));
  EXPECT_EQ(resultOf(svc, "v1")["error"], errRetired);
  // The chat job started only after the detached video job had reported.
  auto all = svc.requests();
  // Positions in the service's log give the order of arrival. That the video result is present was
  // checked above, so a v left at 0 cannot pass unnoticed.
  size_t v = 0, c = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].path == "/v1/node/jobs/v1/result") v = i;
    if (all[i].path == "/v1/node/jobs/c1/result") c = i;
  }
  EXPECT_LT(v, c);
  w.reset();
}

TEST_F(WorkerTest, PrepareEnsuresNativeEnginesAndPullsContainerImages) {
  sc.items = {taskItem("task:nat", "native", "job", "cpu", "fasttext"),
              taskItem("task:ctr", "container", "job", "cpu", "reg/ctr"),
              taskItem("task:bad", "container", "job", "cpu", "reg/bad")};
  // The native task also needs a file, which shows that a failed engine step does not stop the
  // file from being fetched.
  sc.items[0].task->files = {ModelFile{"-m", "https://x/f.bin", "ab", 1}};
  sc.supported = {"fasttext"};
  sc.allowedImages = {"reg/ctr", "reg/bad"};
  svc.on("POST /v1/node/jobs/next", noJob());
  // The hooks run on worker threads, so the call list and the pull count need a lock. The pull
  // hook takes the Scene's lock while holding this one; code that already holds the Scene's lock
  // must not take this one, or the two could deadlock.
  std::mutex mu;
  std::vector<std::string> calls;
  WorkerHooks h = hooksFor(sc, svc.url());
  h.ensureEngine = [&](const Ctx&, const std::string& e) -> Status {
    std::lock_guard lk(mu);
    calls.push_back("ensure " + e);
    return Error("fasttext: still downloading");
  };
  h.ensureFile = [&](const Ctx&, const ModelFile& f) -> Status {
    std::lock_guard lk(mu);
    calls.push_back("file " + f.url);
    return Error("sha256 mismatch");
  };
  int ctrPulls = 0;
  h.pull = [&](const Ctx&, const TaskSpec& t) -> Status {
    std::lock_guard lk(mu);
    calls.push_back("pull " + t.image);
    // The first pull reports that it is still downloading and the second succeeds. The image must
    // become ready in the Scene too, since that is where the loop looks before it offers the task.
    if (t.image == "reg/ctr" && ++ctrPulls == 1) return Error("reg/ctr: still downloading");
    if (t.image == "reg/ctr") {
      sc.with([](Scene& s) { return s.readyImages.insert("reg/ctr"); });
      return okStatus();
    }
    return Error("not allowed");
  };
  w = std::make_unique<Worker>(h, fast());
  w->Reload();
  // Nothing can be offered until reg/ctr is ready, so the first poll already proves that the
  // retried pull worked.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/next", 1));
  // Waits up to about 2 seconds for five calls, since the poll can go out before the pull of
  // reg/bad has begun.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(mu);
      if (calls.size() >= 5) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // Neither the native task with its unready engine nor the image whose pull was refused is
  // offered.
  EXPECT_EQ(svc.last("POST /v1/node/jobs/next")->jsonBody()["models"], json({"task:ctr"}));
  for (int i = 0; i < 100 && w->lastError.get() != "task:bad: not allowed"; i++)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(w->lastError.get(), "task:bad: not allowed");
  w.reset();  // the hooks use this test's locals
  // The worker's threads are gone, so the list can be read without the lock.
  ASSERT_GE(calls.size(), 5u);
  // Only the first five calls are compared. The refused ones may be tried again before the worker
  // ends, so how many follow depends on timing.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"ensure fasttext", "file https://x/f.bin", "pull reg/ctr",
                                      "pull reg/ctr", "pull reg/bad"}));
}

// Binding the port here works only if freePort has already let go of it, so the test also catches
// a socket left open. Three rounds make a lucky pass less likely.
TEST(WorkerHelpers, FreePortIsABindableLoopbackPort) {
  for (int i = 0; i < 3; i++) {
    auto p = freePort();
    ASSERT_TRUE(p.ok());
    EXPECT_GT(*p, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(*p));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
  }
}

// An old value is kept behind the new folders. An unset or empty one must leave no trailing colon,
// because the loader reads an empty entry as the current folder.
TEST(WorkerHelpers, LibEnvPutsTheFoldersFirstOnTheLibraryPath) {
  struct Case {
    std::optional<std::string> old;
    std::string want;
  };
  for (auto& c : std::vector<Case>{{"/old", "/a:/b:/old"}, {"", "/a:/b"}, {std::nullopt, "/a:/b"}}) {
    ScopedEnv e("LD_LIBRARY_PATH", c.old);
    Env env = libEnv({"/a", "/b"});
    EXPECT_EQ(env.get("LD_LIBRARY_PATH"), c.want);
    // The variable has to be replaced and not added a second time: with two entries of one name,
    // it is unclear which of them a program reads.
    size_t n = 0;
    for (auto& kv : env.entries()) n += startsWith(kv, "LD_LIBRARY_PATH=");
    EXPECT_EQ(n, 1u);
  }
}
