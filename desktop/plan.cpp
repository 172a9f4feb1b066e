/*
 * Turns the service's heartbeat answer into plan records, picks items out of them, and runs the
 * loop that posts a report and acts on the plan that comes back. One pass runs from beat() through
 * beatSignature() and skipBeat() to the POST, then through decodeBeatAnswer() to set(), which
 * compares old and new plans by their JSON encoding and calls the hooks a change needs. The
 * pickers are pure functions over a list, so the Planner hands them copies. mu_ guards the plan,
 * the skip state and the GPU probe result; set() calls its hooks after releasing it, so they can
 * read the plan back.
 */
#include "plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"

namespace q {

namespace {

// The service's encoder: keys in any letter case, null entries empty, 2.0 a whole number.
constexpr JReadOptions kPlanReading{.maxEntries = kMaxListEntries};

void decodeFile(JReader& r, ModelFile& f) {
  r.text("flag", f.flag);
  r.text("url", f.url);
  r.text("sha256", f.sha256);
  r.whole("sizeMB", f.sizeMB, 0, kMaxFileMB);
}

// A missing key leaves both the list and `given` as they were; a present one replaces the list.
// toJSON() later uses `given` to tell an empty list from an absent one.
void decodeFiles(JReader& r, std::string_view key, std::vector<ModelFile>& out, bool* given = nullptr) {
  if (!r.has(key)) return;
  out.clear();
  // The reference from emplace_back is used up before the next entry is added, so growth of the
  // vector cannot leave it dangling.
  r.objects(key, [&](JReader& e) { decodeFile(e, out.emplace_back()); }, given);
}

TaskSpec decodeTask(JReader& r) {
  TaskSpec spec;
  TaskSpec* t = &spec;
  r.text("kind", t->kind);
  r.text("api", t->api);
  r.text("runtime", t->runtime);
  r.text("accel", t->accel);
  r.boolean("gpu", t->gpu);
  r.text("image", t->image);
  r.text("digest", t->digest);
  r.whole("port", t->port, 0, 65535);
  r.text("health", t->health);
  r.text("path", t->path);
  r.textMap("env", t->env, &t->envGiven);
  r.boolean("network", t->network);
  r.number("cpus", t->cpus);
  r.whole("memMB", t->memMB, 0, kMaxFileMB);
  r.text("engine", t->engine);
  decodeFiles(r, "files", t->files, &t->filesGiven);
  r.texts("args", t->args, &t->argsGiven);
  r.whole("timeoutSec", t->timeoutSec, 0, kMaxTaskSec);
  // The same 30-day bound as timeoutSec, in minutes: 2592000 / 60 = 43200.
  r.whole("idleMin", t->idleMin, 0, kMaxTaskSec / 60);
  r.whole("version", t->version);
  r.text("variant", t->variant);
  return spec;
}

PlanItem decodeItem(JReader& r) {
  PlanItem it;
  r.text("model", it.model);
  r.text("role", it.role);
  r.number("budgetGB", it.budgetGB);
  r.boolean("textCPU", it.textCPU);
  r.number("needGB", it.needGB);
  // Without a task object it.task stays empty, and that is what the pickers test to tell a split
  // stage from a task.
  if (const json* t = r.object("task")) {
    JReader tr = r.at(*t, r.path("task"));
    it.task = decodeTask(tr);
  }
  r.whole("blockStart", it.blockStart, 0, kMaxBlocks);
  r.whole("blockEnd", it.blockEnd, 0, kMaxBlocks);
  r.text("format", it.format);
  r.text("engine", it.engine);
  r.whole("blocks", it.blocks, 0, kMaxBlocks);
  r.text("packURL", it.packURL);
  r.text("packSHA", it.packSHA);
  r.whole("packMB", it.packMB, 0, kMaxFileMB);
  r.boolean("parts", it.parts);
  r.texts("chain", it.chain);
  decodeFiles(r, "leadFiles", it.leadFiles);
  r.texts("leadArgs", it.leadArgs);
  r.text("kind", it.kind);
  r.text("teNode", it.teNode);
  decodeFiles(r, "teFiles", it.teFiles);
  r.text("teFamily", it.teFamily);
  return it;
}

}  // namespace

// Null is a valid empty plan, while any other non-array is an error. The count is checked before
// reserve(), so an oversized list allocates nothing here.
Result<std::vector<PlanItem>> decodePlan(const json& v) {
  std::vector<PlanItem> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Error("plan: want a list");
  if (v.size() > kMaxPlanItems) return Error(fmt::format("plan: {} items, more than {}", v.size(), kMaxPlanItems));
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    std::string path = fmt::format("plan[{}]", i);
    // A null entry becomes a default item instead of being dropped. Its role is empty, so no
    // picker chooses it, but it still counts when samePlan() compares sizes.
    if (v[i].is_null()) {
      out.emplace_back();
      continue;
    }
    if (!v[i].is_object()) return Error(path + ": want an object");
    JReader r(v[i], path, kPlanReading);
    out.push_back(decodeItem(r));
    // The field reads report nothing themselves, so the reader is asked once per item. One bad
    // item fails the whole list, and a caller never sees half a plan.
    if (!r.ok()) return *r.error();
  }
  return out;
}

