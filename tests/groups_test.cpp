#include "groups.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "desktop_proc.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "fakes/test_images.h"
#include "isolation.h"
#include "split.h"
#include "testutil.h"

using namespace q;

namespace {

PlanItem groupItem(const std::string& role, double budget = 10) {
  PlanItem it;
  it.model = "task:chat/x.y";
  it.role = role;
  it.budgetGB = budget;
  TaskSpec t;
  t.kind = "group";
  t.runtime = "container";
  t.image = "localhost/x/g:1";
  t.digest = "sha256:" + std::string(64, 'b');
  t.port = 9000;
  t.version = 3;
  it.task = t;
  return it;
}

std::string after(const std::vector<std::string>& a, const std::string& flag, const std::string& prefix) {
  for (size_t i = 0; i + 1 < a.size(); i++)
    if (a[i] == flag && startsWith(a[i + 1], prefix)) return a[i + 1];
  return "";
}

}  // namespace

TEST(Groups, RunKeyAndArguments) {
  EXPECT_EQ(groupRunKey(groupItem("head", 10)), groupRunKey(groupItem("head", 10.04)));
  EXPECT_NE(groupRunKey(groupItem("head", 10)), groupRunKey(groupItem("head", 10.1)));
  EXPECT_NE(groupRunKey(groupItem("head")), groupRunKey(groupItem("part")));

  splitPeers sp{"secret-key", {"n-b", "n-c"}, json::array()};
  auto a = groupRunArgs(groupItem("part", 0), "quorlin-serve-group-x", "n-a", sp);
  EXPECT_EQ(after(a, "-e", "QUORLIN_BUDGET_GB="), "QUORLIN_BUDGET_GB=0.5");
  EXPECT_EQ(after(a, "-e", "QUORLIN_ROLE="), "QUORLIN_ROLE=part");
  EXPECT_EQ(after(a, "-e", "QUORLIN_MODEL="), "QUORLIN_MODEL=chat/x.y");
  EXPECT_EQ(after(a, "-e", "QUORLIN_PEERS="),
            "QUORLIN_PEERS=http://quorlin-egress:47322/relay/n-b,http://quorlin-egress:47322/relay/n-c");
  EXPECT_EQ(after(a, "-e", "QUORLIN_PUBLIC_URL="), "QUORLIN_PUBLIC_URL=http://quorlin-egress:47322/relay/n-a");
  EXPECT_EQ(after(a, "-e", "QUORLIN_PEERS_URL="),
            "QUORLIN_PEERS_URL=http://quorlin-egress:47322/peers?model=task%3Achat%2Fx.y");
  EXPECT_EQ(after(a, "--label", "quorlin.serve="), "quorlin.serve=task:chat/x.y");
  EXPECT_EQ(after(a, "--network", ""), "quorlin-test-net");
  // Secrets travel in the command's environment only.
  for (auto& s : a) EXPECT_EQ(s.find("secret-key"), std::string::npos);
  EXPECT_NE(std::find(a.begin(), a.end(), "QUORLIN_GATEWAY_TOKEN"), a.end());
  EXPECT_NE(std::find(a.begin(), a.end(), "QUORLIN_NETWORK_KEY"), a.end());
  EXPECT_EQ(a.back(), "localhost/x/g@sha256:" + std::string(64, 'b'));
}

TEST(Groups, JobInputRewriting) {
  jobArtifacts f;
  f.in = {{"train.enc", ""}, {"other", ""}};
  f.out = {{"adapter.bin", ""}, {"log.txt", ""}};
  std::string g = "http://quorlin-egress:47322/";
  std::string u = "http://quorlin-egress:47322/jobfiles/j%201/";
  struct Case {
    std::string in;
    json want;
  } cases[] = {
      {R"({"dataset":{"name":"train.enc"},"x":1})",
       {{"dataset", {{"name", "train.enc"}, {"file", "train.enc"}, {"url", u + "train.enc?k=k%2F1"}}},
        {"adapter", {{"url", u + "adapter.bin?k=k%2F1"}}},
        {"x", 1}}},
      {R"({"dataset":{"file":"missing"},"adapter":{"r":8}})",
       {{"dataset", {{"file", "missing"}}}, {"adapter", {{"r", 8}, {"url", u + "adapter.bin?k=k%2F1"}}}}},
  };
  for (auto& c : cases) {
    auto r = groupJobInput(c.in, f, g, "j 1", "k/1");
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_EQ(parseJSON(*r).value(), c.want) << c.in;
  }
  EXPECT_EQ(groupJobInput("[1]", f, g, "j", "k").error().msg, "job input is not a JSON object");
}

