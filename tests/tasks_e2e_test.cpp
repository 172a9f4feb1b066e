// Task jobs through the real binary: the plan names task images built here, the node offers
// "task", runs each job in a throw-away container on the real runtime and posts the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <fstream>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "fakes/installed_stage.h"
#include "fakes/test_images.h"
#include "testutil.h"

using namespace q;

namespace {

int freeLoopbackPort() { return listenTCP("127.0.0.1:0").value().port(); }

json taskItem(const std::string& model, const test::TestImage& img, const std::string& mode, int timeoutSec,
              bool network = false) {
  json t = {{"kind", "job"},
            {"runtime", "container"},
            {"accel", "cpu"},
            {"image", img.repo + ":1"},
            {"digest", img.digest},
            {"env", {{"TASK_MODE", mode}}},
            {"network", network},
            {"cpus", 1},
            {"memMB", 128},
            {"timeoutSec", timeoutSec}};
  return {{"model", model}, {"role", "whole"}, {"task", t}};
}

// The node as a member runs it, against the fake service; jobs are handed out from a list.
struct NodeRig {
  test::RuntimeLock lock;
  TempDir dir;
  std::string data = dir.path + "/data";
  FakeService svc;
  std::mutex mu;
  std::vector<json> jobs;  // handed out in order to polls offering "task"
  std::unique_ptr<Child> node;
  std::string nodeId = "n-e2e-" + std::to_string(::getpid());
  int uiPort = freeLoopbackPort();

  void start(const json& plan, const std::vector<std::pair<std::string, std::string>>& extraEnv = {},
             const std::function<void(Settings&)>& more = {}) {
    test::useProjectContainerConf();
    svc.onJSON("POST /v1/node/heartbeat", {{"plan", plan}});
    svc.on("POST /v1/node/jobs/next", [this](const FakeRequest& r) {
      json types = r.jsonBody()["types"];
      std::lock_guard lk(mu);
      if (types == json::array({"task"}) && !jobs.empty()) {
        json j = jobs.front();
        jobs.erase(jobs.begin());
        return FakeReply::json(j);
      }
      FakeReply none;
      none.status = 204;
      none.delay = 200ms;
      return none;
    });
    auto st = Store::open(data);
    ASSERT_TRUE(st.ok());
    (*st)->Update([this, &more](Settings& s) {
      s.session = "session-1";
      s.nodeId = nodeId;
      s.nodeToken = "node-token-1";
      s.enabled = true;
      s.cpu = true;
      if (more) more(s);
    });
    st.value().reset();
    Env e = Env::current();
    e.set("QUORLIN_DATA", data);
    e.set("QUORLIN_UI_PORT", std::to_string(uiPort));
    e.set("QUORLIN_API", svc.url());
    e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
    e.unset("QUORLIN_CONTAINER_CLI");
    e.unset("QUORLIN_NO_CONTAINERS");
    for (auto& [k, v] : extraEnv) e.set(k, v);
    auto c = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = dir.path + "/node.out"});
    ASSERT_TRUE(c.ok()) << c.error().msg;
    node = std::move(*c);
  }
  void give(json job) {
    std::lock_guard lk(mu);
    jobs.push_back(std::move(job));
  }
  std::optional<json> result(const std::string& id, Duration wait) {
    if (!svc.waitFor("POST /v1/node/jobs/" + id + "/result", 1, wait)) return std::nullopt;
    return svc.last("POST /v1/node/jobs/" + id + "/result")->jsonBody();
  }
  std::string log() { return readFile(data + "/quorlin.log").valueOr("") + readFile(dir.path + "/node.out").valueOr(""); }
  std::string containersOf(const std::string& label) {
    RunResult r = runCommand({test::podmanPath(), "ps", "-a", "-q", "--filter", "label=" + label}, 30s);
    return trim(r.out);
  }
  ~NodeRig() {
    if (node) node->kill();
  }
};

}  // namespace