Result<beatAnswer> decodeBeatAnswer(std::string_view body) {
  if (body.size() > kMaxAnswerBytes) return Error(fmt::format("answer of {} bytes, more than {}", body.size(), kMaxAnswerBytes));
  // The tighter depth bound keeps hostile nesting from costing more than the fields we read.
  auto parsed = parseJSON(body, kMaxJSONDepth, kMaxAnswerValues);
  if (!parsed) return parsed.error();
  json& doc = *parsed;
  if (!doc.is_object()) return Error("answer is not a JSON object");

  beatAnswer a;
  // An answer without a plan leaves a.plan empty, and beat() hands that to set() just like an
  // empty list: the held items are replaced by none.
  if (const json* p = jfind(doc, "plan")) {
    auto plan = decodePlan(*p);
    if (!plan) return plan.error();
    a.plan = std::move(*plan);
  }
  JReader r(doc, "", kPlanReading);
  std::vector<std::string> images;
  bool imagesGiven = false;
  r.texts("taskImages", images, &imagesGiven);
  // The optional is filled only when the list was given, because beat() prunes images on its
  // presence, not on its length.
  if (imagesGiven) a.taskImages = std::move(images);
  if (r.has("channel")) {
    std::string channel;
    r.text("channel", channel);
    a.channel = channel;
  }
  r.text("sendLog", a.sendLog);
  if (!r.ok()) return *r.error();
  return a;
}

ojson toJSON(const ModelFile& f) {
  ojson o = ojson::object();
  o["flag"] = f.flag;
  o["url"] = f.url;
  o["sha256"] = f.sha256;
  o["sizeMB"] = f.sizeMB;
  return o;
}

namespace {

ojson filesJSON(const std::vector<ModelFile>& v) {
  ojson a = ojson::array();
  for (auto& f : v) a.push_back(toJSON(f));
  return a;
}

}  // namespace

// Every key but `digest` is written even when empty. Key order and the null-or-empty choice are
// part of the text itemKey() compares, so changing either makes unchanged tasks look new.
ojson toJSON(const TaskSpec& t) {
  ojson o = ojson::object();
  o["kind"] = t.kind;
  o["api"] = t.api;
  o["runtime"] = t.runtime;
  o["accel"] = t.accel;
  o["gpu"] = t.gpu;
  o["image"] = t.image;
  if (!t.digest.empty()) o["digest"] = t.digest;
  o["port"] = t.port;
  o["health"] = t.health;
  o["path"] = t.path;
  // Null for an env that was never given, {} for one given empty; files and args follow the same
  // rule below.
  if (t.env.empty() && !t.envGiven) {
    o["env"] = nullptr;
  } else {
    ojson env = ojson::object();
    for (auto& [k, v] : t.env) env[k] = v;  // std::map: sorted keys
    o["env"] = env;
  }
  o["network"] = t.network;
  o["cpus"] = t.cpus;
  o["memMB"] = t.memMB;
  o["engine"] = t.engine;
  o["files"] = t.files.empty() && !t.filesGiven ? ojson(nullptr) : filesJSON(t.files);
  o["args"] = t.args.empty() && !t.argsGiven ? ojson(nullptr) : ojson(t.args);
  o["timeoutSec"] = t.timeoutSec;
  o["idleMin"] = t.idleMin;
  o["version"] = t.version;
  o["variant"] = t.variant;
  return o;
}

