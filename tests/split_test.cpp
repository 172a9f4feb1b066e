#include <gtest/gtest.h>

#include "plan.h"
#include "splitblocks.h"

namespace q {
namespace {

TEST(HeldBlocks, ParseTable) {
  struct Case {
    const char* s;
    bool all;
    std::vector<blockRange> ranges;
  };
  std::vector<Case> cases = {
      {"", true, {}},
      {"all", true, {}},
      {"  all  ", true, {}},
      {"@q8", true, {}},
      {"all@q8", true, {}},
      {"none=", false, {}},
      {"dit", false, {}},
      {"dit=0-3,5-2,x-7,8-9", false, {{0, 4}, {8, 10}}},
      {"dit=0-1, 3-4", false, {{0, 2}, {3, 5}}},
      {"dit=2-4;dit=7-9", false, {{2, 5}}},
      {"dit=-1-3,+2-3", false, {{2, 4}}},
      {"dit=1 -3", false, {}},
  };
  for (const auto& c : cases) {
    auto h = parseHeld(c.s);
    EXPECT_EQ(h.all, c.all) << c.s;
    EXPECT_EQ(h.ranges, c.ranges) << c.s;
  }
  EXPECT_EQ(parseHeld("dit=2-4").stack, "dit");
}

TEST(HeldBlocks, CountsCoversAndRuns) {
  EXPECT_FALSE(heldCovers("none=", 0, 1));
  EXPECT_FALSE(heldCovers("none=", 3, 3));  // no range: even an empty interval is not covered
  EXPECT_TRUE(heldCovers("dit=9-9", 3, 3));
  EXPECT_TRUE(heldCovers("dit=0-3,4-6", 0, 7));
  EXPECT_FALSE(heldCovers("dit=0-3,5-6", 0, 7));
  EXPECT_EQ(heldCount("none=", 0, 10), 0);
  EXPECT_EQ(heldCount("all", 3, 10), 7);
  EXPECT_EQ(heldCount("dit=0-3,2-5", 0, 10), 6);  // overlaps count once
  long long s = -1, e = -1;
  EXPECT_TRUE(servedRange("dit=0-1,3-4", 0, 5, &s, &e));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 2);
  EXPECT_TRUE(servedRange("dit=0-0,3-6", 0, 5, &s, &e));
  EXPECT_EQ(s, 3);
  EXPECT_EQ(e, 5);
  EXPECT_FALSE(servedRange("none=", 0, 5, &s, &e));
  EXPECT_EQ(missingChunks("dit=2-2", 0, 11, 4), (std::vector<blockRange>{{0, 2}, {3, 7}, {7, 11}}));
  EXPECT_EQ(missingChunks("none=", 0, 2, 4), (std::vector<blockRange>{{0, 2}}));
  EXPECT_TRUE(missingChunks("all", 0, 9, 4).empty());
}

TEST(HeldBlocks, FormatsAndHave) {
  EXPECT_EQ(heldFormat("dit=0-3@ q8 "), "q8");
  EXPECT_EQ(heldFormat("dit=0-3"), "");
  EXPECT_EQ(withFormat("dit=0-3@q4", "q8"), "dit=0-3@q8");
  EXPECT_EQ(withFormat("dit=0-3@q4", ""), "dit=0-3");
  EXPECT_EQ(withFormat("all", "q8"), "all");
  EXPECT_EQ(haveBlocks("m", "none="), "m:blocks");
  EXPECT_EQ(haveBlocks("m", "all"), "m:blocks");
  EXPECT_EQ(haveBlocks("m", "dit=0-3,8-9@q8"), "m:blocks=0-3,8-9@q8");
}

TEST(HeldBlocks, NodeRangeEnv) {
  PlanItem it;
  it.model = "m";
  it.blockStart = 10;
  it.blockEnd = 20;
  it.parts = true;
  // A lead with parts and the whole model on disk serves its planned range.
  auto r = nodeRangeEnv(true, true, "", it);
  EXPECT_EQ(r.shards, "auto");
  EXPECT_EQ(r.blocks, "10:20");
  // A part serves the longest held run inside its range.
  r = nodeRangeEnv(false, false, "dit=12-14,16-19", it);
  EXPECT_EQ(r.blocks, "16:20");
  EXPECT_EQ(shardsEnv(false, "dit=12-14,16-19", it), "m/dit:16-19");
  // Nothing held, or a lead without parts: the node chooses.
  EXPECT_EQ(nodeRangeEnv(false, false, "none=", it).blocks, "");
  it.parts = false;
  EXPECT_EQ(nodeRangeEnv(true, false, "dit=10-19", it).blocks, "");
  it.model = "ltx-video-13b-098";  // a model that needs a newer node leads like a part
  EXPECT_EQ(nodeRangeEnv(true, false, "all", it).blocks, "10:20");
}

}  // namespace
}  // namespace q

