/*
 * Exercises the installation of engine bundles: which build is chosen, how a failed GPU build is
 * remembered, and when a bundle is repaired or migrated. The fixture publishes archives and a
 * pins.json on a fake download host, and an Engines store on a temporary folder fetches, unpacks
 * and self-tests them. The self-test is a shell script, so an environment variable decides whether
 * a GPU build works. Results are read from the log lines, the host's request list and the bundle
 * folder. GPU refusal records are shared by the whole process, so they must be reset between
 * tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "bundles.h"
#include "engines.h"
#include "fakes/fake_download_host.h"
#include "fakes/test_archives.h"
#include "testutil.h"

namespace q {
namespace {
using namespace q::test;
using std::chrono::hours;
using std::chrono::minutes;

TEST(GPURefusals, WaitsClocksAndTexts) {
  resetGPURecords();
  struct Case {
    std::string err;
    std::chrono::seconds want;
  };
  // The wait is picked from the error text: a week when a library or the process cannot load, ten
  // minutes for network and download errors, six hours when the backend did not load.
  for (auto& c : std::vector<Case>{{"self-test: exit status 3221225781 (0xC0000135): ...", hours(24 * 7)},
                                   {"self-test: libcuda.so.1: cannot open shared object file", hours(24 * 7)},
                                   {"net/http: TLS handshake timeout", minutes(10)},
                                   {"download refused: 404 Not Found", minutes(10)},
                                   {"self-test: output lacks \"ready\" (the cuda backend did not load): x", hours(6)}})
    EXPECT_EQ(gpuRetryAfter(Error(c.err)).count(), c.want.count()) << c.err;

  auto t0 = std::chrono::steady_clock::now();
  // Asking is not passive: a positive answer at t0 starts the wait, so the same question a minute
  // later is refused. With no wait set for e1, six hours apply, and the limit is inclusive: 5 h is
  // too early, exactly 6 h is due.
  EXPECT_TRUE(gpuRetryDue("e1", t0));
  EXPECT_FALSE(gpuRetryDue("e1", t0 + minutes(1)));
  EXPECT_FALSE(gpuRetryDue("e1", t0 + hours(5)));
  EXPECT_TRUE(gpuRetryDue("e1", t0 + hours(6)));
  // Setting a wait does not start it. The first question is still answered yes, and the ten
  // minutes count from there.
  setGPUWait("e2", minutes(10));
  EXPECT_TRUE(gpuRetryDue("e2", t0));
  EXPECT_FALSE(gpuRetryDue("e2", t0 + minutes(9)));
  EXPECT_TRUE(gpuRetryDue("e2", t0 + minutes(10)));

  std::string longText(600, 'a');
  longText += std::string(400, 'b');
  // Of the 1000 characters stored, the last 400 are kept, so the end of a long output survives:
  // all the b's and none of the a's.
  setGPURefused("e1", longText);
  EXPECT_EQ(gpuRefusedWhy("e1"), std::string(400, 'b'));
  // An empty text clears the record.
  setGPURefused("e1", "");
  EXPECT_EQ(gpuRefusedWhy("e1"), "");
  resetGPURecords();
}

TEST(BundleQueries, PlatformsStateEnvAndRename) {
  struct Case {
    std::string os, arch, version;
    bool want;
  };
  // On linux/arm64 the version decides: 39 passes, 33 does not, and a version that is empty or no
  // number counts as unsupported. The windows row passes even at version 1.
  for (auto& c : std::vector<Case>{{"linux", "amd64", "39", true},   {"windows", "amd64", "1", true},
                                   {"darwin", "arm64", "39", true},  {"linux", "arm64", "39", true},
                                   {"linux", "arm64", "33", false},  {"linux", "arm64", "x", false},
                                   {"linux", "arm64", "", false},    {"freebsd", "amd64", "39", false}})
    EXPECT_EQ(kelpdPlatformAt(c.os, c.arch, c.version), c.want) << c.os << "/" << c.arch << " " << c.version;

  TempDir t;
  Engines e(t.path());
  EXPECT_EQ(e.bundleState("llama", "b12247"), "");
  ASSERT_TRUE(makeDirs(t / "engines/llama-b12247-bundle", 0755).ok());
  // An empty .ok file is enough for the folder to count as installed; no manifest is needed for
  // this query.
  ASSERT_TRUE(writeFile(t / "engines/llama-b12247-bundle/.ok", "", 0644).ok());
  EXPECT_EQ(e.bundleState("llama", "b12247"), "llama-bundle");

  auto path = bundleEnv("/b/files").get("LD_LIBRARY_PATH");
  // The loader searches LD_LIBRARY_PATH from left to right, so the bundle's own libraries have to
  // come first; what follows them is left open.
  ASSERT_TRUE(path);
  EXPECT_TRUE(startsWith(*path, "/b/files")) << *path;

  // A target in the way is cleared and the next try lands; a source that never comes fails.
  ASSERT_TRUE(makeDirs(t / "from", 0755).ok());
  // rename replaces an empty directory but fails on one with entries, so "busy" is what makes the
  // first try fail.
  ASSERT_TRUE(makeDirs(t / "to/busy", 0755).ok());
  EXPECT_TRUE(renameRetry(t / "from", t / "to", 3, std::chrono::milliseconds(1)).ok());
  EXPECT_TRUE(isDir(t / "to") && !fileExists(t / "to/busy"));
  Status st = renameRetry(t / "nothing", t / "there", 3, std::chrono::milliseconds(1));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("rename"), std::string::npos);
}

// A bundle whose self-test is a shell script: GPU builds pass only while GPU_OK is set.
std::string scriptBundle(const std::string& engine, const std::string& gpu, const std::string& script,
                         std::vector<Ent> extra = {}) {
  // The row gives no mode; 0755 is set on the archive entry alone.
  json files = json::array({{{"path", "run"}, {"size", script.size()}, {"sha256", sha256Hex(script)}}});
  std::vector<Ent> ents = {file("files/run", script, 0755)};
  for (auto& x : extra) {
    files.push_back({{"path", x.name}, {"size", x.data.size()}, {"sha256", sha256Hex(x.data)}});
    ents.push_back(file("files/" + x.name, x.data));
  }
  json m = {{"format", 1}, {"engine", engine}, {"version", "1"},  {"os", "linux"},          {"arch", "amd64"},
            {"gpu", gpu},  {"selftest", {"run"}}, {"selftestExpect", "ready"}, {"files", files}};
  // The manifest is built last, since it needs the digests of the contents, but is placed first in
  // the archive.
  ents.insert(ents.begin(), file("bundle.json", m.dump()));
  return makeTarGz(ents);
}

// The "no device" text and exit status 1 reappear in the refusal messages that the tests compare.
const std::string kGpuScript = "#!/bin/sh\nif [ -n \"$GPU_OK\" ]; then echo ready; else echo no device; exit 1; fi\n";

class BundleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    resetGPURecords();
    // Log lines may come from the store's background migration, so the sink takes the mutex before
    // it touches the list.
    setLogSink([this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    });
    opts.platform = "linux/amd64";
    opts.bundleBase = host.base() + "/bundles";
    // One tick as the retry unit keeps failed downloads from slowing the tests.
    opts.download.retryUnit = Duration(1);
  }
  void TearDown() override {
    // The sink captures this, so it has to be detached before the fixture is destroyed.
    setLogSink(nullptr);
    resetGPURecords();
  }
  // Publishes archives for version 1 together with their pins. The digest is that of the real
  // body, but the size is 1 whatever the body's length, so the installs here depend on that number
  // not being held against the download.
  void offer(const std::string& engine, const std::vector<std::pair<std::string, std::string>>& rows) {
    json list = json::array();
    for (auto& [gpu, body] : rows) {
      std::string name = engine + "-" + gpu + ".tgz";
      host.put("/bundles/" + engine + "/1/" + name, body);
      list.push_back({{"name", name}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", gpu}, {"sha256", sha256Hex(body)}, {"size", 1}});
    }
    host.put("/bundles/" + engine + "/1/pins.json", json{{"rows", list}}.dump());
  }
  bool logged(const std::string& s) {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  std::string joinLines() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    return out;
  }
  // Reading also clears the host's list, so a call returns the requests made since the previous
  // one. Tests call it with the result dropped to start from zero.
  std::vector<std::string> fetched() {
    std::vector<std::string> out;
    for (auto& r : host.requests()) out.push_back(r.path);
    host.clearRequests();
    return out;
  }

  FakeDownloadHost host;
  TempDir t;
  EnginesOptions opts;
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(BundleInstall, GPURowRefusedThenRetriedOverTheCPUBundle) {
  ScopedEnv gpuOff("GPU_OK", std::nullopt);
  offer("kelpd", {{"cuda", scriptBundle("kelpd", "cuda", kGpuScript)}, {"cpu", scriptBundle("kelpd", "cpu", "#!/bin/sh\necho ready\n")}});
  Engines e(t.path(), opts);
  // cuda is tried first and its self-test fails, then the same call falls back to the cpu row and
  // succeeds.
  auto r = e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"});
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(bundleGPU(*r), "cpu");
  EXPECT_TRUE(startsWith(gpuRefusedWhy("kelpd"), "cuda: self-test: exit status 1: no device")) << gpuRefusedWhy("kelpd");
  EXPECT_TRUE(logged("bundles: kelpd-cuda.tgz (cuda) did not install: self-test: exit status 1: no device"));
  fetched();

  // Within the wait: the CPU bundle stays, with no request at all.
  EXPECT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  EXPECT_TRUE(fetched().empty());

  // The wait is over (a new process): the GPU row is tried again and refused again...
  resetGPURecords();
  EXPECT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  EXPECT_TRUE(logged("bundles: kelpd-cuda.tgz (cuda) refused again, staying on the CPU bundle: self-test: exit status 1"));
  EXPECT_EQ(bundleGPU(*r), "cpu");
  EXPECT_FALSE(gpuRefusedWhy("kelpd").empty());
  // ...and once the GPU works it replaces the CPU bundle and the refusal is cleared.
  resetGPURecords();
  // The reset has dropped the real refusal, so one is planted here; without it the later check for
  // an empty text would prove nothing.
  setGPURefused("kelpd", "cuda: earlier");
  ScopedEnv gpuOn("GPU_OK", "1");
  EXPECT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  EXPECT_TRUE(logged("bundles: kelpd-cuda.tgz (cuda) installed over the CPU bundle"));
  // r still holds the path from the first call: the GPU build takes the place of the CPU bundle in
  // the same folder.
  EXPECT_EQ(bundleGPU(*r), "cuda");
  EXPECT_EQ(gpuRefusedWhy("kelpd"), "");
  EXPECT_TRUE(fileExists(*r + "/files/.ok"));
}

TEST_F(BundleInstall, CudaBundleWithoutItsRuntimeIsReinstalledOnce) {
  ScopedEnv gpuOn("GPU_OK", "1");
  offer("kelpd", {{"cuda", scriptBundle("kelpd", "cuda", kGpuScript)}});
  Engines e(t.path(), opts);
  ASSERT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  // The first install goes through although the archive holds no CUDA runtime; the lack is noticed
  // when an existing bundle is looked at again.
  EXPECT_TRUE(logged("bundles: kelpd 1 is a CUDA bundle without the CUDA runtime: reinstalling") == false);
  fetched();
  // The next call finds no libcudart beside the engine: deleted with its pins and fetched again.
  ASSERT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  EXPECT_TRUE(logged("bundles: kelpd 1 is a CUDA bundle without the CUDA runtime: reinstalling"));
  EXPECT_EQ(fetched(), (std::vector<std::string>{"/bundles/kelpd/1/pins.json", "/bundles/kelpd/1/kelpd-cuda.tgz"}));
  // This marker limits the repair to one try. The new copy lacks the runtime as well, so without
  // it the third call would download yet again.
  EXPECT_TRUE(fileExists(t / "engines/.cuda-repair-kelpd-1"));
  ASSERT_TRUE(e.installBundle(Ctx::background(), "kelpd", "1", {"cuda"}).ok());
  EXPECT_TRUE(fetched().empty());
  EXPECT_EQ(bundleGPU(t / "engines/kelpd-1-bundle"), "cuda");
}

TEST_F(BundleInstall, SelfTestsAreBoundedAndBadPinsRefused) {
  // The script writes 3,000,000 bytes before the expected word, so "ready" has to be found at the
  // end of a very long output.
  std::string chatty = "#!/bin/sh\nhead -c 3000000 /dev/zero | tr '\\\\0' x\necho\necho ready\n";
  // exec replaces the shell with sleep, so the kill hits the sleeping process itself and leaves no
  // child running.
  std::string hang = "#!/bin/sh\nexec sleep 30\n";
  // The vulkan row delivers a CPU build: refused before its self-test runs.
  offer("sd", {{"vulkan", scriptBundle("sd", "cpu", chatty)}});
  {
    Engines e0(t.path(), opts);
    auto f = e0.installBundle(Ctx::background(), "sd", "1", {});
    ASSERT_FALSE(f.ok());
    // The manifest says cpu while the pin row says vulkan; the two must agree before the script is
    // run.
    EXPECT_EQ(f.error().msg, "bundle.json: a cpu build for sd, but the pin row is vulkan for sd");
    EXPECT_EQ(e0.bundleState("sd", "1"), "");
  }
  ::unlink((t / "engines/pins-sd-1.json").c_str());
  offer("kelpd", {{"vulkan", scriptBundle("kelpd", "vulkan", hang)}, {"cpu", scriptBundle("kelpd", "cpu", chatty)}});
  // 300 ms against a 30 s sleep: the vulkan self-test is killed, and the install moves on to the
  // cpu row.
  opts.selfTestGPU = std::chrono::milliseconds(300);
  Engines e(t.path(), opts);
  auto r = e.installBundle(Ctx::background(), "kelpd", "1", {});
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(bundleGPU(*r), "cpu");
  EXPECT_TRUE(startsWith(gpuRefusedWhy("kelpd"), "vulkan: self-test: signal: killed")) << gpuRefusedWhy("kelpd");

  struct Case {
    std::string pins, want;
  };
  // 9u << 20 is 9,437,184 bytes of blanks, meant to exceed the limit on the answer's size.
  std::string big(9u << 20, ' ');
  // The row for "quantum" is not an error in itself: it is passed over, and the failure is that no
  // row is left for the platform.
  for (auto& c : std::vector<Case>{
           {"{\"rows\":[", "pins.json: "},
           {"{\"rows\":[]}", "pins.json: no rows"},
           {big, "answer too large"},
           {R"({"rows":[{"name":"../x.tgz","os":"linux","arch":"amd64","gpu":"cpu","sha256":"ab","size":1}]})",
            "pins.json: bad row name"},
           {R"({"rows":[{"name":"x.tgz","os":"linux","arch":"amd64","gpu":"quantum","sha256":"ab","size":1}]})",
            "no bundle for linux/amd64"},
           {R"({"rows":[{"name":"x.tgz","os":"linux","arch":"amd64","gpu":"cpu","sha256":"ab","size":-5}]})",
            "pins.json: bad size -5 for x.tgz"},
       }) {
    host.put("/bundles/sd/1/pins.json", c.pins);
    // Pins are cached in the engines folder, so a fresh folder per case makes the store read the
    // answer just published.
    TempDir other;
    Engines e2(other.path(), opts);
    auto f = e2.installBundle(Ctx::background(), "sd", "1", {});
    ASSERT_FALSE(f.ok()) << c.pins.substr(0, 80);
    EXPECT_TRUE(startsWith(f.error().msg, c.want)) << f.error().msg;
    EXPECT_EQ(e2.bundleState("sd", "1"), "");
  }
}

TEST_F(BundleInstall, MigrationRunsOncePerProcess) {
  offer("kelpd-img", {{"cpu", scriptBundle("kelpd-img", "cpu", "#!/bin/sh\necho ready\n")}});
  opts.hooks.bundlesWanted = [] { return true; };
  // Every engine but kelpd-img has its bundle at its own version.
  for (auto& [eng, ver] : bundleEngines()) {
    if (eng == "kelpd-img") continue;
    ASSERT_TRUE(makeDirs(t / ("engines/" + eng + "-" + ver + "-bundle"), 0755).ok());
    ASSERT_TRUE(writeFile(t / ("engines/" + eng + "-" + ver + "-bundle/.ok"), "", 0644).ok());
  }
  // Version 8 must equal the one bundleEngines gives for kelpd-img. The url points to the archive
  // that offer published under version 1, and the digest comes from building that archive a second
  // time, so makeTarGz has to give the same bytes for the same entries.
  host.put("/bundles/kelpd-img/8/pins.json",
           json{{"rows", {{{"name", "kelpd-img-cpu.tgz"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "cpu"},
                           {"sha256", sha256Hex(scriptBundle("kelpd-img", "cpu", "#!/bin/sh\necho ready\n"))},
                           {"size", 1}, {"url", host.url("/bundles/kelpd-img/1/kelpd-img-cpu.tgz")}}}}}
               .dump());
  // An optional lets the test destroy the store at a chosen moment, which waits for its migration
  // thread.
  std::optional<Engines> e(std::in_place, t.path(), opts);
  // With no GPU backend named, no migration is counted.
  e->maybeMigrate({});
  EXPECT_EQ(e->migrations(), 0);
  e->maybeMigrate({"vulkan"});
  ASSERT_TRUE(eventually([&] { return e->migrations() == 1; }, std::chrono::minutes(1))) << joinLines();
  EXPECT_TRUE(logged("bundles: kelpd-img migrated to " + t / "engines/kelpd-img-8-bundle")) << joinLines();
  // sd now lacks its bundle, yet this process migrates no more: once the store is gone (its
  // migration joined), no second migration has logged its end.
  ASSERT_TRUE(removeAll(t / "engines/sd-master-1080-a3f46b6-bundle").ok());
  e->maybeMigrate({"vulkan"});
  e.reset();
  EXPECT_FALSE(logged("bundles: sd ")) << joinLines();

  EnginesOptions off = opts;
  // The hook alone now says no, and the same call that migrated before does nothing.
  off.hooks.bundlesWanted = [] { return false; };
  Engines e3(t.path(), off);
  e3.maybeMigrate({"vulkan"});
  EXPECT_EQ(e3.migrations(), 0);
}

}  // namespace
}  // namespace q
