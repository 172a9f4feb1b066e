// The Python-worker path through the binary, as a member meets it: a plan swaps the running
// stage's engine for the Python worker in place; when the stage next starts, the worker's
// self-test, block check and load test decide whether this computer serves the blocks.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/files.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "fakes/installed_stage.h"
#include "plan.h"
#include "desktop_proc.h"
#include "testutil.h"
#include "worker.h"

namespace q {
namespace {

// Reads the file afresh on each call, so a poll sees the lines added since the last one. A line
// that doesn't parse, such as one still being written, is skipped, and a file that can't be opened
// gives an empty list.
std::vector<json> records(const std::string& path) {
  std::vector<json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (auto j = parseJSON(line); j.ok()) out.push_back(*j);
  return out;
}

// A signed-in node whose kelpd stage of ltx-video-2b blocks 0-7 (the head of a chain of parts) was installed
// by an earlier run, with the Python worker's code and share beside it and the system python3 as its
// interpreter, on a computer with an NVIDIA GPU.
struct PythonStage {
  ::TempDir dir;
  // These paths are built from dir, so they must be declared after it.
  std::string data = dir.path + "/data", record = dir.path + "/record.jsonl", bin = dir.path + "/bin";
  FakeService svc;
  // Set by the test while the heartbeat handler reads it, hence atomic.
  std::atomic<bool> swapped{false};
  // Kept as a member because the heartbeat handler reads it through this, long after the
  // constructor's argument is gone.
  double budgetGB;
  std::unique_ptr<Child> node;
  int uiPort = freePort().valueOr(47995);

  // The knobs are laid over the default environment last, so a test can override any of those
  // settings. Checks here are EXPECT, since googletest's ASSERT macros return from the function
  // and can't be used in a constructor.
  PythonStage(const std::vector<std::pair<std::string, std::string>>& knobs, double budget)
      : budgetGB(budget) {
    EXPECT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
      s.enabled = s.gpu = s.cpu = s.split = true;
    }));
    std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";
    EXPECT_TRUE(test::seedInstalledStage(data, standin));
    // The same slice is seeded on disk and named in the plan by URL and SHA, so the two must
    // agree.
    ModelFile slice{"", "https://files.example/ltx-0-8.gguf", std::string(64, 'b'), 1};
    EXPECT_TRUE(test::seedSlice(Engines(data), slice));
    std::string worker = *readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py");
    EXPECT_TRUE(writeFile(data + "/split/worker/vidloom_worker.py", worker, 0644).ok());
    // The marker counts its last block, the plan's blockEnd does not: dit=0-7 and 0 to 8 are the
    // same eight blocks.
    EXPECT_TRUE(writeFile(data + "/split/.model-ltx-video-2b", "dit=0-7", 0644).ok());
    // The private Python and its wheels count as installed: the interpreter is the system one.
    EXPECT_TRUE(makeDirs(data + "/split/python", 0755).ok());
    EXPECT_TRUE(writeFile(data + "/split/python/.ok", "", 0644).ok());
    EXPECT_TRUE(writeFile(data + "/split/" + packageMarker("cuda"), "", 0644).ok());
    EXPECT_TRUE(makeDirs(bin, 0755).ok());
    // Found ahead of a real nvidia-smi because bin goes first on the node's PATH below.
    EXPECT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (bin + "/nvidia-smi").c_str()), 0);

    // Each heartbeat gets the same plan item except for the engine, which follows swapped at that
    // moment. This is how a test changes the plan without restarting the node. The slice is
    // captured by value because it is a local of the constructor.
    svc.on("POST /v1/node/heartbeat", [this, slice](const FakeRequest&) {
      json item = {
          {"model", "ltx-video-2b"}, {"role", "head"},       {"engine", swapped ? "vidloom" : "kelpd"},
          {"blockStart", 0},         {"blockEnd", 8},        {"blocks", 28},
          {"parts", true},           {"budgetGB", budgetGB}, {"packURL", slice.url},
          {"packSHA", slice.sha256}, {"packMB", 1}};
      return FakeReply::json({{"plan", json::array({item})}});
    });
    svc.onJSON("GET /v1/node/split/peers",
               {{"networkKey", "net-1"}, {"peers", {"peer-a"}}, {"members", json::array()}});
    svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) {
      return FakeReply::noJob(300ms);
    });
    Env env = Env::current();
    env.set("PATH", bin + ":" + getenvStr("PATH"));
    env.set("NVIDIA_SMI_STANDIN_OUT", "NVIDIA GeForce RTX 4090, 24564\n");
    env.set("QUORLIN_DATA", data);
    env.set("QUORLIN_API", svc.url());
    env.set("QUORLIN_UI_PORT", std::to_string(uiPort));
    env.set("QUORLIN_NO_UPDATE", "1");
    env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
    env.set("QUORLIN_SPLIT_PYTHON", lookPath("python3"));
    env.set("STANDIN_RECORD", record);
    // Values inherited from the shell that runs the tests would change the outcome. This must stay
    // before the knobs, as one of them may set STANDIN_FAIL again.
    env.unset("STANDIN_FAIL");
    env.unset("QUORLIN_UPDATED");
    for (const auto& [k, v] : knobs) env.set(k, v);
    // Started last, when the files, the service's handlers and the environment are all in place,
    // as the node may use them at once.
    auto c = Child::start(
        ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = dir.path + "/node.out"});
    EXPECT_TRUE(c.ok());
    if (c.ok()) node = std::move(*c);
  }
  // The node goes first, so that it can't start new processes while those it recorded are being
  // killed.
  ~PythonStage() {
    if (node) {
      node->kill();
      (void)node->wait(5000ms);
    }
    // The stage's processes run in groups of their own; a killed node leaves them behind.
    for (const auto& r : records(record))
      if (r["event"] == "start") killLeftover(r["pid"].get<int>(), record);
  }
  // Gives the split part of the latest heartbeat, or a null value before the first one. A null
  // value has no keys, so polling with contains simply goes on waiting.
  json report() const {
    auto b = svc.last("POST /v1/node/heartbeat");
    return b ? b->jsonBody()["split"] : json();
  }
  std::string log() const { return readFile(data + "/quorlin.log").valueOr(""); }
  // Selects worker starts by their first argument. The start that serves blocks has an empty argv
  // and is therefore not found here.
  std::vector<json> runs(const std::string& sub) const {
    std::vector<json> out;
    for (const auto& r : records(record))
      if (r["role"] == "worker" && r["event"] == "start" && r["argv"].size() > 0 && r["argv"][0] == sub)
        out.push_back(r);
    return out;
  }

  // The kelpd stage runs; the plan swaps its engine in place; the stage's engine ends, and
  // the next pass of the run loop takes the Python-worker path.
  void reachThePythonPath() {
    // Both waits ask for the status "running"; the "active" key tells them apart. Without it the
    // second wait could pass on a report from before the swap.
    ASSERT_TRUE(
        eventually([&] { return report()["status"] == "running" && report().contains("active"); }, 120000ms))
        << report().dump() << log();
    swapped = true;
    ASSERT_TRUE(
        eventually([&] { return report()["status"] == "running" && !report().contains("active"); }, 120000ms))
        << report().dump();
    // Done after the swap has shown in a report, since an engine killed earlier could be started
    // again under the old plan.
    for (const auto& r : records(record))
      if (r["role"] == "kelpd" && r["event"] == "start") killLeftover(r["pid"].get<int>(), record);
  }
};

