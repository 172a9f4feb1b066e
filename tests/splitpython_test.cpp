// The Python-worker path of a split stage against a local download host: the private
// Python (a stand-in around the system python3), its wheels from a local package index,
// the chain node and worker code, and the block share pulled and grown by the worker
// stand-in from block files the test makes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>

#include "base/files.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_download_host.h"
#include "fakes/test_archives.h"
#include "split.h"
#include "split_rig.h"
#include "testutil.h"

namespace q {
namespace {

// Runs the split stage's Python install, block pulls, growth and disk eviction against a fake HTTP
// host. Each rig serves an interpreter archive, wheel index pages and worker code, passes their
// addresses and SHA-256 digests to a Split through its options, and replaces the hooks for machine
// facts, plan, self-test and disk space. Environment variables steer the scripts that play pip and
// the worker: STANDIN_RECORD names the JSON-lines file the tests read back, STANDIN_FAIL picks a
// fault. The tests then judge the outcome by marker files, recorded command lines and the host's
// request log.
std::string src(const std::string& rel) { return *readFile(std::string(QUORLIN_SOURCE_DIR) + "/" + rel, 64u << 20); }

// Keeps the lines of one role in file order. Lines that do not parse are skipped, so polling while
// a script is still writing does not fail on half a line, and a missing file gives an empty list
// because the first getline fails.
std::vector<json> records(const std::string& path, const std::string& role) {
  std::vector<json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto j = parseJSON(line);
    if (j.ok() && (*j)["role"] == role) out.push_back(*j);
  }
  return out;
}

// Gives the project name used in index paths: "Some_Pkg.x==1.2" is cut at "==", "_" and "." become
// "-", and lowering gives "some-pkg-x". Without "==" the whole string is taken, since find returns
// npos.
std::string projectOf(const std::string& req) {
  std::string name = req.substr(0, req.find("=="));
  for (auto& c : name)
    if (c == '_' || c == '.') c = '-';
  return lower(name);
}

// A wheel of one module whose __init__ names the requirement.
std::string wheel(const std::string& module, const std::string& req) {
  // Dumping the requirement as JSON quotes and escapes it, which for these plain strings is also a
  // valid Python literal.
  return test::makeZip({test::file(module + "/__init__.py", "installed = " + json(req).dump() + "\n")});
}

// Members are built in the order written here, and the later ones lean on the earlier: record and
// data need dir, and two environment guards need the host's address. Keep dir and host first.
struct PyRig {
  TempDir dir;
  test::FakeDownloadHost host;
  std::string record = dir.path + "/record.jsonl";
  ScopedEnv rec{"STANDIN_RECORD", record};
  // Cleared for the life of the rig, so a fault left in the caller's environment cannot leak in. A
  // test that wants a fault sets its own guard after building the rig.
  ScopedEnv fail{"STANDIN_FAIL", std::nullopt};
  // The constructor's initializer list replaces this default, and the one of pipIndex, with
  // addresses on the fake host.
  ScopedEnv shards{"VL_SHARD_BASE", std::nullopt};
  ScopedEnv pipIndex{"PIP_INDEX_URL", std::nullopt};
  ScopedEnv models{"QUORLIN_SPLIT_MODELS", std::nullopt};
  std::unique_ptr<Store> store;
  std::unique_ptr<Split> split;
  // Guards plan, which a test replaces while Split's threads read it through the items hook.
  std::mutex mu;
  std::vector<PlanItem> plan;
  // Atomic because the hook counts on whichever thread runs the install, while the test thread
  // reads.
  std::atomic<int> selftests{0};
  std::string data = dir.path + "/data";
  std::string S = data + "/split";