ojson toJSON(const PlanItem& it) {
  ojson o = ojson::object();
  o["model"] = it.model;
  o["role"] = it.role;
  o["budgetGB"] = it.budgetGB;
  o["textCPU"] = it.textCPU;
  o["needGB"] = it.needGB;
  if (it.task) o["task"] = toJSON(*it.task);
  // Zero is left out here and in the numbers below, and decoding restores it as the default.
  // Blocks 0 to 12 encode as blockEnd 12 alone.
  if (it.blockStart) o["blockStart"] = it.blockStart;
  if (it.blockEnd) o["blockEnd"] = it.blockEnd;
  if (!it.format.empty()) o["format"] = it.format;
  if (!it.engine.empty()) o["engine"] = it.engine;
  if (it.blocks) o["blocks"] = it.blocks;
  if (!it.packURL.empty()) o["packURL"] = it.packURL;
  if (!it.packSHA.empty()) o["packSHA"] = it.packSHA;
  if (it.packMB) o["packMB"] = it.packMB;
  if (it.parts) o["parts"] = true;
  if (!it.chain.empty()) o["chain"] = it.chain;
  if (!it.leadFiles.empty()) o["leadFiles"] = filesJSON(it.leadFiles);
  if (!it.leadArgs.empty()) o["leadArgs"] = it.leadArgs;
  if (!it.kind.empty()) o["kind"] = it.kind;
  if (!it.teNode.empty()) o["teNode"] = it.teNode;
  if (!it.teFiles.empty()) o["teFiles"] = filesJSON(it.teFiles);
  if (!it.teFamily.empty()) o["teFamily"] = it.teFamily;
  return o;
}

// Change detection rests on toJSON(): a new PlanItem or TaskSpec field left out of that encoding
// could change without set() reacting.
std::string itemKey(const PlanItem& it) {
  ojson o = toJSON(it);
  o.erase("chain");
  return dumpJSON(o);
}

// Sorting the keys makes order irrelevant but keeps duplicates: [A, A, B] equals [B, A, A] and
// differs from [A, B, B].
bool samePlan(const std::vector<PlanItem>& a, const std::vector<PlanItem>& b) {
  if (a.size() != b.size()) return false;
  std::vector<std::string> ka, kb;
  ka.reserve(a.size());
  kb.reserve(b.size());
  for (auto& it : a) ka.push_back(itemKey(it));
  for (auto& it : b) kb.push_back(itemKey(it));
  std::sort(ka.begin(), ka.end());
  std::sort(kb.begin(), kb.end());
  return ka == kb;
}