// ---- the controller against the stand-ins ------------------------------------------

#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "split.h"
#include "testutil.h"

namespace q {
namespace {

std::string makeTgz(const std::vector<std::tuple<std::string, std::string, int, std::string>>& entries) {
  // (name, content, mode, link target)
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* p, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(p)->append(static_cast<const char*>(buf), n);
        return la_ssize_t(n);
      },
      nullptr);
  for (const auto& [name, content, mode, link] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    if (!link.empty()) {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, link.c_str());
      archive_entry_set_perm(e, 0777);
    } else if (endsWith(name, "/")) {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, 0755);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, mode);
      archive_entry_set_size(e, la_int64_t(content.size()));
    }
    archive_write_header(a, e);
    if (link.empty() && !endsWith(name, "/")) archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<json> readRecords(const std::string& path) {
  std::vector<json> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    auto j = parseJSON(line);
    if (j.ok()) out.push_back(*j);
  }
  return out;
}

std::vector<json> recordsOf(const std::string& path, const std::string& role, const std::string& event) {
  std::vector<json> out;
  for (auto& r : readRecords(path))
    if (r["role"] == role && r["event"] == event) out.push_back(r);
  return out;
}

bool waitUntil(const std::function<bool()>& f, Duration d = 10000ms) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

bool isHex32(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A data folder, a fake service that answers the split peers call and serves the chain
// node and the worker archive, and a Split wired to a scripted plan.
struct Stage {
  TempDir dir;
  FakeService svc;
  std::string record;
  ScopedEnv api{"QUORLIN_API", std::nullopt};
  ScopedEnv rec{"STANDIN_RECORD", std::nullopt};
  std::unique_ptr<App> app;
  std::unique_ptr<Split> split;
  PlanItem item;
  std::optional<PlanItem> co;
  std::vector<std::string> peerIds = {"peer-a", "peer-b"};
  std::string nodeBinary;

  Stage() : api("QUORLIN_API", svc.url()), rec("STANDIN_RECORD", dir.path + "/record.jsonl") {
    record = dir.path + "/record.jsonl";
    auto st = Store::open(dir.path + "/data");
    EXPECT_TRUE(st.ok());
    (*st)->Update([](Settings& s) {
      s.session = "sess";
      s.enabled = true;
      s.gpu = true;
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
    });
    app = std::make_unique<App>(std::move(st.value()), "127.0.0.1:47999", AppOptions{});
    app->engines = std::make_unique<Engines>(dir.path + "/data");
    std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";
    auto bin = readFile(standin, 64u << 20);
    EXPECT_TRUE(bin.ok());
    nodeBinary = *bin;
    std::string worker = *readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py");
    std::string tgz = makeTgz({{"worker/", "", 0755, ""}, {"worker/vidloom_worker.py", worker, 0444, ""}});
    svc.on("GET /download/vidloom/vidloom-48-linux-amd64", [this](const FakeRequest&) {
      FakeReply r;
      r.body = nodeBinary;
      return r;
    });
    svc.on("GET /download/vidloom/vidloom-34-worker.tgz", [tgz](const FakeRequest&) {
      FakeReply r;
      r.body = tgz;
      return r;
    });
    svc.on("GET /v1/node/split/peers", [this](const FakeRequest&) {
      return FakeReply::json({{"networkKey", "net-key-1"}, {"peers", peerIds}, {"members", json::array()}});
    });

    SplitOptions o;
    o.retryWait = 300ms;
    o.enginePause = 50ms;
    o.tick = 200ms;
    o.probeStep = 50ms;
    o.probeTries = 20;
    o.nodeStep = 50ms;
    o.nodeTries = 40;
    o.nodeBuilds = {{"linux/amd64", {svc.url() + "/download/vidloom/vidloom-48-linux-amd64", sha256Hex(nodeBinary), 8}}};
    o.workerArchive = {svc.url() + "/download/vidloom/vidloom-34-worker.tgz", sha256Hex(tgz), 1};
    o.download.retryUnit = Duration(1);
    split = std::make_unique<Split>(*app, o);

    // The kelpd bundle as an install leaves it, the engine being the stand-in.
    std::string files = dir.path + "/data/engines/kelpd-39-bundle/files";
    EXPECT_TRUE(makeDirs(files, 0755).ok());
    EXPECT_EQ(::symlink(standin.c_str(), (files + "/kelpd").c_str()), 0);
    EXPECT_TRUE(writeFile(dir.path + "/data/engines/kelpd-39-bundle/.ok", "", 0644).ok());

    item.model = "qwen-7b";
    item.role = "head";
    item.engine = "kelpd";
    item.blockStart = 0;
    item.blockEnd = 8;
    item.blocks = 28;
    item.packURL = "https://files.example/qwen-7b-0-8.gguf";
    item.packSHA = std::string(64, 'a');
    item.packMB = 10;
    // The slice as an earlier download left it.
    ModelFile mf{"", item.packURL, item.packSHA, item.packMB};
    std::string pack = app->engines->filePath(mf);
    EXPECT_TRUE(makeDirs(dirName(pack), 0755).ok());
    EXPECT_TRUE(writeFile(pack, "weights", 0644).ok());
    EXPECT_TRUE(writeFile(pack + ".ok", "", 0644).ok());

    split->hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> { return {{item}, true}; };
    split->hooks.splitItem = [this] { return std::optional<PlanItem>(item); };
    split->hooks.coItem = [this] { return co; };
  }
  ~Stage() { split.reset(); }

  bool waitStatus(const std::string& prefix, Duration d = 10000ms) {
    return waitUntil([&] { return startsWith(split->Status(), prefix); }, d);
  }
  std::vector<int> pids() {
    std::vector<int> out;
    for (auto& r : readRecords(record))
      if (r["event"] == "start") out.push_back(r["pid"].get<int>());
    return out;
  }
};

TEST(Split, RunsAKelpdStageAndAnswersChat) {
  Stage s;
  s.split->Reload();
  // The run task may already be installing by the time we look.
  std::string first = s.split->Status();
  EXPECT_TRUE(first == "starting" || startsWith(first, "installing: ")) << first;
  ASSERT_TRUE(s.waitStatus("running")) << s.split->Status();

  // The chain node was installed from the download host and proved.
  EXPECT_TRUE(s.split->nodeFilesReady());
  EXPECT_TRUE(fileExists(s.dir.path + "/data/split/worker/vidloom_worker.py"));
  struct stat st{};
  ASSERT_EQ(::stat((s.dir.path + "/data/split/worker/vidloom_worker.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((s.dir.path + "/data/split/split.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto kelpd = recordsOf(s.record, "kelpd", "start");
  auto node = recordsOf(s.record, "vidloom", "start");
  ASSERT_EQ(kelpd.size(), 1u);
  ASSERT_EQ(node.size(), 1u);
  auto argv = kelpd[0]["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 10u);
  EXPECT_EQ(argv[0], "-addr");
  EXPECT_TRUE(startsWith(argv[1], "127.0.0.1:"));
  EXPECT_EQ(argv[2], "-model");
  EXPECT_EQ(argv[3], s.app->engines->filePath(ModelFile{"", s.item.packURL, s.item.packSHA, 10}));
  EXPECT_EQ(argv[4], "-ctx");
  EXPECT_EQ(argv[5], "4096");
  EXPECT_EQ(argv[8], "-device");
  EXPECT_EQ(argv[9], "cpu");
  std::string token = kelpd[0]["env"]["QUORLIN_KELPD_TOKEN"];
  EXPECT_TRUE(isHex32(token));
  EXPECT_EQ(kelpd[0]["env"]["QUORLIN_MODEL_DIR"], dirName(argv[3]));

  json env = node[0]["env"];
  std::string key = env["VL_API_KEYS"];
  EXPECT_TRUE(isHex32(key));
  EXPECT_NE(key, token);
  EXPECT_EQ(env["VL_WORKER_TOKEN"], token);
  EXPECT_EQ(env["VL_NETWORK_KEY"], "net-key-1");
  EXPECT_EQ(env["VL_PEERS"], "http://127.0.0.1:47999/relay/peer-a,http://127.0.0.1:47999/relay/peer-b");
  EXPECT_EQ(env["VL_PUBLIC_URL"], "http://127.0.0.1:47999/relay/node-self");
  EXPECT_EQ(env["VL_SHARDS"], "none");
  EXPECT_EQ(env["VL_BLOCKS"], "");
  EXPECT_EQ(env["VL_DEVICE"], "cpu");  // the probed device replaces "kelpd"
  EXPECT_EQ(env["VL_MODELS"], "qwen-7b");
  EXPECT_EQ(env["VL_BUDGET_GB"], "1.0");
  EXPECT_EQ(env["VL_WORKER_URL"], "http://127.0.0.1:" + argv[1].substr(10));
  EXPECT_EQ(env["VL_HEAD_JOBS"], "1");
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["PIP_USER"], "0");
  EXPECT_EQ(env["VL_NODE_NAME"], "node-self");
  EXPECT_EQ(s.split->RelayTarget(), "http://127.0.0.1:" + std::string(env["VL_LISTEN"]).substr(10));
  EXPECT_EQ(s.split->TEServer().second, token);
  auto peersCall = s.svc.last("GET /v1/node/split/peers");
  ASSERT_TRUE(peersCall);
  EXPECT_EQ(peersCall->headers.get("Authorization"), "Bearer node-token-1");

  // The block range reached the node with the per-start key.
  bool loaded = false;
  for (auto& r : recordsOf(s.record, "vidloom", "request"))
    if (r["path"] == "/api/shards") {
      EXPECT_EQ(r["body"], R"({"end":8,"model":"qwen-7b","stack":"transformer","start":0})");
      EXPECT_EQ(r["headers"]["authorization"], "Bearer " + key);
      loaded = true;
    }
  EXPECT_TRUE(loaded);
  EXPECT_TRUE(waitUntil([&] { return s.split->runnable.load(); }));
  EXPECT_TRUE(s.split->CanHead());
  EXPECT_EQ(s.split->Progress(), 1);
  json rep = s.split->Report();
  EXPECT_EQ(rep["status"], "running");
  EXPECT_EQ(rep["active"], "qwen-7b@0-8");
  EXPECT_EQ(rep["kelpdDevice"], "cpu");

  // Chat goes to the node with only the keys that belong there.
  ASSERT_TRUE(s.split->servesModel("qwen-7b"));
  json in = {{"messages", json::array({{{"role", "user"}, {"content", "hello"}}})},
             {"max_tokens", 12},
             {"temperature", 0.5},
             {"stream", true},
             {"secret", "x"}};
  auto r = s.split->Chat(Ctx(), "qwen-7b", in);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->units, 12);
  EXPECT_EQ(r->answer["choices"][0]["message"]["content"], "echo: hello");
  json sent;
  for (auto& q : recordsOf(s.record, "vidloom", "request"))
    if (q["path"] == "/v1/chat/completions") sent = *parseJSON(q["body"].get<std::string>());
  EXPECT_EQ(sent, json({{"model", "qwen-7b"},
                        {"messages", in["messages"]},
                        {"stream", false},
                        {"max_tokens", 12},
                        {"temperature", 0.5}}));

  // Turning GPU sharing off ends the stage: processes gone, no port, "off".
  auto pids = s.pids();
  s.app->store->Update([](Settings& x) { x.gpu = false; });
  s.split->Reload();
  EXPECT_EQ(s.split->Status(), "off");
  EXPECT_EQ(s.split->RelayTarget(), "");
  auto c = s.split->Chat(Ctx(), "qwen-7b", in);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().msg, "this member's node is not running");
  for (int pid : pids) EXPECT_TRUE(waitUntil([&] { return !pidAlive(pid); }, 3000ms)) << pid;
}

TEST(Split, ChatAnswersOfTheNode) {
  struct Case {
    const char* fail;
    json input;
    bool ok;
    int64_t units;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", {{"max_tokens", "64"}}, true, 7, ""},  // a text max_tokens is passed on as it came
      {"vidloom:chat", {{"messages", json::array()}}, false, 0, "out of memory"},
      {"vidloom:garbage", json::object(), false, 0, "node answered 200 OK: "},
  };
  for (const auto& c : cases) {
    ScopedEnv f("STANDIN_FAIL", std::string(c.fail));
    Stage s;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("running")) << c.fail << ": " << s.split->Status();
    auto r = s.split->Chat(Ctx(), "qwen-7b", c.input);
    EXPECT_EQ(r.ok(), c.ok) << c.fail;
    if (r.ok()) {
      EXPECT_EQ(r->units, c.units);
    } else {
      EXPECT_TRUE(startsWith(r.error().msg, c.err)) << r.error().msg;
    }
    if (std::string(c.fail).empty()) {
      for (auto& q : recordsOf(s.record, "vidloom", "request"))
        if (q["path"] == "/v1/chat/completions") {
          json b = *parseJSON(q["body"].get<std::string>());
          EXPECT_EQ(b["max_tokens"], "64");
          EXPECT_TRUE(b["messages"].is_null());
        }
    }
  }
}

TEST(Split, FailedStartsReportTheErrorAndTryAgain) {
  struct Case {
    const char* fail;
    std::string status;  // prefix
    std::string contains;
  };
  std::vector<Case> cases = {
      {"vidloom:shards", "error: loading blocks 0:8 on the node: node answered 500: shard load failed: xxx", ""},
      {"vidloom:exit", "error: loading blocks 0:8 on the node: ", ""},
      {"kelpd:exit", "error: worker stopped: exit status 3 — Fatal Python error: stand-in told to exit at once", ""},
      {"kelpd:exitafter=400", "error: worker stopped: exit status 4 — ", "told to stop | second line of the crash"},
      {"vidloom:exitafter=400", "error: node stopped: exit status 4 — ", "vidloom stand-in: told to stop"},
  };
  for (const auto& c : cases) {
    ScopedEnv f("STANDIN_FAIL", std::string(c.fail));
    Stage s;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << c.fail << ": " << s.split->Status();
    std::string st = s.split->Status();
    EXPECT_TRUE(startsWith(st, c.status)) << st;
    EXPECT_NE(st.find(c.contains), std::string::npos) << st;
    if (std::string(c.fail) == "vidloom:shards") {
      // At most 400 bytes of the refusal, white space trimmed.
      EXPECT_LE(st.size(), std::string("error: loading blocks 0:8 on the node: node answered 500: ").size() + 400);
    }
    EXPECT_EQ(s.split->RelayTarget(), "");
    // The next attempt follows the retry wait and starts the engines afresh.
    EXPECT_TRUE(waitUntil([&] { return recordsOf(s.record, "kelpd", "start").size() >= 2; })) << c.fail;
    json rep = s.split->Report();
    EXPECT_TRUE(rep.contains("log")) << c.fail;
    auto pids = s.pids();
    s.split->Stop();
    for (int pid : pids) EXPECT_TRUE(waitUntil([&] { return !pidAlive(pid); }, 3000ms)) << c.fail << " " << pid;
  }
}

TEST(Split, ReloadWordsAndItems) {
  Stage s;
  struct Case {
    std::function<void(Stage&)> setup;
    std::string status;
  };
  std::vector<Case> cases = {
      {[](Stage& x) { x.app->store->Update([](Settings& v) { v.session = ""; }); }, "off"},
      {[](Stage& x) { x.app->store->Update([](Settings& v) { v.gpu = false; v.split = true; }); }, "off"},
      {[](Stage& x) { x.app->game.reason.set("game running"); }, "paused: game running"},
      {[](Stage& x) { x.split->hooks.vidLoomHeld = [] { return std::string("removed by security software: /x"); }; },
       "error: removed by security software: /x"},
      {[](Stage& x) { x.item.engine = ""; }, "standby"},
      {[](Stage& x) { x.item.engine = "vidloom"; }, "standby"},
      {[](Stage& x) { x.split->hooks.splitItem = [] { return std::optional<PlanItem>(); }; }, "standby"},
  };
  for (auto& c : cases) {
    Stage t;
    c.setup(t);
    t.split->Reload();
    EXPECT_EQ(t.split->Status(), c.status);
    EXPECT_EQ(t.split->RelayTarget(), "");
  }
  // "repairing" keeps the earlier word and starts nothing.
  s.split->hooks.vidLoomHeld = [] { return std::string("repairing"); };
  s.split->Reload();
  EXPECT_EQ(s.split->Status(), "off");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recordsOf(s.record, "kelpd", "start").empty());
}

