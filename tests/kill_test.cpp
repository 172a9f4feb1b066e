// A node ended by SIGKILL at a chosen moment loses nothing: the next start finds its files
// whole, resumes or starts over what was half done, counts no engine ready that is not whole
// and leaves no process or container of the earlier run behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "desktop_proc.h"
#include "engines.h"
#include "fakes/fake_service.h"
#include "fakes/test_archives.h"
#include "fakes/test_images.h"
#include "plan.h"
#include "split.h"
#include "testutil.h"

namespace q {
namespace {

namespace fs = std::filesystem;

// A signed-in node on a data folder of its own, against a fake service; started again on the
// same folder after each kill.
struct KillRig {
  ::TempDir dir;
  std::string data = dir.path + "/data";
  FakeService svc;
  int port = desk::freePort();
  std::unique_ptr<Child> node;
  int starts = 0;

  Env env() const {
    Env e = desk::nodeEnv(data, port);
    e.set("QUORLIN_API", svc.url());
    return e;
  }
  void start(const Env& e) {
    starts++;
    auto c = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"},
                                       .env = e,
                                       .logPath = dir.path + "/node-" + std::to_string(starts) + ".out"});
    ASSERT_TRUE(c.ok()) << c.error().msg;
    node = std::move(*c);
    ASSERT_TRUE(
        eventually([&] { return desk::localCall(port, "GET", "/api/state").status == 200; }, scaled(20s)))
        << log() << "\n--- start " << starts << " said ---\n"
        << readFile(dir.path + "/node-" + std::to_string(starts) + ".out").valueOr("");
  }
  void hardKill() {
    ASSERT_TRUE(node);
    ::kill(node->pid(), SIGKILL);
    ASSERT_TRUE(node->wait(scaled(10s)).has_value());
    node.reset();
  }
  std::string log() const { return readFile(data + "/quorlin.log").valueOr(""); }
  ~KillRig() {
    if (node) node->kill();
  }
};

// The file's identity: a rename over it gives it a new one.
ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// Files the node rewrites while it runs. Each is killed in the middle of a stream of rewrites
// and must be whole, and hold what the node keeps in it, before and after the next start.
struct Rewritten {
  const char* name;
  const char* file;
  std::vector<std::pair<std::string, std::string>> env;
  // Makes the node rewrite the file until stop is set (nothing when the node does it itself).
  std::function<void(int port, const std::atomic<bool>& stop)> churn;
  std::function<void(const json& doc)> whole;
  std::function<void(const std::string& data)> seed = nullptr;
};

// Records of other members as a saved table holds them, fresh now.
constexpr int kSavedMembers = 2000;
void seedGossipTable(const std::string& data) {
  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  json list = json::array();
  for (int i = 0; i < kSavedMembers; i++) {
    std::string id = "n-peer-" + std::to_string(i);
    json body = {{"node", id}, {"at", nowMs}, {"country", "DE"}, {"os", "linux"}, {"version", "0.6.43"}};
    list.push_back({{"env",
                     {{"body", base64Encode(body.dump())},
                      {"sig", std::string(88, 'A')},
                      {"cert",
                       {{"node", id},
                        {"pub", std::string(44, 'B')},
                        {"exp", nowMs / 1000 + 86400},
                        {"sig", std::string(88, 'C')}}},
                      {"hops", 1}}},
                    {"via", "n-peer-0"}});
  }
  ASSERT_TRUE(writeFile(data + "/gossip-table.json", list.dump(), 0600).ok());
}