namespace {

std::string fmtTexts(const std::vector<std::string>& v) { return "[" + join(v, " ") + "]"; }

std::string fmtFiles(const std::vector<ModelFile>& v) {
  std::vector<std::string> parts;
  for (auto& f : v) parts.push_back(fmt::format("{{{} {} {} {}}}", f.flag, maskURL(f.url), f.sha256, f.sizeMB));
  return fmtTexts(parts);
}

// Arguments may carry secrets: flags keep their names, every value shows as "…".
std::string fmtArgs(const std::vector<std::string>& v) {
  std::vector<std::string> parts;
  for (auto& a : v) {
    // A lone "-" is masked like a value. For example "-m", "x.gguf", "--ctx=4096" prints as [-m …
    // --ctx=…].
    if (a.size() < 2 || a[0] != '-') parts.push_back("…");
    else if (auto eq = a.find('='); eq != std::string::npos) parts.push_back(a.substr(0, eq + 1) + "…");
    else parts.push_back(a);
  }
  return fmtTexts(parts);
}

std::string fmtTask(const TaskSpec& t) {
  std::vector<std::string> env;
  // values may hold secrets; the log shows only which names are set
  for (auto& [k, v] : t.env) env.push_back(k + ":…");
  return fmt::format("&{{{} {} {} {} {} {} {} {} {} {} map[{}] {} {} {} {} {} {} {} {} {} {}}}", t.kind, t.api, t.runtime,
                     t.accel, t.gpu, t.image, t.digest, t.port, maskURL(t.health), t.path, join(env, " "), t.network,
                     t.cpus, t.memMB, t.engine, fmtFiles(t.files), fmtArgs(t.args), t.timeoutSec, t.idleMin, t.version,
                     t.variant);
}

}  // namespace

// Placeholders and arguments pair up by position, so a new field needs both. URLs go through
// maskURL and arguments through fmtArgs before they reach the log.
std::string formatPlan(const std::vector<PlanItem>& items) {
  std::vector<std::string> parts;
  for (auto& it : items) {
    parts.push_back(fmt::format("{{{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", it.model, it.role,
                                it.budgetGB, it.textCPU, it.needGB, it.task ? fmtTask(*it.task) : "<nil>", it.blockStart,
                                it.blockEnd, it.format, it.engine, it.blocks, maskURL(it.packURL), it.packSHA, it.packMB,
                                it.parts, fmtTexts(it.chain), fmtFiles(it.leadFiles), fmtArgs(it.leadArgs), it.kind,
                                it.teNode, fmtFiles(it.teFiles), it.teFamily));
  }
  return fmtTexts(parts);
}

// Each limit belongs to the larger class: 11999 gives 1, 12000 gives 2, 19999 gives 2 and 20000
// gives 3.
int headJobsFor(int64_t vramMB) { return vramMB < 12000 ? 1 : vramMB < 20000 ? 2 : 3; }

int minNodeVersion(std::string_view model) { return model == "ltx-video-13b-098" ? 22 : 0; }

bool passesGate(const PlanItem& it) { return minNodeVersion(it.model) <= kChainNodeVersion; }

bool isStageRole(std::string_view role) { return role == "head" || role == "part"; }

bool isKelpdEngine(std::string_view engine) { return engine == "kelpd" || engine == "kelpd-img"; }

// The first match in the service's order wins. Items with a task are skipped, since pickGroup()
// handles stages of that kind.
std::optional<PlanItem> pickSplit(const std::vector<PlanItem>& items) {
  for (auto& it : items)
    if (isStageRole(it.role) && !it.task && passesGate(it)) return it;
  return std::nullopt;
}

// Needs a non-empty block range, unlike the hold fallback in splitOf().
std::optional<PlanItem> pickHold(const std::vector<PlanItem>& items) {
  for (auto& it : items)
    if (it.role == "hold" && !it.task && it.hasRange() && passesGate(it)) return it;
  return std::nullopt;
}

namespace {

// Finds the stage that runs beside the base on the other engine: a "kelpd" base pairs with a
// "kelpd-img" stage, and the reverse. A base with neither engine has no companion.
std::optional<PlanItem> coWith(const std::vector<PlanItem>& items, const std::optional<PlanItem>& base) {
  if (!base || !isKelpdEngine(base->engine)) return std::nullopt;
  for (auto& it : items)
    if (isStageRole(it.role) && !it.task && it.engine != base->engine && isKelpdEngine(it.engine)) return it;
  return std::nullopt;
}

}  // namespace

std::optional<PlanItem> pickCo(const std::vector<PlanItem>& items) { return coWith(items, pickSplit(items)); }