TEST(Split, PlanChecksOfChat) {
  Stage s;
  std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"head", "kelpd", true}, {"whole", "kelpd", true}, {"part", "kelpd", false}, {"head", "kelpd-img", false}};
  for (auto& [role, engine, want] : cases) {
    s.item.role = role;
    s.item.engine = engine;
    EXPECT_EQ(s.split->servesModel("qwen-7b"), want) << role << " " << engine;
    EXPECT_FALSE(s.split->servesModel("other"));
  }
  s.split->hooks.items = []() -> std::pair<std::vector<PlanItem>, bool> { return {{}, false}; };
  EXPECT_FALSE(s.split->servesModel("qwen-7b"));
}

TEST(Split, NoBlockRangeAndMissingFiles) {
  {
    Stage s;
    s.item.blockStart = 0;
    s.item.blockEnd = 0;
    s.item.blocks = 0;
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: kelpd item has no block range (blocks 0, range 0:0)");
  }
  {
    Stage s;
    s.item.packSHA = std::string(63, 'a');
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: the plan names no slice of qwen-7b for blocks 0-7");
    EXPECT_TRUE(s.split->nodeFilesReady());  // the bundle and node came first
  }
  {
    // A chain node whose bytes do not match the pinned digest is not installed.
    Stage s;
    s.nodeBinary += "tampered";
    s.split->Reload();
    ASSERT_TRUE(s.waitStatus("error: ")) << s.split->Status();
    EXPECT_EQ(s.split->Status(), "error: installing the node: vidloom-48-linux-amd64: checksum mismatch; not installing");
    EXPECT_FALSE(fileExists(s.dir.path + "/data/split/vidloom"));
  }
}

