/*
 * These tests drive the model-server code at three depths: pure functions that build names and run
 * arguments, a Servers object over a shell script posing as the container runtime, and real
 * containers, called directly or through the whole binary. A job goes in through Call, which
 * starts a server if none fits and returns the server's JSON answer or an error. Two label values,
 * the model and the node id, tie a container to its owner, and both the tests' queries and their
 * clean-up rest on them. The real-container tests shorten the clocks, so that idle times of
 * minutes pass in seconds.
 */
#include "serve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "containers.h"
#include "desktop_proc.h"
#include "fakes/fake_service.h"
#include "fakes/test_images.h"
#include "groups.h"
#include "isolation.h"
#include "testutil.h"

using namespace q;

TEST(ModelServers, NamesAndArguments) {
  // Characters such as '/', ':' and '.' become '-', then come the version and eight characters of
  // the node id without its "n-": "n-abcdef123456" gives "abcdef12".
  EXPECT_EQ(serveName("org/model:v1.5", 3, "n-abcdef123456"), "quorlin-test-serve-org-model-v1-5-v3-abcdef12");
  // A node id shorter than eight characters is used whole, so "n-ab" gives "ab".
  EXPECT_EQ(serveName("m", 1, "n-ab"), "quorlin-test-serve-m-v1-ab");
  EXPECT_EQ(groupName("task:chat/x.y", 3, "n-abcdef123456"),
            "quorlin-test-serve-group-task-chat-x-y-v3-abcdef12");
  TaskSpec t;
  t.image = "localhost/x/app:1";
  t.digest = "sha256:" + std::string(64, 'a');
  t.port = 8080;
  t.env["A"] = "b";
  // The spec sets neither cpus nor memMB, yet the arguments carry limits of 0.10 and 64m. With
  // memory-swap equal to memory the container gets no swap on top.
  auto a = serveRunArgs("quorlin-serve-m-v1-ab", "task:m", "n-ab", t);
  EXPECT_EQ(taskEnvValues(t), (std::vector<std::pair<std::string, std::string>>{{"A", "b"}}));
  // The first 28 arguments end with QUORLIN_PORT=8080. An argument added before that point moves
  // the split, so both 28s must change with it.
  std::vector<std::string> head(a.begin(), a.begin() + 28);
  EXPECT_EQ(head, (std::vector<std::string>{"run", "-d", "--name", "quorlin-serve-m-v1-ab", "--label",
                                            "quorlin.serve=task:m", "--label", "quorlin.node=n-ab", "--cpus", "0.10",
                                            "--memory", "64m", "--memory-swap", "64m", "--pids-limit", "4096",
                                            "--cap-drop", "ALL", "--security-opt", "no-new-privileges", "-v",
                                            "quorlin-test-cache-m:/cache", "-e", "QUORLIN_CACHE=/cache", "-e",
                                            "HF_HOME=/cache/hf", "-e", "QUORLIN_PORT=8080"}));
  // The task's variable goes as a bare "-e A": the runtime then takes the value from its own
  // environment, which keeps "b" off the command line, and taskEnvValues supplies the pair. The
  // image must come last, since the runtime reads whatever follows it as the container's command.
  // The proxy variables come in both cases because programs differ in which one they read.
  std::vector<std::string> tail(a.begin() + 28, a.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "-e", "A", "--network", "quorlin-test-net", "--add-host", egressHostEntry(), "-e",
                      "HTTP_PROXY=http://quorlin-egress:3128", "-e", "HTTPS_PROXY=http://quorlin-egress:3128", "-e",
                      "http_proxy=http://quorlin-egress:3128", "-e", "https_proxy=http://quorlin-egress:3128", "-e",
                      "NO_PROXY=quorlin-egress,localhost,127.0.0.1", "-e",
                      "no_proxy=quorlin-egress,localhost,127.0.0.1", runRef(t)}));
}

