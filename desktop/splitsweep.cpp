/*
 * Removes leftovers of split work from disk, first after opts_.sweepFirst and then every
 * opts_.sweepEvery until life_ ends. A sweep takes models outside the plan and unused for a week,
 * then old partial downloads, then stale entries of the split folder, which sweepsEntry picks. It
 * does nothing while split work is busy or when the plan can't be had.
 */
#include "splitsweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "split.h"
#include "splitprune.h"

namespace q {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {
system_clock::time_point mtimeOf(const struct stat& st) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}
}  // namespace

bool sweepsEntry(const std::string& name, bool isFile, system_clock::duration age) {
  // The prefix alone decides here, for folders too and whatever the age. The 48 is a literal equal
  // to kNodeVersion.
  if (startsWith(name, ".vidloom-")) return name != ".vidloom-48";
  if (!isFile) return false;
  // An archive or .tmp file written 30 hours ago goes; one written 20 hours ago stays.
  bool stale = endsWith(name, ".tgz") || endsWith(name, ".tar.gz") || endsWith(name, ".tmp");
  return stale && age > hours(24);
}

void Split::sweepLoop() {
  if (!sleepCtx(life_, opts_.sweepFirst)) return;
  do {
    sweepResidue(system_clock::now());
  } while (sleepCtx(life_, opts_.sweepEvery));
}

void Split::sweepResidue(system_clock::time_point now) {
  if (busy_.load() > 0 || !hooks.items) return;
  auto [items, got] = hooks.items();
  // An unknown plan must not pass for an empty one: with nothing planned, each model idle for a
  // week would be deleted.
  if (!got) return;
  std::set<std::string> planned;
  for (const auto& it : items) planned.insert(it.model);
  std::string M = modelsDir();
  for (const char* m : splitModels) {
    std::string dir = joinPath(M, m);
    if (planned.count(m) || !isDir(dir)) continue;
    auto used = lastUsed(m);
    if (now - used < hours(24 * 7)) continue;
    logf("split: sweeping {} (not planned here, last used {})", m, rfc3339(used));
    if (q::Status st = removeAll(dir); !st.ok()) logf("split: {}", st.error().msg);
    for (const char* suffix : {"", "-full", "-parts"}) (void)removeAll(markerPath(m, false) + suffix);
  }
  // Stale partial downloads anywhere below the models folder, but never through a link or in
  // what is mounted there: the node did not make what it cannot see the bounds of.
  Walk parts;
  parts.visit = [&](const WalkEntry& e) {
    if (e.file && endsWith(e.name, ".part") && now - e.mtime > hours(48)) ::unlinkat(e.parent, e.name.c_str(), 0);
    return true;
  };
  if (auto left = walkTree(M, parts); left.ok() && left->count)
    logf("split: the sweep of {} left {}", M, leftText(*left));
  std::string S = splitDir();
  std::error_code ec3;
  fs::directory_iterator d(S, ec3);
  if (ec3) return;
  for (fs::directory_iterator e; d != e; d.increment(ec3)) {
    if (ec3) break;
    struct stat st{};
    std::string p = d->path().string();
    // lstat judges a symbolic link itself, so its target's type and age don't count.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (!sweepsEntry(d->path().filename().string(), S_ISREG(st.st_mode), now - mtimeOf(st))) continue;
    // A single entry: a folder that still holds something stays.
    if (S_ISDIR(st.st_mode)) ::rmdir(p.c_str());
    else ::unlink(p.c_str());
  }
}

}  // namespace q