std::optional<PlanItem> pickGroup(const std::vector<PlanItem>& items) {
  for (auto& it : items)
    if (isStageRole(it.role) && it.task && it.task->kind == "group" && it.task->runtime == "container") return it;
  return std::nullopt;
}

// Looser than pickHold(): a hold item counts even without a block range, so set() notices when one
// appears, changes or goes.
std::optional<PlanItem> splitOf(const std::vector<PlanItem>& items) {
  if (auto s = pickSplit(items)) return s;
  for (auto& it : items)
    if (it.role == "hold" && !it.task && passesGate(it)) return it;
  return std::nullopt;
}

std::optional<PlanItem> coOf(const std::vector<PlanItem>& items) { return coWith(items, splitOf(items)); }

// Describes the first "kelpd" stage with a block range. `part` counts from 1, and 0 means this
// node is not in the chain: with chain [a, b, c] node b gets part 2 of 3, and an unknown or empty
// id gets 0.
json textPartOf(const std::vector<PlanItem>& items, const std::string& nodeId) {
  for (auto& it : items) {
    if (it.engine != "kelpd" || !isStageRole(it.role) || !it.hasRange()) continue;
    int64_t part = 0;
    for (size_t i = 0; i < it.chain.size(); i++)
      if (!nodeId.empty() && it.chain[i] == nodeId) {
        part = int64_t(i) + 1;
        break;
      }
    return json{{"model", it.model},   {"role", it.role}, {"start", it.blockStart},
                {"end", it.blockEnd},  {"blocks", it.blocks}, {"part", part},
                {"parts", it.chain.size()}, {"chain", it.chain}, {"sizeMB", it.packMB}};
  }
  return nullptr;
}

}  // namespace q

// ---- the planner ----------------------------------------------------------------------

