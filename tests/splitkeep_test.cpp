// The keeper of kept slices: which items it keeps, the free-disk rule, what it reports, and a
// kept slice of the binary fetched once and still kept after a restart.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "base/http_client.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "plan.h"
#include "splitkeep.h"
#include "worker.h"
#include "desktop_proc.h"
#include "testutil.h"

namespace q {
namespace {

bool waitUntil(const std::function<bool()>& f, Duration d = scaled(10000ms)) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

PlanItem keepItem(const std::string& model, int a, int b, const std::string& url, int64_t mb) {
  PlanItem it;
  it.model = model;
  it.role = "keep";
  it.engine = "kelpd-img";
  it.blockStart = a;
  it.blockEnd = b;
  it.packURL = url;
  it.packSHA = sha256Hex(url);
  it.packMB = mb;
  return it;
}

TEST(Keeper, KeepItemsAndKeys) {
  PlanItem a = keepItem("m", 0, 12, "u", 1), empty = keepItem("e", 4, 4, "u", 1), other = keepItem("o", 0, 2, "u", 1);
  other.engine = "python";
  PlanItem head = a;
  head.role = "head";
  auto got = KeepItems({head, a, empty, other});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(keepKey(got[0]), "m@0-12");
  a.leadFiles = {ModelFile{"-vae", "v", std::string(64, 'v'), 2}};
  a.teFiles = {ModelFile{"-t5xxl", "t", std::string(64, 't'), 3}};
  auto files = keepFiles(a);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].url, "u");
  EXPECT_EQ(files[2].flag, "-t5xxl");
  a.packSHA = "short";
  EXPECT_TRUE(keepFiles(a).empty());
  EXPECT_EQ(keepBundleVersion("kelpd-img"), "8");
  EXPECT_EQ(keepBundleVersion("kelpd"), "39");
}

// A keeper over a plan and an engine store, on a disk of a chosen size.
struct KeepFixture {
  TempDir dir;
  test::FakeDownloadHost host{true};
  HttpClient client{[this] {
    ClientOptions o;
    o.caFile = host.caFile();
    return o;
  }()};
  std::unique_ptr<Engines> engines;
  std::unique_ptr<Planner> planner;
  std::unique_ptr<Keeper> keeper;
  std::atomic<int64_t> freeGB{100};
  std::string data;

  KeepFixture() {
    data = dir.path + "/data";
    EnginesOptions eo;
    eo.bundleBase = host.base() + "/bundles";
    eo.platform = "linux/amd64";
    eo.download.client = &client;
    eo.download.retryUnit = Duration(1);
    eo.download.attempts = 1;
    engines = std::make_unique<Engines>(data, eo);
    PlannerHooks h;
    planner = std::make_unique<Planner>(h);
    KeeperOptions o;
    o.period = 3600s;  // passes come from kicks only
    o.diskFree = [this](const std::string&) { return freeGB.load(); };
    KeeperHooks kh;
    kh.items = [this] { return planner->Items(); };
    kh.engines = [this] { return engines.get(); };
    kh.dataDir = data;
    keeper = std::make_unique<Keeper>(std::move(kh), o);
  }
  ~KeepFixture() { keeper.reset(); }
  void bundle() {
    ASSERT_TRUE(makeDirs(data + "/engines/kelpd-img-8-bundle/files", 0755).ok());
    ASSERT_TRUE(writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok());
  }
};