TEST(TaskJobs, RunThroughTheBinary) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  NodeRig rig;
  std::string in = "dataset bytes";
  rig.svc.on("GET /v1/node/jobs/tj-1/files/data.bin", FakeReply{200, in, {}});
  rig.svc.on("PUT /v1/node/jobs/tj-1/files/result.bin", FakeReply{200, "", {}});
  rig.give({{"id", "tj-1"},
            {"type", "task"},
            {"model", "task:echo"},
            {"input",
             {{"prompt", "hi"},
              {"artifacts",
               {{"in", json::array({{{"name", "data.bin"}, {"sha256", sha256Hex(in)}}})},
                {"out", json::array({{{"name", "result.bin"}}})}}}}}});
  rig.give({{"id", "tj-2"}, {"type", "task"}, {"model", "task:sleep"}, {"input", json::object()}});
  rig.start(json::array({taskItem("task:echo", *img, "echo", 300), taskItem("task:sleep", *img, "sleep", 5)}));

  // The plan's cpu task makes the worker poll for task jobs.
  ASSERT_TRUE(rig.svc.waitFor(
      [](const FakeRequest& r) { return r.route() == "POST /v1/node/jobs/next" && r.jsonBody()["types"] == json::array({"task"}); },
      1, 90s))
      << rig.log();
  auto r1 = rig.result("tj-1", 120s);
  ASSERT_TRUE(r1) << rig.log();
  EXPECT_EQ((*r1)["ok"], true) << r1->dump();
  EXPECT_EQ((*r1)["output"]["input"]["prompt"], "hi");
  EXPECT_EQ((*r1)["output"]["sizes"]["data.bin"], in.size());
  EXPECT_EQ((*r1)["output"]["artifacts"],
            json::array({{{"name", "result.bin"}, {"size", 14}, {"sha256", sha256Hex("out:result.bin")}}}));
  auto put = rig.svc.last("PUT /v1/node/jobs/tj-1/files/result.bin");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "out:result.bin");
  EXPECT_EQ(put->headers.get("Authorization"), "Bearer node-token-1");

  auto r2 = rig.result("tj-2", 120s);
  ASSERT_TRUE(r2) << rig.log();
  EXPECT_EQ((*r2)["ok"], false);
  EXPECT_EQ((*r2)["error"], "timed out after 10s");
  EXPECT_EQ(rig.containersOf("quorlin.node=" + rig.nodeId), "");
}

TEST(TaskJobs, LeftoversOfAKilledNodeGo) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  NodeRig rig;
  rig.give({{"id", "tk-1"}, {"type", "task"}, {"model", "task:sleep"}, {"input", json::object()}});
  rig.start(json::array({taskItem("task:sleep", *img, "sleep", 600)}));
  ASSERT_TRUE(rig.svc.waitFor("POST /v1/node/jobs/tk-1/progress", 1, 120s)) << rig.log();
  EXPECT_NE(rig.containersOf("quorlin.job=tk-1"), "");
  EXPECT_FALSE(std::filesystem::is_empty(rig.data + "/jobs"));
  rig.node->kill();
  rig.node.reset();

  // The next start removes what the killed one left: its job container and its job folder.
  rig.start(json::array());
  auto until = Clock::now() + 90s;
  while (Clock::now() < until && rig.containersOf("quorlin.job=tk-1") != "") std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.containersOf("quorlin.job=tk-1"), "") << rig.log();
  EXPECT_FALSE(fileExists(rig.data + "/jobs") && !std::filesystem::is_empty(rig.data + "/jobs"));
}

