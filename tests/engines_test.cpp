/*
 * Exercises the Engines store from marker files on disk up to the real program run as a child
 * process. The fixture fills a small catalogue with archives served by a fake host, and a test
 * adjusts the options, builds a store and calls ensure, which either trusts a ready state or
 * downloads, checks and unpacks. Later tests cover bundles, which are chosen from a pins list and
 * must pass a self-test before they count as installed. State is read from the markers when a
 * store is built, so tests create a new store wherever they mean a restart.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "base/http_client.h"
#include "base/json.h"
#include "engines.h"
#include "plan.h"
#include "app.h"
#include "base/proc.h"
#include "config.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "worker.h"
#include "fakes/test_archives.h"
#include "desktop_proc.h"
#include "testutil.h"

namespace q {
namespace {
using namespace q::test;

// Sets a file's times back by the given seconds, for markers whose meaning runs out after a day.
void age(const std::string& path, int64_t seconds) {
  struct utimbuf t;
  t.actime = t.modtime = time(nullptr) - seconds;
  ::utime(path.c_str(), &t);
}

// A store whose catalogue points at the fake download host.
class EnginesTest : public ::testing::Test {
 protected:
  // The archive spreads its files over build/bin and build/lib and links one to the other, so an
  // install has to flatten the folders and still end up with a usable link. Bundles are switched
  // off, which sends ensure down the archive path unless a test replaces the hook.
  void SetUp() override {
    serve("/llama.tar.gz", makeTarGz({dir("build/"), file("build/bin/llama-server", "server"),
                                      file("build/lib/libggml.so.1", "lib"),
                                      symlink("build/bin/libggml.so", "../lib/libggml.so.1")}),
          &cat.llama["linux/amd64"]);
    serve("/kubo.tar.gz", makeTarGz({file("kubo/ipfs", "ipfs")}), &cat.kubo["linux/amd64"]);
    serve("/tiny.gguf", "GGUF model bytes", &cat.models["qwen2.5-0.5b-instruct"]);
    // Both slots have to exist before serve writes through pointers to them. Their order is the
    // order in which the archives are fetched.
    cat.cuda["llama-cuda"]["windows/amd64"] = {artifact{}, artifact{}};
    serve("/llama-cuda.zip", makeZip({file("llama-server.exe", "cuda server")}), &cat.cuda["llama-cuda"]["windows/amd64"][0]);
    serve("/cudart.zip", makeZip({file("bin/cudart64_12.dll", "rt")}), &cat.cuda["llama-cuda"]["windows/amd64"][1]);
    opts.catalogue = &cat;
    opts.platform = "linux/amd64";
    opts.download.retryUnit = Duration(1);
    opts.hooks.bundlesWanted = [] { return false; };
  }
  // Publishes the body and fills the catalogue row with a matching URL and digest, so the download
  // passes its proof. Serving the same path again replaces both together, and a test that wants a
  // mismatch changes SHA afterwards.
  void serve(const std::string& path, const std::string& body, artifact* a) {
    host.put(path, body);
    *a = artifact{host.url(path), sha256Hex(body), 1};
  }
  // Tests change opts and cat first and call this afterwards. The catalogue is handed over as a
  // pointer to the fixture's member, which outlives the stores made here.
  std::unique_ptr<Engines> make() { return std::make_unique<Engines>(t.path(), opts); }

  FakeDownloadHost host;
  TempDir t;
  Catalogue cat;
  EnginesOptions opts;
};

// A .blocked file less than a day old overrides the .ok marker, as for llama. The one for sd is 25
// hours old and no longer counts, so its .ok decides.
TEST_F(EnginesTest, StartStateFromMarkers) {
  std::string eng = t / "engines";
  ASSERT_TRUE(makeDirs(eng + "/llama-b12247", 0755).ok());
  ASSERT_TRUE(makeDirs(eng + "/kubo-v0.43.1", 0755).ok());
  ASSERT_TRUE(makeDirs(eng + "/sd-master-1080-a3f46b6", 0755).ok());
  for (auto* d : {"/llama-b12247/.ok", "/kubo-v0.43.1/.ok", "/sd-master-1080-a3f46b6/.ok"})
    ASSERT_TRUE(writeFile(eng + d, "", 0644).ok());
  ASSERT_TRUE(writeFile(eng + "/llama.blocked", "  Application Control policy\n", 0644).ok());
  ASSERT_TRUE(writeFile(eng + "/sd.blocked", "old", 0644).ok());
  age(eng + "/sd.blocked", 25 * 3600);
  ASSERT_TRUE(makeDirs(t / "models", 0755).ok());
  // Only the marker is written, not the model itself. Its name follows the last part of the
  // catalogue URL, so /tiny.gguf is looked up as tiny.gguf.ok.
  ASSERT_TRUE(writeFile(t / "models/tiny.gguf.ok", "", 0644).ok());
  auto e = make();
  auto st = e->State();
  EXPECT_EQ(st["llama"], "blocked by this computer's policy: Application Control policy");
  EXPECT_EQ(st["kubo"], "ready");
  EXPECT_EQ(st["sd"], "ready");
  EXPECT_EQ(st["model:qwen2.5-0.5b-instruct"], "ready");
  EXPECT_EQ(st.count("llama-cuda"), 0u);

  Status r = e->ensure(Ctx::background(), "llama");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "blocked by this computer's policy: Application Control policy");
  // A blocked engine is turned down before any network traffic, with the same text as its state.
  EXPECT_TRUE(host.requests().empty());
  // "ready" is taken on trust, without a look at the disk.
  ASSERT_TRUE(removeAll(eng + "/kubo-v0.43.1").ok());
  EXPECT_TRUE(e->ensure(Ctx::background(), "kubo").ok());
}

TEST_F(EnginesTest, FoldersAndSupport) {
  auto e = make();
  EXPECT_EQ(e->engineDir("llama"), t / "engines/llama-b12247");
  // Once the bundle folder has its .ok marker, engineDir switches from the versioned folder to the
  // files folder inside the bundle. The same store object notices this, so the answer is worked
  // out from the disk and not fixed at construction.
  ASSERT_TRUE(makeDirs(t / "engines/llama-b12247-bundle/files", 0755).ok());
  ASSERT_TRUE(writeFile(t / "engines/llama-b12247-bundle/.ok", "", 0644).ok());
  EXPECT_EQ(e->engineDir("llama"), t / "engines/llama-b12247-bundle/files");
  EXPECT_EQ(e->engineDir("kelpd"), t / "engines/kelpd-");

  // This store gets no options, so it uses the built-in catalogue and the platform of the machine
  // running the test. An unknown model has no file name, which leaves the bare models folder as
  // its path.
  Engines real(t.path());
  EXPECT_EQ(real.modelPath("sd-turbo"), t / "models/sd_turbo-f16-q8_0.gguf");
  EXPECT_EQ(real.modelPath("nope"), t / "models");
  EXPECT_EQ(real.platform(), "linux/amd64");
  for (auto* name : {"llama", "sd", "kubo", "llama-cuda", "sd-cuda", "kelpd", "kelpd-img"}) EXPECT_TRUE(real.supported(name)) << name;
  EXPECT_FALSE(real.supported("trainer"));  // no usable ROCm GPU known
  EnginesOptions o;
  o.hooks.rocmUsable = [] { return true; };
  EXPECT_TRUE(Engines(t.path(), o).supported("trainer"));
  // The hook in o still answers true here, so the refusal comes from the platform alone.
  o.platform = "windows/amd64";
  EXPECT_FALSE(Engines(t.path(), o).supported("trainer"));
  o.platform = "linux/arm64";
  EXPECT_FALSE(Engines(t.path(), o).supported("sd"));
  EXPECT_EQ(Engines(t.path(), o).ensure(Ctx::background(), "sd").error().msg, "not available on linux/arm64");
}

TEST_F(EnginesTest, InstallsModelsAndLegacyEngines) {
  std::vector<std::string> manifests;
  // Stands in for the step that writes an engine's manifest, and records each call. After the
  // llama install it must have run once, with the final folder and not a temporary one.
  opts.hooks.writeManifest = [&](const std::string& engine, const std::string& folder) {
    manifests.push_back(engine + " " + folder);
    return writeFile(folder + "/.ok", "{\"files\":[]}", 0644);
  };
  auto e = make();
  ASSERT_TRUE(e->ensure(Ctx::background(), "model:qwen2.5-0.5b-instruct").ok());
  std::string mp = e->modelPath("qwen2.5-0.5b-instruct");
  EXPECT_EQ(readFile(mp).valueOr(""), "GGUF model bytes");
  EXPECT_TRUE(fileExists(mp + ".ok"));
  EXPECT_FALSE(fileExists(mp + ".part"));

  Status st = e->ensure(Ctx::background(), "llama");
  ASSERT_TRUE(st.ok()) << st.error().msg;
  std::string dir = e->engineDir("llama");
  // The files from build/bin and build/lib lie side by side, and the link that pointed to ../lib
  // is present next to its target. The listing of the engines folder below shows that no download
  // or unpacking folder is left over.
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{".ok", "libggml.so", "libggml.so.1", "llama-server"}));
  EXPECT_EQ(manifests, std::vector<std::string>{"llama " + dir});
  EXPECT_EQ(listDir(t / "engines"), std::vector<std::string>{"llama-b12247"});

  ASSERT_TRUE(e->ensure(Ctx::background(), "kubo").ok());
  // kubo's marker is empty because the manifest hook is not called for it. The fallback "x" keeps
  // a missing file from passing as an empty one.
  EXPECT_EQ(readFile(e->engineDir("kubo") + "/.ok").valueOr("x"), "");
  auto state = e->State();
  EXPECT_EQ(state["llama"], "ready");
  EXPECT_EQ(state["kubo"], "ready");
  EXPECT_EQ(state["model:qwen2.5-0.5b-instruct"], "ready");

  EXPECT_EQ(e->ensure(Ctx::background(), "model:nope").error().msg, "unknown model");
  EXPECT_EQ(e->Status("model:nope"), "error: unknown model");
  // With bundles off, the archive path has no catalogue table for kelpd, so the name is unknown
  // there even though supported accepts it.
  EXPECT_EQ(e->ensure(Ctx::background(), "kelpd").error().msg, "unknown engine kelpd");
}

// Both archives are unpacked into one folder, which gets its .ok only once. The listing at the end
// shows that nothing else stays in the engines folder, so the shared download file is gone too.
TEST_F(EnginesTest, CudaArchivesShareOneDownloadFileAndFolder) {
  opts.platform = "windows/amd64";
  auto e = make();
  Status st = e->ensure(Ctx::background(), "llama-cuda");
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(listDir(e->engineDir("llama-cuda")), (std::vector<std::string>{".ok", "cudart64_12.dll", "llama-server.exe"}));
  auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/llama-cuda.zip");
  EXPECT_EQ(seen[1].path, "/cudart.zip");
  EXPECT_EQ(listDir(t / "engines"), std::vector<std::string>{"llama-cuda-b12247-r2"});
}

TEST_F(EnginesTest, BundleFirstThenLegacy) {
  std::vector<std::string> lines;
  // The sink holds a reference to the local vector, and both the sink and the extra backends
  // outlast this test. They are reset before the first assertion on the results, so no later log
  // line can write into a vector that is gone.
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  setExtraBackends({"vulkan"});
  std::vector<std::string> asked;
  opts.hooks.bundlesWanted = [] { return true; };
  // For kelpd the returned path counts as installed, though no such folder is created here. For
  // llama the error is logged and ensure goes on with the plain archive, so a failed bundle alone
  // does not fail the call.
  opts.hooks.installBundle = [&](const Ctx&, const std::string& engine, const std::string& version,
                                 const std::vector<std::string>& backends) -> Result<std::string> {
    asked.push_back(engine + "@" + version + ":" + join(backends, ","));
    if (engine == "kelpd") return t / "engines/kelpd-39-bundle";
    return Error("no pins for " + engine);
  };
  auto e = make();
  EXPECT_TRUE(e->ensure(Ctx::background(), "kelpd").ok());
  EXPECT_TRUE(e->ensure(Ctx::background(), "llama").ok());
  setLogSink(nullptr);
  setExtraBackends({});
  EXPECT_EQ(asked, (std::vector<std::string>{"kelpd@39:vulkan", "llama@b12247:vulkan"}));
  auto has = [&](const std::string& s) {
    for (auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("bundles: kelpd ready at " + t / "engines/kelpd-39-bundle"));
  EXPECT_TRUE(has("bundles: llama: no pins for llama; using the legacy install"));
  EXPECT_TRUE(fileExists(e->engineDir("llama") + "/llama-server"));
}

// The App's store installs the trainer through the trainer's own install; here, without a
// usable ROCm GPU, that install refuses with its reason, and the store keeps it as the state.
TEST(EnginesApp, TrainerInstallsThroughItsHook) {
  TempDir d;
  auto store = Store::open(d.path());
  ASSERT_TRUE(store.ok());
  App app(std::move(*store), "127.0.0.1:1", AppOptions{.headless = true});
  app.build();
  Status st = app.engines->ensure(Ctx::background(), "trainer");
  ASSERT_FALSE(st.ok());
  // Elsewhere the reason differs, so only the failure and the stored state are checked there. On
  // this platform either the GPU check or the missing digest may be what stops the install.
  if (platformKey() == "linux/amd64") {
    EXPECT_TRUE(startsWith(st.error().msg, "fine-tuning needs an AMD GPU PyTorch can use: ") ||
                startsWith(st.error().msg, "download refused: no pinned digest for "))
        << st.error().msg;
  }
  EXPECT_EQ(app.engines->Status("trainer"), "error: " + st.error().msg);
}

// A bundle whose listed file went missing between two runs is found when the store starts:
// installed again once, and reported as removed when it happens again within a day.
TEST_F(EnginesTest, BundleFileGoneAtStartIsARemoval) {
  std::string b = t / "engines/kelpd-39-bundle";
  json m = {{"format", 1}, {"engine", "kelpd"}, {"version", "39"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "cpu"},
            {"files", json::array({{{"path", "kelpd"}, {"size", 3}, {"sha256", sha256Hex("bin")}}})}};
  // Writes a complete bundle, with a marker beside bundle.json and another inside files. The
  // manifest lists kelpd with 3 bytes, the length of "bin". Being a lambda without a return value
  // lets the ASSERT macros be used inside it.
  auto install = [&] {
    ASSERT_TRUE(makeDirs(b + "/files", 0755).ok());
    ASSERT_TRUE(writeFile(b + "/bundle.json", m.dump(), 0644).ok());
    ASSERT_TRUE(writeFile(b + "/files/kelpd", "bin", 0755).ok());
    ASSERT_TRUE(writeFile(b + "/.ok", "", 0644).ok());
    ASSERT_TRUE(writeFile(b + "/files/.ok", "", 0644).ok());
  };
  install();
  EXPECT_EQ(make()->Status("kelpd"), "ready");
  ASSERT_EQ(::unlink((b + "/files/kelpd").c_str()), 0);
  // Building the store is what looks at the listed files. The first loss clears the state and
  // deletes the bundle's marker, and kelpd.reinstalled remembers when and why.
  auto e = make();
  EXPECT_EQ(e->Status("kelpd"), "");
  EXPECT_FALSE(fileExists(b + "/.ok")) << "installed afresh by the next ensure";
  EXPECT_TRUE(startsWith(readFile(t / "engines/kelpd.reinstalled").valueOr(""), "stat " + b + "/files/kelpd: "));

  install();
  ASSERT_EQ(::unlink((b + "/files/kelpd").c_str()), 0);
  // That record is only moments old, so this loss counts as a repeat. The marker stays in place
  // this time and ensure returns the removal text, which stops an endless cycle of installing and
  // losing the engine.
  e = make();
  EXPECT_EQ(e->Status("kelpd"), "removed by security software: " + b + "/files");
  EXPECT_TRUE(fileExists(b + "/.ok"));
  Status st = e->ensure(Ctx::background(), "kelpd");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "removed by security software: " + b + "/files");
}

TEST_F(EnginesTest, ASecondInstallOfTheSameNameFailsAtOnce) {
  // The body stops after 10 bytes, so the first install stays in progress until it is cancelled.
  host.setBehaviour("/llama.tar.gz", HostBehaviour{.stallAfter = 10});
  auto e = make();
  Ctx ctx = Ctx::withCancel(Ctx::background());
  Status first;
  std::thread th([&] { first = e->ensure(ctx, "llama"); });
  // Waits until the host has seen the first request, so the second call surely meets an install
  // under way. The loop is bounded, so a request that never comes fails the checks below instead
  // of hanging.
  for (int i = 0; i < 500 && host.requests().empty(); ++i) std::this_thread::sleep_for(Duration(5));
  EXPECT_EQ(e->Status("llama"), "downloading");
  Status second = e->ensure(Ctx::background(), "llama");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().msg, "llama is still downloading");
  EXPECT_TRUE(e->ensure(Ctx::background(), "kubo").ok());  // other names run in parallel
  ctx.cancel();
  // The thread writes to first, so it must be joined before that value is read.
  th.join();
  EXPECT_FALSE(first.ok());
  EXPECT_TRUE(startsWith(e->Status("llama"), "error: "));
}

// A failed install never replaces a working one and is never taken for installed.
TEST_F(EnginesTest, FailedInstallsLeaveThePreviousInstall) {
  // This is the very folder that a new install of llama would fill, so the file with "old" in it
  // shows whether a failed attempt touched it.
  std::string old = t / "engines/llama-b12247";
  ASSERT_TRUE(makeDirs(old, 0755).ok());
  ASSERT_TRUE(writeFile(old + "/llama-server", "old", 0755).ok());
  ASSERT_TRUE(writeFile(old + "/.ok", "", 0644).ok());
  struct Case {
    const char* what;
    std::string body;
    bool wrongDigest;
    std::string want;
  };
  // The hostile archive has a good entry before the bad one, so unpacking has begun when the path
  // is refused. From a folder inside engines, ../../escape would land directly in the temporary
  // folder, which is checked below. The truncated archive is served with the digest of its cut
  // bytes, so it passes the download and fails while unpacking.
  std::vector<Case> cases = {
      {"digest mismatch", "whatever", true, "error: llama.tar.gz: checksum mismatch; not installing"},
      {"hostile archive", makeTarGz({file("ok", "x"), file("../../escape", "x")}), false, "error: bad archive path ../../escape"},
      {"truncated archive", makeTarGz({file("a", randomBytes(1 << 16))}).substr(0, 500), false, "error: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    serve("/llama.tar.gz", c.body, &cat.llama["linux/amd64"]);
    if (c.wrongDigest) cat.llama["linux/amd64"].SHA = sha256Hex("something else");
    auto e = make();
    // The .ok marker makes a new store start as ready, and ensure would then return without doing
    // anything.
    e->clearState("llama");  // as if the previous install had gone missing
    Status st = e->ensure(Ctx::background(), "llama");
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(startsWith(e->Status("llama"), c.want)) << e->Status("llama");
    EXPECT_EQ(readFile(old + "/llama-server").valueOr(""), "old");
    EXPECT_FALSE(fileExists(t / "engines/llama-b12247.download"));
    EXPECT_FALSE(fileExists(t / "escape"));
  }
}

// The built-in rows carry URLs but no digest for kubo here, and without one there is nothing to
// prove the bytes against. The refusal names the archive from the URL, so the message shows which
// row lacks its pin.
TEST(EnginesCatalogue, BuiltinRowsRefuseToFetchWithoutAPinnedDigest) {
  TempDir t;
  const Catalogue& c = Catalogue::builtin();
  for (auto* table : {&c.llama, &c.sd, &c.kubo}) EXPECT_TRUE(table->count("linux/amd64"));
  EXPECT_EQ(c.cuda.at("llama-cuda").at("linux/amd64").size(), 2u);
  EXPECT_TRUE(startsWith(c.llama.at("linux/amd64").URL, "https://"));
  EXPECT_TRUE(endsWith(c.kubo.at("linux/amd64").URL, "/kubo_v0.43.1_linux-amd64.tar.gz"));
  EnginesOptions o;
  o.hooks.bundlesWanted = [] { return false; };
  Engines e(t.path(), o);
  Status st = e.ensure(Ctx::background(), "kubo");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "download refused: no pinned digest for kubo_v0.43.1_linux-amd64.tar.gz");
}


TEST(EnginesPlanFiles, PathsAndRefusals) {
  TempDir t;
  Engines e(t.path());
  std::string sha(64, 'c');
  struct Case {
    std::string url, name;
  };
  // The file name is the first 16 digits of the digest, a dash and the last part of the URL's
  // path. The query is cut off first, otherwise its slash would give "def". Other characters
  // become underscores, one for the two-byte letter and not two, and the name stops at 80
  // characters.
  std::vector<Case> cases = {
      {"https://h/x/model.gguf?sig=abc/def", "model.gguf"},
      {"https://h/x/my model (v2)\xc3\xa9.bin", "my_model__v2__.bin"},
      {"https://h/" + std::string(100, 'a'), std::string(80, 'a')},
  };
  for (auto& c : cases)
    EXPECT_EQ(e.filePath(ModelFile{"", c.url, sha, 1}), t / "models/cccccccccccccccc-" + c.name) << c.url;
  // A digest one digit short and a plain http URL are both turned down before any state is
  // recorded, so a bad plan leaves no error entry behind.
  for (auto& f : {ModelFile{"", "https://h/m.gguf", std::string(63, 'c'), 1}, ModelFile{"", "http://h/m.gguf", sha, 1}}) {
    Status st = e.ensureFile(Ctx::background(), f);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().msg, "bad model file in plan");
    EXPECT_EQ(e.Status("file:" + f.sha256), "");
  }
}

TEST(EnginesPlanFiles, DownloadsOnceAndTrustsTheMarker) {
  TempDir t;
  // Plan files must come over https, so this host uses TLS and the store gets a client that knows
  // the test CA. The client is declared before the store and is therefore destroyed after it.
  FakeDownloadHost host(true);
  ClientOptions co;
  co.caFile = host.caFile();
  HttpClient client(co);
  EnginesOptions o;
  o.download.client = &client;
  o.download.retryUnit = Duration(1);
  Engines e(t.path(), o);
  host.put("/m/slice.gguf", "weights of a slice");
  ModelFile f{"", host.url("/m/slice.gguf"), sha256Hex("weights of a slice"), 1};
  ASSERT_TRUE(e.ensureFile(Ctx::background(), f).ok());
  EXPECT_EQ(readFile(e.filePath(f)).valueOr(""), "weights of a slice");
  EXPECT_TRUE(e.fileReady(f));
  EXPECT_EQ(e.Status("file:" + f.sha256), "ready");
  ::unlink(e.filePath(f).c_str());
  host.clearRequests();
  EXPECT_TRUE(e.ensureFile(Ctx::background(), f).ok());  // the marker is trusted
  EXPECT_TRUE(host.requests().empty());
  // The URL is the same but the digest differs, which makes it another file to the store. State
  // and path both depend on the digest, so this failure does not disturb the entry of the good
  // file.
  ModelFile bad{"", host.url("/m/slice.gguf"), sha256Hex("other"), 1};
  Status st = e.ensureFile(Ctx::background(), bad);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(e.Status("file:" + bad.sha256), "error: " + st.error().msg);
  EXPECT_FALSE(e.fileReady(bad));
}

TEST(EnginesBundles, Order) {
  pinsFile p;
  // The rows are deliberately out of order, with cuda listed twice and rocm present though no call
  // asks for it.
  for (auto [os, gpu] : std::vector<std::pair<std::string, std::string>>{
           {"linux", "cpu"}, {"linux", "cuda"}, {"linux", "vulkan"}, {"darwin", "metal"}, {"linux", "rocm"}, {"linux", "cuda"}})
    p.Rows.push_back(bundlePin{gpu + "-" + os, os, "amd64", gpu, "", ""});
  auto names = [&](std::vector<std::string> b, std::string os = "linux") {
    std::vector<std::string> out;
    for (auto& r : bundleOrder(p, os, "amd64", std::move(b))) out.push_back(r.GPU);
    return join(out, ",");
  };
  // The wanted backend comes first with both of its rows, then vulkan, then cpu as the last
  // resort. Asking for cpu alone brings in no GPU build, and on darwin metal is picked without
  // being asked for.
  EXPECT_EQ(names({"cuda"}), "cuda,cuda,vulkan,cpu");
  EXPECT_EQ(names({}), "vulkan,cpu");
  EXPECT_EQ(names({"cpu"}), "cpu");
  EXPECT_EQ(names({}, "darwin"), "metal");
}

// A bundle archive whose self-test prints what it is told.
std::string bundleArchive(const std::string& gpu, const std::string& say) {
  std::string exe = "#!/bin/sh\necho " + say + "\n";
  json m = {{"format", 1},      {"engine", "kelpd"}, {"version", "39"},
            {"os", "linux"},    {"arch", "amd64"},   {"gpu", gpu},
            {"selftest", {"kelpd"}}, {"selftestExpect", "ready"},
            {"files", json::array({{{"path", "kelpd"}, {"size", exe.size()}, {"sha256", sha256Hex(exe)}, {"mode", 0755}}})}};
  return makeTarGz({file("bundle.json", m.dump()), file("files/kelpd", exe, 0755)});
}

TEST(EnginesBundles, InstallsTheFirstRowThatPassesAndCachesThePins) {
  TempDir t;
  FakeDownloadHost host;
  std::string cuda = bundleArchive("cuda", "no device"), cpu = bundleArchive("cpu", "ready");
  host.put("/bundles/kelpd/39/kelpd-cuda.tgz", cuda);
  host.put("/elsewhere/kelpd-cpu.tgz", cpu);
  // The cuda row comes second but is tried first, because the caller asks for that backend. It has
  // no url, so its address is built from bundleBase, engine, version and name, while the cpu row's
  // own url leads elsewhere.
  json pins = {{"engine", "kelpd"},
               {"version", "39"},
               {"rows", {{{"name", "kelpd-cpu.tgz"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "cpu"},
                          {"sha256", sha256Hex(cpu)}, {"size", 1}, {"url", host.url("/elsewhere/kelpd-cpu.tgz")}},
                         {{"name", "kelpd-cuda.tgz"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "cuda"},
                          {"sha256", sha256Hex(cuda)}, {"size", 1}}}}};
  host.put("/bundles/kelpd/39/pins.json", pins.dump());
  EnginesOptions o;
  o.platform = "linux/amd64";
  o.bundleBase = host.base() + "/bundles";
  o.download.retryUnit = Duration(1);
  Engines e(t.path(), o);
  auto r = e.installBundle(Ctx::background(), "kelpd", "39", {"cuda"});
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(*r, t / "engines/kelpd-39-bundle");
  // The cuda build was downloaded and correct but printed "no device", so the next row was taken.
  // The result is a normal success, and bundleGPU is how a caller learns which build it got.
  EXPECT_EQ(bundleGPU(*r), "cpu");
  EXPECT_TRUE(fileExists(*r + "/files/.ok"));
  EXPECT_FALSE(fileExists(*r + ".bundle.dl"));
  std::vector<std::string> paths;
  for (auto& q : host.requests()) paths.push_back(q.path);
  EXPECT_EQ(join(paths, " "), "/bundles/kelpd/39/pins.json /bundles/kelpd/39/kelpd-cuda.tgz /elsewhere/kelpd-cpu.tgz");

  // Installed: no network at all; gone: the cached pins serve the next install.
  host.clearRequests();
  EXPECT_TRUE(e.installBundle(Ctx::background(), "kelpd", "39", {}).ok());
  EXPECT_TRUE(host.requests().empty());
  // Deleting the bundle folder leaves the cached pins alone, so the next install makes one request
  // for the archive. No backend is named this time, so cuda is not tried.
  ASSERT_TRUE(removeAll(*r).ok());
  EXPECT_TRUE(e.installBundle(Ctx::background(), "kelpd", "39", {}).ok());
  ASSERT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(host.requests()[0].path, "/elsewhere/kelpd-cpu.tgz");

  struct Case {
    std::string version, platform, want;
  };
  host.put("/bundles/kelpd/40/pins.json", pins.dump());
  for (auto& c : std::vector<Case>{{"41", "linux/amd64", "pins: 404 Not Found"},
                                   {"40", "windows/amd64", "no bundle for windows/amd64"},
                                   {"../39", "linux/amd64", "bad bundle name kelpd/../39"}}) {
    EnginesOptions o2 = o;
    o2.platform = c.platform;
    // A separate data folder keeps these stores from finding the bundle or the pins of the first
    // one. The name with ../ is refused because engine and version become part of a path.
    Engines e2(t / "other", o2);
    auto f = e2.installBundle(Ctx::background(), "kelpd", c.version, {});
    ASSERT_FALSE(f.ok()) << c.version;
    EXPECT_EQ(f.error().msg, c.want);
  }
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The kelpd stand-in packed as a bundle for one backend; its self-test asks the stand-in
// for a verdict on that backend.
std::string standinBundle(const std::string& standin, const std::string& gpu) {
  json m = {{"format", 1},
            {"engine", "kelpd"},
            {"version", "39"},
            {"os", "linux"},
            {"arch", "amd64"},
            {"gpu", gpu},
            {"selftest", {"kelpd", "-selftest"}},
            {"selftestExpect", "self-test: ok"},
            {"files", json::array({{{"path", "kelpd"}, {"size", standin.size()}, {"sha256", sha256Hex(standin)}, {"mode", 0755}}})}};
  return makeTarGz({file("bundle.json", m.dump()), file("files/kelpd", standin, 0755)});
}

// A member whose plan needs kelpd runs the node: the Vulkan build fails its self-test and is
// refused, the CPU build lands, a restart fetches nothing, and an engine file taken away
// afterwards is found on the next start and installed again once; taken away again, the
// engine is reported as removed by security software.
TEST(EnginesProcess, PlanNeedsKelpdThroughTheBinary) {
  TempDir dir;
  std::string data = dir / "data";
  FakeService svc;
  // The read limit is raised to 64 MiB to make room for a whole executable.
  std::string standin = *readFile(std::string(QUORLIN_STANDINS) + "/engine_standin", 64u << 20);
  std::string vulkan = standinBundle(standin, "vulkan"), cpu = standinBundle(standin, "cpu");
  json pins = {{"engine", "kelpd"},
               {"version", "39"},
               {"rows",
                {{{"name", "kelpd-39-linux-amd64-cpu.tar.gz"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "cpu"},
                  {"sha256", sha256Hex(cpu)}, {"size", 8}},
                 {{"name", "kelpd-39-linux-amd64-vulkan.tar.gz"}, {"os", "linux"}, {"arch", "amd64"}, {"gpu", "vulkan"},
                  {"sha256", sha256Hex(vulkan)}, {"size", 8}}}}};
  auto body = [](std::string b) {
    FakeReply r;
    r.body = std::move(b);
    return r;
  };
  svc.on("GET /bundles/kelpd/39/pins.json", body(pins.dump()));
  svc.on("GET /bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz", body(cpu));
  svc.on("GET /bundles/kelpd/39/kelpd-39-linux-amd64-vulkan.tar.gz", body(vulkan));
  // The node installs an engine only when a plan asks for it, and the plan arrives in the answer
  // to its heartbeat. This one item is what sets the whole test in motion.
  json item = {{"model", "kelpd-task"},
               {"role", "whole"},
               {"task", {{"kind", "job"}, {"runtime", "native"}, {"accel", "cpu"}, {"engine", "kelpd"}}}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({item})}});
  FakeReply none;
  none.status = 204;
  // The delay holds back each empty answer, so a node that asks again at once does not flood the
  // fake service.
  none.delay = 200ms;
  svc.on("POST /v1/node/jobs/next", none);

  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.enabled = true;
    s.cpu = true;
    s.gpu = false;
  }));
  Env env = Env::current();
  env.set("QUORLIN_DATA", data);
  env.set("QUORLIN_API", svc.url());
  env.set("QUORLIN_UI_PORT", std::to_string(freePort().valueOr(47998)));
  env.set("QUORLIN_NO_UPDATE", "1");
  env.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
  env.set("STANDIN_FAIL", "kelpd:gpu");
  // A value inherited from the machine running the test could change how bundles are handled.
  env.unset("QUORLIN_BUNDLES");
  std::string log = data + "/quorlin.log";
  std::string bundleDir = data + "/engines/kelpd-39-bundle";
  // Runs the node until the condition holds or the time is up, then stops it. The process is gone
  // when this returns, so the test can delete engine files in between. On a timeout the node's log
  // is printed with the failure.
  auto run = [&](const std::function<bool()>& until, Duration limit = 30000ms) {
    auto child = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env, .logPath = dir / "node.out"});
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return;
    EXPECT_TRUE(eventually(until, limit)) << readFile(log).valueOr("");
    (*child)->stop(5000ms);
  };
  auto logHas = [&](const std::string& text) { return readFile(log).valueOr("").find(text) != std::string::npos; };

  // Looks through the heartbeats recorded since the last clearLog, so clearing before a run keeps
  // an earlier run's beat from satisfying the condition.
  auto beatWith = [&](const std::function<bool(const json&)>& f) {
    for (auto& r : svc.requests())
      if (r.route() == "POST /v1/node/heartbeat" && f(r.jsonBody())) return true;
    return false;
  };
  const std::string refused = "vulkan: self-test: exit status 1: ";
  // Waits for the log line and for the heartbeat, because the refusal may reach the service only
  // in a later beat. The limit is four times the usual one, as this run downloads two executables
  // and tests them.
  run([&] {
    return logHas("bundles: kelpd ready at " + bundleDir) && beatWith([&](const json& b) {
             return startsWith(jstr(b["split"], "kelpdGpuRefused"), refused);
           });
  }, 120000ms);
  EXPECT_TRUE(logHas("bundles: kelpd-39-linux-amd64-vulkan.tar.gz (vulkan) did not install: self-test: exit status 1: "));
  EXPECT_TRUE(logHas("ggml_vulkan: no GPU device found\n"));
  EXPECT_TRUE(fileExists(bundleDir + "/.ok"));
  EXPECT_TRUE(fileExists(bundleDir + "/files/.ok"));
  EXPECT_EQ(bundleGPU(bundleDir), "cpu");
  EXPECT_EQ(svc.count("GET /bundles/kelpd/39/kelpd-39-linux-amd64-vulkan.tar.gz"), 1u);
  EXPECT_EQ(svc.count("GET /bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz"), 1u);

  // A restart finds the bundle ready: the next beats carry it and nothing is fetched.
  svc.clearLog();
  run([&] { return svc.count("POST /v1/node/heartbeat") >= 1; });
  auto beat = svc.last("POST /v1/node/heartbeat");
  ASSERT_TRUE(beat);
  json engines = beat->jsonBody()["engines"];
  EXPECT_NE(std::find(engines.begin(), engines.end(), "kelpd"), engines.end()) << engines.dump();
  for (auto& r : svc.requests()) EXPECT_FALSE(startsWith(r.path, "/bundles/")) << r.path;

  // Security software takes the engine away between two runs: the next start finds it gone
  // and installs the bundle again.
  auto occurrences = [&](const std::string& text) {
    std::string l = readFile(log).valueOr("");
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  };
  std::string gone = "engine kelpd: stat " + bundleDir + "/files/kelpd: ";
  ASSERT_EQ(::unlink((bundleDir + "/files/kelpd").c_str()), 0);
  svc.clearLog();
  run([&] { return occurrences("bundles: kelpd ready at " + bundleDir) >= 2; });
  EXPECT_TRUE(logHas(gone)) << readFile(log).valueOr("");
  EXPECT_TRUE(logHas("; installing it again\n"));
  EXPECT_TRUE(fileExists(bundleDir + "/files/kelpd"));
  EXPECT_TRUE(fileExists(data + "/engines/kelpd.reinstalled"));
  // The recorded requests were cleared before this run, so the count of one is the new download
  // alone.
  EXPECT_EQ(svc.count("GET /bundles/kelpd/39/kelpd-39-linux-amd64-cpu.tar.gz"), 1u);

  // Gone again within a day: no third install, and the heartbeat says why.
  ASSERT_EQ(::unlink((bundleDir + "/files/kelpd").c_str()), 0);
  svc.clearLog();
  // The text names the files folder inside the bundle, which is where engineDir points once a
  // bundle is installed.
  const std::string removed = "removed by security software: " + bundleDir + "/files";
  run([&] {
    return beatWith([&](const json& b) { return jstr(b["engineHealth"], "kelpd") == removed; });
  });
  EXPECT_TRUE(logHas("; again after a fresh install: " + removed));
  for (auto& r : svc.requests()) EXPECT_FALSE(startsWith(r.path, "/bundles/")) << r.path;
}

}  // namespace
}  // namespace q
