// The image chain: the engine's command line and device choice, the checks of image and video
// jobs, the calls to the engine stand-in, and an image and a video job of the binary from the
// service's poll to their results.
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
#include "splitimage.h"
#include "worker.h"
#include "testutil.h"

namespace q {
namespace {

// Polls f every 20 ms until it holds or the time is up. The last call after the loop catches a
// condition that came true during the final sleep.
bool waitUntil(const std::function<bool()>& f, Duration d = scaled(10000ms)) {
  auto end = Clock::now() + d;
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

std::vector<json> records(const std::string& path, const std::string& role, const std::string& event) {
  std::vector<json> out;
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (auto j = parseJSON(line); j.ok() && (*j)["role"] == role && (*j)["event"] == event) out.push_back(*j);
  return out;
}

// The pids come from the record, so this has to run while the test's folder still exists. The
// fixtures call it from their destructor bodies, which run before the TempDir member goes.
void killStarted(const std::string& record) {
  for (const char* role : {"kelpd-img", "vidloom", "kelpd"})
    for (auto& r : records(record, role, "start")) killLeftover(r["pid"].get<int>(), record);
}

// The largest memory figure wins, and the first of two equal ones. The device whose preceding line
// says uma: 1 loses to Vulkan1 although its 16000 MB is more than 8192. A figure of 0 MB still
// counts. A line without a figure, an indented line and a Metal0 line give no device, and a
// carriage return at the line end does no harm.
TEST(ImageEngine, DeviceListings) {
  struct Case {
    const char* listing;
    const char* want;
  } cases[] = {
      {"ggml_vulkan: 0 = Intel Iris | uma: 1\nVulkan0: integrated (16000 MB)\nVulkan1: dedicated (8192 MB)\n", "Vulkan1"},
      {"CUDA0: first (8192 MB)\nCUDA1: second (8192 MB)\n", "CUDA0"},
      {"Vulkan0: tiny (0 MB)\n", "Vulkan0"},
      {"CUDA0: no memory figure\n  Vulkan1: indented (9000 MB)\nMetal0: other (99999 MB)\n", ""},
      {"Vulkan0: a (100 MB)\r\nVulkan1: b (200 MB)\r\n", "Vulkan1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pickKpimgDevice(c.listing), c.want) << c.listing;
}

// A concrete device replaces {gpu}, so Vulkan1 turns "all={gpu},te=cpu" into "all=Vulkan1,te=cpu",
// while auto drops the all= part. Without a given list te=cpu is the default, and a non-empty
// -frames adds vae=cpu because the chain then makes video. With the device cpu and no given list
// the answer is plain cpu.
TEST(ImageEngine, LeadBackendsAndThreads) {
  std::vector<std::string> given = {"-steps", "28", "-lead-backend", "all={gpu},te=cpu", "-foo", "1"};
  std::vector<std::string> video = {"-frames", "49"};
  struct Case {
    std::string device;
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {"auto", given, "te=cpu"},
      {"Vulkan1", given, "all=Vulkan1,te=cpu"},
      {"CUDA0", video, "all=CUDA0,te=cpu,vae=cpu"},
      {"cpu", video, "cpu"},
      {"auto", video, "te=cpu,vae=cpu"},
      {"auto", {"-frames", ""}, "te=cpu"},
      {"CUDA0", {"-lead-backend"}, "all=CUDA0,te=cpu"},  // an odd last element is ignored
  };
  for (const auto& c : cases) EXPECT_EQ(kpimgLeadBackend(c.device, c.args), c.want) << c.device;
  // The variable is cleared first so that a value from the developer's shell cannot replace the
  // computed count. The expected counts are half the cores, held between 1 and 4: 2 gives 1, 64
  // gives 4, and 1 still gives 1.
  ScopedEnv t("QUORLIN_KELPD_THREADS", std::nullopt);
  EXPECT_EQ(kpimgThreads(2), 1);
  EXPECT_EQ(kpimgThreads(64), 4);
  EXPECT_EQ(kpimgThreads(1), 1);
  // Zero is not taken as a thread count, so 6 cores give 3, the same as half without the variable.
  ScopedEnv t2("QUORLIN_KELPD_THREADS", "0");
  EXPECT_EQ(kpimgThreads(6), 3);
}

// Image input is partly corrected and partly refused. A count is brought into 1 to 4, so 0 becomes
// 1 and 9 becomes 4. Steps outside 0 to 50 become 0, as 51 and -3 show. A size without a
// lower-case x falls back to 512x512, but one that has it and does not parse, such as axb, is an
// error. Values of the wrong JSON type are errors too.
TEST(ImageJobs, InputChecks) {
  struct Case {
    std::string input;
    std::string err;  // prefix; empty: accepted
    // Compared just for accepted inputs, so the refused cases leave them at zero.
    int width = 0, height = 0, n = 0, steps = 0;
  } images[] = {
      {R"({"prompt":"a fox","n":0})", "", 512, 512, 1, 0},
      {R"({"prompt":"a fox","n":9,"steps":50,"size":"768x512"})", "", 768, 512, 4, 50},
      {R"({"prompt":"a","size":"large","steps":51})", "", 512, 512, 1, 0},
      {R"({"prompt":"a","size":"768X512","steps":-3})", "", 512, 512, 1, 0},
      {R"({"prompt":"a","size":"1024x256"})", "", 1024, 256, 1, 0},
      {R"({"prompt":"a","size":"1040x512"})", "size \"1040x512\": width and height must be 256-1024 and multiples of 16"},
      {R"({"prompt":"a","size":"axb"})", "size \"axb\": width"},
      {R"({"prompt":"a","size":"512x512x2"})", "size \"512x512x2\": width"},
      {R"({"prompt":"  "})", "prompt is required"},
      {R"({"size":"512x512"})", "prompt is required"},
      {R"({"prompt":"a","n":"2"})", "n: "},
      {R"({"prompt":"a","steps":2.5})", "steps: "},
      {R"(["prompt"])", "job input is not a JSON object"},
      {R"({"prompt":)", "'"},
      {"{\"prompt\":\"" + std::string(20000, 'p') + "\"}", "prompt is longer than 16384 bytes"},
  };
  for (const auto& c : images) {
    auto r = readImageJob(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().msg;
      EXPECT_EQ(std::make_tuple(r->width, r->height, r->n, r->steps), std::make_tuple(c.width, c.height, c.n, c.steps))
          << c.input;
      // None of the accepted cases names a seed, so the reader has to choose one, from 1 to
      // 999999999.
      EXPECT_GT(r->seed, 0);
      EXPECT_LT(r->seed, 1000000000);
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      // A lone quote marks the case of broken JSON: it must fail, but its message is not compared.
      if (c.err != "'") {
        EXPECT_TRUE(startsWith(r.error().msg, c.err)) << c.input << ": " << r.error().msg;
      }
    }
  }
  // A seed in the input is kept as it is.
  EXPECT_EQ(readImageJob(R"({"prompt":"a","seed":77})")->seed, 77);

  // Video sizes are stricter than image sizes: a bad one is refused. 640x360 fails because 360 is
  // not a multiple of 16, and 1296x720 because 1296, though 81 times 16, is above 1280. A width
  // without a height is ignored and the default 512x288 is used. The n and steps fields of Case
  // play no part here.
  Case videos[] = {
      {R"({"prompt":"a","width":640})", "", 512, 288},
      {R"({"prompt":"a","size":"640x352"})", "", 640, 352},
      {R"({"prompt":"a","size":"640x360"})", "size 640x360: width and height must be 128-1280 and multiples of 16"},
      {R"({"prompt":"a","width":1296,"height":720})", "size 1296x720: width"},
      {R"({"prompt":"a","frames":-1})", "frames -1: at most 121"},
      {R"({"prompt":"a","frames":122})", "frames 122: at most 121"},
      {R"({"prompt":"","frames":1})", "prompt is required"},
  };
  for (const auto& c : videos) {
    auto r = readVideoJob(c.input);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().msg;
      EXPECT_EQ(std::make_pair(r->width, r->height), std::make_pair(c.width, c.height)) << c.input;
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_TRUE(startsWith(r.error().msg, c.err)) << c.input << ": " << r.error().msg;
    }
  }
  // A negative prompt of blanks becomes empty, while one with text keeps its outer spaces, as "
  // blur " below shows. Zero frames is accepted and passed on as zero.
  auto v = readVideoJob(R"({"prompt":"a","negative_prompt":"   ","frames":0})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->negative, "");
  EXPECT_EQ(v->frames, 0);
  EXPECT_EQ(readVideoJob(R"({"prompt":"a","negative_prompt":" blur "})")->negative, " blur ");
}

// The fields ms, bytes, stageMs and hops are always in the report, as empty strings when their
// header is absent. The fields chainMs and trace appear when there is something to put in them, so
// a trace header that is not JSON is left out instead of failing the image.
TEST(ImageJobs, ChainReport) {
  Headers h;
  h.set("x-image-ms", "12");
  h.set("X-Chain-Hops", "2");
  h.set("X-Chain-Trace", "not json");
  EXPECT_EQ(imageChainReport(h), json({{"ms", "12"}, {"bytes", ""}, {"stageMs", ""}, {"hops", "2"}}));
  h.set("X-Chain-Trace", R"([{"stage":0}])");
  h.set("X-Chain-Ms", "40");
  json r = imageChainReport(h);
  EXPECT_EQ(r["trace"], json::parse(R"([{"stage":0}])"));
  EXPECT_EQ(r["chainMs"], "40");
}

// A data folder and a Split that leads an image chain on the stand-ins.
struct ImageStage {
  // Members are destroyed in reverse order, so the folder and the service declared first outlive
  // the store, engines and split that use them. The environment guards below also need both of
  // them already built.
  TempDir dir;
  FakeService svc;
  std::string data, record, standin = QUORLIN_STANDINS "/engine_standin";
  ScopedEnv api{"QUORLIN_API", std::nullopt}, rec{"STANDIN_RECORD", std::nullopt};
  // Clears an override from the outer environment, which would otherwise be used in place of the
  // engine linked into the data folder.
  ScopedEnv img{"QUORLIN_KELPD_IMG", std::nullopt};
  std::unique_ptr<Store> store;
  std::unique_ptr<Engines> engines;
  std::unique_ptr<Split> split;
  PlanItem item;
  // The first field is the engine flag that precedes the file's path on the command line. It is
  // empty for the slice, which goes with -model. The digests are 64 characters long because a plan
  // with a malformed one is refused, as EngineCommands checks.
  ModelFile slice{"", "https://files.example/flux-0-8.gguf", std::string(64, 'a'), 1};
  ModelFile vae{"-vae", "https://files.example/vae.gguf", std::string(64, 'b'), 1};
  ModelFile t5{"-t5xxl", "https://files.example/t5.gguf", std::string(64, 'c'), 1};

  // These initialisers take the place of the nullopt defaults of api and rec. The record path is
  // spelled out here because the member record gets its value later, in the body.
  ImageStage() : api("QUORLIN_API", svc.url()), rec("STANDIN_RECORD", dir.path + "/record.jsonl") {
    data = dir.path + "/data";
    record = dir.path + "/record.jsonl";
    auto st = Store::open(data);
    (*st)->Update([](Settings& s) {
      s.session = "sess";
      s.enabled = s.gpu = true;
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
    });
    store = std::move(st.value());
    engines = std::make_unique<Engines>(data);
    // No peers and no members: this node is the whole chain.
    svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "k"}, {"peers", json::array()}, {"members", json::array()}});
    SplitOptions o;
    // Short waits keep the tests quick. At one step per try, 20 probes of 50 ms come to one second
    // and 40 node checks to two.
    o.retryWait = 300ms;
    o.enginePause = 50ms;
    o.tick = 200ms;
    o.probeStep = 50ms;
    o.probeTries = 20;
    o.nodeStep = 50ms;
    o.nodeTries = 40;
    o.settle = 100ms;
    split = std::make_unique<Split>(rigHooks(*store, engines.get()), o);
    // Gives the same answer on every machine, whatever GPU it has. EngineCommands relies on it
    // when it expects -backend cpu and all=cpu.
    split->hooks.bundleGPU = [](const std::string&) { return std::string("cpu"); };
    // Lays out the engine bundle as if installed, with its .ok marker. EngineCommands compares
    // this exact path with the program and working folder of the command.
    std::string files = data + "/engines/kelpd-img-8-bundle/files";
    EXPECT_TRUE(makeDirs(files, 0755).ok());
    EXPECT_EQ(::symlink(standin.c_str(), (files + "/kelpd-img").c_str()), 0);
    EXPECT_TRUE(writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok());
    EXPECT_TRUE(makeDirs(data + "/split/worker", 0755).ok());
    EXPECT_EQ(::symlink(standin.c_str(), (data + "/split/vidloom").c_str()), 0);
    EXPECT_TRUE(writeFile(data + "/split/.vidloom-48", "", 0644).ok());
    // Puts small files and their .ok markers at the paths Engines itself gives, so the stage finds
    // its weights without a download.
    for (const ModelFile& f : {slice, vae, t5}) {
      std::string p = engines->filePath(f);
      EXPECT_TRUE(makeDirs(dirName(p), 0755).ok());
      EXPECT_TRUE(writeFile(p, "weights", 0644).ok());
      EXPECT_TRUE(writeFile(p + ".ok", "", 0644).ok());
    }
    item.model = "flux-dev";
    item.role = "head";
    item.engine = "kelpd-img";
    // The member leads with blocks 0 to 8 of 19. The 8 comes back as -lead-end in the engine's
    // command and as "end" in the request that loads the slice into the chain node.
    item.blockStart = 0;
    item.blockEnd = 8;
    item.blocks = 19;
    item.packURL = slice.url;
    item.packSHA = slice.sha256;
    item.packMB = 1;
    item.leadFiles = {vae, t5};
    // A mix that tests the filtering of arguments: -steps 28 reaches the command, -lead-backend
    // has {gpu} filled in and goes last, and -foo is dropped.
    item.leadArgs = {"-steps", "28", "-lead-backend", "all={gpu},te=cpu", "-foo", "1"};
    item.teNode = "node-te";
    // Both hooks copy item at the time of the call, so they follow a change to it. They hold this,
    // so the fixture must stay where it was built.
    split->hooks.items = [this]() -> std::pair<std::vector<PlanItem>, bool> { return {{item}, true}; };
    split->hooks.splitItem = [this] { return std::optional<PlanItem>(item); };
  }
  // Split has to go first: while it runs it could start another engine after the record was read.
  // What is still running is then ended by pid.
  ~ImageStage() {
    split.reset();
    killStarted(record);
  }
  std::string path(const ModelFile& f) { return engines->filePath(f); }
};

// Checks the command line kpimgWorker builds, without starting anything. The first port is the
// address the engine serves on, and the second that of the local chain node it calls.
TEST(ImageStage, EngineCommands) {
  ImageStage s;
  auto c = s.split->kpimgWorker(5001, 5002, s.item);
  ASSERT_TRUE(c.ok()) << c.error().msg;
  std::string prog = s.data + "/engines/kelpd-img-8-bundle/files/kelpd-img";
  // Compared as a whole, so the order counts too. The id in teNode becomes a relay address on the
  // node's own UI port, and each lead file follows its flag.
  std::vector<std::string> want = {prog, "-addr", "127.0.0.1:5001", "-model", s.path(s.slice), "-stack", "dit",
                                   "-blocks", "19", "-threads", std::to_string(kpimgThreads(int(std::thread::hardware_concurrency()))),
                                   "-backend", "cpu", "-vae", s.path(s.vae), "-t5xxl", s.path(s.t5), "-te-remote",
                                   std::string("http://127.0.0.1:") + kRigUIPort + "/relay/node-te/kpimg", "-steps", "28",
                                   "-lead-end", "8", "-node", "http://127.0.0.1:5002/internal/chain", "-lead-backend", "all=cpu,te=cpu"};
  EXPECT_EQ(c->argv, want);
  EXPECT_EQ(c->cwd, s.data + "/engines/kelpd-img-8-bundle/files");
  EXPECT_EQ(c->env->get("VL_NODE_NAME"), "node-self");
  EXPECT_TRUE(c->env->get("QUORLIN_KELPD_TOKEN").has_value());

  // A text-encoder server; without a family it gets no text-encoder arguments.
  PlanItem part = s.item;
  // The same slice in the role of a part. It gets none of the lead's arguments, but can serve the
  // text encoder for others.
  part.role = "part";
  part.teFiles = {s.t5, s.vae};
  part.teFamily = "flux";
  c = s.split->kpimgWorker(5001, 5002, part);
  ASSERT_TRUE(c.ok());
  // The last six arguments are the text-encoder ones. The t5 file appears twice, as the value of
  // -serve-te and after its own flag.
  std::vector<std::string> tail(c->argv.end() - 6, c->argv.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"-serve-te", s.path(s.t5), "-t5xxl", s.path(s.t5), "-family", "flux"}));
  part.teFamily = "";
  // Thirteen is the program and the six pairs from -addr to -backend, so nothing is added when the
  // family is empty.
  EXPECT_EQ(s.split->kpimgWorker(5001, 5002, part)->argv.size(), 13u);