TEST(HardKill, FilesRewrittenWhileTheNodeRunsStayWhole) {
  const Rewritten cases[] = {
      {"settings",
       "settings.json",
       {},
       [](int port, const std::atomic<bool>& stop) {
         for (bool on = true; !stop; on = !on)
           (void)desk::localCall(port, "POST", "/api/settings", json{{"idleOnly", on}}.dump());
       },
       [](const json& doc) {
         EXPECT_EQ(jstr(doc, "session"), "session-1");
         EXPECT_EQ(jstr(doc, "nodeToken"), "node-token-1");
         EXPECT_TRUE(doc.contains("idleOnly"));
         EXPECT_TRUE(doc.value("cpu", false));
       }},
      // The gossip task saves its table every fourth round: rounds of 20 ms save it five times
      // a second. The table the node starts from is a saved one.
      {"gossip table",
       "gossip-table.json",
       {{"QUORLIN_GOSSIP_SECONDS", "0.02"}},
       nullptr,
       [](const json& doc) {
         ASSERT_TRUE(doc.is_array());
         EXPECT_EQ(doc.size(), size_t(kSavedMembers)) << "every fresh record is saved again";
       },
       seedGossipTable},
  };
  for (const Rewritten& c : cases) {
    SCOPED_TRACE(c.name);
    KillRig rig;
    ASSERT_TRUE(desk::seedSignedIn(rig.data, [](Settings& s) { s.cpu = true; }));
    if (c.seed) {
      ASSERT_NO_FATAL_FAILURE(c.seed(rig.data));
    }
    rig.svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array()}});
    std::string path = rig.data + "/" + c.file;
    Env e = rig.env();
    for (auto& [k, v] : c.env) e.set(k, v);
    ASSERT_NO_FATAL_FAILURE(rig.start(e));
    std::atomic<bool> stop{false};
    std::thread churn;
    if (c.churn) churn = std::thread([&] { c.churn(rig.port, stop); });
    auto joinChurn = [&] {
      stop = true;
      if (churn.joinable()) churn.join();
    };
    Finally<decltype(joinChurn)> joined{joinChurn};
    // The kill comes once the file was replaced a few times, with rewrites still going on.
    ino_t seen = 0;
    int replaced = 0;
    EXPECT_TRUE(eventually(
        [&] {
          ino_t now = inodeOf(path);
          if (now != 0 && now != seen) seen = now, replaced++;
          return replaced >= 4;
        },
        scaled(30s)))
        << rig.log();
    ASSERT_NO_FATAL_FAILURE(rig.hardKill());
    joinChurn();

    auto read = [&] { return parseJSON(readFile(path).valueOr("")); };
    auto doc = read();
    ASSERT_TRUE(doc.ok()) << readFile(path).valueOr("(missing)");
    c.whole(*doc);
    ASSERT_NO_FATAL_FAILURE(rig.start(e));
    ASSERT_NO_FATAL_FAILURE(rig.hardKill());
    doc = read();
    ASSERT_TRUE(doc.ok()) << readFile(path).valueOr("(missing)");
    c.whole(*doc);
  }
}

// ---- the text engine's install, killed part-way

// Every process the engine stand-in recorded a start of, with its arguments.
struct Started {
  int pid;
  json argv;
  std::string role;
};
std::vector<Started> startedIn(const std::string& record) {
  std::vector<Started> out;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);)
    if (auto j = parseJSON(line); j.ok() && (*j)["event"] == "start")
      out.push_back({(*j)["pid"].get<int>(), (*j)["argv"], jstr(*j, "role")});
  return out;
}

// Ends every process the stand-ins recorded a start of, also when a test fails.
struct EndRecorded {
  std::string record;
  ~EndRecorded() {
    for (auto& s : startedIn(record)) killLeftover(s.pid, record);
  }
};

// The start's line on the engine processes of an earlier run that it stopped names pid.
bool sweptAtStart(const std::string& log, int pid) {
  for (auto& line : split(log, '\n')) {
    auto at = line.find("left over by an earlier run: [");
    if (at == std::string::npos) continue;
    std::string list = line.substr(at + 30);
    for (auto& p : split(list.substr(0, list.find(']')), ' '))
      if (p == std::to_string(pid)) return true;
  }
  return false;
}