  explicit PyRig(std::function<void(SplitOptions&)> tune = {})
      : shards("VL_SHARD_BASE", host.base() + "/shards"), pipIndex("PIP_INDEX_URL", host.base() + "/pypi/simple") {
    auto st = Store::open(data);
    (*st)->Update([](Settings& s) {
      s.session = "sess";
      s.enabled = true;
      s.gpu = true;
      s.nodeId = "node-self";
    });
    store = std::move(st.value());

    // The entry python/bin/python3 carries mode 0755 because the unpacked script is run directly
    // as the interpreter.
    std::string py = test::makeTarGz({test::dir("python/"), test::dir("python/bin/"), test::dir("python/lib/"),
                                      test::file("python/bin/python3", src("standins/python_standin.sh"), 0755),
                                      test::file("python/lib/pip_standin.py", src("standins/pip_standin.py"))});
    host.put("/python/cpython-standin.tar.gz", py);
    std::string torch = wheel("torch", "torch==2.6.0");
    host.put("/torch/whl/cu124/torch/torch-2.6.0-py3-none-any.whl", torch);
    // An index page in the form pip reads: the link is relative to the page, and the sha256
    // fragment lets the downloaded wheel be checked.
    host.put("/torch/whl/cu124/torch/",
             fmt::format("<a href=\"torch-2.6.0-py3-none-any.whl#sha256={}\">torch</a>", sha256Hex(torch)));
    // One wheel and one index page for each pinned package. "diffusers==0.42.1" gives p
    // "diffusers" and v "0.42.1", the +2 stepping over "==", and so the file
    // diffusers-0.42.1-py3-none-any.whl below /pypi/simple/diffusers/.
    for (const auto& req : workerPackages()) {
      std::string p = projectOf(req), v = req.substr(req.find("==") + 2);
      std::string file = fmt::format("{}-{}-py3-none-any.whl", p, v);
      // The module is named by a number because a project name may hold dashes, which a Python
      // module name cannot.
      std::string w = wheel("pkg_" + std::to_string(std::hash<std::string>{}(p) % 100000), req);
      host.put("/pypi/simple/" + p + "/" + file, w);
      host.put("/pypi/simple/" + p + "/", fmt::format("<a href=\"{}#sha256={}\">{}</a>", file, sha256Hex(w), file));
    }
    std::string node = "#!/bin/sh\nexit 0\n";
    host.put("/vidloom-48", node);
    std::string worker = test::makeTarGz({test::dir("worker/"), test::file("worker/vidloom_worker.py",
                                                                            src("standins/vidloom_worker.py"))});
    host.put("/worker.tgz", worker);

    SplitOptions o;
    // The digests here and below are computed from the very bytes put on the host, so changing a
    // served body needs no other edit.
    o.pythonBuilds = {{"linux/amd64", {host.url("/python/cpython-standin.tar.gz"), sha256Hex(py), 1}}};
    o.torchIndex = host.base() + "/torch";
    o.nodeBuilds = {{"linux/amd64", {host.url("/vidloom-48"), sha256Hex(node), 1}}};
    o.workerArchive = {host.url("/worker.tgz"), sha256Hex(worker), 1};
    // One attempt and millisecond waits make a failing download or a growth step show its result
    // quickly instead of sitting through retries.
    o.download.retryUnit = Duration(1);
    o.download.attempts = 1;
    o.growErrorWait = 200ms;
    o.growShortWait = 200ms;
    o.growBusyWait = 100ms;
    o.planCheck = 100ms;
    // Runs after the defaults and before Split is built, so a test can override any option set
    // above.
    if (tune) tune(o);
    split = std::make_unique<Split>(rigHooks(*store), o);
    // Fixed facts send every test machine down the same route: linux/amd64 selects the builds
    // pinned above, and the NVIDIA card leads to the cu124 PyTorch index the tests expect.
    split->hooks.facts = [] {
      backendFacts f;
      f.platform = "linux/amd64";
      f.hasGPU = true;
      f.gpuVendor = "NVIDIA";
      f.gpuName = "NVIDIA GeForce RTX 4090";
      return f;
    };
    split->hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> {
      std::lock_guard lk(mu);
      return {plan, true};
    };
    split->hooks.selftest = [this](const Ctx&) -> q::Status {
      selftests++;
      return {};
    };
    // Ample space by default, so that only the eviction test, which replaces this hook, runs
    // short.
    split->hooks.diskFreeGB = [](const std::string&) -> int64_t { return 500; };
    split->hooks.diskTotalGB = [](const std::string&) -> int64_t { return 1000; };
  }
  // Split goes first and explicitly. Members die in reverse order, so otherwise plan and mu, which
  // the items hook uses, would be gone before Split is destroyed.
  ~PyRig() { split.reset(); }

