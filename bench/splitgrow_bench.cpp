// Growing a block share in chunks through the worker stand-in from a loopback download host,
// against one curl run fetching the same block files; and the daily sweep over a models
// folder of 10,000 block files. Goals: at most 1.15 times curl's time; the sweep under 1 s.
// Usage: bench_splitgrow_bench [share MiB, default 2048] [block files for the sweep, default 10000]
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#include "archive.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "split.h"
#include "split_rig.h"
// The fakes are test sources; the bench builds them in.
#include "fakes/fake_download_host.h"
#include "fakes/test_archives.h"

using namespace q;
using namespace q::test;

namespace {

double seconds(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

// The stand-ins' sources, found from this file's own path.
std::string src(const std::string& rel) {
  auto t = readFile(dirName(dirName(__FILE__)) + "/" + rel, 64u << 20);
  must(t.ok(), "reading " + rel);
  return *t;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t shareMiB = argc > 1 ? std::atoll(argv[1]) : 2048;
  int sweepFiles = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int64_t blockMiB = 128;
  int blocks = int(std::max<int64_t>(1, shareMiB / blockMiB));
  std::string root = joinPath(tempDir(), fmt::format("quorlin-growbench-{}", ::getpid()));
  must(makeDirs(root, 0700).ok(), "temp folder");
  std::string data = root + "/data", S = data + "/split";
  ::setenv("QUORLIN_DATA", data.c_str(), 1);
  ::unsetenv("QUORLIN_SPLIT_MODELS");
  ::unsetenv("STANDIN_FAIL");
  ::unsetenv("STANDIN_RECORD");

  // One generated block body served under every block's name: the host holds it once.
  auto body = std::make_shared<std::string>(size_t(blockMiB) << 20, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i + 8 <= body->size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(body->data() + i, &x, 8);
  }
  std::string sha = sha256Hex(*body);
  FakeDownloadHost host;
  json pins = json::object();
  for (int i = 0; i < blocks; i++) {
    host.putShared(fmt::format("/shards/ltx-video-2b/dit-{}.safetensors", i), body);
    pins[std::to_string(i)] = {{"sha256", sha}};
  }
  host.put("/shards/ltx-video-2b/blocks.json", json({{"stack", "dit"}, {"blocks", pins}}).dump());
  ::setenv("VL_SHARD_BASE", (host.base() + "/shards").c_str(), 1);

  // The private Python and the worker code as an install leaves them.
  must(makeDirs(S, 0755).ok(), "split folder");
  must(untgzTree(makeTarGz({dir("python/"), dir("python/bin/"), dir("python/lib/"),
                            file("python/bin/python3", src("standins/python_standin.sh"), 0755),
                            file("python/lib/pip_standin.py", src("standins/pip_standin.py"))}),
                 S)
           .ok(),
       "python");
  must(untgzTree(makeTarGz({dir("worker/"), file("worker/vidloom_worker.py", src("standins/vidloom_worker.py"))}), S)
           .ok(),
       "worker code");

  auto st = Store::open(data);
  must(st.ok(), "settings");
  double growS = 0, curlS = 0, hashS = 0, sweepS = 0, listS = 0;
  {
    std::unique_ptr<Store> store = std::move(st.value());
    // The options given, not defaulted: through the default argument GCC 12 at -O3 warns falsely
    // that a std::function in them may be uninitialised (-Wmaybe-uninitialized).
    Split split(rigHooks(*store), SplitOptions());
    PlanItem it;
    it.model = "ltx-video-2b";
    it.role = "part";
    it.engine = "vidloom";
    it.blockStart = 0;
    it.blockEnd = blocks;
    it.needGB = double(shareMiB) / 1024;
    split.hooks.items = [it]() -> std::pair<std::vector<PlanItem>, bool> { return {{it}, true}; };
    split.hooks.pruneFor = [](double) { return false; };
    split.hooks.facts = [] {
      backendFacts f;
      f.platform = "linux/amd64";
      return f;
    };
    split.useItem(it);
    growS = seconds([&] { split.grow(Ctx::background(), false, it); });
    must(heldCovers(split.heldNow(it.model), 0, blocks), "the grown share");
    must(removeAll(split.modelsDir()).ok(), "removing the share");

    std::string out = root + "/curl";
    must(makeDirs(out, 0755).ok(), "curl folder");
    std::vector<std::string> args = {"curl", "-s", "--fail"};
    for (int i = 0; i < blocks; i++) {
      args.push_back("-o");
      args.push_back(fmt::format("{}/dit-{}.safetensors", out, i));
      args.push_back(host.url(fmt::format("/shards/ltx-video-2b/dit-{}.safetensors", i)));
    }
    curlS = seconds([&] { must(runCommand(args, 600000ms).exitCode == 0, "curl"); });
    std::vector<std::string> sums = {"sha256sum"};
    for (int i = 0; i < blocks; i++) sums.push_back(fmt::format("{}/dit-{}.safetensors", out, i));
    hashS = seconds([&] { must(runCommand(sums, 600000ms).exitCode == 0, "sha256sum"); });
    must(removeAll(out).ok(), "removing curl's files");

    // The sweep over a models folder of block files (empty files: the walk is the cost).
    std::string M = split.modelsDir();
    for (int i = 0; i < sweepFiles; i++) {
      std::string d = fmt::format("{}/ltx-video-2b/s{}/blocks", M, i / 1000);
      if (i % 1000 == 0) must(makeDirs(d, 0755).ok(), "block folder");
      must(writeFile(fmt::format("{}/dit-{}.safetensors", d, i), "", 0644).ok(), "block file");
    }
    sweepS = seconds([&] { split.sweepResidue(std::chrono::system_clock::now()); });
    size_t listed = 0;
    listS = seconds([&] { listed = split.blockFiles().size(); });
    must(listed == size_t(sweepFiles), "block listing");
  }
  (void)removeAll(root);

  double mib = double(blocks) * double(blockMiB);
  std::printf("share of %d blocks, %.0f MiB\n", blocks, mib);
  std::printf("grow (worker pulls, 4 blocks a chunk): %.2f s  %.0f MiB/s\n", growS, mib / growS);
  std::printf("curl -o, one run:                      %.2f s  %.0f MiB/s\n", curlS, mib / curlS);
  std::printf("curl then sha256sum:                   %.2f s\n", curlS + hashS);
  std::printf("ratio grow/curl: %.2f (goal <= 1.15); grow/(curl+sha256sum): %.2f\n", growS / curlS,
              growS / (curlS + hashS));
  std::printf("sweep over %d block files: %.3f s (goal < 1 s); block listing: %.3f s\n", sweepFiles, sweepS, listS);
  return 0;
}