  // An id with a path in it must not reach the relay address, and a digest of the wrong form
  // counts as no slice at all.
  PlanItem bad = s.item;
  bad.teNode = "../x";
  EXPECT_FALSE(s.split->kpimgWorker(1, 2, bad).ok());
  bad = s.item;
  bad.packSHA = "short";
  EXPECT_EQ(s.split->kpimgWorker(1, 2, bad).error().msg, "no slice of flux-dev in the plan");
  // An override that names an absent file is an error. It does not fall back to the installed
  // bundle, which is still there.
  ScopedEnv other("QUORLIN_KELPD_IMG", s.dir.path + "/absent");
  EXPECT_EQ(s.split->kpimgWorker(1, 2, s.item).error().msg, "no kelpd-img engine at " + s.dir.path + "/absent");
}

// The answer is remembered by program path, so the second call starts no process and the record
// holds one start. The path lies in a fresh folder, so an answer remembered by another test cannot
// match it.
TEST(ImageStage, DeviceListedOncePerProgram) {
  TempDir d;
  std::string prog = d.path + "/kelpd-img";
  ASSERT_EQ(::symlink(QUORLIN_STANDINS "/engine_standin", prog.c_str()), 0);
  ScopedEnv rec("STANDIN_RECORD", d.path + "/rec.jsonl");
  EXPECT_EQ(kpimgBestDevice(prog), "CUDA0");
  EXPECT_EQ(kpimgBestDevice(prog), "CUDA0");
  EXPECT_EQ(records(d.path + "/rec.jsonl", "kelpd-img", "start").size(), 1u);
  EXPECT_EQ(kpimgBestDevice(d.path + "/missing"), "");
}

