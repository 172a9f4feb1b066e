// The fine-tune trainer: its install steps against a fake download host with a Python whose
// pip and self-check are small scripts, and whole fine-tune jobs through a fake trainer
// folder whose python3 runs the job's script, with job files moved through the fake service.
#include "trainer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "base/util.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "fakes/test_archives.h"
#include "plan.h"
#include "testutil.h"

namespace q {
namespace {

const char* kLinux = "linux/amd64";
// A key of 32 bytes, as the service sends it.
const std::string kKey = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";

EnginesOptions linuxEngines() {
  EnginesOptions o;
  o.platform = kLinux;
  return o;
}

const std::string kDigest = "--hash=sha256:" + std::string(64, 'a');
const std::string kPinned = "--index-url https://pypi.org/simple\n# the one package\ntorch==2.14.1+rocm7.2 \\\n    " +
                            kDigest + " \\\n    --hash=sha256:" + std::string(64, 'B') + "\n";

TEST(Trainer, RequirementsMustBePinnedWithDigests) {
  struct Case {
    std::string text, err;
  };
  std::vector<Case> cases = {
      {kPinned, ""},
      {"numpy==2.4.6 " + kDigest + "  # why\r\n\n", ""},
      {"numpy==2.4.6\n", "requirements: numpy==2.4.6 carries no SHA-256 digest"},
      {"numpy>=2 " + kDigest + "\n", "requirements: numpy>=2 is not pinned to one version"},
      {"numpy " + kDigest + "\n", "requirements: numpy is not pinned to one version"},
      {"numpy==2.4.6 --hash=sha256:abc\n", "requirements: numpy==2.4.6: not a SHA-256 digest: --hash=sha256:abc"},
      {"numpy==2.4.6 --hash=md5:" + std::string(32, 'a') + "\n",
       "requirements: numpy==2.4.6: not a SHA-256 digest: --hash=md5:" + std::string(32, 'a')},
      {"-r other.txt\n", "requirements: option not allowed: -r"},
      {"--extra-index-url http://mirror.example/simple\nnumpy==2.4.6 " + kDigest + "\n",
       "requirements: package indexes must be one https address: --extra-index-url http://mirror.example/simple"},
      {"# nothing\n\n", "requirements: no packages"},
      {trainerRequirements(kLinux), "requirements: accelerate==1.14.0 carries no SHA-256 digest"},
  };
  for (auto& c : cases) {
    Status s = requirementsPinned(c.text);
    EXPECT_EQ(s.ok() ? "" : s.error().msg, c.err) << c.text;
  }
}

TEST(Trainer, InstallRefusals) {
  TempDir d;
  Engines eng(d.path, linuxEngines());
  struct Case {
    std::string name;
    TrainerInstall o;
    std::string err;
  };
  auto noGPU = [] { return std::string("no /dev/kfd"); };
  auto gpu = [] { return std::string(); };
  std::vector<Case> cases = {
      {"no row", {.platform = "windows/amd64"}, "the trainer is for Apple Silicon Macs and AMD GPUs on Linux"},
      {"no ROCm GPU", {.platform = kLinux, .rocmReason = noGPU},
       "fine-tuning needs an AMD GPU PyTorch can use: no /dev/kfd"},
      {"24 GB free", {.platform = kLinux, .rocmReason = gpu, .diskFree = [](const std::string&) { return int64_t(24); }},
       "the trainer needs 25 GB free disk space (24 GB free)"},
      {"requirements without digests",
       {.platform = kLinux, .rocmReason = gpu, .diskFree = [](const std::string&) { return int64_t(0); }},
       "install refused: requirements: accelerate==1.14.0 carries no SHA-256 digest"},
      {"no pinned digest",
       {.platform = kLinux, .rocmReason = gpu, .requirements = kPinned,
        .diskFree = [](const std::string&) { return int64_t(0); }},
       "download refused: no pinned digest for cpython-3.12.16+20261026-x86_64-unknown-linux-gnu-install_only.tar.gz"},
  };
  for (auto& c : cases) {
    Status s = installTrainer(Ctx(), eng, c.o);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().msg, c.err) << c.name;
    EXPECT_FALSE(fileExists(eng.engineDir("trainer") + ".tmp")) << c.name;
  }
}

// A Python whose pip records its arguments and whose self-check prints what it is told.
std::string fakePythonArchive(const std::string& record, int pipExit) {
  std::string py = "#!/bin/sh\n"
                   "echo \"$@\" >> " + record + "\n"
                   "env | sort > " + record + ".env\n"
                   "if [ \"$3\" = -m ]; then echo 'pip says hello'; exit " + std::to_string(pipExit) + "; fi\n"
                   "echo False\n";
  return test::makeTarGz({test::dir("python/"), test::dir("python/bin/"), test::file("python/bin/python3", py, 0755)});
}

TEST(Trainer, InstallsFromThePinnedArchive) {
  TempDir d;
  test::FakeDownloadHost host;
  std::string record = d.path + "/pip.txt";
  Engines eng(d.path + "/data", linuxEngines());
  auto install = [&](int pipExit) {
    std::string tgz = fakePythonArchive(record, pipExit);
    host.put("/py.tar.gz", tgz);
    TrainerInstall o{.platform = kLinux,
                     .rocmReason = [] { return std::string(); },
                     .python = artifact{host.url("/py.tar.gz"), sha256Hex(tgz), 1},
                     .requirements = kPinned,
                     .diskFree = [](const std::string&) { return int64_t(100); }};
    return installTrainer(Ctx(), eng, o);
  };
  Status bad = install(1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "installing the training packages: exit status 1 pip says hello");
  EXPECT_FALSE(fileExists(eng.engineDir("trainer")));
  EXPECT_FALSE(fileExists(eng.engineDir("trainer") + ".tmp"));

  Status ok = install(0);
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  std::string dir = eng.engineDir("trainer");
  EXPECT_EQ(dir, d.path + "/data/engines/trainer-py31216-torch2141rocm72-r1");
  EXPECT_TRUE(fileExists(dir + "/.ok"));
  EXPECT_EQ(readFile(dir + "/train.py").valueOr(""), trainerScript());
  EXPECT_EQ(readFile(dir + "/requirements.txt").valueOr(""), kPinned);
  EXPECT_FALSE(fileExists(dir + ".download"));
  std::string calls = readFile(record).valueOr("");
  EXPECT_NE(calls.find("-s -E -m pip install --disable-pip-version-check --no-input --require-hashes "
                       "--only-binary=:all: --no-warn-script-location -r " +
                       dir + ".tmp/requirements.txt"),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("-s -E -c import torch, transformers, peft, cryptography"), std::string::npos) << calls;
  // The self-check runs with the fixed environment and no pip cache; nothing else leaks in.
  std::string env = readFile(record + ".env").valueOr("");
  EXPECT_EQ(env.find("PIP_CACHE_DIR"), std::string::npos) << env;
  EXPECT_EQ(env.find("QUORLIN_"), std::string::npos) << env;
  EXPECT_NE(env.find("PYTHONNOUSERSITE=1"), std::string::npos) << env;
}

// A trainer folder whose python3 runs the job's script with sh; the store sees it ready.
struct FakeTrainer {
  TempDir d;
  std::string data = d.path + "/data";
  std::string folder = data + "/engines/trainer-py31216-torch2141rocm72-r1";
  std::unique_ptr<Engines> eng;
  FakeService svc;
  std::unique_ptr<JobFiles> files;
  int holds = 0, releases = 0;
  std::vector<json> reports;