struct InstallKill {
  const char* name;
  bool stallDownload;  // the host stops sending half-way and the node is killed there
  bool hangSelfTest;   // the download is whole and the node is killed during the self-test
};

TEST(HardKill, AnEngineInstallKilledPartWayIsResumedOrRedoneAndNeverCountedReady) {
  const InstallKill cases[] = {
      {"during the verified download", true, false},
      {"during the install's self-test", false, true},
  };
  std::string standin = std::string(QUORLIN_STANDINS) + "/engine_standin";
  auto program = readFile(standin, 256u << 20);
  ASSERT_TRUE(program.ok());
  json files = json::array({{{"path", "kelpd"}, {"size", program->size()}, {"sha256", sha256Hex(*program)}}});
  json manifest = {{"format", 1},
                   {"engine", "kelpd"},
                   {"version", "39"},
                   {"os", "linux"},
                   {"arch", "amd64"},
                   {"gpu", "cpu"},
                   {"selftest", {"kelpd", "-selftest"}},
                   {"selftestExpect", "self-test: ok"},
                   {"files", files}};
  const std::string archive = test::makeTarGz(
      {test::file("bundle.json", manifest.dump()), test::file("files/kelpd", *program, 0755)});
  const int64_t half = int64_t(archive.size() / 2);

  for (const InstallKill& c : cases) {
    SCOPED_TRACE(c.name);
    KillRig rig;
    std::string record = rig.dir.path + "/record.jsonl";
    EndRecorded cleanup{record};
    ASSERT_TRUE(desk::seedSignedIn(rig.data, [](Settings& s) {
      s.gpu = true;
      s.split = true;
    }));
    // The chain node and the slice are in place; only the engine is to be installed.
    ASSERT_TRUE(makeDirs(rig.data + "/split/worker", 0755).ok());
    ASSERT_TRUE(writeFile(rig.data + "/split/vidloom", *program, 0755).ok());
    ASSERT_TRUE(writeFile(rig.data + "/split/.vidloom-48", "", 0644).ok());
    ModelFile slice{"", "https://files.example/qwen-7b.gguf", std::string(64, 'b'), 1};
    Engines eng(rig.data);
    std::string pack = eng.filePath(slice);
    ASSERT_TRUE(makeDirs(dirName(pack), 0755).ok());
    ASSERT_TRUE(writeFile(pack, "weights", 0644).ok());
    ASSERT_TRUE(writeFile(pack + ".ok", "", 0644).ok());
    json stage = {{"model", "qwen-7b"},   {"role", "head"},          {"engine", "kelpd"},
                  {"blockStart", 0},      {"blockEnd", 8},           {"blocks", 28},
                  {"packURL", slice.url}, {"packSHA", slice.sha256}, {"packMB", 1}};
    rig.svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({stage})}});
    rig.svc.onJSON("GET /v1/node/split/peers",
                   {{"networkKey", "net-1"}, {"peers", {"peer-a"}}, {"members", json::array()}});
    rig.svc.onJSON("GET /bundles/kelpd/39/pins.json",
                   {{"rows", json::array({{{"name", "kelpd-cpu.tgz"},
                                           {"os", "linux"},
                                           {"arch", "amd64"},
                                           {"gpu", "cpu"},
                                           {"sha256", sha256Hex(archive)},
                                           {"size", 1 + archive.size() / (1 << 20)}}})}});
    std::atomic<bool> stall{c.stallDownload};
    rig.svc.on("GET /bundles/kelpd/39/kelpd-cpu.tgz", [&](const FakeRequest& r) {
      std::string range = r.headers.get("Range");
      int64_t from = startsWith(range, "bytes=") ? std::atoll(range.c_str() + 6) : 0;
      FakeReply f;
      if (from >= int64_t(archive.size())) {
        f.status = 416;
        return f;
      }
      f.body = archive.substr(size_t(from));
      if (from > 0) {
        f.status = 206;
        f.headers.set("Content-Range",
                      fmt::format("bytes {}-{}/{}", from, archive.size() - 1, archive.size()));
      }
      if (stall) f.stallAfter = half - from;
      return f;
    });
    std::string bundle = rig.data + "/engines/kelpd-39-bundle";
    std::string dl = bundle + ".bundle.dl";
    Env e = rig.env();
    e.set("STANDIN_RECORD", record);
    if (c.hangSelfTest)
      e.set("STANDIN_FAIL", "kelpd:hang");
    else
      e.unset("STANDIN_FAIL");
    ASSERT_NO_FATAL_FAILURE(rig.start(e));

    int selfTest = 0;
    if (c.stallDownload) {
      ASSERT_TRUE(eventually([&] { return sizeOf(dl) == half; }, scaled(60s))) << rig.log();
    } else {
      ASSERT_TRUE(eventually(
          [&] {
            for (auto& s : startedIn(record))
              if (s.argv == json::array({"-selftest"})) selfTest = s.pid;
            return selfTest != 0;
          },
          scaled(60s)))
          << rig.log();
    }
    ASSERT_NO_FATAL_FAILURE(rig.hardKill());
    // Nothing of the engine counts as installed: no marker, no folder under its name.
    EXPECT_FALSE(fileExists(bundle + "/.ok"));
    EXPECT_FALSE(fs::exists(bundle)) << "a half-made install took the engine's place";

    stall = false;
    e.unset("STANDIN_FAIL");
    ASSERT_NO_FATAL_FAILURE(rig.start(e));
    if (c.stallDownload) {
      // The next fetch asks for the rest of what the killed run had.
      EXPECT_TRUE(rig.svc.waitFor(
          [&](const FakeRequest& r) {
            return r.path == "/bundles/kelpd/39/kelpd-cpu.tgz" &&
                   r.headers.get("Range") == fmt::format("bytes={}-", half);
          },
          1, scaled(60s)))
          << rig.log();
    } else {
      // The earlier run's self-test is an engine process of this data folder: the start ends it.
      EXPECT_TRUE(eventually([&] { return !pidAlive(selfTest); }, scaled(30s))) << rig.log();
      EXPECT_TRUE(sweptAtStart(rig.log(), selfTest)) << rig.log();
    }
    ASSERT_TRUE(eventually(
        [&] { return jstr(jobj(desk::stateOf(rig.port), "split"), "status") == "running"; }, scaled(90s)))
        << rig.log();
    EXPECT_TRUE(fileExists(bundle + "/.ok"));
    EXPECT_EQ(fileSHA256(bundle + "/files/kelpd").valueOr(""), sha256Hex(*program));
    EXPECT_FALSE(fileExists(dl));
    for (auto& ent : fs::directory_iterator(rig.data + "/engines"))
      EXPECT_EQ(ent.path().string().find(".bundle.tmp"), std::string::npos) << ent.path();

    // A quit ends every engine process the install and the stage started.
    ::kill(rig.node->pid(), SIGTERM);
    ASSERT_TRUE(rig.node->wait(scaled(20s)).has_value()) << rig.log();
    rig.node.reset();
    for (auto& s : startedIn(record)) EXPECT_FALSE(pidAlive(s.pid)) << s.argv.dump();
  }
}