TEST(ImageStage, ImagesAndVideosFromTheEngine) {
  // Comes before the fixture because the engines get their environment when they start. A failure
  // set outside would otherwise spoil this test.
  ScopedEnv f("STANDIN_FAIL", std::nullopt);
  ImageStage s;
  // Nothing is running before Reload, so the image call names the status, off. The video call is
  // refused for its model, which this member does not lead.
  EXPECT_EQ(s.split->Image(Ctx(), "flux-dev", R"({"prompt":"a"})").error().msg,
            "the image chain is not running here (off)");
  EXPECT_EQ(s.split->Video(Ctx(), "other", R"({"prompt":"a"})").error().msg,
            "this member does not lead a video chain of other");
  // The stage comes up in the background, so the test has to poll the status before it sends work.
  s.split->Reload();
  ASSERT_TRUE(waitUntil([&] { return s.split->Status() == "running"; }, scaled(20000ms))) << s.split->Status();
  auto shards = records(s.record, "vidloom", "request");
  bool loaded = false;
  // The body is compared as text, so the order of its keys matters.
  for (auto& r : shards) loaded = loaded || r["body"] == R"({"end":8,"model":"flux-dev","stack":"dit","start":0})";
  EXPECT_TRUE(loaded);

  // Every limit is met at once: n 9 becomes 4 and steps 51 become 0. Each image takes the seed
  // plus its index, so the fourth has 103.
  auto r = s.split->Image(Ctx(), "flux-dev", R"({"prompt":"a fox","n":9,"seed":100,"steps":51,"size":"768x512"})");
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->units, 4);
  ASSERT_EQ(r->answer["data"].size(), 4u);
  EXPECT_EQ(r->answer["model"], "flux-dev");
  EXPECT_EQ(r->answer["data"][3]["seed"], 103);
  EXPECT_EQ(base64Decode(r->answer["data"][0]["b64_json"].get<std::string>()).value(),
            std::string("\x89PNG\r\n\x1a\nstandin", 15));
  // The values come from the engine's response headers. The 15 bytes are the 8 of the PNG
  // signature and the 7 of "standin".
  EXPECT_EQ(r->answer["data"][0]["chain"],
            json({{"ms", "12"}, {"bytes", "15"}, {"stageMs", "5"}, {"chainMs", "9"}, {"hops", "1"},
                  {"trace", json::parse(R"([{"stage":0,"ms":5}])")}}));
  std::vector<std::string> bodies;
  std::string token;
  // One request is made per image, so four bodies are expected. The token sent with them must be
  // the one TEServer gives out, which is compared below.
  for (auto& q : records(s.record, "kelpd-img", "request"))
    if (q["path"] == "/v1/image") {
      bodies.push_back(q["body"]);
      token = q["headers"]["x-vl-internal"];
    }
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0], R"({"height":512,"model":"flux-dev","prompt":"a fox","seed":100,"stack":"dit","steps":0,"width":768})");
  EXPECT_EQ(token, s.split->TEServer().second);

  // The width alone is ignored, so 512 by 288 is what reaches the engine and the answer.
  auto v = s.split->Video(Ctx(), "flux-dev", R"({"prompt":"waves","negative_prompt":"blur","frames":25,"seed":5,"width":640})");
  ASSERT_TRUE(v.ok()) << v.error().msg;
  EXPECT_EQ(v->units, 1);
  json d = v->answer["data"][0];
  EXPECT_EQ(std::make_tuple(d["width"], d["height"], d["frames"], d["fps"], d["seed"]),
            std::make_tuple(json(512), json(288), json(25), json(24), json(5)));
  // The length 12 is given because the text has zero bytes inside, at which a plain C string would
  // end.
  EXPECT_TRUE(startsWith(base64Decode(d["b64_avi"].get<std::string>()).value(), std::string("RIFF\0\0\0\0AVI ", 12)));
  std::string vbody;
  for (auto& q : records(s.record, "kelpd-img", "request"))
    if (q["path"] == "/v1/video") vbody = q["body"];
  // The job's negative_prompt is sent to the engine as "negative".
  EXPECT_EQ(vbody, R"({"frames":25,"height":288,"model":"flux-dev","negative":"blur","prompt":"waves","seed":5,"stack":"dit","steps":0,"width":512})");
  // Each job must take back its count when it ends, or the stage would look busy for good.
  EXPECT_EQ(s.split->busy_.load(), 0);
}