namespace {

// The start's clean-up asks the runtime for this node's server containers and removes only
// those no part of this run owns; job containers are not its to remove.
TEST(ServerLeftovers, OnlyWhatNoPartOfThisRunOwnsGoes) {
  TempDir dir;
  std::string calls = dir.path + "/calls";
  std::string cli = dir.path + "/podman";
  // The fake runtime appends its arguments to the calls file, one line per call, and lists two
  // containers when asked with ps. It must be written with an executable mode to be run at all.
  ASSERT_TRUE(writeFile(cli,
                        "#!/bin/sh\necho \"$*\" >> " + calls +
                            "\ncase \"$1\" in\n  ps) printf 'quorlin-serve-old\\nquorlin-group-now\\n' ;;\n  *) echo '{}' ;;\nesac\n",
                        0755)
                  .ok());
  ScopedEnv env("QUORLIN_CONTAINER_CLI", cli);
  Containers c(dir.path);
  {
    // The inner block ends the life of Servers before the calls are read. There is no other wait
    // for the clean-up, so the test relies on it being finished by then.
    Servers s(c, [] { return std::string("node-self"); });
    // One of the two listed names is claimed here, so a clean-up that skipped this question would
    // remove quorlin-group-now as well.
    s.ownedElsewhere = [](const std::string& name) { return name == "quorlin-group-now"; };
    s.cleanLeftoversLater();
  }
  std::vector<std::string> seen;
  // Only ps and rm lines are compared, so other questions put to the runtime don't matter here.
  for (auto& l : split(readFile(calls).valueOr(""), '\n'))
    if (startsWith(l, "ps") || startsWith(l, "rm")) seen.push_back(l);
  // The label filter without a value matches a server of whatever model, while the node label
  // narrows the list to this node.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "ps -a --filter label=quorlin.serve --filter label=quorlin.node=node-self --format {{.Names}}",
                      "rm -f quorlin-serve-old"}));
}

// A server that dies at start is reported with its last words, also when the runtime shows the
// process gone before they reach its log: a runtime of our own whose log is whole only once
// the exit is recorded.
TEST(ServerStart, AServerThatDiesAtStartIsReportedWithItsLastWords) {
  TempDir dir;
  // Its port is what the fake runtime's "port" command answers, so a connection to the published
  // address meets a live listener.
  FakeService proxy;
  std::string cli = dir.path + "/podman";
  // Running is false from the first inspect, but logs prints nothing until wait has made the
  // "exited" file. A start that read the log before waiting for the exit would therefore report no
  // last words. The closing "exit 0" keeps a logs call without that file from counting as a failed
  // command.
  std::string script = R"sh(#!/bin/sh
d=$(dirname "$0")
case "$1 $2" in
  'info '*) echo '{}' ;;
  'network inspect') echo '[{"Internal": true}]' ;;
  'image inspect') echo sha256:0000 ;;
  'port '*) cat "$d/port" ;;
  'run '*) echo c0ffee ;;
  'inspect '*) case "$3" in *Running*) echo false ;; *) echo 10.0.0.5 ;; esac ;;
  'wait '*) touch "$d/exited"; echo 3 ;;
  'logs '*) [ -e "$d/exited" ] && echo 'cannot load the model' ;;
  *) echo '{}' ;;
esac
exit 0
)sh";
  ASSERT_TRUE(writeFile(cli, script, 0755).ok());
  ASSERT_TRUE(writeFile(dir.path + "/port", "127.0.0.1:" + std::to_string(proxy.port()) + "\n", 0644).ok());
  ScopedEnv env("QUORLIN_CONTAINER_CLI", cli), prefixes("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/"),
      image("QUORLIN_EGRESS_IMAGE", "localhost/quorlin-test/egress@sha256:" + std::string(64, 'e'));
  Containers c(dir.path);
  ASSERT_TRUE(c.Check().first) << jstr(c.Status(), "error");
  // Looking every 10 ms lets the start notice the dead server quickly, far inside the task's 60 s.
  Servers s(c, [] { return std::string("node-self"); }, ServersOptions{.healthEvery = Duration(10)});
  TaskSpec t;
  t.image = "localhost/quorlin-test/app:1";
  t.digest = "sha256:" + std::string(64, 'a');
  t.port = 8080;
  t.health = "/health";
  t.timeoutSec = 60;
  auto r = s.Call(Ctx(), "task:exit", t, "{}", {});
  ASSERT_FALSE(r.ok());
  // The whole message is compared: the text after the colon can only come from a logs call made
  // after wait.
  EXPECT_EQ(r.error().msg, "model server exited: cannot load the model");
}

