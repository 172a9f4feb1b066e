/*
 * Deletes what is no longer used from the data folder, judging entries by name and modification
 * time, and cuts overgrown logs down to their tail. After a first wait, retireLoop goes round on a
 * timer and acts only once a plan has arrived. Each pass turns the plan into a set of file keys
 * and hands it with two flags to retireOld, which runs one naming rule per folder through Sweep.
 * The resulting retireRun tells the loop whether its own log must be reopened and whether the
 * engine store has something to forget.
 */
#include "retire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>

#include <re2/re2.h>

#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "engines.h"
#include "plan.h"

namespace q {

namespace {

namespace fs = std::filesystem;

const std::set<std::string>& retiredSplitNames() {
  // Exact names only. The entries that pythonPathNames also lists are held back while that path is
  // in use; the archives and tmp folders go either way.
  static const std::set<std::string> s = {"python", "python.tgz", "worker", "worker.tgz", "models",
                                          "tmp",    "tmp-loadtest", "tmp-parity", "block-use.json", ".packages-ok"};
  return s;
}

// What the Python-worker path still uses while a split item runs on it.
const std::set<std::string>& pythonPathNames() {
  // A name here matters only if retiredSplitNames or the marker pattern would retire it, since
  // this set can only hold an entry back.
  static const std::set<std::string> s = {"python", "worker", "models", "block-use.json", ".packages-ok"};
  return s;
}

// The match is unanchored, so a pattern that must hold from the start of a name carries its own ^.
bool matches(const std::string& s, const RE2& re) { return RE2::PartialMatch(s, re); }

std::string stripSuffix(std::string s, std::string_view suffix) {
  if (endsWith(s, suffix)) s.resize(s.size() - suffix.size());
  return s;
}

// The names in a folder of the data folder, sorted; none when it is missing, unreadable or
// a link (its entries would live outside the data folder).
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> out;
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    logf("clean-up: {} is not a folder; leaving it alone", folder);
    return out;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  // The names are gathered in full before any rule runs, so removals never disturb a directory
  // walk in progress.
  for (const auto& e : it) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// One pass over the data folder: paths are relative to data, and run gathers what really went.
struct Sweep {
  std::string data;
  retireRun run;

  void remove(const std::string& rel) {
    std::string path = joinPath(data, rel);
    // Measured before the removal, as afterwards there is nothing left to measure.
    int64_t size = treeBytes(path);
    // A link goes itself; what it points at stays, as does what is mounted, which is said.
    if (Status st = removeAll(path); !st.ok()) {
      // An entry that could not be removed is not reported as removed and its bytes are not
      // counted; its name still matches on the next pass.
      logf("clean-up: {}", st.error().msg);
      return;
    }
    run.removed.push_back(rel);
    run.bytes += size;
  }