// An error body is trimmed and cut, so 400 letters between blanks give 300. With failcall=2 the
// second of three images fails and the whole job fails with it, with no partial answer. The size
// cases are one byte over the limit: 33554433 for an image and 16777217 for a video.
TEST(ImageStage, EngineAnswersThatFail) {
  struct Case {
    std::string fail, body;
    bool video;
    std::string input, err;
  } cases[] = {
      {"kelpd-img:status=503", "  " + std::string(400, 'e') + "  ", false, R"({"prompt":"a"})",
       "image lead answered 503 Service Unavailable: " + std::string(300, 'e')},
      {"kelpd-img:failcall=2", "", false, R"({"prompt":"a","n":3})", "image lead answered 500 Internal Server Error: engine failed"},
      {"kelpd-img:size=" + std::to_string((32 << 20) + 1), "", false, R"({"prompt":"a"})", "image lead answered more than 32 MiB"},
      {"kelpd-img:notimage", "", false, R"({"prompt":"a"})", "image lead answered 200 OK without an image (28 bytes)"},
      {"kelpd-img:size=" + std::to_string((16 << 20) + 1), "", true, R"({"prompt":"a"})", "video lead answered more than 16 MiB"},
      {"kelpd-img:status=500", "", true, R"({"prompt":"a"})", "video lead answered 500 Internal Server Error: engine failed"},
  };
  for (const auto& c : cases) {
    // Both guards stand before the fixture, so the engines start with these values and are gone
    // before the old ones are put back.
    ScopedEnv f("STANDIN_FAIL", c.fail);
    ScopedEnv b("STANDIN_ERROR_BODY", c.body);
    ImageStage s;
    s.split->Reload();
    ASSERT_TRUE(waitUntil([&] { return s.split->Status() == "running"; }, scaled(20000ms))) << s.split->Status();
    auto r = c.video ? s.split->Video(Ctx(), "flux-dev", c.input) : s.split->Image(Ctx(), "flux-dev", c.input);
    ASSERT_FALSE(r.ok()) << c.fail;
    EXPECT_EQ(r.error().msg, c.err) << c.fail;
    // A failed job must also give back its place.
    EXPECT_EQ(s.split->busy_.load(), 0);
  }
}

