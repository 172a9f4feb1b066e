/*
 * Finds out when AI engines were removed, changed or blocked on this computer, tells the member
 * and reinstalls them on request. loop checks the video engine's files against a recorded list and
 * flagVidLoom publishes a bad finding as vlStatus_; trouble with other engines is read from the
 * engine store's states in Issues. startRepair puts runRepair on its own thread, and the issues
 * left afterwards decide its result. mu_ guards the video status, the cache of verified hashes,
 * the messages already told and the repair record, while repairing_ keeps the periodic check away
 * from files being replaced.
 */
#include "avguard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/proc.h"
#include "base/router.h"
#include "base/util.h"
#include "engines.h"
#include "plan.h"

namespace q {

namespace {

// A file list recorded under another tag is not compared but recorded again.
constexpr const char* kVLTag = "48";
constexpr const char* kVLMark = ".vidloom-48";
constexpr const char* kVLNode = "vidloom";
// Issues tells "removed" from "blocked" by how a status begins, so these two texts and the
// prefixes tested there must change together.
constexpr const char* kRemoved = "removed by security software: ";
constexpr const char* kBlocked = "blocked by this computer's policy: ";
constexpr size_t kDetailMax = 600;

bool isGPU(const std::string& engine) { return endsWith(engine, "-cuda") || startsWith(engine, "sd") || engine == "vidloom"; }

std::string label(const std::string& engine) {
  if (startsWith(engine, "llama")) return "text AI engine";
  if (startsWith(engine, "sd")) return "image AI engine";
  return "AI engine";
}

// The search goes on one past the inserted "~", so replaced text is not scanned again.
std::string homeToTilde(std::string t) {
  std::string home = homeDir();
  if (home.empty()) return t;
  for (size_t p = t.find(home); p != std::string::npos; p = t.find(home, p + 1)) t.replace(p, home.size(), "~");
  return t;
}

// Key of a file whose hash was verified. A new write time gives a new key and so a new hash; the
// padding turns 5 s and 7 ns into "5.000000007".
std::string mtimeKey(const std::string& path, const struct stat& st) {
  return fmt::format("{}|{}.{:09}", path, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
}

int64_t mtimeNanos(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// A recorded name is a path below the split folder; anything that climbs out is not ours.
bool safeRel(const std::string& name) {
  // "python/bin/x" passes; "", "/x" and "a/../b" do not.
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) return false;
  for (const auto& part : split(name, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// A missing marker gives an empty map, which verify takes as a sign of deletion if one was
// recorded.
std::map<std::string, int64_t> vlMarks(const std::string& dir) {
  std::map<std::string, int64_t> m;
  struct stat st;
  if (::stat(joinPath(dir, kVLMark).c_str(), &st) == 0) m[kVLMark] = mtimeNanos(st);
  return m;
}

Result<std::map<std::string, manifestFile>> vlNodeFiles(const std::string& dir) {
  std::string p = joinPath(dir, kVLNode);
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return sysError("stat", p);
  auto sha = fileSHA256(p);
  if (!sha.ok()) return sha.error();
  return std::map<std::string, manifestFile>{{kVLNode, {int64_t(st.st_size), *sha}}};
}

// Splits at the first "=", so "A=b=c" sets A to "b=c"; entries without a name or without "=" are
// dropped.
Env isolatedEnv(const std::vector<std::string>& entries) {
  Env e;
  for (const auto& kv : entries)
    if (auto eq = kv.find('='); eq != std::string::npos && eq > 0) e.set(kv.substr(0, eq), kv.substr(eq + 1));
  return e;
}

}  // namespace

json toJSON(const avIssue& i) { return {{"engine", i.engine}, {"kind", i.kind}, {"detail", i.detail}, {"gpu", i.gpu}}; }

// Only "running" is always present; empty fields and a zero time are left out.
json toJSON(const avRepair& r) {
  json j = {{"running", r.running}};
  if (!r.step.empty()) j["step"] = r.step;
  if (!r.result.empty()) j["result"] = r.result;
  if (!r.detail.empty()) j["detail"] = r.detail;
  if (r.at != 0) j["at"] = r.at;
  return j;
}

// Text that is no number, has a tail such as "5s", or lies outside 1 ms to 1,000,000 s keeps the
// defaults. "0.5" gives a 500 ms interval and lowers the first wait to that at most.
AVGuardOptions AVGuardOptions::fromEnv() {
  AVGuardOptions o;
  std::string v = trim(getenvStr("QUORLIN_AV_SECONDS"));
  if (v.empty()) return o;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  if (*end != 0 || !std::isfinite(s) || s * 1000 < 1 || s > 1e6) return o;
  o.every = Duration(int64_t(s * 1000));
  o.firstWait = std::min(o.firstWait, o.every);
  return o;
}

std::string accessWords(const Error& err) {
  if (accessRefused(err)) return "access denied: locked by security software?";
  return err.msg;
}

// Works on text alone, because Issues has only the stored state text of an engine to judge by.
bool dllMissing(std::string_view text) {
  return text.find("0xC0000135") != std::string_view::npos || text.find("0xC06D007E") != std::string_view::npos ||
         loaderFailed(text);
}

// The lambdas capture this, so the object must stay at its address while they can run.
AVGuard::AVGuard(AVGuardHooks h, AVGuardOptions o) : h_(std::move(h)), o_(o) {
  probeStart = [this](const Ctx& ctx, const std::string& exe) -> Status {
    Ctx c = Ctx::withTimeout(ctx, o_.probeLimit);
    std::vector<std::string> argv = {exe};
    // Both forms aim at a short run: Python gets an empty program, others are asked for their
    // help.
    if (baseName(exe).find("python") != std::string::npos) argv.insert(argv.end(), {"-c", "pass"});
    else argv.push_back("--help");
    // The start itself would only say "not found" for a file we may not run.
    if (auto no = execRefused(exe)) return Error("fork/exec " + exe + ": " + no->msg, no->code);
    Env env = isolatedEnv(h_.pythonEnv ? h_.pythonEnv() : std::vector<std::string>{});
    ChildOptions co{.argv = argv, .env = env, .buffer = std::make_shared<RingBuf>(2048)};
    auto child = startCommand(co);
    if (!child.ok()) return child.error();
    std::optional<int> code;
    // Waits in 100 ms slices so that the end of the context is noticed as well as the child's
    // exit.
    while (!(code = (*child)->wait(100ms)) && !c.done()) {
    }
    if (!code) {
      (*child)->kill();
      (void)(*child)->wait(2000ms);
      return {};  // still running when the time was up: it started
    }
    // Any exit code is a start that worked (a program that rejects "--help" included); only an
    // end without one, a signal, is not.
    auto end = (*child)->ended();
    if (!end || end->signal != 0 || end->code < 0)
      return Error(fmt::format("{} exited ({})", baseName(exe), exitReason(end)));
    return {};
  };
  reinstallSplitEngine = [this](const Ctx& ctx) -> Status {
    if (!h_.engines || !h_.installNode) return Error("no split controller");
    // The bundle comes before the node. Errors keep their code and kind, so the caller can still
    // classify them.
    auto b = h_.engines->installBundle(ctx, "kelpd", bundleEngines().at("kelpd"), extraBackends());
    if (!b.ok()) return Error("installing the kelpd engine: " + b.error().msg, b.error().code, b.error().kind);
    if (auto st = h_.installNode(ctx); !st.ok())
      return Error("installing the node: " + st.error().msg, st.error().code, st.error().kind);
    return {};
  };
  ensureEngine = [this](const Ctx& ctx, const std::string& engine) -> Status {
    if (!h_.engines) return Error("no engine store");
    return h_.engines->ensure(ctx, engine);
  };
}

AVGuard::~AVGuard() { Stop(); }

// The cancel must come first: a running repair takes its context from life_, and wait would
// otherwise last until it finished by itself.
void AVGuard::Stop() {
  life_.cancel();
  tasks_.wait();
}

// False means fn will not run. Callers choose what follows: flagVidLoom then calls the hook
// itself, vidLoomExited lets the check go.
bool AVGuard::spawn(std::string_view what, std::function<void()> fn) {
  auto st = tasks_.spawn(std::move(fn));
  if (!st.ok()) drops_.note(fmt::format("av: {} dropped: {}", what, st.error().msg));
  return st.ok();
}

std::string AVGuard::splitDir() const { return h_.splitDir ? h_.splitDir() : ""; }

std::string AVGuard::vlManifestPath() const { return joinPath(joinPath(h_.dataDir, "engines"), "vidloom.files.v2.json"); }

void AVGuard::loop(const Ctx& ctx) {
  Ctx c = Ctx::withCancel(ctx);
  // Ties the loop to Stop as well as to the caller's context.
  CancelHook stop(life_, [c] { c.cancel(); });
  if (!sleepCtx(c, o_.firstWait)) return;
  do {
    checkVidLoom();
    tellNew();
  } while (sleepCtx(c, o_.every));
}

// A finding stands until a repair clears it: while vlStatus_ is set, the files are not verified
// again.
void AVGuard::checkVidLoom() {
  if (!h_.splitDir || repairing_.load()) return;
  if (!h_.videoEngineBuilt) return;
  {
    std::lock_guard lk(mu_);
    if (!vlStatus_.empty()) return;
  }
  // Called without mu_, which verify takes itself; hashing under it would also hold up readers of
  // the state.
  finding f = verify();
  if (f.bad.empty()) return;
  if (f.refused) flagVidLoom(kBlocked + f.detail, f.bad, "");
  else flagVidLoom(kRemoved + splitDir(), f.bad, f.detail);
}

// Nothing returned means there is no usable list, and verify then records one. A missing file is
// passed over silently, an unreadable or malformed one is logged.
std::optional<vlManifest> AVGuard::readVLManifest() const {
  std::string path = vlManifestPath();
  if (!fileExists(path)) return std::nullopt;
  auto text = readFile(path, 1u << 20);
  auto j = text.ok() ? parseJSON(*text, 8) : Result<json>(text.error());
  if (!j.ok() || !j->is_object() || !j->contains("files") || !(*j)["files"].is_object()) {
    logf("av: the video engine's file list {} is not usable; it is recorded again", path);
    return std::nullopt;
  }
  vlManifest m;
  m.tag = jstr(*j, "tag");
  if (json marks = jobj(*j, "marks"); marks.is_object())
    for (auto& [k, v] : marks.items())
      if (v.is_number_integer()) m.marks[k] = v.get<int64_t>();
  json files = (*j)["files"];
  for (auto& [name, rec] : files.items()) {
    if (!safeRel(name)) {
      logf("av: the video engine's file list names \"{}\", outside the split folder; ignored", name);
      continue;
    }
    // A record without a hash gets an empty one, and verify then checks only that file's presence
    // and size.
    m.files[name] = {jint(rec, "size"), lower(jstr(rec, "sha"))};
  }
  return m;
}

// Declares the files as they are now to be the good state. Call it only after an install that is
// complete, or damage would become the reference.
Status AVGuard::recordVidLoom() {
  auto files = vlNodeFiles(splitDir());
  if (!files.ok()) {
    logf("av: can't record the video engine's files: {}", files.error().msg);
    return files.error();
  }
  json f = json::object();
  for (const auto& [name, mf] : *files) {
    json one = {{"size", mf.size}};
    if (!mf.sha.empty()) one["sha"] = mf.sha;
    f[name] = std::move(one);
  }
  json marks = json::object();
  for (const auto& [k, v] : vlMarks(splitDir())) marks[k] = v;
  std::string path = vlManifestPath();
  (void)makeDirs(dirName(path), 0755);
  return writeFile(path, dumpJSON(json{{"tag", kVLTag}, {"marks", marks}, {"files", f}}), 0644);
}

std::pair<std::vector<std::string>, std::string> AVGuard::verifyVidLoom() {
  finding f = verify();
  return {f.bad, f.detail};
}

// Without a usable list for the current tag, or after a new install, it records the files where
// they are ready and reports nothing. Otherwise each listed file is checked for presence, size,
// the right to run and hash, in that order, and its first failure is the one reported.
AVGuard::finding AVGuard::verify() {
  finding out;
  if (!h_.splitDir) return out;
  std::string dir = splitDir();
  auto m = readVLManifest();
  auto marks = vlMarks(dir);
  if (!m || m->tag != kVLTag) {
    if (h_.nodeFilesReady()) (void)recordVidLoom();
    return out;
  }
  bool gone = false;
  // A recorded marker that is no longer there, as opposed to one with a new time, which means a
  // new install.
  for (const auto& [k, v] : m->marks)
    if (!marks.count(k)) gone = true;
  if (!gone && marks.size() == m->marks.size())
    for (const auto& [k, v] : m->marks)
      if (marks[k] != v) {
        // Installed again since the recording.
        if (h_.nodeFilesReady()) (void)recordVidLoom();
        return out;
      }
  std::vector<std::string> msgs;
  // Stays true only while each bad file was merely refused. One missing or altered file among them
  // turns the finding from "blocked" into "removed".
  bool refusedOnly = true;
  auto bad = [&](const std::string& name, std::string msg, bool refused) {
    out.bad.push_back(name);
    msgs.push_back(std::move(msg));
    refusedOnly = refusedOnly && refused;
  };
  for (const auto& [name, rec] : m->files) {
    std::string p = joinPath(dir, name);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) {
      // The file may well exist here, so this counts as refused and not as missing.
      if (errno == EACCES || errno == EPERM)
        bad(name, fmt::format("{} can't be read ({})", name, accessWords(sysError("stat", p))), true);
      else
        bad(name, name + " is missing", false);
      continue;
    }
    if (int64_t(st.st_size) != rec.size) {
      bad(name, fmt::format("{} changed size ({}, installed {})", name, int64_t(st.st_size), rec.size), false);
      continue;
    }
    if (rec.sha.empty()) continue;
    // Key executables must stay runnable, not only readable.
    if (auto no = execRefused(p)) {
      bad(name, fmt::format("{} can't be run ({})", name, accessWords(*no)), true);
      continue;
    }
    // Spares hashing an unchanged file every round; size and the right to run are still checked
    // each time.
    std::string key = mtimeKey(p, st);
    {
      std::lock_guard lk(mu_);
      if (hashed_.count(key)) continue;
    }
    auto sha = fileSHA256(p);
    if (!sha.ok()) {
      bad(name, fmt::format("{} can't be read ({})", name, accessWords(sha.error())), accessRefused(sha.error()));
      continue;
    }
    if (*sha != rec.sha) {
      bad(name, name + " was changed after install (hash mismatch)", false);
      continue;
    }
    // Only a matching hash is remembered, so a bad file is hashed again next time.
    std::lock_guard lk(mu_);
    hashed_.insert(key);
  }
  // The listed files are fine but the marker is not there. "." stands for the whole folder, and
  // repairVidLoom then renews the Python part too.
  if (gone && out.bad.empty()) {
    out.bad = {"."};
    msgs = {"the engine folder was deleted"};
    refusedOnly = false;
  }
  // Five messages become the first three and "and 2 more"; out.bad still holds all names.
  if (msgs.size() > 3) {
    size_t more = msgs.size() - 3;
    msgs.resize(3);
    msgs.push_back(fmt::format("and {} more", more));
  }
  out.detail = join(msgs, "; ");
  out.refused = !out.bad.empty() && refusedOnly;
  return out;
}

// Publishes the status first, then has the split reloaded, wakes the planner and tells the member,
// so that all of them see the new state.
void AVGuard::flagVidLoom(const std::string& status, std::vector<std::string> bad, const std::string& detail) {
  std::string now = status + (detail.empty() ? "" : " (" + detail + ")");
  bool fresh;
  {
    std::lock_guard lk(mu_);
    // Only the change from no status to one is logged; later calls just replace the text.
    fresh = vlStatus_.empty();
    vlStatus_ = now;
    vlBad_ = std::move(bad);
  }
  if (fresh) logf("av: video engine: {}", now);
  // The hooks run without mu_ held. During a repair no reload is asked for here, because
  // repairVidLoom asks for one when it ends.
  if (h_.reloadSplitWhenIdle && !repairing_.load() && !spawn("a stage reload", [this] { h_.reloadSplitWhenIdle(); }))
    h_.reloadSplitWhenIdle();  // the node's own: on this thread, then
  if (h_.kickPlanner) h_.kickPlanner();
  tellNew();
}

// An empty text means nothing holds the video engine back. A running repair hides the stored
// status.
std::string AVGuard::vidLoomHeld() const {
  if (repairing_.load()) return "repairing";
  std::lock_guard lk(mu_);
  return vlStatus_;
}

// Hands the same error back so the caller can pass it on; failures of another class leave the
// status alone.
Error AVGuard::vidLoomStartFailed(Error err) {
  switch (classifyHere(err)) {
    case startRemoved:
      flagVidLoom(kRemoved + splitDir(), {"."}, "a file vanished as it started: " + err.msg);
      break;
    case startBlocked:
      // With no file named, a later repair leaves the Python markers in place.
      flagVidLoom(kBlocked + err.msg, {}, "");
      break;
  }
  return err;
}

void AVGuard::vidLoomExited(const Error& err) {
  // The exit text is only a hint; the check decides from the files, on its own thread.
  if (dllMissing(err.msg) || err.msg.find("DLL not found") != std::string::npos) (void)spawn("a VidLoom check", [this] { checkVidLoom(); });
}

std::vector<avIssue> AVGuard::Issues() const {
  std::vector<avIssue> out;
  if (!h_.engines) return out;
  // Keeps an engine from being listed twice: a removed or blocked state takes precedence over a
  // start failure.
  std::set<std::string> listed;
  auto st = h_.engines->State();
  for (const char* e : kGuardedEngines) {
    std::string v = st.count(e) ? st[e] : "";
    const char* kind = startsWith(v, "removed by security software") ? "removed"
                       : startsWith(v, "blocked by this computer's policy") ? "blocked"
                                                                            : nullptr;
    if (!kind) continue;
    out.push_back({e, kind, v, isGPU(e)});
    listed.insert(e);
  }
  for (const auto& [k, v] : st) {  // a map: keys in ascending order
    if (!dllMissing(v) || !startsWith(k, "health:av-start:")) continue;
    // 16 is the length of "health:av-start:", so "health:av-start:sd" gives "sd".
    std::string e = k.substr(16);
    if (listed.count(e)) continue;
    out.push_back({e, "dll", v, isGPU(e)});
    listed.insert(e);
  }
  std::lock_guard lk(mu_);
  if (!vlStatus_.empty())
    out.push_back({"vidloom", startsWith(vlStatus_, "blocked by this computer's policy") ? "blocked" : "removed",
                   vlStatus_, true});
  return out;
}

std::map<std::string, std::string> AVGuard::Health() const {
  std::lock_guard lk(mu_);
  if (vlStatus_.empty()) return {};
  return {{"vidloom", homeToTilde(vlStatus_)}};
}

json AVGuard::State() const {
  avRepair r = repairState();
  if (r.running && repairing_.load() && h_.splitStatus) {
    std::string s = h_.splitStatus();
    // 12 is the length of "installing: ". Only the returned copy gets this finer step; the stored
    // one is unchanged.
    if (startsWith(s, "installing: ")) r.step = "Installing the video engine: " + s.substr(12) + "…";
  }
  json issues = json::array();
  for (const auto& i : Issues()) issues.push_back(toJSON(i));
  return {{"issues", issues}, {"folder", h_.dataDir}, {"os", goOS()}, {"repair", toJSON(r)}};
}

// Tells at most one new issue per call; others wait for the next call. Removed or blocked engines
// other than the video engine are passed over here.
void AVGuard::tellNew() {
  if (!h_.tell) return;
  for (const auto& i : Issues()) {
    if (i.engine != "vidloom" && i.kind != "dll") continue;
    {
      std::lock_guard lk(mu_);
      // Test and insert happen under one lock, so two threads cannot both tell the same issue.
      if (!said_.insert(i.engine + "|" + i.kind).second) continue;
    }
    std::string text = i.kind == "blocked" ? "this PC's policy blocks my AI engine 🚫 see the app"
                                           : "antivirus may be blocking my AI engine 😟 see the app";
    h_.tell(text);
    logf("av: told the member: {}", text);
    return;
  }
}

// ---- the member's repair ---------------------------------------------------------

avRepair AVGuard::repairState() const {
  std::lock_guard lk(mu_);
  return repair_;
}

void AVGuard::apiRepair(ServerRequest&, ResponseWriter& w) {
  // A refusal has two causes, told apart by running: 409 while another repair is under way, 503
  // when no thread could be had.
  if (!startRepair()) {
    std::lock_guard lk(mu_);
    if (!repair_.running) return writeJSON(w, 503, {{"error", repair_.detail}});
    return writeJSON(w, 409, {{"error", "Already trying again: wait for it to finish"}});
  }
  writeJSON(w, 202, {{"ok", true}});
}

bool AVGuard::startRepair() {
  {
    std::lock_guard lk(mu_);
    if (repair_.running) return false;
    // Claimed under the same lock as the test, before the thread exists, so two requests at once
    // start one repair.
    repair_ = avRepair{.running = true, .step = "Starting…"};
  }
  if (spawn("a repair", [this] { runRepair(); })) return true;
  std::lock_guard lk(mu_);
  // Without this the record would stay at running and refuse every later request.
  repair_ = avRepair{.running = false, .result = "still", .detail = "the repair could not start: no thread for it", .at = unixNow()};
  return false;
}

void AVGuard::setStep(const std::string& text) {
  std::lock_guard lk(mu_);
  repair_.step = text;
}

// Bounded by repairTimeout and ended early by Stop. One engine's failure is noted and the others
// are still tried.
void AVGuard::runRepair() {
  Ctx ctx = Ctx::withTimeout(life_, o_.repairTimeout);
  std::vector<std::string> errs;
  auto failed = [&](const std::string& engine, const Error& e) {
    errs.push_back(engine + ": " + e.msg);
    logf("av: try again: {} failed: {}", engine, e.msg);
  };
  for (const auto& i : Issues()) {
    // The video engine has its own path below.
    if (i.engine == "vidloom") continue;
    setStep("Installing the " + label(i.engine) + " again…");
    if (auto st = repairEngine(ctx, i.engine); !st.ok()) failed(i.engine, st.error());
  }
  bool video;
  {
    std::lock_guard lk(mu_);
    video = !vlStatus_.empty();
  }
  if (video) {
    setStep("Installing the video engine again…");
    if (auto st = repairVidLoom(ctx); !st.ok()) failed("vidloom", st.error());
  }
  setStep("Checking…");
  avRepair end{.running = false, .result = "fixed", .at = unixNow()};
  // What is left to list decides; a step that failed while its issue went away is in the log.
  if (!Issues().empty()) {
    end.result = "still";
    std::string d = trim(join(errs, "; "));
    end.detail = d.size() > kDetailMax ? cutTail(d, kDetailMax) : d;
  }
  // Logged before it is published, so whoever sees the run ended finds its line.
  logf("av: try again: {} {}", end.result, end.detail);
  {
    std::lock_guard lk(mu_);
    repair_ = end;
  }
  ctx.cancel();
  // Planner and worker are woken after the result is published, so they do not find the repair
  // still running.
  if (h_.kickPlanner) h_.kickPlanner();
  if (h_.wakeWorker) h_.wakeWorker();
}

// Clears the store's state and the install markers, then installs, verifies the files and
// test-starts the program. The markers must go first, as an engine still marked as installed might
// not be fetched again.
Status AVGuard::repairEngine(const Ctx& ctx, const std::string& engine) {
  Engines& eng = *h_.engines;
  eng.resetForRepair(engine);
  std::string dir = eng.engineDir(engine);
  for (const char* kind : {".reinstalled", ".blocked"}) ::unlink(joinPath(eng.dir(), engine + kind).c_str());
  ::unlink(joinPath(dir, ".ok").c_str());
  // A bundle counts as installed while its own marker stays; from scratch means without it.
  if (baseName(dir) == "files" && endsWith(dirName(dir), "-bundle")) ::unlink(joinPath(dirName(dir), ".ok").c_str());
  if (auto st = ensureEngine(ctx, engine); !st.ok()) return st;
  setStep("Checking the " + label(engine) + "…");
  Status v = eng.verifyEngine(engine);
  if (v.ok()) return startTest(ctx, engine);
  // The files are wrong straight after a fresh install. The state set here begins with kRemoved,
  // so Issues goes on listing the engine.
  if (v.error().kind == kEngineFiles) {
    (void)makeDirs(eng.dir(), 0755);
    (void)writeFile(joinPath(eng.dir(), engine + ".reinstalled"), v.error().msg, 0644);
    eng.setState(engine, kRemoved + eng.engineDir(engine));
  }
  return v;
}

// Passes when the program exits without a crash or loader failure, whatever its exit code, or is
// still running at the time limit.
Status AVGuard::startTest(const Ctx& ctx, const std::string& engine) {
  Engines& eng = *h_.engines;
  auto kb = keyBinaries().find(engine);
  // An engine with no entry among the key binaries is looked up with an empty list.
  auto exe = eng.bin(engine, kb == keyBinaries().end() ? std::vector<std::string>{} : kb->second);
  if (!exe.ok()) return exe.error();
  Ctx c = Ctx::withTimeout(ctx, o_.testLimit);
  auto buf = std::make_shared<RingBuf>(2048);
  ChildOptions co{.argv = {*exe, startsWith(engine, "sd") ? "--help" : "--version"},
                  .env = h_.engineEnv(engine),
                  .cwd = eng.engineDir(engine),
                  .buffer = buf};
  if (auto no = execRefused(*exe)) return eng.blocked(engine, Error("fork/exec " + *exe + ": " + no->msg, no->code));
  auto child = startCommand(co);
  if (!child.ok()) {
    // A refused access that classifyStart cannot place is treated as a block.
    if (classifyStart(child.error()) == startOther && accessRefused(child.error()))
      return eng.blocked(engine, child.error());
    return eng.startFailed(engine, child.error());
  }
  std::optional<int> code;
  while (!(code = (*child)->wait(100ms)) && !c.done()) {
  }
  if (!code) {
    (*child)->kill();
    (void)(*child)->wait(2000ms);
  } else {
    auto end = (*child)->ended();
    // A crash, or the loader refusing the program for a missing library.
    if (!end || end->signal != 0 || end->code < 0 || loaderFailed(buf->text())) {
      Error e = exitError(engine, end, buf->text());
      eng.note("av-start:" + engine, e.msg);
      return e;
    }
  }
  // Noted under the same key as a failure, with empty text.
  eng.note("av-start:" + engine, "");
  return {};
}

// The order matters: hold off the checks, drop the markers and the old list, clear the old
// finding, reinstall, record, verify, and start the program last.
Status AVGuard::repairVidLoom(const Ctx& ctx) {
  repairing_ = true;
  // Runs on every return. repairing_ is cleared before the reload, so vidLoomHeld no longer
  // answers "repairing" when the reload asks.
  struct Done {
    AVGuard* g;
    ~Done() {
      g->repairing_ = false;
      if (g->h_.reloadSplit && !g->spawn("a stage reload", [g = g] { g->h_.reloadSplit(); })) g->h_.reloadSplit();
    }
  } done{this};
  std::string dir = splitDir();
  std::vector<std::string> bad;
  {
    std::lock_guard lk(mu_);
    // Copied now because vlBad_ is cleared below, and it decides whether Python is renewed.
    bad = vlBad_;
  }
  ::unlink(joinPath(dir, kVLMark).c_str());
  bool python = std::any_of(bad.begin(), bad.end(), [](const std::string& b) {
    return b == "." || startsWith(b, "python/") || b == vlPythonRel();
  });
  if (python) {
    ::unlink(joinPath(dir, "python/.ok").c_str());
    std::string key = h_.torchKey();
    // "cuda" gives ".packages-ok", while "cpu" would give ".packages-cpu-ok".
    std::string marker = key == "mps" || key == "cuda" ? ".packages-ok"
                         : key == "rocm-linux"         ? ".packages-rocm-ok"
                                                       : ".packages-" + key + "-ok";
    ::unlink(joinPath(dir, marker).c_str());
  }
  ::unlink(h_.selftestFile().c_str());
  ::unlink(vlManifestPath().c_str());
  {
    std::lock_guard lk(mu_);
    vlStatus_.clear();
    vlBad_.clear();
    // Forces each file to be hashed again after the install; the erased entries let the same
    // trouble be told anew if it returns.
    hashed_.clear();
    said_.erase("vidloom|removed");
    said_.erase("vidloom|blocked");
  }
  Status re = reinstallSplitEngine(ctx);
  // The marker was deleted above, so finding it shows that this install wrote it. The checks then
  // go on even if the reinstall returned an error.
  if (!fileExists(joinPath(dir, kVLMark))) {
    if (!re.ok()) {
      if (int c = classifyHere(re.error()); c == startRemoved || c == startBlocked) vidLoomStartFailed(re.error());
      return re;
    }
    return Error("the video engine's install did not complete");
  }
  setStep("Checking the video engine…");
  // Recording comes before verify, which needs a list of the new files to compare with. It then
  // catches files that vanish or are refused right after the install.
  if (auto st = recordVidLoom(); !st.ok()) {
    std::string words = accessWords(st.error());
    flagVidLoom(kRemoved + dir, {"."}, words);
    return Error(words);
  }
  finding f = verify();
  if (!f.bad.empty()) {
    if (f.refused) flagVidLoom(kBlocked + f.detail, f.bad, "");
    else flagVidLoom(kRemoved + dir, f.bad, f.detail);
    return Error(f.detail);
  }
  Status probe = probeStart(ctx, joinPath(dir, kVLNode));
  if (!probe.ok()) {
    // Only a removed or blocked start is flagged; another probe failure is just returned below.
    if (int c = classifyHere(probe.error()); c == startRemoved || c == startBlocked) {
      vidLoomStartFailed(probe.error());
      return probe;
    }
  }
  // An install error outranks the probe's. A failed self-test does not fail the repair, since by
  // now the files have been verified.
  Status res = !re.ok() ? re : probe;
  if (!res.ok() && res.error().msg.find("self-test") != std::string::npos) return {};
  return res;
}

}  // namespace q
