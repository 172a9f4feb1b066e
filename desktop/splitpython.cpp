// The Python-worker path of a split stage: the private Python with its wheels, and the
// member's share of model blocks, downloaded by the worker module and grown chunk by chunk.
#include <fmt/format.h>

#include <algorithm>

#include "archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "enginecheck.h"
#include "split.h"
#include "splitblocks.h"
#include "splitprune.h"

namespace q {

using namespace std::chrono;

namespace {

// The runs below have no time-out of their own: the caller's cancellation ends them.
constexpr Duration kNoLimit = duration_cast<Duration>(hours(24 * 365));
constexpr size_t kLineCap = 1u << 20;   // one line of a pull, and the kept pull output
constexpr size_t kRunCap = 64u << 20;   // output of a worker or pip run beyond which it is stopped

// Splits at the first "=", so "VL_BLOCK_PATHS=m=upcast" keeps "m=upcast" as its value. An entry
// without "=" is dropped.
Env envFrom(const std::vector<std::string>& entries) {
  Env e;
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

// The size cap is tested before the time-out because it works by cancelling the run, which could
// otherwise be reported as a cancellation by the caller.
std::string processError(const RunResult& r, const Ctx& ctx, bool overran) {
  if (!r.started) return r.startError;
  if (overran) return "output without end";
  if (r.timedOut) return ctx.done() ? ctx.err() : "context canceled";
  if (r.signal) return fmt::format("signal: {}", r.signal);
  return fmt::format("exit status {}", r.exitCode);
}

bool failed(const RunResult& r, bool overran) { return !r.started || r.timedOut || overran || r.exitCode != 0; }

// The collected output as an error shows it: clean text, its last 300 bytes.
std::string outputShown(std::string_view out) { return cutTail(trim(validUTF8(out, "")), 300); }

// Runs argv under ctx, stopping it once its output passes the cap; the kept output is the
// tail when tail is set.
RunResult runBounded(const Ctx& ctx, const std::vector<std::string>& argv, Env env, bool merge, size_t keep,
                     bool tail, bool* overran, std::function<void(std::string_view)> onOut = {}) {
  // A child context: passing the cap stops this run alone and leaves the caller's context alive.
  Ctx c = Ctx::withCancel(ctx);
  size_t seen = 0;
  RunOptions o;
  o.env = std::move(env);
  o.mergeStderr = merge;
  o.maxOutput = keep;
  o.keepTail = tail;
  o.onOut = [&](std::string_view chunk) {
    // Counts every byte that arrives, not only what is kept, so an endless output ends the run
    // even when keep is small or zero. overran is only ever set to true here; the caller starts it
    // at false.
    seen += chunk.size();
    if (seen > kRunCap) {
      *overran = true;
      c.cancel();
    }
    if (onOut) onOut(chunk);
  };
  RunResult r = runCommand(argv, kNoLimit, o, c);
  c.cancel();
  return r;
}

bool threeParts(const std::vector<std::string>& c) {
  if (c.size() != 3) return false;
  for (const auto& x : c)
    if (x != "text" && x != "vae" && x != "rest") return false;
  return true;
}

std::string shareText(long long held, long long total) {
  return fmt::format("Downloading your share: {} of {} blocks", held, total);
}

}  // namespace

// ---- tables ----------------------------------------------------------------------

std::vector<std::string> torchSpecs(const std::string& key, const std::string& torchIndex,
                                    const std::string& rocmWheels) {
  // --index-url replaces pip's default index for the whole run. That is why torch gets a pip run
  // of its own and workerPackages, which come from the default index, follow in another.
  auto index = [&](const char* torch, const char* path) {
    return std::vector<std::string>{torch, "--index-url", torchIndex + path};
  };
  if (key == "cuda") return index("torch==2.6.0", "/whl/cu124");
  if (key == "cuda-blackwell") return index("torch==2.7.1", "/whl/cu128");
  if (key == "onnx-windows" || key == "mps") return index("torch==2.6.0", "/whl/cpu");
  if (key == "xpu") return index("torch==2.6.0+xpu", "/whl/xpu");
  if (key == "rocm-linux") return index("torch==2.6.0+rocm6.2.4", "/whl/rocm6.2.4");
  if (key == "rocm-windows") {
    // Direct file addresses instead of an index; %2B is the encoded "+" of the version. The torch
    // wheel is built for CPython 3.12 on 64-bit Windows, so the private Python there has to match
    // it.
    std::string base = rocmWheels + "/rocm/windows/rocm-rel-7.2.1/";
    return {base + "rocm_sdk_core-7.2.1-py3-none-win_amd64.whl",
            base + "rocm_sdk_libraries_custom-7.2.1-py3-none-win_amd64.whl", base + "rocm-7.2.1.tar.gz",
            base + "torch-2.9.1%2Brocm7.2.1-cp312-cp312-win_amd64.whl"};
  }
  // An unknown key has no build, which prepareEngine reports as an error before it starts pip.
  return {};
}

const std::vector<std::string>& workerPackages() {
  static const std::vector<std::string> v = {
      "diffusers==0.42.1", "transformers==5.22.2", "accelerate==1.15.0",  "safetensors==0.8.0",
      "sentencepiece==0.2.3", "protobuf==7.36.2", "fastapi==0.162.4",     "uvicorn==0.54.0",
      "pydantic==2.14.3",  "imageio==2.38.1",     "imageio-ffmpeg==0.8.1", "huggingface_hub==2.4.0",
      "numpy==2.5.4",      "zstandard==0.25.0"};
  return v;
}

// Empty for other keys; prepareEngine then leaves out the third pip run.
std::vector<std::string> onnxPackages(const std::string& key) {
  if (key == "onnx-windows") return {"onnxruntime-directml==1.24.4", "onnx==1.22.0", "onnxscript==0.7.2"};
  return {};
}

// The name depends on the key alone, not on package versions: where the marker exists,
// prepareEngine skips pip even if a pinned version above has changed.
std::string packageMarker(const std::string& key) {
  if (key == "cuda" || key == "mps") return ".packages-ok";
  if (key == "rocm-linux") return ".packages-rocm-ok";
  return ".packages-" + key + "-ok";
}

// Takes the backend, not the finer torchKey, so the builds of one backend share a text.
std::string installingText(const std::string& backend) {
  static const std::map<std::string, std::string> t = {
      {"cuda", "PyTorch and AI libraries (~3 GB)"},
      {"mps", "PyTorch and AI libraries (~1 GB)"},
      {"xpu", "PyTorch for Intel GPUs and AI libraries (~2 GB)"},
      {"rocm", "PyTorch for AMD (ROCm) and AI libraries (~5 GB)"},
      {"onnx", "ONNX Runtime (DirectML) and AI libraries (~1 GB)"}};
  auto it = t.find(backend);
  return "installing: " + (it == t.end() ? std::string() : it->second);
}

// ---- the private Python ------------------------------------------------------------

std::vector<std::string> Split::workerArgv(std::vector<std::string> args) const {
  // No user site-packages: the worker sees only what this node installed.
  std::vector<std::string> argv = {python(), "-s", "-m", "vidloom_worker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// stderr is merged into the output and the last 64 KiB are kept, since pip prints its reason at
// the end; the error shows the last 300 bytes of it.
Status Split::pipInstall(const Ctx& ctx, const std::vector<std::string>& args) {
  // -s -E: neither the user's site-packages nor PYTHON* variables reach the private Python.
  std::vector<std::string> argv = {python(), "-s", "-E", "-m", "pip", "install", "--disable-pip-version-check", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  bool overran = false;
  RunResult r = runBounded(ctx, argv, envFrom(pyIsolatedEnv()), true, 64u << 10, true, &overran);
  if (!failed(r, overran)) return {};
  return Error(fmt::format("pip: {} {}", processError(r, ctx, overran), outputShown(r.out)));
}

// item_ and head_ change together under mu_, and readers copy both under the same lock, so they
// never see the role of one plan with the blocks of another.
void Split::useItem(const PlanItem& item) {
  std::lock_guard lk(mu_);
  item_ = item;
  head_ = item.role == "head";
}

// The .ok file is what makes the folder count as installed. It is written last, so an install
// broken off at any point is done again from the start.
Status Split::installInterpreter(const Ctx& ctx) {
  std::string dir = splitDir();
  std::string pyDir = joinPath(dir, "python");
  std::string ok = joinPath(pyDir, ".ok");
  if (fileExists(ok)) return {};
  // A run cancelled by a reload may still be here while the next one starts: one at a time,
  // each in its own folder, so neither removes what the other downloaded.
  std::lock_guard inst(installMu_);
  // Asked again under the lock: the run that held it may have finished the install meanwhile.
  if (fileExists(ok)) return {};
  status_.set("installing: Python");
  std::string platform = hooks.facts().platform;
  auto row = opts_.pythonBuilds.find(platform);
  if (row == opts_.pythonBuilds.end()) return Error("no private Python for " + platform);
  auto staged = installStage::open(dir);
  if (!staged.ok()) return staged.error();
  std::string tgz = joinPath(staged->path, "python.tgz");
  const splitArtifact& a = row->second;
  if (auto st = downloadVerified(ctx, a.url, a.sha256, a.sizeMB, tgz, opts_.download); !st.ok()) return st;
  if (auto st = untgzTreeFile(tgz, staged->path); !st.ok()) return st;
  (void)removeAll(tgz);
  // The last point where a cancelled run can leave without touching an existing python folder; the
  // steps below replace it.
  if (ctx.done()) return Error(ctx.err());
  (void)removeAll(pyDir);
  if (auto st = staged->moveInto(dir); !st.ok()) return st;
  return writeFile(ok, "", 0644);
}

// Interpreter, packages, node module, self-test, in this order, because each step runs on what the
// one before it installed. The self-test runs on every call, also when nothing had to be
// installed.
Status Split::prepareEngine(const Ctx& ctx) {
  std::string dir = splitDir();
  (void)makeDirs(dir, 0755);
  if (auto st = installInterpreter(ctx); !st.ok()) return st;
  std::string key = torchKey();
  std::string marker = joinPath(dir, packageMarker(key));
  if (!fileExists(marker)) {
    status_.set(installingText(backend()));
    auto spec = torchSpecs(key, opts_.torchIndex, opts_.rocmWheels);
    if (spec.empty()) return Error("pip: no PyTorch build for " + (key.empty() ? std::string("this machine") : key));
    if (auto st = pipInstall(ctx, spec); !st.ok()) return st;
    if (auto st = pipInstall(ctx, workerPackages()); !st.ok()) return st;
    if (auto extra = onnxPackages(key); !extra.empty())
      if (auto st = pipInstall(ctx, extra); !st.ok()) return st;
    // Written only after all pip runs succeeded. After a failure in the second or third run the
    // next call repeats them all, and pip passes over what is already satisfied.
    if (auto w = writeFile(marker, "", 0644); !w.ok()) return w;
  }
  if (auto st = ensureNode(ctx); !st.ok()) return st;
  // A missing self-test hook is an error, so an engine is not reported ready untested.
  if (!hooks.selftest) return Error("the engine self-test is not part of this build");
  return hooks.selftest(ctx);
}

// ---- the block share -----------------------------------------------------------------

Status Split::installModel(const Ctx& ctx) {
  // Makes room, then takes one of three ways: installLeadShare for a lead with parts and a range,
  // a single pull for a whole model or an engine without block mode, or for a ranged share a first
  // chunk now and the rest from growBeside. Item and role are copied under the lock because the
  // plan can change during a download.
  PlanItem item;
  bool head = false;
  {
    std::lock_guard lk(mu_);
    item = item_;
    head = head_;
  }
  // Model and format end up in file paths and worker arguments, so both are checked before
  // anything is deleted or fetched.
  if (!safeName(item.model)) return Error("model download: the plan names no usable model");
  if (!item.format.empty() && !safeName(item.format)) return Error("model download: bad block format " + item.format);
  bool ranged = !head && item.blockStart < item.blockEnd;
  bool blockMode = nodeBlocksBinary();
  freeDisk(item.model, item.needGB);
  // Has to come before prune, so that the blocks of the current plan carry a fresh time.
  if (hooks.items) notePlanned(hooks.items().first);
  // A ranged share asks only for the margin here, since grow asks for room chunk by chunk. A whole
  // model needs all its room at once.
  prune(head || !ranged ? item.needGB : 0);
  if (head && item.parts && item.blockStart < item.blockEnd && blockMode) return installLeadShare(ctx, item);
  if (fileExists(markerPath(item.model, head))) {
    // A marker alone is enough for a lead or an unranged share. A ranged one must cover the whole
    // range, or the missing blocks are fetched below.
    if (head || !ranged || heldCovers(heldBlocks(item.model), item.blockStart, item.blockEnd)) return {};
  }
  if (head || !ranged || !blockMode) {
    // The end is exclusive in the plan and inclusive in the text: blocks 8 to 12 exclusive show as
    // 8-11.
    std::string what = head     ? item.model + " (full model)"
                       : !ranged ? item.model + " (its share of blocks)"
                                 : fmt::format("{} (its share of blocks: {}-{})", item.model, item.blockStart,
                                               item.blockEnd - 1);
    status_.set("installing: " + what);
    auto r = pull(ctx, head, item.blockStart, item.blockEnd, {}, item);
    return r.ok() ? q::Status() : q::Status(r.error());
  }
  long long total = item.blockEnd - item.blockStart;
  std::string held = heldNow(item.model);
  long long a = 0, b = 0;
  // If a part of the range can be served already, nothing is downloaded here. Otherwise only the
  // first missing chunk is awaited, so that the stage can start long before its share is complete.
  if (!servedRange(held, item.blockStart, item.blockEnd, &a, &b)) {
    auto chunks = missingChunks(held, item.blockStart, item.blockEnd, 4);
    if (!chunks.empty()) {
      // Counted before the pull, whose own progress n starts at zero: with 4 of 12 held and n = 2
      // the text says 6 of 12.
      long long have = heldCount(held, item.blockStart, item.blockEnd);
      status_.set("installing: " + shareText(have, total));
      auto r = pull(ctx, false, chunks[0].start, chunks[0].end,
                    [&](long long n) { status_.set("installing: " + shareText(have + n, total)); }, item);
      if (!r.ok()) return r.error();
    }
  }
  // The marker is read again because the pull above has rewritten it.
  if (!heldCovers(heldNow(item.model), item.blockStart, item.blockEnd)) growBeside(ctx, item);
  return {};
}

// growing lets one background download run at a time; a call during it does nothing. The item is
// captured by value because the download outlives this call.
void Split::growBeside(const Ctx& ctx, const PlanItem& item) {
  if (bool idle = false; growing.compare_exchange_strong(idle, true))
    background([this, ctx, item] {
      grow(ctx, true, item);
      growing = false;
    });
}

// Unlike a member's share, a lead's range is fetched completely before this returns: first the
// three parts, then chunk after chunk.
Status Split::installLeadShare(const Ctx& ctx, const PlanItem& item) {
  if (!hasParts(item.model)) {
    status_.set("installing: " + item.model + " (text encoder, VAE and the rest for leading)");
    if (auto st = pullPart(ctx, "rest,text,vae", item); !st.ok()) return st;
    // Written only after pullPart succeeded, so a broken download of the parts is repeated.
    if (auto w = writeFile(markerPath(item.model, false) + "-parts", "", 0644); !w.ok()) return w;
  }
  long long total = item.blockEnd - item.blockStart;
  for (;;) {
    if (ctx.done()) return Error(ctx.err());
    std::string held = heldNow(item.model);
    auto chunks = missingChunks(held, item.blockStart, item.blockEnd, 4);
    if (chunks.empty()) return {};
    long long have = heldCount(held, item.blockStart, item.blockEnd);
    status_.set("installing: " + shareText(have, total));
    auto r = pull(ctx, false, chunks[0].start, chunks[0].end,
                  [&](long long n) { status_.set("installing: " + shareText(have + n, total)); }, item);
    if (!r.ok()) return r.error();
    // A pull that succeeds but adds nothing would be asked for again without end; no gain over the
    // earlier count is therefore an error.
    if (heldCount(heldNow(item.model), item.blockStart, item.blockEnd) <= have)
      return Error(fmt::format("model download: blocks {}-{} did not arrive", chunks[0].start, chunks[0].end - 1));
  }
}

Status Split::pullPart(const Ctx& ctx, const std::string& components, const PlanItem& item) {
  std::vector<std::string> args = {"pull", item.model, "--component=" + components};
  if (!item.format.empty()) args.push_back("--format=" + item.format);
  Env env = pythonEnv();
  if (std::string base = getenvStr("VL_SHARD_BASE"); !base.empty()) env.set("VL_SHARD_BASE", base);
  bool overran = false;
  RunResult r = runBounded(ctx, workerArgv(args), env, true, kLineCap, true, &overran);
  if (failed(r, overran))
    return Error(fmt::format("model download ({}): {} {}", components, processError(r, ctx, overran),
                             outputShown(r.out)));
  // A clean exit is not enough. If the output holds a readable report, it must name the three
  // parts, unless the worker says it took its fallback; with no readable report the exit status
  // decides.
  auto have = parseHave(r.out);
  if (have && !threeParts(have->components) && r.out.find("\"fallback\"") == std::string::npos)
    return Error(fmt::format("model download ({}): the parts did not arrive", components));
  return {};
}

// Runs the worker's pull, follows its progress lines and records what is held in the marker.
// Returns that text, which is empty for a full model. start and end count only for a ranged pull
// on an engine with block mode.
Result<std::string> Split::pull(const Ctx& ctx, bool full, int64_t start, int64_t end,
                                std::function<void(long long)> progress, const PlanItem& item) {
  if (!safeName(item.model)) return Error("model download: the plan names no usable model");
  bool ranged = !full && start < end && nodeBlocksBinary();
  std::vector<std::string> args = {"pull", item.model};
  if (ranged) {
    args.push_back(fmt::format("--blocks={}:{}", start, end));
    if (!item.format.empty()) args.push_back("--format=" + item.format);
  }
  Env env = pythonEnv();
  if (ranged) env.set("VL_PULL_BLOCKS", fmt::format("{}:{}", start, end));
  if (std::string base = getenvStr("VL_SHARD_BASE"); !base.empty()) env.set("VL_SHARD_BASE", base);
  // Set for every pull that is not the full model, also without a range.
  if (!full) env.set("VL_PULL_BLOCKS_ONLY", "1");

  // Lines of up to 1 MiB; a longer one ends the reading and the rest is drained unread.
  std::string kept, line;
  bool lines = true;
  auto onOut = [&](std::string_view chunk) {
    while (lines && !chunk.empty()) {
      auto nl = chunk.find('\n');
      // A chunk may end in the middle of a line, so line carries the unfinished piece over to the
      // next call. With no newline, substr takes the whole chunk.
      line.append(chunk.substr(0, nl));
      if (line.size() > kLineCap) {
        lines = false;
        line.clear();
        break;
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Once the kept text is full, later lines are still read for progress but not stored.
      if (kept.size() < kLineCap) kept += line + "\n";
      long long done = 0, all = 0;
      if (progress && pullProgress(line, &done, &all)) progress(done);
      line.clear();
    }
  };
  bool overran = false;
  // Nothing is kept by runBounded itself, as onOut collects the text.
  RunResult r = runBounded(ctx, workerArgv(args), env, true, 0, false, &overran, onOut);
  // The last line may come without a newline and would be lost otherwise.
  if (lines && !line.empty() && kept.size() < kLineCap) kept += line + "\n";
  if (!r.started) return Error(r.startError);
  if (failed(r, overran))
    return Error(fmt::format("model download: {} {}", processError(r, ctx, overran), outputShown(kept)));

  std::string held;
  if (!full) {
    // Three sources, best first: the report in the pull's own output, a separate "have" run, and
    // last the pull's lines themselves.
    if (auto [h, ok] = heldFromHave(kept); ok) {
      held = h;
      noteBlockMB(item.model, kept);
    } else {
      Env haveEnv = env;
      // The "have" run only reports, so the two settings that steer a download are taken out of
      // its environment.
      haveEnv.unset("VL_SHARD_BASE");
      haveEnv.unset("VL_PULL_BLOCKS_ONLY");
      if (auto [h2, ok2] = engineHave(ctx, item.model, haveEnv); ok2) held = h2;
      else held = withFormat(heldFromPull(kept), item.format);
    }
  }
  // Beside and renamed: an empty marker reads as the whole model, so a torn write must not show.
  (void)writeFileAtomic(markerPath(item.model, full), held, 0644);
  return held;
}

// The second value says whether there was an answer; an empty first value alone would read as the
// whole model. stderr is kept apart because the output is parsed.
std::pair<std::string, bool> Split::engineHave(const Ctx& ctx, const std::string& model, const Env& env) {
  if (!nodeBlocksBinary() || !safeName(model)) return {"", false};
  bool overran = false;
  RunResult r = runBounded(ctx, workerArgv({"have", model}), env, false, kLineCap, true, &overran);
  if (failed(r, overran)) return {"", false};
  noteBlockMB(model, r.out);
  return heldFromHave(r.out);
}

// The range must match exactly: a plan moved from 8-16 to 8-12 ends the old download although the
// blocks overlap. An empty list that did come from the planner means nothing is planned.
bool Split::stillPlanned(const PlanItem& item) const {
  if (!hooks.items) return true;
  auto [items, got] = hooks.items();
  if (!got && items.empty()) return true;  // no planner, or none of its answers yet
  for (const auto& it : items)
    if (it.model == item.model && it.role == item.role && it.blockStart == item.blockStart &&
        it.blockEnd == item.blockEnd)
      return true;
  return false;
}

// A background task cancels the returned context once the item leaves the plan. The caller has to
// cancel it after use, as grow does, or the task goes on asking until the parent context ends.
Ctx Split::planCtx(const Ctx& ctx, const PlanItem& item) {
  Ctx child = Ctx::withCancel(ctx);
  background([this, child, item] {
    while (!child.waitFor(opts_.planCheck))
      if (!stillPlanned(item)) child.cancel();
  });
  return child;
}

void Split::grow(const Ctx& ctx, bool bg, PlanItem item) {
  // Clears the progress text on every way out of grow, the early return included.
  struct clearShare {
    AtomicText& t;
    ~clearShare() { t.set(""); }
  } clear{share};
  // At least 1, because it divides the item's size below.
  long long total = std::max(1, item.blockEnd - item.blockStart);
  while (!ctx.done()) {
    // Asked at the top of every round, so each wait below is followed by a fresh look at the plan.
    if (!stillPlanned(item)) {
      logf("split: plan moved away from {} blocks {}-{}: stopping that download", item.model, item.blockStart,
           item.blockEnd - 1);
      return;
    }
    std::string held = heldNow(item.model);
    auto chunks = missingChunks(held, item.blockStart, item.blockEnd, 4);
    if (chunks.empty()) break;
    long long have = heldCount(held, item.blockStart, item.blockEnd);
    share.set(shareText(have, item.blockEnd - item.blockStart));
    // A background download gives way to running videos, between chunks only; a pull already under
    // way goes on.
    if (bg && busy_.load() > 0) {
      sleepCtx(ctx, opts_.growBusyWait);
      continue;
    }
    // The chunk's share of the item's size: 4 of 16 blocks of a 20 GB item need 4 * 20 / 16 = 5
    // GB.
    double need = double(chunks[0].end - chunks[0].start) * item.needGB / double(total);
    // True means there is still too little room; the loop waits and tries again instead of
    // failing.
    if (hooks.pruneFor && hooks.pruneFor(need)) {
      share.set("");
      sleepCtx(ctx, opts_.growShortWait);
      continue;
    }
    // Ends this one pull if the plan moves, without ending the caller's context.
    Ctx pc = planCtx(ctx, item);
    auto st = hooks.pullBlocks(
        pc, chunks[0].start, chunks[0].end,
        [&](long long n) { share.set(shareText(have + n, item.blockEnd - item.blockStart)); }, item);
    pc.cancel();
    if (ctx.done()) continue;
    // A pull that ends well but brings nothing would otherwise be asked again at once.
    if (st.ok() && heldCount(heldNow(item.model), item.blockStart, item.blockEnd) <= have)
      st = Error(fmt::format("model download: blocks {}-{} did not arrive", chunks[0].start, chunks[0].end - 1));
    // Only a failure under an unchanged plan is logged and followed by a wait. After success or a
    // moved plan the next round starts at once.
    if (st.ok() || !stillPlanned(item)) continue;
    logf("split: growing the share of {}: {}", item.model, st.error().msg);
    sleepCtx(ctx, opts_.growErrorWait);
  }
  // Reached after cancellation too, hence the full test. Only a background run asks for a reload,
  // as the engine may be serving a smaller part of the range by then.
  if (!ctx.done() && bg && stillPlanned(item) && heldCovers(heldNow(item.model), item.blockStart, item.blockEnd)) {
    logf("split: whole share of {} here (blocks {}-{}): restarting on it", item.model, item.blockStart,
         item.blockEnd - 1);
    ReloadWhenIdle();
  }
}

// ---- disk room -----------------------------------------------------------------------

system_clock::time_point Split::lastUsed(const std::string& model) const {
  // The time of the marker file, the full one first, stands for the last use. File time and system
  // time are different clocks, so the marker's age is carried over: one written two hours ago
  // gives now minus two hours.
  for (bool full : {true, false}) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(markerPath(model, full), ec);
    if (!ec)
      return system_clock::now() +
             duration_cast<system_clock::duration>(t - std::filesystem::file_time_type::clock::now());
  }
  // No marker gives the clock's epoch, so such a model sorts as the oldest.
  return {};
}

// Removes whole model folders, where prune removes single blocks. Only names in splitModels are
// considered, and neither the wanted model nor a planned one.
void Split::freeDisk(const std::string& model, double needGB) {
  std::set<std::string> named;
  if (hooks.items)
    for (const auto& it : hooks.items().first) named.insert(it.model);
  std::string M = modelsDir();
  std::vector<std::pair<system_clock::time_point, std::string>> cands;
  for (const char* m : splitModels)
    if (m != model && !named.count(m) && isDir(joinPath(M, m))) cands.push_back({lastUsed(m), m});
  std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  double half = 0;
  auto [name, full, found] = installedModel(model);
  (void)name;
  if (found) {
    if (full) return;
    PlanItem item;
    bool head = false;
    {
      std::lock_guard lk(mu_);
      item = item_;
      head = head_;
    }
    if (!head && heldCovers(heldBlocks(model), item.blockStart, item.blockEnd)) return;
    // An incomplete share counts as half the need already on disk.
    half = 0.5 * needGB;
  }
  auto now = system_clock::now();
  for (const auto& [used, m] : cands) {
    // The disk is asked again after each removal, with 5 GB to spare: a need of 20 GB wants 25
    // free, or 20 - 10 + 5 = 15 if part of the model is here.
    if (double(hooks.diskFreeGB(M)) >= needGB - half + 5) break;
    if (now - used < hours(24)) continue;
    // Markers go together with the folder, or they would go on claiming blocks that are gone.
    logf("split: removing {} (last used {}) to make room for {}", m, rfc3339(used), model);
    (void)removeAll(joinPath(M, m));
    for (const char* suffix : {"", "-full", "-parts"}) (void)removeAll(markerPath(m, false) + suffix);
  }
}

}  // namespace q