// ---- through the binary ---------------------------------------------------------------

// A signed-in data folder with the image stage installed as an earlier run left it (the
// engine stand-in as kelpd-img and as the chain node, a GPU build of the text engine), and
// the binary run against a fake service whose plan makes this member lead flux-dev.
struct ImageNode {
  TempDir dir;
  std::string data = dir.path + "/data", record = dir.path + "/record.jsonl", bin = dir.path + "/bin";
  ModelFile slice{"", "https://files.example/flux-0-8.gguf", std::string(64, 'c'), 1};
  ModelFile vae{"-vae", "https://files.example/flux-vae.gguf", std::string(64, 'd'), 1};
  std::unique_ptr<Child> node;

  // The node is ended and waited for first, since it could otherwise start an engine again after
  // killStarted had read the record.
  ~ImageNode() {
    if (node) {
      node->kill();
      (void)node->wait(5000ms);
    }
    killStarted(record);
  }
  // A fatal assertion leaves just the function it is in, so callers wrap seed and start in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void seed() {
    ASSERT_TRUE(makeDirs(bin, 0755).ok());
    // The link has the name of the real tool, and start puts this folder first in PATH, so the
    // node sees the same GPU on every machine.
    ASSERT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (bin + "/nvidia-smi").c_str()), 0);
    {
      // The inner block closes the store before the image stage is seeded and before the binary
      // opens the same folder.
      auto st = Store::open(data);
      ASSERT_TRUE(st.ok());
      (*st)->Update([](Settings& s) {
        s.session = "session-1";
        s.nodeId = "node-self";
        s.nodeToken = "node-token-1";
        s.consent = 1;
        s.enabled = s.gpu = s.cpu = s.split = true;
      });
    }
    ASSERT_NO_FATAL_FAILURE(test::seedImageStage(data, QUORLIN_STANDINS "/engine_standin", slice, vae));
  }
  // The plan entry as the service sends it in a heartbeat answer. Its slice and vae are the ones
  // seed installs, so the node has nothing to download.
  json item() const {
    return {{"model", "flux-dev"}, {"role", "head"}, {"engine", "kelpd-img"}, {"blockStart", 0},
            {"blockEnd", 8},       {"blocks", 19},   {"packURL", slice.url}, {"packSHA", slice.sha256},
            {"packMB", 1},         {"leadFiles", json::parse("[" + toJSON(vae).dump() + "]")}};
  }
  void start(const FakeService& svc, const std::string& fail, const std::string& errorBody = "") {
    // A changed copy is given to the child, and the test's own environment stays as it is. The
    // engines get the STANDIN values through the node that starts them.
    Env env = Env::current();
    env.set("PATH", bin + ":" + getenvStr("PATH"));
    env.set("NVIDIA_SMI_STANDIN_OUT", "NVIDIA Stand-in GPU, 8192\n");
    env.set("QUORLIN_DATA", data);
    env.set("QUORLIN_API", svc.url());
    env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47996)));
    env.set("QUORLIN_NO_UPDATE", "1");
    // A loopback address keeps the node from reaching a relay outside this machine.
    env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
    env.set("STANDIN_RECORD", record);
    env.set("STANDIN_FAIL", fail);
    env.set("STANDIN_ERROR_BODY", errorBody);
    env.unset("QUORLIN_UPDATED");
    ChildOptions co;
    co.argv = {QUORLIN_BIN, "--headless"};
    co.env = env;
    co.logPath = dir.path + "/node.out";
    auto n = Child::start(co);
    ASSERT_TRUE(n.ok());
    node = std::move(n.value());
  }
};