  void setPlan(std::vector<PlanItem> p) {
    std::lock_guard lk(mu);
    plan = std::move(p);
  }
  // Block files 0..n-1 of a model on the host, with the manifest that pins them.
  void shardFiles(const std::string& model, int n) {
    json pins = json::object();
    for (int i = 0; i < n; i++) {
      std::string body = fmt::format("block {} of {}", i, model);
      host.put(fmt::format("/shards/{}/dit-{}.safetensors", model, i), body);
      // The pin is the digest of the intact body. A test can later serve the same block badly and
      // the manifest still describes the right content.
      pins[std::to_string(i)] = {{"sha256", sha256Hex(body)}};
    }
    host.put("/shards/" + model + "/blocks.json", json({{"stack", "dit"}, {"blocks", pins}}).dump());
  }
  // The range is half open: part(0, 4) means blocks 0, 1, 2 and 3.
  PlanItem part(int a, int b) {
    PlanItem it;
    it.model = "ltx-video-2b";
    it.role = "part";
    it.engine = "vidloom";
    it.blockStart = a;
    it.blockEnd = b;
    it.needGB = 10;
    return it;
  }
  std::string blockPath(int n) { return fmt::format("{}/models/ltx-video-2b/checkpoint/blocks/dit-{}.safetensors", S, n); }
};

TEST(SplitPython, Tables) {
  struct Marker {
    std::string key, name;
  } markers[] = {{"cuda", ".packages-ok"},
                 {"mps", ".packages-ok"},
                 {"cuda-blackwell", ".packages-cuda-blackwell-ok"},
                 {"rocm-linux", ".packages-rocm-ok"},
                 {"onnx-windows", ".packages-onnx-windows-ok"},
                 {"xpu", ".packages-xpu-ok"}};
  // The marker depends on the package set, so cuda and mps share the plain name while the other
  // keys listed have one of their own.
  for (const auto& m : markers) EXPECT_EQ(packageMarker(m.key), m.name) << m.key;

  struct Spec {
    std::string key;
    std::vector<std::string> args;
  } specs[] = {{"cuda", {"torch==2.6.0", "--index-url", "T/whl/cu124"}},
               {"cuda-blackwell", {"torch==2.7.1", "--index-url", "T/whl/cu128"}},
               {"onnx-windows", {"torch==2.6.0", "--index-url", "T/whl/cpu"}},
               {"mps", {"torch==2.6.0", "--index-url", "T/whl/cpu"}},
               {"xpu", {"torch==2.6.0+xpu", "--index-url", "T/whl/xpu"}},
               {"rocm-linux", {"torch==2.6.0+rocm6.2.4", "--index-url", "T/whl/rocm6.2.4"}},
               {"rocm-windows",
                {"R/rocm/windows/rocm-rel-7.2.1/rocm_sdk_core-7.2.1-py3-none-win_amd64.whl",
                 "R/rocm/windows/rocm-rel-7.2.1/rocm_sdk_libraries_custom-7.2.1-py3-none-win_amd64.whl",
                 "R/rocm/windows/rocm-rel-7.2.1/rocm-7.2.1.tar.gz",
                 "R/rocm/windows/rocm-rel-7.2.1/torch-2.9.1%2Brocm7.2.1-cp312-cp312-win_amd64.whl"}},
               {"onnx-linux", {}}};
  // T and R are passed as the base addresses, so the expected strings show where each is inserted.
  // On rocm-windows the packages are named by full address, with the plus of 2.9.1+rocm7.2.1
  // written as %2B; onnx-linux asks for no torch at all.
  for (const auto& s : specs) EXPECT_EQ(torchSpecs(s.key, "T", "R"), s.args) << s.key;
  EXPECT_EQ(onnxPackages("onnx-windows"),
            (std::vector<std::string>{"onnxruntime-directml==1.24.4", "onnx==1.22.0", "onnxscript==0.7.2"}));
  EXPECT_TRUE(onnxPackages("cuda").empty());
  EXPECT_EQ(workerPackages().size(), 14u);
  EXPECT_EQ(workerPackages().front(), "diffusers==0.42.1");
  EXPECT_EQ(workerPackages().back(), "zstandard==0.25.0");
  EXPECT_EQ(installingText("rocm"), "installing: PyTorch for AMD (ROCm) and AI libraries (~5 GB)");
  EXPECT_EQ(installingText("onnx"), "installing: ONNX Runtime (DirectML) and AI libraries (~1 GB)");
  EXPECT_EQ(installingText(""), "installing: ");
}

// A fresh install: interpreter, wheels, node and worker code, the self-test; then a ranged
// share whose first chunk arrives before the install returns and whose rest grows in the
// background until the stage restarts on the whole share.
TEST(SplitPython, FreshInstallThroughTheGrownShare) {
  PyRig r;
  r.shardFiles("ltx-video-2b", 10);
  PlanItem it = r.part(0, 10);
  // The plan has to name the item as well as useItem, because growth goes on only while the plan
  // still holds its range.
  r.setPlan({it});
  r.split->useItem(it);
  Ctx ctx = Ctx::withCancel(Ctx::background());
  ASSERT_TRUE(r.split->hooks.installPython(ctx).ok());
  EXPECT_EQ(r.selftests.load(), 1);
  EXPECT_TRUE(fileExists(r.S + "/python/.ok"));
  EXPECT_TRUE(fileExists(r.S + "/.packages-ok"));
  // The downloaded archive must not stay behind once the interpreter is unpacked.
  EXPECT_FALSE(fileExists(r.S + "/python.tgz"));
  EXPECT_TRUE(fileExists(r.S + "/python/lib/site-packages/torch/__init__.py"));
  EXPECT_TRUE(fileExists(r.S + "/worker/vidloom_worker.py"));

  // pip ran for torch, then for the worker's packages, isolated from the user's Python.
  auto pips = records(r.record, "pip");
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(pips.size(), 2u);
  EXPECT_EQ(pips[0]["argv"], json({"install", "--disable-pip-version-check", "-q", "torch==2.6.0", "--index-url",
                                   r.host.base() + "/torch/whl/cu124"}));
  // Three leading arguments, "install" and two options, plus the 14 packages make 17. No index is
  // given on the command line; it comes from PIP_INDEX_URL.
  EXPECT_EQ(pips[1]["argv"].size(), 3u + workerPackages().size());
  for (const auto& p : pips) {
    // These two flags mean that Python skips the user's site-packages and ignores PYTHON*
    // variables. PIP_INDEX_URL is read by pip itself and still works.
    EXPECT_EQ(p["no_user_site"], 1);
    EXPECT_EQ(p["ignore_environment"], 1);
  }

  // The first chunk was there when the install returned; growth brings the rest.
  ASSERT_TRUE(eventually([&] { return heldCovers(r.split->heldNow("ltx-video-2b"), 0, 10); }));
  // The share text must be empty and growing false before the record is read, or a pull still to
  // come could be missing from the list below.
  ASSERT_TRUE(eventually([&] { return r.split->share.get().empty() && !r.split->growing.load(); }));
  std::vector<std::string> ranges;
  for (const auto& w : records(r.record, "worker"))
    if (w["argv"][0] == "pull") ranges.push_back(w["argv"][2]);
  // Ten blocks go in chunks of four with exclusive ends: 0:4, 4:8, then 8:10 cut short at the end
  // of the range. The order also shows that no chunk was pulled twice.
  EXPECT_EQ(ranges, (std::vector<std::string>{"--blocks=0:4", "--blocks=4:8", "--blocks=8:10"}));
  for (int i = 0; i < 10; i++) EXPECT_TRUE(fileExists(r.blockPath(i))) << i;

  // A second pass finds every step done: no download, no pip, only the self-test again.
  r.host.clearRequests();
  ASSERT_TRUE(r.split->hooks.installPython(ctx).ok());
  EXPECT_EQ(r.selftests.load(), 2);
  // Block files come from the same host, so an empty log also shows that a covered share is not
  // pulled again.
  EXPECT_TRUE(r.host.requests().empty());
  EXPECT_EQ(records(r.record, "pip").size(), 2u);
  ctx.cancel();
}

TEST(SplitPython, BadPipRunsAreClearErrorsAndLeaveNoMarker) {
  struct Case {
    std::string fault, want;
  } cases[] = {{"pip:fail", "pip: exit status 1 …"},
               {"pip:garbage", "pip: exit status 1"},
               {"pip:endless", "pip: output without end"}};
  for (const auto& c : cases) {
    // A new rig for each fault, so no marker or package from one case can satisfy the next.
    PyRig r;
    ScopedEnv f("STANDIN_FAIL", c.fault);
    r.split->useItem(r.part(0, 4));
    auto st = r.split->prepareEngine(Ctx::background());
    ASSERT_FALSE(st.ok()) << c.fault;
    EXPECT_TRUE(startsWith(st.error().msg, c.want)) << st.error().msg;
    // Bounds the error text even when pip prints without end. The size is in bytes, so the
    // ellipsis counts as three.
    EXPECT_LE(st.error().msg.size(), 400u) << c.fault;
    // The interpreter step had finished and keeps its marker. Only the package marker is missing,
    // and the self-test was not reached.
    EXPECT_TRUE(fileExists(r.S + "/python/.ok"));
    EXPECT_FALSE(fileExists(r.S + "/.packages-ok"));
    EXPECT_EQ(r.selftests.load(), 0);
  }
  // Without a pinned digest nothing is fetched at all.
  PyRig r([](SplitOptions& o) { o.pythonBuilds["linux/amd64"].sha256 = ""; });
  auto st = r.split->prepareEngine(Ctx::background());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("download refused"), std::string::npos) << st.error().msg;
  // The empty log proves that the refusal comes before any request, not after a digest comparison.
  EXPECT_TRUE(r.host.requests().empty());
}

