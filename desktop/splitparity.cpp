/*
 * Runs the worker's block check on this GPU, keeps the outcome and turns passed checks into
 * settings for engine starts. admitParity asks ensureParity, which answers from the cache file or
 * tries the numeric paths: parityLadder where the worker walks them itself, parityLadder27 where
 * each rung is a run of its own. Both end in execParity, which waits for running videos and takes
 * the GPU slot. Throughout, an Error means the run was cancelled and an empty optional means
 * nothing was learnt; only a real result is cached. parityCacheMu covers the file, checkMu_ the
 * results in memory.
 */
#include "splitparity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "plan.h"
#include "split.h"
#include "splitblocks.h"
#include "splitcrash.h"
#include "splitselftest.h"

namespace q {

namespace {

std::mutex parityCacheMu;  // every read and read-modify-write of the cache file

// Works on both json and ojson; a missing key or another type reads as empty, so an odd worker
// line or cache entry does not throw.
template <class J>
std::string strOf(const J& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->template get<std::string>() : "";
}
// Zero stands for absent, not a number and not finite alike, which is why toJSON can leave out a
// zero blockMB and lose nothing.
template <class J>
double numOf(const J& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return 0;
  double d = it->template get<double>();
  return std::isfinite(d) ? d : 0;
}
// Only a JSON true counts; 1 or "true" reads as false.
template <class J>
bool boolOf(const J& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->template get<bool>();
}

// In the order it was written; a missing or damaged file is an empty cache.
ojson readCache(const std::string& path) {
  auto t = readFile(path, 8u << 20);
  if (!t.ok() || !parseJSON(*t).ok()) return ojson::object();
  // parseJSON has accepted the text already; this second parse is for ojson, which keeps the key
  // order. With exceptions off, a failure gives a value that is no object and so an empty cache.
  ojson j = ojson::parse(*t, nullptr, false);
  return j.is_object() ? j : ojson::object();
}

}  // namespace

namespace {
// A block path names an engine setting and travels in VL_BLOCK_PATHS: nothing that could
// break that list ("," "=") or grow without bound.
bool pathName(const std::string& p) {
  if (p.empty() || p.size() > 64) return false;
  for (char c : p)
    if (!std::isalnum((unsigned char)c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}
}  // namespace

// Gives nullopt only for text that is no JSON object. A bad path name is cleared and the rest of
// the line still counts.
std::optional<parityRaw> parseParityLine(std::string_view line) {
  auto j = parseJSON(line);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  const json& o = *j;
  parityRaw r;
  r.ok = boolOf(o, "ok");
  r.path = strOf(o, "path");
  r.error = cutTail(strOf(o, "error"), 2000);
  r.asked = strOf(o, "asked");
  if (!pathName(r.path)) r.path.clear();
  if (!pathName(r.asked)) r.asked.clear();
  r.relErr = numOf(o, "rel_err");
  r.blockMB = numOf(o, "blockMB");
  if (auto it = o.find("probes"); it != o.end() && it->is_object()) r.probes = *it;
  // Filtered names leave no gap: parityLadder works with positions in this list, not in the one
  // the worker printed.
  if (auto it = o.find("ladder"); it != o.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string() && pathName(v.get<std::string>()) && r.ladder.size() < 64)
        r.ladder.push_back(v.get<std::string>());
  r.step = boolOf(o, "step");
  return r;
}

ojson toJSON(const parityResult& r) {
  ojson o;
  o["model"] = r.model;
  o["block"] = r.block;
  o["ok"] = r.ok;
  o["relErr"] = r.relErr;
  o["path"] = r.path;
  o["device"] = r.device;
  if (!r.tried.empty()) o["tried"] = r.tried;
  if (r.probes.is_object() && !r.probes.empty()) o["probes"] = r.probes;
  if (r.blockMB != 0) o["blockMB"] = r.blockMB;
  o["engine"] = r.engine;
  o["at"] = r.at;
  return o;
}

// Absent fields come back as zero or empty, not as the struct's defaults: an entry without
// "engine" gives 0, not 48.
std::optional<parityResult> parityFromJSON(const ojson& j) {
  if (!j.is_object()) return std::nullopt;
  parityResult r;
  r.model = strOf(j, "model");
  r.block = int64_t(numOf(j, "block"));
  r.ok = boolOf(j, "ok");
  r.relErr = numOf(j, "relErr");
  r.path = strOf(j, "path");
  r.device = strOf(j, "device");
  if (auto it = j.find("tried"); it != j.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) r.tried.push_back(v.get<std::string>());
  if (auto it = j.find("probes"); it != j.end() && it->is_object()) r.probes = json(*it);
  r.blockMB = numOf(j, "blockMB");
  r.engine = int64_t(numOf(j, "engine"));
  r.at = int64_t(numOf(j, "at"));
  return r;
}

// Three significant digits: 0.0012345 becomes "0.00123".
std::string relErrText(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3g", v);
  return buf;
}

// Intersects each held range with the planned one. Held [0,10) and planned [8,20) give max(0,8)=8,
// which is below min(10,20)=10, so block 8. Held [0,4) gives 8 against 4, no overlap, and the
// fallback is block 0, the first one held.
int64_t parityBlock(std::string_view held, const PlanItem& item) {
  heldParse h = parseHeld(held);
  if (h.all) return item.hasRange() ? item.blockStart : 0;
  for (const auto& r : h.ranges) {
    long long s = std::max<long long>(r.start, item.blockStart);
    if (s < std::min<long long>(r.end, item.blockEnd)) return s;
  }
  return h.ranges.empty() ? -1 : h.ranges.front().start;
}

// The order is the order of trying. The name is used as the path when the worker reports none, and
// parityEnv later reads its "upcast" start and "+math" end, so a renamed rung must keep both.
const std::vector<std::pair<std::string, std::vector<std::string>>>& parityLadder27Rungs() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> rungs = {
      {"fp8-resident", {}},
      {"upcast", {"VL_FP8_RESIDENT=0"}},
      {"fp8-resident+math", {"VL_SDPA=math"}},
      {"upcast+math", {"VL_FP8_RESIDENT=0", "VL_SDPA=math"}},
  };
  return rungs;
}

// ---- on the controller ----------------------------------------------------------

std::string Split::loadtestDevice() const { return backend() == "onnx" ? "onnx" : "cuda"; }
// Version and PyTorch key are in the name, so a change of either starts from an empty cache and
// each model is checked again.
std::string Split::parityFile() const {
  return joinPath(splitDir(), fmt::format(".parity-{}-{}.json", kNodeVersion, torchKey()));
}

bool Split::videoBusy() const {
  return busy_.load() >= 1 || hooks.workerGPUBusy();
}

// Returns failures as well as passes. The lock covers just the file read; the search runs on the
// local copy.
std::optional<parityResult> Split::parityOf(const std::string& model) const {
  ojson cache;
  {
    std::lock_guard lk(parityCacheMu);
    cache = readCache(parityFile());
  }
  auto it = cache.find(model + "|" + loadtestDevice());
  if (it == cache.end()) return std::nullopt;
  return parityFromJSON(*it);
}

void Split::noteParity(const parityResult& r) {
  std::lock_guard lk(checkMu_);
  parity_[r.model] = r;
  parityLast_ = r;
}

// The model is read before checkMu_ is taken, so itemCopy runs outside that lock. With no result
// for that model, the last one noted is reported, which can belong to another model.
std::optional<parityResult> Split::parityReport() const {
  std::string model = itemCopy().model;
  std::lock_guard lk(checkMu_);
  if (auto it = parity_.find(model); it != parity_.end()) return it->second;
  return parityLast_;
}

std::vector<parityResult> Split::parityAll() const {
  std::lock_guard lk(checkMu_);
  std::vector<parityResult> out;
  for (const auto& [m, r] : parity_) out.push_back(r);
  return out;
}

std::vector<std::string> Split::parityEnv() const {
  ojson cache;
  {
    std::lock_guard lk(parityCacheMu);
    cache = readCache(parityFile());
  }
  std::string device = loadtestDevice();
  std::vector<std::pair<std::string, std::string>> passed;  // (model, path)
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    auto r = parityFromJSON(*it);
    // Failed checks and other devices' entries set nothing. The name check matters because the
    // names are joined into "," and "=" lists below.
    if (!r || !r->ok || r->device != device || !safeName(r->model)) continue;
    passed.emplace_back(r->model, r->path);
  }
  // Sorting makes the settings depend on the cache's content alone, not on the order in which
  // models were checked.
  std::sort(passed.begin(), passed.end());
  std::vector<std::string> out;
  // One entry per model, such as VL_BLOCK_PATHS=a=upcast,b=fp8-resident. Engines without the
  // ladder get the two coarser settings below instead.
  if (ladderCapable()) {
    std::vector<std::string> entries;
    for (const auto& [m, p] : passed)
      if (!p.empty()) entries.push_back(m + "=" + p);
    if (!entries.empty()) out.push_back("VL_BLOCK_PATHS=" + join(entries, ","));
    return out;
  }
  std::vector<std::string> upcast;
  bool math = false;
  std::string cur = itemCopy().model;
  for (const auto& [m, p] : passed) {
    if (startsWith(p, "upcast")) upcast.push_back(m);
    // VL_SDPA names no model, so only the current item's path may switch it on. A path
    // "upcast+math" of that model feeds both settings.
    if (m == cur && endsWith(p, "+math")) math = true;
  }
  if (!upcast.empty()) out.push_back("VL_FP8_UPCAST=" + join(upcast, ","));
  if (math) out.push_back("VL_SDPA=math");
  return out;
}

// Returns an Error only on cancellation. A crash, a bad exit or a time-out comes back in runErr
// beside whatever lines were printed before it, because parityLadder learns from those lines which
// rung died.
Result<Split::parityRun> Split::execParity(const Ctx& ctx, const std::string& model, int64_t block,
                                           const std::string& device, const std::vector<std::string>& args,
                                           const std::vector<std::string>& extraEnv) {
  while (videoBusy()) {
    status_.set("block check waits for the running video");
    if (!sleepCtx(ctx, opts_.videoWait)) return Error(ctx.err());
  }
  gpuCheckSlot slot;
  if (!slot.take(ctx)) return Error(ctx.err());
  status_.set(fmt::format("installing: checking this GPU computes {} right (block {})", model, block));
  RunResult res;
  {
    workerTemp tmp(joinPath(splitDir(), "tmp-parity"));
    RunOptions ro;
    // These four names are the ones parityEnv and the fixed rungs set. They are listed here
    // without a value, while the rung's own settings come separately in extraEnv.
    ro.env = workerEnv(tmp.path(), {"VL_FP8_UPCAST=", "VL_SDPA=", "VL_FP8_RESIDENT=", "VL_BLOCK_PATHS="},
                       extraEnv);
    ro.maxOutput = kWorkerOutput;
    ro.keepTail = true;
    std::vector<std::string> argv = {python(),
                                     "-m",
                                     "vidloom_worker",
                                     "parity",
                                     model,
                                     "--block=" + std::to_string(block),
                                     "--device=" + device};
    argv.insert(argv.end(), args.begin(), args.end());
    res = parityRunner(argv, opts_.checkTimeout, ro, ctx);
  }
  // Must come before the output is judged: a run killed by cancellation would otherwise look to
  // parityLadder like a crash on some path and be cached as a failure.
  if (ctx.done()) return Error(ctx.err());
  parityRun out;
  out.timedOut = res.timedOut;
  out.runErr = res.timedOut ? "timeout" : runErrorText(res);
  for (const auto& l : split(res.out, '\n')) {
    std::string t = trim(l);
    if (startsWith(t, "{")) out.lines.push_back(std::move(t));
  }
  // Without a JSON line the end of stderr takes its place. parseParityLine normally rejects it,
  // and runParity then shows it in its error text.
  if (out.lines.empty() && !trim(res.err).empty()) out.lines.push_back(cutTail(trim(res.err), 400));
  return out;
}

// Each pass lets the worker walk the rungs not in skip. Step lines update v, and a verdict ends
// the loop. A run that ends without one is taken to have died on the next open rung, which is
// marked as crashed and skipped in a new run.
Result<std::optional<parityResult>> Split::parityLadder(const Ctx& ctx, parityResult v) {
  int crashes = 0;
  bool measured = false;
  std::vector<std::string> skip, ladder;
  auto has = [](const std::vector<std::string>& l, const std::string& s) {
    return std::find(l.begin(), l.end(), s) != l.end();
  };
  for (;;) {
    // The fourth crash ends the search; v then carries ok=false and the last crashed rung as its
    // path.
    if (crashes > 3) return std::optional(v);
    std::vector<std::string> args = {"--ladder"};
    if (!skip.empty()) args.push_back("--skip=" + join(skip, ","));
    auto run = execParity(ctx, v.model, v.block, v.device, args, {});
    if (!run.ok()) return run.error();
    // seen and highest describe this run alone, while skip, ladder and measured carry over. A
    // later run can therefore die before printing its ladder and still have a rung to blame.
    std::set<std::string> seen;
    int highest = -1;
    std::optional<parityRaw> verdict;
    for (const auto& line : run->lines) {
      auto r = parseParityLine(line);
      if (!r) continue;
      if (!r->ladder.empty()) {
        ladder = r->ladder;
      } else if (r->step) {
        seen.insert(r->path);
        if (!has(skip, r->path)) skip.push_back(r->path);
        // The worker may compute on another path than the one asked for. Skipping both names keeps
        // a later run from repeating either.
        if (!r->asked.empty() && r->asked != r->path && !has(skip, r->asked)) skip.push_back(r->asked);
        // A rung that ended in an error has no number, so it is listed as tried but does not count
        // as measured.
        if (!r->error.empty()) {
          v.tried.push_back(r->path + "=error");
        } else {
          v.tried.push_back(r->path + "=" + relErrText(r->relErr));
          v.path = r->path;
          v.relErr = r->relErr;
          v.ok = r->ok;
          v.blockMB = r->blockMB;
          measured = true;
        }
        auto pos = std::find(ladder.begin(), ladder.end(), r->asked);
        // Progress is counted by the asked rung, since the path actually used may stand elsewhere
        // in the ladder or not at all.
        if (!r->asked.empty() && pos != ladder.end()) highest = std::max(highest, int(pos - ladder.begin()));
      } else {
        verdict = r;
      }
    }
    if (verdict) {
      if (verdict->probes.is_object()) v.probes = verdict->probes;
      if (verdict->ok) {
        v.ok = true;
        v.path = verdict->path;
        v.relErr = verdict->relErr;
        if (verdict->blockMB > 0) v.blockMB = verdict->blockMB;
        return std::optional(v);
      }
      // A failing verdict is believed if the run ended cleanly, the verdict has no error text, or
      // a rung was measured. Otherwise the check itself did not work, and nothing is returned so
      // that a later call asks again.
      if (run->runErr.empty() || verdict->error.empty() || measured) {
        // A verdict can name a path that had no step line in this run; its numbers are then taken
        // over here, and not twice.
        if (!verdict->path.empty() && !seen.count(verdict->path) && verdict->error.empty()) {
          v.tried.push_back(verdict->path + "=" + relErrText(verdict->relErr));
          v.path = verdict->path;
          v.relErr = verdict->relErr;
          v.blockMB = verdict->blockMB;
          measured = true;
        }
        v.ok = false;
        if (measured) return std::optional(v);
        return std::optional<parityResult>();
      }
      logf("split: block check of {} block {} could not run: {}", v.model, v.block,
           redactPaths(verdict->error));
      return std::optional<parityResult>();
    }
    std::string rung;
    // With four rungs and a step for the first, highest is 0, so index 1 is blamed, or the next
    // one not skipped. If the run died before any step, the search starts at index 0.
    for (size_t i = 0; i < ladder.size() && rung.empty(); i++)
      if (int(i) > highest && !has(skip, ladder[i])) rung = ladder[i];
    if (!rung.empty()) {
      logf("split: block check of {} died on path {} ({}); trying the rest", v.model, rung,
           run->runErr.empty() ? "<nil>" : run->runErr);
      skip.push_back(rung);
      v.tried.push_back(rung + "=crash");
      v.path = rung;
      v.ok = false;
      crashes++;
      // A crash is evidence against the path just as a wrong number is, so the final result may be
      // a failure even if no rung gave a number.
      measured = true;
      continue;
    }
    if (measured) {
      v.ok = false;
      return std::optional(v);
    }
    logf("split: block check of {} block {} gave no result: {}", v.model, v.block,
         run->runErr.empty() ? "<nil>" : run->runErr);
    return std::optional<parityResult>();
  }
}

// One run, one path: only the last line counts. A run without a readable line becomes a result
// with error set, which stops parityLadder27.
Result<parityRaw> Split::runParity(const Ctx& ctx, const parityResult& v,
                                   const std::vector<std::string>& env) {
  auto run = execParity(ctx, v.model, v.block, v.device, {}, env);
  if (!run.ok()) return run.error();
  std::string last = run->lines.empty() ? "" : run->lines.back();
  auto r = parseParityLine(last);
  if (!r) {
    parityRaw e;
    e.error = redactPaths(cutTail(trim(std::string(run->timedOut ? "timeout" : "no result") + ": " +
                                       (run->runErr.empty() ? "<nil>" : run->runErr) + " " + last),
                                  400));
    return e;
  }
  // A bad exit overrules ok. With a measured relErr it stays a plain failure and the next rung is
  // tried; with neither number nor error text it becomes an error and ends the ladder.
  if (!run->runErr.empty() && r->ok) {
    r->ok = false;
    if (r->error.empty() && r->relErr == 0) r->error = "exit: " + run->runErr;
  }
  return *r;
}

Result<std::optional<parityResult>> Split::parityLadder27(const Ctx& ctx, parityResult v) {
  std::set<std::string> tried;
  for (const auto& [name, env] : parityLadder27Rungs()) {
    // If the first rung reports the path "upcast", both names are in tried and the rung "upcast"
    // is not run again.
    if (tried.count(name)) continue;
    auto r = runParity(ctx, v, env);
    if (!r.ok()) return r.error();
    if (!r->error.empty()) {
      logf("split: block check of {} block {} ({}) could not run: {}", v.model, v.block, name, r->error);
      return std::optional<parityResult>();
    }
    std::string path = r->path.empty() ? name : r->path;
    tried.insert(path);
    tried.insert(name);
    v.tried.push_back(path + "=" + relErrText(r->relErr));
    v.path = path;
    v.relErr = r->relErr;
    v.ok = r->ok;
    if (r->probes.is_object()) v.probes = r->probes;
    if (v.ok) break;
  }
  return std::optional(v);
}

Result<std::optional<parityResult>> Split::ensureParity(const Ctx& ctx, const std::string& held,
                                                        const PlanItem& item) {
  if (!item.hasRange() || !parityCapable()) return std::optional<parityResult>();
  // A stored failure counts too: the model is not tested again while its entry is in the file.
  if (auto c = parityOf(item.model)) {
    noteParity(*c);
    return c;
  }
  int64_t block = parityBlock(held, item);
  if (block < 0) return std::optional<parityResult>();
  parityResult base;
  base.model = item.model;
  base.block = block;
  base.device = loadtestDevice();
  base.engine = kNodeVersion;
  auto got = ladderCapable() ? parityLadder(ctx, base) : parityLadder27(ctx, base);
  if (!got.ok()) return got.error();
  if (!*got) return got;
  parityResult v = **got;
  v.at = unixNow();
  {
    // Read again under the lock: the check took long, and writing back an older copy would drop
    // entries added meanwhile.
    std::lock_guard lk(parityCacheMu);
    ojson cache = readCache(parityFile());
    cache[v.model + "|" + v.device] = toJSON(v);
    (void)makeDirs(splitDir(), 0755);
    (void)writeFile(parityFile(), dumpJSON(cache), 0644);
  }
  logf("split: block check of {} block {} on {}: ok={} path {} ({})", v.model, v.block, v.device, v.ok,
       v.path, join(v.tried, ", "));
  noteParity(v);
  // The first rung's path needs no refresh; on another one the block sizes reported so far may no
  // longer fit.
  if (v.ok && v.path != "fp8-resident") refreshHave(ctx, v.model);
  return std::optional(v);
}

void Split::refreshHave(const Ctx& ctx, const std::string& model) {
  // The answer only refreshes the block sizes the split report sends for the new path.
  RunOptions ro;
  ro.env = pythonEnv();
  ro.maxOutput = kWorkerOutput;
  ro.keepTail = true;
  RunResult r = runCommand({python(), "-m", "vidloom_worker", "have", model}, opts_.checkTimeout, ro, ctx);
  if (r.exitCode == 0) noteBlockMB(model, r.out);
}

// Refuses only on a measured failure or a cancellation. A check that could not run admits the
// member.
Status Split::admitParity(const Ctx& ctx, const std::string& held, const PlanItem& item) {
  auto v = ensureParity(ctx, held, item);
  if (!v.ok()) return v.error();
  if (!*v || (*v)->ok) return {};
  return Error(fmt::format("this GPU computes {} blocks wrong (block check failed: {}); not serving them",
                           item.model, join((*v)->tried, ", ")));
}

}  // namespace q