TEST(ImageProcess, AnImageAndAVideoJobFromPollToResult) {
  ImageNode n;
  ASSERT_NO_FATAL_FAILURE(n.seed());
  // Before the service: its handler writes these until the service is gone.
  std::atomic<int> handed{0};
  std::mutex offersMu;
  std::vector<json> offers;
  FakeService svc;
  json item = n.item();
  // The node learns from this answer that it leads flux-dev, and starts the stage because of it.
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", json::array()}, {"members", json::array()}});
  svc.onJSON("POST /v1/node/jobs/img-1/result", {{"ok", true}});
  svc.onJSON("POST /v1/node/jobs/vid-1/result", {{"ok", true}});
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    json types = r.jsonBody()["types"];
    {
      std::lock_guard lk(offersMu);
      offers.push_back(r.jsonBody());
    }
    auto has = [&](const char* t) { return types.is_array() && std::find(types.begin(), types.end(), t) != types.end(); };
    // The counter sets the order: at 0 the image is handed out, and at 1 the video. When two polls
    // both read 0, the exchange decides which of them gets the job.
    if (has("image") && handed.load() == 0 && handed.exchange(1) == 0)
      return FakeReply::json({{"id", "img-1"}, {"type", "image"}, {"model", "flux-dev"},
                              {"input", {{"prompt", "a fox"}, {"n", 2}, {"seed", 40}}}});
    if (has("video") && handed.load() == 1 && handed.exchange(2) == 1)
      return FakeReply::json({{"id", "vid-1"}, {"type", "video"}, {"model", "flux-dev"},
                              {"input", {{"prompt", "waves"}, {"frames", 25}, {"seed", 9}}}});
    return FakeReply::noJob(200ms);
  });

  ASSERT_NO_FATAL_FAILURE(n.start(svc, "vidloom:runnable=1500"));
  // The node has to start, bring up the chain and only then ask for image work, hence the long
  // limits. If a result does not come, the node's log is shown.
  bool done = svc.waitFor("POST /v1/node/jobs/img-1/result", 1, 60000ms) &&
              svc.waitFor("POST /v1/node/jobs/vid-1/result", 1, 60000ms);
  ASSERT_TRUE(done) << readFile(n.data + "/quorlin.log").valueOr("");
  json img = svc.last("POST /v1/node/jobs/img-1/result")->jsonBody();
  EXPECT_EQ(img["ok"], true) << img.dump();
  EXPECT_EQ(img["units"], 2);
  ASSERT_EQ(img["output"]["data"].size(), 2u);
  // The second of two images has the seed 40 plus 1.
  EXPECT_EQ(img["output"]["data"][1]["seed"], 41);
  EXPECT_EQ(img["output"]["data"][0]["chain"]["stageMs"], "5");
  EXPECT_EQ(base64Decode(img["output"]["data"][0]["b64_json"].get<std::string>()).value(),
            std::string("\x89PNG\r\n\x1a\nstandin", 15));
  json vid = svc.last("POST /v1/node/jobs/vid-1/result")->jsonBody();
  EXPECT_EQ(vid["ok"], true) << vid.dump();
  EXPECT_EQ(vid["units"], 1);
  EXPECT_EQ(vid["output"]["data"][0]["frames"], 25);
  EXPECT_EQ(vid["output"]["data"][0]["width"], 512);
  EXPECT_EQ(vid["output"]["model"], "flux-dev");
  // Image and video were offered only for the image chain this member leads, once it ran.
  {
    std::lock_guard lk(offersMu);
    for (auto& o : offers) {
      json t = o["types"];
      bool media = t.is_array() && (std::find(t.begin(), t.end(), "video") != t.end() ||
                                    std::find(t.begin(), t.end(), "image") != t.end());
      if (media) {
        EXPECT_NE(std::find(o["models"].begin(), o["models"].end(), "flux-dev"), o["models"].end())
            << o.dump();
      }
    }
  }
  // The engine program is also run to list its devices, and that run records a start too, so the
  // last start is taken as the one that serves.
  auto starts = records(n.record, "kelpd-img", "start");
  ASSERT_FALSE(starts.empty());
  std::vector<std::string> argv = starts.back()["argv"];
  // The lead backend is the last argument. The plan gives no leadArgs, so te=cpu is the default,
  // and without -frames there is no vae=cpu.
  EXPECT_EQ(argv.back(), "all=CUDA0,te=cpu");  // the listing's dedicated GPU
}