TEST(Groups, PostJSONAnswers) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = l->port();
  HttpServer srv(ServerOptions{.handler = [](ServerRequest& rq, ResponseWriter& w) {
    if (rq.path == "/fail") {
      w.writeHeader(500);
      w.write("  broken inside \n");
    } else if (rq.path == "/html") {
      w.writeHeader(200);
      w.write("<html>");
    } else if (rq.path == "/big") {
      w.writeHeader(200);
      w.write("\"" + std::string((16u << 20) + 10, 'x') + "\"");
    } else {
      w.writeHeader(200);
      w.write(rq.readBody(1 << 20).valueOr("bad"));
    }
  }});
  srv.start(std::move(*l));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<json> stages;
  ProgressFn pf = [&](const json& p) {
    stages.push_back(p);
    return 200;
  };
  auto ok = postJSON(Ctx(), base, "/echo", Duration(10000), pf, "");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, json::object());  // an empty body is sent as {}
  EXPECT_EQ(stages.front(), json({{"stage", "running"}}));
  struct Case {
    std::string path, err;
  } cases[] = {
      {"/fail", "container 500: broken inside"},
      {"/html", "container answered non-JSON: <html>"},
      {"/big", "answer is larger than 16 MB"},
  };
  for (auto& c : cases) EXPECT_EQ(postJSON(Ctx(), base, c.path, Duration(10000), {}, "{}").error().msg, c.err);
  auto down = postJSON(Ctx(), "http://127.0.0.1:9", "/x", Duration(10000), {}, "{}");
  EXPECT_TRUE(startsWith(down.error().msg, "container: ")) << down.error().msg;
  srv.shutdown();
}

namespace {

int freePort() { return listenTCP("127.0.0.1:0").value().port(); }

// A node process with sharing and GPU on, on the real runtime.
struct GroupNode {
  TempDir dir;
  std::string id, token;
  int port = freePort();
  std::unique_ptr<Child> child;
  GroupNode(const std::string& id_, const std::string& tok, const std::string& hub, const std::string& api,
            const std::vector<std::pair<std::string, std::string>>& extra)
      : id(id_), token(tok) {
    auto st = Store::open(dir.path);
    (*st)->Update([&](Settings& s) {
      s.session = "sess-" + id;
      s.nodeId = id;
      s.nodeToken = token;
      s.enabled = true;
      s.gpu = true;
      s.cpu = true;
    });
    st->reset();
    Env e = Env::current();
    e.set("QUORLIN_DATA", dir.path);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_API", api);
    e.set("QUORLIN_RELAY", hub);
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
    e.unset("QUORLIN_RELAY_TARGET");
    e.unset("QUORLIN_NO_CONTAINERS");
    e.unset("QUORLIN_CONTAINER_CLI");
    for (auto& [k, v] : extra) e.set(k, v);
    auto c = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = dir.path + "/out.txt"});
    EXPECT_TRUE(c.ok());
    if (c.ok()) child = std::move(*c);
  }
  ~GroupNode() {
    if (child) child->stop();
  }
  std::string log() const { return readFile(dir.path + "/quorlin.log").valueOr("") + readFile(dir.path + "/out.txt").valueOr(""); }
  // This member's hub session is up and its group container answers its health check.
  bool groupReady() const {
    json st = desk::stateOf(port);
    json g = st["split"]["group"];
    return st["status"] == "connected" && g.is_object() && g.value("healthy", false);
  }
};

