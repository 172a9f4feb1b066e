// Crash reports and requested logs: the masks, the evidence read from split.log, the body cuts,
// the reporter's merging and quiet time, the crash call, and a stage crash of the binary
// reaching the service.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "fakes/installed_stage.h"
#include "split.h"
#include "split_rig.h"
#include "splitcrash.h"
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

TEST(CrashMasks, HomeFoldersAndUserNames) {
  struct Case {
    std::string home, in, out;
  } cases[] = {
      {"C:\\Users\\Ann", "C:\\Users\\Ann\\x", "~\\x"},
      {"C:\\Users\\Ann", "C:/Users/Ann/x", "~/x"},
      {"C:\\Users\\Ann", "{\"p\":\"C:\\\\Users\\\\Ann\\\\x\"}", "{\"p\":\"~\\\\x\"}"},
      {"C:\\Users\\Ann", "c:\\users\\ann\\x", "c:\\users\\…\\x"},
      {"C:\\Users\\Ann", "D:\\Users\\Bob\\y", "D:\\Users\\…\\y"},
      {"C:\\Users\\Ann", "C:\\\\Users\\\\Bob\\\\y", "C:\\\\Users\\\\…\\\\y"},
      {"/home/ann", "open /home/ann/.cache/x: denied", "open ~/.cache/x: denied"},
      {"/home/ann", "/home/annette/x and /Users/bob's", "/home/…/x and /Users/…'s"},
      {"/srv/member", "log at /srv/member/q.log", "log at ~/q.log"},
      {"/a", "/a/x /home/eve/y", "/a/x /home/…/y"},  // too short to replace
      {"", "/HOME/Eve/y", "/HOME/…/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactHomeAt(c.in, c.home), c.out) << c.in;
  EXPECT_EQ(maskSecrets("key 0123456789abcdef in text, short abc", {"0123456789abcdef", "abc"}),
            "key … in text, short abc");
  EXPECT_EQ(distinctIds({"x", "x", "", "y"}), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(distinctIds({"1", "2", "3", "4", "5", "6", "7", "8", "9"}).size(), 8u);
}

// An earlier start's secrets stay masked while the log may still hold them, and are forgotten
// once it no longer does, so a stage restarting for weeks remembers only what its log holds.
TEST(CrashMasks, StartSecretsLastAsLongAsTheLog) {
  startSecrets reg;
  std::optional<std::string> window = "";
  auto read = [&] { return window; };
  auto has = [&](const std::string& v) {
    auto all = reg.all();
    return std::find(all.begin(), all.end(), v) != all.end();
  };
  uint64_t a = reg.begin({"token-aaaaaaaa", "key-aaaaaaaa"}, read);
  window = "kelpd: token token-aaaaaaaa\n";
  reg.end(a);
  uint64_t b = reg.begin({"token-bbbbbbbb", "key-bbbbbbbb"}, read);
  EXPECT_TRUE(has("token-aaaaaaaa") && has("key-aaaaaaaa"));  // its line is still there
  reg.end(b);
  window = "node: key key-bbbbbbbb\n";  // trimmed or grown past a's lines
  uint64_t c = reg.begin({"token-cccccccc"}, read);
  EXPECT_FALSE(has("token-aaaaaaaa"));
  EXPECT_FALSE(has("key-aaaaaaaa"));
  EXPECT_TRUE(has("token-bbbbbbbb"));  // a start goes whole, with the secret its lines do not show
  window = std::nullopt;               // the log cannot be read now: nothing is forgotten
  reg.end(c);
  uint64_t d = reg.begin({"token-dddddddd"}, read);
  EXPECT_TRUE(has("token-bbbbbbbb") && has("token-cccccccc"));
  window = "";  // rotated away: only the start still running stays
  uint64_t e = reg.begin({"token-eeeeeeee"}, read);
  EXPECT_EQ(reg.all(), (std::vector<std::string>{"token-dddddddd", "token-eeeeeeee"}));
  reg.end(d);
  reg.end(e);
  // Many restarts whose lines leave the log: the set stays at what the log holds.
  for (int i = 0; i < 1000; i++) {
    std::string t = fmt::format("token-{:08}", i);
    window = "kelpd: token " + t + "\n";
    reg.end(reg.begin({t}, read));
  }
  EXPECT_LE(reg.size(), 2u);
}

TEST(CrashEvidence, TailFaultAndBounds) {
  TempDir d;
  std::string p = d.path + "/split.log";
  // 300 KiB: only the last 256 KiB are read; the tail starts after a nearby line break.
  std::string big(300 * 1024, 'a');
  big[big.size() - 8192 + 100] = '\n';
  ASSERT_TRUE(writeFile(p, big, 0600).ok());
  auto ev = readLogEvidence(p, 8192);
  EXPECT_EQ(ev.log.size(), 8192u - 101);
  EXPECT_TRUE(ev.fault.empty());
  big[big.size() - 8192 + 100] = 'a';  // no break near the start: the tail starts mid-line
  ASSERT_TRUE(writeFile(p, big, 0600).ok());
  EXPECT_EQ(readLogEvidence(p, 8192).log.size(), 8192u);

  // The later of the two markers opens the fault; a long one is cut, binary bytes read as "?".
  std::string log = "start\nWindows fatal exception: x\nmore\nFatal Python error: y\n" + std::string(20000, 'f');
  ASSERT_TRUE(writeFile(p, log, 0600).ok());
  ev = readLogEvidence(p, 64);
  EXPECT_TRUE(startsWith(ev.fault, "Fatal Python error: y\n"));
  EXPECT_EQ(ev.fault.size(), 16384u + 4);
  EXPECT_TRUE(endsWith(ev.fault, "\n…"));
  ASSERT_TRUE(writeFile(p, std::string("ok \xff\xfe\x80 end\n", 11), 0600).ok());
  EXPECT_EQ(readLogEvidence(p, 64).log, "ok ??? end\n");
  EXPECT_EQ(readLogEvidence(d.path + "/none", 64).log, "");

  ASSERT_TRUE(writeFile(d.path + "/q.log", "a\nbundles: one\nb\nbundles: two\nbundles: three\n", 0600).ok());
  EXPECT_EQ(bundleLogLines(d.path + "/q.log", 2), "bundles: two\nbundles: three");
  EXPECT_EQ(bundleLogLines(d.path + "/none", 2), "");
}

TEST(CrashEvidence, BodyKeysAndCuts) {
  splitCrash c;
  c.kind = "worker";
  c.reason = "  worker stopped  ";
  c.version = "0.6.43";
  EXPECT_EQ(crashBody(c, 65536), R"({"kind":"worker","reason":"  worker stopped  ","version":"0.6.43","log":""})");
  c.jobIds = {"j1"};
  c.model = "m";
  c.role = "lead";
  c.requestId = "r1";
  EXPECT_EQ(crashBody(c, 65536),
            R"({"kind":"worker","reason":"  worker stopped  ","jobIds":["j1"],"model":"m","role":"lead","version":"0.6.43","log":"","requestId":"r1"})");
  // Too big: the fault is halved first, then the log, then the reason is cut.
  c.fault = std::string(70000, 'f');
  c.log = "l";
  auto j = parseJSON(crashBody(c, 65536));
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(jstr(*j, "fault"), std::string(35000, 'f') + "\n…");
  c.log = std::string(70000, 'l');
  std::string body = crashBody(c, 65536);
  EXPECT_LE(body.size(), 65536u - 1024);
  j = parseJSON(body);
  EXPECT_EQ(jstr(*j, "log"), "…" + std::string(35000, 'l'));
  EXPECT_LE(jstr(*j, "fault").size(), 1024u);
  c.reason = std::string(3000, 'r');
  j = parseJSON(crashBody(c, 4096));
  EXPECT_LE(jstr(*j, "log").size(), 1024u);
  EXPECT_EQ(jstr(*j, "reason"), "…" + std::string(500, 'r'));
}

// A Split whose reports go to a recorder, with short waits.
struct Reporter {
  TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Split> split;
  std::mutex mu;
  std::vector<json> sent;
  std::atomic<int> failures{0};

  explicit Reporter(SplitOptions o = {}) {
    auto st = Store::open(dir.path + "/data");
    (*st)->Update([](Settings& s) {
      s.session = "sess-secret-1";
      s.nodeToken = "node-token-secret";
      s.consent = 1;
    });
    store = std::move(st.value());
    split = std::make_unique<Split>(rigHooks(*store), o);
    split->hooks.facts = [] { return backendFacts{}; };
    split->crash.post = [this](const std::string& body) -> Status {
      if (failures.load() > 0) {
        failures--;
        return Error("backend 503");
      }
      std::lock_guard lk(mu);
      sent.push_back(*parseJSON(body));
      return {};
    };
  }
  size_t count() {
    std::lock_guard lk(mu);
    return sent.size();
  }
  json at(size_t i) {
    std::lock_guard lk(mu);
    return sent.at(i);
  }
};

TEST(CrashReports, ExitsMergeThenQuiet) {
  SplitOptions o;
  o.crashWait = scaled(1500ms);  // both exits land inside it, even on a slow machine
  Reporter r(o);
  ASSERT_TRUE(makeDirs(r.dir.path + "/data/split", 0755).ok());
  ASSERT_TRUE(writeFile(r.dir.path + "/data/split/split.log", "loading /home/zed/m.bin\nboom\n", 0600).ok());
  r.split->reportCrash("node", "node stopped: exit status 1", {"x", "x", ""});
  r.split->reportCrash("worker", "  worker stopped: signal: killed  ", {"y", "x"});
  ASSERT_TRUE(waitUntil([&] { return r.count() == 1; }));
  json c = r.at(0);
  EXPECT_EQ(c["kind"], "worker");
  EXPECT_EQ(c["reason"], "worker stopped: signal: killed");
  EXPECT_EQ(c["jobIds"], json({"x", "y"}));
  EXPECT_EQ(c["role"], "partner");
  EXPECT_EQ(c["version"], kVersion);
  EXPECT_EQ(c["log"], "loading /home/…/m.bin\nboom\n");
  EXPECT_FALSE(c.contains("model"));

  // Within the quiet time after the opening nothing is sent; after it, the next exit is.
  r.split->reportCrash("worker", "again", {});
  std::this_thread::sleep_for(o.crashWait + 500ms);
  EXPECT_EQ(r.count(), 1u);
  {
    std::lock_guard lk(r.split->crash.mu);
    r.split->crash.last = std::chrono::steady_clock::now() - 61s;
  }
  r.split->reportCrash("node", "later", {});
  ASSERT_TRUE(waitUntil([&] { return r.count() == 2; }));
  EXPECT_EQ(r.at(1)["reason"], "later");
}

TEST(CrashReports, RequestedLogOnceWithTriesAndMasks) {
  TempDir home;
  ScopedEnv h("HOME", home.path);
  SplitOptions o;
  o.logRetry = 10ms;
  Reporter r(o);
  std::string data = r.dir.path + "/data";
  ASSERT_TRUE(makeDirs(data + "/split", 0755).ok());
  ASSERT_TRUE(writeFile(data + "/quorlin.log", "x\nbundles: installed kelpd from " + home.path + "/dl\n", 0600).ok());

  // No stage, no split.log: no model or role, and the fixed sentence as the log.
  r.split->crash.begin("job-1");
  ASSERT_TRUE(r.split->sendRequestedLog("req-1").ok());
  ASSERT_EQ(r.count(), 1u);
  json c = r.at(0);
  EXPECT_EQ(c["kind"], "requested");
  EXPECT_EQ(c["requestId"], "req-1");
  EXPECT_EQ(c["jobIds"], json({"job-1"}));
  EXPECT_FALSE(c.contains("model"));
  EXPECT_FALSE(c.contains("role"));
  EXPECT_EQ(c["reason"], "requested by the Quorlin team · engine off");
  EXPECT_EQ(c["log"],
            "(split.log is empty or missing: the video engine has not run on this computer)"
            "\n--- app: engine bundle installs ---\nbundles: installed kelpd from ~/dl");
  // The same id again sends nothing; a new one that fails every try gives the last error.
  EXPECT_TRUE(r.split->sendRequestedLog("req-1").ok());
  EXPECT_TRUE(r.split->sendRequestedLog("").ok());
  r.failures = 3;
  auto st = r.split->sendRequestedLog("req-2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "backend 503");
  EXPECT_EQ(r.failures.load(), 0);
  EXPECT_TRUE(r.split->sendRequestedLog("req-2").ok());  // handled once, sent or not
  r.failures = 2;
  ASSERT_TRUE(writeFile(data + "/split/split.log", "engine at " + home.path + "/e token node-token-secret\n", 0600).ok());
  EXPECT_TRUE(r.split->sendRequestedLog("req-3").ok());
  ASSERT_EQ(r.count(), 2u);
  EXPECT_TRUE(startsWith(jstr(r.at(1), "log"), "engine at ~/e token …\n")) << r.at(1).dump();
  r.split->crash.end("job-1");
  EXPECT_EQ(r.split->crash.inFlight(), std::vector<std::string>{"job-1"});  // a moment ago
  {
    std::lock_guard lk(r.split->crash.mu);
    r.split->crash.ended[0].second -= 11s;
  }
  EXPECT_TRUE(r.split->crash.inFlight().empty());
}

TEST(CrashReports, TheCrashCall) {
  FakeService svc;
  ScopedEnv api("QUORLIN_API", svc.url());
  // The options given, not defaulted: through the default argument GCC 12 at -O3 warns falsely
  // that a std::function in them may be uninitialised (-Wmaybe-uninitialized).
  Reporter r{SplitOptions()};
  svc.onJSON("POST /v1/node/split/crash", {{"ok", true}});
  ASSERT_TRUE(r.split->postCrash(R"({"kind":"worker"})").ok());
  auto q = svc.last("POST /v1/node/split/crash");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->headers.get("Authorization"), "Bearer node-token-secret");
  EXPECT_EQ(q->headers.get("Content-Type"), "application/json");
  EXPECT_EQ(q->body, R"({"kind":"worker"})");
  svc.onJSON("POST /v1/node/split/crash", {{"error", "no"}}, 500);
  EXPECT_EQ(r.split->postCrash("{}").error().msg, "backend 500");
  r.store->Update([](Settings& s) { s.consent = 0; });
  EXPECT_EQ(r.split->postCrash("{}").error().msg, "not signed in");
}

// ---- through the binary ---------------------------------------------------------------

// The data folder of a member that leads an image chain, the engines being the stand-in.
TEST(CrashProcess, AStageCrashDuringAnImageJobReachesTheService) {
  TempDir dir;
  std::string data = dir.path + "/data", home = dir.path + "/home/member-ann", record = dir.path + "/record.jsonl";
  ASSERT_TRUE(makeDirs(home + "/bin", 0755).ok());
  ASSERT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (home + "/bin/nvidia-smi").c_str()), 0);
  FakeService svc;
  ModelFile slice{"", "https://files.example/flux-0-8.gguf", std::string(64, 'c'), 1};
  ModelFile vae{"-vae", "https://files.example/flux-vae.gguf", std::string(64, 'd'), 1};
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.consent = 1;
    s.enabled = s.gpu = s.cpu = s.split = true;
  }));
  ASSERT_NO_FATAL_FAILURE(test::seedImageStage(data, QUORLIN_STANDINS "/engine_standin", slice, vae));
  json item = {{"model", "flux-dev"}, {"role", "head"}, {"engine", "kelpd-img"}, {"blockStart", 0},
               {"blockEnd", 8},       {"blocks", 19},   {"packURL", slice.url}, {"packSHA", slice.sha256},
               {"packMB", 1},         {"leadFiles", json::parse("[" + toJSON(vae).dump() + "]")}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", json::array()}, {"members", json::array()}});
  svc.onJSON("POST /v1/node/split/crash", {{"ok", true}});
  svc.onJSON("POST /v1/node/jobs/img-7/result", {{"ok", true}});
  std::atomic<bool> handed{false};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    json types = r.jsonBody()["types"];
    if (types.is_array() && std::find(types.begin(), types.end(), "image") != types.end() && !handed.exchange(true))
      return FakeReply::json({{"id", "img-7"}, {"type", "image"}, {"model", "flux-dev"}, {"input", {{"prompt", "a fox"}}}});
    return FakeReply::noJob(200ms);
  });

  Env env = Env::current();
  env.set("HOME", home);
  env.set("PATH", home + "/bin:" + getenvStr("PATH"));
  env.set("NVIDIA_SMI_STANDIN_OUT", "NVIDIA Stand-in GPU, 8192\n");
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47997)));
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("STANDIN_RECORD", record);
  env.set("STANDIN_FAIL", "kelpd-img:signal=11");
  env.unset("QUORLIN_UPDATED");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = dir.path + "/node.out"});
  ASSERT_TRUE(node.ok());
  bool got = svc.waitFor("POST /v1/node/split/crash", 1, 60000ms);
  std::string log = readFile(data + "/quorlin.log").valueOr("");
  ASSERT_TRUE(got) << log;
  json c = svc.last("POST /v1/node/split/crash")->jsonBody();
  EXPECT_EQ(c["kind"], "worker") << c.dump();
  EXPECT_TRUE(startsWith(jstr(c, "reason"), "worker stopped: signal: segmentation fault")) << c.dump();
  EXPECT_EQ(c["jobIds"], json({"img-7"}));
  EXPECT_EQ(c["model"], "flux-dev");
  EXPECT_EQ(c["role"], "lead");
  std::string text = c.dump();
  EXPECT_NE(text.find("kelpd-img: cache at ~/.cache/kelpd-img"), std::string::npos) << text;
  EXPECT_EQ(text.find(home), std::string::npos) << text;
  EXPECT_EQ(text.find("member-ann"), std::string::npos) << text;
  // The engine printed its per-start token; the report carries none of it.
  std::string token;
  std::ifstream f(record);
  for (std::string line; std::getline(f, line);) {
    auto j = parseJSON(line);
    if (j.ok() && (*j)["event"] == "start" && (*j)["role"] == "kelpd-img" && (*j)["env"].contains("QUORLIN_KELPD_TOKEN"))
      token = (*j)["env"]["QUORLIN_KELPD_TOKEN"];
  }
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(text.find(token), std::string::npos) << text;
  // The job itself got its error.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/img-7/result", 1, scaled(20000ms)));
  EXPECT_EQ(svc.last("POST /v1/node/jobs/img-7/result")->jsonBody()["ok"], false);
  // Nor do the stage's status and log in the heartbeat, the UI or the node's log. The status
  // goes with the next beat: one a job poll asks for, or else the minute's own.
  auto reported = [&](const FakeRequest& r) {
    json sp = r.jsonBody()["split"];
    return jstr(sp, "status").find("segmentation fault") != std::string::npos && sp.contains("log");
  };
  ASSERT_TRUE(svc.waitFor(reported, 1, 60000ms + scaled(15s))) << svc.last("POST /v1/node/heartbeat")->body;
  for (auto& b : svc.requests("POST /v1/node/heartbeat")) EXPECT_EQ(b.body.find(token), std::string::npos) << b.body;
  EXPECT_EQ(readFile(data + "/quorlin.log").valueOr("").find(token), std::string::npos);
  node.value()->kill();
  (void)node.value()->wait(5000ms);
  std::ifstream g(record);
  for (std::string line; std::getline(g, line);)
    if (auto j = parseJSON(line); j.ok() && (*j)["event"] == "start") killLeftover((*j)["pid"].get<int>(), record);
}

}  // namespace
}  // namespace q