  FakeTrainer() {
    EXPECT_TRUE(makeDirs(folder + "/python/bin", 0755).ok());
    EXPECT_TRUE(writeFile(folder + "/python/bin/python3", "#!/bin/sh\nshift 2\nexec /bin/sh \"$@\"\n", 0755).ok());
    EXPECT_TRUE(writeFile(folder + "/.ok", "", 0644).ok());
    eng = std::make_unique<Engines>(data, linuxEngines());
    JobFilesOptions fo;
    fo.retryUnit = Duration(1);
    files = std::make_unique<JobFiles>([] { return std::string("node-tok"); }, [this] { return svc.url(); }, fo);
  }
  Result<json> run(const std::string& script, const std::string& input, int64_t timeoutSec = 60,
                   const Ctx& ctx = Ctx()) {
    EXPECT_TRUE(writeFile(folder + "/train.py", script, 0644).ok());
    TrainerRun r;
    r.engines = eng.get();
    r.files = files.get();
    r.hold = [this](const std::string&) {
      holds++;
      return std::function<void()>([this] { releases++; });
    };
    r.dataDir = data;
    r.progressEvery = Duration(20);
    r.aliveEvery = Duration(200);
    r.minTimeoutSec = 1;
    TaskSpec spec;
    spec.kind = "job";
    spec.engine = "trainer";
    spec.timeoutSec = timeoutSec;
    reports.clear();
    return runTrainer(ctx, r, "j1", spec, input, [this](const json& p) {
      reports.push_back(p);
      return 200;
    });
  }
};

TEST(Trainer, AWholeFineTuneJob) {
  FakeTrainer t;
  std::string dataset = "nonce+sealed rows";
  t.svc.on("GET /v1/node/jobs/j1/files/dataset.enc", FakeReply{200, dataset});
  t.svc.on("PUT /v1/node/jobs/j1/files/adapter.enc", FakeReply{201, ""});
  json input = {{"key", kKey},
                {"base", "org/tiny"},
                {"artifacts",
                 {{"in", {{{"name", "dataset.enc"}, {"sha256", sha256Hex(dataset)}}}}, {"out", {{{"name", "adapter.enc"}}}}}}};
  std::string seen = t.d.path + "/seen";
  std::string script =
      "set -e\n"
      "cd \"$JOB_DIR\"\n"
      "{ env | sort; echo cwd=$OLDPWD; cat input.json; echo; cat dataset.enc; echo; } > " + seen + "\n"
      "echo '{\"stage\":\"training\",\"progress\":0.5}' > progress.json.tmp && mv progress.json.tmp progress.json\n"
      "sleep 0.3\n"
      "printf 'adapter bytes' > adapter.enc\n"
      "echo '{\"ok\":true,\"steps\":4}' > output.json\n"
      "echo '[train] done'\n";
  auto r = t.run(script, input.dump());
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(*r, json({{"ok", true},
                      {"steps", 4},
                      {"artifacts", {{{"name", "adapter.enc"}, {"size", 13}, {"sha256", sha256Hex("adapter bytes")}}}}}));
  auto put = t.svc.last("PUT /v1/node/jobs/j1/files/adapter.enc");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "adapter bytes");
  EXPECT_EQ(t.reports.front(), json({{"stage", "downloading dataset.enc"}}));
  EXPECT_NE(std::find(t.reports.begin(), t.reports.end(), json({{"stage", "running"}})), t.reports.end());
  EXPECT_NE(std::find(t.reports.begin(), t.reports.end(), json({{"stage", "training"}, {"progress", 0.5}})),
            t.reports.end());
  EXPECT_EQ(t.holds, 1);
  EXPECT_EQ(t.releases, 1);
  std::string s = readFile(seen).valueOr("");
  EXPECT_NE(s.find("HF_HOME=" + t.data + "/hf-cache\n"), std::string::npos) << s;
  EXPECT_NE(s.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("QUORLIN_"), std::string::npos) << s;
  EXPECT_NE(s.find(input.dump()), std::string::npos);
  EXPECT_NE(s.find(dataset), std::string::npos);
  // Nothing of the job stays behind.
  auto jobDir = s.substr(s.find("JOB_DIR=") + 8);
  jobDir = jobDir.substr(0, jobDir.find('\n'));
  EXPECT_TRUE(startsWith(jobDir, tempDir() + "/quorlin-train-")) << jobDir;
  EXPECT_FALSE(fileExists(jobDir));
}

