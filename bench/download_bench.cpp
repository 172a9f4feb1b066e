// Download-and-verify against `curl -o` + `sha256sum`, and tar.gz extraction against
// `tar xzf`, in one run on loopback. Goals: at most 1.1 and 1.2 times the tools' time.
// Usage: bench_download_bench [download MiB, default 512] [archive MiB, default 200]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "archive.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "download.h"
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

// The best of a few runs: loopback and the page cache make single runs noisy.
double best(int runs, const std::function<void()>& fn) {
  double b = 1e9;
  for (int i = 0; i < runs; ++i) b = std::min(b, seconds(fn));
  return b;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that leaves early is an error, not the end of the run
  int64_t dlMiB = argc > 1 ? std::atoll(argv[1]) : 512;
  int64_t arMiB = argc > 2 ? std::atoll(argv[2]) : 200;
  must(!lookPath("curl").empty() && !lookPath("sha256sum").empty() && !lookPath("tar").empty(),
       "finding curl, sha256sum and tar");
  TempDir t;

  // Download and verify.
  std::string block = randomBytes(64 << 20), body;
  body.reserve(size_t(dlMiB) << 20);
  while (body.size() < size_t(dlMiB) << 20) body += block.substr(0, std::min(block.size(), (size_t(dlMiB) << 20) - body.size()));
  block.clear();
  std::string sha = sha256Hex(body);
  FakeDownloadHost host;
  host.put("/big.bin", std::move(body));
  std::string url = host.url("/big.bin");
  double ours = best(3, [&] {
    std::string dest = t / "ours.part";
    ::unlink(dest.c_str());
    DownloadOptions o;
    o.attempts = 1;
    must(downloadVerified(Ctx::background(), url, sha, dlMiB, dest, o).ok(), "downloadVerified");
  });
  double tools = best(3, [&] {
    std::string dest = t / "curl.bin";
    ::unlink(dest.c_str());
    must(runCommand({"curl", "-sS", "-o", dest, url}, Duration(600000)).exitCode == 0, "curl");
    auto r = runCommand({"sha256sum", dest}, Duration(600000));
    must(r.exitCode == 0 && startsWith(r.out, sha), "sha256sum");
  });
  ::unlink((t / "ours.part").c_str());
  ::unlink((t / "curl.bin").c_str());

  // Extraction of a tar.gz of many files, partly compressible like real engine builds.
  std::vector<Ent> ents;
  std::string rnd = randomBytes(2 << 20);
  std::string text;
  while (text.size() < (2u << 20)) text += "llama_model_loader: loaded meta data with 24 key-value pairs\n";
  // Random parts make up the archive's size; text parts add what compresses well.
  for (int64_t i = 0, n = arMiB / 2; i < n + n / 3; ++i)
    ents.push_back(file("build/lib" + std::to_string(i % 7) + "/part" + std::to_string(i) + ".so",
                        i >= n ? text : rnd, 0755));
  std::string tgz = t / "bundle.tar.gz";
  must(writeFile(tgz, makeTarGz(ents), 0644).ok(), "writing the archive");
  size_t want = ents.size();
  ents.clear();
  auto files = [](const std::string& d) {
    size_t n = 0;
    for (auto& e : std::filesystem::recursive_directory_iterator(d)) n += e.is_regular_file();
    return n;
  };
  int runNo = 0;
  double ex = best(3, [&] {
    std::string dest = t / ("ours" + std::to_string(runNo++));
    Status st = untgzTreeFile(tgz, dest);
    must(st.ok(), "untgzTreeFile" + (st.ok() ? std::string() : ": " + st.error().msg));
    must(files(dest) == want, "counting the extracted files");
    (void)removeAll(dest);
  });
  double tar = best(3, [&] {
    std::string dest = t / ("tar" + std::to_string(runNo++));
    must(makeDirs(dest, 0755).ok(), "mkdir");
    must(runCommand({"tar", "xzf", tgz, "-C", dest}, Duration(600000)).exitCode == 0, "tar");
    must(files(dest) == want, "counting tar's files");
    (void)removeAll(dest);
  });

  double r1 = ours / tools, r2 = ex / tar;
  std::printf("download+verify %lld MiB: ours %.3f s, curl -o + sha256sum %.3f s, ratio %.2f (goal <= 1.10) %s\n",
              (long long)dlMiB, ours, tools, r1, r1 <= 1.10 ? "ok" : "MISSED");
  std::printf("extract %.0f MiB tar.gz: ours %.3f s, tar xzf %.3f s, ratio %.2f (goal <= 1.20) %s\n",
              double(fileSize(tgz)) / (1 << 20), ex, tar, r2, r2 <= 1.20 ? "ok" : "MISSED");
  return r1 <= 1.10 && r2 <= 1.20 ? 0 : 1;
}
