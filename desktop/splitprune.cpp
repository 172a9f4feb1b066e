/*
 * Tells block files apart by path, dates their last planned use and deletes unplanned ones when
 * the models volume runs low. notePlanned stamps the planned blocks found on disk, blockFiles
 * joins those stamps with the file times, and prune removes candidates, oldest first, until the
 * margin is met. It then rewrites the marker of each model it touched, since the markers, not the
 * files, say which blocks the member holds. notePlanned therefore has to run while a block is
 * still planned: its day of grace counts from the last stamp.
 */
#include "splitprune.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "plan.h"
#include "split.h"
#include "splitblocks.h"

namespace q {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

sysTime fromUnix(int64_t s) { return sysTime(seconds(s)); }

}  // namespace

// Under the models folder /m, /m/foo/x/blocks/dit-12.safetensors gives model foo, stack dit and
// block 12. The outputs may be null and are written only on success.
bool parseBlockFile(const std::string& modelsDir, const std::string& path, std::string* model, std::string* stack,
                    long long* block) {
  std::string root = modelsDir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // The added slash keeps a sibling such as /m2 from passing as a path inside /m.
  if (!startsWith(path, root + "/")) return false;
  auto parts = split(std::string_view(path).substr(root.size() + 1), '/');
  if (parts.size() != 4 || parts[2] != "blocks") return false;
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return false;
  std::string name = parts[3];
  const std::string ext = ".safetensors";
  if (!endsWith(name, ext)) return false;
  name.resize(name.size() - ext.size());
  // The last dash splits the name, so a stack may contain dashes itself: "a-b-7" is stack "a-b",
  // block 7. A dash in first place would leave no stack.
  auto dash = name.rfind('-');
  if (dash == std::string::npos || dash == 0) return false;
  std::string st = name.substr(0, dash), num = name.substr(dash + 1);
  // Twelve digits at most, so std::stoll below cannot overflow and throw.
  if (num.empty() || num.size() > 12 || !std::all_of(num.begin(), num.end(), ::isdigit)) return false;
  if (st == "vae" || st == "rest" || st == "text") return false;
  if (model) *model = parts[0];
  if (stack) *stack = st;
  if (block) *block = std::stoll(num);
  return true;
}

// Ranges are half-open: [4,8) keeps blocks 4 to 7. A model in whole keeps every block, whatever
// its ranges say.
bool plannedBlocks::has(const std::string& model, long long b) const {
  if (whole.count(model)) return true;
  auto it = ranges.find(model);
  if (it == ranges.end()) return false;
  for (const auto& r : it->second)
    if (b >= r.start && b < r.end) return true;
  return false;
}

plannedBlocks plannedFrom(const std::vector<PlanItem>& items) {
  plannedBlocks p;
  for (const auto& it : items) {
    if (it.model.empty()) continue;
    if (it.role == "head") {
      p.whole.insert(it.model);
    } else if (it.role == "part" || it.role == "hold") {
      // An empty range stands for the whole model, so a plan item without block numbers protects
      // all files of its model. Roles other than these three protect nothing.
      if (it.blockStart >= it.blockEnd) p.whole.insert(it.model);
      else p.ranges[it.model].push_back({it.blockStart, it.blockEnd});
    }
  }
  return p;
}

// Files with equal times keep the order they came in, which blockFiles makes the path order.
std::vector<blockFile> pruneCandidates(const std::vector<blockFile>& files, const plannedBlocks& planned, sysTime now) {
  std::vector<blockFile> out;
  for (const auto& f : files)
    if (!planned.has(f.model, f.block) && now - f.used >= hours(24)) out.push_back(f);
  std::stable_sort(out.begin(), out.end(), [](const blockFile& a, const blockFile& b) { return a.used < b.used; });
  return out;
}

// Blocks 0, 1, 2 and 5 of stack dit give "dit=0-2,5-5", with inclusive ends, before withFormat
// adds the format. No blocks give "none=" and not an empty text, because an empty marker means the
// whole model.
std::string heldFromFiles(const std::vector<blockFile>& files, const std::string& model, const std::string& format) {
  std::vector<long long> nums;
  std::string stack;
  for (const auto& f : files)
    if (f.model == model) {
      nums.push_back(f.block);
      stack = f.stack;
    }
  if (nums.empty()) return "none=";
  std::sort(nums.begin(), nums.end());
  std::vector<std::string> runs;
  size_t i = 0;
  while (i < nums.size()) {
    // The test below also accepts an equal number, so a block present in two folders does not
    // split a run.
    size_t j = i;
    while (j + 1 < nums.size() && nums[j + 1] <= nums[j] + 1) j++;
    runs.push_back(fmt::format("{}-{}", nums[i], nums[j]));
    i = j + 1;
  }
  return withFormat(stack + "=" + join(runs, ","), format);
}

// 100 GB gives 15 and 40 GB gives 10, as 15 % would be only 6.
double pruneMargin(int64_t totalGB) { return std::max(10.0, 0.15 * double(totalGB)); }

std::string rfc3339(sysTime t) {
  std::time_t s = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // An offset of 19800 s gives 19800/3600 = 5 and 1800/60 = 30, so "+05:30"; zero is written as
  // "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off % 3600 / 60);
}