// A stop signal ends the node with every child it started: the storage daemon, the stage's
// engines and the running job's container.
TEST(TaskJobs, QuitStopsEveryChild) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  NodeRig rig;
  std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";
  std::string record = rig.dir.path + "/record.jsonl";
  std::string kubo = rig.data + "/engines/kubo-v0.43.1";
  ASSERT_TRUE(makeDirs(kubo, 0755).ok());
  ASSERT_TRUE(writeFile(kubo + "/ipfs", readFile(std::string(QUORLIN_STANDINS) + "/ipfs", 64u << 20).value(), 0755).ok());
  ASSERT_TRUE(writeFile(kubo + "/.ok", "", 0644).ok());
  ASSERT_TRUE(test::seedInstalledStage(rig.data, standin));
  ModelFile slice{"", "https://files.example/qwen-7b.gguf", std::string(64, 'b'), 1};
  ASSERT_TRUE(test::seedSlice(Engines(rig.data), slice));
  rig.svc.onJSON("POST /v1/node/storage/sync", json::object());
  rig.svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", {"peer-a"}}, {"members", json::array()}});
  json stage = {{"model", "qwen-7b"}, {"role", "head"}, {"engine", "kelpd"}, {"blockStart", 0}, {"blockEnd", 8},
                {"blocks", 28}, {"packURL", slice.url}, {"packSHA", slice.sha256}, {"packMB", 1}};
  // Every process the stand-ins started, from their own records.
  auto started = [&] {
    std::vector<int> pids;
    for (const std::string& f : {record, rig.data + "/ipfs/standin-calls.log"}) {
      std::ifstream in(f);
      for (std::string line; std::getline(in, line);)
        if (auto j = parseJSON(line); j.ok() && ((*j)["event"] == "start" || (*j)["cli"] == "daemon"))
          pids.push_back((*j)["pid"].get<int>());
    }
    return pids;
  };
  struct Cleanup {
    std::function<std::vector<int>()> pids;
    std::string mark;
    ~Cleanup() {
      for (int p : pids()) killLeftover(p, mark);
    }
  } cleanup{started, rig.dir.path};
  rig.give({{"id", "tq-1"}, {"type", "task"}, {"model", "task:sleep"}, {"input", json::object()}});
  rig.start(json::array({taskItem("task:sleep", *img, "sleep", 600), stage}),
            {{"STANDIN_RECORD", record}, {"QUORLIN_SYNC_SECONDS", "0.5"}}, [](Settings& s) {
              s.storage = true;
              s.gpu = true;
              s.split = true;
            });
  ASSERT_TRUE(rig.svc.waitFor("POST /v1/node/jobs/tq-1/progress", 1, 120s)) << rig.log();
  ASSERT_TRUE(rig.svc.waitFor("POST /v1/node/storage/sync", 1, 60s)) << rig.log();
  ASSERT_TRUE(eventually([&] {
    auto b = rig.svc.last("POST /v1/node/heartbeat");
    return b && b->jsonBody()["split"]["status"] == "running";
  }, 60s)) << rig.log();
  ASSERT_NE(rig.containersOf("quorlin.job=tq-1"), "");
  auto pids = started();
  ASSERT_GE(pids.size(), 3u) << "the daemon, the engine and the chain node";

  ::kill(rig.node->pid(), SIGTERM);
  auto code = rig.node->wait(15s);
  ASSERT_TRUE(code.has_value()) << "the node took longer than 15 s to quit\n" << rig.log();
  EXPECT_EQ(*code, 0) << rig.log();
  for (int p : pids) EXPECT_FALSE(pidAlive(p)) << "pid " << p << " outlived the node\n" << rig.log();
  EXPECT_EQ(rig.containersOf("quorlin.node=" + rig.nodeId), "") << rig.log();
  EXPECT_NE(rig.log().find("quit on SIGTERM"), std::string::npos);
}

// A task with network reaches an outside host (a container on the runtime's bridge) only
// through the node's egress proxy; the node's own UI and loopback stay out of its reach.
TEST(TaskJobs, NetworkOnlyThroughTheProxy) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  auto proxy = test::testImage("egress_proxy");
  ASSERT_TRUE(proxy.ok()) << proxy.error().msg;
  NodeRig rig;
  std::string podman = test::podmanPath();
  std::string outside = "quorlin-test-e2e-outside-" + std::to_string(::getpid());
  (void)runCommand({podman, "rm", "-f", outside}, 30s);
  RunResult up = runCommand({podman, "run", "-d", "--init", "--name", outside, "--network", "bridge", "-e",
                             "TASK_MODE=serve", img->ref()},
                            60s, RunOptions{.mergeStderr = true});
  ASSERT_EQ(up.exitCode, 0) << up.out;
  struct Gone {
    std::string podman, name;
    ~Gone() { (void)runCommand({podman, "rm", "-f", name}, 30s); }
  } gone{podman, outside};
  std::string ip = trim(
      runCommand({podman, "inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", outside}, 30s)
          .out);
  ASSERT_FALSE(ip.empty());

  struct Case {
    std::string id, url;
    bool reachable;
  } cases[] = {
      {"tn-out", "http://" + ip + ":8080/", true},
      {"tn-ui", "http://127.0.0.1:" + std::to_string(rig.uiPort) + "/api/state", false},
      {"tn-lo", "http://127.0.0.1:9/", false},
  };
  for (auto& c : cases)
    rig.give({{"id", c.id}, {"type", "task"}, {"model", "task:net"}, {"input", {{"url", c.url}}}});
  rig.start(json::array({taskItem("task:net", *img, "fetch", 300, true)}),
            {{"QUORLIN_EGRESS_IMAGE", proxy->ref()}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = rig.result(c.id, 180s);
    ASSERT_TRUE(r) << rig.log();
    ASSERT_EQ((*r)["ok"], true) << r->dump();
    json out = (*r)["output"];
    EXPECT_TRUE(startsWith(jstr(out, "direct"), "error")) << out.dump();
    if (c.reachable) {
      EXPECT_EQ(jstr(out, "proxied"), "status 200") << out.dump();
      EXPECT_EQ(jstr(out, "body"), "outside-ok");
    } else {
      EXPECT_NE(jstr(out, "proxied"), "status 200") << out.dump();
    }
  }
  EXPECT_EQ(rig.containersOf("quorlin.node=" + rig.nodeId), "");
}