// ---- a share download killed mid-pull

// The Python-worker stage of a chain lead that holds blocks 0-3 of its range 0-7: its next
// pull fetches 4-7. The worker's interpreter lies in the data folder, as the node installs it.
TEST(HardKillSlow, AShareDownloadKilledMidPullIsPulledAgainAndClaimsNothingItLacks) {
  KillRig rig;
  std::string record = rig.dir.path + "/record.jsonl", bin = rig.dir.path + "/bin";
  EndRecorded cleanup{record};
  ASSERT_TRUE(desk::seedSignedIn(rig.data, [](Settings& s) { s.gpu = s.cpu = s.split = true; }));
  std::string split = rig.data + "/split", marker = split + "/.model-ltx-video-2b";
  auto program = readFile(std::string(QUORLIN_STANDINS) + "/engine_standin", 256u << 20);
  ASSERT_TRUE(program.ok());
  ASSERT_TRUE(makeDirs(split + "/worker", 0755).ok());
  ASSERT_TRUE(writeFile(split + "/vidloom", *program, 0755).ok());
  ASSERT_TRUE(writeFile(split + "/.vidloom-48", "", 0644).ok());
  ASSERT_TRUE(writeFile(split + "/worker/vidloom_worker.py",
                        readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py").value(),
                        0644)
                  .ok());
  ASSERT_TRUE(writeFile(marker, "dit=0-3", 0644).ok());
  ASSERT_TRUE(writeFile(marker + "-parts", "", 0644).ok());
  ASSERT_TRUE(makeDirs(split + "/python/bin", 0755).ok());
  ASSERT_TRUE(makeDirs(split + "/python/lib", 0755).ok());
  ASSERT_TRUE(
      writeFile(split + "/python/bin/python3", readFile("/usr/bin/python3.11", 64u << 20).value(), 0755)
          .ok());
  ASSERT_EQ(::symlink("/usr/lib/python3.11", (split + "/python/lib/python3.11").c_str()), 0);
  ASSERT_TRUE(writeFile(split + "/python/.ok", "", 0644).ok());
  ASSERT_TRUE(writeFile(split + "/" + packageMarker("cuda"), "", 0644).ok());
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  ASSERT_EQ(::symlink(QUORLIN_STANDINS "/nvidia_smi", (bin + "/nvidia-smi").c_str()), 0);
  // The stage first runs on kelpd; a plan that swaps its engine takes it to the Python worker.
  ModelFile slice{"", "https://files.example/ltx-0-8.gguf", std::string(64, 'b'), 1};
  ASSERT_TRUE(makeDirs(rig.data + "/engines/kelpd-39-bundle/files", 0755).ok());
  ASSERT_TRUE(writeFile(rig.data + "/engines/kelpd-39-bundle/files/kelpd", *program, 0755).ok());
  ASSERT_TRUE(writeFile(rig.data + "/engines/kelpd-39-bundle/.ok", "", 0644).ok());
  std::string pack = Engines(rig.data).filePath(slice);
  ASSERT_TRUE(makeDirs(dirName(pack), 0755).ok());
  ASSERT_TRUE(writeFile(pack, "weights", 0644).ok());
  ASSERT_TRUE(writeFile(pack + ".ok", "", 0644).ok());
  std::atomic<bool> swapped{false};
  rig.svc.on("POST /v1/node/heartbeat", [&](const FakeRequest&) {
    json item = {{"model", "ltx-video-2b"}, {"role", "head"},  {"engine", swapped ? "vidloom" : "kelpd"},
                 {"blockStart", 0},         {"blockEnd", 8},   {"blocks", 28},
                 {"parts", true},           {"budgetGB", 4.5}, {"packURL", slice.url},
                 {"packSHA", slice.sha256}, {"packMB", 1}};
    return FakeReply::json({{"plan", json::array({item})}});
  });
  rig.svc.on("POST /v1/node/jobs/next", FakeReply::noJob(300ms));
  rig.svc.onJSON("GET /v1/node/split/peers",
                 {{"networkKey", "net-1"}, {"peers", {"peer-a"}}, {"members", json::array()}});
  // As a member meets it: the kelpd stage runs, the plan swaps its engine in place, and once
  // that engine ends the run loop's next pass takes the Python-worker path.
  auto report = [&] {
    auto b = rig.svc.last("POST /v1/node/heartbeat");
    return b ? b->jsonBody()["split"] : json();
  };
  auto toThePythonWorker = [&] {
    swapped = false;
    ASSERT_TRUE(eventually([&] { return report()["status"] == "running" && report().contains("active"); },
                           scaled(60s)))
        << rig.log();
    swapped = true;
    ASSERT_TRUE(eventually([&] { return report()["status"] == "running" && !report().contains("active"); },
                           scaled(60s)))
        << rig.log();
    for (auto& s : startedIn(record))
      if (s.role == "kelpd") killLeftover(s.pid, record);
  };
  Env e = rig.env();
  e.set("PATH", bin + ":" + getenvStr("PATH"));
  e.set("NVIDIA_SMI_STANDIN_OUT", "NVIDIA GeForce RTX 4090, 24564\n");
  e.unset("QUORLIN_SPLIT_PYTHON");
  e.set("STANDIN_RECORD", record);
  // The worker fetches its blocks from the shard host; the first time, each block stops
  // coming after a few bytes and the pull hangs there.
  std::atomic<bool> stall{true};
  const std::string block(64 << 10, 'w');
  json pins = json::object();
  for (int n = 4; n < 8; n++) pins[std::to_string(n)] = {{"sha256", sha256Hex(block)}};
  rig.svc.onJSON("GET /shards/ltx-video-2b/blocks.json", {{"stack", "dit"}, {"blocks", pins}});
  for (int n = 4; n < 8; n++)
    rig.svc.on(fmt::format("GET /shards/ltx-video-2b/dit-{}.safetensors", n), [&](const FakeRequest&) {
      FakeReply f;
      f.body = block;
      if (stall) f.stallAfter = 1000;
      return f;
    });
  e.set("VL_SHARD_BASE", rig.svc.url() + "/shards");
  std::string blocks = split + "/models/ltx-video-2b/checkpoint/blocks";
  ASSERT_NO_FATAL_FAILURE(rig.start(e));
  ASSERT_NO_FATAL_FAILURE(toThePythonWorker());
  auto pulls = [&] {
    std::vector<Started> out;
    for (auto& s : startedIn(record))
      if (s.role == "worker" && s.argv.size() > 0 && s.argv[0] == "pull") out.push_back(s);
    return out;
  };
  // The pass after the ended engine comes after the run loop's minute of waiting; the kill
  // comes once the pull is fetching its blocks.
  auto blockAsks = [&] {
    return rig.svc.count(
        [](const FakeRequest& r) { return startsWith(r.path, "/shards/ltx-video-2b/dit-"); });
  };
  ASSERT_TRUE(eventually([&] { return !pulls().empty() && blockAsks() >= 4; }, scaled(120s))) << rig.log();
  int killedPull = pulls()[0].pid;
  EXPECT_EQ(pulls()[0].argv, json::array({"pull", "ltx-video-2b", "--blocks=4:8"}));
  ASSERT_NO_FATAL_FAILURE(rig.hardKill());
  EXPECT_EQ(readFile(marker).valueOr(""), "dit=0-3") << "the share claims only what it held";
  for (int n = 4; n < 8; n++) EXPECT_FALSE(fileExists(fmt::format("{}/dit-{}.safetensors", blocks, n)));

  stall = false;
  ASSERT_NO_FATAL_FAILURE(rig.start(e));
  // The killed run's pull is a process of this data folder: the start ends it, and pulls again.
  EXPECT_TRUE(eventually([&] { return !pidAlive(killedPull); }, scaled(30s))) << rig.log();
  EXPECT_TRUE(sweptAtStart(rig.log(), killedPull)) << rig.log();
  ASSERT_NO_FATAL_FAILURE(toThePythonWorker());
  ASSERT_TRUE(eventually([&] { return pulls().size() >= 2; }, scaled(120s))) << rig.log();
  EXPECT_EQ(pulls()[1].argv, pulls()[0].argv);
  EXPECT_TRUE(eventually([&] { return readFile(marker).valueOr("") == "dit=4-7"; }, scaled(60s)))
      << readFile(marker).valueOr("") << rig.log();
}