TEST(SplitCheckProcess, AFailedSelfTestIsExplainedWithItsFixAndANotice) {
  PythonStage s({{"STANDIN_SELFTEST", R"({"ok":false,"backend":"cpu","gpu":"CPU","torch":"2.5.0"})"},
                 {"STANDIN_SELFTEST_STDERR", "RuntimeError: The NVIDIA driver on your system is too old"},
                 {"NVIDIA_SMI_STANDIN_DRIVER", "470.82\n"}},
                4);
  // An ASSERT inside the helper returns from the helper alone, so this wrapper is needed to stop
  // the test as well.
  ASSERT_NO_FATAL_FAILURE(s.reachThePythonPath());
  ASSERT_TRUE(eventually([&] { return s.report().contains("selftest"); }, 150000ms))
      << s.report().dump() << s.log();
  // A second wait, because a report may carry the self-test result before the status has turned
  // into the error.
  ASSERT_TRUE(eventually(
      [&] { return startsWith(s.report()["status"].get<std::string>(), "error: this GPU"); }, 30000ms))
      << s.report().dump();
  json r = s.report();
  EXPECT_EQ(r["selftest"]["kind"], "nogpu");
  EXPECT_EQ(r["selftest"]["link"], "https://www.nvidia.com/Download/index.aspx");
  // The status joins the driver version given by the nvidia-smi knob, 470.82, with the advice for
  // it.
  EXPECT_NE(
      r["status"].get<std::string>().find("NVIDIA driver 470.82 — Your NVIDIA graphics driver is too old"),
      std::string::npos)
      << r.dump();
  EXPECT_EQ(s.svc.last("POST /v1/node/heartbeat")->jsonBody()["splitOk"], false);
  // The member sees the fix as a notice in the local UI, once.
  HttpClient client;
  ClientRequest rq;
  rq.url = fmt::format("http://127.0.0.1:{}/api/state", s.uiPort);
  rq.headers.set("X-Quorlin", "1");
  auto a = client.Do(rq);
  ASSERT_TRUE(a.ok());
  auto state = parseJSON(a->body);
  ASSERT_TRUE(state.ok()) << a->body;
  json notices = json::array();
  // Filtered by id prefix, so that unrelated notices don't upset the count.
  for (const auto& n : (*state)["notices"])
    if (startsWith(n.value("id", ""), "local-selftest-")) notices.push_back(n);
  ASSERT_EQ(notices.size(), 1u) << (*state)["notices"].dump();
  EXPECT_EQ(notices[0]["id"], "local-selftest-nogpu");
  EXPECT_EQ(notices[0]["level"], "warn");
  EXPECT_EQ(notices[0]["link"], "https://www.nvidia.com/Download/index.aspx");
  // A failed self-test ends the sequence: the block check must not have been started.
  EXPECT_TRUE(s.runs("parity").empty());
}

