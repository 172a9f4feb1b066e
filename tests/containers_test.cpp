#include "containers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/util.h"
#include "log_lines.h"
#include "fakes/fake_service.h"
#include "fakes/test_images.h"
#include "isolation.h"
#include "testutil.h"

using namespace q;
using namespace std::chrono_literals;

namespace {

TaskSpec spec(const std::string& image, const std::string& digest = {}) {
  TaskSpec t;
  t.runtime = "container";
  t.kind = "job";
  t.image = image;
  t.digest = digest;
  return t;
}

const std::string kD = "sha256:" + std::string(64, 'd');

// A container command line of our own that answers like one whose daemon is down, or with
// garbage, or not at all.
std::string fakeCLI(const std::string& dir, const std::string& name, const std::string& body) {
  std::string p = joinPath(dir, name);
  (void)writeFile(p, "#!/bin/sh\n" + body + "\n", 0755);
  return p;
}

}  // namespace

TEST(ImagePolicy, Normalise) {
  std::pair<const char*, const char*> cases[] = {
      {"busybox", "docker.io/library/busybox:latest"},
      {" team/app:2 ", "docker.io/team/app:2"},
      {"localhost/app", "localhost/app:latest"},
      {"localhost:5000/app", "localhost:5000/app:latest"},
      {"my.registry:5000/app", "my.registry:5000/app:latest"},
      {"team/app@sha256:abc", "docker.io/team/app@sha256:abc"},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(normalizeImage(in), want) << in;
  EXPECT_EQ(runRef(spec("docker.io/team/app:2", kD)), "docker.io/team/app@" + kD);
  EXPECT_EQ(runRef(spec("host:5000/app", kD)), "host:5000/app@" + kD);
  EXPECT_EQ(runRef(spec("team/app:2")), "docker.io/team/app:2");
}

TEST(ImagePolicy, PrefixesAndPins) {
  {
    ScopedEnv p("QUORLIN_IMAGE_PREFIXES", std::nullopt);
    ScopedEnv u("QUORLIN_ALLOW_UNPINNED", std::nullopt);
    EXPECT_TRUE(imageAllowed(defaultImagePrefixes[0] + "app:1"));
    EXPECT_FALSE(imageAllowed("busybox"));
    EXPECT_FALSE(imageAllowed("evil.example/" + defaultImagePrefixes[0]));
    EXPECT_TRUE(specAllowed(spec(defaultImagePrefixes[1] + "x/y", kD)));
    EXPECT_FALSE(specAllowed(spec(defaultImagePrefixes[1] + "x/y")));
  }
  ScopedEnv p("QUORLIN_IMAGE_PREFIXES", " localhost/ ,,");
  EXPECT_TRUE(imageAllowed("localhost/app"));
  EXPECT_FALSE(imageAllowed(defaultImagePrefixes[0] + "app:1"));
  for (auto [v, ok] : {std::pair{"1", true}, {"true", false}, {"yes", false}}) {
    ScopedEnv u("QUORLIN_ALLOW_UNPINNED", std::string(v));
    EXPECT_EQ(specAllowed(spec("localhost/app")), ok) << v;
  }
}

TEST(ImagePolicy, SmallPieces) {
  EXPECT_EQ(cacheVolume("task:org/m.v1:2"), "quorlin-test-cache-org-m-v1-2");
  std::string key = "0123456789abcdef";
  std::string in = json({{"key", key}}).dump();
  EXPECT_EQ(redactSecrets("a " + key + " b " + key, in), "a [key removed] b [key removed]");
  EXPECT_EQ(redactSecrets("a 0123456789abcde", json({{"key", "0123456789abcde"}}).dump()), "a 0123456789abcde");
  limitedBuf b(4);
  EXPECT_EQ(b.Write("abcdef"), 6u);
  b.Write("gh");
  EXPECT_EQ(b.String(), "efgh");

  TaskSpec t = spec("x/app", kD);
  t.cpus = 0;
  t.memMB = 0;
  auto a = jobCreateArgs("quorlin-job-j1", "j1", "n1", "task:m", t, 8);
  auto at = [&](const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? std::string() : *(it + 1);
  };
  EXPECT_EQ(at("--cpus"), "0.10");
  EXPECT_EQ(at("--memory"), "64m");
  EXPECT_EQ(at("--memory-swap"), "64m");
  EXPECT_EQ(at("--network"), "none");
  EXPECT_EQ(at("--pids-limit"), "1024");
  EXPECT_EQ(a.back(), "docker.io/x/app@" + kD);
  for (auto& s : a) EXPECT_EQ(s.find("PROXY"), std::string::npos);
  t.cpus = 64;
  t.network = true;
  a = jobCreateArgs("quorlin-job-j1", "j1", "n1", "task:m", t, 8);
  EXPECT_EQ(at("--cpus"), "8.00");
  EXPECT_EQ(at("--network"), "quorlin-test-net");
  EXPECT_EQ(at("-v"), "quorlin-test-cache-m:/cache");
}

// Task values travel in the runtime's environment, by name, only under a plain name that
// nothing on the runtime's side reads; every other name keeps its value in the argument.
TEST(ImagePolicy, TaskEnvNames) {
  const std::string longName(128, 'A');
  std::vector<std::string> byName = {"API_KEY", "HF_TOKEN", "x", "Model_Name2", "TZDIR_X", "GCONV", longName};
  std::vector<std::string> byValue = {
      // glibc's unsafe variables for privileged programs, whatever their case
      "GCONV_PATH", "GETCONF_DIR", "GLIBC_TUNABLES", "HOSTALIASES", "LD_AUDIT", "LD_DEBUG", "LD_DEBUG_OUTPUT",
      "LD_DYNAMIC_WEAK", "LD_HWCAP_MASK", "LD_LIBRARY_PATH", "LD_ORIGIN_PATH", "LD_PRELOAD", "LD_PROFILE",
      "LD_SHOW_AUXV", "LD_USE_LOAD_BIAS", "LD_PREFER_MAP_32BIT_EXEC", "LOCALDOMAIN", "LOCPATH",
      "MALLOC_TRACE", "NIS_PATH", "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR",
      "gconv_path", "Res_Options",
      // the runtime's own switches and prefixes, the loader's and the program's own
      "_CONTAINERS_USERNS_CONFIGURED", "_CONTAINERS_ROOTLESS_UID", "_x1", "_", "CONTAINERS_CONF",
      "PODMAN_USERNS", "DOCKER_HOST", "LD_ANYTHING", "LC_ALL", "XDG_RUNTIME_DIR", "QUORLIN_JOB_ID", "PATH",
      "path", "GODEBUG", "HTTPS_PROXY",
      // no plain name
      "", "1A", "A-B", "A=B", "A B", "A\xc3\x89", longName + "A"};
  struct Case {
    std::string name;
    bool byName;
  };
  std::vector<Case> cases;
  for (auto& n : byName) cases.push_back({n, true});
  for (auto& n : byValue) cases.push_back({n, false});
  for (auto& c : cases) {
    TaskSpec e = spec("x/app", kD);
    e.env = {{c.name, "s3cret value"}};
    auto a = jobCreateArgs("quorlin-job-j1", "j1", "n1", "task:m", e, 8);
    std::vector<std::string> given;
    for (size_t i = 0; i + 1 < a.size(); i++)
      if (a[i] == "-e") given.push_back(a[i + 1]);
    std::string want = c.byName ? c.name : c.name + "=s3cret value";
    EXPECT_NE(std::find(given.begin(), given.end(), want), given.end()) << c.name;
    auto values = taskEnvValues(e);
    EXPECT_EQ(values.size(), c.byName ? 1u : 0u) << c.name;
    if (c.byName) {
      EXPECT_EQ(values[0], std::make_pair(c.name, std::string("s3cret value")));
      for (auto& s : a) EXPECT_EQ(s.find("s3cret"), std::string::npos) << c.name << ": " << s;
    }
  }
}

TEST(ContainerRuntime, CheckVerdicts) {
  TempDir dir;
  Containers c(dir.path, ContainersOptions{.facts = [] { return Resources{}; }});
  {
    ScopedEnv cli("QUORLIN_CONTAINER_CLI", joinPath(dir.path, "missing"));
    EXPECT_FALSE(c.Check().first);
    EXPECT_EQ(jstr(c.Status(), "error"),
              "no container runtime found — install Docker Desktop (Windows/Mac) or Docker/Podman (Linux)");
    EXPECT_EQ(c.run(Ctx(), Duration(1000), {"ps"}).err->msg, "no container runtime");
  }
  {
    c.Reset();
    ScopedEnv cli("QUORLIN_CONTAINER_CLI",
                  fakeCLI(dir.path, "podman-down", "echo 'Cannot connect to Podman socket'; exit 125"));
    EXPECT_FALSE(c.Check().first);
    EXPECT_EQ(jstr(c.Status(), "error"),
              "container runtime not usable: podman-down: Cannot connect to Podman socket\n exit status 125");
  }
  {
    c.Reset();
    EXPECT_TRUE(c.Due());
    ScopedEnv off("QUORLIN_NO_CONTAINERS", "1");
    EXPECT_FALSE(c.Check().first);
    EXPECT_EQ(jstr(c.Status(), "error"), "containers turned off (QUORLIN_NO_CONTAINERS)");
    // A fresh verdict is answered from memory: readers of the state need not start a probe.
    EXPECT_FALSE(c.Due());
  }
  // GPU support: an NVIDIA first GPU, and for podman the CDI device in its answer.
  auto nvidia = [] {
    Resources r;
    GPU g;
    g.vendor = "NVIDIA";
    r.gpus.push_back(g);
    return r;
  };
  struct Case {
    const char* name;
    const char* answer;
    bool gpu;
  } cases[] = {{"docker", "{}", true}, {"podman", "{}", false}, {"podman2", "{\"x\":\"nvidia.com/gpu=all\"}", true}};
  for (auto& k : cases) {
    Containers g(dir.path, ContainersOptions{.facts = nvidia});
    ScopedEnv cli("QUORLIN_CONTAINER_CLI", fakeCLI(dir.path, k.name, std::string("echo '") + k.answer + "'"));
    auto [ok, gpu] = g.Check();
    EXPECT_TRUE(ok) << k.name;
    EXPECT_EQ(gpu, k.gpu) << k.name;
    EXPECT_EQ(g.kind(), startsWith(k.name, "podman") ? "podman" : "docker");
  }
}

// The runtime's verdict is said when it changes, not at every probe.
TEST(ContainerRuntime, TheVerdictIsLoggedWhenItChanges) {
  TempDir dir;
  std::string good = fakeCLI(dir.path, "podman", "echo '{}'");
  std::string down = fakeCLI(dir.path, "podman-down", "echo 'Cannot connect to Podman socket'; exit 125");
  Containers c(dir.path, ContainersOptions{.facts = [] { return Resources{}; }});
  LogLines log;
  auto probe = [&](const std::string& cli) {
    ScopedEnv e("QUORLIN_CONTAINER_CLI", cli);
    c.Reset();
    return c.Check().first;
  };
  const std::string works = "containers: " + good + " works (gpu false, amd gpu false)";
  for (int i = 0; i < 3; i++) EXPECT_TRUE(probe(good));
  EXPECT_EQ(log.count(works), 1) << log.all();
  for (int i = 0; i < 2; i++) EXPECT_FALSE(probe(down));
  EXPECT_EQ(log.count("containers: container runtime not usable: podman-down: Cannot connect"), 1) << log.all();
  EXPECT_TRUE(probe(good));
  EXPECT_EQ(log.count(works), 2) << log.all();
}

// The node's components ask at once when it starts: one probe answers them all.
TEST(ContainerRuntime, ConcurrentChecksProbeOnce) {
  TempDir dir;
  std::string calls = joinPath(dir.path, "calls"), gate = joinPath(dir.path, "gate");
  // The probe holds until the gate opens, so every caller arrives while it runs.
  ScopedEnv cli("QUORLIN_CONTAINER_CLI", fakeCLI(dir.path, "podman",
                                                 "echo . >> '" + calls + "'\nwhile [ ! -e '" + gate +
                                                     "' ]; do sleep 0.01; done\necho '{}'"));
  Containers c(dir.path, ContainersOptions{.facts = [] { return Resources{}; }});
  std::atomic<int> asking{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; i++)
    callers.emplace_back([&] {
      asking++;
      EXPECT_TRUE(c.Check().first);
    });
  ASSERT_TRUE(eventually([&] { return asking == 4 && readFile(calls).valueOr("") != ""; }));
  ASSERT_TRUE(writeFile(gate, "", 0644).ok());
  for (auto& t : callers) t.join();
  EXPECT_EQ(readFile(calls).valueOr(""), ".\n");
}

// Against the real runtime, with an image built here.
TEST(ContainerRuntime, ReadyPullPrune) {
  test::RuntimeLock lock;
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  ScopedEnv cli("QUORLIN_CONTAINER_CLI", std::nullopt);
  ScopedEnv pre("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
  TempDir dir;
  Containers c(dir.path);
  ASSERT_TRUE(c.Check().first) << jstr(c.Status(), "error");
  TaskSpec t = spec(img->repo + ":1", img->digest);
  EXPECT_TRUE(c.Ready(t));
  EXPECT_TRUE(c.Pull(Ctx(), t).ok());  // present: nothing to fetch
  EXPECT_EQ(c.Pull(Ctx(), spec(img->repo + ":1")).error().msg,
            "image " + img->repo + ":1 is not from an allowed registry or not pinned to a digest");
  TaskSpec gone = spec("localhost/quorlin-test/none:1", "sha256:" + std::string(64, '0'));
  EXPECT_FALSE(c.Ready(gone));
  Status st = c.Pull(Ctx(), gone);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(startsWith(st.error().msg, "pull localhost/quorlin-test/none@sha256:000")) << st.error().msg;

  // A record of an image that is gone is dropped when the plan stops naming it; named ones stay.
  (void)writeFile(c.stateFile(),
                  json({{runRef(gone), normalizeImage(gone.image)}, {"localhost/kept@" + kD, "localhost/kept:1"}}).dump(),
                  0600);
  Containers d(dir.path);
  ASSERT_TRUE(d.Check().first);
  d.Prune({"localhost/kept:1"});
  auto rec = parseJSON(readFile(d.stateFile()).valueOr("")).valueOr(json());
  EXPECT_EQ(rec, json({{"localhost/kept@" + kD, "localhost/kept:1"}}));
}

// The tests drop the port-forwarding rules that their own containers left behind, also one
// made and removed between two sweeps and any on a network of theirs, and no one else's:
// another store or user of the machine may run podman beside them.
TEST(ContainerRuntime, TheTestsDropOnlyTheirOwnStalePortRules) {
  const std::string iptables = lookPath("iptables");
  if (::geteuid() != 0 || iptables.empty() || test::podmanPath().empty())
    GTEST_SKIP() << "needs root, iptables and podman";
  test::RuntimeLock lock;
  auto img = test::testImage("serve_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  auto podman = [](std::vector<std::string> a) {
    a.insert(a.begin(), test::podmanPath());
    return runCommand(a, 120s);
  };
  const std::string live = "quorlin-test-port-rules", stopped = "quorlin-test-port-rules-stopped",
                    gone = "quorlin-test-port-rules-gone";
  const std::string foreign = hexEncode(randomBytes(32)), unknown = hexEncode(randomBytes(32));
  const std::string testsNet = std::string(test::kTestRuntimePrefix) + "-net";
  std::string stoppedID, goneID;
  // Rules that forward nothing, under the runtime's comment.
  auto rule = [&](const char* op, int port, const std::string& id, const std::string& net = "podman") {
    return runCommand({iptables, "-t", "nat", op, "NETAVARK-HOSTPORT-DNAT", "-p", "tcp", "-m", "tcp", "--dport",
                       std::to_string(port), "-m", "comment", "--comment", "dnat name: " + net + " id: " + id, "-j",
                       "RETURN"},
                      20s)
        .exitCode;
  };
  auto clean = [&] {
    (void)rule("-D", 9, foreign);
    (void)rule("-D", 11, unknown, testsNet);
    if (!stoppedID.empty()) (void)rule("-D", 13, stoppedID);
    if (!goneID.empty()) (void)rule("-D", 15, goneID);
    (void)podman({"rm", "-f", gone});
    (void)podman({"rm", "-f", live});
    (void)podman({"rm", "-f", stopped});
  };
  Finally<decltype(clean)> cleaned{clean};
  // A published port of the tests' own makes the runtime's chain of those rules.
  RunResult r = podman({"run", "-d", "--name", live, "--network", "bridge", "-p", "127.0.0.1::8080", img->ref()});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::string liveID = trim(r.out);
  r = podman({"create", "--name", stopped, img->ref()});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  stoppedID = trim(r.out);
  // Made and removed before any sweep could see it, the way a node removes its egress proxy.
  r = podman({"create", "--name", gone, img->ref()});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  goneID = trim(r.out);
  ASSERT_EQ(podman({"rm", gone}).exitCode, 0);
  ASSERT_EQ(rule("-A", 9, foreign), 0);
  ASSERT_EQ(rule("-A", 11, unknown, testsNet), 0);
  ASSERT_EQ(rule("-A", 13, stoppedID), 0);
  ASSERT_EQ(rule("-A", 15, goneID), 0);
  lock.sweepPortRules();
  EXPECT_EQ(rule("-C", 9, foreign), 0) << "a rule of a container the tests never had went";
  EXPECT_NE(rule("-C", 11, unknown, testsNet), 0) << "a stale rule on the tests' network stayed";
  EXPECT_NE(rule("-C", 13, stoppedID), 0) << "the rule a stopped test container left stayed";
  EXPECT_NE(rule("-C", 15, goneID), 0) << "the rule of a test container made and removed unseen stayed";
  RunResult rules = runCommand({iptables, "-t", "nat", "-S", "NETAVARK-HOSTPORT-DNAT"}, 20s);
  EXPECT_NE(rules.out.find("podman id: " + liveID), std::string::npos) << "a running test container lost its rule";
}

namespace {

// A driver on the real runtime, allowed to run the images built here.
struct JobRig {
  test::RuntimeLock lock;
  std::optional<ScopedEnv> cli, pre;
  TempDir dir;
  std::unique_ptr<Containers> c;
  test::TestImage img;
  std::mutex mu;
  std::vector<json> progress;

  explicit JobRig(ContainersOptions o = {}) {
    auto i = test::testImage("job_task");
    if (!i.ok()) throw std::runtime_error(i.error().msg);
    img = *i;
    cli.emplace("QUORLIN_CONTAINER_CLI", std::nullopt);
    pre.emplace("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
    c = std::make_unique<Containers>(dir.path, o);
    c->nodeID = [] { return std::string("n-test"); };
    if (!c->Check().first) throw std::runtime_error(jstr(c->Status(), "error"));
  }
  TaskSpec task(const std::string& mode) {
    TaskSpec t = spec(img.repo + ":1", img.digest);
    t.env["TASK_MODE"] = mode;
    t.cpus = 1;
    t.memMB = 128;
    return t;
  }
  ProgressFn pf(std::function<int(const json&)> also = {}) {
    return [this, also](const json& p) {
      {
        std::lock_guard lk(mu);
        progress.push_back(p);
      }
      return also ? also(p) : 200;
    };
  }
  // Formatted, not `"t" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  std::string jobID(const std::string& tag) { return fmt::format("t{}-{}", ::getpid(), tag); }
  // Containers of a job, as the runtime lists them.
  std::string left(const std::string& id) {
    return trim(c->run(Ctx(), Duration(30000), {"ps", "-a", "-q", "--filter", "label=quorlin.job=" + id}).out);
  }
};

}  // namespace

TEST(JobContainers, FilesInAndOutThroughTheContract) {
  JobRig rig;
  FakeService svc;
  std::string in = "input data";
  svc.on("GET /v1/node/jobs/" + rig.jobID("f") + "/files/data.bin", FakeReply{200, in, {}});
  svc.on("PUT /v1/node/jobs/" + rig.jobID("f") + "/files/result.bin", FakeReply{200, "", {}});
  rig.c->files = std::make_unique<JobFiles>([] { return std::string("tok"); }, [&] { return svc.url(); });
  json input = {{"artifacts",
                 {{"in", json::array({{{"name", "data.bin"}, {"sha256", sha256Hex(in)}}})},
                  {"out", json::array({{{"name", "result.bin"}}})}}}};
  std::string id = rig.jobID("f");
  // A task value reaches the container whole from the runtime's environment.
  TaskSpec t = rig.task("echo");
  t.env["TASK_NOTE"] = "a b = 'c' \"d\" $e";
  auto copies = test::runtimeStreamCopies();
  int64_t start = unixNow();
  auto r = rig.c->Run(Ctx(), id, "task:t", t, rig.pf(), input.dump());
  ASSERT_TRUE(r.ok()) << r.error().msg;
  // The job's data reached the container without a copy of it left in the runtime's temporary
  // folder.
  EXPECT_EQ(test::runtimeStreamCopies(), copies) << test::runtimeTempDir();
  // The folder as the task finds it: only the job's files, writable by any user, all with the
  // moment of the copy as their time.
  json entries = (*r)["entries"];
  ASSERT_EQ(entries.size(), 3u) << entries.dump();
  int64_t copied = entries["."].value("mtime", int64_t(0));
  EXPECT_GE(copied, start);
  EXPECT_LE(copied, unixNow());
  for (auto [n, mode] : {std::pair{".", "777"}, {"input.json", "666"}, {"data.bin", "666"}}) {
    EXPECT_EQ(entries[n], json({{"mode", mode}, {"mtime", copied}})) << n;
  }
  EXPECT_EQ((*r)["note"], "a b = 'c' \"d\" $e");
  EXPECT_EQ((*r)["input"], input);
  EXPECT_EQ((*r)["sizes"], json({{"data.bin", in.size()}}));
  EXPECT_EQ((*r)["artifacts"],
            json::array({{{"name", "result.bin"}, {"size", 14}, {"sha256", sha256Hex("out:result.bin")}}}));
  auto put = svc.last("PUT /v1/node/jobs/" + id + "/files/result.bin");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "out:result.bin");
  EXPECT_EQ(rig.left(id), "");
  EXPECT_TRUE(std::filesystem::is_empty(joinPath(rig.dir.path, "jobs")));
  EXPECT_EQ(rig.progress.front(), json({{"stage", "downloading data.bin"}}));

  // An empty input reaches the task as {}; without output files no upload is made.
  r = rig.c->Run(Ctx(), rig.jobID("e"), "task:t", rig.task("echo"), rig.pf(), "");
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ((*r)["input"], json::object());
  EXPECT_FALSE(r->contains("artifacts"));
}

TEST(JobContainers, FailuresAreClearAndLeaveNothing) {
  // Limits far beyond what a loaded machine needs, except where the limit is the point.
  {
    JobRig quick(ContainersOptions{.progressEvery = Duration(500), .minTimeoutSec = 2});
    std::string id = quick.jobID("slp");
    auto r = quick.c->Run(Ctx(), id, "task:t", quick.task("sleep"), quick.pf(), "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "timed out after 2s");
    EXPECT_EQ(quick.left(id), "");
  }
  JobRig rig(ContainersOptions{.progressEvery = Duration(500), .minTimeoutSec = 300});
  std::string key = "0123456789abcdefXYZ";
  struct Case {
    std::string mode, input, err;
  } cases[] = {
      {"fail", json({{"key", key}}).dump(), "task exited: exit status 1 bad key [key removed]"},
      {"echo", json({{"artifacts", {{"in", json::array({{{"name", "../x"}}})}}}}).dump(),
       "job files: \"../x\" is not an allowed file name"},
      {"echo", json({{"artifacts", {{"out", json::array({{{"name", "x.bin"}}})}}}}).dump(),
       "this app can't move job files"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string id = rig.jobID("x" + std::to_string(n++));
    auto r = rig.c->Run(Ctx(), id, "task:t", rig.task(c.mode), rig.pf(), c.input);
    ASSERT_FALSE(r.ok()) << c.mode;
    EXPECT_EQ(r.error().msg, c.err);
    EXPECT_EQ(rig.left(id), "") << c.mode;
  }
  TaskSpec unpinned = rig.task("echo");
  unpinned.digest.clear();
  EXPECT_EQ(rig.c->Run(Ctx(), rig.jobID("u"), "task:t", unpinned, rig.pf(), "{}").error().msg,
            "image " + unpinned.image + " is not from an allowed registry or not pinned to a digest");
  EXPECT_TRUE(std::filesystem::is_empty(joinPath(rig.dir.path, "jobs")));
}

TEST(JobContainers, ProgressFloodAndCancel) {
  JobRig rig(ContainersOptions{.progressEvery = Duration(300), .minTimeoutSec = 60});
  // A flood of output keeps only the newest 1 MiB.
  auto r = rig.c->Run(Ctx(), rig.jobID("fl"), "task:t", rig.task("flood"), rig.pf(), "{}");
  ASSERT_TRUE(r.ok()) << r.error().msg;
  std::string out = jstr(*r, "stdout");
  EXPECT_EQ(out.size(), size_t(1) << 20);
  EXPECT_TRUE(endsWith(out, "end-of-flood"));

  // The task's progress file is passed on; the service's 409 ends the job.
  TaskSpec t = rig.task("progress");
  t.env["SLEEP"] = "30";
  Ctx job;
  std::string id = rig.jobID("pr");
  r = rig.c->Run(job, id, "task:t", t, rig.pf([&](const json& p) {
    if (jstr(p, "stage") == "working") job.cancel();
    return 200;
  }),
                 "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "stopped");
  EXPECT_EQ(rig.progress.back(), json({{"stage", "working"}, {"step", 1}, {"steps", 2}}));
  EXPECT_EQ(rig.left(id), "");
}

// A container with network reaches an outside host (a container on the runtime's bridge)
// only through the egress proxy; the host's loopback is out of its reach.
TEST(Isolation, OutsideOnlyThroughTheProxy) {
  auto proxy = test::testImage("egress_proxy");
  ASSERT_TRUE(proxy.ok()) << proxy.error().msg;
  JobRig rig(ContainersOptions{.minTimeoutSec = 300});
  ScopedEnv egress("QUORLIN_EGRESS_IMAGE", proxy->ref());
  std::string outside = "quorlin-test-outside-" + std::to_string(::getpid());
  (void)rig.c->run(Ctx(), Duration(30000), {"rm", "-f", outside});
  auto up = rig.c->run(Ctx(), Duration(60000),
                       {"run", "-d", "--init", "--name", outside, "--network", "bridge", "-e", "TASK_MODE=serve",
                        rig.img.ref()});
  ASSERT_TRUE(up.ok()) << up.out;
  struct Gone {
    Containers* c;
    std::string n;
    ~Gone() { (void)c->run(Ctx(), Duration(30000), {"rm", "-f", n}); }
  } gone{rig.c.get(), outside};
  std::string ip = trim(rig.c->run(Ctx(), Duration(30000),
                                   {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}", outside})
                            .out);
  ASSERT_FALSE(ip.empty());

  TaskSpec t = rig.task("fetch");
  t.network = true;
  for (auto [url, direct] : {std::pair{"http://" + ip + ":8080/", true}, {std::string("http://127.0.0.1:9/"), false}}) {
    auto r = rig.c->Run(Ctx(), rig.jobID("net"), "", t, rig.pf(), json({{"url", url}}).dump());
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_TRUE(startsWith(jstr(*r, "direct"), "error")) << r->dump();
    if (direct) {
      EXPECT_EQ(jstr(*r, "proxied"), "status 200") << r->dump();
      EXPECT_EQ(jstr(*r, "body"), "outside-ok");
    } else {
      EXPECT_NE(jstr(*r, "proxied"), "status 200") << r->dump();
    }
  }
  EXPECT_EQ(IsolationState(), "ok");
  auto [addr, token] = egressAuth();
  EXPECT_TRUE(startsWith(addr, "127.0.0.1:"));
  EXPECT_EQ(token.size(), 48u);
  ClientRequest rq;
  rq.url = "http://" + addr + "/to/x/1";
  setEgressAuth(rq);
  EXPECT_EQ(rq.headers.get("X-Quorlin-Egress"), token);
  ClientRequest other;
  other.url = "http://127.0.0.2:1/to/x/1";
  setEgressAuth(other);
  EXPECT_FALSE(other.headers.has("X-Quorlin-Egress"));
}
