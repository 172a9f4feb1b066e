/*
 * Decides whether this node can take a range of blocks, by measuring them in a worker process and
 * comparing the peak memory with the share's budget. admitShare looks for a measurement in a JSON
 * cache file, calls runLoadtest on a miss, stores the result and has judgeLoadtest give the
 * verdict. The cache holds raw measurements, so a changed budget is judged without another run.
 * loadtestCacheMu guards the file and checkMu_ the latest verdict; neither is held while the
 * worker runs.
 */
#include "splitloadtest.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "plan.h"
#include "split.h"
#include "splitcrash.h"
#include "splitselftest.h"

namespace q {

namespace {

std::mutex loadtestCacheMu;  // each look-up and each read-modify-write of the cache file

// An unreadable or invalid file, or one whose top level isn't an object, counts as an empty cache,
// so the cost of damage is a new measurement.
ojson readCache(const std::string& path) {
  auto t = readFile(path, 8u << 20);
  if (!t.ok() || !parseJSON(*t).ok()) return ojson::object();
  ojson j = ojson::parse(*t, nullptr, false);
  return j.is_object() ? j : ojson::object();
}

// Missing, non-numeric and non-finite values all become 0, which toJSON leaves out again.
template <class J>
double num(const J& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  double d = it->template get<double>();
  return std::isfinite(d) ? d : 0;
}
template <class J>
std::string text(const J& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->template get<std::string>() : "";
}

}  // namespace

// Empty texts and zero numbers are omitted; loadtestFromJSON restores them as empty and 0, so the
// cache round trip loses nothing.
ojson toJSON(const loadtestRaw& m) {
  ojson o;
  o["ok"] = m.ok;
  if (!m.device.empty()) o["device"] = m.device;
  if (!m.weights.empty()) o["weights"] = m.weights;
  if (m.blockMB != 0) o["blockMB"] = m.blockMB;
  if (m.weightsMB != 0) o["weightsMB"] = m.weightsMB;
  if (m.peakMB != 0) o["peakMB"] = m.peakMB;
  if (m.loadS != 0) o["load_s"] = m.loadS;
  if (m.forwardS != 0) o["forward_s"] = m.forwardS;
  if (!m.error.empty()) o["error"] = m.error;
  o["at"] = m.at;
  return o;
}

std::optional<loadtestRaw> loadtestFromJSON(const ojson& o) {
  if (!o.is_object()) return std::nullopt;
  loadtestRaw m;
  auto ok = o.find("ok");
  // A missing or non-boolean "ok" counts as a failed test.
  m.ok = ok != o.end() && ok->is_boolean() && ok->get<bool>();
  m.device = text(o, "device");
  m.weights = text(o, "weights");
  m.blockMB = num(o, "blockMB");
  m.weightsMB = num(o, "weightsMB");
  m.peakMB = num(o, "peakMB");
  m.loadS = num(o, "load_s");
  m.forwardS = num(o, "forward_s");
  m.error = text(o, "error");
  if (auto at = o.find("at"); at != o.end()) m.at = wholeOf(*at, 0, INT64_MAX).value_or(0);
  return m;
}

std::optional<loadtestRaw> parseLoadtest(std::string_view t) {
  if (!parseJSON(t).ok()) return std::nullopt;
  return loadtestFromJSON(ojson::parse(t, nullptr, false));
}

ojson toJSON(const loadtestResult& r) {
  ojson o;
  o["model"] = r.model;
  o["blocks"] = r.blocks;
  o["ok"] = r.ok;
  if (r.peakMB != 0) o["peakMB"] = r.peakMB;
  if (r.budgetMB != 0) o["budgetMB"] = r.budgetMB;
  if (r.blockMB != 0) o["blockMB"] = r.blockMB;
  if (r.loadS != 0) o["loadS"] = r.loadS;
  if (r.forwardS != 0) o["forwardS"] = r.forwardS;
  if (!r.error.empty()) o["error"] = r.error;
  o["engine"] = r.engine;
  o["at"] = r.at;
  return o;
}

loadtestResult judgeLoadtest(const std::string& range, const PlanItem& item, const loadtestRaw& m) {
  loadtestResult r;
  r.ok = m.ok;
  r.peakMB = m.peakMB;
  r.blockMB = m.blockMB;
  r.loadS = m.loadS;
  r.forwardS = m.forwardS;
  r.error = m.error;
  r.at = m.at;
  r.model = item.model;
  r.blocks = range;
  r.engine = kNodeVersion;
  // The budget gets 1024 MB of slack: 6 GB gives 7168 MB, so a peak of 7168 passes and 7169 fails.
  // A budget of 0 turns the check off.
  r.budgetMB = item.budgetGB > 0 ? item.budgetGB * 1024 + 1024 : 0;
  if (r.ok && r.budgetMB > 0 && r.peakMB > r.budgetMB) {
    r.ok = false;
    r.error = fmt::format("budget: peak {:.0f} MB above the share's {:.0f} MB", r.peakMB, r.budgetMB);
  }
  // Gives every failed verdict a text, since admitShare puts it in its error.
  if (!r.ok && r.error.empty()) r.error = "failed";
  return r;
}

// ---- on the controller ----------------------------------------------------------

bool Split::loadtestCapable(const std::string& model) const {
  if (kNodeVersion > 24) return true;
  std::lock_guard lk(blockMu_);
  return blockMB_.count(model) > 0;
}

// Both the node version and the torch key are in the name, so a change of either starts a separate
// cache.
std::string Split::loadtestFile() const {
  return joinPath(splitDir(), fmt::format(".loadtest-{}-{}.json", kNodeVersion, torchKey()));
}

json Split::loadtestCache() const {
  std::lock_guard lk(loadtestCacheMu);
  return json(readCache(loadtestFile()));
}

json Split::loadtestReport() const {
  std::lock_guard lk(checkMu_);
  return loadtest_;
}

Result<loadtestRaw> Split::runLoadtest(const Ctx& ctx, const std::string& model, const std::string& range,
                                       const std::string& device) {
  while (videoBusy()) {
    status_.set("load test waits for the running video");
    if (!sleepCtx(ctx, opts_.videoWait)) return Error(ctx.err());
  }
  // Taken after the wait for the video, so the slot isn't held during that wait.
  gpuCheckSlot slot;
  if (!slot.take(ctx)) return Error(ctx.err());
  status_.set(fmt::format("installing: checking GPU memory (load test of blocks {})", range));
  RunResult res;
  {
    workerTemp tmp(joinPath(splitDir(), "tmp-loadtest"));
    RunOptions ro;
    ro.env = workerEnv(tmp.path(), {}, {});
    ro.maxOutput = kWorkerOutput;
    // The result is read from the last line of output, so the tail must survive the size cap.
    ro.keepTail = true;
    res = loadtestRunner(
        {python(), "-m", "vidloom_worker", "loadtest", model, "--blocks=" + range, "--device=" + device},
        opts_.checkTimeout, ro, ctx);
  }
  // A cancelled run returns an error instead of a measurement, which keeps it out of the cache.
  if (ctx.done()) return Error(ctx.err());
  std::string runErr = runErrorText(res);
  loadtestRaw m;
  if (auto p = parseLoadtest(lastLine(res.out))) {
    m = *p;
    m.error = cutTail(m.error, 2000);
    m.device = cutTail(m.device, 200);
    m.weights = cutTail(m.weights, 200);
    // A run error overrides the worker's own "ok", while the measured numbers are kept.
    if (!runErr.empty()) m.ok = false;
  } else {
    m.error = redactPaths(cutTail(trim(std::string(res.timedOut ? "timeout" : "no result") + ": " +
                                       (runErr.empty() ? "<nil>" : runErr) + " " + res.err),
                                  400));
  }
  m.at = unixNow();
  return m;
}

Status Split::admitShare(const Ctx& ctx, const std::string& range, const PlanItem& item) {
  // Without a range or a capable worker the share is admitted untested.
  if (range.empty() || !loadtestCapable(item.model)) return {};
  std::string device = loadtestDevice();
  std::string key = item.model + "|" + range + "|" + device;
  // The path is part of the key because measurements may differ by path: "m|0-8|d" becomes
  // "m|0-8|d|p" for path p, while fp8-resident keeps the short form.
  if (auto p = parityOf(item.model); p && p->ok && !p->path.empty() && p->path != "fp8-resident")
    key += "|" + p->path;
  std::optional<loadtestRaw> m;
  {
    std::lock_guard lk(loadtestCacheMu);
    ojson cache = readCache(loadtestFile());
    if (auto it = cache.find(key); it != cache.end()) m = loadtestFromJSON(*it);
  }
  bool fresh = !m;
  if (fresh) {
    auto r = runLoadtest(ctx, item.model, range, device);
    // Only a run that gave no measurement leaves here; a failed measurement is cached below and
    // refuses the same key next time without a run.
    if (!r.ok()) return r.error();
    m = *r;
    std::lock_guard lk(loadtestCacheMu);
    // Read again because the lock was released during the run; writing back the earlier copy would
    // lose entries added meanwhile.
    ojson cache = readCache(loadtestFile());
    cache[key] = toJSON(*m);
    (void)makeDirs(splitDir(), 0755);
    (void)writeFile(loadtestFile(), dumpJSON(cache), 0644);
  }
  loadtestResult r = judgeLoadtest(range, item, *m);
  {
    std::lock_guard lk(checkMu_);
    // Stored before the failure return, so loadtestReport shows refusals too.
    loadtest_ = json(toJSON(r));
  }
  if (fresh)
    logf("split: load test of {} blocks {}: ok={} peak {:.0f} MB (budget {:.0f} MB) {}", item.model, range,
         r.ok, r.peakMB, r.budgetMB, r.error);
  if (!r.ok) return Error(fmt::format("load test of {} blocks {} failed: {}", item.model, range, r.error));
  return {};
}

}  // namespace q