namespace q {

namespace {

// Process-wide, so a reader needs no Planner; gExtraMu guards every access and callers get a copy.
std::mutex gExtraMu;
std::vector<std::string> gExtra;

}  // namespace

std::vector<std::string> extraBackends() {
  std::lock_guard lk(gExtraMu);
  return gExtra;
}

void setExtraBackends(std::vector<std::string> v) {
  std::lock_guard lk(gExtraMu);
  gExtra = std::move(v);
}

int64_t meshLiveCount(const json& links) {
  int64_t n = 0;
  if (!links.is_object()) return 0;
  for (auto& [id, l] : links.items()) {
    std::string path = jstr(l, "path");
    if (path == "direct" || path == "turn") n++;
  }
  return n;
}

// Removes or coarsens what changes all the time, so that an idle node's reports compare equal and
// skipBeat() can hold them back. Free disk of 123 becomes 120, so a drop to 121 sends nothing,
// while 119 becomes 115 and does. Progress of 45.67 becomes 45.6. The posted body keeps the exact
// figures.
std::string beatSignature(const json& body, const std::vector<std::string>& held, const json& links) {
  json s = body;
  int64_t free = jint(body, "diskFreeGB");
  s["diskFreeGB"] = free / 5 * 5;
  s.erase("busy");
  json prep = json::object();
  json exact = jobj(body, "prep");
  for (auto& [k, v] : exact.items()) prep[k] = v.is_number() ? json(std::trunc(v.get<double>() * 10) / 10) : v;
  s["prep"] = prep;
  s["held"] = held;
  // Only the count of "direct" and "turn" links enters the signature, so a changed round-trip time
  // alone does not cause a post.
  s["meshLive"] = meshLiveCount(links);
  s.erase("mesh");
  return dumpJSON(s);
}

json beatBody(json body, const std::vector<std::string>& held, const json& links) {
  body["held"] = held;
  body["meshLive"] = meshLiveCount(links);
  body["mesh"] = links.is_object() ? links : json::object();
  return body;
}

// Skips only while the hub is connected, the report is unchanged and an earlier beat was answered.
// With the default maxSkip of 10 minutes an unchanged report is held back at 9 minutes and posted
// at 10.
bool skipBeat(bool forced, std::string_view hubStatus, const std::string& sig, const std::string& lastSig,
              std::optional<Clock::time_point> lastBeat, Clock::time_point now, Duration maxSkip) {
  if (forced) return false;
  if (hubStatus != "connected") return false;
  if (sig != lastSig || !lastBeat) return false;
  return now - *lastBeat < maxSkip;
}

// tasks_ looks up h_.spawn when it starts a task, so filling the defaults in the constructor body
// is early enough.
Planner::Planner(PlannerHooks h, PlannerOptions o) : h_(std::move(h)), o_(o) { fillDefaults(); }

void Planner::fillDefaults() {
  if (!h_.spawn) h_.spawn = [](std::function<void()> fn) { return go(std::move(fn)); };
  if (!h_.now) h_.now = [] { return Clock::now(); };
}

Planner::~Planner() { Stop(); }

// The plan's own reactions: without a thread they run on the loop, which only delays a beat.
void Planner::spawnOrRun(const std::function<void()>& fn) {
  // fn is const, so the failed spawn cannot have moved from it and it is still whole for the
  // direct call.
  if (!tasks_.spawn(fn).ok()) fn();
}

// Cancels the old loop without waiting for it, so that loop may still be finishing a beat when the
// new one starts. Each loop holds its own copy of its context, so replacing cancel_ here does not
// revive a cancelled one.
void Planner::Reload() {
  Ctx c;
  {
    std::lock_guard lk(mu_);
    cancel_.cancel();
    cancel_ = Ctx::withCancel(Ctx::background());
    c = cancel_;
    running_ = false;
    // Called with mu_ held, so the hook must not call back into Items() or any other method that
    // locks it.
    if (!h_.shouldRun || !h_.shouldRun()) return;
    running_ = true;
  }
  loopRetry_.arm("heartbeat: the loop", [this, c] {
    if (c.done()) return okStatus();  // replaced or stopped meanwhile
    return loops_.spawn([this, c] { loop(c); });
  });
}

// The order matters: disarm first so no retry starts a new loop, then cancel, then wait for the
// loops, and only then for the tasks, since a running loop can still add some. Must not be called
// from the loop or from one of those tasks, which would wait for itself.
void Planner::Stop() {
  loopRetry_.disarm();
  {
    std::lock_guard lk(mu_);
    cancel_.cancel();
    running_ = false;
  }
  loops_.wait();
  // The tasks a beat started use this planner's hooks; let them finish first.
  tasks_.wait();
}

void Planner::Kick() {
  // Set before the notify, so the woken loop finds the flag; the other way round it could run an
  // unforced beat and skip it. Several kicks before one beat merge into one.
  forceBeat_.store(true);
  kick_.notify();
}

std::vector<PlanItem> Planner::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}

bool Planner::got() const {
  std::lock_guard lk(mu_);
  return got_;
}

std::optional<PlanItem> Planner::SplitItem() const { return pickSplit(Items()); }
std::optional<PlanItem> Planner::HoldItem() const { return pickHold(Items()); }
std::optional<PlanItem> Planner::CoItem() const { return pickCo(Items()); }
std::optional<PlanItem> Planner::GroupItem() const { return pickGroup(Items()); }

json Planner::textPart() const { return textPartOf(Items(), h_.nodeId ? h_.nodeId() : std::string()); }

namespace {

bool sameOptItem(const std::optional<PlanItem>& a, const std::optional<PlanItem>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || itemKey(*a) == itemKey(*b);
}

}  // namespace

