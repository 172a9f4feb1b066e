// Mount-aware walks where the kernel gives no mount-root mark, against the same walks with it:
// the mount table is read once per walk, so a large tree beside many mounts costs about what it
// costs with the mark. Measured: the bytes of a tree (treeBytes) and its removal (removeAll).
// Goal: at most 1.5 times the time with the mark.
// Usage: bench_walk_bench [folders, default 100] [files per folder, default 200] [mounts, default 64]
// The mounts (small tmpfs, beside the tree) need root; without it the table holds only the
// system's own.
#include <fmt/format.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"

using namespace q;
using BenchClock = std::chrono::steady_clock;

namespace {

std::vector<std::string> gMounts;
std::string gRoot;

void cleanUp() {
  for (auto& m : gMounts) ::umount2(m.c_str(), MNT_DETACH);
  gMounts.clear();
  if (!gRoot.empty()) (void)removeAll(gRoot);
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);  // cleanUp runs at exit
  }
}

double seconds(const std::function<void()>& f) {
  auto t0 = BenchClock::now();
  f();
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

void makeTree(const std::string& tree, int folders, int files) {
  for (int d = 0; d < folders; d++) {
    std::string dir = fmt::format("{}/d{:03}", tree, d);
    must(makeDirs(dir, 0755).ok(), "folder");
    for (int f = 0; f < files; f++) must(writeFile(fmt::format("{}/f{:04}", dir, f), "x", 0644).ok(), "file");
  }
}

double best(int rounds, const std::function<void()>& f) {
  double b = 1e9;
  for (int i = 0; i < rounds; i++) b = std::min(b, seconds(f));
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  int folders = argc > 1 ? std::atoi(argv[1]) : 100;
  int files = argc > 2 ? std::atoi(argv[2]) : 200;
  int mounts = argc > 3 ? std::atoi(argv[3]) : 64;
  must(folders > 0 && files > 0 && mounts >= 0, "arguments");
  gRoot = joinPath(tempDir(), fmt::format("quorlin-walkbench-{}", ::getpid()));
  std::atexit(cleanUp);
  must(makeDirs(gRoot + "/mounts", 0700).ok(), "temp folder");
  int made = 0;
  if (::geteuid() == 0) {
    for (int i = 0; i < mounts; i++) {
      std::string at = fmt::format("{}/mounts/m{:02}", gRoot, i);
      must(makeDirs(at, 0700).ok(), "mount point");
      if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) break;
      gMounts.push_back(at);
      made++;
    }
  }
  std::string tree = gRoot + "/tree";
  makeTree(tree, folders, files);
  int64_t want = int64_t(folders) * files;
  const int rounds = 5;

  double sumMark = best(rounds, [&] { must(treeBytes(tree) == want, "bytes with the mark"); });
  setMountProbe(true, nullptr);
  double sumTable = best(rounds, [&] { must(treeBytes(tree) == want, "bytes by the mount table"); });
  setMountProbe(false, nullptr);

  // Each removal on a fresh tree, the two ways taking turns so that neither meets a colder disk.
  double rmMark = 1e9, rmTable = 1e9;
  for (int i = 0; i < 2 * rounds; i++) {
    bool table = i % 2 == 1;
    makeTree(tree, folders, files);
    setMountProbe(table, nullptr);
    double t = seconds([&] { must(removeAll(tree).ok(), "removal"); });
    setMountProbe(false, nullptr);
    must(!fileExists(tree), "tree removed");
    (table ? rmTable : rmMark) = std::min(table ? rmTable : rmMark, t);
  }
  std::printf("tree of %d entries beside %d mounts (%s)\n", folders * (files + 1), made,
              ::geteuid() == 0 ? "tmpfs" : "not root: none made");
  std::printf("bytes:   mark %.3f s, mount table %.3f s: %.2fx (goal <= 1.5x)\n", sumMark, sumTable,
              sumTable / sumMark);
  std::printf("removal: mark %.3f s, mount table %.3f s: %.2fx (goal <= 1.5x)\n", rmMark, rmTable,
              rmTable / rmMark);
  return 0;
}