// The group task of the images built here, and the runtime's settings of the project.
struct GroupImages {
  test::TestImage img, proxy;
  json task() const {
    return {{"kind", "group"}, {"runtime", "container"}, {"accel", "cpu"}, {"image", img.repo + ":1"},
            {"digest", img.digest}, {"port", 8080}, {"health", "/health"}, {"path", "/run"},
            {"network", true}, {"cpus", 1}, {"memMB", 128}, {"timeoutSec", 120}, {"version", 1}};
  }
};
Result<GroupImages> groupImages() {
  auto img = test::testImage("serve_task");
  if (!img.ok()) return img.error();
  auto proxy = test::testImage("egress_proxy");
  if (!proxy.ok()) return proxy.error();
  test::useProjectContainerConf();
  return GroupImages{*img, *proxy};
}

// The service's "no job", held a moment as it holds a poll.
FakeReply noJob() {
  FakeReply none;
  none.status = 204;
  none.delay = 200ms;
  return none;
}

}  // namespace

// Two members on one hub run one group: the head's container answers a job and reaches its
// partner's container through the gateway, the relay and the partner's proxy.
TEST(GroupProcess, TwoMembersHeadAnswersAJob) {
  test::RuntimeLock lock;
  auto images = groupImages();
  ASSERT_TRUE(images.ok()) << images.error().msg;
  std::string sfx = std::to_string(::getpid());
  std::string idA = "n-ga" + sfx, idB = "n-gb" + sfx;
  test::FakeHub hub;
  hub.forwardRelay({{"tok-a", idA}, {"tok-b", idB}});
  FakeService svc;
  json task = images->task();
  svc.on("POST /v1/node/heartbeat", [&](const FakeRequest& r) {
    bool a = r.headers.get("Authorization") == "Bearer tok-a";
    return FakeReply::json({{"plan", json::array({{{"model", "task:grp"}, {"role", a ? "head" : "part"}, {"task", task}}})}});
  });
  svc.on("GET /v1/node/split/peers", [&](const FakeRequest& r) {
    bool a = r.headers.get("Authorization") == "Bearer tok-a";
    return FakeReply::json({{"networkKey", "nk"}, {"peers", json::array({a ? idB : idA})}});
  });
  // The job goes out once the partner's container answers: the head offers jobs as soon as its
  // own is up, and on a busy machine the partner's can come up long after. Meanwhile the head's
  // poll is held as the service holds it, and then answered 503, so that it polls again soon
  // (after a 204 it would wait minutes for a hub push).
  Ctx partnerUp = Ctx::withCancel(Ctx::background());
  std::atomic<bool> given{false};
  svc.on("POST /v1/node/jobs/next", [&, partnerUp](const FakeRequest& r) {
    json b = r.jsonBody();
    if (r.headers.get("Authorization") == "Bearer tok-a" && b["types"] == json::array({"task"}) && !given) {
      if (!partnerUp.waitFor(45s)) return FakeReply::json({{"error", "no job yet"}}, 503);
      if (!given.exchange(true))
        return FakeReply::json(
            {{"id", "gj-1"}, {"type", "task"}, {"model", "task:grp"}, {"input", {{"askPeer", true}}}});
    }
    return noJob();
  });
  std::vector<std::pair<std::string, std::string>> common = {{"QUORLIN_EGRESS_IMAGE", images->proxy.ref()}};
  // A second member on this machine needs a proxy and network of its own, the way a second
  // machine would have them.
  const std::string prefixB = std::string(test::kTestRuntimePrefix) + "-b";
  auto withB = common;
  withB.push_back({"QUORLIN_RUNTIME_PREFIX", prefixB});
  struct Clean {
    std::vector<std::string> ids;
    ~Clean() {
      // The second proxy's published port: noted as the tests' own, so that the lock's last
      // sweep drops a forwarding rule its removal leaves behind.
      lock.sweepPortRules();
      for (auto& id : ids)
        runCommand({test::podmanPath(), "rm", "-f", "-a", "--filter", "label=quorlin.node=" + id}, 60s);
      runCommand({test::podmanPath(), "rm", "-f", prefixB + "-egress"}, 60s);
      runCommand({test::podmanPath(), "network", "rm", "-f", prefixB + "-net"}, 60s);
      runCommand({test::podmanPath(), "volume", "rm", "-f", prefixB + "-cache-grp"}, 60s);
    }
    std::string prefixB;
    test::RuntimeLock& lock;
  } clean{{idA, idB}, prefixB, lock};
  struct Release {
    Ctx c;
    ~Release() { c.cancel(); }  // a held poll ends with the test, also when it fails
  } release{partnerUp};
  GroupNode a(idA, "tok-a", hub.url(), svc.url(), common);
  GroupNode b(idB, "tok-b", hub.url(), svc.url(), withB);

  ASSERT_TRUE(
      eventually([&] { return b.groupReady() && desk::stateOf(a.port)["status"] == "connected"; }, 200s))
      << a.log() << "\n----\n"
      << b.log();
  partnerUp.cancel();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/gj-1/result", 1, 80s)) << a.log() << "\n----\n" << b.log();
  json res = svc.last("POST /v1/node/jobs/gj-1/result")->jsonBody();
  EXPECT_EQ(res["ok"], true) << res.dump() << a.log() << "\n----\n" << b.log();
  EXPECT_EQ(res["output"]["role"], "head") << res.dump();
  EXPECT_EQ(res["output"]["node"], idA);
  EXPECT_EQ(res["output"]["peer"], json({{"status", 200}, {"body", "hello from " + idB}}))
      << res.dump() << a.log() << "\n----\n" << b.log();
}

