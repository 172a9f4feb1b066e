/*
 * Manages a folder of cached model files: lists them, records which the plan has named, and
 * removes unplanned ones while the disk is short. A cached file's name starts with a 16-digit key,
 * and a sibling with ".ok" appended marks it complete; the marker's modification time stands for
 * the last use. cacheLoop drives the work: a pass with a plan adds its keys to ".planned", and at
 * intervals it also evicts. historyMu guards reads and writes of ".planned" inside this process.
 */
#include "inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <mutex>
#include <sstream>

#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "disk.h"
#include "plan.h"

namespace q {

namespace {

constexpr size_t kMaxHeld = 400;
// 4 MiB. A line takes 17 bytes, 16 digits and a newline, so this has room for some 246,000 keys.
constexpr size_t kMaxHistoryBytes = 4u << 20;

std::mutex historyMu;

const RE2& cacheName() {
  // The name has to end in the model suffix, so the ".ok" markers in the same folder do not match.
  static const RE2 re("^([0-9a-f]{16})-.+\\.(gguf|safetensors)$");
  return re;
}

bool isKey(const std::string& s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return isdigit((unsigned char)c) || (c >= 'a' && c <= 'f'); });
}

// The regular files of folder (links and folders are never cache files), by name.
std::vector<std::pair<std::string, struct stat>> cacheEntries(const std::string& folder) {
  std::vector<std::pair<std::string, struct stat>> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (!RE2::FullMatch(name, cacheName())) continue;
    struct stat st;
    // lstat looks at the entry itself, so a link to a regular file is skipped, as is a file that
    // vanished after it was listed.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.emplace_back(name, st);
  }
  return out;
}

bool markerStat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode); }

}  // namespace

std::vector<std::string> heldFiles(const std::string& folder) {
  std::vector<std::string> keys;
  for (auto& [name, st] : cacheEntries(folder)) {
    struct stat ms;
    if (markerStat(joinPath(folder, name + ".ok"), &ms)) keys.push_back(name.substr(0, 16));
  }
  std::sort(keys.begin(), keys.end());
  // The cut comes after the sort, so the keys kept are the lowest ones whatever order the
  // directory gave.
  if (keys.size() > kMaxHeld) keys.resize(kMaxHeld);
  return keys;
}

std::set<std::string> plannedFiles(const std::vector<PlanItem>& items) {
  std::set<std::string> keys;
  for (const auto& it : items) {
    // A key is the first 16 digits of the SHA-256, the same digits that begin a cached file's
    // name. A slice counts only with a URL and a full 64-character hash.
    if (!it.packURL.empty() && it.packSHA.size() == 64) keys.insert(it.packSHA.substr(0, 16));
    for (const auto* list : {&it.leadFiles, &it.teFiles})
      for (const auto& f : *list)
        if (f.sha256.size() >= 16) keys.insert(f.sha256.substr(0, 16));
  }
  return keys;
}

namespace {

// Call with historyMu held. Only a missing file means an empty history; any other failure gives
// nullopt, which callers must not take for empty.
std::optional<std::set<std::string>> readHistory(const std::string& folder) {
  std::string path = joinPath(folder, ".planned");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::set<std::string>{};
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    logf("model cache: {} is not a plain file; the planned history is not used", path);
    return std::nullopt;
  }
  auto text = readFile(path, kMaxHistoryBytes);
  if (!text.ok()) {
    logf("model cache: can't read the planned history: {}", text.error().msg);
    return std::nullopt;
  }
  std::set<std::string> keys;
  size_t junk = 0;
  std::istringstream in(*text);
  for (std::string w; in >> w;) {
    // Words that are not keys are left out of the set, so they also disappear from the file at the
    // next rewrite.
    if (isKey(w)) keys.insert(w);
    else junk++;
  }
  if (junk > 0) logf("model cache: {} entries of {} are not file keys; ignored", junk, path);
  return keys;
}

}  // namespace

std::optional<std::set<std::string>> loadHistory(const std::string& folder) {
  std::lock_guard lk(historyMu);
  return readHistory(folder);
}

void addHistory(const std::string& folder, const std::set<std::string>& keys) {
  std::optional<std::set<std::string>> have;
  {
    std::lock_guard lk(historyMu);
    have = readHistory(folder);
  }
  // A history that could not be read is left as it is: rewriting it would forget keys.
  if (!have) return;
  // insert reports whether the key was new, so a plan that names nothing new causes no write.
  bool fresh = false;
  for (const auto& k : keys)
    if (isKey(k) && have->insert(k).second) fresh = true;
  if (!fresh) return;
  std::string text;
  for (const auto& k : *have) text += k + "\n";
  std::lock_guard lk(historyMu);
  if (!makeDirs(folder, 0755).ok()) return;
  (void)writeFileAtomic(joinPath(folder, ".planned"), text, 0644);
}