// A run cancelled by a reload while it downloads the interpreter, and the next run beside it:
// each downloads into a folder of its own, one after the other, and the cancelled one's
// failure takes nothing from the next.
TEST(SplitPython, ACancelledInterpreterDownloadLeavesTheNextRunItsFile) {
  PyRig r;
  const std::string archive = "/python/cpython-standin.tar.gz";
  // The host stops after 10 bytes, which holds the first run inside its download until it is
  // cancelled.
  r.host.setBehaviour(archive, {.stallAfter = 10});
  auto downloads = [&] {
    size_t n = 0;
    for (const auto& q : r.host.requests()) n += q.path == archive;
    return n;
  };
  // Lists every partly fetched archive below the data folder, at any depth. The error_code form
  // gives an empty walk instead of throwing while the folder does not exist yet.
  auto downloading = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(r.S, ec))
      if (e.path().filename() == "python.tgz") out.push_back(e.path().string());
    return out;
  };
  Ctx first = Ctx::withCancel(Ctx::background());
  q::Status firstSt, nextSt;
  std::thread a([&] { firstSt = r.split->prepareEngine(first); });
  // Waits for both the request and the file on disk, so the cancel below lands in the middle of a
  // download and not before it.
  ASSERT_TRUE(eventually([&] { return downloads() == 1 && !downloading().empty(); }));
  EXPECT_NE(downloading()[0], r.S + "/python.tgz");
  // Lifted before the second run starts, so only the first run's request stalls.
  r.host.setBehaviour(archive, {});
  // Started before the cancel, so the two runs overlap while the first one cleans up.
  std::thread b([&] { nextSt = r.split->prepareEngine(Ctx::background()); });
  first.cancel();
  a.join();
  b.join();
  // The statuses are written by the threads and may be read only after both joins.
  EXPECT_FALSE(firstSt.ok());
  ASSERT_TRUE(nextSt.ok()) << nextSt.error().msg;
  // One stalled request and one complete one: the cancelled run did not ask again, and the next
  // did not reuse its partial file.
  EXPECT_EQ(downloads(), 2u);
  EXPECT_EQ(r.selftests.load(), 1);
  EXPECT_TRUE(fileExists(r.S + "/python/.ok"));
  EXPECT_TRUE(fileExists(r.S + "/python/bin/python3"));
  EXPECT_TRUE(downloading().empty());
  // Neither the failed nor the successful run may leave its private .install- folder behind.
  for (auto& e : std::filesystem::directory_iterator(r.S))
    EXPECT_FALSE(startsWith(e.path().filename().string(), ".install-")) << e.path();
}