TEST(Trainer, JobEnds) {
  struct Case {
    std::string name, script, input;
    std::string err;     // or, when empty, the result
    json result;
  };
  std::string big(2u << 20, 'x');
  std::vector<Case> cases = {
      {"no output.json: the standard output", "echo step one; echo step two\n", "", "", {{"stdout", "step one\nstep two\n"}}},
      {"empty input is an empty object", "cat \"$JOB_DIR/input.json\"\n", "", "", {{"stdout", "{}"}}},
      {"output.json too large", "head -c 17000000 /dev/zero | tr '\\0' ' ' > \"$JOB_DIR/output.json\"; echo fine\n", "", "",
       {{"stdout", "fine\n"}}},
      {"the script's error, key removed",
       "printf '{\"ok\":false,\"error\":\"bad key %s\"}' " + kKey + " > \"$JOB_DIR/output.json\"; exit 1\n",
       json({{"key", kKey}}).dump(), "task failed: bad key [key removed]", nullptr},
      {"exit without output.json: standard error, key removed",
       "echo out; echo \"[train] FAILED: " + kKey + "\" >&2; exit 3\n", json({{"key", kKey}}).dump(),
       "task exited: exit status 3 [train] FAILED: [key removed]", nullptr},
      {"huge standard output on failure keeps its tail", "head -c 3000000 /dev/zero | tr '\\0' 'y'; echo END; exit 2\n", "",
       "task exited: exit status 2 …" + std::string(497, 'y') + "END", nullptr},
      {"declared output not written", "true\n", json({{"artifacts", {{"out", {{{"name", "adapter.enc"}}}}}}}).dump(),
       "the task did not write its output file /job/adapter.enc", nullptr},
      {"time limit", "sleep 30\n", "", "timed out after 1s", nullptr},
  };
  FakeTrainer t;
  for (auto& c : cases) {
    auto r = t.run(c.script, c.input, 0);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().msg;
      EXPECT_EQ(*r, c.result) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().msg, c.err) << c.name;
    }
    EXPECT_EQ(t.holds, t.releases) << c.name;
  }
}

