// The road of one chat job through a whole App: the heartbeat brings a plan that makes this
// member the head of a kelpd chain, the stage installs its engine bundle, chain node,
// worker code and slice from a download host, starts the stand-ins, and the job worker
// takes a chat job from the service, answers it through the chain node and posts the
// result with the completion tokens as units.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "fakes/installed_stage.h"
#include "fakes/test_archives.h"
#include "plan.h"
#include "split.h"
#include "wiring.h"
#include "testutil.h"
#include "wiring.h"
#include "worker.h"

namespace q {
namespace {

std::vector<int> startedPids(const std::string& record) {
  std::vector<int> out;
  std::ifstream f(record);
  std::string line;
  while (std::getline(f, line)) {
    auto j = parseJSON(line);
    if (j.ok() && (*j)["event"] == "start") out.push_back((*j)["pid"].get<int>());
  }
  return out;
}

// Signed in and sharing, as settings.json holds it.
Result<std::unique_ptr<Store>> signedInStore(const std::string& data) {
  auto st = Store::open(data);
  if (st.ok())
    (*st)->Update([](Settings& s) {
      s.session = "session-1";
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
      s.enabled = true;
      s.gpu = true;
      s.cpu = true;
      s.split = true;
    });
  return st;
}

TEST(SplitRoad, OneChatJobFromPollToResult) {
  ::TempDir dir;
  std::string data = dir.path + "/data";
  FakeService svc;
  test::FakeDownloadHost host(true);
  ScopedEnv api("QUORLIN_API", svc.url());
  ScopedEnv rec("STANDIN_RECORD", dir.path + "/record.jsonl");
  ScopedEnv fail("STANDIN_FAIL", std::nullopt);

  // What the download host offers: the kelpd bundle (its pins name its digest), the chain
  // node, the worker code and the plan's slice.
  std::string standin = *readFile(std::string(QUORLIN_STANDINS) + "/engine_standin", 64u << 20);
  json manifest = {{"format", 1},   {"engine", "kelpd"}, {"version", "39"}, {"os", "linux"}, {"arch", "amd64"},
                   {"gpu", "cpu"},  {"files", json::array({{{"path", "kelpd"},
                                                            {"size", standin.size()},
                                                            {"sha256", sha256Hex(standin)},
                                                            {"mode", 0755}}})}};
  std::string bundle = test::makeTarGz({test::file("bundle.json", manifest.dump()), test::file("files/kelpd", standin, 0755)});
  host.put("/bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz", bundle);
  json pins = {{"engine", "kelpd"},
               {"version", "39"},
               {"rows", {{{"name", "kelpd-39-linux-amd64-cpu.tar.gz"}, {"os", "linux"}, {"arch", "amd64"},
                          {"gpu", "cpu"}, {"sha256", sha256Hex(bundle)}, {"size", 8}}}}};
  host.put("/bundles/kelpd/39/pins.json", pins.dump());
  host.put("/download/vidloom/vidloom-48-linux-amd64", standin);
  std::string worker = *readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py");
  std::string tgz = test::makeTarGz({test::dir("worker/"), test::file("worker/vidloom_worker.py", worker)});
  host.put("/download/vidloom/vidloom-34-worker.tgz", tgz);
  host.put("/slices/qwen-7b-0-8.gguf", "slice weights");

  json item = {{"model", "qwen-7b"},    {"role", "head"},
               {"engine", "kelpd"},     {"blockStart", 0},
               {"blockEnd", 8},         {"blocks", 28},
               {"packURL", host.url("/slices/qwen-7b-0-8.gguf")},
               {"packSHA", sha256Hex("slice weights")},
               {"packMB", 1}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", json::array()}, {"members", json::array()}});
  std::atomic<bool> handedOut{false};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    json types = r.jsonBody()["types"];
    bool chat = types.is_array() && std::find(types.begin(), types.end(), "chat") != types.end();
    if (chat && !handedOut.exchange(true)) {
      json job = {{"id", "job-1"},
                  {"type", "chat"},
                  {"model", "qwen-7b"},
                  {"input", {{"messages", json::array({{{"role", "user"}, {"content", "hello"}}})}, {"max_tokens", 9}}}};
      return FakeReply::json(job);
    }
    FakeReply none;
    none.status = 204;
    none.delay = 100ms;
    return none;
  });
  svc.onJSON("POST /v1/node/jobs/job-1/result", {{"ok", true}});