// Compares and stores under one lock, then reacts from the local copies once it is released.
void Planner::set(std::vector<PlanItem> items) {
  std::optional<PlanItem> oldSplit, oldCo;
  bool changed;
  {
    std::lock_guard lk(mu_);
    oldSplit = splitOf(items_);
    oldCo = coOf(items_);
    // The first plan counts as a change even when it is empty, although it equals the initial
    // empty list.
    changed = !got_ || !samePlan(items_, items);
    // Stored even when nothing counts as changed: samePlan() ignores `chain`, and textPart() must
    // show the new one.
    items_ = items;
    got_ = true;
  }
  if (!changed) return;
  // Raised after the items are stored, so a reader that sees the new version also gets the new
  // plan.
  ver_.fetch_add(1);
  logf("plan: {}", formatPlan(items));

  auto newSplit = splitOf(items);
  auto newCo = coOf(items);
  // An absent companion counts as the empty item.
  bool coChanged = itemKey(oldCo.value_or(PlanItem{})) != itemKey(newCo.value_or(PlanItem{}));
  if ((!sameOptItem(oldSplit, newSplit) || coChanged) && h_.splitReloadWhenIdle) {
    splitRestarted_ = true;
    spawnOrRun(h_.splitReloadWhenIdle);
  }
  // Fires on a different role or a first split item, not on other changes to the stage; losing the
  // item sends nothing.
  if (newSplit && (!oldSplit || oldSplit->role != newSplit->role) && h_.notifyRole) h_.notifyRole(newSplit->role);
  if (h_.reloadGroups) spawnOrRun(h_.reloadGroups);
  if (h_.kickKeeper) h_.kickKeeper();
}

void Planner::loop(const Ctx& ctx) {
  while (!ctx.done()) {
    Status st = beat(ctx);
    Duration wait = o_.interval;
    if (!st.ok() && !ctx.done()) {
      logf("heartbeat: {}", st.error().msg);
      // A connection that just failed may be the broken one: the next beat dials afresh.
      if (h_.client) h_.client().closeIdle();
      wait = o_.retry;
    }
    // A stage the plan change just restarted still reads "standby" until its start begins.
    bool restarted = splitRestarted_.exchange(false);
    // Restarts a planned stage whose engine is not running. The exchange above clears the flag, so
    // a restart made by set() holds this check back for one round only.
    if (auto s = SplitItem(); !restarted && s && isKelpdEngine(s->engine) && h_.splitStatus) {
      std::string word = h_.splitStatus();
      if (word == "unsupported" || word == "standby") {
        logf("split: planned a {} stage but the engine is \"{}\": starting it", s->model, word);
        if (h_.splitReloadWhenIdle) spawnOrRun(h_.splitReloadWhenIdle);
      }
    }
    if (ctx.done()) break;
    kick_.wait(ctx, wait);
  }
}

// Gathers, decides whether to skip, posts, then applies the answer. Every failure returns before
// the skip state and the plan are touched.
Status Planner::beat(const Ctx& ctx) {
  BeatReport rep = h_.gather ? h_.gather(ctx) : BeatReport{};
  // Must come before the next line, which moves rep.body away.
  std::string sig = beatSignature(rep.body, rep.held, rep.links);
  json body = beatBody(std::move(rep.body), rep.held, rep.links);

  // Taken before the post, so a Kick() that arrives while the request is under way still forces
  // the following beat.
  bool forced = forceBeat_.exchange(false);
  {
    std::string hub = h_.hubStatus ? h_.hubStatus() : std::string();
    std::lock_guard lk(mu_);
    if (skipBeat(forced, hub, sig, lastSig_, lastBeat_, h_.now(), o_.maxSkip)) return okStatus();
  }
  if (!h_.client || !h_.apiBase) return Error("no service transport");

  ClientRequest req;
  req.method = "POST";
  req.url = h_.apiBase() + "/v1/node/heartbeat";
  req.headers.set("Authorization", "Bearer " + (h_.nodeToken ? h_.nodeToken() : std::string()));
  req.headers.set("Content-Type", "application/json");
  req.body = dumpJSON(body);
  req.hasBody = true;
  req.timeout = o_.postTimeout;
  req.maxBody = kMaxAnswerBytes;
  req.failOverMax = true;
  auto sent = std::chrono::system_clock::now();
  auto res = h_.client().Do(ctx, req);
  auto arrived = std::chrono::system_clock::now();
  if (!res) return res.error();
  // Runs before the status check, so an error response also supplies its headers and times.
  if (h_.noteServerDate) h_.noteServerDate(res->headers, sent, arrived);
  if (res->status != 200) return Error("heartbeat: " + res->statusLine, res->status);

  // An answer we cannot read leaves the skip state alone, so the next beat is sent.
  auto ans = decodeBeatAnswer(res->body);
  if (!ans) return wrap("answer", ans.error());
  {
    std::lock_guard lk(mu_);
    lastSig_ = sig;
    lastBeat_ = h_.now();
  }
  if (!ans->sendLog.empty() && h_.sendRequestedLog) {
    auto fn = h_.sendRequestedLog;
    // The task gets its own copies because it can outlive this beat and its answer. Without a
    // thread it is dropped and noted, not run on the loop as spawnOrRun() would.
    if (auto st = tasks_.spawn([fn, id = ans->sendLog] { fn(id); }); !st.ok())
      drops_.note("heartbeat: the requested log dropped: " + st.error().msg);
  }
  if (h_.setRingChannel) h_.setRingChannel(ans->channel);
  set(ans->plan);
  // Called for every answer that could be read, even when set() found no change.
  if (h_.keepServers) h_.keepServers(ans->plan);
  // containersOk comes from the report gathered at the start of this beat: without a working
  // container runtime the list is ignored.
  if (ans->taskImages && rep.containersOk && h_.pruneImages) {
    auto fn = h_.pruneImages;
    if (auto st = tasks_.spawn([fn, imgs = *ans->taskImages] { fn(imgs); }); !st.ok())
      drops_.note("heartbeat: the image pruning dropped until the next answer: " + st.error().msg);
  }
  return okStatus();
}