TEST(Trainer, ProgressAndItsGaps) {
  FakeTrainer t;
  // Garbage progress is never passed on; a quiet run is still reported alive.
  auto r = t.run("echo 'not json' > \"$JOB_DIR/progress.json\"; sleep 0.7\n", "");
  ASSERT_TRUE(r.ok()) << r.error().msg;
  ASSERT_GE(t.reports.size(), 2u);
  for (auto& p : t.reports) EXPECT_EQ(p, json({{"stage", "running"}}));
  // A cancelled job is "stopped".
  Ctx c = Ctx::withCancel(Ctx());
  std::thread stopper([c] {
    std::this_thread::sleep_for(200ms);
    c.cancel();
  });
  r = t.run("sleep 30\n", "", 60, c);
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "stopped");
  // Without the trainer installed.
  ASSERT_TRUE(removeAll(t.folder + "/.ok").ok());
  Engines fresh(t.data, linuxEngines());
  TrainerRun none;
  none.engines = &fresh;
  auto n = runTrainer(Ctx(), none, "j2", TaskSpec{}, "", [](const json&) { return 200; });
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().msg, "the trainer is not installed yet");
}

TEST(Trainer, CopiesOnlyRegularFiles) {
  TempDir d;
  ASSERT_TRUE(writeFile(d.path + "/a", "bytes", 0644).ok());
  ASSERT_EQ(::symlink((d.path + "/a").c_str(), (d.path + "/link").c_str()), 0);
  ASSERT_TRUE(copyRegularFile(d.path + "/a", d.path + "/b").ok());
  EXPECT_EQ(readFile(d.path + "/b").valueOr(""), "bytes");
  struct stat st;
  ASSERT_EQ(::stat((d.path + "/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto link = copyRegularFile(d.path + "/link", d.path + "/c");
  ASSERT_FALSE(link.ok());
  EXPECT_NE(link.error().msg.find("not a regular file"), std::string::npos);
  EXPECT_FALSE(copyRegularFile(d.path, d.path + "/c").ok());
  EXPECT_FALSE(readJobJSON(d.path + "/link", 100)) << "a link is not followed";
  ASSERT_TRUE(writeFile(d.path + "/j", "{\"a\":1}", 0644).ok());
  EXPECT_EQ(readJobJSON(d.path + "/j", 100), json({{"a", 1}}));
  EXPECT_FALSE(readJobJSON(d.path + "/j", 3)) << "over the limit";
}

}  // namespace
}  // namespace q