  auto st = signedInStore(data);
  ASSERT_TRUE(st.ok());
  ClientOptions co;
  co.caFile = host.caFile();
  HttpClient client(co);
  std::unique_ptr<Engines> builtEngines;  // outlives the App: the built components point at it
  int uiPort = freePort().valueOr(47999);
  App app(std::move(st.value()), fmt::format("127.0.0.1:{}", uiPort), AppOptions{true, true});
  app.build();
  // The same components, with the engine store and the split controller pointed at the
  // test's download host and shortened intervals.
  EnginesOptions eo;
  eo.platform = "linux/amd64";
  eo.bundleBase = host.base() + "/bundles";
  eo.download.client = &client;
  eo.download.retryUnit = Duration(1);
  builtEngines = std::move(app.engines);
  app.engines = std::make_unique<Engines>(data, eo);
  app.worker = std::make_unique<Worker>(Wiring::worker(app));
  SplitOptions so;
  so.retryWait = 300ms;
  so.enginePause = 50ms;
  so.probeStep = 50ms;
  so.nodeStep = 50ms;
  so.tick = 200ms;
  so.nodeBuilds = {{"linux/amd64", {host.url("/download/vidloom/vidloom-48-linux-amd64"), sha256Hex(standin), 8}}};
  so.workerArchive = {host.url("/download/vidloom/vidloom-34-worker.tgz"), sha256Hex(tgz), 1};
  so.download.client = &client;
  so.download.retryUnit = Duration(1);
  app.split = std::make_unique<Split>(Wiring::split(app), so);

  app.planner->Reload();
  app.worker->Reload();
  ASSERT_TRUE(eventually([&] { return app.split->Status() == "running"; }, 20000ms)) << app.split->Status();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/job-1/result", 1, scaled(20000ms)));

  auto res = svc.last("POST /v1/node/jobs/job-1/result");
  ASSERT_TRUE(res);
  json body = res->jsonBody();
  EXPECT_EQ(body["ok"], true) << body.dump();
  EXPECT_EQ(body["output"]["choices"][0]["message"]["content"], "echo: hello");
  ASSERT_TRUE(body["output"]["usage"]["completion_tokens"].is_number());
  EXPECT_EQ(body["units"], body["output"]["usage"]["completion_tokens"]);
  EXPECT_EQ(body["units"], 9);
  EXPECT_EQ(res->headers.get("Authorization"), "Bearer node-token-1");

  // Everything came from the download host and was proved on the way.
  EXPECT_EQ(bundleGPU(data + "/engines/kelpd-39-bundle"), "cpu");
  EXPECT_TRUE(app.split->nodeFilesReady());
  EXPECT_TRUE(app.engines->fileReady(ModelFile{"", item["packURL"], item["packSHA"], 1}));

  // Stopping ends the processes and nothing names them afterwards.
  auto pids = startedPids(dir.path + "/record.jsonl");
  EXPECT_GE(pids.size(), 2u);
  app.worker->Stop();
  app.planner->Stop();
  app.split->Stop();
  EXPECT_NE(app.split->Status(), "running");
  EXPECT_EQ(app.split->RelayTarget(), "");
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }, 3000ms)) << pid;
}


// The binary itself, as a member runs it: a plan moves this member's block range while its
// stage runs, and the stage follows on the same node without a restart.
TEST(SplitProcess, TheBinaryMovesItsStageInPlace) {
  ::TempDir dir;
  std::string data = dir.path + "/data";
  std::string record = dir.path + "/record.jsonl";
  FakeService svc;
  std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";

  // Signed in and sharing, with the engine bundle, the chain node and the slice already
  // installed, as an earlier run left them.
  ASSERT_TRUE(signedInStore(data).ok());
  ASSERT_TRUE(test::seedInstalledStage(data, standin));
  ModelFile slice{"", "https://files.example/qwen-7b.gguf", std::string(64, 'b'), 1};
  ASSERT_TRUE(test::seedSlice(Engines(data), slice));

  std::atomic<int> start{0}, end{8};
  svc.on("POST /v1/node/heartbeat", [&](const FakeRequest&) {
    json item = {{"model", "qwen-7b"}, {"role", "head"},   {"engine", "kelpd"},
                 {"blockStart", start.load()}, {"blockEnd", end.load()}, {"blocks", 28},
                 {"packURL", slice.url}, {"packSHA", slice.sha256}, {"packMB", 1}};
    return FakeReply::json({{"plan", json::array({item})}});
  });
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", {"peer-a"}}, {"members", json::array()}});
  // Every empty job poll asks for a fresh beat, so the test sees each plan and report soon.
  svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) {
    return FakeReply::noJob(300ms);
  });

  Env env = Env::current();
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47998)));
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("STANDIN_RECORD", record);
  env.unset("STANDIN_FAIL");
  env.unset("QUORLIN_UPDATED");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = dir.path + "/node.out"});
  ASSERT_TRUE(node.ok());
  auto report = [&]() -> json {
    auto b = svc.last("POST /v1/node/heartbeat");
    return b ? b->jsonBody()["split"] : json();
  };
  ASSERT_TRUE(eventually([&] { return report()["status"] == "running"; }, 30000ms)) << report().dump();
  EXPECT_EQ(report()["serving"], "0:8");
  // The stand-ins' record: the engines started, and the blocks each load asked the chain node for.
  struct Ran {
    size_t nodes = 0, kelpds = 0;
    std::vector<std::string> starts, loads;
  };
  auto ran = [&] {
    Ran r;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) {
      auto j = parseJSON(line);
      if (!j.ok()) continue;
      if ((*j)["event"] == "start") {
        ((*j)["role"] == "vidloom" ? r.nodes : r.kelpds)++;
        r.starts.push_back(line);
      }
      if ((*j)["role"] == "vidloom" && (*j)["path"] == "/api/shards") r.loads.push_back((*j)["body"]);
    }
    return r;
  };
  Ran before = ran();

  start = 8;
  end = 16;
  ASSERT_TRUE(eventually([&] { return report()["loaded"] == "8:16" && report()["active"] == "qwen-7b@8-16"; }, 30000ms))
      << report().dump();
  json r = report();
  EXPECT_EQ(r["status"], "running");
  EXPECT_EQ(r["serving"], "8:16");
  Ran after = ran();
  // The move started nothing.
  EXPECT_EQ(after.nodes, before.nodes);
  EXPECT_EQ(after.kelpds, before.kelpds) << join(after.starts, "\n") << "\n" << readFile(data + "/quorlin.log").valueOr("");
  EXPECT_EQ(after.loads, (std::vector<std::string>{R"({"end":8,"model":"qwen-7b","stack":"transformer","start":0})",
                                                   R"({"end":16,"model":"qwen-7b","stack":"transformer","start":8})"}));
  std::string log = readFile(data + "/quorlin.log").valueOr("");
  EXPECT_NE(log.find("split: now serving qwen-7b blocks 8-15 (moved in place in "), std::string::npos) << log;
  node.value()->kill();
  (void)node.value()->wait(5000ms);
  // The stage's processes run in groups of their own; a killed node leaves them to the next start.
  for (int pid : startedPids(record)) killLeftover(pid, record);
}