// ---- a container the runtime kept without its record

// A second podman on the same image store with a database of its own: what it makes, the
// tests' podman sees only as files in its store, as after a removal cut off between dropping
// the record and the files.
struct OtherRecords {
  ::TempDir dir;
  std::string conf = dir.path + "/containers.conf";
  bool ready() {
    auto base = readFile(std::string(QUORLIN_SOURCE_DIR) + "/scripts/containers/containers.conf");
    if (!base.ok() || base->find("[engine]\n") == std::string::npos) return false;
    std::string text = *base;
    text.replace(text.find("[engine]\n"), 9,
                 "[engine]\nstatic_dir = \"" + dir.path + "/libpod\"\ntmp_dir = \"" + dir.path + "/tmp\"\n");
    return writeFile(conf, text, 0644).ok();
  }
  RunResult podman(std::vector<std::string> args) const {
    Env e = Env::current();
    e.set("CONTAINERS_CONF", conf);
    args.insert(args.begin(), test::podmanPath());
    return runCommand(args, 60s, RunOptions{.env = e, .mergeStderr = true});
  }
};

TEST(HardKillRuntime, AContainerWithoutItsRecordIsFoundByItsNameAndGoes) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  test::RuntimeLock lock;
  std::string podman = test::podmanPath();
  std::string tag = std::to_string(::getpid());
  // The node's objects carry a prefix of this test's own under the tests' prefix: every node a
  // test starts clears leftovers under its prefix, and one of another test starting meanwhile
  // would otherwise take this one first. One under the product's own prefix is another node's
  // (the member's own install), and stays like the member's other containers.
  std::string prefix = std::string(test::kTestRuntimePrefix) + "-hk" + tag;
  std::string orphan = prefix + "-job-hk-" + tag, memberOwn = "member-own-" + tag,
              memberBare = "quorlin-job-hk-" + tag;
  OtherRecords other;
  ASSERT_TRUE(other.ready());
  auto rmAll = [&] {
    for (auto& n : {orphan, memberBare}) (void)runCommand({podman, "rm", "-f", n}, 60s);
    (void)runCommand({podman, "rm", "-f", memberOwn}, 60s);
    for (auto& n : {orphan, memberBare}) (void)other.podman({"rm", "-f", n});
  };
  rmAll();
  Finally<decltype(rmAll)> gone{rmAll};
  for (auto& n : {orphan, memberBare}) {
    RunResult r = other.podman({"create", "--name", n, "--label", "quorlin.node=node-self", img->ref()});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  RunResult own =
      runCommand({podman, "create", "--name", memberOwn, img->ref()}, 60s, RunOptions{.mergeStderr = true});
  ASSERT_EQ(own.exitCode, 0) << own.out;
  auto names = [&](bool external) {
    std::vector<std::string> args = {podman, "ps", "-a", "--format", "{{.Names}}"};
    if (external) args.push_back("--external");
    return runCommand(args, 60s).out;
  };
  ASSERT_EQ(names(false).find(orphan), std::string::npos) << "the tests' podman has no record of it";
  ASSERT_NE(names(true).find(orphan), std::string::npos);

  KillRig rig;
  ASSERT_TRUE(desk::seedSignedIn(rig.data));
  Env e = rig.env();
  e.unset("QUORLIN_CONTAINER_CLI");
  e.unset("QUORLIN_NO_CONTAINERS");
  e.set("QUORLIN_RUNTIME_PREFIX", prefix);
  ASSERT_NO_FATAL_FAILURE(rig.start(e));
  EXPECT_TRUE(eventually(
      [&] { return rig.log().find("containers: removed leftover " + orphan) != std::string::npos; },
      scaled(60s)))
      << rig.log();
  std::string left = names(true);
  EXPECT_EQ(left.find(orphan), std::string::npos) << left;
  EXPECT_NE(left.find(memberOwn), std::string::npos) << "the member's own container stays";
  EXPECT_NE(left.find(memberBare), std::string::npos) << "another prefix's container stays, record or not";
}