// Worker pulls that fail, never end, print nonsense or bring a block that does not prove:
// a clear error, and the share marker never counts a block that was not proved.
TEST(SplitPython, BadPullsNeverCountUnprovedBlocks) {
  struct Case {
    std::string fault;
    test::HostBehaviour bad;  // of block 2
    std::string want;
  } cases[] = {{"worker:pullfail", {}, "model download: exit status 1 …"},
               {"worker:endless", {}, "model download: output without end"},
               {"", {.wrongBytes = true}, "model download: exit status 1"},
               {"", {.dropAfter = 3}, "model download: exit status 1"},
               {"worker:garbage", {}, ""}};
  for (const auto& c : cases) {
    PyRig r;
    // An empty fault has to become an unset variable, not one set to an empty string.
    ScopedEnv f("STANDIN_FAIL", c.fault.empty() ? std::nullopt : std::optional<std::string>(c.fault));
    // Asked afterwards, the worker knows it holds nothing.
    ScopedEnv have("STANDIN_HELD", "none=");
    r.shardFiles("ltx-video-2b", 4);
    // Put after shardFiles, so the manifest still pins the digest of this same text and only the
    // delivery of block 2 goes wrong.
    r.host.put("/shards/ltx-video-2b/dit-2.safetensors", "block 2 of ltx-video-2b", c.bad);
    ASSERT_TRUE(r.split->prepareEngine(Ctx::background()).ok());
    PlanItem it = r.part(0, 4);
    r.split->useItem(it);
    auto res = r.split->pull(Ctx::background(), false, 0, 4, {}, it);
    // An empty want marks the garbage case, where the pull itself succeeds. The two checks after
    // the branch show that such a success still adds no block.
    if (c.want.empty()) {
      ASSERT_TRUE(res.ok()) << c.fault;
    } else {
      ASSERT_FALSE(res.ok()) << c.fault;
      EXPECT_TRUE(startsWith(res.error().msg, c.want)) << res.error().msg;
      EXPECT_LE(res.error().msg.size(), 400u);
    }
    // The range 2 to 3 is block 2 alone, the end being exclusive.
    EXPECT_FALSE(heldCovers(r.split->heldNow("ltx-video-2b"), 2, 3)) << c.fault;
    EXPECT_FALSE(fileExists(r.blockPath(2))) << c.fault;
  }
}