// A chain node's error answer with bytes that are not UTF-8 reaches the service as text, the
// bad bytes replaced, and the binary goes on to its next job.
TEST(SplitProcess, AChatErrorOfBadBytesIsPostedAndTheNodeGoesOn) {
  ::TempDir dir;
  std::string data = dir.path + "/data", record = dir.path + "/record.jsonl";
  FakeService svc;
  ASSERT_TRUE(signedInStore(data).ok());
  ASSERT_TRUE(test::seedInstalledStage(data, std::string(QUORLIN_STANDINS) + "/engine_standin"));
  ModelFile slice{"", "https://files.example/qwen-7b.gguf", std::string(64, 'b'), 1};
  ASSERT_TRUE(test::seedSlice(Engines(data), slice));
  json item = {{"model", "qwen-7b"}, {"role", "head"}, {"engine", "kelpd"}, {"blockStart", 0},       {"blockEnd", 8},
               {"blocks", 28},       {"packURL", slice.url}, {"packSHA", slice.sha256}, {"packMB", 1}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", json::array()}, {"members", json::array()}});
  svc.onJSON("POST /v1/node/jobs/chat-1/result", {{"ok", true}});
  svc.onJSON("POST /v1/node/jobs/chat-2/result", {{"ok", true}});
  std::atomic<int> handed{0};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    json types = r.jsonBody()["types"];
    bool chat = types.is_array() && std::find(types.begin(), types.end(), "chat") != types.end();
    int k = handed.load();
    if (chat && k < 2 && handed.compare_exchange_strong(k, k + 1))
      return FakeReply::json({{"id", "chat-" + std::to_string(k + 1)}, {"type", "chat"}, {"model", "qwen-7b"},
                              {"input", {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}}});
    return FakeReply::noJob(200ms);
  });
  Env env = Env::current();
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47997)));
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("STANDIN_RECORD", record);
  env.set("STANDIN_FAIL", "vidloom:chat");
  env.set("STANDIN_ERROR_BODY", "{\"error\":{\"message\":\"out of \xff memory\"}}");
  env.unset("QUORLIN_UPDATED");
  ChildOptions co;
  co.argv = {QUORLIN_BIN, "--headless"};
  co.env = env;
  co.logPath = dir.path + "/node.out";
  auto node = Child::start(co);
  ASSERT_TRUE(node.ok());
  struct Ends {
    Child& c;
    std::string record;
    ~Ends() {
      c.kill();
      (void)c.wait(5000ms);
      for (int pid : startedPids(record)) killLeftover(pid, record);
    }
  } ends{**node, record};
  bool done = svc.waitFor("POST /v1/node/jobs/chat-1/result", 1, 60000ms) &&
              svc.waitFor("POST /v1/node/jobs/chat-2/result", 1, 60000ms);
  ASSERT_TRUE(done) << readFile(data + "/quorlin.log").valueOr("") << readFile(dir.path + "/node.out").valueOr("");
  for (const char* id : {"chat-1", "chat-2"}) {
    json r = svc.last(std::string("POST /v1/node/jobs/") + id + "/result")->jsonBody();
    EXPECT_EQ(r["ok"], false) << r.dump();
    std::string e = r["error"];
    EXPECT_TRUE(startsWith(e, "node answered 500 Internal Server Error: ")) << e;
    EXPECT_NE(e.find("last read: '\"out of \xEF\xBF\xBD'"), std::string::npos) << e;
  }
  EXPECT_TRUE((*node)->alive());
}

}  // namespace
}  // namespace q