// The group container's address, looked up right after its start, can be missing on a busy
// machine (the look-up fails or times out): it is asked again, so the health check starts, and
// meanwhile the log says why the group is not ready.
TEST(GroupProcess, AnAddressMissingAtTheStartIsAskedAgain) {
  test::RuntimeLock lock;
  auto images = groupImages();
  ASSERT_TRUE(images.ok()) << images.error().msg;
  std::string id = "n-gc" + std::to_string(::getpid());
  // The runtime's command line, whose first two answers about a group container's address fail.
  TempDir bin;
  std::string cli = joinPath(bin.path, "podman");
  ASSERT_TRUE(writeFile(cli,
                        "#!/bin/sh\ncase \"$*\" in\n  *NetworkSettings.Networks*-serve-group-*)\n"
                        "    for n in 1 2; do\n      if mkdir '" + bin.path + "/failed-'\"$n\" 2>/dev/null; then\n"
                        "        echo 'Error: timed out' >&2; exit 125\n      fi\n    done ;;\nesac\nexec '" +
                            test::podmanPath() + "' \"$@\"\n",
                        0755)
                  .ok());
  test::FakeHub hub;
  FakeService svc;
  json task = images->task();
  svc.on("POST /v1/node/heartbeat", [&](const FakeRequest&) {
    return FakeReply::json({{"plan", json::array({{{"model", "task:grp"}, {"role", "head"}, {"task", task}}})}});
  });
  svc.on("GET /v1/node/split/peers",
         [](const FakeRequest&) { return FakeReply::json({{"networkKey", "nk"}, {"peers", json::array()}}); });
  svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) { return noJob(); });
  struct Clean {
    std::string id;
    ~Clean() { runCommand({test::podmanPath(), "rm", "-f", "-a", "--filter", "label=quorlin.node=" + id}, 60s); }
  } clean{id};
  GroupNode n(id, "tok-c", hub.url(), svc.url(),
              {{"QUORLIN_EGRESS_IMAGE", images->proxy.ref()}, {"QUORLIN_CONTAINER_CLI", cli}});
  ASSERT_TRUE(eventually([&] { return n.groupReady(); }, 150s)) << n.log();
  EXPECT_TRUE(fileExists(bin.path + "/failed-2")) << n.log();
  EXPECT_NE(n.log().find("group task:grp: not ready: health check not made: the container has no address; "
                         "container running"),
            std::string::npos)
      << n.log();
}