TEST(SplitPython, LeadPartsAndGrowthThatStopsWhenThePlanMoves) {
  PyRig r;
  r.shardFiles("ltx-video-2b", 8);
  ASSERT_TRUE(r.split->prepareEngine(Ctx::background()).ok());
  // A lead whose parts pull lists two of the three parts fails plainly.
  PlanItem lead = r.part(0, 4);
  lead.role = "head";
  lead.parts = true;
  {
    // The inner scope ends the fault before the same lead is installed again below.
    ScopedEnv f("STANDIN_FAIL", "worker:parts");
    auto st = r.split->installLeadShare(Ctx::background(), lead);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().msg, "model download (rest,text,vae): the parts did not arrive");
    EXPECT_FALSE(r.split->hasParts("ltx-video-2b"));
  }
  // The same lead on the same rig now succeeds, so a failed parts pull leaves nothing behind that
  // stops a retry.
  ASSERT_TRUE(r.split->installLeadShare(Ctx::background(), lead).ok());
  EXPECT_TRUE(r.split->hasParts("ltx-video-2b"));
  EXPECT_TRUE(heldCovers(r.split->heldNow("ltx-video-2b"), 0, 4));

  // Growth of 4..8 with every chunk slow; the plan moves away during the first one.
  PlanItem it = r.part(4, 8);
  r.setPlan({it});
  ScopedEnv f("STANDIN_FAIL", "worker:slow=2000");
  std::atomic<bool> done{false};
  std::thread t([&] {
    r.split->grow(Ctx::background(), true, it);
    done = true;
  });
  // The share text shows that growth is under way. If the plan moved earlier, grow might stop
  // before it had started a chunk.
  ASSERT_TRUE(eventually([&] { return !records(r.record, "worker").empty() && r.split->share.get() != ""; }));
  // The new plan holds only 0 to 2, so the range 4 to 8 being grown is no longer asked for.
  r.setPlan({r.part(0, 2)});
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  t.join();
  EXPECT_EQ(r.split->share.get(), "");
  // The abandoned growth must not have marked its whole range as held.
  EXPECT_FALSE(heldCovers(r.split->heldNow("ltx-video-2b"), 4, 8));
}