// An engine's error body with bytes that are not UTF-8 reaches the service as text, the bad
// bytes replaced, and the node goes on to its next job.
TEST(ImageProcess, AnEngineErrorOfBadBytesIsPostedAndTheNodeGoesOn) {
  ImageNode n;
  ASSERT_NO_FATAL_FAILURE(n.seed());
  FakeService svc;
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({n.item()})}});
  svc.onJSON("GET /v1/node/split/peers", {{"networkKey", "net-1"}, {"peers", json::array()}, {"members", json::array()}});
  svc.onJSON("POST /v1/node/jobs/img-1/result", {{"ok", true}});
  svc.onJSON("POST /v1/node/jobs/img-2/result", {{"ok", true}});
  std::atomic<int> handed{0};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    json types = r.jsonBody()["types"];
    bool image = types.is_array() && std::find(types.begin(), types.end(), "image") != types.end();
    // The exchange succeeds if the counter still holds the value read, so k + 1 is an id no other
    // poll was given. A poll that loses gets no job.
    int k = handed.load();
    if (image && k < 2 && handed.compare_exchange_strong(k, k + 1))
      return FakeReply::json({{"id", "img-" + std::to_string(k + 1)}, {"type", "image"}, {"model", "flux-dev"},
                              {"input", {{"prompt", "a fox"}}}});
    return FakeReply::noJob(200ms);
  });
  // The engine answers each image call with status 500 and this body, in which two bytes cannot
  // occur in UTF-8. JSON text must be valid UTF-8, so they cannot be posted as they are.
  ASSERT_NO_FATAL_FAILURE(n.start(svc, "vidloom:runnable=1500,kelpd-img:status=500", "out of \xff\xfe memory"));
  bool done = svc.waitFor("POST /v1/node/jobs/img-1/result", 1, 60000ms) &&
              svc.waitFor("POST /v1/node/jobs/img-2/result", 1, 60000ms);
  ASSERT_TRUE(done) << readFile(n.data + "/quorlin.log").valueOr("") << readFile(n.dir.path + "/node.out").valueOr("");
  for (const char* id : {"img-1", "img-2"}) {
    json r = svc.last(std::string("POST /v1/node/jobs/") + id + "/result")->jsonBody();
    EXPECT_EQ(r["ok"], false) << r.dump();
    // EF BF BD is the replacement character U+FFFD in UTF-8. It stands here twice, once for each
    // bad byte, and the text around it is kept.
    EXPECT_EQ(r["error"], "image lead answered 500 Internal Server Error: out of \xEF\xBF\xBD\xEF\xBF\xBD memory");
  }
  // The second result shows that the node took another job after the first error, and this that it
  // outlived both.
  EXPECT_TRUE(n.node->alive());
}

}  // namespace
}  // namespace q