// A job that was running when the node was killed is not reported by it; the service hands it
// out again and the next start runs it from the beginning and reports it once.
TEST(HardKillRuntime, AJobKilledMidRunIsRunAgainAndReportedOnce) {
  auto img = test::testImage("job_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  test::RuntimeLock lock;
  KillRig rig;
  std::string node = "n-hk-" + std::to_string(::getpid());
  ASSERT_TRUE(desk::seedSignedIn(rig.data, [&](Settings& s) {
    s.nodeId = node;
    s.cpu = true;
  }));
  auto plan = [&](const std::string& mode) {
    json t = {{"kind", "job"},
              {"runtime", "container"},
              {"accel", "cpu"},
              {"image", img->repo + ":1"},
              {"digest", img->digest},
              {"env", {{"TASK_MODE", mode}}},
              {"cpus", 1},
              {"memMB", 128},
              {"timeoutSec", 600}};
    rig.svc.onJSON("POST /v1/node/heartbeat",
                   {{"plan", json::array({{{"model", "task:hk"}, {"role", "whole"}, {"task", t}}})}});
  };
  std::atomic<bool> offer{true};
  rig.svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    if (r.jsonBody()["types"] == json::array({"task"}) && offer.exchange(false))
      return FakeReply::json({{"id", "hk-1"}, {"type", "task"}, {"model", "task:hk"}, {"input", {{"n", 1}}}});
    return FakeReply::noJob(200ms);
  });
  auto ours = [&] {
    return trim(
        runCommand({test::podmanPath(), "ps", "-a", "-q", "--filter", "label=quorlin.node=" + node}, 60s)
            .out);
  };
  auto removeOurs = [&] {
    if (rig.node) rig.node->kill();
    rig.node.reset();
    for (auto& id : split(ours(), '\n'))
      if (!trim(id).empty()) (void)runCommand({test::podmanPath(), "rm", "-f", trim(id)}, 60s);
  };
  Finally<decltype(removeOurs)> gone{removeOurs};
  Env e = rig.env();
  e.set("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
  e.unset("QUORLIN_CONTAINER_CLI");
  e.unset("QUORLIN_NO_CONTAINERS");

  plan("sleep");
  ASSERT_NO_FATAL_FAILURE(rig.start(e));
  ASSERT_TRUE(rig.svc.waitFor("POST /v1/node/jobs/hk-1/progress", 1, scaled(120s))) << rig.log();
  ASSERT_NE(ours(), "");
  ASSERT_NO_FATAL_FAILURE(rig.hardKill());
  EXPECT_EQ(rig.svc.count("POST /v1/node/jobs/hk-1/result"), 0u);

  plan("echo");
  offer = true;
  ASSERT_NO_FATAL_FAILURE(rig.start(e));
  ASSERT_TRUE(rig.svc.waitFor("POST /v1/node/jobs/hk-1/result", 1, scaled(120s))) << rig.log();
  json res = rig.svc.last("POST /v1/node/jobs/hk-1/result")->jsonBody();
  EXPECT_EQ(res["ok"], true) << res.dump();
  EXPECT_EQ(res["output"]["input"], json({{"n", 1}})) << res.dump();
  // Nothing of either run stays: no container, no job folder.
  EXPECT_TRUE(eventually([&] { return ours().empty(); }, scaled(60s))) << ours();
  EXPECT_TRUE(!fs::exists(rig.data + "/jobs") || fs::is_empty(rig.data + "/jobs"));
  EXPECT_EQ(rig.svc.count("POST /v1/node/jobs/hk-1/result"), 1u);
}

}  // namespace
}  // namespace q