TEST(SplitPython, FreeDiskEvictsOldUnplannedModelsOnly) {
  PyRig r;
  int64_t free = 12;
  // Reports 12 GB however much is deleted. The shortage never ends, so a model that survives is
  // kept by a rule and not because enough space was freed.
  r.split->hooks.diskFreeGB = [&](const std::string&) { return free; };
  std::string M = r.S + "/models";
  // Sets both access and modification time of a marker into the past.
  auto age = [&](const std::string& path, int hoursAgo) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = ::time(nullptr) - hoursAgo * 3600;
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  };
  // One name is a prefix of the other on purpose: evicting the longer must leave the shorter
  // alone. Both folders are new, so their age can come only from the markers.
  for (std::string m : {"ltx-video-13b", "ltx-video-13b-098"}) ASSERT_TRUE(makeDirs(M + "/" + m, 0755).ok());
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-13b", "dit=0-3", 0644).ok());
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-13b-098", "dit=0-3", 0644).ok());
  age(r.S + "/.model-ltx-video-13b", 23);
  age(r.S + "/.model-ltx-video-13b-098", 50);
  // The share of this model does not cover its range: half of 30 GB counts as present.
  ASSERT_TRUE(writeFile(r.S + "/.model-ltx-video-2b", "dit=0-1", 0644).ok());
  PlanItem it = r.part(0, 8);
  r.split->useItem(it);
  r.setPlan({it});
  // With half of the 30 GB counted as present, 15 GB are still to come and only 12 are free, so
  // eviction has to start. The marker aged 50 hours is old enough to go, the one aged 23 is not.
  r.split->freeDisk("ltx-video-2b", 30);
  EXPECT_FALSE(isDir(M + "/ltx-video-13b-098"));
  EXPECT_FALSE(fileExists(r.S + "/.model-ltx-video-13b-098"));
  EXPECT_TRUE(isDir(M + "/ltx-video-13b"));  // used 23 hours ago

  // A model the plan names stays whatever its role.
  ASSERT_TRUE(makeDirs(M + "/ltx-video-13b-098", 0755).ok());
  // An empty range and the role "keep" leave the model's name as the only reason to spare it.
  PlanItem keep = r.part(0, 0);
  keep.model = "ltx-video-13b-098";
  keep.role = "keep";
  r.setPlan({it, keep});
  r.split->freeDisk("ltx-video-2b", 30);
  EXPECT_TRUE(isDir(M + "/ltx-video-13b-098"));
}

}  // namespace
}  // namespace q
