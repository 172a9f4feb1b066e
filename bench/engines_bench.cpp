// Engine checks against the plain file operations they stand on.
//  - warm: a second ensure of an installed llama and verifyEngine with its hash cache warm,
//    against a stat of each file its manifest lists. Goal: at most 2x.
//  - cold: proving a 1 GiB bundle's files folder against its bundle.json, against sha256sum
//    of the same files. Goal: at most 1.1x.
// Usage: bench_engines_bench [bundle MiB, default 1024] [warm rounds, default 20000]
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/ctx.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "bundle/bundle.h"
#include "enginecheck.h"
#include "engines.h"

using namespace q;
using BenchClock = std::chrono::steady_clock;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

double since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// A file of pseudo-random bytes, written in pieces so the whole never sits in memory.
void writeRandom(const std::string& path, int64_t bytes, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  must(f != nullptr, "creating " + path);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> buf(1 << 17);
  for (int64_t left = bytes; left > 0;) {
    for (auto& w : buf) w = rng();
    size_t n = size_t(std::min<int64_t>(left, int64_t(buf.size() * 8)));
    must(std::fwrite(buf.data(), 1, n, f) == n, "writing " + path);
    left -= int64_t(n);
  }
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
  char tmpl[] = "/tmp/quorlin-engines-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl), data = root + "/data";

  // Warm path: an installed llama folder as a legacy install leaves it, with its manifest.
  Engines eng(data);
  std::string folder = eng.engineDir("llama");
  must(makeDirs(folder, 0755).ok(), "engine folder");
  must(writeFile(joinPath(folder, "llama-server"), std::string(8 << 20, 'x'), 0755).ok(), "key executable");
  for (int i = 0; i < 40; i++)
    must(writeFile(joinPath(folder, fmt::format("libggml-{}.so", i)), std::string(4096, char('a' + i % 26)), 0644).ok(),
         "library");
  must(writeManifest("llama", folder).ok(), "manifest");
  Engines warm(data);
  must(warm.Status("llama") == "ready", "the installed state at start");
  must(warm.ensure(Ctx::background(), "llama").ok() && warm.verifyEngine("llama").ok(), "first check");

  std::vector<std::string> names;
  auto m = buildManifest("llama", folder);
  must(m.ok(), "listing");
  for (auto& [n, f] : *m) names.push_back(joinPath(folder, n));

  auto t0 = BenchClock::now();
  for (int i = 0; i < rounds; i++)
    must(warm.ensure(Ctx::background(), "llama").ok() && warm.verifyEngine("llama").ok(), "warm check");
  double checks = since(t0);
  t0 = BenchClock::now();
  for (int i = 0; i < rounds; i++)
    for (auto& p : names) {
      struct stat st;
      must(::stat(p.c_str(), &st) == 0, "stat");
    }
  double stats = since(t0);
  double warmRatio = checks / stats;
  std::printf("warm: ensure + verifyEngine of llama (%zu files): %.2f us, stat of its files: %.2f us\n",
              names.size(), checks / rounds * 1e6, stats / rounds * 1e6);
  std::printf("  ratio %.2fx (goal at most 2x)\n", warmRatio);

  // Cold path: a bundle of four files adding up to the size asked for.
  std::string files = root + "/bundle/files";
  must(makeDirs(files, 0755).ok(), "bundle folder");
  bundle::Manifest bm;
  bm.Format = bundle::kFormat;
  std::vector<std::string> paths;
  for (int i = 0; i < 4; i++) {
    std::string name = fmt::format("chunk-{}.bin", i);
    std::string p = joinPath(files, name);
    writeRandom(p, (mib << 20) / 4, uint32_t(i + 1));
    auto sum = fileSHA256(p);
    must(sum.ok(), "first digest");
    struct stat st;
    must(::stat(p.c_str(), &st) == 0, "stat");
    bm.Files.push_back(bundle::File{.Path = name, .Size = int64_t(st.st_size), .SHA256 = *sum});
    paths.push_back(p);
  }
  // The files sit in the page cache for both runs: this compares hashing, not the disk.
  std::vector<std::string> argv0 = {"sha256sum"};
  argv0.insert(argv0.end(), paths.begin(), paths.end());
  double ours = 1e9, theirs = 1e9;
  for (int run = 0; run < 3; run++) {
    t0 = BenchClock::now();
    RunResult r = runCommand(argv0, std::chrono::minutes(5));
    theirs = std::min(theirs, since(t0));
    must(r.exitCode == 0, "sha256sum");
    t0 = BenchClock::now();
    must(bundle::Verify(files, bm).ok(), "bundle verification");
    ours = std::min(ours, since(t0));
  }
  double coldRatio = ours / theirs;
  std::printf("cold: proving a %lld MiB bundle: %.3f s, sha256sum of its files: %.3f s (best of 3)\n",
              (long long)mib, ours, theirs);
  std::printf("  ratio %.2fx (goal at most 1.1x)\n", coldRatio);
  (void)removeAll(root);
  return warmRatio <= 2.0 && coldRatio <= 1.1 ? 0 : 1;
}