// The ladder has a single rung and that rung is told to fail, so no path is left to compute the
// blocks with and the refusal is final.
TEST(SplitCheckProcess, ABlockCheckThatFailsItsRungRefusesTheBlocks) {
  PythonStage s({{"STANDIN_LADDER", "fp8-resident"}, {"STANDIN_FAIL", "worker:rung=fp8-resident"}}, 4);
  ASSERT_NO_FATAL_FAILURE(s.reachThePythonPath());
  ASSERT_TRUE(eventually([&] { return s.report().contains("parity"); }, 150000ms))
      << s.report().dump() << s.log();
  ASSERT_TRUE(
      eventually([&] { return startsWith(s.report()["status"].get<std::string>(), "error: "); }, 30000ms));
  json r = s.report();
  EXPECT_EQ(r["status"],
            "error: this GPU computes ltx-video-2b blocks wrong (block check failed: fp8-resident=0.9); not "
            "serving them");
  EXPECT_EQ(r["parity"]["ok"], false);
  EXPECT_FALSE(r.contains("serving"));
  // The load test comes after the block check, so a refusal there must leave it unstarted.
  EXPECT_TRUE(s.runs("loadtest").empty());
  EXPECT_NE(s.log().find("split: block check of ltx-video-2b block 0 on cuda: ok=false path fp8-resident"),
            std::string::npos);
}

// A share of 4.5 GB is 4608 MB, yet the limit expected here is 5632 MB, which is 1024 MB more. The
// peak of 5800 MB is above both.
TEST(SplitCheckProcess, ALoadTestOverBudgetRefusesTheRange) {
  PythonStage s({{"STANDIN_PEAK_MB", "5800"}}, 4.5);
  ASSERT_NO_FATAL_FAILURE(s.reachThePythonPath());
  ASSERT_TRUE(eventually([&] { return s.report().contains("loadtest"); }, 150000ms))
      << s.report().dump() << s.log();
  ASSERT_TRUE(
      eventually([&] { return startsWith(s.report()["status"].get<std::string>(), "error: "); }, 30000ms));
  json r = s.report();
  EXPECT_EQ(
      r["status"],
      "error: load test of ltx-video-2b blocks 0:8 failed: budget: peak 5800 MB above the share's 5632 MB");
  EXPECT_EQ(r["loadtest"]["budgetMB"], 5632);
  // The block check passed first, so the refusal comes from the load test alone.
  EXPECT_EQ(r["parity"]["ok"], true);
  EXPECT_FALSE(r.contains("serving"));
}

// With no knobs set, all three gates pass and the range 0:8 is reported as served.
TEST(SplitCheckProcess, AnAdmittedRangeIsServedByThePythonWorker) {
  PythonStage s({}, 4.5);
  ASSERT_NO_FATAL_FAILURE(s.reachThePythonPath());
  ASSERT_TRUE(eventually([&] { return s.report().contains("loadtest"); }, 150000ms))
      << s.report().dump() << s.log();
  ASSERT_TRUE(eventually([&] { return s.report()["status"] == "running"; }, 60000ms))
      << s.report().dump() << s.log();
  json r = s.report();
  EXPECT_EQ(r["loadtest"]["ok"], true);
  EXPECT_EQ(r["selftest"]["ok"], true);
  EXPECT_EQ(r["serving"], "0:8");
  // The served worker got the chosen block path.
  bool served = false;
  // An empty argv marks the serving start. The last such record decides, so after a restart the
  // newest environment is the one that is checked.
  for (const auto& rec : records(s.record))
    if (rec["role"] == "worker" && rec["event"] == "start" && rec["argv"].empty())
      served = rec["env"]["VL_BLOCK_PATHS"] == "ltx-video-2b=fp8-resident";
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace q