  // An empty rel means the data folder itself, whose entries are then reported without a leading
  // slash.
  void folder(const std::string& rel, const std::function<bool(const std::string&)>& rule) {
    for (const auto& name : entriesOf(joinPath(data, rel)))
      if (rule(name)) remove(rel.empty() ? name : rel + "/" + name);
  }
};

}  // namespace

std::set<std::string> keepSet(const std::vector<PlanItem>& items) {
  std::set<std::string> keys;
  for (const auto& it : items) {
    // A key is the first 16 characters of a 64-character hash, the same prefix that model-cache
    // file names begin with. A hash of any other length gives no key and so protects nothing.
    if (!it.packURL.empty() && it.packSHA.size() == 64) keys.insert(it.packSHA.substr(0, 16));
    if (it.task)
      for (const auto& f : it.task->files)
        if (f.sha256.size() == 64) keys.insert(f.sha256.substr(0, 16));
  }
  return keys;
}

std::set<std::string> retiredWholeModels(const Catalogue& cat) {
  std::set<std::string> names;
  for (const auto& [model, a] : cat.models) {
    std::string last = urlBase(a.URL);
    if (last != ".") names.insert(last);
  }
  return names;
}

bool olderThan(const std::string& path, WallTime now, std::chrono::seconds age) {
  struct stat st;
  // A file that can't be examined counts as not old, so doubt leaves it in place.
  if (::lstat(path.c_str(), &st) != 0) return false;
  WallTime m{std::chrono::duration_cast<WallTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                            std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  return now - m > age;
}

bool trimLog(const std::string& path, int64_t max, int64_t kept) {
  // Opened without following a link: a log that points elsewhere is not ours to rewrite.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) logf("clean-up: {} is a link; not trimming it", path);
    return false;
  }
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    logf("clean-up: {} is not a plain file; not trimming it", path);
    ok = false;
  }
  // A log of exactly max bytes is left as it is.
  if (!ok || st.st_size <= max) {
    ::close(fd);
    return false;
  }
  // With the limits used here, a 6 MiB log is over 5 MiB, so its last 1 MiB is read from offset 5
  // MiB.
  std::string tail(size_t(std::min<int64_t>(kept, st.st_size)), '\0');
  off_t from = off_t(st.st_size - int64_t(tail.size()));
  size_t got = 0;
  // pread may return less than asked, so it is repeated; a zero means the file shrank meanwhile,
  // and the log is then left uncut.
  while (got < tail.size()) {
    ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, from + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  if (got != tail.size()) return false;
  // The cut usually falls inside a line, so the broken first piece goes; a tail without any
  // newline is kept whole.
  if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  return writeFileAtomic(path, tail, 0600, ".trim").ok();
}

retireRun retireOld(const std::string& dataDir, const std::string& keptKelpd, const std::set<std::string>& keep,
                    WallTime now, const Catalogue& cat, const RetireFlags& flags) {
  Sweep sw{dataDir, {}};
  const auto day = std::chrono::hours(24);
  auto history = loadHistory(joinPath(dataDir, "models"));
  // Without the history an unplanned file can't be told from one planned earlier, so only whole
  // default models and stale partials go from the models folder.
  if (!history) logf("clean-up: the planned history can't be read; model-cache files stay");

  static const RE2 oldEngine("^(llama|sd|llama-cuda|sd-cuda)-|^pins-(llama|sd)-");
  static const RE2 kelpd("^kelpd-(\\d+)-bundle$|^pins-kelpd-(\\d+)\\.json$");
  sw.folder("engines", [&](const std::string& n) {
    if (matches(n, oldEngine) || n == "vidloom.files.json") return true;
    std::string a, b;
    // Only one of the two groups is filled: "kelpd-38-bundle" gives a = "38" and goes when 39 is
    // kept, while "pins-kelpd-39.json" gives b = "39" and stays.
    if (RE2::FullMatch(n, kelpd, &a, &b)) return (a.empty() ? b : a) != keptKelpd;
    return false;
  });

  static const RE2 cacheKey("^[0-9a-f]{16}-.+");
  static const RE2 block("^([0-9a-f]{16})-[0-9a-f]{12}\\.gguf$");
  const auto whole = retiredWholeModels(cat);
  sw.folder("models", [&](const std::string& n) {
    // The order matters: "x.part.ok" comes down to "x", but "x.ok.part" only to "x.ok".
    std::string base = stripSuffix(stripSuffix(n, ".ok"), ".part");
    if (whole.count(base)) return true;
    if (endsWith(n, ".part") && olderThan(joinPath(dataDir, "models/" + n), now, day)) return true;
    // Names without a key prefix stay, and so do names of the block form, whatever the plan says.
    if (!history || !matches(base, cacheKey) || RE2::FullMatch(base, block)) return false;
    // A marker or partial shares its file's key, so it stays or goes with the file when the plan
    // or the history names that key.
    std::string key = base.substr(0, 16);
    return !keep.count(key) && !history->count(key);
  });

  static const RE2 splitMarker("^\\.(selftest|parity|loadtest|model|torch|rocm|packages)-");
  sw.folder("split", [&](const std::string& n) {
    bool retired = retiredSplitNames().count(n) || matches(n, splitMarker);
    // On the Python path "worker" and the dotted markers stay, yet "worker.tgz" still goes.
    if (retired && flags.pythonPath && (pythonPathNames().count(n) || matches(n, splitMarker))) return false;
    return retired;
  });

  sw.folder("", [](const std::string& n) { return startsWith(n, "buddy.bak-"); });

  // The folders are listed afresh, so what the rules above removed is not met again; partials in
  // models were judged there.
  for (const char* rel : {"engines", "split"})
    sw.folder(rel, [&](const std::string& n) {
      return endsWith(n, ".part") && olderThan(joinPath(dataDir, std::string(rel) + "/" + n), now, day);
    });

  std::vector<std::string> logs = {"quorlin.log"};
  if (flags.trimSplitLog) logs.push_back("split/split.log");
  for (const auto& rel : logs)
    if (trimLog(joinPath(dataDir, rel), kLogMax, kLogKept)) sw.run.trimmed.push_back(rel);
  return sw.run;
}

RetireLoopOptions RetireLoopOptions::fromEnv() {
  RetireLoopOptions o;
  // One value replaces both waits: 60 means a first pass after 60 seconds and another every 60
  // seconds.
  if (auto d = envSeconds("QUORLIN_RETIRE_SECONDS")) o.first = o.every = *d;
  return o;
}

void retireLoop(const RetireHooks& h, const Ctx& ctx, RetireLoopOptions o) {
  if (!sleepCtx(ctx, o.first)) return;
  const std::string& data = h.dataDir;
  for (;;) {
    // Before a plan arrives the keep set would be empty and wanted model files would look
    // unplanned, so the whole pass is skipped.
    if (h.planGot && h.planGot()) {
      RetireFlags f;
      auto si = h.splitItem();
      // With no split item the flag stays false, and the Python path's files are retired.
      f.pythonPath = si && !isKelpdEngine(si->engine);
      f.trimSplitLog = !h.chainEnginesRun || !h.chainEnginesRun();
      retireRun r = retireOld(data, kKeptKelpd, keepSet(h.items()), std::chrono::system_clock::now(),
                              h.engines->catalogue(), f);
      // The node's own log was replaced: its lines go to the new file from here on.
      if (std::count(r.trimmed.begin(), r.trimmed.end(), "quorlin.log")) openLogFile(joinPath(data, "quorlin.log"));
      if (!r.removed.empty()) {
        logf("clean-up: freed {:.1f} GB of retired engines, models and leftovers: {}", double(r.bytes) / double(1LL << 30),
             join(r.removed, ", "));
        h.engines->forgetRetired();
      }
    }
    if (!sleepCtx(ctx, o.every)) return;
  }
}

}  // namespace q