TEST(Split, KelpdDeviceChoice) {
  struct Case {
    std::string gpu;
    std::optional<std::string> userBackend;
    bool forceCPU;
    std::string device;
    std::optional<std::string> backendEnv;
  };
  std::vector<Case> cases = {
      {"", std::nullopt, false, "cpu", std::nullopt},
      {"cpu", std::nullopt, false, "cpu", std::nullopt},
      {"cuda", std::nullopt, false, "auto", "auto"},
      {"cuda", "vulkan", false, "auto", "vulkan"},  // the member's own choice reaches the engine
      {"cuda", "vulkan", true, "cpu", "cpu"},
  };
  for (const auto& c : cases) {
    Stage s;
    ScopedEnv be("QUORLIN_KELPD_BACKEND", c.userBackend);
    ScopedEnv th("QUORLIN_KELPD_THREADS", std::string("12"));
    s.split->hooks.bundleGPU = [&](const std::string&) { return c.gpu; };
    s.split->kelpdForceCPU = c.forceCPU;
    auto cmd = s.split->kelpdWorker(4242, s.item);
    ASSERT_TRUE(cmd.ok()) << cmd.error().msg;
    EXPECT_EQ(cmd->argv.back(), c.device) << c.gpu;
    EXPECT_EQ(cmd->argv[8], "12");
    EXPECT_EQ(cmd->env->get("QUORLIN_KELPD_BACKEND"), c.backendEnv) << c.gpu;
  }
  Stage s;
  s.item.packURL.clear();
  auto cmd = s.split->kelpdWorker(4242, s.item);
  ASSERT_FALSE(cmd.ok());
  EXPECT_EQ(cmd.error().msg, "model qwen-7b is not downloaded");
}