// Whole GB with the fraction dropped: 500 GB gives 75, while 100 GB gives 15 and is raised to 20.
int64_t cacheFloorGB(int64_t totalGB) { return std::max<int64_t>(20, totalGB * 15 / 100); }

std::vector<std::string> cacheEvict(const std::string& folder, const std::set<std::string>& planned, WallTime now) {
  return cacheEvictWith(folder, planned, now, cacheFloorGB(diskTotalGB(folder)), [&] { return diskFreeGB(folder); });
}

std::vector<std::string> cacheEvictWith(const std::string& folder, const std::set<std::string>& planned, WallTime now,
                                        int64_t floorGB, const std::function<int64_t()>& freeGB) {
  struct cand {
    std::string name;
    WallTime used;
    int64_t size = 0;
    double score = 0;
  };
  std::vector<cand> cands;
  // The scan comes before the free-space test, so planned files have their markers touched even
  // when nothing has to be removed.
  for (auto& [name, st] : cacheEntries(folder)) {
    std::string marker = joinPath(folder, name + ".ok");
    if (planned.count(name.substr(0, 16))) {
      // A planned file's last use is now; its marker is touched, never a link's target.
      struct timespec ts[2];
      // Split into seconds and the rest: 1,500,000,000 ns becomes 1 s and 500,000,000 ns. Access
      // and modification time are both set, and the latter is what later passes read as the last
      // use.
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
      ts[0].tv_sec = ts[1].tv_sec = time_t(ns / 1000000000);
      ts[0].tv_nsec = ts[1].tv_nsec = long(ns % 1000000000);
      (void)::utimensat(AT_FDCWD, marker.c_str(), ts, AT_SYMLINK_NOFOLLOW);
      continue;
    }
    struct stat ms;
    if (!markerStat(marker, &ms)) continue;  // still downloading, or partial
    WallTime used{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(ms.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(ms.st_mtim.tv_nsec))};
    cands.push_back({name, used, int64_t(st.st_size)});
  }
  std::vector<std::string> removed;
  if (freeGB() >= floorGB) return removed;
  for (auto& c : cands) {
    // A marker dated in the future would give negative hours; it counts as used just now.
    double hours = std::max(0.0, std::chrono::duration<double, std::ratio<3600>>(now - c.used).count());
    // Size in GiB times hours unused. 4 GiB unused for 24 h scores 4.01 * 25 = 100.25 and goes
    // before 8 GiB used an hour ago, 8.01 * 2 = 16.02. The added 0.01 lets age count for tiny
    // files, and the added 1 lets size count for files just used.
    c.score = (double(c.size) / double(1LL << 30) + 0.01) * (hours + 1);
  }
  std::stable_sort(cands.begin(), cands.end(), [](const cand& a, const cand& b) { return a.score > b.score; });
  for (const auto& c : cands) {
    if (freeGB() >= floorGB) break;
    std::string path = joinPath(folder, c.name);
    // A file already gone still has its marker removed and is reported. On any other error the
    // marker stays, so the file still counts as held, and the next candidate is tried.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
    ::unlink((path + ".ok").c_str());
    removed.push_back(c.name);
  }
  return removed;
}

CacheLoopOptions CacheLoopOptions::fromEnv() {
  CacheLoopOptions o;
  if (auto d = envSeconds("QUORLIN_CACHE_SECONDS")) o.pass = *d;
  std::string f = trim(getenvStr("QUORLIN_CACHE_FLOOR_GB"));
  int64_t gb = -1;
  // The whole text must be a number of 0 or more: "12x" and "-1" leave the floor unset, while "0"
  // sets a floor that free space always meets.
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), gb);
  if (!f.empty() && ec == std::errc() && end == f.data() + f.size() && gb >= 0) o.floorGB = gb;
  return o;
}

void cacheLoop(const CacheHooks& h, const Ctx& ctx, CacheLoopOptions o) {
  std::string folder = joinPath(h.dataDir, "models");
  for (int64_t pass = 0;; pass++) {
    if (!sleepCtx(ctx, o.pass)) return;
    // Without a plan every file would look unplanned and could be evicted, so such a pass does
    // nothing.
    if (!h.planGot || !h.planGot()) continue;
    std::set<std::string> planned = plannedFiles(h.items());
    addHistory(folder, planned);
    // With evictEvery at 5, passes 4, 9, 14 and so on evict; at 60 s a pass the first comes after
    // about five minutes. Passes without a plan advance the count too. evictEvery must not be 0.
    if (pass % o.evictEvery != o.evictEvery - 1) continue;
    auto now = std::chrono::system_clock::now();
    auto removed = o.floorGB ? cacheEvictWith(folder, planned, now, *o.floorGB, [&] { return diskFreeGB(folder); })
                             : cacheEvict(folder, planned, now);
    for (const auto& name : removed)
      logf("model cache: removed {} (free disk under this computer's floor; it was the least recently used)", name);
  }
}

}  // namespace q