TEST(Keeper, FreeDiskRuleAndReport) {
  KeepFixture k;
  k.host.put("/slices/a", "slice a");
  PlanItem a = keepItem("m", 0, 12, k.host.url("/slices/a"), 3000);
  a.packSHA = sha256Hex("slice a");
  // 12 GB free and 3000 MB missing leaves 10: allowed; 3072 MB leaves 9: refused.
  k.freeGB = 12;
  PlanItem big = a;
  big.packMB = 3072;
  EXPECT_EQ(k.keeper->fetch(Ctx(), big).error().msg, "not enough free disk for 3072 MB");
  // The bundle is installed first: with none on the host that is the error.
  auto st = k.keeper->fetch(Ctx(), a);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(startsWith(st.error().msg, "engine: ")) << st.error().msg;
  k.bundle();
  st = k.keeper->fetch(Ctx(), a);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  // Ready files are never refused for disk space.
  k.freeGB = 0;
  EXPECT_TRUE(k.keeper->fetch(Ctx(), a).ok());

  PlanItem noSlice = keepItem("n", 0, 4, "", 1);
  PlanItem missing = keepItem("x", 2, 6, k.host.url("/slices/none"), 1);
  k.freeGB = 100;
  k.planner->set({a, noSlice, missing});
  k.keeper->sync(Ctx());
  json r = k.keeper->Report();
  EXPECT_EQ(r["kept"], json({"m@0-12"}));
  EXPECT_EQ(r["errors"]["n@0-4"], "the plan names no slice of n");
  EXPECT_TRUE(r["errors"].contains("x@2-6"));
  EXPECT_FALSE(r["errors"].contains("m@0-12"));
  // Without the bundle's files folder nothing counts as kept.
  ASSERT_TRUE(removeAll(k.data + "/engines/kelpd-img-8-bundle/files").ok());
  EXPECT_EQ(k.keeper->Report()["kept"], json::array());
}

TEST(Keeper, LongErrorsAreCutAndMasked) {
  KeepFixture k;
  PlanItem a = keepItem("m", 0, 2, "", 1);
  a.model = "/home/zed/" + std::string(190, 'q');  // the error text names the model
  k.planner->set({a});
  k.keeper->Kick();
  ASSERT_TRUE(waitUntil([&] { return k.keeper->Report().contains("errors"); }));
  std::string e = k.keeper->Report()["errors"].begin()->get<std::string>();
  EXPECT_EQ(e, "…/home/…/" + std::string(190, 'q'));
}

// ---- through the App ------------------------------------------------------------------

// The node's own components against the service and a download host: a keep item's slice is
// downloaded once, reported as kept, and still kept by the next start without a download.
TEST(KeepRoad, AKeptSliceIsFetchedOnceAndSurvivesARestart) {
  TempDir dir;
  std::string data = dir.path + "/data";
  FakeService svc;
  test::FakeDownloadHost host(true);
  ScopedEnv api("QUORLIN_API", svc.url());
  host.put("/slices/keep.gguf", "kept slice bytes");
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = s.gpu = s.cpu = s.split = true;
  }));
  // The image engine's bundle is on disk already; the slice is not.
  ASSERT_TRUE(makeDirs(data + "/engines/kelpd-img-8-bundle/files", 0755).ok());
  ASSERT_TRUE(writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok());
  json item = {{"model", "flux-dev"}, {"role", "keep"}, {"engine", "kelpd-img"}, {"blockStart", 8},
               {"blockEnd", 16}, {"blocks", 19}, {"packURL", host.url("/slices/keep.gguf")},
               {"packSHA", sha256Hex("kept slice bytes")}, {"packMB", 1}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) {
    return FakeReply::noJob(300ms);
  });
  auto keptReported = [&] {
    for (auto& b : svc.requests("POST /v1/node/heartbeat")) {
      json k = b.jsonBody()["split"]["kept"];
      if (k.is_array() && k.size() == 1 && k[0] == "flux-dev@8-16") return true;
    }
    return false;
  };
  ClientOptions co;
  co.caFile = host.caFile();
  HttpClient client(co);
  for (int run = 0; run < 2; run++) {
    svc.clearLog();
    auto st = Store::open(data);
    ASSERT_TRUE(st.ok());
    std::unique_ptr<Engines> built;  // outlives the App: the built components point at it
    {
      App app(std::move(st.value()), fmt::format("127.0.0.1:{}", freePort().valueOr(47995)), AppOptions{true, true});
      app.build();
      EnginesOptions eo;
      eo.platform = "linux/amd64";
      eo.bundleBase = host.base() + "/bundles";
      eo.download.client = &client;
      eo.download.retryUnit = Duration(1);
      built = std::move(app.engines);
      app.engines = std::make_unique<Engines>(data, eo);
      app.planner->Reload();
      bool seen = false;
      for (int i = 0; i < 100 && !seen; i++) {
        app.planner->Kick();  // a fresh beat carries the report
        seen = waitUntil(keptReported, 300ms);
      }
      app.planner->Stop();
      ASSERT_TRUE(seen) << "run " << run;
    }
    size_t gets = 0;
    for (auto& r : host.requests()) gets += r.path == "/slices/keep.gguf";
    EXPECT_EQ(gets, 1u) << "run " << run;
  }
  EXPECT_TRUE(Engines(data).fileReady(ModelFile{"", item["packURL"], item["packSHA"], 1}));
}