// ---- the controller's side -------------------------------------------------------

std::string Split::usePath() const { return joinPath(splitDir(), "block-use.json"); }

// Model name to block number to Unix seconds. If the file is missing or damaged, the file times
// alone date the blocks.
json Split::loadUse() const {
  auto t = readFile(usePath(), 64u << 20);
  if (!t.ok()) return json::object();
  auto j = parseJSON(*t);
  if (!j.ok() || !j->is_object()) return json::object();
  return *j;
}

std::vector<blockFile> Split::blockFiles() const {
  std::vector<blockFile> out;
  std::string M = modelsDir();
  json use = loadUse();
  // M/<model>/<any>/blocks/<file>: never through a link, nor into what is mounted there, whose
  // files the node did not write and whose removal would free nothing on the models volume.
  std::vector<WalkEntry> found;
  Walk w;
  w.maxDepth = 3;
  w.visit = [&](const WalkEntry& e) {
    if (e.depth == 3 && e.file && endsWith(e.name, ".safetensors")) found.push_back(e);
    // The model folder has depth 0, so "blocks" is at depth 2 and its files at depth 3; other
    // folders at depth 2 are not entered.
    return e.depth < 2 || (e.depth == 2 && e.name == "blocks");
  };
  (void)walkTree(M, w);
  std::sort(found.begin(), found.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  for (const auto& f : found) {
    blockFile b;
    if (!parseBlockFile(M, f.path, &b.model, &b.stack, &b.block)) continue;
    b.path = f.path;
    b.size = f.size;
    b.used = f.mtime;
    // The later of file time and noted use counts, so a fresh download is not old merely because
    // its stamp is.
    if (auto mu = use.find(b.model); mu != use.end() && mu->is_object()) {
      if (auto r = mu->find(std::to_string(b.block)); r != mu->end() && r->is_number()) {
        double v = r->get<double>();
        if (v > 0 && v < 1e13) b.used = std::max(b.used, fromUnix(int64_t(v)));
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// Only blocks both planned and on disk get the current time. Other entries stay as they are, which
// keeps the date when a block was last planned.
void Split::notePlanned(const std::vector<PlanItem>& items) {
  plannedBlocks planned = plannedFrom(items);
  json use = loadUse();
  int64_t now = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  for (const auto& f : blockFiles()) {
    if (!planned.has(f.model, f.block)) continue;
    json& m = use[f.model];
    if (!m.is_object()) m = json::object();
    m[std::to_string(f.block)] = now;
  }
  (void)makeDirs(splitDir(), 0755);
  (void)writeFileAtomic(usePath(), dumpJSON(use), 0644);
}

// need is the room in GB wanted on top of the margin. With 100 GB in total, 20 free and need 8, 12
// would remain against a margin of 15, so at least 3 GB must go.
void Split::prune(double need) {
  std::string M = modelsDir();
  int64_t total = hooks.diskTotalGB(M), free = hooks.diskFreeGB(M);
  double margin = pruneMargin(total);
  if (double(free) - need >= margin) {
    diskShort = false;
    return;
  }
  plannedBlocks planned = plannedFrom(hooks.items ? hooks.items().first : std::vector<PlanItem>{});
  std::vector<blockFile> files = blockFiles();
  auto now = system_clock::now();
  std::set<std::string> removed, touched;
  int64_t freed = 0;
  // Adds up the sizes of removed files instead of asking the disk again.
  auto available = [&] { return double(free) + double(freed) / double(int64_t(1) << 30); };
  for (const auto& c : pruneCandidates(files, planned, now)) {
    if (available() - need >= margin) break;
    std::error_code ec;
    // A file that could not be removed is neither counted as freed nor taken out of the marker.
    if (!fs::remove(c.path, ec) || ec) continue;
    fs::remove(c.path + ".part", ec);
    logf("split: disk short, removed block {} of {} (not planned since {})", c.block, c.model, rfc3339(c.used));
    removed.insert(c.path);
    touched.insert(c.model);
    freed += c.size;
  }
  for (const auto& m : touched) {
    if (!safeName(m)) continue;
    // Only blocks the share already held count: a file on disk alone proves nothing.
    std::string prior = heldBlocks(m);
    // Has to be read before the full marker is deleted below. For a wholly held model every
    // remaining file counts; otherwise a file counts only if the old marker covered its block.
    bool whole = fileExists(markerPath(m, true)) || parseHeld(prior).all;
    std::vector<blockFile> left;
    for (const auto& f : files)
      if (f.model == m && !removed.count(f.path) && (whole || heldCovers(prior, f.block, f.block + 1)))
        left.push_back(f);
    (void)removeAll(markerPath(m, true));
    // Beside and renamed: an empty marker reads as the whole model, so a torn write must not show.
    (void)writeFileAtomic(markerPath(m, false), heldFromFiles(left, m, heldFormat(heldBlocks(m))), 0644);
  }
  // The flag keeps the outcome: set if all candidates together were not enough, cleared here or in
  // the early return above.
  bool shortNow = available() - need < margin;
  diskShort = shortNow;
  if (shortNow)
    logf("split: disk still short ({:.0f} GB free, margin {:.0f} GB): asking for a smaller share", available(), margin);
}

}  // namespace q