TEST(Split, EarlyExitsFallBackToTheCPU) {
  Stage s;
  s.split->hooks.bundleGPU = [](const std::string&) { return std::string("cuda"); };
  ScopedEnv be("QUORLIN_KELPD_BACKEND", std::nullopt);
  s.split->noteKelpdExit(60s);
  EXPECT_FALSE(s.split->kelpdForceCPU);
  s.split->noteKelpdExit(130s);  // a late exit resets the count
  s.split->noteKelpdExit(60s);
  EXPECT_FALSE(s.split->kelpdForceCPU);
  s.split->noteKelpdExit(60s);
  EXPECT_TRUE(s.split->kelpdForceCPU);
}

TEST(Split, CrashTail) {
  TempDir d;
  std::string p = d.path + "/split.log";
  ASSERT_TRUE(writeFile(p, "INFO start\nline one\n100%|###| 5it/s]\nline two\nline three\n\nline four\nline five\n", 0600).ok());
  EXPECT_EQ(crashTail(p), " — line two | line three | line four | line five");
  ASSERT_TRUE(writeFile(p, "noise\nWindows fatal exception: access violation\n  at /home/alice/x.py\n\nnext\n", 0600).ok());
  EXPECT_EQ(crashTail(p), " — Windows fatal exception: access violation | at /home/…/x.py | next");
  EXPECT_EQ(crashTail(d.path + "/missing"), "");
}

TEST(Split, PyIsolatedEnv) {
  ScopedEnv a("pythonpath", std::string("/x"));
  ScopedEnv b("PYTHONHOME", std::string("/y"));
  auto env = pyIsolatedEnv();
  for (auto& kv : env) {
    EXPECT_FALSE(startsWith(kv, "pythonpath=")) << kv;
    EXPECT_FALSE(startsWith(kv, "PYTHONHOME=")) << kv;
  }
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env[env.size() - 2], "PYTHONNOUSERSITE=1");
  EXPECT_EQ(env.back(), "PIP_USER=0");
}

}  // namespace
}  // namespace q