// Servers on the real runtime with the images built here, and with short clocks.
struct ServeRig {
  // Declared first and so destroyed last: the lock is held until the containers are removed and
  // the variables are restored.
  test::RuntimeLock lock;
  // Optional because their values are set in the constructor's body, the egress one only once its
  // image is known.
  std::optional<ScopedEnv> cli, pre, egress;
  TempDir dir;
  std::unique_ptr<Containers> c;
  std::unique_ptr<Servers> s;
  test::TestImage img;
  // The process id keeps this run's label apart from that of another test process, so removal by
  // label leaves the other's containers alone.
  std::string node = "n-srv" + std::to_string(::getpid());

  // Failures are thrown because gtest's ASSERT macros return from the function, which a
  // constructor doesn't allow. After a throw the destructor's body does not run, but the members
  // already built are still destroyed.
  explicit ServeRig(ServersOptions o) {
    auto i = test::testImage("serve_task");
    auto p = test::testImage("egress_proxy");
    if (!i.ok() || !p.ok()) throw std::runtime_error(i.ok() ? p.error().msg : i.error().msg);
    img = *i;
    cli.emplace("QUORLIN_CONTAINER_CLI", std::nullopt);
    pre.emplace("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
    egress.emplace("QUORLIN_EGRESS_IMAGE", p->ref());
    c = std::make_unique<Containers>(dir.path);
    // This lambda and the one given to Servers keep a pointer to the rig. It can't be copied or
    // moved away from under them, as it holds unique_ptrs and declares a destructor.
    c->nodeID = [this] { return node; };
    if (!c->Check().first) throw std::runtime_error(jstr(c->Status(), "error"));
    s = std::make_unique<Servers>(*c, [this] { return node; }, o);
  }
  ~ServeRig() {
    // Servers goes first, so that it can't start another container behind the removal, which still
    // needs c.
    s.reset();
    (void)c->run(Ctx(), Duration(60000), {"rm", "-f", "-a", "--filter", "label=quorlin.node=" + node});
  }
  // The mode travels as SERVE_MODE into the container and picks how the test server behaves. The
  // version is what makes two otherwise equal tasks different servers.
  TaskSpec task(const std::string& mode, int64_t version = 1) {
    TaskSpec t;
    t.kind = "serve";
    t.runtime = "container";
    t.image = img.repo + ":1";
    t.digest = img.digest;
    t.port = 8080;
    t.health = "/health";
    t.path = "/run";
    t.env["SERVE_MODE"] = mode;
    t.cpus = 1;
    t.memMB = 128;
    t.timeoutSec = 60;
    t.version = version;
    return t;
  }
  // Returns container ids, or an empty string when none is found. Without -a, ps leaves out
  // containers that have stopped but still exist.
  std::string running(const std::string& model) {
    return trim(c->run(Ctx(), Duration(30000), {"ps", "-q", "--filter", "label=quorlin.serve=" + model,
                                                "--filter", "label=quorlin.node=" + node})
                    .out);
  }
  // The deadline is checked only between queries, and one query may take up to 30 s, so the wait
  // can outlast d.
  bool waitGone(const std::string& model, Duration d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until) {
      if (running(model).empty()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

}  // namespace

TEST(ModelServers, WarmJobsIdleReapNeverMidJob) {
  // With an idle unit of 3 s and a look every 300 ms, the 7 s job below spans about 23 looks of
  // the reaper, each of which has to spare the busy server.
  ServeRig rig(ServersOptions{.reapEvery = Duration(300), .idleUnit = Duration(3000), .stageEvery = Duration(500)});
  std::vector<json> stages;
  std::mutex mu;
  ProgressFn pf = [&](const json& p) {
    // Progress may be reported from another thread while the test reads the list, so both sides
    // take the lock.
    std::lock_guard lk(mu);
    stages.push_back(p);
    return 200;
  };
  TaskSpec t = rig.task("ok");
  auto r1 = rig.s->Call(Ctx(), "task:srv", t, R"({"q":1})", pf);
  ASSERT_TRUE(r1.ok()) << r1.error().msg;
  EXPECT_EQ((*r1)["got"], json({{"q", 1}}));
  // The server counts its own jobs in "n", so a restarted server would begin at 1 again; this is
  // how the test tells a warm server from a new one.
  EXPECT_EQ((*r1)["n"], 1);
  // At once: the runtime's list, slow on a busy machine, could outlast the idle time between.
  auto r2 = rig.s->Call(Ctx(), "task:srv", t, R"({"q":2})", pf);
  ASSERT_TRUE(r2.ok()) << r2.error().msg;
  EXPECT_EQ((*r2)["n"], 2);  // the same warm server: its count goes on
  {
    std::lock_guard lk(mu);
    EXPECT_NE(std::find(stages.begin(), stages.end(), json({{"stage", "running"}})), stages.end());
  }

  // A job twice as long as the idle time keeps its server.
  auto r3 = rig.s->Call(Ctx(), "task:srv", t, R"({"sleepMs":7000})", pf);
  ASSERT_TRUE(r3.ok()) << r3.error().msg;
  EXPECT_EQ((*r3)["n"], 3);
  EXPECT_EQ(rig.s->Names(), std::vector<std::string>{serveName("task:srv", 1, rig.node)});
  // Idle afterwards: reaped.
  EXPECT_TRUE(rig.waitGone("task:srv", Duration(60000)));
  EXPECT_TRUE(rig.s->Names().empty());

  // A new task version drops the old server; Keep and StopAll remove what is no longer wanted.
  ASSERT_TRUE(rig.s->Call(Ctx(), "task:srv", t, "{}", pf).ok());
  ASSERT_TRUE(rig.s->Call(Ctx(), "task:srv", rig.task("ok", 2), "{}", pf).ok());
  EXPECT_EQ(rig.s->Names(), std::vector<std::string>{serveName("task:srv", 2, rig.node)});
  // The plan now wants version 3 while version 2 is up. Keep drops version 2 and starts nothing in
  // its place, so the list of names is empty until a job arrives.
  PlanItem keep;
  keep.model = "task:srv";
  keep.task = rig.task("ok", 3);
  rig.s->Keep({keep});
  EXPECT_TRUE(rig.s->Names().empty());
  // The name is gone as soon as Keep returns, but the container may take longer, hence the wait.
  EXPECT_TRUE(rig.waitGone("task:srv", Duration(60000)));
  // Version 1 is served again after version 2: what counts is the version the job asks for, not
  // the highest one seen.
  ASSERT_TRUE(rig.s->Call(Ctx(), "task:srv", t, "{}", pf).ok());
  rig.s->StopAll();
  EXPECT_TRUE(rig.s->Names().empty());
  // No wait here, unlike after Keep: StopAll must not return while a container still runs.
  EXPECT_TRUE(rig.running("task:srv").empty());
}

TEST(ModelServers, BadServersFailClearlyAndLeaveNothing) {
  ServeRig rig(ServersOptions{.healthEvery = Duration(300), .healthWait = Duration(4000)});
  TaskSpec never = rig.task("never");
  // The job's limit of 1 s is shorter than the 4 s health wait, and the job must still be told
  // about the server's health.
  never.timeoutSec = 1;
  TaskSpec unpinned = rig.task("ok");
  // The repository is on the allowed list, so it is the missing digest alone that gets this image
  // refused.
  unpinned.digest.clear();
  struct Case {
    std::string model;
    TaskSpec task;
    std::string prefix;
  } cases[] = {
      {"task:exit", rig.task("exit"), "model server exited: "},
      {"task:never", never, "model server did not become healthy in time"},
      {"task:garbage", rig.task("garbage"), "container answered non-JSON: <html>not json</html>"},
      {"task:unpinned", unpinned, "image " + unpinned.image + " is not from an allowed registry"},
  };
  for (auto& c : cases) {
    auto r = rig.s->Call(Ctx(), c.model, c.task, "{}", {});
    ASSERT_FALSE(r.ok()) << c.model;
    EXPECT_TRUE(startsWith(r.error().msg, c.prefix)) << r.error().msg;
    // The prefix covers only the fixed words; the server's own output follows it and may hold more
    // than this one phrase.
    if (c.model == "task:exit") {
      EXPECT_NE(r.error().msg.find("cannot load the model"), std::string::npos) << r.error().msg;
    }
    // The garbage server started and became healthy, and only its answer was bad, so it may stay
    // up until StopAll. The other three never became usable and must leave nothing running.
    if (c.model != "task:garbage") {
      std::string left = rig.running(c.model);
      EXPECT_TRUE(left.empty()) << c.model << " left " << left << " running";
    }
  }
  rig.s->StopAll();
  EXPECT_TRUE(rig.running("task:garbage").empty());

  // A job that gives up waiting does not stop the start; the next job finds the server.
  Ctx gone;
  // The context is cancelled before the call, so the job fails at once, however far the start has
  // come.
  gone.cancel();
  EXPECT_FALSE(rig.s->Call(gone, "task:late", rig.task("ok"), "{}", {}).ok());
  auto r = rig.s->Call(Ctx(), "task:late", rig.task("ok"), "{}", {});
  EXPECT_TRUE(r.ok()) << r.error().msg;
}

// Through the real binary: the plan names a model-server task; its first job starts the
// server, the second is answered by the same warm one, a third that runs well past the idle
// time keeps it, and once idle it is reaped.
TEST(ModelServerProcess, WarmJobsThenReapedWhenIdle) {
  test::RuntimeLock lock;
  auto img = test::testImage("serve_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  auto proxy = test::testImage("egress_proxy");
  ASSERT_TRUE(proxy.ok()) << proxy.error().msg;
  test::useProjectContainerConf();
  TempDir dir;
  std::string node = "n-sp" + std::to_string(::getpid());
  FakeService svc;
  json task = {{"kind", "serve"}, {"runtime", "container"}, {"accel", "cpu"}, {"image", img->repo + ":1"},
               {"digest", img->digest}, {"port", 8080}, {"health", "/health"}, {"path", "/run"},
               {"cpus", 1}, {"memMB", 128}, {"timeoutSec", 120}, {"idleMin", 1}, {"version", 1}};
  // Each heartbeat gets the same plan, so the server is wanted throughout and only idleness can
  // end it.
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({{{"model", "task:srv"}, {"role", "whole"}, {"task", task}}})}});
  std::mutex mu;
  std::vector<json> jobs = {{{"id", "sj-1"}, {"type", "task"}, {"model", "task:srv"}, {"input", {{"q", 1}}}},
                            {{"id", "sj-2"}, {"type", "task"}, {"model", "task:srv"}, {"input", {{"q", 2}}}},
                            {{"id", "sj-3"}, {"type", "task"}, {"model", "task:srv"}, {"input", {{"sleepMs", 8000}}}}};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    std::lock_guard lk(mu);
    // Only a poll that asks for exactly the "task" type takes a job, so polls for other types
    // can't use up the queue.
    if (r.jsonBody()["types"] == json::array({"task"}) && !jobs.empty()) {
      json j = jobs.front();
      jobs.erase(jobs.begin());
      return FakeReply::json(j);
    }
    FakeReply none;
    none.status = 204;
    // The delayed empty answer keeps the node from polling in a tight loop.
    none.delay = 200ms;
    return none;
  });
  auto st = Store::open(dir.path);
  ASSERT_TRUE(st.ok());
  (*st)->Update([&](Settings& s) {
    s.session = "session-1";
    s.nodeId = node;
    s.nodeToken = "node-token-1";
    s.enabled = true;
    s.cpu = true;
  });
  // The store is let go before the binary opens the same directory.
  st.value().reset();
  Env e = Env::current();
  e.set("QUORLIN_DATA", dir.path);
  e.set("QUORLIN_UI_PORT", std::to_string(desk::freePort()));
  e.set("QUORLIN_API", svc.url());
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
  e.set("QUORLIN_EGRESS_IMAGE", proxy->ref());
  e.set("QUORLIN_SERVE_MINUTE_SECONDS", "3");  // idle after 3 s, reaped within 1.5 s more
  e.unset("QUORLIN_CONTAINER_CLI");
  e.unset("QUORLIN_NO_CONTAINERS");
  // Declared before the child process and so destroyed after it: the removal comes once the node's
  // handle is gone, also when an ASSERT leaves the test early.
  struct Clean {
    std::string node;
    ~Clean() { runCommand({test::podmanPath(), "rm", "-f", "-a", "--filter", "label=quorlin.node=" + node}, 60s); }
  } clean{node};
  auto c = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = dir.path + "/out.txt"});
  ASSERT_TRUE(c.ok()) << c.error().msg;
  auto log = [&] { return readFile(dir.path + "/quorlin.log").valueOr("") + readFile(dir.path + "/out.txt").valueOr(""); };
  // The second result stands for both: the jobs are handed out in order, and the first result is
  // read without a wait of its own.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/sj-2/result", 1, 200s)) << log();
  json r1 = svc.last("POST /v1/node/jobs/sj-1/result")->jsonBody();
  json r2 = svc.last("POST /v1/node/jobs/sj-2/result")->jsonBody();
  EXPECT_EQ(r1["ok"], true) << r1.dump() << log();
  EXPECT_EQ(r1["output"]["got"], json({{"q", 1}}));
  EXPECT_EQ(r2["output"]["got"], json({{"q", 2}}));
  EXPECT_EQ(r1["output"]["n"], 1);
  EXPECT_EQ(r2["output"]["n"], 2);  // the same warm server answered
  // Every state counts: a server being stopped has left "running" but is not gone, and the
  // node must not be stopped before its removal ends.
  auto servers = [&] {
    RunResult ps = runCommand({test::podmanPath(), "ps", "-a", "-q", "--filter", "label=quorlin.serve=task:srv", "--filter",
                               "label=quorlin.node=" + node},
                              30s);
    return trim(ps.out);
  };
  std::string name = serveName("task:srv", 1, node);
  // The long job ran more than twice the idle time on the same server, which was not reaped
  // under it; the reaper takes it afterwards.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/sj-3/result", 1, 120s)) << log();
  json r3 = svc.last("POST /v1/node/jobs/sj-3/result")->jsonBody();
  EXPECT_EQ(r3["output"]["n"], 3) << r3.dump();
  EXPECT_TRUE(eventually([&] { return log().find("serve: stopping " + name + " (idle)") != std::string::npos; }, 60000ms))
      << log();
  std::string text = readFile(dir.path + "/quorlin.log").valueOr("");
  size_t starts = 0;
  // Stepping one character past each match makes the search move on, or it would find the same
  // line for ever. One start for three jobs confirms what the counts in "n" say.
  for (size_t at = 0; (at = text.find("serve: " + name + " started", at)) != std::string::npos; at++) starts++;
  EXPECT_EQ(starts, 1u) << text;
  EXPECT_TRUE(eventually([&] { return servers().empty(); }, 60000ms)) << servers();
  (*c)->stop();
}