// ---- through the binary ------------------------------------------------------------------

// The node as a member runs it, trusting the download host's CA the way a member's computer
// trusts any: the CA is the system's bundle, in a mount namespace of the node's own. The kept
// slice is downloaded once, reported as kept, and kept by the next start without a download.
TEST(KeepProcess, AKeptSliceIsFetchedOnceAndSurvivesARestart) {
  const std::string systemCA = "/etc/ssl/certs/ca-certificates.crt";
  test::FakeDownloadHost host(true);
  RunResult probe = runCommand({"unshare", "-m", "--propagation", "private", "mount", "--bind", host.caFile(), systemCA}, 30s);
  if (probe.exitCode != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err << probe.startError;
  TempDir dir;
  std::string data = dir.path + "/data";
  FakeService svc;
  host.put("/slices/keep.gguf", "kept slice bytes");
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = s.gpu = s.cpu = s.split = true;
  }));
  ASSERT_TRUE(makeDirs(data + "/engines/kelpd-img-8-bundle/files", 0755).ok());
  ASSERT_TRUE(writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok());
  json item = {{"model", "flux-dev"}, {"role", "keep"}, {"engine", "kelpd-img"}, {"blockStart", 8},
               {"blockEnd", 16}, {"blocks", 19}, {"packURL", host.url("/slices/keep.gguf")},
               {"packSHA", sha256Hex("kept slice bytes")}, {"packMB", 1}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  FakeReply none;
  none.status = 204;
  none.delay = 300ms;
  svc.on("POST /v1/node/jobs/next", none);
  test::FakeHub hub;
  auto keptReported = [&] {
    for (auto& b : svc.requests("POST /v1/node/heartbeat")) {
      json k = b.jsonBody()["split"]["kept"];
      if (k.is_array() && k.size() == 1 && k[0] == "flux-dev@8-16") return true;
    }
    return false;
  };
  for (int run = 0; run < 2; run++) {
    svc.clearLog();
    Env env = Env::current();
    env.set("QUORLIN_DATA", data);
    env.set("QUORLIN_API", svc.url());
    env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47996)));
    env.set("QUORLIN_RELAY", hub.url());
    env.set("QUORLIN_NO_UPDATE", "1");
    env.set("QUORLIN_NO_CONTAINERS", "1");
    env.unset("QUORLIN_UPDATED");
    auto child = Child::start(ChildOptions{
        .argv = {"unshare", "-m", "--propagation", "private", "sh", "-c",
                 "mount --bind \"$0\" " + systemCA + " && exec \"$1\" --headless", host.caFile(), QUORLIN_BIN},
        .env = env,
        .logPath = dir.path + "/node.out"});
    ASSERT_TRUE(child.ok()) << child.error().msg;
    bool seen = false;
    for (int i = 0; i < 90 && !seen; i++) {
      if (hub.connected()) hub.sendJSON({{"t", "push"}, {"kind", "replan"}});  // a fresh beat carries the report
      seen = waitUntil(keptReported, 1000ms);
    }
    EXPECT_TRUE(seen)
        << "run " << run << ": " << readFile(data + "/quorlin.log").valueOr("") << readFile(dir.path + "/node.out").valueOr("");
    (*child)->stop(5000ms);
    size_t gets = 0;
    for (auto& r : host.requests()) gets += r.path == "/slices/keep.gguf";
    EXPECT_EQ(gets, 1u) << "run " << run;
  }
  EXPECT_EQ(readFile(Engines(data).filePath(ModelFile{"", item["packURL"], item["packSHA"], 1})).valueOr(""),
            "kept slice bytes");
}

}  // namespace
}  // namespace q