bool Planner::UseCUDA() const {
  std::lock_guard lk(mu_);
  return useCUDA_;
}

bool Planner::GPUWorks() const {
  std::lock_guard lk(mu_);
  return !backends_.empty();
}

// The result is kept for the planner's lifetime once there is an installed backend to judge. The
// early returns before that leave probed_ false, so a later call tries again after a bundle is
// installed. "cuda" without a refusal gives [cuda]; "cpu" or a recorded refusal gives an empty
// list, which is kept too.
std::vector<std::string> Planner::gpuBackendsProbe(const Ctx& ctx) {
  if (!getenvStr("QUORLIN_GPU_VIDEO_ONLY").empty()) return {};
  {
    std::lock_guard lk(mu_);
    if (probed_) return backends_;
  }
  if (!h_.gpuWanted || !h_.gpuWanted()) return {};
  std::string backend = h_.kelpdBackend ? h_.kelpdBackend() : std::string();
  if (backend.empty()) return {};
  std::vector<std::string> found;
  bool cuda = false;
  std::string refused = h_.gpuRefusedWhy ? h_.gpuRefusedWhy() : std::string();
  if (backend != "cpu" && refused.empty()) {
    found = {backend};
    cuda = backend == "cuda";
  }
  {
    std::lock_guard lk(mu_);
    backends_ = found;
    useCUDA_ = cuda;
    probed_ = true;
  }
  if (!found.empty()) ver_.fetch_add(1);
  logf("gpu check: [{}] (cuda build: {})", join(found, " "), cuda);
  return found;
}

std::vector<std::string> Planner::gpuBackends(const Ctx& ctx) {
  auto r = gpuBackendsProbe(ctx);
  // An empty result is not passed on, so it cannot wipe backends found earlier.
  if (!r.empty()) setExtraBackends(r);
  if (h_.maybeMigrate) h_.maybeMigrate(r);
  return r;
}

std::vector<std::string> Planner::reportedBackends(const Ctx& ctx) {
  auto r = gpuBackends(ctx);
  // "rocm" is added to this copy only; GPUWorks() and extraBackends() do not see it. The search
  // keeps it from being listed twice.
  if (h_.rocmUsable && h_.rocmUsable() && std::find(r.begin(), r.end(), "rocm") == r.end()) r.push_back("rocm");
  return r;
}

}  // namespace q
